// The window's hook for driving the page from a test (page/tests/window_host.js),
// free of the GUI toolkit. Inert unless a development build starts with
// QUILLMERE_TEST_DRIVER naming a Unix socket on which the test listens: the
// window then connects to it (it never listens itself), passes the page's
// messages of the form {"test": X} to the test instead of the bridge, and
// does what the test's commands say. Those messages reach nothing but the
// test; the page bridge stays the page's only way to the back end.
//
// Test -> window, one JSON object a line:
//   {"userScript": S}  runs S at the start of every page load from the next on
//   {"script": S}      runs S in the page now
//   {"load": true}     loads the page (the first time, or again)
//   {"size": [W, H]}   sets the window's inner size in pixels
//   {"close": true}    closes the window as the user would
// Window -> test: the X of each page message {"test": X}, as JSON text on
// one line. The window closes when the test goes away.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/unique_fd.h"

namespace quillmere {

inline constexpr const char* kTestDriverVariable = "QUILLMERE_TEST_DRIVER";

struct DriverCommand {
  enum class Kind { kUserScript, kScript, kLoad, kSize, kClose };
  Kind kind = Kind::kLoad;
  std::string script;  // kUserScript, kScript
  int width = 0;       // kSize
  int height = 0;
};

// Reads one command line. Nullopt with *error for anything else.
std::optional<DriverCommand> parse_driver_command(std::string_view line, std::string* error);

// The line (without "\n") that carries a page message meant for the test,
// {"test": X}, to the test; nullopt for any other message.
std::optional<std::string> driver_line(std::string_view message);

// Lines of text to and from the test over a connected Unix socket. One
// thread may read while another writes.
class DriverConnection {
 public:
  // Connects to the socket at `path`; nullptr with *error when it cannot.
  static std::unique_ptr<DriverConnection> connect(const std::string& path, std::string* error);
  explicit DriverConnection(core::UniqueFd fd) : fd_(std::move(fd)) {}

  // The next line without its "\n"; nullopt once the test has gone or
  // stop() was called.
  std::optional<std::string> read_line();
  // Sends `line` and a "\n"; false once the test has gone.
  bool write_line(std::string_view line);
  // Ends a read_line() under way in another thread, and every later one.
  void stop();

 private:
  core::UniqueFd fd_;
  std::string buffer_;
};

}  // namespace quillmere

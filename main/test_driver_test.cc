// The window's test hook, without the window: the commands it reads and the
// lines it carries over a real Unix socket.
#include "main/test_driver.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "core/base/unique_fd.h"
#include "core/testing/test_util.h"

namespace quillmere {
namespace {

using Kind = DriverCommand::Kind;

// Each row goes through parse_driver_command with a fresh error string, so a reason seen after a
// refusal comes from that row alone.
TEST(TestDriverTest, CommandsAreReadAndAnythingElseRefused) {
  struct Case {
    const char* name;
    const char* line;
    std::optional<Kind> kind;  // nullopt: refused
    const char* script = "";
    int width = 0;
    int height = 0;
  };
  const Case kCases[] = {
      {"a user script", R"({"userScript": "window.a = 1;\n"})", Kind::kUserScript,
       "window.a = 1;\n"},
      {"a script", R"x({"script": "f(\"\u00fc\")"})x", Kind::kScript, "f(\"\u00fc\")"},
      {"load", R"({"load": true})", Kind::kLoad},
      {"size", R"({"size": [900, 600]})", Kind::kSize, "", 900, 600},
      {"close", R"({"close": true})", Kind::kClose},
      {"not JSON", "load", std::nullopt},
      {"an unknown command", R"({"quit": true})", std::nullopt},
      {"load false", R"({"load": false})", std::nullopt},
      {"a script that is not text", R"({"script": 5})", std::nullopt},
      {"one size", R"({"size": [900]})", std::nullopt},
      {"a fractional size", R"({"size": [900.5, 600]})", std::nullopt},
      {"no height", R"({"size": [900, 0]})", std::nullopt},
      {"a huge size", R"({"size": [900, 100000]})", std::nullopt},
  };
  for (const Case& c : kCases) {
    std::string error;
    std::optional<DriverCommand> command = parse_driver_command(c.line, &error);
    // Comparing has_value() catches both a good command refused and a bad one accepted. It has to
    // be an ASSERT, because the lines below dereference both optionals on the strength of it.
    ASSERT_EQ(command.has_value(), c.kind.has_value()) << c.name << ": " << error;
    if (!command) {
      EXPECT_NE(error, "") << c.name;
      continue;
    }
    EXPECT_EQ(command->kind, *c.kind) << c.name;
    // Rows that name no script or size expect "" and 0, so a command must leave the fields its
    // kind does not use at their defaults.
    EXPECT_EQ(command->script, c.script) << c.name;
    EXPECT_EQ(command->width, c.width) << c.name;
    EXPECT_EQ(command->height, c.height) << c.name;
  }
}

TEST(TestDriverTest, OnlyTestMessagesGoToTheTestOneLineEach) {
  struct Case {
    const char* message;
    std::optional<std::string> line;
  };
  const Case kCases[] = {
      {R"({"test":{"id":3,"value":"a\nb \u00fc"}})", "{\"id\": 3, \"value\": \"a\\nb \u00fc\"}"},
      {R"({"test":"x"})", R"("x")"},
      {R"({"id": 1, "method": "load_state", "params": []})", std::nullopt},
      {R"({"test":1,"id":1,"method":"load_state","params":[]})", std::nullopt},
      {R"({"test":)", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : kCases) {
    std::optional<std::string> line = driver_line(c.message);
    EXPECT_EQ(line, c.line) << c.message;
    if (line) {
      EXPECT_EQ(line->find('\n'), std::string::npos) << c.message;
    }
  }
}

// A test's listening socket in a temporary folder.
class Listener {
 public:
  // The socket is already listening when the constructor returns, so a test can connect first and
  // accept afterwards on the same thread.
  Listener() : path_(tree_.path("driver.sock")) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy leaves out the terminating zero; the zeroed address supplies it.
    std::memcpy(address.sun_path, path_.data(), path_.size());
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    EXPECT_EQ(::listen(fd_.get(), 1), 0);
  }
  const std::string& path() const { return path_; }
  core::UniqueFd accept() { return core::UniqueFd(::accept(fd_.get(), nullptr, nullptr)); }

 private:
  // Declared before path_, which is built from it, and so destroyed after fd_ is closed.
  test::TempTree tree_;
  std::string path_;
  core::UniqueFd fd_;
};

void send_text(int fd, const std::string& text) {
  // A failed ASSERT leaves only this helper; the calling test goes on.
  ASSERT_EQ(::send(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
}

TEST(TestDriverTest, LinesCrossWhateverTheReadsCutThemInto) {
  Listener listener;
  std::string error;
  std::unique_ptr<DriverConnection> connection = DriverConnection::connect(listener.path(), &error);
  ASSERT_TRUE(connection) << error;
  core::UniqueFd test_side = listener.accept();

  const std::string long_line(200 * 1024, 'x');
  // The cut falls inside "second", so read_line() must keep "sec" after returning "first". The
  // empty line that follows must come back as "", distinct from the nullopt that means the end.
  send_text(test_side.get(), "first\nsec");
  send_text(test_side.get(), "ond\n\n" + long_line + "\nlast without an end");
  EXPECT_EQ(connection->read_line(), "first");
  EXPECT_EQ(connection->read_line(), "second");
  EXPECT_EQ(connection->read_line(), "");
  EXPECT_EQ(connection->read_line(), long_line);

  EXPECT_TRUE(connection->write_line("to the test"));
  char got[64] = {};
  // 11 characters and the newline make 12 bytes; the byte held back keeps got terminated.
  EXPECT_EQ(::recv(test_side.get(), got, sizeof(got) - 1, 0), 12);
  EXPECT_STREQ(got, "to the test\n");

  // A line the test never ended is not a line.
  test_side.reset();
  EXPECT_EQ(connection->read_line(), std::nullopt);
  // The write must fail by its return value; a SIGPIPE left to its default would end the whole
  // test process.
  EXPECT_FALSE(connection->write_line("to no one"));
}

TEST(TestDriverTest, NoTestNoConnection) {
  test::TempTree tree;
  std::string error;
  EXPECT_FALSE(DriverConnection::connect(tree.path("nobody.sock"), &error));
  EXPECT_NE(error.find("nobody.sock"), std::string::npos) << error;
  EXPECT_FALSE(DriverConnection::connect("", &error));
}

TEST(ThreadedTestDriverTest, StopEndsAReadUnderWay) {
  Listener listener;
  std::string error;
  std::unique_ptr<DriverConnection> connection = DriverConnection::connect(listener.path(), &error);
  ASSERT_TRUE(connection) << error;
  // Held open to the end, so that only stop() can end the read.
  core::UniqueFd test_side = listener.accept();
  // Starts as a value other than nullopt, so the last check passes only if read_line() returned
  // it.
  std::optional<std::string> read = "not yet";
  std::thread reader([&] { read = connection->read_line(); });
  // Nothing waits for the reader to block first, so stop() may come before or during read_line(),
  // and both must give nullopt. MainFrame::stop_driver relies on this when it joins its reader.
  connection->stop();
  reader.join();
  EXPECT_EQ(read, std::nullopt);
}

}  // namespace
}  // namespace quillmere

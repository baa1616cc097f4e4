/*
 * Connects to a Unix socket and exchanges lines of text over it, and translates between such lines
 * and driver commands or messages. DriverConnection::connect() opens the socket, and read_line()
 * then cuts the incoming bytes into lines, which parse_driver_command() can decode. In the other
 * direction driver_line() unwraps a message meant for the test into text that write_line() can
 * send. Bytes received beyond a line stay in the connection's buffer for the next read.
 */
#include "main/test_driver.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "core/base/json.h"
#include "core/base/output.h"

namespace quillmere {

// The first form that fits wins: "userScript" before "script", then "load", "close" and "size".
// "load" and "close" count only with the value true. `error` is set only when nothing is returned.
std::optional<DriverCommand> parse_driver_command(std::string_view line, std::string* error) {
  std::string parse_error;
  core::Json command = core::Json::parse(line, &parse_error);
  if (!parse_error.empty()) {
    *error = parse_error;
    return std::nullopt;
  }
  DriverCommand result;
  if (command["userScript"].is_string() || command["script"].is_string()) {
    bool user = command["userScript"].is_string();
    result.kind = user ? DriverCommand::Kind::kUserScript : DriverCommand::Kind::kScript;
    result.script = command[user ? "userScript" : "script"].string_value();
  } else if (command["load"] == core::Json(true)) {
    result.kind = DriverCommand::Kind::kLoad;
  } else if (command["close"] == core::Json(true)) {
    result.kind = DriverCommand::Kind::kClose;
  } else if (const core::Json& size = command["size"];
             size.array_items().size() == 2 && size[0].is_integer() && size[1].is_integer() &&
             size[0].number_value() > 0 && size[1].number_value() > 0 &&
             size[0].number_value() <= 16384 && size[1].number_value() <= 16384) {
    // Both numbers are whole and from 1 to 16384, so the casts lose nothing: [800, 600] is taken,
    // while [0, 600] falls through to "not a command".
    result.kind = DriverCommand::Kind::kSize;
    result.width = static_cast<int>(size[0].number_value());
    result.height = static_cast<int>(size[1].number_value());
  } else {
    *error = "not a command: " + std::string(line.substr(0, 200));
    return std::nullopt;
  }
  return result;
}

// The prefix is compared byte for byte before any parsing, so a space after the brace is enough to
// be passed over. {"test":{"a":1}} yields {"a":1}; a second member beside "test" yields nothing.
std::optional<std::string> driver_line(std::string_view message) {
  if (!message.starts_with("{\"test\":")) return std::nullopt;
  std::string error;
  core::Json parsed = core::Json::parse(message, &error);
  if (!error.empty() || parsed.object_items().size() != 1) return std::nullopt;
  return parsed["test"].dump(core::JsonStyle::kLine);
}

std::unique_ptr<DriverConnection> DriverConnection::connect(const std::string& path,
                                                            std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path is refused too, which leaves room for the ending zero that the
  // cleared address supplies.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) {
    *error = "the socket path is empty or too long: " + path;
    return nullptr;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid() || ::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) {
    *error = "socket: " + core::errno_text(errno);
    return nullptr;
  }
#ifdef SO_NOSIGPIPE
  // Where send() has no MSG_NOSIGNAL: a test that has gone is an error, not a signal.
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#endif
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    *error = "connect(" + path + "): " + core::errno_text(errno);
    return nullptr;
  }
  return std::make_unique<DriverConnection>(std::move(fd));
}

// If "a\nb\nc" arrives at once, two calls return "a" and "b" without a second recv(), and "c"
// waits for its line feed. When the connection ends or fails, an unfinished line is not returned.
std::optional<std::string> DriverConnection::read_line() {
  for (;;) {
    std::size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    char chunk[64 * 1024];
    ssize_t got = ::recv(fd_.get(), chunk, sizeof(chunk), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
}

// send() may take only part of the text, so the loop goes on from what was sent. A line feed
// inside `line` would reach the other end as two lines.
bool DriverConnection::write_line(std::string_view line) {
#ifdef MSG_NOSIGNAL
  const int flags = MSG_NOSIGNAL;
#else
  const int flags = 0;
#endif
  std::string text = std::string(line) + "\n";
  std::size_t sent = 0;
  while (sent < text.size()) {
    ssize_t wrote = ::send(fd_.get(), text.data() + sent, text.size() - sent, flags);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    sent += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Shutting down without closing wakes a read_line() blocked in recv(), which then returns nothing,
// while fd_ still owns the descriptor.
void DriverConnection::stop() { ::shutdown(fd_.get(), SHUT_RDWR); }

}  // namespace quillmere

#include "main/single_window.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "core/base/json.h"
#include "core/base/output.h"
#include "core/base/unicode.h"
#include "core/fs/file_util.h"
#include "core/fs/paths.h"

namespace quillmere {
namespace {

constexpr std::size_t kMaxRequest = 64 * 1024;
constexpr int kAnswerWaitMs = 5000;
// How long a start waits for a window that holds the lock but does not
// listen yet (it is starting): the tries and the pause between them.
constexpr int kConnectTries = 100;
constexpr auto kConnectPause = std::chrono::milliseconds(100);

std::string lock_path() { return core::join_path(core::user_paths().support_dir, "window.lock"); }
std::string socket_path() {
  return core::join_path(core::user_paths().support_dir, "window.socket");
}

bool socket_address(const std::string& path, sockaddr_un* address, std::string* error) {
  *address = {};
  address->sun_family = AF_UNIX;
  if (path.size() >= sizeof(address->sun_path)) {
    *error = "the socket's path is too long: " + path;
    return false;
  }
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Whether the process at the other end of `fd` is this user's.
bool same_user(int fd) {
#ifdef SO_PEERCRED
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == ::getuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == ::getuid();
#endif
}

// Reads one line (without its line feed) from `fd`, waiting `wait_ms` at
// most for each part. False when none came whole.
bool read_line(int fd, int wait_ms, std::string* line) {
  line->clear();
  char buffer[4096];
  while (line->size() <= kMaxRequest) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, wait_ms) <= 0) return false;
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) return false;
    line->append(buffer, static_cast<std::size_t>(got));
    std::size_t end = line->find('\n');
    if (end != std::string::npos) {
      line->resize(end);
      return true;
    }
  }
  return false;
}

bool write_text(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// Listens at `path` (its folder is the state folder); a socket left there
// by a window that ended is removed first: the caller holds the lock, so
// no window listens there. Anything else at the path is left alone.
core::UniqueFd listen_at(const std::string& path, std::string* error) {
  sockaddr_un address;
  if (!socket_address(path, &address, error)) return core::UniqueFd();
  struct stat status;
  if (::lstat(path.c_str(), &status) == 0) {
    if (!S_ISSOCK(status.st_mode)) {
      *error = "something other than a socket stands at " + path;
      return core::UniqueFd();
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = core::system_error("unlink", path, errno);
      return core::UniqueFd();
    }
  }
  core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    *error = core::system_error("socket", path, errno);
    return core::UniqueFd();
  }
  // The socket is made for the user alone; the program starts no threads
  // before this.
  mode_t mask = ::umask(077);
  int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  int bind_error = errno;
  ::umask(mask);
  if (bound != 0) {
    *error = core::system_error("bind", path, bind_error);
    return core::UniqueFd();
  }
  if (::listen(fd.get(), 8) != 0) {
    *error = core::system_error("listen", path, errno);
    ::unlink(path.c_str());
    return core::UniqueFd();
  }
  return fd;
}

// Hands `request` to the window listening at `path`.
bool hand_over(const std::string& path, const WindowRequest& request, std::string* error) {
  sockaddr_un address;
  if (!socket_address(path, &address, error)) return false;
  for (int attempt = 0;; ++attempt) {
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      *error = core::system_error("socket", path, errno);
      return false;
    }
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      int failure = errno;
      // A window that holds the lock and does not listen yet is starting.
      if ((failure == ENOENT || failure == ECONNREFUSED) && attempt + 1 < kConnectTries) {
        std::this_thread::sleep_for(kConnectPause);
        continue;
      }
      *error = core::system_error("connect", path, failure);
      return false;
    }
    std::string answer;
    if (!write_text(fd.get(), request_line(request)) ||
        !read_line(fd.get(), kAnswerWaitMs, &answer) || answer != "ok") {
      *error = "the open window did not answer";
      return false;
    }
    return true;
  }
}

}  // namespace

std::string request_line(const WindowRequest& request) {
  return core::Json(core::JsonObject{{"review", core::Json(request.review)}})
             .dump_escaping_bytes() +
         "\n";
}

bool parse_request_line(const std::string& line, WindowRequest* request) {
  std::string error;
  core::Json value = core::Json::parse(line, &error);
  if (!value.is_object() || !value["review"].is_string()) return false;
  request->review = core::restore_escaped_bytes(value["review"].string_value());
  return true;
}

WindowDoor::WindowDoor(core::UniqueFd lock, core::UniqueFd listener, std::string socket_path)
    : lock_(std::move(lock)),
      listener_(std::move(listener)),
      socket_path_(std::move(socket_path)) {}

WindowDoor::~WindowDoor() {
  if (thread_.joinable()) {
    stop_write_ = core::UniqueFd();  // the thread sees the pipe's end
    thread_.join();
  }
  // Still holding the lock: the socket is ours.
  ::unlink(socket_path_.c_str());
}

void WindowDoor::serve(std::function<void(const WindowRequest&)> on_request) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    core::print_line("Failed to answer later starts of Quillmere: " +
                     core::system_error("pipe", "", errno));
    return;
  }
  stop_read_ = core::UniqueFd(pipe_fds[0]);
  stop_write_ = core::UniqueFd(pipe_fds[1]);
  on_request_ = std::move(on_request);
  thread_ = std::thread([this] { answer_requests(); });
}

void WindowDoor::answer_requests() {
  for (;;) {
    pollfd ready[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (ready[1].revents != 0) return;
    if ((ready[0].revents & POLLIN) == 0) continue;
    core::UniqueFd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.valid() || !same_user(peer.get())) continue;
    std::string line;
    WindowRequest request;
    if (!read_line(peer.get(), kAnswerWaitMs, &line) || !parse_request_line(line, &request)) {
      continue;
    }
    write_text(peer.get(), "ok\n");
    on_request_(request);
  }
}

WindowClaim claim_window(const WindowRequest& request, std::unique_ptr<WindowDoor>* door,
                         std::string* error) {
  const std::string lock = lock_path();
  const std::string socket = socket_path();
  if (!core::make_dirs(core::user_paths().support_dir, /*exist_ok=*/true, error)) {
    return WindowClaim::kAlone;
  }
  core::UniqueFd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    *error = core::system_error("open", lock, errno);
    return WindowClaim::kAlone;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      *error = core::system_error("flock", lock, errno);
      return WindowClaim::kAlone;
    }
    return hand_over(socket, request, error) ? WindowClaim::kHandedOver : WindowClaim::kAlone;
  }
  core::UniqueFd listener = listen_at(socket, error);
  if (!listener.valid()) return WindowClaim::kAlone;
  *door = std::make_unique<WindowDoor>(std::move(fd), std::move(listener), socket);
  return WindowClaim::kFirst;
}

}  // namespace quillmere

/*
 * Runs a private D-Bus daemon for a test and, when asked, a Python notification service connected
 * to it. The constructor writes the configuration into the temporary tree, starts the daemon and
 * reads its address from a pipe; that address must be known before serve_notifications() can hand
 * it to the service. The service reports through files in the same tree: one that appears when it
 * is ready, and a log that calls() parses line by line. Process ids are kept in starting order,
 * and the destructor ends them in reverse.
 */
#include "core/testing/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace quillmere::test {
namespace {

// The "@" in the listen address is replaced by the tree's root before the file is written.
constexpr const char* kConfig = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Starts `argv` with `env` added to this process's environment and its
// standard output on `out_fd` (-1: unchanged). 0 when it could not start.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd) {
  // The additions go first because getenv takes the first match, so they win over an inherited
  // variable of the same name.
  std::vector<std::string> environment = env;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::vector<char*> args, envp;
  // The pointers lead into `argv` and `environment`, which must stay unchanged until posix_spawn
  // returns.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Both pipe ends are close-on-exec, but the copy dup2 makes is not, so the child keeps only its
  // standard output.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so args[0] must be a full path; it returns the error number
  // itself.
  int failed = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return failed == 0 ? pid : 0;
}

}  // namespace

SessionBus::SessionBus() {
  std::string config = with_root(kConfig, tree_.root());
  tree_.file("bus.conf", 0, config);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
  pid_t bus = start({"/usr/bin/dbus-daemon", "--config-file=" + tree_.path("bus.conf"),
                     "--print-address", "--nofork"},
                    {}, pipe_fds[1]);
  ::close(pipe_fds[1]);
  if (bus == 0) {
    ::close(pipe_fds[0]);
    return;
  }
  pids_.push_back(bus);
  // The address, one line; waited for generously.
  std::string line;
  // Up to 600 waits of 100 ms, about a minute of silence, before giving up.
  for (int tries = 0; tries < 600 && line.find('\n') == std::string::npos; ++tries) {
    pollfd ready{pipe_fds[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t got = ::read(pipe_fds[0], buffer, sizeof buffer);
    // 0 means the daemon has gone: this process closed its own write end above, so the pipe
    // reaches its end.
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  std::size_t end = line.find('\n');
  // Without a complete line address_ stays empty, which callers take as a failed start.
  if (end != std::string::npos) address_ = line.substr(0, end);
}

SessionBus::~SessionBus() {
  // The service first, then the bus; each by its id.
  for (auto pid = pids_.rbegin(); pid != pids_.rend(); ++pid) {
    ::kill(*pid, SIGTERM);
    ::waitpid(*pid, nullptr, 0);
  }
}

bool SessionBus::serve_notifications(const std::string& mode) {
  if (address_.empty()) return false;
  std::string ready = tree_.path("server.ready");
  pid_t server =
      start({"/usr/bin/python3", NOTIFICATION_SERVER, tree_.path("calls.jsonl"), ready, mode},
            {"DBUS_SESSION_BUS_ADDRESS=" + address_}, -1);
  if (server == 0) return false;
  pids_.push_back(server);
  for (int tries = 0; tries < 600; ++tries) {
    if (tree_.exists("server.ready")) return true;
    int status = 0;
    // The service ended early and has now been reaped. Its id must leave pids_, since the system
    // may reuse it and the destructor would signal a stranger.
    if (::waitpid(server, &status, WNOHANG) == server) {
      pids_.pop_back();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Still running but not ready after about a minute; its id stays in pids_ for the destructor.
  return false;
}

std::vector<core::Json> SessionBus::calls() const {
  std::vector<core::Json> calls;
  std::string text = read_file(tree_.path("calls.jsonl"));
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline counts too: "a\nb" gives "a" from 0 to 1, then "b" from 2 to
    // 3, and start becomes 4, which ends the loop.
    if (end == std::string::npos) end = text.size();
    calls.push_back(parse_json(text.substr(start, end - start)));
    start = end + 1;
  }
  return calls;
}

}  // namespace quillmere::test

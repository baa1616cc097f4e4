#include "core/fs/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

#include "core/base/clock.h"
#include "core/base/output.h"
#include "core/base/unique_fd.h"
#include "core/fs/file_util.h"

extern char** environ;

namespace quillmere::core {
namespace {

// A pipe whose ends are both above the standard descriptors and closed on
// exec, so that the child sees only the copies it is given.
bool make_pipe(UniqueFd* read_end, UniqueFd* write_end, std::string* error) {
  int ends[2];
  if (::pipe(ends) != 0) {
    *error = "pipe: " + errno_text(errno);
    return false;
  }
  int moved[2];
  for (int i = 0; i < 2; ++i) {
    moved[i] = ::fcntl(ends[i], F_DUPFD_CLOEXEC, 3);
    ::close(ends[i]);
  }
  read_end->reset(moved[0]);
  write_end->reset(moved[1]);
  if (moved[0] < 0 || moved[1] < 0) {
    *error = "fcntl: " + errno_text(errno);
    return false;
  }
  return true;
}

using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds& time_limit() {
  static std::chrono::milliseconds limit = kCommandTimeLimit;
  return limit;
}

// Whole milliseconds left until `deadline`, at least 0.
int milliseconds_until(SteadyClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

enum class Outcome { kDone, kFailed, kTimedOut };

// Reads both pipes to their ends, whichever has data, so that a child
// filling one of them never waits on the other; gives up at `deadline`.
Outcome read_both(int out_fd, int err_fd, SteadyClock::time_point deadline, std::string* out,
                  std::string* err, std::string* error) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  char buffer[65536];
  int open_count = 2;
  while (open_count > 0) {
    int wait = milliseconds_until(deadline);
    if (wait == 0) return Outcome::kTimedOut;
    int ready = ::poll(fds, 2, wait);
    if (ready < 0) {
      if (errno == EINTR) continue;
      *error = "poll: " + errno_text(errno);
      return Outcome::kFailed;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // end of output (or a broken pipe: nothing more to read)
        --open_count;
      }
    }
  }
  return Outcome::kDone;
}

// Waits for `pid` to end until `deadline`; its wait status in *status.
Outcome wait_until(pid_t pid, SteadyClock::time_point deadline, int* status, std::string* error) {
  for (;;) {
    pid_t ended = ::waitpid(pid, status, WNOHANG);
    if (ended == pid) return Outcome::kDone;
    if (ended < 0 && errno != EINTR) {
      *error = "waitpid: " + errno_text(errno);
      return Outcome::kFailed;
    }
    if (ended == 0 && SteadyClock::now() >= deadline) return Outcome::kTimedOut;
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Kills the child's process group (the child leads it) and reaps the child,
// waiting a moment at most: a process stuck in the kernel ignores even
// SIGKILL, and must not hold us up in its turn.
void end_group(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status = 0;
  std::string ignored;
  wait_until(pid, SteadyClock::now() + std::chrono::seconds(1), &status, &ignored);
}

// "30 s", or "0.25 s" for a limit that is not whole seconds.
std::string seconds_text(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", static_cast<double>(limit.count()) / 1000);
  return text;
}

// One above the highest descriptor a child may have inherited.
int descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 65536));
  }
  return 1024;
}

// Opens a log for appending (open_log_file); "" is /dev/null.
UniqueFd open_log(const std::string& path, std::string* error) {
  if (!path.empty()) return open_log_file(path, error);
  UniqueFd null_output(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (!null_output.valid()) *error = system_error("open", "/dev/null", errno);
  return null_output;
}

int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

}  // namespace

std::optional<CommandResult> run_command(const std::vector<std::string>& argv, std::string* error) {
  if (argv.empty()) {
    *error = "run_command: no command given";
    return std::nullopt;
  }
  UniqueFd out_read, out_write, err_read, err_write;
  if (!make_pipe(&out_read, &out_write, error) || !make_pipe(&err_read, &err_write, error)) {
    return std::nullopt;
  }

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  // The child starts with default signal handling and nothing blocked, whatever this process set.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // A group of its own, so that a command that has to be ended goes with
  // everything it started.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  pid_t pid = 0;
  // A command that can't be found or run fails here: the spawn reports the
  // error of its exec rather than a child ending with 127.
  int spawn_error = ::posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) {
    *error = argv[0] + ": " + errno_text(spawn_error);
    return std::nullopt;
  }
  out_write.reset();
  err_write.reset();

  const std::chrono::milliseconds limit = time_limit();
  const SteadyClock::time_point deadline = SteadyClock::now() + limit;
  CommandResult result;
  int status = 0;
  Outcome outcome =
      read_both(out_read.get(), err_read.get(), deadline, &result.out, &result.err, error);
  if (outcome == Outcome::kDone) outcome = wait_until(pid, deadline, &status, error);
  if (outcome != Outcome::kDone) {
    end_group(pid);
    if (outcome == Outcome::kTimedOut)
      *error = argv[0] + ": timed out after " + seconds_text(limit);
    return std::nullopt;
  }
  if (WIFEXITED(status)) {
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.exit_status = 128 + WTERMSIG(status);
  }
  return result;
}

void set_command_time_limit_for_testing(std::chrono::milliseconds limit) { time_limit() = limit; }

namespace {

// Forks twice: the grandchild, in a session of its own, is nobody's child to
// wait for, and the child between ends at once and is reaped here. Answers
// true in both the caller (*detached false) and the grandchild (*detached
// true); false with *error (about `path`) in the caller when a fork failed.
// The grandchild may only make async-signal-safe calls.
bool fork_detached(bool* detached, const std::string& path, std::string* error) {
  *detached = false;
  pid_t middle = ::fork();
  if (middle < 0) {
    *error = system_error("fork", path, errno);
    return false;
  }
  if (middle == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) ::_exit(errno);
    if (grandchild > 0) ::_exit(0);
    *detached = true;
    return true;
  }
  int status = wait_for(middle);
  if (status < 0) {
    *error = system_error("waitpid", path, errno);
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    *error = system_error("fork", path, WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD);
    return false;
  }
  return true;
}

}  // namespace

bool spawn_delayed_removal(const std::string& path, int delay_seconds, std::string* error) {
  // Prepared before forking: the remover only makes async-signal-safe calls.
  const char* target = path.c_str();
  const int last_fd = descriptor_limit();
  bool detached = false;
  if (!fork_detached(&detached, path, error)) return false;
  if (detached) {
    // Inherited descriptors (a lock on the state file, a pipe someone reads
    // to its end) must not be held for the delay.
    for (int fd = 3; fd < last_fd; ++fd) ::close(fd);
    sleep_seconds(delay_seconds);
    // Errors here are ignored on purpose: the file may already be gone.
    ::unlink(target);
    ::_exit(0);
  }
  return true;
}

bool spawn_detached(const std::vector<std::string>& argv, const std::string& out_log,
                    const std::string& err_log, std::string* error) {
  if (argv.empty()) {
    *error = "spawn_detached: no command given";
    return false;
  }
  // Prepared before forking: the program's side only makes
  // async-signal-safe calls until it is replaced.
  UniqueFd out = open_log(out_log, error);
  if (!out.valid()) return false;
  UniqueFd err = open_log(err_log, error);
  if (!err.valid()) return false;
  UniqueFd null_input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_input.valid()) {
    *error = system_error("open", "/dev/null", errno);
    return false;
  }
  // The program's side writes its exec's errno here; the pipe closes unread
  // when the exec succeeds.
  UniqueFd report_read, report_write;
  if (!make_pipe(&report_read, &report_write, error)) return false;
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const int last_fd = descriptor_limit();
  const int keep[] = {null_input.get(), out.get(), err.get(), report_write.get()};

  bool detached = false;
  if (!fork_detached(&detached, argv[0], error)) return false;
  if (detached) {
    ::dup2(keep[0], STDIN_FILENO);
    ::dup2(keep[1], STDOUT_FILENO);
    ::dup2(keep[2], STDERR_FILENO);
    // Nothing else of this process (a lock, a pipe someone reads to its
    // end) goes with the program; the report pipe closes on exec.
    for (int fd = 3; fd < last_fd; ++fd) {
      if (fd != keep[3]) ::close(fd);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(args[0], args.data());
    int failure = errno;
    if (::write(keep[3], &failure, sizeof failure) < 0) ::_exit(126);
    ::_exit(127);
  }
  report_write.reset();
  int failure = 0;
  ssize_t n;
  do {
    n = ::read(report_read.get(), &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof failure)) {
    *error = system_error("exec", argv[0], failure);
    return false;
  }
  return true;
}

}  // namespace quillmere::core

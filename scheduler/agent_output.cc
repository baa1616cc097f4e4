#include "scheduler/agent_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/base/output.h"
#include "core/base/unique_fd.h"
#include "core/fs/file_util.h"

namespace quillmere::scheduler {
namespace {

// The standard error the agent was started with, once the logs took its place.
core::UniqueFd& started_error_output() {
  static core::UniqueFd fd;
  return fd;
}

}  // namespace

bool write_to_log_files(const core::UserPaths& paths, std::string* error) {
  if (!core::make_dirs(paths.logs_dir, /*exist_ok=*/true, error)) return false;
  core::UniqueFd out = core::open_log_file(paths.out_log, error);
  if (!out.valid()) return false;
  core::UniqueFd err = core::open_log_file(paths.err_log, error);
  if (!err.valid()) return false;
  // Kept close-on-exec: a new version started in this process opens its own.
  core::UniqueFd started(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
  std::fflush(stdout);
  std::fflush(stderr);
  if (::dup2(out.get(), STDOUT_FILENO) < 0 || ::dup2(err.get(), STDERR_FILENO) < 0) {
    *error = core::system_error("dup2", paths.out_log, errno);
    return false;
  }
  started_error_output() = std::move(started);
  return true;
}

void leave_log_files() {
  core::UniqueFd& started = started_error_output();
  if (!started.valid()) return;
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(started.get(), STDOUT_FILENO);
  ::dup2(started.get(), STDERR_FILENO);
  started.reset();
}

}  // namespace quillmere::scheduler

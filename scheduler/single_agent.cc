#include "scheduler/single_agent.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "core/base/output.h"
#include "core/fs/file_util.h"
#include "core/fs/paths.h"

namespace quillmere::scheduler {
namespace {

// The process id an agent wrote into the lock file open as `fd`; 0 when unknown.
long holder_of(int fd, const std::string& path) {
  std::string text;
  std::string ignored;
  if (!core::read_all(fd, path, &text, &ignored)) return 0;
  return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

AgentLock take_agent_lock(core::UniqueFd* lock, long* holder, std::string* error) {
  const core::UserPaths& paths = core::user_paths();
  const std::string& path = paths.agent_lock;
  *holder = 0;
  if (!core::make_dirs(paths.support_dir, /*exist_ok=*/true, error)) return AgentLock::kFailed;
  core::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, core::kPrivateFileMode));
  if (!fd.valid()) {
    *error = core::system_error("open", path, errno);
    return AgentLock::kFailed;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      *error = core::system_error("flock", path, errno);
      return AgentLock::kFailed;
    }
    *holder = holder_of(fd.get(), path);
    return AgentLock::kHeld;
  }
  // The id is for the message of a second agent; a failure to write it
  // leaves the lock as good.
  std::string id = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) == 0) core::write_all(fd.get(), id, path, error);
  error->clear();
  *lock = std::move(fd);
  return AgentLock::kTaken;
}

std::optional<long> running_agent() {
  const std::string& path = core::user_paths().agent_lock;
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  if (::flock(fd.get(), LOCK_SH | LOCK_NB) == 0) return std::nullopt;
  if (errno != EWOULDBLOCK) return std::nullopt;
  return holder_of(fd.get(), path);
}

}  // namespace quillmere::scheduler

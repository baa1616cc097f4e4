// The platform layer on macOS.
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <stdio.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "core/base/output.h"
#include "core/fs/config.h"
#include "core/fs/platform.h"
#include "core/fs/platform_internal.h"

namespace quillmere::core {
namespace {

// A descriptor on the executable's file, opened at set-up: it follows the
// file through moves, and its link count says whether the file still has a name.
int executable_fd = -1;

void open_executable(const std::string& path) {
  if (executable_fd >= 0) ::close(executable_fd);
  // O_EVTONLY: only to watch the file; it does not keep its volume from being unmounted.
  executable_fd = path.empty() ? -1 : ::open(path.c_str(), O_EVTONLY | O_CLOEXEC);
}

}  // namespace

std::optional<std::uint64_t> mount_identity(int dir_fd, const char* name) {
  struct stat status;
  int result = name[0] == '\0' ? ::fstat(dir_fd, &status)
                               : ::fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW);
  if (result != 0) return std::nullopt;
  return static_cast<std::uint64_t>(status.st_dev);
}
bool read_entry_status(int dir_fd, const char* name, bool follow, EntryStatus* out) {
  struct stat& status = out->status;
  int result = name[0] == '\0' ? ::fstat(dir_fd, &status)
                               : ::fstatat(dir_fd, name, &status, follow ? 0 : AT_SYMLINK_NOFOLLOW);
  if (result != 0) return false;
#if HAVE_STAT_BIRTHTIME
  const timespec& stamp = status.st_birthtimespec;
  char kind = 'b';
#else
  const timespec& stamp = status.st_ctimespec;
  char kind = 'c';
#endif
  out->identity = {static_cast<std::uint64_t>(status.st_dev),
                   static_cast<std::uint64_t>(status.st_ino), kind,
                   stamp.tv_sec * 1000000000LL + stamp.tv_nsec};
  out->mount = static_cast<std::uint64_t>(status.st_dev);
  return true;
}

const char* platform_name() { return "macos"; }

bool rename_no_replace(const std::string& from, const std::string& to) {
  return ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0;
}

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameatx_np(from_dir, from, to_dir, to, RENAME_EXCL);
}

double creation_time(const struct stat& status) {
#if HAVE_STAT_BIRTHTIME
  return static_cast<double>(status.st_birthtimespec.tv_sec) +
         static_cast<double>(status.st_birthtimespec.tv_nsec) / 1e9;
#else
  return modification_time(status);
#endif
}

bool has_creation_time() {
#if HAVE_STAT_BIRTHTIME
  return true;
#else
  return false;
#endif
}

bool full_sync(int fd, std::string* error) {
#if HAVE_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
    // Some file systems (network volumes, FAT) refuse F_FULLFSYNC; fsync is the
    // best they offer.
#endif
  return platform_internal::plain_fsync(fd, error);
}

std::optional<std::string> running_executable_location() {
  if (executable_fd < 0) open_executable(executable_path());
  if (executable_fd < 0) return std::nullopt;
  struct stat status;
  if (::fstat(executable_fd, &status) != 0 || status.st_nlink == 0) return std::nullopt;
  char buffer[MAXPATHLEN];
  if (::fcntl(executable_fd, F_GETPATH, buffer) != 0) return std::nullopt;
  return std::string(buffer);
}

namespace platform_internal {

Desktop native_desktop() { return Desktop::kMacOS; }

std::string system_executable_path() {
  std::uint32_t size = MAXPATHLEN;
  std::vector<char> buffer(size);
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
    buffer.resize(size);  // size now holds what is needed
    if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return "";
  }
  return std::string(buffer.data());
}

void remember_executable(const std::string& path) { open_executable(path); }

}  // namespace platform_internal
std::vector<TrashRecord> trash_records_from(const std::vector<std::string>&) { return {}; }

}  // namespace quillmere::core

// The platform layer on Linux, where the system is built and tested.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base/output.h"
#include "core/fs/platform.h"
#include "core/fs/platform_internal.h"

namespace quillmere::core {
namespace {

constexpr const char* kSelf = "/proc/self/exe";
constexpr std::string_view kDeletedMark = " (deleted)";

// The target of a link ("" when it can't be read).
std::string read_link(const char* path) {
  std::vector<char> buffer(1024);
  for (;;) {
    ssize_t n = ::readlink(path, buffer.data(), buffer.size());
    if (n < 0) return "";
    if (static_cast<std::size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

const char* platform_name() { return "linux"; }

bool rename_no_replace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without RENAME_NOREPLACE: look first, then rename. Only
  // another process creating `to` in between could slip through.
  struct stat status;
  if (::lstat(to.c_str(), &status) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// Linux records no birth time; the modification time stands in.
double creation_time(const struct stat& status) { return modification_time(status); }
bool has_creation_time() { return false; }

std::optional<std::uint64_t> mount_identity(int dir_fd, const char* name) {
  struct statx status {};
  int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir_fd, name, flags, STATX_MNT_ID, &status) != 0) return std::nullopt;
  if (status.stx_mask & STATX_MNT_ID) return status.stx_mnt_id;
  // Kernels before 5.8 give no mount id; the device is the next best thing.
  return (std::uint64_t{status.stx_dev_major} << 32) | status.stx_dev_minor;
}

bool read_entry_status(int dir_fd, const char* name, bool follow, EntryStatus* out) {
  struct statx x {};
  int flags = (follow ? 0 : AT_SYMLINK_NOFOLLOW) | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
  if (::statx(dir_fd, name, flags, STATX_BASIC_STATS | STATX_BTIME | STATX_MNT_ID, &x) != 0) {
    return false;
  }
  // The status as fstatat would give it.
  struct stat& status = out->status;
  status = {};
  status.st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
  status.st_ino = x.stx_ino;
  status.st_mode = x.stx_mode;
  status.st_nlink = x.stx_nlink;
  status.st_uid = x.stx_uid;
  status.st_gid = x.stx_gid;
  status.st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
  status.st_size = static_cast<off_t>(x.stx_size);
  status.st_blksize = static_cast<blksize_t>(x.stx_blksize);
  status.st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
  status.st_atim = {x.stx_atime.tv_sec, x.stx_atime.tv_nsec};
  status.st_mtim = {x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
  status.st_ctim = {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
  // Not every file system keeps a birth time (older tmpfs, some network
  // file systems); the status change time stands in.
  bool born = (x.stx_mask & STATX_BTIME) != 0;
  const statx_timestamp& stamp = born ? x.stx_btime : x.stx_ctime;
  out->identity = {static_cast<std::uint64_t>(status.st_dev), x.stx_ino, born ? 'b' : 'c',
                   stamp.tv_sec * 1000000000LL + stamp.tv_nsec};
  // Kernels before 5.8 give no mount id; the device is the next best thing.
  out->mount = (x.stx_mask & STATX_MNT_ID) != 0
                   ? x.stx_mnt_id
                   : (std::uint64_t{x.stx_dev_major} << 32) | x.stx_dev_minor;
  return true;
}

bool full_sync(int fd, std::string* error) { return platform_internal::plain_fsync(fd, error); }

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
  int result = ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
  if (result == 0 || errno != EINVAL) return result;
  // A file system without RENAME_NOREPLACE: look first. Only folders of our
  // own (the Trash, the state folder) and the entry's parent are involved.
  struct stat status;
  if (::fstatat(to_dir, to, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(from_dir, from, to_dir, to);
}

std::optional<std::string> running_executable_location() {
  // The kernel's link follows the executable's file through renames and
  // marks it " (deleted)" once its last name is gone.
  std::string path = read_link(kSelf);
  if (path.empty()) return std::nullopt;
  if (path.ends_with(kDeletedMark)) {
    // A file may really be named so: then it is the running file itself.
    struct stat running;
    struct stat named;
    if (::stat(kSelf, &running) == 0 && running.st_nlink > 0 && ::stat(path.c_str(), &named) == 0 &&
        named.st_dev == running.st_dev && named.st_ino == running.st_ino) {
      return path;
    }
    return std::nullopt;
  }
  return path;
}

namespace platform_internal {

Desktop native_desktop() { return Desktop::kLinux; }

std::string system_executable_path() { return read_link(kSelf); }

// The kernel follows the executable by itself.
void remember_executable(const std::string&) {}

}  // namespace platform_internal
}  // namespace quillmere::core

/*
 * Replaces and reads whole files, creates folders and resolves paths, with failures described in
 * `error`. A replacement sweeps out stale temporaries, creates a locked one beside the target,
 * fills, syncs and closes it, renames it over the target and syncs the folder last. Writer and
 * sweep meet through that lock: the sweep removes only old files whose lock it can take.
 * Whole-file reads go through an opener that accepts regular files alone and stop at a size limit.
 */
#include "core/fs/file_util.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <utility>

#include "core/base/output.h"
#include "core/fs/dir_listing.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"

namespace quillmere::core {
namespace {

constexpr std::string_view kLetters =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Creation and is_temp_name share this length and kLetters; changing either leaves temporaries
// made under the old form unrecognised by the sweep.
constexpr std::size_t kRandomLength = 6;

std::string temp_prefix(const std::string& base) { return "." + base + "."; }

// With base "state.json" the prefix ".state.json." has 12 characters, so only 18-character names
// can match: ".state.json.aB3xY9" does, ".state.json.old" does not.
bool is_temp_name(std::string_view name, const std::string& prefix) {
  if (name.size() != prefix.size() + kRandomLength || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size())) {
    if (kLetters.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// Creates ".{base}.XXXXXX" in `dir` with a fresh name, private to the user
// (0600, whatever the umask), and locked while it is written, so that no
// other write takes it for stale.
bool create_temp_file(const std::string& dir, const std::string& base, TempFile* temp,
                      std::string* error) {
  // Shared by all threads, so two calls at the same clock reading still start from different
  // values.
  static std::atomic<std::uint64_t> counter{0};
  const std::string prefix = temp_prefix(base);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Names need only differ between concurrent writers (O_EXCL settles any
    // clash): the process id, the time and a counter are mixed for that.
    std::uint64_t x =
        static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ULL ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (++counter << 40);
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    std::string name = prefix;
    // Takes base-62 digits, lowest first: x = 63 gives "bbaaaa". Only x modulo 62^6 shows in the
    // name, hence the mixing of high bits into low ones above.
    for (std::size_t i = 0; i < kRandomLength; ++i, x /= kLetters.size()) {
      name += kLetters[x % kLetters.size()];
    }
    std::string path = join_path(dir, name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kPrivateFileMode);
    if (fd >= 0) {
      ::fchmod(fd, kPrivateFileMode);
      // From here `temp` owns the descriptor and the file, so a later failure in the write removes
      // both when `temp` goes.
      temp->fd = UniqueFd(fd);
      temp->path = std::move(path);
      ::flock(fd, LOCK_EX | LOCK_NB);
      return true;
    }
    // A taken name or an interrupted call leads to another name, up to 100 times; other errors
    // would only repeat and end the attempt at once.
    if (errno != EEXIST && errno != EINTR) {
      *error = system_error("open", join_path(dir, prefix + "XXXXXX"), errno);
      return false;
    }
  }
  *error = system_error("open", join_path(dir, prefix + "XXXXXX"), EEXIST);
  return false;
}

}  // namespace

// Clearing the path makes a second call harmless, which matters because the destructor calls this
// too.
void TempFile::remove() {
  fd.reset();
  if (!path.empty()) ::unlink(path.c_str());
  path.clear();
}

bool write_all(int fd, std::string_view text, const std::string& path, std::string* error) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = system_error("write", path, errno);
      return false;
    }
    if (n == 0) {
      *error = system_error("write", path, ENOSPC);
      return false;
    }
    // A short write is normal: if 4 of 10 bytes went out, the next round offers the remaining 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool sync_folder(const std::string& dir, std::string* error) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    *error = system_error("open", dir, errno);
    return false;
  }
  UniqueFd folder(fd);
  // Some file systems cannot sync a folder (EINVAL); their entries are as
  // durable as they get.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    *error = system_error("fsync", dir, errno);
    return false;
  }
  return true;
}

bool write_synced_temp(const std::string& target, std::string_view text, const mode_t* mode,
                       TempFile* temp, std::string* error) {
  const std::string dir = dir_name(target);
  const std::string base = base_name(target);
  // Before the new one is made: on a full disk, what they held is free again.
  remove_stale_temp_files(dir, base);
  if (!create_temp_file(dir, base, temp, error)) return false;
  // The mode is set before any text is written. fchmod ignores the umask, so the file gets exactly
  // *mode; without one it keeps the private mode from its creation.
  if (mode != nullptr && ::fchmod(temp->fd.get(), *mode) != 0) {
    *error = system_error("fchmod", temp->path, errno);
    return false;
  }
  // The first step to fail ends the chain and leaves its message. Closing gives up the lock, so
  // until the rename only the file's recent write time keeps another sweep away.
  return write_all(temp->fd.get(), text, temp->path, error) && full_sync(temp->fd.get(), error) &&
         temp->fd.close(temp->path, error);
}

bool write_file_atomically(const std::string& path, std::string_view text, std::string* error,
                           const mode_t* mode) {
  TempFile temp;
  if (!write_synced_temp(path, text, mode, &temp, error)) return false;
  if (::rename(temp.path.c_str(), path.c_str()) != 0) {
    *error = system_error("rename", path, errno);
    return false;
  }
  temp.path.clear();  // renamed: nothing left to remove
  // The target already holds the new text here, so false from this last step does not mean that
  // the old content is still in place.
  return sync_folder(dir_name(path), error);
}

int remove_stale_temp_files(const std::string& dir, const std::string& base) {
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return 0;
  int dir_fd = folder.get();
  const std::string prefix = temp_prefix(base);
  // With the limit of 600 seconds and a clock at 1600, the cut-off is 1000: a file written at 999
  // may go, one written at 1000 stays.
  const std::time_t stale_before =
      std::time(nullptr) - std::chrono::duration_cast<std::chrono::seconds>(kStaleTempAge).count();
  int removed = 0;
  // Returns true in every case, since false would end the listing: one file that cannot be judged
  // or removed must not stop the sweep.
  auto remove_if_stale = [&](const DirName& entry) {
    const char* name = entry.name.c_str();
    if (!is_temp_name(name, prefix)) return true;
    struct stat named {};
    if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode) ||
        named.st_mtime >= stale_before) {
      return true;
    }
    // The name may lead to something else since the look above. O_NOFOLLOW refuses a link,
    // O_NONBLOCK keeps a FIFO from hanging the open, and the device and inode comparison below
    // ties the lock to the file whose age was judged.
    UniqueFd file(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return true;
    struct stat opened {};
    // A write that is still going holds its file's lock.
    if (::fstat(file.get(), &opened) != 0 || opened.st_dev != named.st_dev ||
        opened.st_ino != named.st_ino || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
      return true;
    }
    // `file` still holds the lock while the name is removed.
    if (::unlinkat(dir_fd, name, 0) == 0) ++removed;
    return true;
  };
  std::string ignored;
  list_names(dir_fd, dir, remove_if_stale, &ignored);
  return removed;
}

int open_folder_at(int dir_fd, const char* name) {
  int fd;
  do {
    fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

namespace {

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// Rounds up to whole units of 2^20 bytes, so 1 byte gives "1 MB" and 1048577 bytes give "2 MB".
std::string megabytes(std::size_t bytes) {
  return std::to_string((bytes + (std::size_t{1} << 20) - 1) >> 20) + " MB";
}

}  // namespace

bool read_all(int fd, const std::string& path, std::string* text, std::string* error,
              std::size_t limit) {
  struct stat status {};
  // The reported size allows an early refusal and a single reservation. It is only a hint: when it
  // is zero or cannot be had, the loop below still reads to the end and applies the limit.
  if (::fstat(fd, &status) == 0 && status.st_size > 0) {
    if (static_cast<std::uint64_t>(status.st_size) > limit) {
      *error = path + " holds more than " + megabytes(limit) + "; it is not read";
      return false;
    }
    text->reserve(text->size() + static_cast<std::size_t>(status.st_size));
  }
  char buffer[65536];
  // Counts only the bytes read by this call; what *text held before does not count towards the
  // limit. After a failure *text keeps the pieces already appended.
  for (std::size_t read = 0;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = system_error("read", path, errno);
      return false;
    }
    if (n == 0) return true;
    read += static_cast<std::size_t>(n);
    // A file that grows while it is read is held to the limit all the same.
    if (read > limit) {
      *error = path + " holds more than " + megabytes(limit) + "; it is not read";
      return false;
    }
    text->append(buffer, static_cast<std::size_t>(n));
  }
}

bool check_regular_file(const std::string& path, const struct stat& status, std::string* error) {
  if (S_ISREG(status.st_mode)) return true;
  *error = path + " is " + file_kind(status.st_mode) + ", not a regular file; it is left alone";
  return false;
}

// Checks the kind twice: by path, to avoid opening a device at all, and by descriptor, which
// settles what was really opened. A failed look by path is not an error yet, because the open may
// create the file or will report the reason itself. A link seen under O_NOFOLLOW is also left for
// the open to refuse.
UniqueFd open_regular_file(const std::string& path, int flags, struct stat* status,
                           std::string* error, bool* absent) {
  if (absent) *absent = false;
  struct stat seen {};
  struct stat* out = status != nullptr ? status : &seen;
  // Anything but a regular file is refused before it is opened when that can
  // be told then: opening some devices does something.
  const bool follow = (flags & O_NOFOLLOW) == 0;
  if ((follow ? ::stat(path.c_str(), out) : ::lstat(path.c_str(), out)) == 0 &&
      !S_ISLNK(out->st_mode) && !check_regular_file(path, *out, error)) {
    return UniqueFd();
  }
  int fd;
  // Without blocking: a FIFO put there since the look above must not hang
  // the open. Regular files ignore the flag.
  do {
    // O_RDONLY is zero on the usual platforms, so an O_WRONLY in `flags` decides the access. The
    // mode counts only with O_CREAT.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Set only when the open finds nothing there, so a caller can tell a missing file from an
    // unreadable one. It is read before system_error can disturb errno.
    if (absent) *absent = errno == ENOENT;
    *error = system_error("open", path, errno);
    return UniqueFd();
  }
  UniqueFd file(fd);
  // Overwrites the earlier look, so the caller's status describes the opened file even if the path
  // was replaced in between.
  if (::fstat(fd, out) != 0) {
    *error = system_error("fstat", path, errno);
    return UniqueFd();
  }
  if (!check_regular_file(path, *out, error)) return UniqueFd();
  return file;
}

// O_APPEND puts each write at the file's current end, and a link in the log's place is refused
// rather than followed.
UniqueFd open_log_file(const std::string& path, std::string* error) {
  return open_regular_file(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, nullptr, error);
}

std::optional<std::string> read_file(const std::string& path, std::string* error, std::size_t limit,
                                     bool* absent) {
  UniqueFd fd = open_regular_file(path, 0, nullptr, error, absent);
  if (!fd.valid()) return std::nullopt;
  std::string text;
  if (!read_all(fd.get(), path, &text, error, limit)) return std::nullopt;
  return text;
}

namespace {

// mkdir with the private mode, whatever the umask; a folder that exists is
// left as it is (errno EEXIST).
bool make_private_dir(const std::string& dir) {
  // Returns with mkdir's errno untouched, which make_dirs tests for EEXIST.
  if (::mkdir(dir.c_str(), kPrivateFolderMode) != 0) return false;
  ::chmod(dir.c_str(), kPrivateFolderMode);
  return true;
}

}  // namespace

bool make_dirs(const std::string& dir, bool exist_ok, std::string* error) {
  // Parents that exist are passed over.
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    std::string parent = dir.substr(0, slash);
    // A doubled slash, as in "/a//b", yields "/a/" after "/a"; that parent has been handled
    // already.
    if (parent.ends_with('/')) continue;
    struct stat status {};
    if (::stat(parent.c_str(), &status) == 0) continue;
    // EEXIST here means that something took the name after the stat, such as another process
    // making the same folder.
    if (!make_private_dir(parent) && errno != EEXIST) {
      *error = system_error("mkdir", parent, errno);
      return false;
    }
  }
  if (!make_private_dir(dir) && !(exist_ok && errno == EEXIST)) {
    *error = system_error("mkdir", dir, errno);
    return false;
  }
  return true;
}

std::optional<std::string> real_path(const std::string& path) {
  // c_str() would end at the NUL, and a different, shorter path would be resolved.
  if (path.find('\0') != std::string::npos) return std::nullopt;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string result(real);
  std::free(real);
  return result;
}

// Recurses towards the root until a parent resolves, then puts the missing names back. If "/a" is
// a link to "/b" and holds no "x", "/a/x/y" goes up to "/a", becomes "/b" and returns as "/b/x/y".
std::string resolved_path(const std::string& path) {
  if (std::optional<std::string> real = real_path(path)) return *real;
  std::string normal = absolute_normal_path(path);
  // Ends the recursion even when the root itself cannot be resolved.
  if (normal == "/") return normal;
  return join_path(resolved_path(dir_name(normal)), base_name(normal));
}

}  // namespace quillmere::core

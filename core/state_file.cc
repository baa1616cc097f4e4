#include "core/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/output.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/unique_fd.h"

namespace quillmere::core {
namespace {

// A flock held on a descriptor, released when the object goes.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { unlock(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Blocks until the lock (LOCK_SH or LOCK_EX) is granted.
  bool lock(int fd, int operation, std::string_view path, std::string* error) {
    unlock();
    while (::flock(fd, operation) != 0) {
      if (errno == EINTR) continue;
      *error = system_error("flock", path, errno);
      return false;
    }
    fd_ = fd;
    return true;
  }
  void unlock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The state file opened and locked. Members go in reverse order, so the lock
// is released before the descriptor is closed.
struct LockedFile {
  UniqueFd fd;
  FileLock lock;
  struct stat status {};
};

enum class OpenResult { kLocked, kMissing, kFailed };

// Opens `path` with `flags` and locks it, until the file locked is the one
// that `path` names once the lock is held: a save that replaced the file while
// we waited leaves us holding the lock of a file nobody reads any more.
// kMissing only without O_CREAT, when nothing is at `path`.
OpenResult open_locked(const std::string& path, int flags, int operation, LockedFile* file,
                       std::string* error) {
  for (;;) {
    file->lock.unlock();
    file->fd.reset();
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOENT && (flags & O_CREAT) == 0) return OpenResult::kMissing;
      *error = system_error("open", path, errno);
      return OpenResult::kFailed;
    }
    file->fd = UniqueFd(fd);
    if (!file->lock.lock(fd, operation, path, error)) return OpenResult::kFailed;
    if (::fstat(fd, &file->status) != 0) {
      *error = system_error("fstat", path, errno);
      return OpenResult::kFailed;
    }
    struct stat named {};
    if (::stat(path.c_str(), &named) != 0) {
      if (errno != ENOENT) {
        *error = system_error("stat", path, errno);
        return OpenResult::kFailed;
      }
      if ((flags & O_CREAT) == 0) return OpenResult::kMissing;
      continue;  // removed while we waited: create it again
    }
    if (named.st_dev == file->status.st_dev && named.st_ino == file->status.st_ino) {
      return OpenResult::kLocked;
    }
  }
}

bool read_all(int fd, const std::string& path, std::string* text, std::string* error) {
  struct stat status {};
  if (::fstat(fd, &status) == 0 && status.st_size > 0) {
    text->reserve(static_cast<std::size_t>(status.st_size));
  }
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = system_error("read", path, errno);
      return false;
    }
    if (n == 0) return true;
    text->append(buffer, static_cast<std::size_t>(n));
  }
}

bool read_document(int fd, const std::string& path, Json* doc, std::string* error) {
  std::string text;
  if (!read_all(fd, path, &text, error)) return false;
  error->clear();
  *doc = Json::parse(text, error);
  return error->empty();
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
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A temporary file beside the state file, removed when the object goes
// unless it was renamed into place.
struct TempFile {
  UniqueFd fd;
  std::string path;

  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { remove(); }
  void remove() {
    fd.reset();
    if (!path.empty()) ::unlink(path.c_str());
    path.clear();
  }
};

// Creates ".{base}.XXXXXX" in `dir` with a fresh name. It gets the mode a new
// file gets (0666 less the umask), which mkstemp's 0600 would not give.
bool create_temp_file(const std::string& dir, const std::string& base, TempFile* temp,
                      std::string* error) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::atomic<std::uint64_t> counter{0};
  const std::string prefix = "." + base + ".";
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Names need only differ between concurrent savers (O_EXCL settles any
    // clash): the process id, the time and a counter are mixed for that.
    std::uint64_t x =
        static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ULL ^
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (++counter << 40);
    x ^= x >> 31;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    std::string name = prefix;
    for (int i = 0; i < 6; ++i, x /= kLetters.size()) name += kLetters[x % kLetters.size()];
    std::string path = join_path(dir, name);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      temp->fd = UniqueFd(fd);
      temp->path = std::move(path);
      return true;
    }
    if (errno != EEXIST && errno != EINTR) {
      *error = system_error("open", join_path(dir, prefix + "XXXXXX"), errno);
      return false;
    }
  }
  *error = system_error("open", join_path(dir, prefix + "XXXXXX"), EEXIST);
  return false;
}

// Writes `text` to a new temporary file beside `target`, with `mode` when
// given, synced and closed.
bool write_synced_temp(const std::string& target, std::string_view text, const mode_t* mode,
                       TempFile* temp, std::string* error) {
  if (!create_temp_file(dir_name(target), base_name(target), temp, error)) return false;
  if (mode != nullptr && ::fchmod(temp->fd.get(), *mode) != 0) {
    *error = system_error("fchmod", temp->path, errno);
    return false;
  }
  return write_all(temp->fd.get(), text, temp->path, error) && full_sync(temp->fd.get(), error) &&
         temp->fd.close(temp->path, error);
}

// Makes a rename or link in `dir` durable.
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

enum class CreateResult { kCreated, kExists, kUnsupported, kFailed };

// Creates the state file with `text` in one step: a synced temporary file is
// linked to `path`, which fails when anything is there already. Nobody can
// see the file empty or half written.
CreateResult create_whole(const std::string& path, std::string_view text, std::string* error) {
  TempFile temp;
  if (!write_synced_temp(path, text, nullptr, &temp, error)) return CreateResult::kFailed;
  if (::link(temp.path.c_str(), path.c_str()) != 0) {
    int e = errno;
    if (e == EEXIST) return CreateResult::kExists;
    // File systems without hard links take the locked path instead.
    if (e == EPERM || e == ENOTSUP || e == EOPNOTSUPP || e == EMLINK || e == ENOSYS) {
      return CreateResult::kUnsupported;
    }
    *error = system_error("link", path, e);
    return CreateResult::kFailed;
  }
  temp.remove();
  return sync_folder(dir_name(path), error) ? CreateResult::kCreated : CreateResult::kFailed;
}

// Replaces the locked state file at `path` by a new file holding `text`, with
// the old file's permission bits.
bool replace_locked(const std::string& path, const LockedFile& file, std::string_view text,
                    std::string* error) {
  std::string target = path;
  struct stat link_status {};
  if (::lstat(path.c_str(), &link_status) == 0 && S_ISLNK(link_status.st_mode)) {
    // The user made the state file a link: replace the file it names and keep the link.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) {
      *error = system_error("realpath", path, errno);
      return false;
    }
    target = resolved;
    std::free(resolved);
  }
  TempFile temp;
  const mode_t mode = file.status.st_mode & 07777;
  if (!write_synced_temp(target, text, &mode, &temp, error)) return false;
  if (::rename(temp.path.c_str(), target.c_str()) != 0) {
    *error = system_error("rename", target, errno);
    return false;
  }
  temp.path.clear();  // renamed: nothing left to remove
  return sync_folder(dir_name(target), error);
}

// A state file that cannot be written refuses the save, as writing it in
// place would, even though the rename could replace it.
bool check_writable(const std::string& path, std::string* error) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = system_error("open", path, errno);
    return false;
  }
  UniqueFd file(fd);
  return true;
}

// Writes `text` as the new state file: created whole when nothing is there,
// else replaced under the exclusive lock.
bool write_state_text(const std::string& path, std::string_view text, std::string* error) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0 && errno == ENOENT) {
    switch (create_whole(path, text, error)) {
      case CreateResult::kCreated:
        return true;
      case CreateResult::kFailed:
        return false;
      case CreateResult::kExists:
      case CreateResult::kUnsupported:
        break;
    }
  }
  LockedFile file;
  if (open_locked(path, O_WRONLY | O_CREAT, LOCK_EX, &file, error) != OpenResult::kLocked) {
    return false;
  }
  return replace_locked(path, file, text, error);
}

Json load_failed(const std::string& error) {
  print_line("Error loading state from file: " + error);
  return nullptr;
}

bool save_failed(const std::string& error) {
  print_line("Error saving state to file: " + error);
  return false;
}

// Creates `dir` with its parents. Parents that exist are passed over; the
// folder itself must not exist yet.
bool make_dirs(const std::string& dir, std::string* error) {
  for (std::size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    std::string parent = dir.substr(0, slash);
    if (parent.ends_with('/')) continue;
    struct stat status {};
    if (::stat(parent.c_str(), &status) == 0) continue;
    if (::mkdir(parent.c_str(), 0777) != 0 && errno != EEXIST) {
      *error = system_error("mkdir", parent, errno);
      return false;
    }
  }
  if (::mkdir(dir.c_str(), 0777) != 0) {
    *error = system_error("mkdir", dir, errno);
    return false;
  }
  return true;
}

}  // namespace

void _ensure_state_dir_exists() {
  const std::string& dir = user_paths().support_dir;
  struct stat status {};
  if (::stat(dir.c_str(), &status) == 0) return;
  // A folder that the other process creates between the test and the
  // creation is reported too; the caller goes on all the same.
  std::string error;
  if (!make_dirs(dir, &error)) print_line("Failed to create state directory " + dir + ": " + error);
}

bool state_file_exists() {
  struct stat status {};
  return ::stat(user_paths().state_file.c_str(), &status) == 0;
}

Json load_state() {
  _ensure_state_dir_exists();
  const std::string& path = user_paths().state_file;
  // A path that cannot be looked up at all counts as no file, silently.
  if (!state_file_exists()) return nullptr;
  std::string error;
  LockedFile file;
  switch (open_locked(path, O_RDONLY, LOCK_SH, &file, &error)) {
    case OpenResult::kLocked:
      break;
    case OpenResult::kMissing:
      return nullptr;  // removed since the test above
    case OpenResult::kFailed:
      return load_failed(error);
  }
  Json doc;
  if (!read_document(file.fd.get(), path, &doc, &error)) return load_failed(error);
  return doc;
}

bool save_state(const Json& state_data) {
  _ensure_state_dir_exists();
  std::string text;
  std::string error;
  // Composed first: a document that cannot be written fails before the file is touched.
  if (!state_data.dump(JsonStyle::kIndented, &text, &error)) return save_failed(error);
  if (!write_state_text(user_paths().state_file, text, &error)) return save_failed(error);
  return true;
}

bool update_state(const std::function<bool(Json& doc, Change* change, std::string* error)>& change,
                  std::string* error) {
  _ensure_state_dir_exists();
  const std::string& path = user_paths().state_file;
  for (;;) {
    LockedFile file;
    bool locked = false;
    Json doc;
    if (state_file_exists()) {
      std::string load_error;
      switch (open_locked(path, O_RDONLY, LOCK_EX, &file, &load_error)) {
        case OpenResult::kLocked:
          locked = true;
          if (!read_document(file.fd.get(), path, &doc, &load_error)) doc = load_failed(load_error);
          break;
        case OpenResult::kMissing:
          break;
        case OpenResult::kFailed:
          load_failed(load_error);
          break;
      }
    }

    // Whether nothing at all is at the path, rather than a file that could
    // not be opened or a link to nothing.
    struct stat status {};
    const bool absent = !locked && ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;

    Change wanted = Change::kNone;
    if (!change(doc, &wanted, error)) return false;
    if (wanted == Change::kNone) return true;

    std::string text;
    if (!doc.dump(JsonStyle::kIndented, &text, error)) return save_failed(*error);
    if (locked) {
      if (!check_writable(path, error) || !replace_locked(path, file, text, error)) {
        return save_failed(*error);
      }
      return true;
    }
    // No file was there to lock. Create it whole; should another process have
    // created it meanwhile, start again so that its document is seen.
    if (absent) {
      switch (create_whole(path, text, error)) {
        case CreateResult::kCreated:
          return true;
        case CreateResult::kFailed:
          return save_failed(*error);
        case CreateResult::kExists:
          continue;
        case CreateResult::kUnsupported:
          break;
      }
    }
    if (!write_state_text(path, text, error)) return save_failed(*error);
    return true;
  }
}

}  // namespace quillmere::core

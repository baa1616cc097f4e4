#include "core/state_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <utility>

#include "core/file_util.h"
#include "core/output.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/unique_fd.h"

namespace quillmere::core {
namespace {

std::chrono::milliseconds& lock_wait() {
  static std::chrono::milliseconds wait = kLockWait;
  return wait;
}

constexpr const char* kLockedElsewhere = "the state file is locked by another process";

}  // namespace

bool wait_for_flock(int fd, int operation, std::string_view path, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + lock_wait();
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      *error = system_error("flock", path, errno);
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = kLockedElsewhere;
      return false;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
  return true;
}

namespace {

// A flock held on a descriptor, released when the object goes.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { unlock(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Waits for the lock (LOCK_SH or LOCK_EX) at most lock_wait(): a lock that
  // another process holds for ever must not stop every save and the
  // background loop with it.
  bool lock(int fd, int operation, std::string_view path, std::string* error) {
    unlock();
    if (!wait_for_flock(fd, operation, path, error)) return false;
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

const char* file_kind(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// Only a regular file (or a link to one) is read or replaced: a FIFO would
// block every reader, and a device would be replaced by the save.
bool refuse_unless_regular(const std::string& path, const struct stat& status, std::string* error) {
  if (S_ISREG(status.st_mode)) return true;
  *error = path + " is " + file_kind(status.st_mode) + ", not a regular file; it is left alone";
  return false;
}

enum class OpenResult { kLocked, kMissing, kFailed };

// Opens `path` with `flags` and locks it, until the file locked is the one
// that `path` names once the lock is held: a save that replaced the file while
// we waited leaves us holding the lock of a file nobody reads any more.
// kMissing only without O_CREAT, when nothing is at `path`. Anything but a
// regular file is refused, before it is opened when it can be told then.
OpenResult open_locked(const std::string& path, int flags, int operation, LockedFile* file,
                       std::string* error) {
  for (;;) {
    file->lock.unlock();
    file->fd.reset();
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && !refuse_unless_regular(path, named, error)) {
      return OpenResult::kFailed;
    }
    // Without blocking: a FIFO put there since the test above must not hang
    // the open. Regular files ignore the flag.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOENT && (flags & O_CREAT) == 0) return OpenResult::kMissing;
      *error = system_error("open", path, errno);
      return OpenResult::kFailed;
    }
    file->fd = UniqueFd(fd);
    if (::fstat(fd, &file->status) != 0) {
      *error = system_error("fstat", path, errno);
      return OpenResult::kFailed;
    }
    if (!refuse_unless_regular(path, file->status, error)) return OpenResult::kFailed;
    if (!file->lock.lock(fd, operation, path, error)) return OpenResult::kFailed;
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

bool parse_document(const std::string& text, Json* doc, std::string* error) {
  error->clear();
  *doc = Json::parse(text, error);
  return error->empty();
}

bool read_document(int fd, const std::string& path, Json* doc, std::string* error) {
  std::string text;
  return read_all(fd, path, &text, error) && parse_document(text, doc, error);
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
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

}  // namespace

void _ensure_state_dir_exists() {
  const std::string& dir = user_paths().support_dir;
  struct stat status {};
  if (::stat(dir.c_str(), &status) == 0) return;
  // A folder that the other process creates between the test and the
  // creation is reported too; the caller goes on all the same.
  std::string error;
  if (!make_dirs(dir, /*exist_ok=*/false, &error))
    print_line("Failed to create state directory " + dir + ": " + error);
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
  return update_state_versioned([&change](Json& doc, const std::string&, Change* wanted,
                                          std::string* why) { return change(doc, wanted, why); },
                                error, nullptr);
}

bool update_state_versioned(const VersionedChange& change, std::string* error,
                            std::string* version_after) {
  _ensure_state_dir_exists();
  const std::string& path = user_paths().state_file;
  for (;;) {
    LockedFile file;
    bool locked = false;
    Json doc;
    std::string version = kNoStateFile;
    if (state_file_exists()) {
      std::string text;
      switch (open_locked(path, O_RDONLY, LOCK_EX, &file, error)) {
        case OpenResult::kLocked:
          locked = true;
          // A file that cannot be read is not replaced blindly.
          if (!read_all(file.fd.get(), path, &text, error)) {
            load_failed(*error);
            return false;
          }
          version = content_version(text);
          if (std::string parse_error; !parse_document(text, &doc, &parse_error)) {
            doc = load_failed(parse_error);
          }
          break;
        case OpenResult::kMissing:
          break;
        case OpenResult::kFailed:
          // Locked elsewhere, or not a regular file: nothing to change.
          load_failed(*error);
          return false;
      }
    }

    // Whether nothing at all is at the path, rather than a file that could
    // not be opened or a link to nothing.
    struct stat status {};
    const bool absent = !locked && ::lstat(path.c_str(), &status) != 0 && errno == ENOENT;

    Change wanted = Change::kNone;
    if (!change(doc, version, &wanted, error)) return false;
    if (wanted == Change::kNone) {
      if (version_after) *version_after = version;
      return true;
    }

    std::string text;
    if (!doc.dump(JsonStyle::kIndented, &text, error)) return save_failed(*error);
    if (version_after) *version_after = content_version(text);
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

CheckedSave save_state_if_unchanged(const Json& state_data, const std::string& base_version,
                                    Json* current, std::string* version) {
  CheckedSave outcome = CheckedSave::kFailed;
  bool read = false;
  std::string error;
  bool done = update_state_versioned(
      [&](Json& doc, const std::string& on_disk, Change* change, std::string*) {
        read = true;
        if (on_disk != base_version) {
          *current = doc;
          outcome = CheckedSave::kChanged;
          *change = Change::kNone;
          return true;
        }
        doc = state_data;
        outcome = CheckedSave::kSaved;
        *change = Change::kSave;
        return true;
      },
      &error, version);
  // A failed write has printed its message; a file that could not be read
  // only the load's.
  if (!read) save_failed(error);
  return done ? outcome : CheckedSave::kFailed;
}

std::string content_version(std::string_view bytes) {
  // FNV-1a over the bytes, then a final mix so that nearby texts spread over
  // all 64 bits; the length makes a clash of two texts rarer still.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdULL;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ULL;
  hash ^= hash >> 33;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string version = std::to_string(bytes.size()) + "-";
  for (int shift = 60; shift >= 0; shift -= 4) version += kHex[(hash >> shift) & 0xF];
  return version;
}

void set_lock_wait_for_testing(std::chrono::milliseconds wait) { lock_wait() = wait; }

}  // namespace quillmere::core

#include "core/store/state_file.h"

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

#include "core/base/output.h"
#include "core/base/unique_fd.h"
#include "core/fs/file_util.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"

namespace quillmere::core {
namespace {

std::chrono::milliseconds& lock_wait() {
  static std::chrono::milliseconds wait = kLockWait;
  return wait;
}

constexpr const char* kLockedElsewhere = "the state file is locked by another process";

}  // namespace

LockWait wait_for_flock(int fd, int operation, std::string_view path, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + lock_wait();
  auto pause = std::chrono::milliseconds(1);
  while (::flock(fd, operation | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      *error = system_error("flock", path, errno);
      return LockWait::kFailed;
    }
    if (std::chrono::steady_clock::now() >= deadline) return LockWait::kTimedOut;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
  return LockWait::kLocked;
}

StateStatus StateStatus::locked() { return StateStatus(Code::kLocked, kLockedElsewhere); }

const char* StateStatus::name() const {
  switch (code_) {
    case Code::kOk:
      return "ok";
    case Code::kAbsent:
      return "absent";
    case Code::kUnreadable:
      return "unreadable";
    case Code::kLocked:
      return "locked";
    case Code::kUnwritable:
      return "unwritable";
  }
  return "unreadable";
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
  LockWait lock(int fd, int operation, std::string_view path, std::string* error) {
    unlock();
    LockWait result = wait_for_flock(fd, operation, path, error);
    if (result == LockWait::kTimedOut) *error = kLockedElsewhere;
    if (result == LockWait::kLocked) fd_ = fd;
    return result;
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

enum class OpenResult { kLocked, kMissing, kLockedElsewhere, kFailed };

// Opens `path` with `flags` and locks it, until the file locked is the one
// that `path` names once the lock is held: a save that replaced the file while
// we waited leaves us holding the lock of a file nobody reads any more.
// kMissing only without O_CREAT, when nothing is at `path`; a file made is
// private. Only a regular file (or a link to one) is read or replaced: a
// FIFO would block every reader, a device be replaced by the save.
OpenResult open_locked(const std::string& path, int flags, int operation, LockedFile* file,
                       std::string* error) {
  for (;;) {
    file->lock.unlock();
    file->fd.reset();
    // Through a link to a regular file, as the user may keep the state
    // file elsewhere; never waiting on a FIFO.
    bool absent = false;
    file->fd = open_regular_file(path, flags, &file->status, error, &absent);
    if (!file->fd.valid()) {
      if (absent && (flags & O_CREAT) == 0) {
        error->clear();
        return OpenResult::kMissing;
      }
      return OpenResult::kFailed;
    }
    switch (file->lock.lock(file->fd.get(), operation, path, error)) {
      case LockWait::kLocked:
        break;
      case LockWait::kTimedOut:
        return OpenResult::kLockedElsewhere;
      case LockWait::kFailed:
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

bool parse_document(const std::string& text, Json* doc, std::string* error) {
  error->clear();
  *doc = Json::parse(text, error);
  return error->empty();
}

// The most of a state file that is read: far more than any document the
// page makes, and a bound on what a file put in its place can cost.
constexpr std::size_t kStateFileLimit = std::size_t{1} << 30;

bool read_text(int fd, const std::string& path, std::string* text, std::string* error) {
  return read_all(fd, path, text, error, kStateFileLimit);
}

bool read_document(int fd, const std::string& path, Json* doc, std::string* error) {
  std::string text;
  return read_text(fd, path, &text, error) && parse_document(text, doc, error);
}

// The status of a file that open_locked could not give.
StateStatus open_failure(OpenResult result, const std::string& error) {
  return result == OpenResult::kLockedElsewhere ? StateStatus::locked()
                                                : StateStatus::unreadable(error);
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
bool write_state_text(const std::string& path, std::string_view text, std::string* error,
                      bool* locked_elsewhere = nullptr) {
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
  OpenResult opened = open_locked(path, O_WRONLY | O_CREAT, LOCK_EX, &file, error);
  if (locked_elsewhere) *locked_elsewhere = opened == OpenResult::kLockedElsewhere;
  if (opened != OpenResult::kLocked) return false;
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

void set_status(StateStatus* status, StateStatus value) {
  if (status) *status = std::move(value);
}

// The target of the link at `path`, as written ("" when it cannot be read).
std::string link_target(const std::string& path) {
  char buffer[4096];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? "" : std::string(buffer, static_cast<std::size_t>(n));
}

// The name an unreadable state file `name` is kept under, at the `n`-th try.
std::string unreadable_name(const std::string& name, const std::string& stamp, int n) {
  return name + ".unreadable-" + stamp + (n == 1 ? "" : "-" + std::to_string(n));
}

// Renames `path` aside in its folder as unreadable_name(), never over
// anything, and syncs the folder. False with *error.
bool rename_aside(const std::string& path, std::string* kept_as, std::string* error) {
  const std::string dir = dir_name(path);
  const std::string name = base_name(path);
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    *error = system_error("open", dir, errno);
    return false;
  }
  const std::string stamp = format_local_time(Clock::now(), "%Y%m%d-%H%M%S");
  for (int n = 1; n < 1000; ++n) {
    std::string aside = unreadable_name(name, stamp, n);
    if (rename_no_replace(folder.get(), name.c_str(), folder.get(), aside.c_str()) == 0) {
      *kept_as = join_path(dir, aside);
      return sync_folder(dir, error);
    }
    if (errno != EEXIST) {
      *error = system_error("rename", path, errno);
      return false;
    }
  }
  *error = system_error("rename", path, EEXIST);
  return false;
}

// Moves aside what stands at the state file's `path`: for a regular file
// (`regular`, perhaps named through a link) the file itself, beside itself,
// else the entry at the path. kAbsent, or kUnreadable with why not.
StateStatus set_aside(const std::string& path, bool regular, std::string* kept_as) {
  std::string error;
  std::string target = path;
  struct stat link_status {};
  if (regular && ::lstat(path.c_str(), &link_status) == 0 && S_ISLNK(link_status.st_mode)) {
    // A link to a regular file: the file it names is the state, and is kept
    // beside itself; the link stays and names the new file.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved != nullptr) {
      target = resolved;
      std::free(resolved);
    }
  }
  if (!rename_aside(target, kept_as, &error)) return StateStatus::unreadable(error);
  return StateStatus::absent();
}

}  // namespace

StateStatus status_of_missing_state_file() {
  const std::string& path = user_paths().state_file;
  // Each folder on the way, from the top: a missing one is made by the next
  // save, anything else in its way is a failure no save can mend.
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    struct stat status {};
    if (::lstat(folder.c_str(), &status) != 0) {
      if (errno == ENOENT) return StateStatus::absent();
      return StateStatus::unreadable(system_error("lstat", folder, errno));
    }
    if (S_ISLNK(status.st_mode) && ::stat(folder.c_str(), &status) != 0) {
      if (errno == ENOENT) {
        return StateStatus::unreadable(folder + " is a link to " + link_target(folder) +
                                       ", which does not exist");
      }
      return StateStatus::unreadable(system_error("stat", folder, errno));
    }
    if (!S_ISDIR(status.st_mode)) return StateStatus::unreadable(folder + " is not a folder");
    if (::access(folder.c_str(), X_OK) != 0 && errno == EACCES) {
      return StateStatus::unreadable(system_error("stat", path, EACCES));
    }
  }
  // The state file itself: nothing there, or a link to a file yet to be made.
  return StateStatus::absent();
}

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

bool state_file_present() {
  struct stat status {};
  return ::lstat(user_paths().state_file.c_str(), &status) == 0;
}

Json load_state(StateStatus* status) {
  _ensure_state_dir_exists();
  const std::string& path = user_paths().state_file;
  if (!state_file_exists()) {
    StateStatus missing = status_of_missing_state_file();
    if (missing.failed()) load_failed(missing.why());
    set_status(status, std::move(missing));
    return nullptr;
  }
  std::string error;
  LockedFile file;
  switch (OpenResult opened = open_locked(path, O_RDONLY, LOCK_SH, &file, &error)) {
    case OpenResult::kLocked:
      break;
    case OpenResult::kMissing:
      set_status(status, StateStatus::absent());  // removed since the test above
      return nullptr;
    case OpenResult::kLockedElsewhere:
    case OpenResult::kFailed:
      set_status(status, open_failure(opened, error));
      return load_failed(error);
  }
  Json doc;
  if (!read_document(file.fd.get(), path, &doc, &error)) {
    set_status(status, StateStatus::unreadable(error));
    return load_failed(error);
  }
  set_status(status, StateStatus());
  return doc;
}

Json load_state() { return load_state(nullptr); }

namespace {

// Keeps the state file aside when it is a regular file that cannot be read,
// before a save replaces it. False (*status set) when it could not be kept.
bool keep_aside_before_replacing(const std::string& path, StateStatus* status) {
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode)) return true;
  std::string error;
  LockedFile file;
  StateStatus aside;
  std::string kept_as;
  switch (open_locked(path, O_RDONLY, LOCK_EX, &file, &error)) {
    case OpenResult::kLocked: {
      Json doc;
      if (read_document(file.fd.get(), path, &doc, &error)) return true;
      aside = set_aside(path, true, &kept_as);
      break;
    }
    case OpenResult::kMissing:
      return true;
    case OpenResult::kLockedElsewhere:
      *status = StateStatus::locked();
      return save_failed(error);
    case OpenResult::kFailed:
      // Not opened or locked: the save's own open fails the same way and
      // says so, leaving the file as it is.
      return true;
  }
  if (aside.failed()) {
    *status = StateStatus::unreadable(error + "; it could not be kept aside: " + aside.why());
    return save_failed(status->why());
  }
  print_line("The state file could not be read (" + error + "); it is kept as " + kept_as);
  return true;
}

}  // namespace

bool save_state(const Json& state_data, StateStatus* status) {
  _ensure_state_dir_exists();
  std::string text;
  std::string error;
  // Composed first: a document that cannot be written fails before the file is touched.
  if (!state_data.dump(JsonStyle::kIndented, &text, &error)) {
    set_status(status, StateStatus::unwritable(error));
    return save_failed(error);
  }
  const std::string& path = user_paths().state_file;
  StateStatus kept;
  if (!keep_aside_before_replacing(path, &kept)) {
    set_status(status, std::move(kept));
    return false;
  }
  bool locked_elsewhere = false;
  if (!write_state_text(path, text, &error, &locked_elsewhere)) {
    set_status(status, locked_elsewhere ? StateStatus::locked() : StateStatus::unwritable(error));
    return save_failed(error);
  }
  set_status(status, StateStatus());
  return true;
}

bool save_state(const Json& state_data) { return save_state(state_data, nullptr); }

StateStatus keep_unreadable_state_aside(std::string* kept_as) {
  kept_as->clear();
  const std::string& path = user_paths().state_file;
  struct stat named {};
  if (::lstat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return status_of_missing_state_file();
    return StateStatus::unreadable(system_error("lstat", path, errno));
  }
  std::string error;
  if (::stat(path.c_str(), &named) == 0 && S_ISREG(named.st_mode)) {
    LockedFile file;
    switch (open_locked(path, O_RDONLY, LOCK_EX, &file, &error)) {
      case OpenResult::kLocked: {
        Json doc;
        if (read_document(file.fd.get(), path, &doc, &error)) return StateStatus();
        return set_aside(path, true, kept_as);
      }
      case OpenResult::kMissing:
        return status_of_missing_state_file();
      case OpenResult::kLockedElsewhere:
        return StateStatus::locked();
      case OpenResult::kFailed:
        // A file the user may not read is kept aside; one that could not be
        // opened or locked for another reason is left as it is.
        if (::access(path.c_str(), R_OK) == 0 || errno != EACCES) {
          return StateStatus::unreadable(error);
        }
        return set_aside(path, true, kept_as);
    }
  }
  // Anything but a regular file stands in the state file's place (a link to
  // one included: the link itself is moved, never what it names).
  return set_aside(path, false, kept_as);
}

bool update_state(const std::function<bool(Json& doc, Change* change, std::string* error)>& change,
                  std::string* error) {
  return update_state_versioned([&change](Json& doc, const std::string&, Change* wanted,
                                          std::string* why) { return change(doc, wanted, why); },
                                error, nullptr);
}

bool update_state_versioned(const VersionedChange& change, std::string* error,
                            std::string* version_after, StateStatus* status) {
  _ensure_state_dir_exists();
  const std::string& path = user_paths().state_file;
  for (;;) {
    LockedFile file;
    bool locked = false;
    Json doc;
    std::string version = kNoStateFile;
    if (state_file_exists()) {
      std::string text;
      switch (OpenResult opened = open_locked(path, O_RDONLY, LOCK_EX, &file, error)) {
        case OpenResult::kLocked:
          locked = true;
          // A file that cannot be read is not replaced blindly, nor one that
          // does not parse: what it holds may be all the user's folders and
          // rules, and is kept until the user chooses to start anew.
          if (!read_text(file.fd.get(), path, &text, error)) {
            set_status(status, StateStatus::unreadable(*error));
            load_failed(*error);
            return false;
          }
          version = content_version(text);
          if (!parse_document(text, &doc, error)) {
            if (version_after) *version_after = version;
            set_status(status, StateStatus::unreadable(*error));
            load_failed(*error);
            return false;
          }
          break;
        case OpenResult::kMissing:
          break;
        case OpenResult::kLockedElsewhere:
        case OpenResult::kFailed:
          // Locked elsewhere, or not a regular file: nothing to change.
          set_status(status, open_failure(opened, *error));
          load_failed(*error);
          return false;
      }
    }

    // Whether nothing at all is at the path, rather than a file that could
    // not be opened or a link to nothing.
    struct stat status_at_path {};
    const bool absent = !locked && ::lstat(path.c_str(), &status_at_path) != 0 && errno == ENOENT;
    if (!locked) {
      // A folder on the way that cannot be reached is no first start.
      StateStatus missing = status_of_missing_state_file();
      if (missing.failed()) {
        *error = missing.why();
        set_status(status, std::move(missing));
        load_failed(*error);
        return false;
      }
    }

    Change wanted = Change::kNone;
    set_status(status, locked ? StateStatus() : StateStatus::absent());
    if (!change(doc, version, &wanted, error)) return false;
    if (wanted == Change::kNone) {
      if (version_after) *version_after = version;
      return true;
    }

    std::string text;
    if (!doc.dump(JsonStyle::kIndented, &text, error)) {
      set_status(status, StateStatus::unwritable(*error));
      return save_failed(*error);
    }
    if (version_after) *version_after = content_version(text);
    auto written = [&](bool ok) {
      set_status(status, ok ? StateStatus() : StateStatus::unwritable(*error));
      return ok ? true : save_failed(*error);
    };
    if (locked) {
      return written(check_writable(path, error) && replace_locked(path, file, text, error));
    }
    // No file was there to lock. Create it whole; should another process have
    // created it meanwhile, start again so that its document is seen.
    if (absent) {
      switch (create_whole(path, text, error)) {
        case CreateResult::kCreated:
          return written(true);
        case CreateResult::kFailed:
          return written(false);
        case CreateResult::kExists:
          continue;
        case CreateResult::kUnsupported:
          break;
      }
    }
    bool locked_elsewhere = false;
    if (!write_state_text(path, text, error, &locked_elsewhere)) {
      set_status(status,
                 locked_elsewhere ? StateStatus::locked() : StateStatus::unwritable(*error));
      return save_failed(*error);
    }
    return written(true);
  }
}

CheckedSave save_state_if_unchanged(const Json& state_data, const std::string& base_version,
                                    Json* current, std::string* version, StateStatus* status) {
  CheckedSave outcome = CheckedSave::kFailed;
  bool read = false;
  std::string error;
  StateStatus found;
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
      &error, version, &found);
  // A failed write has printed its message; a file that could not be read
  // only the load's.
  if (!read) save_failed(error);
  set_status(status, std::move(found));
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

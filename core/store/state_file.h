// The state file: one JSON document per user, shared by the window process and
// the background process. Loads take a shared lock and saves an exclusive
// lock (flock, whole file) on the file itself; a lock is waited for at most
// kLockWait, after which the call fails with "the state file is locked by
// another process". Only a regular file (or a link to one) is read or
// replaced; anything else is refused and left alone. A save never leaves
// the file truncated or half written: it writes a temporary file beside it,
// syncs it, renames it over the state file and syncs the folder, all under
// the exclusive lock. After taking a lock, a caller checks that the path
// still names the file it locked (a save replaces it), else opens it again.
// A first save creates the file whole (a synced temporary file linked into
// place), so no process ever sees an empty state file that a save made.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/json.h"

namespace quillmere::core {

// What a load or a save of the state file found. "Not found" (kAbsent: no
// state file yet, a first start) is kept apart from the failures, each of
// which carries its reason as the load or save message gives it.
class StateStatus {
 public:
  enum class Code {
    kOk,          // read, or written
    kAbsent,      // nothing at the state file's path
    kUnreadable,  // there, but it could not be read as a document (or reached)
    kLocked,      // another process kept it locked past the wait
    kUnwritable,  // the document could not be written
  };

  StateStatus() = default;
  static StateStatus absent() { return StateStatus(Code::kAbsent, ""); }
  static StateStatus unreadable(std::string why) { return {Code::kUnreadable, std::move(why)}; }
  static StateStatus locked();
  static StateStatus unwritable(std::string why) { return {Code::kUnwritable, std::move(why)}; }

  Code code() const { return code_; }
  bool ok() const { return code_ == Code::kOk; }
  bool is_absent() const { return code_ == Code::kAbsent; }
  // Any of kUnreadable, kLocked and kUnwritable.
  bool failed() const { return !ok() && !is_absent(); }
  // The reason of a failure ("" for kOk and kAbsent).
  const std::string& why() const { return why_; }
  // "ok", "absent", "unreadable", "locked" or "unwritable", as the page gets it.
  const char* name() const;

 private:
  StateStatus(Code code, std::string why) : code_(code), why_(std::move(why)) {}
  Code code_ = Code::kOk;
  std::string why_;
};

// Creates the state file's folder with its parents when missing. Failure
// prints "Failed to create state directory {dir}: {error}" and returns.
void _ensure_state_dir_exists();

// Whether the state file's path can be looked up (following links); no folder
// is created.
bool state_file_exists();

// Whether anything stands at the state file's path, a link not followed:
// what keep_unreadable_state_aside() could move.
bool state_file_present();

// With nothing at the state file's path: kAbsent, or kUnreadable when the
// path cannot be reached (a folder on the way that is a link to nothing, a
// file, or cannot be searched), which no save could mend. Nothing is created.
StateStatus status_of_missing_state_file();

// The parsed document, or null: no file (silently), or a file that could not
// be read, parsed or reached, or was locked ("Error loading state from file:
// {error}"). *status says which.
Json load_state(StateStatus* status);
Json load_state();

// Writes the whole document in the indented form, keeping the file's
// permission bits. True when it was written and synced; otherwise prints
// "Error saving state to file: {error}" and returns false. A failure leaves
// the previous document in place, except when only the final sync of the
// folder failed: the new document is then in place but may not be durable.
// A state file that cannot be read is never replaced unseen: it is first
// kept aside as keep_unreadable_state_aside() does, with "The state file
// could not be read ({error}); it is kept as {path}".
bool save_state(const Json& state_data, StateStatus* status);
bool save_state(const Json& state_data);

// Moves the state file aside when it cannot be read as a document (damaged,
// not a regular file, or not readable by the user), so that a new one can
// take its place: renamed beside it (beside the file it names, for a link to
// a regular file) to "app_state.json.unreadable-YYYYMMDD-HHMMSS" (local time;
// "-2", "-3"... after it when that name is taken), never over anything.
// kAbsent with *kept_as its new path when it was moved (or when there was
// nothing to move); kOk, nothing moved, when it can be read now; a failure
// (kUnreadable for a path that cannot be reached or a failed rename, kLocked)
// otherwise. Prints nothing.
StateStatus keep_unreadable_state_aside(std::string* kept_as);

// What update_state's change says about the document it was given.
enum class Change { kNone, kSave };

// Load, change and save under one exclusive lock, so that no save of the
// other process falls between the load and the save. `change` gets the
// document as on disk (null for no file) and says whether to save it; it
// returns false with *error to fail the update, which then writes nothing.
// A file that cannot be opened, locked, read or parsed, or a path that
// cannot be reached, fails the update before `change` runs, with the load
// message: an unreadable state file is never replaced by an update. Returns
// false when the file could not be read, the change failed (its *error) or
// the save failed (its message printed, *error set); true otherwise. With no
// file, should another process create one before the update's own save, the
// update starts again, so `change` may run twice.
bool update_state(const std::function<bool(Json& doc, Change* change, std::string* error)>& change,
                  std::string* error);

// Versions tell a writer whether the file changed since it was read: the
// version of a file is content_version of its bytes; kNoStateFile stands
// for no file at all.
inline constexpr const char* kNoStateFile = "none";
// A digest of `bytes` with their length, as text ("1234-0123456789abcdef").
std::string content_version(std::string_view bytes);

// update_state, with the version of what `change` gets: of the bytes read,
// or kNoStateFile for no file. *version_after, when given, is the version of
// the file as the update leaves it (of the bytes read, for a file that does
// not parse). *status, when given, says what the update found: kAbsent for
// no file left unchanged, kOk for a file read (and saved), or the failure
// (kUnwritable for a failed save); a failure of `change` itself is kOk.
using VersionedChange =
    std::function<bool(Json& doc, const std::string& version, Change* change, std::string* error)>;
bool update_state_versioned(const VersionedChange& change, std::string* error,
                            std::string* version_after, StateStatus* status = nullptr);

enum class CheckedSave { kSaved, kChanged, kFailed };

// Saves `state_data` whole, but only if the file is still at `base_version`
// (the version its writer read), checked and written under one exclusive
// lock. kSaved: *version is the new version. kChanged: another writer saved
// since; nothing is written, *current is the document now on disk (null for
// no file) and *version its version. kFailed: the file could not be read
// (an unreadable file is never replaced: it fails the save even at the
// version read) or written; "Error saving state to file: {error}" is
// printed, and *status (when given) says why.
CheckedSave save_state_if_unchanged(const Json& state_data, const std::string& base_version,
                                    Json* current, std::string* version,
                                    StateStatus* status = nullptr);

enum class LockWait { kLocked, kTimedOut, kFailed };

// Takes a flock (LOCK_SH or LOCK_EX) on `fd`, waiting at most as long as a
// load or save does: a lock that another process holds for ever must not
// stop every save and the background loop with it. kTimedOut after the wait;
// kFailed with *error ("flock(path): ...") when the lock cannot be had.
LockWait wait_for_flock(int fd, int operation, std::string_view path, std::string* error);

// How long a load or save waits for the lock.
inline constexpr std::chrono::milliseconds kLockWait{5000};
// For tests: another wait for every later lock.
void set_lock_wait_for_testing(std::chrono::milliseconds wait);

}  // namespace quillmere::core

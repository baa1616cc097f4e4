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

#include "core/json.h"

namespace quillmere::core {

// Creates the state file's folder with its parents when missing. Failure
// prints "Failed to create state directory {dir}: {error}" and returns.
void _ensure_state_dir_exists();

// Whether the state file's path can be looked up (following links); no folder
// is created.
bool state_file_exists();

// The parsed document, or null: no file (silently; a path that cannot be
// looked up counts as no file), or a file that could not be read or parsed
// ("Error loading state from file: {error}").
Json load_state();

// Writes the whole document in the indented form, keeping the file's
// permission bits. True when it was written and synced; otherwise prints
// "Error saving state to file: {error}" and returns false. A failure leaves
// the previous document in place, except when only the final sync of the
// folder failed: the new document is then in place but may not be durable.
bool save_state(const Json& state_data);

// What update_state's change says about the document it was given.
enum class Change { kNone, kSave };

// Load, change and save under one exclusive lock, so that no save of the
// other process falls between the load and the save. `change` gets the
// document as on disk (null for no file or one that does not parse, after
// the load message) and says whether to save it; it returns false with
// *error to fail the update, which then writes nothing. A file that cannot
// be opened, locked or read fails the update before `change` runs, with the
// load message. Returns false when the file could not be read, the change
// failed (its *error) or the save failed (its message printed, *error set);
// true otherwise. With no file, should another process create one before the
// update's own save, the update starts again, so `change` may run twice.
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
// the file as the update leaves it.
using VersionedChange =
    std::function<bool(Json& doc, const std::string& version, Change* change, std::string* error)>;
bool update_state_versioned(const VersionedChange& change, std::string* error,
                            std::string* version_after);

enum class CheckedSave { kSaved, kChanged, kFailed };

// Saves `state_data` whole, but only if the file is still at `base_version`
// (the version its writer read), checked and written under one exclusive
// lock. kSaved: *version is the new version. kChanged: another writer saved
// since; nothing is written, *current is the document now on disk (null for
// no file or an unreadable one) and *version its version. kFailed: the file
// could not be read or written; "Error saving state to file: {error}" is
// printed.
CheckedSave save_state_if_unchanged(const Json& state_data, const std::string& base_version,
                                    Json* current, std::string* version);

// Takes a flock (LOCK_SH or LOCK_EX) on `fd`, waiting at most as long as a
// load or save does: a lock that another process holds for ever must not
// stop every save and the background loop with it. False with *error ("the
// state file is locked by another process" after the wait).
bool wait_for_flock(int fd, int operation, std::string_view path, std::string* error);

// How long a load or save waits for the lock.
inline constexpr std::chrono::milliseconds kLockWait{5000};
// For tests: another wait for every later lock.
void set_lock_wait_for_testing(std::chrono::milliseconds wait);

}  // namespace quillmere::core

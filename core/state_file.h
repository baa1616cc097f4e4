// The state file: one JSON document per user, shared by the window process and
// the background process. Loads take a shared lock and saves an exclusive
// lock (flock, whole file, blocking) on the file itself. A save never leaves
// the file truncated or half written: it writes a temporary file beside it,
// syncs it, renames it over the state file and syncs the folder, all under
// the exclusive lock. After taking a lock, a caller checks that the path
// still names the file it locked (a save replaces it), else opens it again.
// A first save creates the file whole (a synced temporary file linked into
// place), so no process ever sees an empty state file that a save made.
#pragma once

#include <functional>
#include <string>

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
// document as on disk (null for no file or an unreadable one, after the
// load message) and says whether to save it; it returns false with *error to
// fail the update, which then writes nothing. Returns false when the change
// failed (its *error) or the save failed (its message printed, *error set);
// true otherwise. With no file, should another process create one before the
// update's own save, the update starts again, so `change` may run twice.
bool update_state(const std::function<bool(Json& doc, Change* change, std::string* error)>& change,
                  std::string* error);

}  // namespace quillmere::core

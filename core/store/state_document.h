// The rules that keep the state document consistent. Both back-end writers
// (the page's load and the background tick) use them. Members the back end
// does not name pass through unchanged and in place; members added go last.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/base/json.h"

namespace quillmere::core {

// The document the page gets when no state file exists:
// {"folders": [], "rules": [], "latestResults": []}.
Json default_document();

// A folder entry names a folder when its path is a non-empty string without
// a NUL byte; any other path (absent, null, a number...) names nothing.
bool folder_has_path(const Json& folder);

// What a look at a watched folder's path (following links) found: a folder;
// nothing there, or no folder (kNotFound: a missing folder, a link to
// nothing, an unplugged disk, a file); or a failure to look (kFailed: a
// folder on the way that cannot be searched, a link loop...). `reason` is
// empty for kFound, else e.g. "stat(/a/b): No such file or directory" or
// "/a/b is not a folder".
struct FolderLook {
  enum class Kind { kFound, kNotFound, kFailed };
  Kind kind = Kind::kFound;
  std::string reason;
};
FolderLook look_at_folder(const std::string& path);

// A folder entry is live when it names a folder (folder_has_path) and
// look_at_folder finds a folder there.
bool folder_is_live(const Json& folder);

// For each entry that names a folder that cannot be used now, in order:
// {"path", "notFound": true for kNotFound, false for kFailed, "reason"}.
// Entries without a path are not listed.
JsonArray unavailable_folders(const Json& doc);

// The text shown for a folder entry's path in messages: the string itself, or
// the JSON text of whatever stands there ("null" when it is missing).
std::string folder_display_path(const Json& folder);

// Checks what the writers rely on: `doc` is an object, and its `folders`, if
// present, is an array of objects. False with *error otherwise.
bool check_document_shape(const Json& doc, std::string* error);

// One pruning pass over `folders` (absent: none). Returns the entries that
// name a folder (folder_has_path) in order, whether or not it can be found
// now: a watched folder that is missing (renamed, on an unplugged disk)
// stays, with its rules and reports, until the user removes it or it comes
// back. For each dropped entry calls on_dropped(entry) (when set) and, when
// its path equals currentFolderPath, sets currentFolderPath to null, adding it
// last when missing. Paths compare as exact JSON values, an absent member
// counting as null: a dropped entry without a path matches an absent or null
// currentFolderPath, an empty path only "". Does not replace `folders`; the
// caller sees a drop as fewer entries returned. The shape must have been checked.
JsonArray prune_folders(Json& doc, const std::function<void(const Json& folder)>& on_dropped);

// The selected-folder repair: when currentFolderPath is absent, null or "" and
// `kept` is not empty, sets it to the first kept entry's path.
void repair_current_folder(Json& doc, const JsonArray& kept);

// A background report {folderPath, results, shown: false, timestamp}.
Json make_report(const Json& folder_path, JsonArray results, const std::string& timestamp);
// Appends a report to latestResults (replacing a value that is not an array
// by [] first) and cuts the list to its last kMaxReports entries. Nothing else
// shortens the list.
void append_report(Json& doc, Json report);
inline constexpr std::size_t kMaxReports = 10;

// The global rules whose name is among the folder's rule names, in the order
// of the global list: what a run of that folder uses. Fails for a global
// `rules` that is not an array of objects or a folder `rules` that is not an
// array of strings.
std::optional<JsonArray> rules_to_run(const Json& doc, const Json& folder, std::string* error);

}  // namespace quillmere::core

/*
 * Reads and edits the state document as loosely typed JSON and asks the file system which of its
 * folders can be used. A writer calls check_document_shape first, then prune_folders, and hands
 * the entries that returns to repair_current_folder, which selects a folder if none is selected.
 * For a run, rules_to_run picks a folder's rules, and the results go through make_report into
 * append_report. Nothing is remembered between calls: changes go into the document the caller
 * passes in.
 */
#include "core/store/state_document.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/base/output.h"

namespace quillmere::core {
namespace {

// A member's value with an absent member counting as null.
const Json& member_or_null(const Json& object, std::string_view name) {
  // Static because a reference to it is returned; a local value would be gone by the time the
  // caller reads it.
  static const Json kNull;
  const Json* value = object.find(name);
  return value ? *value : kNull;
}

}  // namespace

Json default_document() {
  return Json(JsonObject{
      {"folders", JsonArray{}},
      {"rules", JsonArray{}},
      {"latestResults", JsonArray{}},
  });
}

bool folder_has_path(const Json& folder) {
  // A path that is present but not a string names nothing either: the entry
  // is dropped rather than failing the whole operation.
  const Json& path = folder["path"];
  if (!path.is_string()) return false;
  const std::string& text = path.string_value();
  // No directory can be named by a path with a NUL byte in it.
  return !text.empty() && text.find('\0') == std::string::npos;
}

FolderLook look_at_folder(const std::string& path) {
  using Kind = FolderLook::Kind;
  // The NUL check must come before stat: c_str() ends at the first NUL, so "/a", a NUL and "b"
  // would be looked up as "/a" and could find a different folder.
  if (path.empty() || path.find('\0') != std::string::npos) {
    return {Kind::kNotFound, "\"" + path + "\" names no folder"};
  }
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    // Saved at once, since building the message may change errno.
    int error = errno;
    // Nothing there, a link to nothing, or a file on the way.
    bool not_found = error == ENOENT || error == ENOTDIR;
    // For example, EACCES on a parent folder gives kFailed: the folder may well exist, so it is
    // not reported as missing.
    return {not_found ? Kind::kNotFound : Kind::kFailed, system_error("stat", path, error)};
  }
  if (!S_ISDIR(status.st_mode)) return {Kind::kNotFound, path + " is not a folder"};
  return {};
}

// The order of the two checks matters: string_value() is read only once the path is known to be a
// string.
bool folder_is_live(const Json& folder) {
  return folder_has_path(folder) &&
         look_at_folder(folder["path"].string_value()).kind == FolderLook::Kind::kFound;
}

// Looks at the disk once per entry that names a folder, so the answer holds for this moment only.
// A path listed twice is reported twice.
JsonArray unavailable_folders(const Json& doc) {
  JsonArray unavailable;
  for (const Json& folder : doc["folders"].array_items()) {
    if (!folder_has_path(folder)) continue;
    FolderLook look = look_at_folder(folder["path"].string_value());
    if (look.kind == FolderLook::Kind::kFound) continue;
    unavailable.push_back(JsonObject{{"path", folder["path"]},
                                     {"notFound", look.kind == FolderLook::Kind::kNotFound},
                                     {"reason", look.reason}});
  }
  return unavailable;
}

std::string folder_display_path(const Json& folder) {
  const Json& path = member_or_null(folder, "path");
  if (path.is_string()) return path.string_value();
  return path.dump(JsonStyle::kLine);
}

// Writes to error without a null check, so the caller must pass a string. Other members are not
// checked here: rules_to_run and append_report deal with the shape of theirs.
bool check_document_shape(const Json& doc, std::string* error) {
  if (!doc.is_object()) {
    *error = std::string("the state document is ") + describe_type(doc) + ", not an object";
    return false;
  }
  const Json* folders = doc.find("folders");
  if (folders == nullptr) return true;
  if (!folders->is_array()) {
    *error = std::string("folders is ") + describe_type(*folders) + ", not an array";
    return false;
  }
  const JsonArray& entries = folders->array_items();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].is_object()) {
      *error =
          "folders[" + std::to_string(i) + "] is " + describe_type(entries[i]) + ", not an object";
      return false;
    }
  }
  return true;
}

JsonArray prune_folders(Json& doc, const std::function<void(const Json& folder)>& on_dropped) {
  JsonArray kept;
  const Json* folders = doc.find("folders");
  if (folders == nullptr) return kept;
  // Work on a copy: setting currentFolderPath may move the members of `doc`.
  const JsonArray entries = folders->array_items();
  for (const Json& entry : entries) {
    if (folder_has_path(entry)) {
      kept.push_back(entry);
      continue;
    }
    if (on_dropped) on_dropped(entry);
    // Compared with the document as it stands now, not as it was at the start. With "" selected
    // and the entries {"path": ""} and {}, the first drop sets null, and the second then matches
    // that null and sets it again, which changes nothing.
    if (member_or_null(entry, "path") == member_or_null(doc, "currentFolderPath")) {
      doc.set("currentFolderPath", nullptr);
    }
  }
  return kept;
}

void repair_current_folder(Json& doc, const JsonArray& kept) {
  if (kept.empty()) return;
  const Json& current = member_or_null(doc, "currentFolderPath");
  // A current path of another type, such as a number, is left as it is.
  if (current.is_null() || (current.is_string() && current.string_value().empty())) {
    doc.set("currentFolderPath", kept.front()["path"]);
  }
}

Json make_report(const Json& folder_path, JsonArray results, const std::string& timestamp) {
  return Json(JsonObject{
      {"folderPath", folder_path},
      {"results", Json(std::move(results))},
      {"shown", false},
      {"timestamp", timestamp},
  });
}

void append_report(Json& doc, Json report) {
  Json* reports = doc.find("latestResults");
  if (reports == nullptr || !reports->is_array()) {
    doc.set("latestResults", JsonArray{});
    // Looked up again because the pointer was null for an absent member, and set() may have moved
    // the members.
    reports = doc.find("latestResults");
  }
  JsonArray& list = reports->array_items_mutable();
  list.push_back(std::move(report));
  if (list.size() > kMaxReports) {
    // Drops from the front, where the oldest reports are. A list of 12 grows to 13 and loses its
    // first 3, which also shortens a list that was too long when loaded.
    list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(kMaxReports));
  }
}

// The global rules whose name is among the folder's rule names, in the order
// of the global list. Fails for a global `rules` that is not an array of
// objects or a folder `rules` that is not an array of strings.
std::optional<JsonArray> rules_to_run(const Json& doc, const Json& folder, std::string* error) {
  const Json* global = doc.find("rules");
  if (global != nullptr && !global->is_array()) {
    *error = std::string("rules is ") + describe_type(*global) + ", not an array";
    return std::nullopt;
  }
  const Json* names = folder.find("rules");
  if (names != nullptr && !names->is_array()) {
    *error = "the rules of folder " + folder_display_path(folder) + " are " +
             describe_type(*names) + ", not an array";
    return std::nullopt;
  }
  // A named empty list lets folder_names be a reference in both cases, without copying the names.
  // A folder without rules then matches nothing, but the global rules are still checked.
  static const JsonArray kNoNames;
  const JsonArray& folder_names = names ? names->array_items() : kNoNames;
  // Done before the return for absent global rules, so a bad name fails even when there is nothing
  // to run.
  for (const Json& name : folder_names) {
    if (!name.is_string()) {
      *error = "the rules of folder " + folder_display_path(folder) + " hold " +
               describe_type(name) + ", not a rule name";
      return std::nullopt;
    }
  }
  JsonArray chosen;
  if (global == nullptr) return chosen;
  const JsonArray& rules = global->array_items();
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Json& rule = rules[i];
    // Fails the whole call, even when earlier rules were already chosen.
    if (!rule.is_object()) {
      *error = "rules[" + std::to_string(i) + "] is " + describe_type(rule) + ", not an object";
      return std::nullopt;
    }
    const Json& name = rule["name"];
    // Walks the global list, so with rules A, B, C and the names C, A, A the result is A, C: a
    // repeated name adds nothing. A name without a rule is passed over, as is a rule whose name is
    // not a string, while two rules sharing a listed name are both chosen.
    if (name.is_string() &&
        std::find(folder_names.begin(), folder_names.end(), name) != folder_names.end()) {
      chosen.push_back(rule);
    }
  }
  return chosen;
}

}  // namespace quillmere::core

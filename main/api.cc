#include "main/api.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/actions.h"
#include "core/evaluate.h"
#include "core/output.h"
#include "core/paths.h"
#include "core/removal.h"
#include "core/state_document.h"
#include "core/state_file.h"
#include "core/subprocess.h"
#include "main/window.h"

namespace quillmere {
namespace {

using core::Json;
using core::JsonArray;

// The Full Disk Access list in the privacy settings.
constexpr const char* kFdaSettingsLink =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

// The page passes JSON documents as text inside a string.
std::optional<Json> parse_text_argument(const Json& argument, std::string* error) {
  if (!argument.is_string()) {
    *error = "the JSON text must be a string, not " + core::describe_type(argument);
    return std::nullopt;
  }
  error->clear();
  Json value = Json::parse(argument.string_value(), error);
  if (!error->empty()) return std::nullopt;
  return value;
}

// Booleans and integers are accepted where a path is expected but name
// nothing on disk, so they take the path of a missing entry.
bool names_nothing(const Json& value) {
  return value.is_bool() || (value.is_number() && value.is_integer());
}

bool is_path(const Json& value) { return value.is_string() || names_nothing(value); }

// A path holding a NUL byte cannot name anything; the system calls would
// see only the part before it.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool is_directory(const std::string& path) {
  struct stat status {};
  return !has_nul(path) && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Removes one confirmed path. True when it was removed or nothing was there.
bool delete_item(const std::string& path) {
  if (has_nul(path) || path.empty()) return true;
  std::string error;
  struct stat status {};
  bool removed = false;
  if (!path.starts_with('/')) {
    // A relative path would be taken against the working folder of the
    // process, which is no folder the user chose: it is refused.
    error = "not an absolute path";
  } else if (::stat(path.c_str(), &status) != 0) {
    // Nothing there, a broken link included, or a name longer than any name
    // can be. Any other failure (a folder on the way that cannot be searched,
    // a whole path too long to look up) leaves us not knowing what is there,
    // which is not the same as its being gone.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP ||
        (errno == ENAMETOOLONG && path.size() < PATH_MAX)) {
      return true;
    }
    error = core::system_error("stat", path, errno);
  } else if (S_ISDIR(status.st_mode)) {
    // remove_tree refuses a path that is itself a link to a directory.
    removed = core::remove_tree(path, &error);
  } else {
    removed = core::remove_entry(path, &error);
  }
  if (removed) return true;
  core::print_line("Failed to delete " + path + ": " + error);
  return false;
}

// The stored document with vanished folders dropped, as load_state answers
// it; *version (when given) is the version of the file it stands in after
// that.
Json load_pruned(std::string* version) {
  if (!core::state_file_exists()) {
    if (version) *version = core::kNoStateFile;
    return core::default_document();
  }
  // Load, prune and save under one lock, so that a report the background
  // process saves in between is never overwritten.
  Json answer;
  bool wrong_shape = false;
  std::string error;
  core::update_state_versioned(
      [&](Json& doc, const std::string&, core::Change* change, std::string* why) {
        *change = core::Change::kNone;
        answer = nullptr;
        if (doc.is_empty_value()) return true;
        if (!core::check_document_shape(doc, why)) {
          wrong_shape = true;
          return false;
        }
        bool dropped = false;
        JsonArray kept = core::prune_folders(doc, [&dropped](const Json& folder) {
          core::print_line("Detecting deleted folder on disk. Removing from list: " +
                           core::folder_display_path(folder));
          dropped = true;
        });
        if (dropped) {
          core::repair_current_folder(doc, kept);
          doc.set("folders", std::move(kept));
          *change = core::Change::kSave;
        }
        answer = doc;
        return true;
      },
      &error, version);
  // The page gets the pruned document whether or not the save succeeded; a
  // failed save has printed its own message.
  if (wrong_shape) throw CallFailed(error);
  return answer;
}

}  // namespace

void Api::set_window(Window* window) { _window = window; }

Json Api::select_folder() {
  if (_window == nullptr) return nullptr;
  std::string error;
  std::optional<std::vector<std::string>> chosen = _window->choose_folder(&error);
  if (!chosen) throw CallFailed("folder dialog failed: " + error);
  if (chosen->empty()) return nullptr;
  std::string path = chosen->front();
  std::string name = core::base_name(path);
  if (name.empty()) name = path;
  return core::JsonObject{{"path", path}, {"name", name}};
}

bool Api::save_state(const Json& state_json) {
  std::string error;
  std::optional<Json> state = parse_text_argument(state_json, &error);
  if (!state) {
    core::print_line("Error parsing save state in API: " + error);
    return false;
  }
  return core::save_state(*state);
}

Json Api::load_state() { return load_pruned(nullptr); }

std::string Api::run_rules(const Json& folder_path, const Json& rules_json) {
  // The rules are parsed before the folder is looked at.
  std::string error;
  std::optional<Json> rules = parse_text_argument(rules_json, &error);
  if (!rules) {
    core::print_line("Error parsing rules JSON in API: " + error);
    return "[]";
  }
  if (!is_path(folder_path)) {
    throw CallFailed("folder_path must be a string, not " + core::describe_type(folder_path));
  }
  const std::string& folder = folder_path.string_value();
  if (!folder_path.is_string() || !is_directory(folder)) return "[]";

  JsonArray matches = core::evaluate_directory(folder, folder, *rules);
  JsonArray results = core::apply_match_actions(
      matches, [](const std::string&) {},
      [](const std::string& path, const std::string& why) {
        core::print_line("Error directly deleting " + path + ": " + why);
      });
  // Names that are not UTF-8 (possible on Linux, never on macOS) come out
  // with U+FFFD in their place rather than hiding the records of removals
  // that have already happened.
  return Json(std::move(results)).dump(core::JsonStyle::kLine);
}

bool Api::delete_items(const Json& item_paths_json) {
  std::string error;
  std::optional<Json> paths = parse_text_argument(item_paths_json, &error);
  if (paths && !paths->is_array()) {
    error = "expected an array of paths, not " + core::describe_type(*paths);
    paths.reset();
  }
  if (!paths) {
    core::print_line("Error parsing delete items in API: " + error);
    return false;
  }
  bool success = true;
  const JsonArray& items = paths->array_items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    if (!is_path(item)) {
      core::print_line("Error parsing delete items in API: element " + std::to_string(i) + " is " +
                       core::describe_type(item) + ", not a path");
      return false;
    }
    if (item.is_string() && !delete_item(item.string_value())) success = false;
  }
  return success;
}

bool Api::check_fda() {
  std::string folder = core::join_path(core::user_paths().home, "Library/Safari");
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool listed = true;
  for (;;) {
    errno = 0;
    if (::readdir(dir) != nullptr) continue;
    listed = errno == 0;
    break;
  }
  ::closedir(dir);
  return listed;
}

bool Api::open_fda_settings() {
  std::string error;
  // The exit status of `open` says nothing we act on.
  if (!core::run_command({"open", kFdaSettingsLink}, &error)) {
    core::print_line("Failed to open FDA System Settings: " + error);
    return false;
  }
  return true;
}

Json Api::load_state_versioned() {
  std::string version;
  Json state = load_pruned(&version);
  return core::JsonObject{{"state", std::move(state)}, {"version", version}};
}

Json Api::save_state_if_unchanged(const Json& state_json, const Json& base_version) {
  const Json kFailed = core::JsonObject{{"saved", false}, {"changed", false}};
  std::string error;
  std::optional<Json> state = parse_text_argument(state_json, &error);
  if (state && !base_version.is_string()) {
    error = "the base version must be a string, not " + core::describe_type(base_version);
    state.reset();
  }
  if (!state) {
    core::print_line("Error parsing save state in API: " + error);
    return kFailed;
  }
  Json current;
  std::string version;
  switch (core::save_state_if_unchanged(*state, base_version.string_value(), &current, &version)) {
    case core::CheckedSave::kSaved:
      return core::JsonObject{{"saved", true}, {"version", version}};
    case core::CheckedSave::kChanged:
      return core::JsonObject{
          {"saved", false}, {"changed", true}, {"state", std::move(current)}, {"version", version}};
    case core::CheckedSave::kFailed:
      break;
  }
  return kFailed;
}

}  // namespace quillmere

#include "main/api.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/actions.h"
#include "core/evaluate.h"
#include "core/history.h"
#include "core/output.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/preview.h"
#include "core/removal.h"
#include "core/state_document.h"
#include "core/state_file.h"
#include "core/subprocess.h"
#include "core/unicode.h"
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

// As above, for a value of one kind: `kind` names it in the error, e.g.
// "expected an array of paths, not a string".
std::optional<Json> parse_text_argument(const Json& argument, Json::Type type,
                                        std::string_view kind, std::string* error) {
  std::optional<Json> value = parse_text_argument(argument, error);
  if (value && value->type() != type) {
    *error = "expected " + std::string(kind) + ", not " + core::describe_type(*value);
    return std::nullopt;
  }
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
  } else if (::lstat(path.c_str(), &status) != 0) {
    // Nothing there, or a name longer than any name can be. Any other
    // failure (a folder on the way that cannot be searched, a whole path too
    // long to look up) leaves us not knowing what is there, which is not the
    // same as its being gone.
    if (errno == ENOENT || errno == ENOTDIR || (errno == ENAMETOOLONG && path.size() < PATH_MAX)) {
      return true;
    }
    error = core::system_error("lstat", path, errno);
  } else if (S_ISDIR(status.st_mode)) {
    removed = core::remove_tree(path, &error);
  } else {
    // A link goes as a link, a dangling one included; never what it points to.
    removed = core::remove_entry(path, &error);
  }
  if (removed) return true;
  core::print_line("Failed to delete " + path + ": " + error);
  return false;
}

// The path with every link resolved, or nullopt when it cannot be resolved
// (nothing there, a folder on the way that cannot be searched).
std::optional<std::string> real_path(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string result(real);
  std::free(real);
  return result;
}

// `path` with the links resolved in the part of it that exists, the rest as
// written: the state folder need not exist yet to be recognised.
std::string resolved_path(const std::string& path) {
  if (std::optional<std::string> real = real_path(path)) return *real;
  std::string normal = core::absolute_normal_path(path);
  if (normal == "/") return normal;
  return core::join_path(resolved_path(core::dir_name(normal)), core::base_name(normal));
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

namespace {

// The rules of a run of `folder_path`, or nullopt when there is nothing to
// run: rules that are not JSON text (after their message; they are parsed
// before the folder is looked at) or a folder that is not an existing
// directory. Throws CallFailed for a folder_path of the wrong kind.
std::optional<Json> rules_of_run(const Json& folder_path, const Json& rules_json) {
  std::string error;
  std::optional<Json> rules = parse_text_argument(rules_json, &error);
  if (!rules) {
    core::print_line("Error parsing rules JSON in API: " + error);
    return std::nullopt;
  }
  if (!is_path(folder_path)) {
    throw CallFailed("folder_path must be a string, not " + core::describe_type(folder_path));
  }
  if (!folder_path.is_string() || !is_directory(folder_path.string_value())) return std::nullopt;
  return rules;
}

// run_rules, the records measured when `measured` (run_rules_measured).
std::string run_and_answer(const Json& folder_path, const Json& rules_json, bool measured) {
  std::optional<Json> rules = rules_of_run(folder_path, rules_json);
  if (!rules) return "[]";
  const std::string& folder = folder_path.string_value();

  // Written straight into the answer, so that a run with many results stays
  // light. Names that are not UTF-8 (possible on Linux, never on macOS) have
  // their bytes written as \udcXX escapes, so that a confirmation can name
  // them again.
  std::string run = core::new_run_id();
  std::vector<core::EntryFacts> facts;
  std::vector<core::Match> matches =
      core::scan_folder(folder, *rules, nullptr, measured ? &facts : nullptr);
  std::string answer = core::apply_match_actions_as_text(
      folder, std::move(matches), [](const std::string&) {},
      [](const std::string& path, const std::string& why) {
        core::print_line("Error directly deleting " + path + ": " + why);
      },
      [&run, &folder](const core::Acted& acted) {
        core::record_action(run, folder, acted.path, acted.rule, acted.status,
                            core::size_value(acted.size), acted.trashed, acted.error);
      },
      measured ? &facts : nullptr);
  core::sync_history();
  return answer;
}

}  // namespace

std::string Api::run_rules(const Json& folder_path, const Json& rules_json) {
  return run_and_answer(folder_path, rules_json, false);
}

std::string Api::run_rules_measured(const Json& folder_path, const Json& rules_json) {
  return run_and_answer(folder_path, rules_json, true);
}

bool Api::delete_items(const Json& item_paths_json) {
  std::string error;
  std::optional<Json> paths =
      parse_text_argument(item_paths_json, Json::Type::kArray, "an array of paths", &error);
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

namespace {

Json outcome(const Json& path, const char* what, const std::string& reason) {
  return core::JsonObject{{"path", path}, {"outcome", what}, {"reason", reason}};
}

// What a confirmation does with the entries: delete them or move them to the Trash.
enum class Disposal { kDelete, kTrash };

// Judges one confirmed entry again and removes it if it is still what was listed.
Json confirm_one(const std::string& run, const std::string& folder, const Json& entry,
                 core::EntryJudge& judge, Disposal disposal) {
  const Json& listed_path = entry["path"];
  if (!entry.is_object() || !listed_path.is_string() || !entry["name"].is_string()) {
    return outcome(listed_path, "failed", "not a listed entry");
  }
  std::string path = core::restore_escaped_bytes(listed_path.string_value());
  std::string name = core::restore_escaped_bytes(entry["name"].string_value());
  const bool trash = disposal == Disposal::kTrash;
  auto failed = [&](const std::string& reason) {
    core::print_line((trash ? "Failed to move to Trash " : "Failed to delete ") + path + ": " +
                     reason);
    return outcome(listed_path, "failed", reason);
  };
  if (path != core::join_path(folder, name) || has_nul(path)) {
    return failed("not an entry inside the watched folder " + folder);
  }
  // U+FFFD stands where a name that is not UTF-8 had bytes no text can
  // hold; another entry may really carry that name.
  if (path.find("\xEF\xBF\xBD") != std::string::npos) {
    return failed(
        "its name is not valid text as listed, so it cannot be told apart from "
        "another; run the folder again to confirm it");
  }
  if (entry["action"] != Json("confirm_delete")) {
    return failed("its rule does not ask before deleting");
  }
  core::Judgement judgement = judge.judge(name);
  switch (judgement.kind) {
    case core::Judgement::Kind::kGone:
      return outcome(listed_path, "gone", "it was already gone");
    case core::Judgement::Kind::kFailed:
      return failed(judgement.error);
    case core::Judgement::Kind::kNotSelected:
      return outcome(listed_path, "changed", "changed since it was listed");
    case core::Judgement::Kind::kSelected:
      break;
  }
  const Json& now = judgement.record;
  if (now["rule"] != entry["rule"] || now["type"] != entry["type"] ||
      now["action"] != entry["action"]) {
    return outcome(listed_path, "changed", "changed since it was listed");
  }
  std::string error;
  bool folder_entry = now["type"] == Json("folder");
  core::TrashedItem item;
  std::optional<std::uint64_t> size;
  core::Removal removal =
      trash
          ? core::trash_below(folder, name, folder_entry, &judgement.identity, &item, &error, &size)
          : core::remove_below(folder, name, folder_entry, &judgement.identity, &error, &size);
  const char* done = trash ? "trashed" : "deleted";
  if (removal == core::Removal::kRemoved) {
    core::record_action(run, folder, path, "confirmed", done, core::size_value(size),
                        trash ? &item : nullptr);
  } else if (removal == core::Removal::kFailed) {
    core::record_action(run, folder, path, "confirmed", "failed", nullptr, nullptr, error);
  }
  switch (removal) {
    case core::Removal::kRemoved:
      return outcome(listed_path, done, "");
    case core::Removal::kGone:
      return outcome(listed_path, "gone", "it was already gone");
    case core::Removal::kChanged:
      return outcome(listed_path, "changed", "changed since it was listed");
    case core::Removal::kFailed:
      break;
  }
  return failed(error);
}

}  // namespace

Json Api::confirm_deletions(const Json& folder_path, const Json& entries_json) {
  return confirm_entries(folder_path, entries_json, "delete", core::new_run_id());
}

Json Api::confirm_entries(const Json& folder_path, const Json& entries_json, const Json& mode,
                          const std::string& run) {
  std::string error;
  std::optional<Json> entries =
      parse_text_argument(entries_json, Json::Type::kArray, "an array of entries", &error);
  if (entries && mode != Json("delete") && mode != Json("trash")) {
    error = "the mode must be \"trash\" or \"delete\", not " + mode.dump();
    entries.reset();
  } else if (entries && !folder_path.is_string()) {
    error = "the folder must be a string, not " + core::describe_type(folder_path);
    entries.reset();
  }
  if (!entries) {
    core::print_line("Error parsing confirmed entries in API: " + error);
    return JsonArray{};
  }
  const std::string& folder = folder_path.string_value();

  // Only entries of a folder the user watches, judged by that folder's rules.
  std::string refusal;
  JsonArray rules;
  Json doc = core::load_state();
  const Json* watched = nullptr;
  if (doc.is_object() && doc["folders"].is_array()) {
    for (const Json& entry : doc["folders"].array_items()) {
      if (entry["path"].is_string() && entry["path"].string_value() == folder) watched = &entry;
    }
  }
  if (watched == nullptr) {
    refusal = folder + " is not a watched folder";
  } else if (std::optional<JsonArray> chosen = core::rules_to_run(doc, *watched, &refusal)) {
    rules = std::move(*chosen);
  }

  Json rule_list(std::move(rules));
  core::EntryJudge judge(folder, rule_list);
  Disposal disposal = mode == Json("trash") ? Disposal::kTrash : Disposal::kDelete;
  JsonArray outcomes;
  for (const Json& entry : entries->array_items()) {
    if (!refusal.empty()) {
      core::print_line(
          (disposal == Disposal::kTrash ? "Failed to move to Trash " : "Failed to delete ") +
          entry["path"].dump() + ": " + refusal);
      outcomes.push_back(outcome(entry["path"], "failed", refusal));
      continue;
    }
    outcomes.push_back(confirm_one(run, folder, entry, judge, disposal));
  }
  core::sync_history();
  return outcomes;
}

Json Api::app_info() {
  const core::UserPaths& paths = core::user_paths();
  return core::JsonObject{{"platform", core::platform_name()},
                          {"home", resolved_path(paths.home)},
                          {"stateFolder", resolved_path(paths.support_dir)},
                          {"agentFile", resolved_path(paths.plist_file)}};
}

Json Api::folder_info(const Json& folder_path) {
  if (!folder_path.is_string()) {
    throw CallFailed("folder_path must be a string, not " + core::describe_type(folder_path));
  }
  const std::string& path = folder_path.string_value();
  std::optional<std::string> real = real_path(path);
  return core::JsonObject{{"path", path},
                          {"exists", is_directory(path)},
                          {"realPath", real ? Json(*real) : Json(nullptr)}};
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

Json Api::confirm_deletions_to(const Json& folder_path, const Json& entries_json,
                               const Json& mode) {
  return confirm_entries(folder_path, entries_json, mode, core::new_run_id());
}

Json Api::confirm_deletions_in_run(const Json& folder_path, const Json& entries_json,
                                   const Json& mode, const Json& run) {
  if (!run.is_null() && !core::is_run_id(run.string_value())) {
    core::print_line(
        "Error parsing confirmed entries in API: the run must be null or a run id, not " +
        run.dump());
    return core::JsonObject{{"run", nullptr}, {"outcomes", JsonArray{}}};
  }
  std::string id = run.is_null() ? core::new_run_id() : run.string_value();
  Json outcomes = confirm_entries(folder_path, entries_json, mode, id);
  return core::JsonObject{{"run", id}, {"outcomes", std::move(outcomes)}};
}

Json Api::read_history() { return core::read_history(); }

namespace {

// A history entry's path members as the page names them again: bytes that
// are not UTF-8 come back from their \udcXX escapes.
std::string history_text(const Json& value) {
  return value.is_string() ? core::restore_escaped_bytes(value.string_value()) : "";
}

// A history entry's whole number, as written (an inode may not fit a
// double); 0 when there is none.
std::uint64_t history_number(const Json& value) {
  std::uint64_t number = 0;
  const std::string& text = value.number_text();
  std::from_chars(text.data(), text.data() + text.size(), number);
  return number;
}

// The items the history shows moved to the Trash and not put back since,
// each by its original path and its place in the Trash: the history entry
// that moved it.
using InTrash = std::map<std::pair<std::string, std::string>, const Json*>;

std::pair<std::string, std::string> trash_key(const Json& entry) {
  return {history_text(entry["path"]), history_text(entry["trash"]["files"])};
}

InTrash items_in_trash(const JsonArray& history) {
  InTrash items;
  for (const Json& entry : history) {
    if (!entry.is_object()) continue;
    if (entry["outcome"] == Json("trashed")) items[trash_key(entry)] = &entry;
    if (entry["outcome"] == Json("restored")) items.erase(trash_key(entry));
  }
  return items;
}

// Puts back the item the page's copy of a history entry names, recording it
// under `run`; answers {"path", "outcome", "reason"}.
Json put_back_one(const std::string& run, InTrash& in_trash, const Json& given) {
  const Json& listed_path = given["path"];
  auto answer = [&](const char* what, const std::string& reason) {
    if (!reason.empty())
      core::print_line("Failed to put back " + listed_path.dump() + ": " + reason);
    return Json(core::JsonObject{{"path", listed_path}, {"outcome", what}, {"reason", reason}});
  };
  // Only an item the history says was moved to the Trash, and not yet put
  // back: the page's copy of the entry only names it.
  auto found = given.is_object() ? in_trash.find(trash_key(given)) : in_trash.end();
  if (found == in_trash.end()) return answer("failed", "not an item in the Trash by the history");
  const Json& trashed = *found->second;
  std::string folder = history_text(trashed["folder"]);
  std::string path = history_text(trashed["path"]);
  core::TrashedItem item{
      history_text(trashed["trash"]["files"]), history_text(trashed["trash"]["info"]),
      history_number(trashed["trash"]["device"]), history_number(trashed["trash"]["inode"])};
  if (folder.empty() || !path.starts_with(core::join_path(folder, ""))) {
    return answer("failed", "not an entry inside the watched folder " + folder);
  }
  std::string relative = path.substr(core::join_path(folder, "").size());
  std::string error;
  switch (core::put_back_below(folder, relative, item, &error)) {
    case core::PutBack::kPutBack:
      core::record_action(run, folder, path, trashed["rule"], "restored", trashed["size"], &item);
      in_trash.erase(found);
      return answer("restored", "");
    case core::PutBack::kOccupied:
      return answer("occupied", error);
    case core::PutBack::kFailed:
      break;
  }
  return answer("failed", error);
}

// Puts back each of the items the page's copies of history entries name,
// in order, recording those put back under one run.
JsonArray put_back_entries(const JsonArray& entries) {
  JsonArray history = core::read_history();
  InTrash in_trash = items_in_trash(history);
  std::string run = core::new_run_id();
  JsonArray answers;
  for (const Json& given : entries) answers.push_back(put_back_one(run, in_trash, given));
  core::sync_history();
  return answers;
}

}  // namespace

Json Api::put_back(const Json& entry_json) {
  std::string error;
  std::optional<Json> given =
      parse_text_argument(entry_json, Json::Type::kObject, "a history entry", &error);
  if (!given) {
    core::print_line("Error parsing history entry in API: " + error);
    return nullptr;
  }
  return put_back_entries({std::move(*given)}).front();
}

Json Api::put_back_all(const Json& entries_json) {
  std::string error;
  std::optional<Json> entries =
      parse_text_argument(entries_json, Json::Type::kArray, "an array of history entries", &error);
  if (!entries) {
    core::print_line("Error parsing history entries in API: " + error);
    return JsonArray{};
  }
  return put_back_entries(entries->array_items());
}

Json Api::preview_rules(const Json& folder_path, const Json& rules_json) {
  std::optional<Json> rules = rules_of_run(folder_path, rules_json);
  if (!rules) return JsonArray{};
  return core::preview_folder(folder_path.string_value(), *rules);
}

}  // namespace quillmere

#include "main/api.h"

#include <fcntl.h>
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

#include "core/base/output.h"
#include "core/base/unicode.h"
#include "core/base/unique_fd.h"
#include "core/fs/dir_listing.h"
#include "core/fs/file_util.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/subprocess.h"
#include "core/gate/conditions.h"
#include "core/gate/confirm.h"
#include "core/gate/folder_refusal.h"
#include "core/gate/gate.h"
#include "core/gate/run.h"
#include "core/rules/preview.h"
#include "core/store/history.h"
#include "core/store/state_document.h"
#include "core/store/state_file.h"
#include "main/background_agent.h"
#include "main/window.h"
#include "scheduler/background_preview.h"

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

// A string, or a value that stands for a path naming nothing (names_nothing).
bool accepted_as_path(const Json& value) { return value.is_string() || names_nothing(value); }

// A path holding a NUL byte cannot name anything; the system calls would
// see only the part before it.
bool has_nul(const std::string& path) { return path.find('\0') != std::string::npos; }

bool is_directory(const std::string& path) {
  struct stat status {};
  return !has_nul(path) && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Why the entries of the folder at `path` cannot be listed
// ("opendir(/a/b): Permission denied"), or null when they can.
Json read_error(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) return Json();
  return Json(core::system_error("opendir", path, errno));
}

// Whether `path` names a folder or could, but cannot be looked at (a
// folder on the way that cannot be searched): a scan says why.
bool may_be_directory(const std::string& path) {
  struct stat status {};
  if (has_nul(path)) return false;
  if (::stat(path.c_str(), &status) == 0) return S_ISDIR(status.st_mode);
  return errno != ENOENT && errno != ENOTDIR;
}

// The stored document with entries that name no folder dropped, as
// load_state answers it; *version (when given) is the version of the file it
// stands in after that, *status what the load found.
Json load_pruned(std::string* version, core::StateStatus* status) {
  core::StateStatus found;
  if (!core::state_file_exists()) {
    if (version) *version = core::kNoStateFile;
    // A path that cannot be reached is no first start: no default document.
    found = core::status_of_missing_state_file();
    if (status) *status = found;
    if (found.failed()) {
      core::print_line("Error loading state from file: " + found.why());
      return nullptr;
    }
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
      &error, version, &found);
  if (status) *status = found;
  // The page gets the pruned document whether or not the save succeeded; a
  // failed save has printed its own message.
  if (wrong_shape) throw CallFailed(error);
  return answer;
}

// Adds to an answer what the page words for the user: "status" (what the
// load or save found: "ok", "absent", "unreadable", "locked" or
// "unwritable") and, for a failure, "reason" and the state file's "path";
// for "unreadable", "canStartAnew": whether anything stands there that
// start_anew could keep aside (not so for a folder on the way that cannot
// be reached).
void add_status(core::JsonObject& answer, const core::StateStatus& status) {
  answer.emplace_back("status", status.name());
  if (!status.failed()) return;
  answer.emplace_back("reason", status.why());
  answer.emplace_back("path", core::user_paths().state_file);
  if (status.code() == core::StateStatus::Code::kUnreadable) {
    answer.emplace_back("canStartAnew", core::state_file_present());
  }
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

namespace {

// Throws CallFailed when `state` gives a condition that cannot be read and
// that the state file does not already hold as it is.
void refuse_unreadable_conditions(const Json& state) {
  core::StateStatus status;
  Json stored = core::load_state(&status);
  if (std::optional<std::string> problem = core::given_condition_problem(state, stored)) {
    throw CallFailed(*problem);
  }
}

}  // namespace

bool Api::save_state(const Json& state_json) {
  std::string error;
  std::optional<Json> state = parse_text_argument(state_json, &error);
  if (!state) {
    core::print_line("Error parsing save state in API: " + error);
    return false;
  }
  refuse_unreadable_conditions(*state);
  return core::save_state(*state);
}

Json Api::load_state() { return load_pruned(nullptr, nullptr); }

namespace {

// The rules of a run of `folder_path`, or nullopt when there is nothing to
// run: rules that are not JSON text (after their message; they are parsed
// before the folder is looked at) or a folder that is not an existing
// directory (with `unreachable_too`, one that cannot be looked at is run,
// for its scan to say why). Throws CallFailed for a folder_path of the
// wrong kind.
std::optional<Json> rules_of_run(const Json& folder_path, const Json& rules_json,
                                 bool unreachable_too = false) {
  std::string error;
  std::optional<Json> rules = parse_text_argument(rules_json, &error);
  if (!rules) {
    core::print_line("Error parsing rules JSON in API: " + error);
    return std::nullopt;
  }
  if (!accepted_as_path(folder_path)) {
    throw CallFailed("folder_path must be a string, not " + core::describe_type(folder_path));
  }
  if (!folder_path.is_string()) return std::nullopt;
  const std::string& path = folder_path.string_value();
  if (!(unreachable_too ? may_be_directory(path) : is_directory(path))) return std::nullopt;
  if (std::optional<std::string> problem = core::rules_condition_problem(*rules)) {
    throw CallFailed(*problem);
  }
  return rules;
}

// The gate for a run or preview of `folder`; throws CallFailed when it
// refuses the folder (it may not be watched, or the state file cannot be
// read to tell which folders are watched).
core::Gate open_gate_for(const std::string& folder) {
  core::Gate gate = core::Gate::open();
  if (std::optional<std::string> why = gate.refusal(folder)) throw CallFailed(*why);
  return gate;
}

// The folder's own settings for a scan (the places it leaves alone, the
// download guard); throws CallFailed when one cannot be read.
core::FolderScan folder_scan_for(const core::Gate& gate, const std::string& folder) {
  std::string problem;
  std::optional<core::FolderScan> scan = core::folder_scan_of(gate.document(), folder, &problem);
  if (!scan) throw CallFailed(problem);
  return std::move(*scan);
}

// run_rules, the records measured when `measured` (run_rules_measured),
// written in `form`.
std::string run_and_answer(const Json& folder_path, const Json& rules_json, bool measured,
                           core::RecordForm form = core::RecordForm::kObjects) {
  std::optional<Json> rules =
      rules_of_run(folder_path, rules_json, form == core::RecordForm::kTable);
  if (!rules) return "[]";
  const std::string& folder = folder_path.string_value();
  core::Gate gate = open_gate_for(folder);
  folder_scan_for(gate, folder);
  return core::run_rules_as_text(gate, folder, *rules, core::new_run_id(), core::Runner::kPage,
                                 measured, form);
}

}  // namespace

std::string Api::run_rules(const Json& folder_path, const Json& rules_json) {
  return run_and_answer(folder_path, rules_json, false);
}

std::string Api::run_rules_measured(const Json& folder_path, const Json& rules_json) {
  return run_and_answer(folder_path, rules_json, true);
}

std::string Api::run_rules_table(const Json& folder_path, const Json& rules_json) {
  return run_and_answer(folder_path, rules_json, true, core::RecordForm::kTable);
}

bool Api::delete_items(const Json& item_paths_json) {
  std::string error;
  std::optional<Json> paths =
      parse_text_argument(item_paths_json, Json::Type::kArray, "an array of paths", &error);
  if (!paths) {
    core::print_line("Error parsing delete items in API: " + error);
    return false;
  }
  core::Gate gate = core::Gate::open();
  std::string run = core::new_run_id();
  bool success = true;
  const JsonArray& items = paths->array_items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Json& item = items[i];
    if (!accepted_as_path(item)) {
      core::print_line("Error parsing delete items in API: element " + std::to_string(i) + " is " +
                       core::describe_type(item) + ", not a path");
      success = false;
      break;
    }
    if (item.is_string() && !core::delete_confirmed_path(gate, run, item.string_value())) {
      success = false;
    }
  }
  core::sync_history();
  return success;
}

bool Api::check_fda() {
  std::string folder = core::join_path(core::user_paths().home, "Library/Safari");
  core::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string ignored;
  return dir.valid() && core::list_names(
                            dir.get(), folder, [](const core::DirName&) { return true; }, &ignored);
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
  return core::confirm_entries(
      folder_path.string_value(), entries->array_items(),
      mode == Json("trash") ? core::Disposal::kTrash : core::Disposal::kDelete, run);
}

Json Api::app_info() {
  const core::UserPaths& paths = core::user_paths();
  return core::JsonObject{{"platform", core::platform_name()},
                          {"home", core::resolved_path(paths.home)},
                          {"stateFolder", core::resolved_path(paths.support_dir)},
                          {"agentFile", core::resolved_path(paths.plist_file)},
                          {"logsFolder", core::resolved_path(paths.logs_dir)},
                          {"backgroundAgent", background_agent_info()}};
}

Json Api::folder_info(const Json& folder_path) {
  if (!folder_path.is_string()) {
    throw CallFailed("folder_path must be a string, not " + core::describe_type(folder_path));
  }
  const std::string& path = folder_path.string_value();
  std::optional<std::string> real = core::real_path(path);
  core::FolderLook look = core::look_at_folder(path);
  Json refusal;
  if (!has_nul(path)) {
    if (std::optional<core::Refusal> refused =
            core::folder_refusal(path, real, core::refusal_places())) {
      refusal = core::JsonObject{{"reason", refused->reason}, {"advice", refused->advice}};
    }
  }
  return core::JsonObject{
      {"path", path},
      {"exists", look.kind == core::FolderLook::Kind::kFound},
      {"realPath", real ? Json(*real) : Json(nullptr)},
      {"lookupError", look.kind == core::FolderLook::Kind::kFailed ? Json(look.reason) : Json()},
      {"refusal", std::move(refusal)},
      {"readError", look.kind == core::FolderLook::Kind::kFound ? read_error(path) : Json()}};
}

Json Api::load_state_versioned() {
  std::string version;
  core::StateStatus status;
  Json state = load_pruned(&version, &status);
  core::JsonObject answer{{"state", state}, {"version", version}};
  add_status(answer, status);
  if (state.is_object())
    answer.emplace_back("unavailableFolders", core::unavailable_folders(state));
  return answer;
}

Json Api::start_anew() {
  std::string kept_as;
  core::StateStatus status = core::keep_unreadable_state_aside(&kept_as);
  if (status.failed()) {
    core::print_line("Failed to keep the state file aside: " + status.why());
  } else if (!kept_as.empty()) {
    core::print_line("The state file that could not be read is kept as " + kept_as);
  }
  core::JsonObject answer{{"keptAs", kept_as.empty() ? Json() : Json(kept_as)}};
  add_status(answer, status);
  return answer;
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
  refuse_unreadable_conditions(*state);
  Json current;
  std::string version;
  core::StateStatus status;
  switch (core::save_state_if_unchanged(*state, base_version.string_value(), &current, &version,
                                        &status)) {
    case core::CheckedSave::kSaved:
      return core::JsonObject{{"saved", true}, {"version", version}};
    case core::CheckedSave::kChanged:
      return core::JsonObject{
          {"saved", false}, {"changed", true}, {"state", std::move(current)}, {"version", version}};
    case core::CheckedSave::kFailed:
      break;
  }
  core::JsonObject failed = kFailed.object_items();
  add_status(failed, status);
  return failed;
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

Json Api::read_unrecorded_trash() { return core::unrecorded_trash_items(); }

Json Api::read_trashed() { return core::trashed_items(); }

Json Api::put_back(const Json& entry_json) {
  std::string error;
  std::optional<Json> given =
      parse_text_argument(entry_json, Json::Type::kObject, "a history entry", &error);
  if (!given) {
    core::print_line("Error parsing history entry in API: " + error);
    return nullptr;
  }
  return core::put_back_entries({std::move(*given)}).front();
}

Json Api::put_back_all(const Json& entries_json) {
  std::string error;
  std::optional<Json> entries =
      parse_text_argument(entries_json, Json::Type::kArray, "an array of history entries", &error);
  if (!entries) {
    core::print_line("Error parsing history entries in API: " + error);
    return JsonArray{};
  }
  return core::put_back_entries(entries->array_items());
}

Json Api::preview_rules(const Json& folder_path, const Json& rules_json) {
  std::optional<Json> rules = rules_of_run(folder_path, rules_json);
  if (!rules) return JsonArray{};
  const std::string& folder = folder_path.string_value();
  core::Gate gate = open_gate_for(folder);
  core::FolderScan scan = folder_scan_for(gate, folder);
  scan.report_downloading = true;
  scan.report_left_alone = true;
  return core::preview_folder(folder, *rules, nullptr, &gate.protect(), &scan);
}

std::string Api::preview_rules_table(const Json& folder_path, const Json& rules_json) {
  std::optional<Json> rules = rules_of_run(folder_path, rules_json, true);
  if (!rules) return "[]";
  const std::string& folder = folder_path.string_value();
  core::Gate gate = open_gate_for(folder);
  return core::preview_as_table(gate, folder, *rules);
}

Json Api::preview_background_run(const Json& folder_path) {
  if (!folder_path.is_string()) {
    throw CallFailed("folder_path must be a string, not " + core::describe_type(folder_path));
  }
  return scheduler::preview_background_run(folder_path.string_value());
}

}  // namespace quillmere

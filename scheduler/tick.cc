#include "scheduler/tick.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/gate/gate.h"
#include "core/gate/run.h"
#include "core/store/history.h"
#include "core/store/state_document.h"
#include "core/store/state_file.h"
#include "scheduler/scheduler_error.h"

namespace quillmere::scheduler {
namespace {

using core::Json;
using core::JsonArray;

constexpr const char* kTickKeyFormat = "%Y-%m-%d %H:%M:00";
constexpr const char* kTimestampFormat = "%Y-%m-%d %H:%M:%S";

bool has_tick_key(const Json& folder, const std::string& tick_key) {
  const Json& last_run = folder["lastRun"];
  return last_run.is_string() && last_run.string_value() == tick_key;
}

// Runs one folder's rules through the gate and acts on the matches; when
// `measured`, tallies the sizes too, which the report leaves out.
Outcome run_folder(core::Gate& gate, const PlannedRun& run, bool measured) {
  Outcome outcome{run.path, std::nullopt, {}};
  std::string id = core::new_run_id();
  std::vector<core::UnreadFolder> unread;
  JsonArray results = core::run_rules_for_report(gate, run.path, run.rules, id, measured, &unread);
  outcome.tally = tally_records(run.path, results);
  if (results.empty() && unread.empty()) return outcome;
  if (measured) {
    for (Json& record : results) {
      std::erase_if(record.object_items_mutable(), [](const core::JsonMember& member) {
        return member.first == "size" || member.first == "ageDate";
      });
    }
  }
  // The report's time is taken after the deletions, not at the tick.
  std::string timestamp = core::format_local_time(core::Clock::now(), kTimestampFormat);
  outcome.report = core::make_report(Json(run.path), std::move(results), timestamp);
  // What could not be read is told beside the results, never left out.
  if (!unread.empty()) {
    JsonArray folders;
    for (core::UnreadFolder& folder : unread) {
      folders.emplace_back(
          core::JsonObject{{"path", std::move(folder.path)}, {"reason", std::move(folder.reason)}});
    }
    outcome.report->set("unreadable", std::move(folders));
  }
  core::record_report(id, run.path, *outcome.report);
  core::sync_history();
  return outcome;
}

// Applies the tick's outcome to `doc` as it is on disk now, in the order a
// single pass over the folders would have: entries are stamped, entries that
// name no folder dropped, reports appended, the selected folder repaired.
// `announced` holds the display paths of the dropped entries already
// reported by this tick.
bool apply_outcomes(Json& doc, const std::vector<Outcome>& outcomes, const std::string& tick_key,
                    std::vector<std::string>& announced, core::Change* change, std::string* error) {
  *change = core::Change::kNone;
  // The page emptied the document meanwhile: there is nothing to record into.
  if (doc.is_empty_value()) return true;
  if (!core::check_document_shape(doc, error)) return false;

  bool changed = false;
  constexpr std::size_t kNowhere = std::numeric_limits<std::size_t>::max();
  std::size_t first_report_entry = kNowhere;
  const std::size_t before = doc["folders"].array_items().size();
  if (Json* folders = doc.find("folders")) {
    // Each run stamps the first entry with its path that still lacks this
    // tick key; entries that the page removed meanwhile are not stamped.
    JsonArray& entries = folders->array_items_mutable();
    for (const Outcome& outcome : outcomes) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const Json& path = entries[i]["path"];
        if (path.is_string() && path.string_value() == outcome.path &&
            !has_tick_key(entries[i], tick_key)) {
          entries[i].set("lastRun", Json(tick_key));
          changed = true;
          if (outcome.report && first_report_entry == kNowhere) first_report_entry = i;
          break;
        }
      }
    }
    // A pass over the folders creates latestResults with its first report and
    // currentFolderPath when it drops an entry without a path; when the
    // document lacks both, keep the order in which that pass adds them.
    bool any_report = std::any_of(outcomes.begin(), outcomes.end(),
                                  [](const Outcome& o) { return o.report.has_value(); });
    if (any_report && !doc.has("latestResults") && !doc.has("currentFolderPath")) {
      std::size_t first_pathless = kNowhere;
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i]["path"].is_null()) {
          first_pathless = i;
          break;
        }
      }
      if (first_report_entry < first_pathless) doc.set("latestResults", JsonArray());
    }
  }

  JsonArray kept = core::prune_folders(doc, [&announced](const Json& folder) {
    std::string path = core::folder_display_path(folder);
    auto seen = std::find(announced.begin(), announced.end(), path);
    if (seen != announced.end()) {
      announced.erase(seen);
    } else {
      core::print_timed_line("Background detected deleted folder. Removing: " + path);
    }
  });
  if (kept.size() != before) changed = true;

  for (const Outcome& outcome : outcomes) {
    if (!outcome.report) continue;
    core::append_report(doc, *outcome.report);
    changed = true;
  }

  if (changed) {
    core::repair_current_folder(doc, kept);
    doc.set("folders", Json(std::move(kept)));
    *change = core::Change::kSave;
  }
  return true;
}

}  // namespace

void run_scheduler_tick(PassNotices* notices) {
  run_scheduler_tick_at(core::Clock::now(), notices);
}

std::optional<TickPlan> plan_tick(core::Clock::time_point now) {
  std::string minute = core::format_local_time(now, "%M");
  if (minute != "00" && minute != "30") return std::nullopt;
  TickPlan plan;
  plan.tick_key = core::format_local_time(now, kTickKeyFormat);

  Json doc = core::load_state();
  if (doc.is_empty_value()) return std::nullopt;
  std::string error;
  if (!core::check_document_shape(doc, &error)) throw SchedulerError(error);
  const Json& notify = doc["notifyBackgroundRuns"];
  plan.notify = !(notify.is_bool() && !notify.bool_value());

  // Which entries name no folder at all and which folders are due. Every due
  // folder's rules are checked before anything runs, so that a document of
  // the wrong shape fails the tick before any deletion.
  core::Gate gate = core::Gate::for_document(doc);
  for (const Json& folder : doc["folders"].array_items()) {
    if (!core::folder_has_path(folder)) {
      std::string path = core::folder_display_path(folder);
      core::print_timed_line("Background detected deleted folder. Removing: " + path);
      plan.announced.push_back(std::move(path));
      continue;
    }
    // Background runs off, or already run under this tick key.
    if (!folder["backgroundActive"].is_truthy() || has_tick_key(folder, plan.tick_key)) continue;
    // A folder that cannot be found now stays in the list, and is skipped
    // until it comes back: one line for it each pass.
    const std::string& path = folder["path"].string_value();
    core::FolderLook look = core::look_at_folder(path);
    if (look.kind == core::FolderLook::Kind::kNotFound) {
      core::print_timed_line("Background run of " + path + " skipped: the folder was not found");
      continue;
    }
    if (look.kind == core::FolderLook::Kind::kFailed) {
      core::print_timed_line("Background run of " + path +
                             " skipped: the folder could not be looked at (" + look.reason + ")");
      continue;
    }
    std::optional<JsonArray> rules = core::rules_to_run(doc, folder, &error);
    if (!rules) throw SchedulerError(error);
    // No assigned rule exists: the folder is left alone and lastRun stays.
    if (rules->empty()) continue;
    // A folder that may not be watched (written into the file by hand, or
    // from an older build) is left alone, and so is its lastRun.
    if (std::optional<std::string> why = gate.refusal(path)) {
      core::print_timed_line("Background run skipped: " + *why);
      continue;
    }
    plan.runs.push_back({path, Json(std::move(*rules))});
  }
  if (plan.runs.empty() && plan.announced.empty()) return std::nullopt;
  plan.gate.emplace(std::move(gate));
  return plan;
}

std::vector<Outcome> run_planned(const TickPlan& plan) {
  std::vector<Outcome> outcomes;
  outcomes.reserve(plan.runs.size());
  core::Gate gate = plan.gate ? *plan.gate : core::Gate::open();
  for (const PlannedRun& run : plan.runs) outcomes.push_back(run_folder(gate, run, plan.notify));
  return outcomes;
}

void apply_tick(const TickPlan& plan, const std::vector<Outcome>& outcomes) {
  bool shape_failed = false;
  std::string error;
  bool applied = core::update_state(
      [&](Json& current, core::Change* change, std::string* apply_error) {
        // The update may start again; each attempt begins from the same facts.
        std::vector<std::string> already_announced = plan.announced;
        shape_failed = !apply_outcomes(current, outcomes, plan.tick_key, already_announced, change,
                                       apply_error);
        return !shape_failed;
      },
      &error);
  // A failed save has printed its own message; only a document of the wrong
  // shape fails the tick.
  if (!applied && shape_failed) throw SchedulerError(error);
}

void run_scheduler_tick_at(core::Clock::time_point now, PassNotices* notices) {
  // Decide; then scan and act without holding the state file's lock; then
  // apply the outcome to the document as it is on disk by then, under one
  // lock; then tell the user, once the window can show what happened.
  std::optional<TickPlan> plan = plan_tick(now);
  if (!plan) return;
  std::vector<Outcome> outcomes = run_planned(*plan);
  apply_tick(*plan, outcomes);
  if (notices == nullptr || !plan->notify) return;
  std::vector<FolderTally> tallies;
  for (const Outcome& outcome : outcomes) tallies.push_back(outcome.tally);
  notices->tell(tallies);
}

}  // namespace quillmere::scheduler

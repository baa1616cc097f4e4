// The background tick: in the minutes :00 and :30, runs the assigned rules of
// every folder with background runs on and records what they found.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/output.h"
#include "core/gate/gate.h"
#include "scheduler/pass_notice.h"

namespace quillmere::scheduler {

// One tick at the current local time; what it did is told through
// `notices` (pass_notice.h) when given.
void run_scheduler_tick(PassNotices* notices = nullptr);

// One tick at the local time `now` (the tick key and the minute test use it;
// messages and report timestamps use the clock as it runs). Outside the
// minutes :00 and :30, and for a missing or empty document, does nothing.
// The folders are chosen and scanned, and "delete" matches removed, without
// holding the state file's lock; the outcome is then applied under one
// exclusive lock to the document as it is on disk by then: entries that name
// no folder dropped (a folder that cannot be found stays, and is skipped
// with one line each pass), lastRun stamped on the entries that ran, reports
// appended, the selected folder repaired, and the file saved only when
// something changed.
// Throws SchedulerError for a document of the wrong shape (a top level that
// is not an object, `folders` not an array of objects, or, once a folder is
// due, a `rules` member of the wrong kind). A failed save is printed by the
// state file and does not throw. Every folder runs through the gate
// (core/gate/gate.h) opened on the document the tick read: a due folder that
// may not be watched is skipped with "[{time}] Background run skipped:
// {refusal}" and keeps its lastRun; a watched folder inside another is
// never taken whole by the other's rules.
// Once the outcome is applied, a pass that held, moved, deleted or failed
// anything is told through `notices`, unless the document's
// "notifyBackgroundRuns" is false; the runs then measure what they find
// (the sizes go into the notification, never into the reports).
void run_scheduler_tick_at(core::Clock::time_point now, PassNotices* notices = nullptr);

// The three steps of run_scheduler_tick_at, for tests that act between them.

// A folder that is due under this tick key, with the rules it runs.
struct PlannedRun {
  std::string path;
  core::Json rules;
};
struct TickPlan {
  std::string tick_key;
  std::vector<std::string> announced;  // entries without a path, already announced
  std::vector<PlannedRun> runs;
  std::optional<core::Gate> gate;  // opened on the document the plan read
  // The document's "notifyBackgroundRuns": anything but false (absent
  // included) is on.
  bool notify = true;
};
// What running one folder gave: its report, when the run found anything.
struct Outcome {
  std::string path;
  std::optional<core::Json> report;
  FolderTally tally;  // what the run did, for the notification
};

// Decides, printing the entries dropped and the folders skipped: nullopt when there is nothing to
// do. Throws SchedulerError as above.
std::optional<TickPlan> plan_tick(core::Clock::time_point now);
// Scans the due folders and acts on their matches, holding no lock;
// measured when `plan.notify`.
std::vector<Outcome> run_planned(const TickPlan& plan);
// Applies the outcome under one exclusive lock. Throws SchedulerError as above.
void apply_tick(const TickPlan& plan, const std::vector<Outcome>& outcomes);

}  // namespace quillmere::scheduler

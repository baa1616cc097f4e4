// The background tick: in the minutes :00 and :30, runs the assigned rules of
// every folder with background runs on and records what they found.
#pragma once

#include <functional>

#include "core/output.h"

namespace quillmere::scheduler {

// One tick at the current local time.
void run_scheduler_tick();

// One tick at the local time `now` (the tick key and the minute test use it;
// messages and report timestamps use the clock as it runs). Outside the
// minutes :00 and :30, and for a missing or empty document, does nothing.
// The folders are chosen and scanned, and "delete" matches removed, without
// holding the state file's lock; the outcome is then applied under one
// exclusive lock to the document as it is on disk by then: vanished folders
// dropped, lastRun stamped on the entries that ran, reports appended, the
// selected folder repaired, and the file saved only when something changed.
// Throws SchedulerError for a document of the wrong shape (a top level that
// is not an object, `folders` not an array of objects, or, once a folder is
// due, a `rules` member of the wrong kind). A failed save is printed by the
// state file and does not throw.
void run_scheduler_tick_at(core::Clock::time_point now);

// For tests: called once per tick that ran folders or found vanished ones,
// after the scans and deletions and before the outcome is applied. An empty
// function removes the hook.
void set_tick_hook_for_testing(std::function<void()> hook);

}  // namespace quillmere::scheduler

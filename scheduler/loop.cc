#include "scheduler/loop.h"

#include <time.h>

#include <cerrno>
#include <exception>
#include <string>

#include "core/clock.h"
#include "core/output.h"
#include "core/paths.h"
#include "scheduler/self_removal.h"
#include "scheduler/tick.h"

namespace quillmere::scheduler {
namespace {

constexpr int kPassSeconds = 10;

}  // namespace

void main() {
  core::print_timed_line(std::string("Starting ") + core::AGENT_NAME + " background scheduler...");
  BundleWatch watch;
  for (;;) {
    // The one catch of a pass: a failed self-removal is tried again at the
    // next pass, and a failed tick waits for its next half hour.
    try {
      if (check_app_deleted_and_cleanup(watch, SteadyClock::now())) return;
      run_scheduler_tick();
    } catch (const std::exception& error) {
      core::print_timed_line(std::string("Scheduler error: ") + error.what());
    }
    core::sleep_seconds(kPassSeconds);
  }
}

}  // namespace quillmere::scheduler

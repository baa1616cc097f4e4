// Drives the self-removal check for its tests, as the loop would: copied
// to where an installed program runs (built with SELF_REMOVAL_AS_MACOS, it
// follows macOS's conventions on any system: into an application bundle)
// and started from there, it runs one check per line read from standard
// input, the line giving the time of that pass in seconds after the first.
// After each check that returns it prints "returned false" (or
// "SchedulerError: {error}" for a failed pass); after a clean-up, or at the
// end of its input, it ends with status 0.
#include <chrono>
#include <iostream>
#include <string>

#include "core/base/output.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "scheduler/scheduler_error.h"
#include "scheduler/self_removal.h"

int main(int, char** argv) {
  using namespace quillmere;
  core::init_output();
#ifdef SELF_REMOVAL_AS_MACOS
  core::set_desktop_for_testing(core::Desktop::kMacOS);
  core::set_up_user_paths();
#endif
  core::set_up_executable(argv[0]);
  scheduler::BundleWatch watch;
  const auto first = scheduler::SteadyClock::now();
  for (std::string line; std::getline(std::cin, line);) {
    try {
      bool removed = scheduler::check_app_deleted_and_cleanup(
          watch, first + std::chrono::seconds(std::stol(line)));
      // The loop ends once the traces are removed; so does the driver.
      if (removed) return 0;
      core::print_line("returned false");
    } catch (const scheduler::SchedulerError& error) {
      core::print_line(std::string("SchedulerError: ") + error.what());
    }
  }
  return 0;
}

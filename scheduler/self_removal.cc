#include "scheduler/self_removal.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/output.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/removal.h"
#include "core/subprocess.h"
#include "scheduler/scheduler_error.h"

namespace quillmere::scheduler {
namespace {

// The Trash of the home volume, and those of other volumes (<volume>/.Trashes/<uid>/).
bool in_trash(std::string_view path) {
  return path.find("/.Trash/") != std::string_view::npos ||
         path.find("/.Trashes/") != std::string_view::npos;
}

bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// Removes the support folder, the logs and the property list. Each step
// catches its own failures, except a launchctl that cannot be started.
void clean_up(const std::string& bundle) {
  const core::UserPaths& paths = core::user_paths();
  core::print_timed_line("App bundle deleted or moved to Trash (" + bundle + "). Cleaning up...");

  if (exists(paths.support_dir)) {
    std::string error;
    if (core::remove_tree(paths.support_dir, &error)) {
      core::print_timed_line("Deleted app support directory: " + paths.support_dir);
    } else {
      core::print_timed_line("Error deleting app support directory: " + error);
    }
  }

  for (const std::string& log : {paths.out_log, paths.err_log}) {
    std::string error;
    // A log that cannot be removed is passed over in silence.
    if (exists(log) && core::remove_entry(log, &error)) {
      core::print_timed_line("Deleted log file: " + log);
    }
  }

  if (exists(paths.plist_file)) {
    // The child removes the property list a second later, outside the
    // process that the unload below stops.
    std::string error;
    if (core::spawn_delayed_removal(paths.plist_file, 1, &error)) {
      core::print_timed_line("Spawned detached process to delete plist: " + paths.plist_file);
    } else {
      core::print_timed_line("Error spawning plist delete task: " + error);
      std::string ignored;
      core::remove_entry(paths.plist_file, &ignored);
    }
    // Its result and output are ignored; only a failure to start it ends the pass.
    if (!core::run_command({"launchctl", "unload", paths.plist_file}, &error)) {
      throw SchedulerError(error);
    }
  }

  core::print_timed_line("Scheduler exiting.");
}

// Whether the bundle has been gone or in a Trash for the whole grace period,
// as `watch` has seen it pass after pass; announces what it finds.
bool removal_due(BundleWatch& watch, SteadyClock::time_point now, const std::string& bundle) {
  const std::string& executable = core::executable_path();

  if (!in_trash(executable) && !in_trash(bundle)) {
    if (exists(bundle)) {
      // In place, perhaps again: an update that deletes the bundle and
      // copies the new one leaves it gone for a while.
      if (watch.gone_since) core::print_timed_line("App bundle " + bundle + " is back in place.");
      watch.gone_since.reset();
      return false;
    }
    // An unreadable bundle path may mean a deletion, but also a move to
    // another folder or a path that is briefly unreadable: the running
    // executable tells them apart.
    std::optional<std::string> location = core::running_executable_location();
    if (location && !in_trash(*location)) {
      watch.gone_since.reset();
      if (!watch.move_announced) {
        watch.move_announced = true;
        std::string now_at =
            core::is_packaged_build(*location) ? core::bundle_path(*location) : *location;
        core::print_timed_line(now_at == bundle
                                   ? "App bundle " + bundle + " cannot be read; keeping its data."
                                   : "App bundle moved to " + now_at + "; keeping its data.");
      }
      return false;
    }
  }
  // Trashed, or deleted (the running executable is gone or in a Trash): only
  // once it has stayed so for the whole grace period.
  if (!watch.gone_since) {
    watch.gone_since = now;
    core::print_timed_line("App bundle gone or in the Trash (" + bundle +
                           "); its data is removed if it stays so for " +
                           std::to_string(kRemovalGrace.count()) + " seconds.");
    return false;
  }
  return now - *watch.gone_since >= kRemovalGrace;
}

}  // namespace

bool check_app_deleted_and_cleanup(BundleWatch& watch, SteadyClock::time_point now) {
  const std::string& executable = core::executable_path();
  if (!core::is_packaged_build(executable)) return false;
  const std::string bundle = core::bundle_path(executable);
  if (!removal_due(watch, now, bundle)) return false;
  clean_up(bundle);
  return true;
}

}  // namespace quillmere::scheduler

#include "scheduler/self_removal.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/base/output.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/removal.h"
#include "core/fs/subprocess.h"
#include "scheduler/scheduler_error.h"
#include "scheduler/self_removal_internal.h"

namespace quillmere::scheduler {
namespace {

// The Trash of the home volume, and those of other volumes (<volume>/.Trashes/<uid>/);
// on Linux also the freedesktop.org Trash: the home Trash and a disk's .Trash-<uid>.
bool in_trash(std::string_view path) {
  if (path.find("/.Trash/") != std::string_view::npos ||
      path.find("/.Trashes/") != std::string_view::npos) {
    return true;
  }
  if (core::desktop() != core::Desktop::kLinux) return false;
  std::string home_trash = core::join_path(core::xdg_base_dirs().data, "Trash/");
  return path.find("/.Trash-") != std::string_view::npos || path.starts_with(home_trash);
}

// What the messages call the installed application.
std::string application_noun() {
  return core::desktop() == core::Desktop::kMacOS ? "App bundle" : "Program";
}

bool exists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// Removes the support folder, the logs and the property list. Each step
// catches its own failures, except a launchctl that cannot be started.
void clean_up_bundle(const std::string& bundle) {
  const core::UserPaths& paths = core::user_paths();
  core::print_timed_line("App bundle deleted or moved to Trash (" + bundle + "). Cleaning up...");

  remove_support_dir_and_logs(paths);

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

// Whether the application has been gone or in a Trash for the whole grace
// period, as `watch` has seen it pass after pass; announces what it finds.
bool removal_due(BundleWatch& watch, SteadyClock::time_point now, const std::string& app) {
  const std::string& executable = core::executable_path();
  const std::string noun = application_noun();

  if (!in_trash(executable) && !in_trash(app)) {
    if (exists(app)) {
      // In place, perhaps again: an update that deletes the application and
      // copies the new one leaves it gone for a while.
      if (watch.gone_since) core::print_timed_line(noun + " " + app + " is back in place.");
      watch.gone_since.reset();
      return false;
    }
    // An unreadable path may mean a deletion, but also a move to another
    // folder or a path that is briefly unreadable: the running executable
    // tells them apart.
    std::optional<std::string> location = core::running_executable_location();
    if (location && !in_trash(*location)) {
      watch.gone_since.reset();
      if (!watch.move_announced) {
        watch.move_announced = true;
        std::string now_at =
            core::is_packaged_build(*location) ? core::application_path(*location) : *location;
        core::print_timed_line(now_at == app
                                   ? noun + " " + app + " cannot be read; keeping its data."
                                   : noun + " moved to " + now_at + "; keeping its data.");
      }
      return false;
    }
  }
  // Trashed, or deleted (the running executable is gone or in a Trash): only
  // once it has stayed so for the whole grace period.
  if (!watch.gone_since) {
    watch.gone_since = now;
    core::print_timed_line(noun + " gone or in the Trash (" + app +
                           "); its data is removed if it stays so for " +
                           std::to_string(kRemovalGrace.count()) + " seconds.");
    return false;
  }
  return now - *watch.gone_since >= kRemovalGrace;
}

}  // namespace

void remove_support_dir_and_logs(const core::UserPaths& paths) {
  const std::string noun =
      core::desktop() == core::Desktop::kMacOS ? "app support directory" : "data folder";
  if (exists(paths.support_dir)) {
    std::string error;
    if (core::remove_tree(paths.support_dir, &error)) {
      core::print_timed_line("Deleted " + noun + ": " + paths.support_dir);
    } else {
      core::print_timed_line("Error deleting " + noun + ": " + error);
    }
  }

  for (const std::string& log : {paths.out_log, paths.err_log}) {
    std::string error;
    // A log that cannot be removed is passed over in silence.
    if (exists(log) && core::remove_entry(log, &error)) {
      core::print_timed_line("Deleted log file: " + log);
    }
  }
}

bool check_app_deleted_and_cleanup(BundleWatch& watch, SteadyClock::time_point now) {
  const std::string& executable = core::executable_path();
  if (!core::is_packaged_build(executable)) return false;
  const std::string app = core::application_path(executable);
  if (!removal_due(watch, now, app)) return false;
  if (core::desktop() == core::Desktop::kMacOS) {
    clean_up_bundle(app);
  } else {
    clean_up_linux(app);
  }
  return true;
}

}  // namespace quillmere::scheduler

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/output.h"
#include "core/fs/paths.h"
#include "core/fs/removal.h"
#include "core/fs/subprocess.h"
#include "scheduler/agent_output.h"
#include "scheduler/self_removal.h"
#include "scheduler/self_removal_internal.h"

namespace quillmere::scheduler {
namespace {

bool present(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Runs systemctl --user with `arguments`, its result and output ignored.
void systemctl(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"systemctl", "--user"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string error;
  if (!core::run_command(argv, &error)) core::print_timed_line("Error running systemctl: " + error);
}

// Removes the folder or file at `path` when there is one: "{what}: {path}",
// or "Error deleting {what}: {error}".
void remove_present(const std::string& path, const std::string& what) {
  if (!present(path)) return;
  std::string error;
  if (core::remove_tree(path, &error)) {
    core::print_timed_line("Deleted " + what + ": " + path);
  } else {
    core::print_timed_line("Error deleting " + what + ": " + error);
  }
}

// The service `unit_file` names (quillmere.service, or the earlier
// com.user.tarnwick.service), whether the user's own unit or the packaged
// one enabled by the user: disabled, then the user's files for it removed.
void remove_service(const core::UserPaths& paths, const std::string& unit_file,
                    const std::string& dropin_dir) {
  const std::string unit = core::base_name(unit_file);
  const std::string link = core::join_path(paths.launch_agents_dir, "default.target.wants/" + unit);
  if (!present(unit_file) && !present(link) && (dropin_dir.empty() || !present(dropin_dir))) {
    return;
  }
  // Disabling first removes the unit's links; the process keeps running,
  // and ends below with a status that asks for no restart.
  systemctl({"disable", unit});
  if (present(unit_file)) {
    std::string error;
    if (core::remove_entry(unit_file, &error)) {
      core::print_timed_line("Deleted service unit: " + unit_file);
    } else {
      core::print_timed_line("Error deleting service unit: " + error);
    }
  }
  if (!dropin_dir.empty()) remove_present(dropin_dir, "service settings");
  // Left behind when systemctl could not disable it. Errors here are
  // ignored on purpose: the link may already be gone.
  std::string error;
  if (present(link)) core::remove_entry(link, &error);
  systemctl({"daemon-reload"});
}

}  // namespace

void clean_up_linux(const std::string& program) {
  // What follows is the record of the clean-up: never into the logs it deletes.
  leave_log_files();
  core::print_timed_line("Program removed or moved to the Trash (" + program + "). Cleaning up...");
  remove_user_traces_linux();
  core::print_timed_line("Scheduler exiting.");
}

void remove_user_traces_linux() {
  const core::UserPaths& paths = core::user_paths();
  remove_support_dir_and_logs(paths);
  for (const std::string& log : {paths.old_out_log, paths.old_err_log}) {
    std::string error;
    if (present(log) && core::remove_entry(log, &error)) {
      core::print_timed_line("Deleted log file: " + log);
    }
  }
  // The logs' folder is Quillmere's own on Linux; anything else put there
  // keeps it.
  ::rmdir(paths.logs_dir.c_str());
  // What the window's web view keeps for the page (its local storage names
  // the watched folders) and its cache.
  remove_present(paths.web_data_dir, "the window's data");
  remove_present(paths.web_cache_dir, "the window's cache");

  remove_service(paths, paths.plist_file, paths.unit_dropin_dir);
  remove_service(paths, paths.old_unit_file, "");

  for (const std::string& entry : {paths.autostart_file, paths.old_autostart_file}) {
    if (!present(entry)) continue;
    std::string error;
    if (core::remove_entry(entry, &error)) {
      core::print_timed_line("Deleted autostart entry: " + entry);
    } else {
      core::print_timed_line("Error deleting autostart entry: " + error);
    }
  }
}

}  // namespace quillmere::scheduler

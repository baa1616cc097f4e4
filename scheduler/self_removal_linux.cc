#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/output.h"
#include "core/fs/paths.h"
#include "core/fs/removal.h"
#include "core/fs/subprocess.h"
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

void remove_service_unit(const core::UserPaths& paths) {
  const std::string unit = core::base_name(paths.plist_file);
  // Disabling first removes the unit's links; the process keeps running,
  // and ends below with a status that asks for no restart.
  systemctl({"disable", unit});
  std::string error;
  if (core::remove_entry(paths.plist_file, &error)) {
    core::print_timed_line("Deleted service unit: " + paths.plist_file);
  } else {
    core::print_timed_line("Error deleting service unit: " + error);
  }
  // Left behind when systemctl could not disable it. Errors here are
  // ignored on purpose: the link may already be gone.
  const std::string link = core::join_path(paths.launch_agents_dir, "default.target.wants/" + unit);
  if (present(link)) core::remove_entry(link, &error);
  systemctl({"daemon-reload"});
}

}  // namespace

void clean_up_linux(const std::string& program) {
  const core::UserPaths& paths = core::user_paths();
  core::print_timed_line("Program deleted or moved to Trash (" + program + "). Cleaning up...");

  remove_support_dir_and_logs(paths);
  // The logs' folder is Quillmere's own on Linux; anything else put there
  // keeps it.
  ::rmdir(paths.logs_dir.c_str());

  if (present(paths.plist_file)) remove_service_unit(paths);

  if (present(paths.autostart_file)) {
    std::string error;
    if (core::remove_entry(paths.autostart_file, &error)) {
      core::print_timed_line("Deleted autostart entry: " + paths.autostart_file);
    } else {
      core::print_timed_line("Error deleting autostart entry: " + error);
    }
  }

  core::print_timed_line("Scheduler exiting.");
}

}  // namespace quillmere::scheduler

/*
 * Removes a user's data on Linux in a fixed order: ask the service manager to stop the agent,
 * check that none runs, then delete, so both early returns leave the data untouched.
 */
#include "main/forget.h"

#include <cstdio>
#include <optional>
#include <string>

#include "core/base/output.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/subprocess.h"
#include "scheduler/self_removal.h"
#include "scheduler/single_agent.h"

namespace quillmere {

int forget_user_data() {
  if (core::desktop() != core::Desktop::kLinux) {
    std::fputs(
        "quillmere: --forget is for Linux; on macOS, moving Quillmere to the Trash removes its "
        "data.\n",
        stderr);
    return 2;
  }
  const core::UserPaths& paths = core::user_paths();
  std::string error;
  // Without a manager, or without the units, this fails; the lock below tells.
  core::run_command({"systemctl", "--user", "stop", core::base_name(paths.plist_file),
                     core::base_name(paths.old_unit_file)},
                    &error);
  // An id of 0 or less still counts as running and only drops out of the message: 4321 adds "
  // (process 4321)", 0 adds nothing.
  if (std::optional<long> running = scheduler::running_agent()) {
    core::print_line("A background agent is still running" +
                     (*running > 0 ? " (process " + std::to_string(*running) + ")" : "") +
                     "; end it and run quillmere --forget again.");
    return 1;
  }
  // Reached only when no agent was reported, so files are not removed from under a running one.
  scheduler::remove_user_traces_linux();
  core::print_line("Quillmere's data and background agent are removed; the program itself stays.");
  return 0;
}

}  // namespace quillmere

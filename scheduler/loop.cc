#include "scheduler/loop.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <string>

#include "core/base/clock.h"
#include "core/base/output.h"
#include "core/base/unique_fd.h"
#include "core/fs/notifier.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/subprocess.h"
#include "scheduler/pass_notice.h"
#include "scheduler/program_update.h"
#include "scheduler/self_removal.h"
#include "scheduler/single_agent.h"
#include "scheduler/tick.h"

namespace quillmere::scheduler {
namespace {

constexpr int kPassSeconds = 10;

// "Review" of a notification: the program opens its window on `folder`, or
// the window already open shows it.
void open_review(const std::string& folder) {
  const core::UserPaths& paths = core::user_paths();
  // Under a service manager the agent writes to the journal and no logs
  // folder is made: the window's few lines then go nowhere.
  struct stat status;
  const bool logs = ::lstat(paths.logs_dir.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  std::string error;
  if (!core::spawn_detached({core::executable_path(), "--review", folder},
                            logs ? paths.out_log : std::string(),
                            logs ? paths.err_log : std::string(), &error)) {
    core::print_timed_line("Could not open the window for review: " + error);
  }
}

}  // namespace

void main() {
  core::UniqueFd lock;
  long holder = 0;
  std::string error;
  switch (take_agent_lock(&lock, &holder, &error)) {
    case AgentLock::kTaken:
      break;
    case AgentLock::kHeld:
      core::print_timed_line("Another background agent is running" +
                             (holder > 0 ? " (process " + std::to_string(holder) + ")" : "") +
                             "; this one ends.");
      return;
    case AgentLock::kFailed:
      // Better two agents for a while than none: the state file's locks
      // keep them from losing each other's changes.
      core::print_timed_line("Could not take the agent lock: " + error + "; running without it.");
      break;
  }
  core::print_timed_line(std::string("Starting ") + core::agent_name() +
                         " background scheduler...");
  BundleWatch watch;
  ProgramWatch program = watch_program();
  std::unique_ptr<core::Notifier> notifier = core::desktop_notifier(open_review);
  PassNotices notices(*notifier);
  for (;;) {
    // The one catch of a pass: a failed self-removal is tried again at the
    // next pass, and a failed tick waits for its next half hour.
    try {
      if (check_app_deleted_and_cleanup(watch, SteadyClock::now())) return;
      start_new_version_when_ready(program);
      run_scheduler_tick(&notices);
    } catch (const std::exception& error) {
      core::print_timed_line(std::string("Scheduler error: ") + error.what());
    }
    // The sleep answers the "Review" of notifications shown earlier.
    notifier->wait(std::chrono::seconds(kPassSeconds));
  }
}

}  // namespace quillmere::scheduler

#include "main/program.h"

#include <cstdio>
#include <exception>
#include <string_view>

#include "core/base/output.h"
#include "core/fs/file_util.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/private_files.h"
#include "core/store/migration.h"
#include "main/api.h"
#include "main/background_agent.h"
#include "main/command_line.h"
#include "main/forget.h"
#include "scheduler/agent_output.h"
#include "scheduler/loop.h"

namespace quillmere {
namespace {

// A development build's agent runs the build's program: said at each start,
// with how to take it away again.
void say_development_agent(const std::string& executable) {
  if (core::is_packaged_build(executable) || core::desktop() != core::Desktop::kLinux) return;
  core::print_line("This development build registers a background agent that runs " + executable +
                   " (it does nothing once the build is gone). To remove it: \"" + executable +
                   "\" --forget, or systemctl --user disable --now quillmere.service and delete " +
                   core::user_paths().plist_file + ".");
}

}  // namespace

int run_background_mode(bool log_files) {
  if (log_files) {
    std::string error;
    if (!scheduler::write_to_log_files(core::user_paths(), &error)) {
      core::print_line("Failed to open the logs: " + error + "; writing here instead.");
    }
  }
  core::tighten_own_files();
  // The loop returns once the application's traces are removed.
  try {
    scheduler::main();
  } catch (const std::exception& error) {
    core::print_line(std::string("Failed to run scheduler loop: ") + error.what());
  }
  return 0;
}

int run_window_mode(const std::string& executable, const WindowRunner& run_window,
                    const std::string& review) {
  WindowStart start;
  start.review = review;
  std::string error;
  switch (claim_window({review}, &start.door, &error)) {
    case WindowClaim::kFirst:
      break;
    case WindowClaim::kHandedOver:
      core::print_line("Quillmere is already open: its window comes forward.");
      return 0;
    case WindowClaim::kAlone:
      core::print_line("Could not reach the open Quillmere window (" + error +
                       "); opening a window of this process.");
      break;
  }
  core::tighten_own_files();
  // The web view keeps the page's local storage (which names the watched
  // folders) and its cache in folders it would make open to all.
  for (const std::string& dir :
       {core::user_paths().web_data_dir, core::user_paths().web_cache_dir}) {
    std::string ignored;
    if (!dir.empty()) core::make_dirs(dir, /*exist_ok=*/true, &ignored);
  }
  say_development_agent(executable);
  // Before the toolkit opens a display, so the agent is set up even where
  // there is none.
  register_background_agent();
  Api api;
  return run_window(api, core::page_file(executable), start);
}

int run_program(int argc, const char* const argv[], const WindowRunner& run_window) {
  // Asking for help or the version touches nothing.
  const CommandLine line = parse_command_line(argc, argv);
  switch (line.action) {
    case CommandLine::Action::kHelp:
      std::fputs(help_text().c_str(), stdout);
      return 0;
    case CommandLine::Action::kVersion:
      std::fputs(version_text().c_str(), stdout);
      return 0;
    case CommandLine::Action::kRefused:
      std::fprintf(stderr, "quillmere: %s\nTry \"quillmere --help\" for more information.\n",
                   line.refusal.c_str());
      return 2;
    default:
      break;
  }
  // Before anything reads the state, in every other mode.
  core::move_old_state_folder();
  if (line.action == CommandLine::Action::kForget) return forget_user_data();
  if (line.action == CommandLine::Action::kBackground) return run_background_mode(line.log_files);
  return run_window_mode(core::executable_path(), run_window, line.review);
}

}  // namespace quillmere

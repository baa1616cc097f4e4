#include "main/program.h"

#include <exception>
#include <string_view>

#include "core/base/output.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/store/migration.h"
#include "main/api.h"
#include "main/background_agent.h"
#include "scheduler/loop.h"

namespace quillmere {

bool is_background_mode(int argc, const char* const argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] != nullptr && std::string_view(argv[i]) == "--background") return true;
  }
  return false;
}

std::string review_request(int argc, const char* const argv[]) {
  std::string folder;
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] != nullptr && argv[i + 1] != nullptr && std::string_view(argv[i]) == "--review") {
      folder = argv[i + 1];
    }
  }
  return folder;
}

int run_background_mode() {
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
  // Before the toolkit opens a display, so the agent is set up even where
  // there is none.
  register_background_agent();
  Api api;
  return run_window(api, core::page_file(executable), start);
}

int run_program(int argc, const char* const argv[], const WindowRunner& run_window) {
  // Before anything reads the state, in either mode.
  core::move_old_state_folder();
  if (is_background_mode(argc, argv)) return run_background_mode();
  return run_window_mode(core::executable_path(), run_window, review_request(argc, argv));
}

}  // namespace quillmere

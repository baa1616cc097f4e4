// The program entry: the choice between the background loop and the window,
// and the order in which the window's parts are set up. Free of the GUI
// toolkit; the window itself comes in as a function.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "main/single_window.h"

namespace quillmere {

class Api;

// What the window starts with: the door on which later starts reach it
// (none when this process could not take the window's place), and the
// folder whose waiting list it shows first ("" for none).
struct WindowStart {
  std::unique_ptr<WindowDoor> door;
  std::string review;
};

// Opens the window showing `page_file` with `api` behind it and returns the
// exit status once it closes (run_main_window of window.h in the program).
using WindowRunner = std::function<int(Api& api, const std::string& page_file, WindowStart& start)>;

// Runs the scheduler loop, first (with `log_files`) with its output in the
// logs (scheduler::write_to_log_files; a failure is said and the output
// stays where it was) and Quillmere's own files made private
// (core::tighten_own_files). If the loop fails, prints "Failed to run
// scheduler loop: {error}". Returns 0.
int run_background_mode(bool log_files = false);

// First the one window (single_window.h): when another process of the user
// has it, hands it `review` (that window comes forward, showing that
// folder's waiting list when one is given), prints "Quillmere is already
// open: its window comes forward." and returns 0. Otherwise Quillmere's own
// files made private, on Linux the web view's data and cache folders made
// (private) before the web view makes them, for a development build a line
// that says it registers a background agent for this build and how to
// remove it, then register_background_agent() to its end, then an Api with
// no window, then `run_window` with the page of `executable`
// (core::page_file: in the bundle's Contents/Resources or
// <prefix>/share/quillmere for an installed build, beside the program
// otherwise). Returns what `run_window` returns.
int run_window_mode(const std::string& executable, const WindowRunner& run_window,
                    const std::string& review = "");

// The whole entry. First the command line (parse_command_line): --help and
// --version print their text on standard output and return 0, anything
// refused prints "quillmere: {why}" and a pointer to --help on standard
// error and returns 2, all without touching a file or the service. Then the
// move of a state folder left where earlier builds kept it on Linux
// (core::move_old_state_folder), then --forget (forget_user_data), background
// mode with "--background", otherwise window mode for
// core::executable_path(). Returns the exit status.
int run_program(int argc, const char* const argv[], const WindowRunner& run_window);

}  // namespace quillmere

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

// Whether "--background" is one of the arguments after the program name.
bool is_background_mode(int argc, const char* const argv[]);

// The folder of "--review FOLDER" among the arguments, or "" (the last one
// given counts; "--review" without a folder is passed over).
std::string review_request(int argc, const char* const argv[]);

// Runs the scheduler loop. If it fails, prints "Failed to run scheduler
// loop: {error}". Returns 0.
int run_background_mode();

// First the one window (single_window.h): when another process of the user
// has it, hands it `review` (that window comes forward, showing that
// folder's waiting list when one is given), prints "Quillmere is already
// open: its window comes forward." and returns 0. Otherwise
// register_background_agent() to its end, then an Api with no window, then
// `run_window` with the page of `executable` (core::page_file: in the
// bundle's Contents/Resources or <prefix>/share/quillmere for an installed
// build, beside the program otherwise). Returns what `run_window` returns.
int run_window_mode(const std::string& executable, const WindowRunner& run_window,
                    const std::string& review = "");

// The whole entry: first the move of a state folder left where earlier
// builds kept it on Linux (core::move_old_state_folder), then background
// mode with "--background", otherwise window mode for
// core::executable_path(). Returns the exit status.
int run_program(int argc, const char* const argv[], const WindowRunner& run_window);

}  // namespace quillmere

// Between the self-removal's check (self_removal.cc) and its clean-up on
// each desktop, once the installed application has stayed gone for the
// grace period (check_app_deleted_and_cleanup).
#pragma once

#include <string>

#include "core/fs/paths.h"

namespace quillmere::scheduler {

// The steps both desktops take first: removes the support folder (as
// remove_tree does: "Deleted app support directory: {dir}", or "Error
// deleting app support directory: {error}"; on Linux "data folder") and
// each of the two log files that exists ("Deleted log file: {path}"; a
// failure is passed over in silence).
void remove_support_dir_and_logs(const core::UserPaths& paths);

// Linux: first takes back standard output and standard error from the logs
// when the agent wrote there (leave_log_files), so that the record of the
// clean-up goes to the journal or the session's error output, not into a
// file it deletes. Prints "Program removed or moved to the Trash
// ({program}). Cleaning up...", then removes the user's traces
// (remove_user_traces_linux of self_removal.h: the steps above, the logs of
// earlier builds too, removes the logs' folder if that leaves it empty,
// the web view's data and cache ("Deleted the window's data: {dir}",
// "Deleted the window's cache: {dir}"), the service (after `systemctl
// --user disable`, whose result is not looked at, the user's unit ("Deleted
// service unit: {path}"), the packaged unit's settings ("Deleted service
// settings: {dir}") and the enable link go, and `systemctl --user
// daemon-reload` follows), the same for the unit of an earlier build, and
// the autostart entries, this build's and an earlier one's ("Deleted
// autostart entry: {path}")), then prints "Scheduler exiting.". A systemctl
// that cannot be started prints "Error running systemctl: {error}"; nothing
// here throws.
void clean_up_linux(const std::string& program);

}  // namespace quillmere::scheduler

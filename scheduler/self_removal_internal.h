// Between the self-removal's check (self_removal.cc) and its clean-up on
// each desktop, once the installed application has stayed gone for the
// grace period (check_app_deleted_and_cleanup).
#pragma once

#include <string>

#include "core/fs/paths.h"

namespace quillmere::scheduler {

// The steps both desktops take first: removes the support folder (as
// remove_tree does: "Deleted app support directory: {dir}", or "Error
// deleting app support directory: {error}") and each of the two log files
// that exists ("Deleted log file: {path}"; a failure is passed over in
// silence).
void remove_support_dir_and_logs(const core::UserPaths& paths);

// Linux: prints "Program deleted or moved to Trash ({program}). Cleaning
// up...", then takes the steps above, removes the logs' folder if that
// leaves it empty, the service unit (after
// `systemctl --user disable`, whose result is not looked at; its links in
// the unit folder go too, and `systemctl --user daemon-reload` follows:
// "Deleted service unit: {path}") and the autostart entry ("Deleted
// autostart entry: {path}"), then prints "Scheduler exiting.". A systemctl
// that cannot be started prints "Error running systemctl: {error}"; nothing
// here throws.
void clean_up_linux(const std::string& program);

}  // namespace quillmere::scheduler

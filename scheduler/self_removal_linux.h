// The self-removal's clean-up on Linux, once the installed program has
// stayed gone for the grace period (check_app_deleted_and_cleanup).
#pragma once

#include <string>

namespace quillmere::scheduler {

// Prints "Program deleted or moved to Trash ({program}). Cleaning up...",
// then removes the state folder ("Deleted app support directory: {dir}", or
// "Error deleting app support directory: {error}"), each log file that
// exists ("Deleted log file: {path}"; a failure is passed over in silence)
// and the logs' folder if that leaves it empty, the service unit (after
// `systemctl --user disable`, whose result is not looked at; its links in
// the unit folder go too, and `systemctl --user daemon-reload` follows:
// "Deleted service unit: {path}") and the autostart entry ("Deleted
// autostart entry: {path}"), then prints "Scheduler exiting.". A systemctl
// that cannot be started prints "Error running systemctl: {error}"; nothing
// here throws.
void clean_up_linux(const std::string& program);

}  // namespace quillmere::scheduler

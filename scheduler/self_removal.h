// Self-removal: when the application bundle has gone to the Trash or been
// deleted, the background process removes the system's traces and ends.
#pragma once

namespace quillmere::scheduler {

// False when the application is in place, or this is a development build
// (the executable is not at <bundle>/Contents/MacOS/<name>). The bundle
// counts as trashed when "/.Trash/" is in the executable's path or in the
// bundle's path. When the bundle's path cannot be read, the running
// executable is looked at: if it still exists outside any Trash, the bundle
// was moved (or is briefly unreadable), which is announced once per process
// and leaves everything in place (returns false). Otherwise removes the
// support folder, the two log files and the launch agent's property list
// (through a detached child, a second later, after `launchctl unload`),
// prints "Scheduler exiting." and ends the process with std::exit(0) after
// flushing standard output, so the end passes every caller untouched.
// Throws SchedulerError when launchctl cannot be started for the unload.
bool check_app_deleted_and_cleanup();

}  // namespace quillmere::scheduler

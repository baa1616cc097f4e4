// Self-removal: when the installed application has gone to the Trash or
// been deleted, and stays so, the background process removes the system's
// traces and ends.
#pragma once

#include <chrono>
#include <optional>

namespace quillmere::scheduler {

using SteadyClock = std::chrono::steady_clock;

// How long the bundle must stay gone (or in a Trash) before anything is
// removed: longer than any copy takes when an update deletes the old bundle
// and copies the new one in its place.
inline constexpr std::chrono::seconds kRemovalGrace{120};

// What the loop remembers about the bundle from one pass to the next.
struct BundleWatch {
  // When a pass first found the bundle gone or in a Trash, since it was last
  // seen in place.
  std::optional<SteadyClock::time_point> gone_since;
  // Whether a move of the bundle has been announced.
  bool move_announced = false;
};

// False when the application is in place, or this is a development build
// (not core::is_packaged_build). The application (core::application_path:
// the bundle on macOS, the program file on Linux) counts as trashed when
// its path or the executable's is in a Trash ("/.Trash/" or "/.Trashes/";
// on Linux also the home Trash of the freedesktop.org standard and a disk's
// ".Trash-<uid>"). When its path cannot be read, the running executable is
// looked at: if it still exists outside any Trash, the application was
// moved (or is briefly unreadable), which is announced once and leaves
// everything in place (returns false). An application that is trashed or
// gone is cleaned up only once it has been so at every pass for
// kRemovalGrace since `watch` first saw it so (the first sighting is
// announced; an application in place again, as after an update that
// replaced it, is announced and starts the wait afresh); until then the
// function returns false. The clean-up removes the support folder and the
// two log files, and on macOS the launch agent's property list (through a
// detached child, a second later, after `launchctl unload`), on Linux the
// logs' folder when empty, the service unit (disabled with `systemctl
// --user` first) and the autostart entry; it prints "Scheduler exiting."
// and returns true: the caller ends the process (the loop returns, and the
// program ends with status 0). The messages name the application "App
// bundle" on macOS and "Program" on Linux.
// Throws SchedulerError when launchctl cannot be started for the unload, or
// does not end in time.
bool check_app_deleted_and_cleanup(BundleWatch& watch, SteadyClock::time_point now);

// Linux: removes everything Quillmere keeps for the user, as the clean-up
// after a removal does (self_removal_internal.h, clean_up_linux), each step
// said with a time prefix; what cannot be removed is said and passed over.
void remove_user_traces_linux();

}  // namespace quillmere::scheduler

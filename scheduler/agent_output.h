// Where the background agent's output goes when no service manager takes it:
// the logs in the logs' folder, opened by the agent itself ("--log-files",
// as the autostart entry starts it). Under systemd the output stays on
// standard output and standard error, which the journal keeps.
#pragma once

#include <string>

#include "core/fs/paths.h"

namespace quillmere::scheduler {

// Makes the logs' folder when missing (private), opens the two logs of
// `paths` for appending (never through a link, never waiting on a FIFO,
// made private when missing) and puts them in the place of standard output
// and standard error. The standard error the agent was started with is kept
// for leave_log_files(). False with *error, the output left as it was.
bool write_to_log_files(const core::UserPaths& paths, std::string* error);

// Puts the standard error the agent was started with back in the place of
// standard output and standard error, so that what the agent says next
// does not go into the logs (the self-removal deletes them). Nothing when
// write_to_log_files() did not run.
void leave_log_files();

}  // namespace quillmere::scheduler

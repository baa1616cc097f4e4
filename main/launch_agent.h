// Registration of the per-user launch agent that runs this program with
// "--background", kept alive by the service manager.
#pragma once

#include <optional>
#include <string>

#include "main/agent_setup.h"

namespace quillmere {

// The property list text for an agent that runs `executable` (an absolute
// path) with "--background" in the executable's folder, its standard output
// and standard error going to `out_log` and `err_log`. Values are written
// with the XML escapes for "&", "<" and ">".
std::string launch_agent_plist(const std::string& executable, const std::string& out_log,
                               const std::string& err_log);

// Makes sure the property list in ~/Library/LaunchAgents describes this
// executable and has launchctl load it. When the file is missing or differs
// (compared without surrounding white space, CR LF and CR read as LF), it is
// replaced atomically and the agent reloaded (unload, then load -w); otherwise
// only load -w is run. Prints its messages without a time prefix and lets no
// failure escape ("Failed to set up launch agent: {error}"). Answers whether
// the agent is loaded (a failing load after a write, or a failure, is not).
AgentSetup setup_launch_agent();

// Whether the agent's file at `path` has to be written to hold `content`:
// true when it is missing, a link (replaced by the file, never followed) or
// differs (compared as setup_launch_agent compares the property list), false
// when equal. nullopt with *error when it is not a regular file or cannot be
// read as UTF-8 text.
std::optional<bool> agent_file_needs_write(const std::string& path, const std::string& content,
                                           std::string* error);

}  // namespace quillmere

// Registration of the background agent on Linux: a systemd user service
// named after the agent's label, or, where no user service manager answers,
// an XDG autostart entry, with the agent started by the window itself.
#pragma once

#include <optional>
#include <string>

#include "core/fs/paths.h"
#include "main/agent_setup.h"

namespace quillmere {

// The unit for an agent that runs `executable` (an absolute path) with
// "--background", restarted when it ends with a failure, wanted by the
// user's default target, with the XDG base directories in use pinned (so
// that it keeps the window's files whatever the service manager's
// environment holds) and its standard output and standard error appended to
// the logs of `paths`. nullopt with *error when a path holds what a unit
// cannot carry (a control character, bytes that are not UTF-8, or in the
// program's path a quote or a backslash, which systemd refuses there).
std::optional<std::string> service_unit_text(const std::string& executable,
                                             const core::UserPaths& paths, std::string* error);

// The autostart entry that starts `executable` with "--background" at login
// through /bin/sh, its output appended to the logs of `paths`. nullopt with
// *error when a path holds a control character or bytes that are not UTF-8.
std::optional<std::string> autostart_entry_text(const std::string& executable,
                                                const core::UserPaths& paths, std::string* error);

// Makes sure that the agent runs this executable, at every login and now.
// The logs' folder is created first. When `systemctl --user
// show-environment` answers, the unit in $XDG_CONFIG_HOME/systemd/user is
// written when missing or different (compared as the property list is,
// replaced atomically: "Service unit written to {path}"), and then
// `systemctl --user daemon-reload`, `enable` and `restart` run ("Background
// service started successfully."); an unchanged unit gets `enable --now`
// only. An autostart entry of ours left from before is deleted then. When
// no manager answers, prints "No user service manager answers ({why}); the
// autostart entry starts the agent at login.", writes the autostart entry
// the same way ("Autostart entry written to {path}") and starts the agent
// unless one runs ("Background agent started." or "Background agent already
// running (process {id})."). A systemctl call that ends with a failure
// prints "Systemctl error: {stderr}", any other failure "Failed to set up
// background agent: {error}"; nothing escapes, and the answer says whether
// background runs can happen and why not. Prints without a time prefix.
AgentSetup setup_linux_agent();

}  // namespace quillmere

// Registration of the background agent on Linux: a systemd user service
// named after the agent's label, or, where no user service manager answers,
// an XDG autostart entry, with the agent started by the window itself.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "main/agent_setup.h"

namespace quillmere {

// The folders where the system's user units lie, the package's among them:
// a program at <prefix>/bin/quillmere whose quillmere.service lies in
// <prefix>/lib/systemd/user, one of these, runs as that unit.
inline const std::vector<std::string> kSystemUserUnitDirs = {"/usr/lib/systemd/user",
                                                             "/usr/local/lib/systemd/user"};

// The unit for an agent that runs `executable` (an absolute path) with
// "--background", documented by the manual page, started only while the
// program is there (ConditionFileIsExecutable=, so that a unit left by a
// removed program does nothing rather than fail), restarted when it ends
// with a failure, wanted by the user's default target, with the XDG base
// directories in use pinned (so that it keeps the window's files whatever
// the service manager's environment holds). Its output goes to the journal.
// nullopt with *error when a path holds what a unit cannot carry (a control
// character, bytes that are not UTF-8, or in the program's path a quote or
// a backslash, which systemd refuses there).
std::optional<std::string> service_unit_text(const std::string& executable, std::string* error);

// The settings that the packaged unit gets from the user's own folder
// (quillmere.service.d/environment.conf): the base directories pinned as
// above. nullopt with *error as above.
std::optional<std::string> service_settings_text(std::string* error);

// The autostart entry that starts `executable` with "--background
// --log-files" at login, no shell between: the agent opens its logs itself
// (a path with "%" goes through /usr/bin/env, which GIO finds where it would
// not find the program before reading "%%"). nullopt with *error when the
// path holds a control character, bytes that are not UTF-8, or both "%" and
// "=".
std::optional<std::string> autostart_entry_text(const std::string& executable, std::string* error);

// Makes sure that the agent runs this executable, at every login and now.
// First an agent of an earlier build, registered under its old names, gives
// way once: with a manager, `systemctl --user disable --now
// com.user.tarnwick.service`, then its unit (and enable link) and its
// autostart entry are removed ("Replaced the background service of an
// earlier version: {path} disabled and removed.", "Replaced the autostart
// entry of an earlier version: {path} removed."). When `systemctl --user
// show-environment` answers: an installed program whose package placed
// quillmere.service in one of `system_unit_dirs` runs as that unit, with the
// base directories in a drop-in of the user's ("Service settings written to
// {path}"; a unit of the user's own of that name, which would hide it, is
// deleted); any other program gets its own unit in
// $XDG_CONFIG_HOME/systemd/user, written when missing or different
// (compared as the property list is, replaced atomically: "Service unit
// written to {path}"). After a change `systemctl --user daemon-reload`,
// `enable` and `restart` run ("Background service started successfully.");
// otherwise `enable --now` only. An autostart entry of ours left from before
// is deleted then. When no manager answers, prints "No user service manager
// answers ({why}); the autostart entry starts the agent at login.", writes
// the autostart entry the same way ("Autostart entry written to {path}") and
// starts the agent unless one runs ("Background agent started." or
// "Background agent already running (process {id})."). A systemctl call
// that ends with a failure prints "Systemctl error: {stderr}", any other
// failure "Failed to set up background agent: {error}"; nothing escapes,
// and the answer says whether background runs can happen and why not.
// Prints without a time prefix.
AgentSetup setup_linux_agent(const std::vector<std::string>& system_unit_dirs);
// The same with kSystemUserUnitDirs.
AgentSetup setup_linux_agent();

}  // namespace quillmere

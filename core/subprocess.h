// Running other programs, always without a shell; commands are found on PATH.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quillmere::core {

struct CommandResult {
  int exit_status = 0;  // the exit status, or 128 + the signal that ended it
  std::string out;      // captured standard output
  std::string err;      // captured standard error
};

// Runs argv[0] (searched on PATH) with the arguments, waits for it and
// captures its output. nullopt with *error when it cannot be started
// (e.g. "launchctl: No such file or directory").
std::optional<CommandResult> run_command(const std::vector<std::string>& argv,
                                         std::string* error);

// Starts a child in a session of its own, not waited for, that sleeps
// `delay_seconds` and then removes `path` (a file already gone is ignored).
// The path is handed over as data, never inside the text of a shell command.
bool spawn_delayed_removal(const std::string& path, int delay_seconds, std::string* error);

}  // namespace quillmere::core

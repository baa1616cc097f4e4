// Running other programs, always without a shell; commands are found on PATH.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::core {

struct CommandResult {
  int exit_status = 0;  // the exit status, or 128 + the signal that ended it
  std::string out;      // captured standard output
  std::string err;      // captured standard error
};

// How long run_command waits for a command before it ends it.
inline constexpr std::chrono::milliseconds kCommandTimeLimit{30000};

// Runs argv[0] (searched on PATH) with the arguments in a process group of
// its own, waits for it and captures its output. nullopt with *error when it
// cannot be started (e.g. "launchctl: No such file or directory"), or when
// it has not ended and closed its output within the time limit: the group is
// then killed and *error says "launchctl: timed out after 30 s".
std::optional<CommandResult> run_command(const std::vector<std::string>& argv, std::string* error);

// For tests: another time limit for every later run_command.
void set_command_time_limit_for_testing(std::chrono::milliseconds limit);

// Starts a child in a session of its own, not waited for, that sleeps
// `delay_seconds` and then removes `path` (a file already gone is ignored).
// The path is handed over as data, never inside the text of a shell command.
bool spawn_delayed_removal(const std::string& path, int delay_seconds, std::string* error);

// Starts argv[0] (an absolute path) with the arguments in a session of its
// own, not waited for and nobody's child here, with standard input from
// /dev/null and standard output and standard error appended to `out_log`
// and `err_log` (open_log_file: created private when missing, never through
// a link, never waiting on a FIFO; "" for /dev/null). False with
// *error when the logs cannot be opened or the program cannot be started
// ("exec(/a/b): No such file or directory").
bool spawn_detached(const std::vector<std::string>& argv, const std::string& out_log,
                    const std::string& err_log, std::string* error);

}  // namespace quillmere::core

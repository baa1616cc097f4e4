#include "main/launch_agent_linux.h"

#include <sys/stat.h>

#include <string_view>
#include <vector>

#include "core/base/output.h"
#include "core/base/unicode.h"
#include "core/fs/file_util.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/removal.h"
#include "core/fs/subprocess.h"
#include "main/launch_agent.h"
#include "scheduler/single_agent.h"

namespace quillmere {
namespace {

// Whether `text` is UTF-8 without control characters: anything else cannot
// stand in a unit or a desktop entry, whose values are single lines of UTF-8.
bool fits_one_line(std::string_view text) {
  for (char32_t c : core::decode_utf8(text)) {
    // Bytes that are not UTF-8 decode to U+DC80..U+DCFF.
    if (c < 0x20 || c == 0x7F || (c >= 0xDC80 && c <= 0xDCFF)) return false;
  }
  return true;
}

bool check_one_line(const std::string& path, std::string* error) {
  if (fits_one_line(path)) return true;
  *error = "the path " + path + " holds a control character or bytes that are not UTF-8";
  return false;
}

// Text with "%" doubled: units read "%x" as a specifier, desktop entries as a field code.
std::string percent_doubled(std::string_view text) {
  std::string doubled;
  for (char c : text) {
    doubled += c;
    if (c == '%') doubled += '%';
  }
  return doubled;
}

// `text` with a backslash before each character of `special`.
std::string backslashed(std::string_view text, std::string_view special) {
  std::string escaped;
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

// One argument of a desktop entry's Exec key: quoted, with its reserved
// characters escaped, then escaped again as the key's string value.
std::string exec_argument(std::string_view argument) {
  std::string quoted = "\"" + backslashed(percent_doubled(argument), "\"`$\\") + "\"";
  return backslashed(quoted, "\\");
}

// The XDG base directories the agent must use: the window's own.
struct BaseDir {
  const char* variable;
  std::string value;
};

std::vector<BaseDir> base_dirs() {
  core::XdgBaseDirs xdg = core::xdg_base_dirs();
  return {
      {"XDG_DATA_HOME", xdg.data}, {"XDG_STATE_HOME", xdg.state}, {"XDG_CONFIG_HOME", xdg.config}};
}

std::string trimmed(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  return std::string(text);
}

AgentSetup failed(AgentSetup setup, const std::string& error) {
  core::print_line("Failed to set up background agent: " + error);
  setup.problem = error;
  return setup;
}

// Runs systemctl --user with `arguments`. False with setup->problem set when
// it cannot be run ("Failed to set up background agent: {error}") or ends
// with a failure ("Systemctl error: {stderr}").
bool systemctl(const std::vector<std::string>& arguments, AgentSetup* setup) {
  std::vector<std::string> argv = {"systemctl", "--user"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::string error;
  std::optional<core::CommandResult> result = core::run_command(argv, &error);
  if (!result) {
    *setup = failed(*setup, error);
    return false;
  }
  if (result->exit_status == 0) return true;
  std::string err = trimmed(result->err);
  core::print_line("Systemctl error: " + err);
  std::string command = "systemctl --user";
  for (const std::string& argument : arguments) command += " " + argument;
  setup->problem = command + " failed" + (err.empty() ? "" : ": " + err);
  return false;
}

// Writes the agent's file at `path` when it is missing or differs.
// Whether it was written; nullopt with *error on failure.
std::optional<bool> write_when_changed(const std::string& dir, const std::string& path,
                                       const std::string& content, std::string* error) {
  if (!core::make_dirs(dir, /*exist_ok=*/true, error)) return std::nullopt;
  std::optional<bool> needed = agent_file_needs_write(path, content, error);
  if (!needed) return std::nullopt;
  // Replaced whole, so that the service manager never reads a half-written file.
  if (*needed && !core::write_file_atomically(path, content, error)) return std::nullopt;
  return *needed;
}

AgentSetup setup_autostart(const std::string& executable, const core::UserPaths& paths) {
  AgentSetup setup{false, "autostart", ""};
  std::string error;
  std::optional<std::string> entry = autostart_entry_text(executable, paths, &error);
  if (!entry) return failed(setup, error);
  std::optional<bool> written =
      write_when_changed(paths.autostart_dir, paths.autostart_file, *entry, &error);
  if (!written) return failed(setup, error);
  if (*written) core::print_line("Autostart entry written to " + paths.autostart_file);

  // The session starts the agent at the next login; until then the window does.
  if (std::optional<long> running = scheduler::running_agent()) {
    core::print_line("Background agent already running" +
                     (*running > 0 ? " (process " + std::to_string(*running) + ")" : "") + ".");
  } else if (core::spawn_detached({executable, "--background"}, paths.out_log, paths.err_log,
                                  &error)) {
    core::print_line("Background agent started.");
  } else {
    return failed(setup, error);
  }
  setup.registered = true;
  return setup;
}

}  // namespace

std::optional<std::string> service_unit_text(const std::string& executable,
                                             const core::UserPaths& paths, std::string* error) {
  if (!check_one_line(executable, error)) return std::nullopt;
  if (executable.find_first_of("\"'\\") != std::string::npos) {
    *error =
        "systemd cannot start a program whose path holds a quote or a backslash: " + executable;
    return std::nullopt;
  }
  std::vector<BaseDir> dirs = base_dirs();
  for (const std::string& path :
       {paths.out_log, paths.err_log, dirs[0].value, dirs[1].value, dirs[2].value}) {
    if (!check_one_line(path, error)) return std::nullopt;
  }
  std::string environment;
  for (const BaseDir& dir : dirs) {
    environment += " \"" + std::string(dir.variable) + "=" +
                   percent_doubled(backslashed(dir.value, "\"\\")) + "\"";
  }
  // The program's path is the command itself, which systemd takes without
  // expanding "$": only "%" needs care there.
  return "# Quillmere's background agent, written by its window when it differs.\n"
         "[Unit]\n"
         "Description=Quillmere background agent\n"
         "\n"
         "[Service]\n"
         "ExecStart=\"" +
         percent_doubled(executable) +
         "\" --background\n"
         "Restart=on-failure\n"
         "Environment=" +
         environment.substr(1) +
         "\n"
         "StandardOutput=append:" +
         percent_doubled(paths.out_log) +
         "\n"
         "StandardError=append:" +
         percent_doubled(paths.err_log) +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::optional<std::string> autostart_entry_text(const std::string& executable,
                                                const core::UserPaths& paths, std::string* error) {
  for (const std::string& path : {executable, paths.out_log, paths.err_log}) {
    if (!check_one_line(path, error)) return std::nullopt;
  }
  // The shell only opens the logs: the paths reach it as arguments, never
  // inside its script.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillmere background agent\n"
         "Comment=Runs the rules of the folders with background runs on, every half hour\n"
         "Exec=/bin/sh -c " +
         exec_argument("exec \"$0\" --background >>\"$1\" 2>>\"$2\"") + " " +
         exec_argument(executable) + " " + exec_argument(paths.out_log) + " " +
         exec_argument(paths.err_log) +
         "\n"
         "Icon=quillmere\n"
         "Terminal=false\n"
         "NoDisplay=true\n";
}

AgentSetup setup_linux_agent() {
  const core::UserPaths& paths = core::user_paths();
  const std::string& executable = core::executable_path();
  AgentSetup setup{false, "systemd", ""};
  std::string error;
  // The service manager appends to the logs but does not make their folder.
  if (!core::make_dirs(paths.logs_dir, /*exist_ok=*/true, &error)) return failed(setup, error);

  std::optional<core::CommandResult> probe =
      core::run_command({"systemctl", "--user", "show-environment"}, &error);
  if (!probe || probe->exit_status != 0) {
    std::string why = probe ? trimmed(probe->err) : error;
    if (why.empty()) why = "systemctl ended with status " + std::to_string(probe->exit_status);
    core::print_line("No user service manager answers (" + why +
                     "); the autostart entry starts the agent at login.");
    return setup_autostart(executable, paths);
  }

  std::optional<std::string> unit = service_unit_text(executable, paths, &error);
  if (!unit) return failed(setup, error);
  std::optional<bool> written =
      write_when_changed(paths.launch_agents_dir, paths.plist_file, *unit, &error);
  if (!written) return failed(setup, error);
  const std::string name = core::base_name(paths.plist_file);
  if (*written) {
    core::print_line("Service unit written to " + paths.plist_file);
    // A restart stops an agent that runs an older unit and starts the new one.
    const std::vector<std::vector<std::string>> calls = {
        {"daemon-reload"}, {"enable", name}, {"restart", name}};
    for (const std::vector<std::string>& arguments : calls) {
      if (!systemctl(arguments, &setup)) return setup;
    }
    core::print_line("Background service started successfully.");
  } else if (!systemctl({"enable", "--now", name}, &setup)) {
    return setup;
  }

  // The service takes the place of an autostart entry written while no
  // manager answered, so that login starts one agent, not two.
  struct stat status {};
  if (::lstat(paths.autostart_file.c_str(), &status) == 0) {
    if (core::remove_entry(paths.autostart_file, &error)) {
      core::print_line("Deleted autostart entry " + paths.autostart_file +
                       ": the service takes its place.");
    } else {
      core::print_line("Failed to delete autostart entry: " + error);
    }
  }
  setup.registered = true;
  return setup;
}

}  // namespace quillmere

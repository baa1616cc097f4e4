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

constexpr const char* kUnitName = "quillmere.service";
// The packaged unit's settings of the user's own, in quillmere.service.d.
constexpr const char* kSettingsName = "environment.conf";

// The Environment= value that pins the base directories in use; nullopt
// with *error when one cannot stand in a unit.
std::optional<std::string> environment_value(std::string* error) {
  std::string environment;
  for (const BaseDir& dir : base_dirs()) {
    if (!check_one_line(dir.value, error)) return std::nullopt;
    environment += " \"" + std::string(dir.variable) + "=" +
                   percent_doubled(backslashed(dir.value, "\"\\")) + "\"";
  }
  return environment.substr(1);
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

// Removes the entry at `path` when one is there: true when it went, false
// when there was none or it could not be removed (said).
bool remove_if_present(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return false;
  std::string error;
  if (core::remove_entry(path, &error)) return true;
  core::print_line("Failed to delete " + path + ": " + error);
  return false;
}

// The agent of an earlier build, registered under its old names, gives way
// to this one, once: its unit is disabled and stopped (with a manager) and
// removed, its autostart entry removed.
void replace_earlier_agent(const core::UserPaths& paths, bool with_manager) {
  struct stat status {};
  if (::lstat(paths.old_unit_file.c_str(), &status) == 0) {
    const std::string old_name = core::base_name(paths.old_unit_file);
    AgentSetup ignored;
    if (with_manager) systemctl({"disable", "--now", old_name}, &ignored);
    remove_if_present(core::join_path(paths.launch_agents_dir, "default.target.wants/" + old_name));
    if (remove_if_present(paths.old_unit_file)) {
      if (with_manager) systemctl({"daemon-reload"}, &ignored);
      core::print_line("Replaced the background service of an earlier version: " +
                       paths.old_unit_file + " disabled and removed.");
    }
  }
  if (remove_if_present(paths.old_autostart_file)) {
    core::print_line("Replaced the autostart entry of an earlier version: " +
                     paths.old_autostart_file + " removed.");
  }
}

// The unit the package installed for `executable`: quillmere.service in
// <prefix>/lib/systemd/user when that folder is one of `system_unit_dirs`
// and the unit is a regular file. "" when there is none.
std::string packaged_unit_for(const std::string& executable,
                              const std::vector<std::string>& system_unit_dirs) {
  if (!core::is_packaged_build(executable)) return "";
  const std::string dir =
      core::join_path(core::dir_name(core::dir_name(executable)), "lib/systemd/user");
  for (const std::string& system_dir : system_unit_dirs) {
    if (core::absolute_normal_path(system_dir) != dir) continue;
    const std::string unit = core::join_path(dir, kUnitName);
    struct stat status {};
    if (::stat(unit.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return unit;
  }
  return "";
}

// The files of the user's own that make the agent run `executable`: the
// unit, or beside the packaged unit its settings (the unit of the user's
// own, which would hide the packaged one, goes). Whether anything changed;
// nullopt with *error.
std::optional<bool> write_unit_files(const std::string& executable, const std::string& packaged,
                                     const core::UserPaths& paths, std::string* error) {
  if (packaged.empty()) {
    std::optional<std::string> unit = service_unit_text(executable, error);
    if (!unit) return std::nullopt;
    std::optional<bool> written =
        write_when_changed(paths.launch_agents_dir, paths.plist_file, *unit, error);
    if (written && *written) core::print_line("Service unit written to " + paths.plist_file);
    return written;
  }
  bool changed = false;
  if (remove_if_present(paths.plist_file)) {
    core::print_line("Deleted service unit " + paths.plist_file + ": the installed unit " +
                     packaged + " takes its place.");
    changed = true;
  }
  std::optional<std::string> settings = service_settings_text(error);
  if (!settings) return std::nullopt;
  const std::string file = core::join_path(paths.unit_dropin_dir, kSettingsName);
  std::optional<bool> written = write_when_changed(paths.unit_dropin_dir, file, *settings, error);
  if (!written) return std::nullopt;
  if (*written) core::print_line("Service settings written to " + file);
  return changed || *written;
}

AgentSetup setup_autostart(const std::string& executable, const core::UserPaths& paths) {
  AgentSetup setup{false, "autostart", ""};
  std::string error;
  std::optional<std::string> entry = autostart_entry_text(executable, &error);
  if (!entry) return failed(setup, error);
  std::optional<bool> written =
      write_when_changed(paths.autostart_dir, paths.autostart_file, *entry, &error);
  if (!written) return failed(setup, error);
  if (*written) core::print_line("Autostart entry written to " + paths.autostart_file);

  // The session starts the agent at the next login; until then the window does.
  if (std::optional<long> running = scheduler::running_agent()) {
    core::print_line("Background agent already running" +
                     (*running > 0 ? " (process " + std::to_string(*running) + ")" : "") + ".");
  } else if (core::spawn_detached({executable, "--background", "--log-files"}, "", "", &error)) {
    core::print_line("Background agent started.");
  } else {
    return failed(setup, error);
  }
  setup.registered = true;
  return setup;
}

}  // namespace

std::optional<std::string> service_unit_text(const std::string& executable, std::string* error) {
  if (!check_one_line(executable, error)) return std::nullopt;
  if (executable.find_first_of("\"'\\") != std::string::npos) {
    *error =
        "systemd cannot start a program whose path holds a quote or a backslash: " + executable;
    return std::nullopt;
  }
  std::optional<std::string> environment = environment_value(error);
  if (!environment) return std::nullopt;
  // The program's path is the command itself, which systemd takes without
  // expanding "$": only "%" needs care there and in the condition, which
  // keeps a unit whose program is gone from starting (and so from failing).
  return "# Quillmere's background agent, written by its window when it differs.\n"
         "[Unit]\n"
         "Description=Quillmere background agent\n"
         "Documentation=man:quillmere(1)\n"
         "ConditionFileIsExecutable=" +
         percent_doubled(executable) +
         "\n"
         "\n"
         "[Service]\n"
         "ExecStart=\"" +
         percent_doubled(executable) +
         "\" --background\n"
         "Restart=on-failure\n"
         "Environment=" +
         *environment +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

std::optional<std::string> service_settings_text(std::string* error) {
  std::optional<std::string> environment = environment_value(error);
  if (!environment) return std::nullopt;
  return "# The base directories of Quillmere's window, for its installed service.\n"
         "[Service]\n"
         "Environment=" +
         *environment + "\n";
}

std::optional<std::string> autostart_entry_text(const std::string& executable, std::string* error) {
  if (!check_one_line(executable, error)) return std::nullopt;
  std::string program = exec_argument(executable);
  if (executable.find('%') != std::string::npos) {
    // GIO looks the program up before it reads "%%" as "%", and would find
    // none: env is found, and gets the path whole. env takes an argument
    // with "=" for a variable, so such a path cannot go this way.
    if (executable.find('=') != std::string::npos) {
      *error = "an autostart entry cannot start a program whose path holds both \"%\" and \"=\": " +
               executable;
      return std::nullopt;
    }
    program = "/usr/bin/env " + program;
  }
  // No shell: the agent opens its logs itself, never through a link.
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quillmere background agent\n"
         "Comment=Runs the rules of the folders with background runs on, every half hour\n"
         "Exec=" +
         program +
         " --background --log-files\n"
         "TryExec=" +
         backslashed(executable, "\\") +
         "\n"
         "Icon=quillmere\n"
         "Terminal=false\n"
         "NoDisplay=true\n";
}

AgentSetup setup_linux_agent() { return setup_linux_agent(kSystemUserUnitDirs); }

AgentSetup setup_linux_agent(const std::vector<std::string>& system_unit_dirs) {
  const core::UserPaths& paths = core::user_paths();
  const std::string& executable = core::executable_path();
  AgentSetup setup{false, "systemd", ""};
  std::string error;

  std::optional<core::CommandResult> probe =
      core::run_command({"systemctl", "--user", "show-environment"}, &error);
  const bool with_manager = probe && probe->exit_status == 0;
  replace_earlier_agent(paths, with_manager);
  if (!with_manager) {
    std::string why = probe ? trimmed(probe->err) : error;
    if (why.empty()) why = "systemctl ended with status " + std::to_string(probe->exit_status);
    core::print_line("No user service manager answers (" + why +
                     "); the autostart entry starts the agent at login.");
    return setup_autostart(executable, paths);
  }

  const std::string packaged = packaged_unit_for(executable, system_unit_dirs);
  std::optional<bool> written = write_unit_files(executable, packaged, paths, &error);
  if (!written) return failed(setup, error);
  if (*written) {
    // A restart stops an agent that runs an older unit and starts the new one.
    const std::vector<std::vector<std::string>> calls = {
        {"daemon-reload"}, {"enable", kUnitName}, {"restart", kUnitName}};
    for (const std::vector<std::string>& arguments : calls) {
      if (!systemctl(arguments, &setup)) return setup;
    }
    core::print_line("Background service started successfully.");
  } else if (!systemctl({"enable", "--now", kUnitName}, &setup)) {
    return setup;
  }

  // The service takes the place of an autostart entry written while no
  // manager answered, so that login starts one agent, not two.
  if (remove_if_present(paths.autostart_file)) {
    core::print_line("Deleted autostart entry " + paths.autostart_file +
                     ": the service takes its place.");
  }
  setup.registered = true;
  return setup;
}

}  // namespace quillmere

/*
 * Works out where the program's files live on each desktop and offers the text operations on paths
 * that this needs. The per-user paths are built once, on first use, from the home folder and, on
 * Linux, the XDG base folders; later calls share that one object until set_up_user_paths builds it
 * anew from the current environment. The path helpers work on text alone and look at no file,
 * apart from asking for the working folder when a path is relative. The last functions judge from
 * the executable's own path whether it is installed, and find its page accordingly.
 */
#include "core/fs/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/fs/platform.h"

namespace quillmere::core {
namespace {

// Needs launch_agents_dir, logs_dir and support_dir filled in first: with an empty support_dir,
// join_path would give "/agent.lock".
void set_agent_files(UserPaths& p, std::string_view unit_name, std::string_view log_name) {
  p.plist_file = join_path(p.launch_agents_dir, unit_name);
  p.out_log = join_path(p.logs_dir, std::string(log_name) + "_out.log");
  p.err_log = join_path(p.logs_dir, std::string(log_name) + "_err.log");
  p.agent_lock = join_path(p.support_dir, "agent.lock");
}

// Leaves the autostart, web and old_ fields as UserPaths starts them; only the Linux paths fill
// those.
UserPaths macos_user_paths() {
  UserPaths p;
  p.home = home_dir();
  std::string library = join_path(p.home, "Library");
  p.support_dir = join_path(library, "Application Support/Quillmere");
  p.state_file = expand_user(STATE_FILE);
  p.launch_agents_dir = join_path(library, "LaunchAgents");
  p.logs_dir = join_path(library, "Logs");
  set_agent_files(p, std::string(AGENT_LABEL) + ".plist", AGENT_NAME);
  return p;
}

UserPaths linux_user_paths() {
  UserPaths p;
  p.home = home_dir();
  const XdgBaseDirs xdg = xdg_base_dirs();
  p.support_dir = join_path(xdg.data, "Quillmere");
  p.state_file = join_path(p.support_dir, "app_state.json");
  p.launch_agents_dir = join_path(xdg.config, "systemd/user");
  p.logs_dir = join_path(xdg.state, "Quillmere");
  const std::string name = LINUX_AGENT_NAME;
  set_agent_files(p, name + ".service", name);
  p.autostart_dir = join_path(xdg.config, "autostart");
  p.autostart_file = join_path(p.autostart_dir, name + "-agent.desktop");
  p.own_logs_dir = p.logs_dir;
  p.old_support_dir = join_path(p.home, "Library/Application Support/Quillmere");
  // Built from plist_file, so it must come after set_agent_files: a unit "x.service" gets the
  // folder "x.service.d".
  p.unit_dropin_dir = p.plist_file + ".d";
  // The old_ names are made from AGENT_LABEL and AGENT_NAME, the current ones from
  // LINUX_AGENT_NAME.
  p.old_unit_file = join_path(p.launch_agents_dir, std::string(AGENT_LABEL) + ".service");
  p.old_autostart_file = join_path(p.autostart_dir, std::string(AGENT_LABEL) + ".desktop");
  p.old_out_log = join_path(p.logs_dir, std::string(AGENT_NAME) + "_out.log");
  p.old_err_log = join_path(p.logs_dir, std::string(AGENT_NAME) + "_err.log");
  p.web_data_dir = join_path(xdg.data, name);
  p.web_cache_dir = join_path(xdg.cache, name);
  return p;
}

UserPaths make_user_paths() {
  return desktop() == Desktop::kMacOS ? macos_user_paths() : linux_user_paths();
}

UserPaths& stored_user_paths() {
  static UserPaths paths = make_user_paths();
  return paths;
}

}  // namespace

const UserPaths& user_paths() { return stored_user_paths(); }

const char* agent_name() { return desktop() == Desktop::kMacOS ? AGENT_NAME : LINUX_AGENT_NAME; }

// Assigns into the shared object, so references got earlier from user_paths() stay valid and show
// the new values. No lock guards this: call it while no other thread reads the paths.
void set_up_user_paths() { stored_user_paths() = make_user_paths(); }

std::string home_dir() {
  // An empty or relative HOME names no home: the working folder would be
  // taken for it.
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry, and then only `found` being null tells.
  // pw_dir points into `buffer`, so it is copied into the returned string before the buffer goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir) {
    return found->pw_dir;
  }
  return "/";
}

namespace {

// An unset, empty or relative variable gives the fallback: with HOME=/home/a and no XDG_DATA_HOME,
// the data folder is /home/a/.local/share.
std::string xdg_base_dir(const char* variable, std::string_view fallback) {
  const char* value = std::getenv(variable);
  // Relative values are invalid and ignored, as the XDG base directories say.
  if (value != nullptr && value[0] == '/') return absolute_normal_path(value);
  return join_path(home_dir(), fallback);
}

}  // namespace

XdgBaseDirs xdg_base_dirs() {
  return {xdg_base_dir("XDG_DATA_HOME", ".local/share"),
          xdg_base_dir("XDG_STATE_HOME", ".local/state"),
          xdg_base_dir("XDG_CONFIG_HOME", ".config"), xdg_base_dir("XDG_CACHE_HOME", ".cache")};
}

// Only the user's own "~" is expanded; "~bob/x" comes back as written.
std::string expand_user(std::string_view path) {
  if (path == "~") return home_dir();
  if (path.starts_with("~/")) return join_path(home_dir(), path.substr(2));
  return std::string(path);
}

std::string percent_encoded(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Unsigned, because a byte above 127 could be negative as a plain char and c >> 4 would index
  // outside kHex. The bytes C3 A9 become "%C3%A9"; a "%" becomes "%25", so percent_decoded gives
  // the path back.
  for (unsigned char c : path) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      text += static_cast<char>(c);
    } else {
      text += '%';
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  return text;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      decoded += text[i];
      continue;
    }
    // Both digits must be there: "%4" has size 2 and fails, "%41" has size 3 and gives 4 * 16 + 1
    // = 65, "A".
    if (i + 2 >= text.size()) return std::nullopt;
    int high = hex_digit(text[i + 1]);
    int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    decoded += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return decoded;
}

// A `name` with a leading slash does not replace `dir`: "/x" and "/y" give "/x//y".
std::string join_path(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.ends_with('/')) path += '/';
  path.append(name);
  return path;
}

// A trailing slash leaves nothing after it, so "/a/b/" gives "".
std::string base_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Links are not followed, so "/a/link/.." is "/a" wherever the link leads. "/a/./b//../c" becomes
// "/a/c", and ".." at the root is dropped.
std::string absolute_normal_path(std::string_view path) {
  std::string full;
  if (!path.starts_with('/')) {
    std::vector<char> cwd(4096);
    while (getcwd(cwd.data(), cwd.size()) == nullptr && errno == ERANGE) cwd.resize(cwd.size() * 2);
    full = cwd.data();
    full += '/';
  }
  full.append(path);

  // These views point into `full`, which must not change from here on.
  std::vector<std::string_view> parts;
  std::string_view rest = full;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string normal;
  for (std::string_view part : parts) {
    normal += '/';
    normal.append(part);
  }
  return normal.empty() ? "/" : normal;
}

std::string dir_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Goes up three levels: /Applications/Q.app/Contents/MacOS/q gives /Applications/Q.app.
std::string bundle_path(std::string_view executable) {
  return dir_name(dir_name(dir_name(absolute_normal_path(executable))));
}

namespace {

bool in_bundle(const std::string& exe) {
  std::string macos = dir_name(exe);
  std::string contents = dir_name(macos);
  return base_name(macos) == "MacOS" && base_name(contents) == "Contents" &&
         bundle_path(exe).ends_with(".app");
}

// Looks at the nearest folder only: /usr/bin/q counts, /usr/bin/tools/q does not.
bool in_bin_folder(const std::string& exe) { return base_name(dir_name(exe)) == "bin"; }

}  // namespace

bool is_packaged_build(std::string_view executable) {
  std::string exe = absolute_normal_path(executable);
  return desktop() == Desktop::kMacOS ? in_bundle(exe) : in_bin_folder(exe);
}

std::string application_path(std::string_view executable) {
  std::string exe = absolute_normal_path(executable);
  return desktop() == Desktop::kMacOS ? bundle_path(exe) : exe;
}

// An executable that is not packaged has its page beside it: /w/build/q gives /w/build/index.html.
// A packaged /usr/bin/q on Linux gives /usr/share/quillmere/index.html, so the page moves with the
// install prefix.
std::string page_file(std::string_view executable) {
  std::string exe = absolute_normal_path(executable);
  if (!is_packaged_build(exe)) return join_path(dir_name(exe), "index.html");
  if (desktop() == Desktop::kMacOS) {
    return join_path(bundle_path(exe), "Contents/Resources/index.html");
  }
  return join_path(dir_name(dir_name(exe)), "share/quillmere/index.html");
}

}  // namespace quillmere::core

// Path text and the per-user locations of the system's files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::core {

// Where things live on macOS, as written before "~" is expanded.
inline constexpr const char* STATE_FILE = "~/Library/Application Support/Quillmere/app_state.json";
// The background agent goes by the name it had before the product was named
// Quillmere: its label, its log files and its start line keep that name, so
// that an agent installed by an earlier build is found, replaced and removed
// rather than left running beside a new one.
inline constexpr const char* AGENT_NAME = "tarnwick";
inline constexpr const char* AGENT_LABEL = "com.user.tarnwick";
// On Linux the agent is the program's own service, "quillmere.service",
// with logs of that name; the names above are those of earlier builds there,
// whose files a start replaces once (UserPaths::old_*).
inline constexpr const char* LINUX_AGENT_NAME = "quillmere";

// The name the agent goes by on the running desktop: AGENT_NAME on macOS,
// LINUX_AGENT_NAME on Linux.
const char* agent_name();

// The per-user paths with "~" expanded: HOME, or the account's home directory
// from the user database when HOME is unset, empty or not absolute. On Linux they follow the XDG
// base directories ($XDG_DATA_HOME, $XDG_STATE_HOME, $XDG_CONFIG_HOME, each
// when set to an absolute path, else ~/.local/share, ~/.local/state and
// ~/.config); the comments give macOS's paths, then Linux's.
struct UserPaths {
  std::string home;
  std::string support_dir;  // ~/Library/Application Support/Quillmere; $XDG_DATA_HOME/Quillmere
  std::string state_file;   // app_state.json in support_dir (STATE_FILE expanded on macOS)
  std::string launch_agents_dir;  // ~/Library/LaunchAgents; $XDG_CONFIG_HOME/systemd/user
  std::string plist_file;  // the agent's file in it: com.user.tarnwick.plist; quillmere.service
  std::string logs_dir;    // ~/Library/Logs; $XDG_STATE_HOME/Quillmere
  std::string out_log;     // tarnwick_out.log in logs_dir; quillmere_out.log
  std::string err_log;     // tarnwick_err.log in logs_dir; quillmere_err.log
  std::string agent_lock;  // agent.lock in support_dir: held by the running agent
  // Linux only ("" on macOS):
  std::string autostart_dir;   // $XDG_CONFIG_HOME/autostart
  std::string autostart_file;  // quillmere-agent.desktop in it, where no service manager answers
  std::string own_logs_dir;    // logs_dir, a folder that holds Quillmere's logs alone
  std::string
      old_support_dir;  // ~/Library/Application Support/Quillmere, where earlier builds kept it
  std::string unit_dropin_dir;  // quillmere.service.d beside the unit: the packaged unit's settings
  // What earlier builds registered: com.user.tarnwick.service (in
  // launch_agents_dir), com.user.tarnwick.desktop (in autostart_dir) and
  // their logs tarnwick_out.log and tarnwick_err.log (in logs_dir).
  std::string old_unit_file;
  std::string old_autostart_file;
  std::string old_out_log;
  std::string old_err_log;
  // The web view's own data and cache, named after the program:
  // $XDG_DATA_HOME/quillmere and $XDG_CACHE_HOME/quillmere.
  std::string web_data_dir;
  std::string web_cache_dir;
};

// Expanded once, on first use; set_up_user_paths() expands again (tests that move HOME).
const UserPaths& user_paths();
void set_up_user_paths();

// The home directory as above.
std::string home_dir();
// The XDG base directories, read from the environment at each call: each
// variable when it holds an absolute path (made normal), else its default
// below the home directory.
struct XdgBaseDirs {
  std::string data;    // $XDG_DATA_HOME, ~/.local/share
  std::string state;   // $XDG_STATE_HOME, ~/.local/state
  std::string config;  // $XDG_CONFIG_HOME, ~/.config
  std::string cache;   // $XDG_CACHE_HOME, ~/.cache
};
XdgBaseDirs xdg_base_dirs();
// "~" or a leading "~/" replaced by the home directory; other paths unchanged.
std::string expand_user(std::string_view path);

// `dir` + "/" (unless `dir` already ends with "/") + `name`: no normalisation.
std::string join_path(std::string_view dir, std::string_view name);
// `path` with every byte but "/" and the characters a URI leaves unreserved
// (letters, digits, "-", ".", "_", "~") written as "%XX", as file URLs and
// the Trash's .trashinfo files hold paths.
std::string percent_encoded(std::string_view path);
// `text` with each "%XX" turned back into its byte; nullopt for a broken
// escape.
std::optional<std::string> percent_decoded(std::string_view text);
// The last component ("" for a path ending in "/").
std::string base_name(std::string_view path);
// Absolute (relative paths against the current directory) with "." dropped,
// ".." taking the component before it, and repeated "/" merged; no links resolved.
std::string absolute_normal_path(std::string_view path);
// Everything before the last "/" of an absolute normal path ("/" for "/x").
std::string dir_name(std::string_view path);

// The application bundle of an executable: two folders above the folder that
// holds it, normal by text (for <bundle>/Contents/MacOS/<name>, the bundle).
std::string bundle_path(std::string_view executable);
// Whether `executable` is an installed build rather than a development build
// (by its path alone): on macOS one that runs from
// <bundle>/Contents/MacOS/<name>, on Linux one that runs from <prefix>/bin/<name>.
bool is_packaged_build(std::string_view executable);
// What the installed program is, whose removal the background agent watches
// for: the bundle on macOS, the program file itself on Linux.
std::string application_path(std::string_view executable);
// The page: index.html in <bundle>/Contents/Resources (macOS) or in
// <prefix>/share/quillmere (Linux) for an installed build, beside the
// program for a development build.
std::string page_file(std::string_view executable);

}  // namespace quillmere::core

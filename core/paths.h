// Path text and the per-user locations of the system's files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::core {

// Where things live, as written before "~" is expanded.
inline constexpr const char* STATE_FILE = "~/Library/Application Support/Quillmere/app_state.json";
// The background agent goes by the name it had before the product was named
// Quillmere: its label, its log files and its start line keep that name, so
// that an agent installed by an earlier build is found, replaced and removed
// rather than left running beside a new one.
inline constexpr const char* AGENT_NAME = "tarnwick";
inline constexpr const char* AGENT_LABEL = "com.user.tarnwick";

// The per-user paths with "~" expanded: HOME, or the account's home directory
// from the user database when HOME is unset.
struct UserPaths {
  std::string home;
  std::string support_dir;        // ~/Library/Application Support/Quillmere
  std::string state_file;         // STATE_FILE expanded
  std::string launch_agents_dir;  // ~/Library/LaunchAgents
  std::string plist_file;         // ~/Library/LaunchAgents/com.user.tarnwick.plist
  std::string logs_dir;           // ~/Library/Logs
  std::string out_log;            // ~/Library/Logs/tarnwick_out.log
  std::string err_log;            // ~/Library/Logs/tarnwick_err.log
};

// Expanded once, on first use; set_up_user_paths() expands again (tests that move HOME).
const UserPaths& user_paths();
void set_up_user_paths();

// The home directory as above.
std::string home_dir();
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
// A packaged build runs from <bundle>/Contents/MacOS/<name>; anything else is a
// development build.
bool is_packaged_build(std::string_view executable);
// The page: index.html in <bundle>/Contents/Resources for a packaged build,
// beside the program for a development build.
std::string page_file(std::string_view executable);

}  // namespace quillmere::core

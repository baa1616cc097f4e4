/*
 * Checks, by exact strings, where the program looks for its own files on each desktop and how it
 * tells an installed build from a development build. Each test first sets up its surroundings with
 * scoped objects (home folder, environment variables, desktop) and only then asks for paths, since
 * user_paths() keeps what it expanded. The desktop is chosen by the test, so both layouts can be
 * checked on one system. The tables run row by row, with the row's name added to a failed check.
 */
#include "core/fs/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "core/fs/platform.h"
#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

using test::ScopedDesktop;
using test::ScopedEnv;
using test::ScopedHome;

TEST(UserPaths, MacOSKeepsEverythingInTheLibrary) {
  ScopedHome home;
  // The XDG variables mean nothing on macOS.
  ScopedEnv data("XDG_DATA_HOME", "/elsewhere/data");
  ScopedDesktop macos(Desktop::kMacOS);
  const UserPaths& p = user_paths();
  const std::string h = home.path();
  EXPECT_EQ(p.home, h);
  EXPECT_EQ(p.support_dir, h + "/Library/Application Support/Quillmere");
  EXPECT_EQ(p.state_file, h + "/Library/Application Support/Quillmere/app_state.json");
  EXPECT_EQ(p.launch_agents_dir, h + "/Library/LaunchAgents");
  EXPECT_EQ(p.plist_file, h + "/Library/LaunchAgents/com.user.tarnwick.plist");
  EXPECT_EQ(p.logs_dir, h + "/Library/Logs");
  EXPECT_EQ(p.out_log, h + "/Library/Logs/tarnwick_out.log");
  EXPECT_EQ(p.err_log, h + "/Library/Logs/tarnwick_err.log");
  EXPECT_EQ(p.agent_lock, h + "/Library/Application Support/Quillmere/agent.lock");
  EXPECT_EQ(p.autostart_dir, "");
  EXPECT_EQ(p.autostart_file, "");
  EXPECT_EQ(p.own_logs_dir, "");
  EXPECT_EQ(p.old_support_dir, "");
}

TEST(UserPaths, LinuxFollowsTheXdgBaseDirectories) {
  ScopedHome home;
  const std::string h = home.path();
  // An unset variable (nullopt) and one set to an empty string are separate inputs here, though
  // both must lead to the default folder.
  struct Case {
    const char* name;
    std::optional<std::string> data, state, config;
    std::string wanted_data, wanted_state, wanted_config;
  };
  // In the third row "/d//data/./x/.." becomes "/d/data": the double slash merges, "." is dropped
  // and ".." takes "x" with it. "/d/state/" only loses its last slash. The default paths are built
  // from `h`, so the temporary home must exist before this table.
  const Case kCases[] = {
      {"unset: below the home folder", std::nullopt, std::nullopt, std::nullopt,
       h + "/.local/share", h + "/.local/state", h + "/.config"},
      {"set", "/d/data", "/d/state", "/d/config", "/d/data", "/d/state", "/d/config"},
      {"set, made normal", "/d//data/./x/..", "/d/state/", "/d/config", "/d/data", "/d/state",
       "/d/config"},
      // Relative and empty values are invalid and ignored.
      {"relative or empty", "data", "", "./config", h + "/.local/share", h + "/.local/state",
       h + "/.config"},
  };
  for (const Case& c : kCases) {
    ScopedEnv data("XDG_DATA_HOME", c.data);
    ScopedEnv state("XDG_STATE_HOME", c.state);
    ScopedEnv config("XDG_CONFIG_HOME", c.config);
    // Chosen after the three variables and anew in each round: the paths must be expanded from
    // this row's values, not kept from the row before.
    ScopedDesktop linux_desktop(Desktop::kLinux);
    const UserPaths& p = user_paths();
    EXPECT_EQ(p.home, h) << c.name;
    EXPECT_EQ(p.support_dir, c.wanted_data + "/Quillmere") << c.name;
    EXPECT_EQ(p.state_file, c.wanted_data + "/Quillmere/app_state.json") << c.name;
    EXPECT_EQ(p.agent_lock, c.wanted_data + "/Quillmere/agent.lock") << c.name;
    EXPECT_EQ(p.launch_agents_dir, c.wanted_config + "/systemd/user") << c.name;
    EXPECT_EQ(p.plist_file, c.wanted_config + "/systemd/user/quillmere.service") << c.name;
    EXPECT_EQ(p.unit_dropin_dir, c.wanted_config + "/systemd/user/quillmere.service.d") << c.name;
    // The files of earlier builds are looked for in the same folders as today's, under the old
    // name; a changed folder here would leave them unfound.
    EXPECT_EQ(p.old_unit_file, c.wanted_config + "/systemd/user/com.user.tarnwick.service")
        << c.name;
    EXPECT_EQ(p.logs_dir, c.wanted_state + "/Quillmere") << c.name;
    EXPECT_EQ(p.out_log, c.wanted_state + "/Quillmere/quillmere_out.log") << c.name;
    EXPECT_EQ(p.err_log, c.wanted_state + "/Quillmere/quillmere_err.log") << c.name;
    EXPECT_EQ(p.old_out_log, c.wanted_state + "/Quillmere/tarnwick_out.log") << c.name;
    EXPECT_EQ(p.old_err_log, c.wanted_state + "/Quillmere/tarnwick_err.log") << c.name;
    EXPECT_EQ(p.autostart_dir, c.wanted_config + "/autostart") << c.name;
    EXPECT_EQ(p.autostart_file, c.wanted_config + "/autostart/quillmere-agent.desktop") << c.name;
    EXPECT_EQ(p.old_autostart_file, c.wanted_config + "/autostart/com.user.tarnwick.desktop")
        << c.name;
    EXPECT_EQ(p.own_logs_dir, c.wanted_state + "/Quillmere") << c.name;
    // Unlike the other old paths, this one hangs from the home folder, so it stays the same even
    // in the rows that set XDG_DATA_HOME.
    EXPECT_EQ(p.old_support_dir, h + "/Library/Application Support/Quillmere") << c.name;
    // Lower case, unlike support_dir: on a case-sensitive file system "quillmere" and "Quillmere"
    // are two folders side by side.
    EXPECT_EQ(p.web_data_dir, c.wanted_data + "/quillmere") << c.name;
    // The rows give no cache folder, so each expects the default below the home folder.
    EXPECT_EQ(p.web_cache_dir, h + "/.cache/quillmere") << c.name;
  }
}

// A HOME that names no folder (unset, empty, relative) is not taken as the
// home: the user database says where it is, so the real home is never
// mistaken for a folder inside the working folder, nor the working folder
// for the home.
TEST(UserPaths, AHomeThatIsNoPathFallsBackToTheUserDatabase) {
  // getpwuid_r puts the entry's strings in this buffer and `entry` only points into it, so it must
  // live until pw_dir is copied.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  ASSERT_EQ(getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found), 0);
  // A user without an entry also gives result 0, with `found` left null; stopping here keeps the
  // next line from reading through it.
  ASSERT_NE(found, nullptr);
  const std::string account_home = found->pw_dir;
  struct Case {
    const char* name;
    std::optional<std::string> home;
  };
  const Case kCases[] = {
      {"unset", std::nullopt},
      {"empty", ""},
      {"relative", "somewhere"},
      {"a dot", "."},
  };
  for (const Case& c : kCases) {
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(home_dir(), account_home) << c.name;
    EXPECT_EQ(expand_user("~/Downloads"), account_home + "/Downloads") << c.name;
    // Cleared because an absolute value inherited from the environment would win over the default
    // that this check expects below the account's home.
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    EXPECT_EQ(xdg_base_dirs().data, account_home + "/.local/share") << c.name;
  }
}

TEST(InstalledBuild, EachDesktopHasItsOwnLayout) {
  struct Case {
    const char* name;
    Desktop desktop;
    const char* executable;
    bool installed;
    const char* application;  // checked where the application is watched
    const char* page;
  };
  // The same kind of path is judged by desktop: a program in a bin folder is installed on Linux
  // but a development build on macOS, and a bundle the reverse. For "/opt/q/lib/../bin/quillmere"
  // the ".." is resolved first, giving the prefix "/opt/q" and so the page in
  // "/opt/q/share/quillmere".
  const Case kCases[] = {
      {"macOS bundle", Desktop::kMacOS, "/Applications/Quillmere.app/Contents/MacOS/Quillmere",
       true, "/Applications/Quillmere.app",
       "/Applications/Quillmere.app/Contents/Resources/index.html"},
      {"macOS development build", Desktop::kMacOS, "/src/build/quillmere", false, "",
       "/src/build/index.html"},
      {"macOS, a program in a bin folder", Desktop::kMacOS, "/usr/local/bin/quillmere", false, "",
       "/usr/local/bin/index.html"},
      {"Linux, installed in /usr", Desktop::kLinux, "/usr/bin/quillmere", true,
       "/usr/bin/quillmere", "/usr/share/quillmere/index.html"},
      {"Linux, installed in a home folder", Desktop::kLinux, "/home/a/.local/bin/quillmere", true,
       "/home/a/.local/bin/quillmere", "/home/a/.local/share/quillmere/index.html"},
      {"Linux, reached through '..'", Desktop::kLinux, "/opt/q/lib/../bin/quillmere", true,
       "/opt/q/bin/quillmere", "/opt/q/share/quillmere/index.html"},
      {"Linux development build", Desktop::kLinux, "/src/build/quillmere", false,
       "/src/build/quillmere", "/src/build/index.html"},
      {"Linux, an application bundle", Desktop::kLinux,
       "/src/build/Quillmere.app/Contents/MacOS/Quillmere", false,
       "/src/build/Quillmere.app/Contents/MacOS/Quillmere",
       "/src/build/Quillmere.app/Contents/MacOS/index.html"},
  };
  for (const Case& c : kCases) {
    ScopedDesktop desktop(c.desktop);
    EXPECT_EQ(is_packaged_build(c.executable), c.installed) << c.name;
    // On Linux the application is the program file itself, installed or not, so every Linux row is
    // checked. The macOS development rows have no bundle to name and are passed over.
    if (c.desktop == Desktop::kLinux || c.installed) {
      EXPECT_EQ(application_path(c.executable), c.application) << c.name;
    }
    EXPECT_EQ(page_file(c.executable), c.page) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::core

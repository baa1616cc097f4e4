#include "core/gate/folder_refusal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/fs/file_util.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

const RefusalPlaces kMara{"/Users/mara",
                          "/Users/mara/Library/Application Support/Quillmere",
                          "/Users/mara/Library/LaunchAgents/com.user.tarnwick.plist",
                          "macos",
                          "",
                          ""};
const RefusalPlaces kMaraOnLinux{"/home/mara",
                                 "/home/mara/.local/share/Quillmere",
                                 "/home/mara/.config/systemd/user/com.user.tarnwick.service",
                                 "linux",
                                 "/home/mara/.local/state/Quillmere",
                                 "/home/mara/.config/autostart/com.user.tarnwick.desktop"};

TEST(FolderRefusal, RefusesWhatHoldsTheSystemYourFilesOrQuillmeresOwn) {
  struct Case {
    const RefusalPlaces& places;
    const char* path;
    std::optional<std::string> real_path;
    const char* reason;
    const char* advice;
  };
  const char* const kOwnFolder =
      "Quillmere never cleans its own folder. Choose a folder of your own, such as Downloads.";
  const Case kCases[] = {
      {kMara, "/", std::nullopt, "it holds the whole system and everyone’s files",
       "Choose a folder of your own, such as Downloads."},
      {kMara, "/Users/mara", std::nullopt, "it is your home folder, which holds all your files",
       "Choose a folder inside it, such as Downloads."},
      {kMara, "/Users/mara/", std::nullopt, "it is your home folder, which holds all your files",
       "Choose a folder inside it, such as Downloads."},
      {kMara, "/Users/mara/Downloads/../../mara", std::nullopt,
       "it is your home folder, which holds all your files",
       "Choose a folder inside it, such as Downloads."},
      {kMara, "/Volumes/Data/link", "/Users/mara",
       "it is your home folder, which holds all your files",
       "Choose a folder inside it, such as Downloads."},
      {kMara, "/Users", std::nullopt, "it holds your home folder",
       "Choose a folder inside your home folder, such as Downloads."},
      {kMara, "/System/Library", std::nullopt, "it belongs to the system",
       "Quillmere cleans only your own folders. Choose a folder of your own, such as Downloads."},
      {kMara, "/Applications", std::nullopt, "it belongs to the system",
       "Quillmere cleans only your own folders. Choose a folder of your own, such as Downloads."},
      {kMara, "/usr/local/lib", std::nullopt, "it belongs to the system",
       "Quillmere cleans only your own folders. Choose a folder of your own, such as Downloads."},
      {kMara, "/Users/mara/Library", std::nullopt,
       "it holds the settings and data of your apps, Quillmere’s own among them",
       "Choose one folder inside it, such as Caches."},
      {kMara, "/Users/mara/Library/Application Support", std::nullopt,
       "it holds Quillmere’s own settings", "Choose one folder inside it other than Quillmere’s."},
      {kMara, "/Users/mara/Library/Application Support/Quillmere", std::nullopt,
       "Quillmere keeps its own settings there", kOwnFolder},
      {kMara, "/Users/mara/Library/Application Support/Quillmere/x", std::nullopt,
       "Quillmere keeps its own settings there", kOwnFolder},
      {kMara, "/Users/mara/Library/LaunchAgents", std::nullopt,
       "it holds Quillmere’s background agent",
       "Quillmere does not clean the folder of background agents. Choose a folder of your own, "
       "such as Downloads."},
      // On Linux: Quillmere's folders and the folders that hold them.
      {kMaraOnLinux, "/home/mara/.local/share/Quillmere", std::nullopt,
       "Quillmere keeps its own settings there", kOwnFolder},
      {kMaraOnLinux, "/home/mara/.local/share/Quillmere/agent.lock", std::nullopt,
       "Quillmere keeps its own settings there", kOwnFolder},
      {kMaraOnLinux, "/home/mara/.local/state/Quillmere", std::nullopt,
       "Quillmere keeps its logs there", kOwnFolder},
      {kMaraOnLinux, "/home/mara/.local/share", std::nullopt, "it holds Quillmere’s own settings",
       "Choose one folder inside it other than Quillmere’s."},
      {kMaraOnLinux, "/home/mara/.local/state", std::nullopt, "it holds Quillmere’s logs",
       "Choose one folder inside it other than Quillmere’s."},
      {kMaraOnLinux, "/home/mara/.local", std::nullopt, "it holds Quillmere’s own settings",
       "Choose one folder inside it other than “share” and “state”."},
      {kMaraOnLinux, "/home/mara/.config/systemd/user", std::nullopt,
       "it holds Quillmere’s background agent",
       "Quillmere does not clean the folder of background agents. Choose a folder of your own, "
       "such as Downloads."},
      {kMaraOnLinux, "/home/mara/.config/systemd", std::nullopt,
       "it holds Quillmere’s background agent", "Choose one folder inside it other than “user”."},
      {kMaraOnLinux, "/home/mara/.config/autostart", std::nullopt,
       "it holds the programs that start when you log in, Quillmere’s background agent among them",
       "Quillmere does not clean the folder of programs started at login. Choose a folder of your "
       "own, such as Downloads."},
      {kMaraOnLinux, "/home/mara/.config", std::nullopt, "it holds Quillmere’s background agent",
       "Choose one folder inside it other than “autostart” and “systemd”."},
  };
  for (const Case& c : kCases) {
    std::optional<Refusal> refusal = folder_refusal(c.path, c.real_path, c.places);
    ASSERT_TRUE(refusal) << c.path;
    EXPECT_EQ(refusal->reason, c.reason) << c.path;
    EXPECT_EQ(refusal->advice, c.advice) << c.path;
  }
}

TEST(FolderRefusal, AcceptsTheFoldersInsideThem) {
  struct Case {
    const RefusalPlaces& places;
    const char* path;
  };
  const Case kCases[] = {
      {kMara, "/Users/mara/Downloads"},
      {kMara, "/Users/mara/Library/Caches"},
      {kMara, "/Users/mara/Library/Application Support/Other"},
      {kMara, "/Users/mara/Library/Logs"},
      {kMara, "/Volumes/USB"},
      {kMara, "/tmp/build"},
      {kMara, "/Users/maragold"},
      // On Linux: other apps' folders beside Quillmere's, and ~/Library,
      // which holds nothing of Quillmere's there.
      {kMaraOnLinux, "/home/mara/.local/share/Other"},
      {kMaraOnLinux, "/home/mara/.local/state/Other"},
      {kMaraOnLinux, "/home/mara/.config/Other"},
      {kMaraOnLinux, "/home/mara/.cache"},
      {kMaraOnLinux, "/home/mara/Library"},
      {kMaraOnLinux, "/home/mara/.local/bin"},
  };
  for (const Case& c : kCases) {
    EXPECT_FALSE(folder_refusal(c.path, std::string(c.path), c.places)) << c.path;
  }
}

TEST(FolderRefusal, KnowsTheSystemFoldersOfEachPlatform) {
  RefusalPlaces linux_places{"/home/mara", "", "", "linux", "", ""};
  RefusalPlaces macos_places{"/Users/mara", "", "", "macos", "", ""};
  EXPECT_EQ(folder_refusal("/proc/1", std::nullopt, linux_places)->reason,
            "it belongs to the system");
  EXPECT_EQ(folder_refusal("/usr/share", std::nullopt, linux_places)->reason,
            "it belongs to the system");
  EXPECT_EQ(folder_refusal("/home", std::nullopt, linux_places)->reason,
            "it holds your home folder");
  EXPECT_FALSE(folder_refusal("/proc/1", std::nullopt, macos_places));
  EXPECT_FALSE(folder_refusal("/run/media/mara/USB", std::nullopt, linux_places));
}

// A folder is refused for what it is, not for the path it is reached by: a
// bind mount of the home folder, of a folder above it, of the state or logs
// folder, of a folder of the system, or any folder reached through one, is
// refused as the original is, and a folder inside the home folder stays
// allowed by any path. Each mount is made in a child with a mount namespace
// of its own.
TEST(FolderRefusal, KnowsAFolderByWhatItIsNotByItsPath) {
  test::TempTree tree;
  for (const char* folder :
       {"home/Downloads", "home/.local/share/Quillmere/kept", "home/.local/state/Quillmere",
        "home/.config/systemd/user", "home/.config/autostart", "alias"}) {
    tree.dir(folder);
  }
  const RefusalPlaces places{tree.path("home"),
                             tree.path("home/.local/share/Quillmere"),
                             tree.path("home/.config/systemd/user/com.user.tarnwick.service"),
                             "linux",
                             tree.path("home/.local/state/Quillmere"),
                             tree.path("home/.config/autostart/com.user.tarnwick.desktop")};
  struct Case {
    const char* name;
    std::string source;  // mounted at "alias"
    const char* below;   // the folder asked about, below "alias"
    const char* reason;  // nullptr: it may be watched
  };
  const Case kCases[] = {
      {"the home folder", tree.path("home"), "",
       "it is your home folder, which holds all your files"},
      {"a folder inside it", tree.path("home"), "Downloads", nullptr},
      {"the folder above the state folder through it", tree.path("home"), ".local/share",
       "it holds Quillmere’s own settings"},
      {"the state folder through it", tree.path("home"), ".local/share/Quillmere",
       "Quillmere keeps its own settings there"},
      {"the state folder", tree.path("home/.local/share/Quillmere"), "",
       "Quillmere keeps its own settings there"},
      {"a folder inside the state folder", tree.path("home/.local/share/Quillmere"), "kept",
       "Quillmere keeps its own settings there"},
      {"the logs folder", tree.path("home/.local/state/Quillmere"), "",
       "Quillmere keeps its logs there"},
      {"the folder above the agent's", tree.path("home/.config"), "",
       "it holds Quillmere’s background agent"},
      {"the autostart folder", tree.path("home/.config/autostart"), "",
       "it holds the programs that start when you log in, Quillmere’s background agent among "
       "them"},
      {"a folder that holds the home folder", tree.root(), "", "it holds your home folder"},
      {"a folder of the system", "/usr", "", "it belongs to the system"},
      {"a folder inside one", "/usr", "share", "it belongs to the system"},
      {"the top of the system", "/", "", "it holds the whole system and everyone’s files"},
  };
  for (const Case& c : kCases) {
    const std::string folder = core::join_path(tree.path("alias"), c.below);
    std::string answer = test::run_with_bind_mount(c.source, tree.path("alias"), [&] {
      std::optional<Refusal> refused = folder_refusal(folder, real_path(folder), places);
      return refused ? refused->reason : std::string("allowed");
    });
    if (answer.starts_with("skip: ")) GTEST_SKIP() << answer;
    EXPECT_EQ(answer, c.reason ? c.reason : "allowed") << c.name;
  }
}

// A HOME that names no folder (empty, relative) is not taken for the home:
// the home folder from the user database is refused as the home folder.
TEST(FolderRefusal, AHomeThatIsNoPathLeavesTheRealHomeRefused) {
  test::TempTree tree;
  test::ScopedEnv data("XDG_DATA_HOME", tree.path("data"));
  test::ScopedEnv state("XDG_STATE_HOME", tree.path("state"));
  test::ScopedEnv config("XDG_CONFIG_HOME", tree.path("config"));
  test::ScopedDesktop linux_desktop(Desktop::kLinux);
  const std::string account_home = [] {
    test::ScopedEnv unset("HOME", std::nullopt);
    return home_dir();
  }();
  for (const char* home : {"", "relative", "."}) {
    test::ScopedEnv scoped("HOME", home);
    set_up_user_paths();
    std::optional<Refusal> refused = folder_refusal(account_home);
    ASSERT_TRUE(refused) << "HOME=" << home;
    EXPECT_EQ(refused->reason, "it is your home folder, which holds all your files")
        << "HOME=" << home;
  }
  set_up_user_paths();
}

TEST(FolderRefusal, RefusalText) {
  EXPECT_EQ(refusal_text("/home/mara", {"it is your home folder, which holds all your files",
                                        "Choose a folder inside it, such as Downloads."}),
            "Quillmere does not clean /home/mara: it is your home folder, which holds all your "
            "files. Choose a folder inside it, such as Downloads.");
}

}  // namespace
}  // namespace quillmere::core

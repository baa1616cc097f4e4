#include "core/gate/folder_refusal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

TEST(FolderRefusal, RefusalText) {
  EXPECT_EQ(refusal_text("/home/mara", {"it is your home folder, which holds all your files",
                                        "Choose a folder inside it, such as Downloads."}),
            "Quillmere does not clean /home/mara: it is your home folder, which holds all your "
            "files. Choose a folder inside it, such as Downloads.");
}

}  // namespace
}  // namespace quillmere::core

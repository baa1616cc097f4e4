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
    const char* path;
    std::optional<std::string> real_path;
    const char* reason;
    const char* advice;
  };
  const Case kCases[] = {
      {"/", std::nullopt, "it holds the whole system and everyone’s files",
       "Choose a folder of your own, such as Downloads."},
      {"/Users/mara", std::nullopt, "it is your home folder, which holds all your files",
       "Choose a folder inside it, such as Downloads."},
      {"/Users/mara/", std::nullopt, "it is your home folder, which holds all your files",
       "Choose a folder inside it, such as Downloads."},
      {"/Users/mara/Downloads/../../mara", std::nullopt,
       "it is your home folder, which holds all your files",
       "Choose a folder inside it, such as Downloads."},
      {"/Volumes/Data/link", "/Users/mara", "it is your home folder, which holds all your files",
       "Choose a folder inside it, such as Downloads."},
      {"/Users", std::nullopt, "it holds your home folder",
       "Choose a folder inside your home folder, such as Downloads."},
      {"/System/Library", std::nullopt, "it belongs to the system",
       "Quillmere cleans only your own folders. Choose a folder of your own, such as Downloads."},
      {"/Applications", std::nullopt, "it belongs to the system",
       "Quillmere cleans only your own folders. Choose a folder of your own, such as Downloads."},
      {"/usr/local/lib", std::nullopt, "it belongs to the system",
       "Quillmere cleans only your own folders. Choose a folder of your own, such as Downloads."},
      {"/Users/mara/Library", std::nullopt,
       "it holds the settings and data of your apps, Quillmere’s own among them",
       "Choose one folder inside it, such as Caches."},
      {"/Users/mara/Library/Application Support", std::nullopt, "it holds Quillmere’s own settings",
       "Choose one folder inside it other than Quillmere’s."},
      {"/Users/mara/Library/Application Support/Quillmere", std::nullopt,
       "Quillmere keeps its own settings there",
       "Quillmere never cleans its own folder. Choose a folder of your own, such as Downloads."},
      {"/Users/mara/Library/Application Support/Quillmere/x", std::nullopt,
       "Quillmere keeps its own settings there",
       "Quillmere never cleans its own folder. Choose a folder of your own, such as Downloads."},
      {"/Users/mara/Library/LaunchAgents", std::nullopt, "it holds Quillmere’s background agent",
       "Quillmere does not clean the folder of background agents. Choose a folder of your own, "
       "such as Downloads."},
  };
  for (const Case& c : kCases) {
    std::optional<Refusal> refusal = folder_refusal(c.path, c.real_path, kMara);
    ASSERT_TRUE(refusal) << c.path;
    EXPECT_EQ(refusal->reason, c.reason) << c.path;
    EXPECT_EQ(refusal->advice, c.advice) << c.path;
  }
}

TEST(FolderRefusal, OnLinuxRefusesQuillmeresFoldersAndTheFoldersThatHoldThem) {
  struct Case {
    const char* path;
    const char* reason;
    const char* advice;
  };
  const char* const kOwnFolder =
      "Quillmere never cleans its own folder. Choose a folder of your own, such as Downloads.";
  const Case kCases[] = {
      {"/home/mara/.local/share/Quillmere", "Quillmere keeps its own settings there", kOwnFolder},
      {"/home/mara/.local/share/Quillmere/agent.lock", "Quillmere keeps its own settings there",
       kOwnFolder},
      {"/home/mara/.local/state/Quillmere", "Quillmere keeps its logs there", kOwnFolder},
      {"/home/mara/.local/share", "it holds Quillmere’s own settings",
       "Choose one folder inside it other than Quillmere’s."},
      {"/home/mara/.local/state", "it holds Quillmere’s logs",
       "Choose one folder inside it other than Quillmere’s."},
      {"/home/mara/.local", "it holds Quillmere’s own settings",
       "Choose one folder inside it other than “share” and “state”."},
      {"/home/mara/.config/systemd/user", "it holds Quillmere’s background agent",
       "Quillmere does not clean the folder of background agents. Choose a folder of your own, "
       "such as Downloads."},
      {"/home/mara/.config/systemd", "it holds Quillmere’s background agent",
       "Choose one folder inside it other than “user”."},
      {"/home/mara/.config/autostart",
       "it holds the programs that start when you log in, Quillmere’s background agent among them",
       "Quillmere does not clean the folder of programs started at login. Choose a folder of your "
       "own, such as Downloads."},
      {"/home/mara/.config", "it holds Quillmere’s background agent",
       "Choose one folder inside it other than “autostart” and “systemd”."},
  };
  for (const Case& c : kCases) {
    std::optional<Refusal> refusal = folder_refusal(c.path, std::nullopt, kMaraOnLinux);
    ASSERT_TRUE(refusal) << c.path;
    EXPECT_EQ(refusal->reason, c.reason) << c.path;
    EXPECT_EQ(refusal->advice, c.advice) << c.path;
  }
  // Beside them: other apps' folders, and ~/Library, which holds nothing of
  // Quillmere's on Linux.
  for (const char* path : {"/home/mara/.local/share/Other", "/home/mara/.local/state/Other",
                           "/home/mara/.config/Other", "/home/mara/.cache", "/home/mara/Library",
                           "/home/mara/.local/bin"}) {
    EXPECT_FALSE(folder_refusal(path, std::string(path), kMaraOnLinux)) << path;
  }
}

TEST(FolderRefusal, AcceptsTheFoldersInsideThem) {
  for (const char* path :
       {"/Users/mara/Downloads", "/Users/mara/Library/Caches",
        "/Users/mara/Library/Application Support/Other", "/Users/mara/Library/Logs", "/Volumes/USB",
        "/tmp/build", "/Users/maragold"}) {
    EXPECT_FALSE(folder_refusal(path, std::string(path), kMara)) << path;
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

/*
 * Runs move_old_state_folder() against temporary home folders and compares both the line it prints
 * and what is on disk afterwards. The tests walk tables of cases: a ScopedHome comes first, then
 * the desktop override, then the folders and files of the case, and then migrate(). That order
 * matters, since user_paths() has to see the overrides when the move asks it for the old and the
 * new place. Inode numbers tell a renamed folder from a copied one.
 */
#include "core/store/migration.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

using test::ScopedDesktop;
using test::ScopedEnv;
using test::ScopedHome;

// Relative to the home folder. The macOS case below uses the same place as the current state
// folder.
constexpr const char* kOld = "Library/Application Support/Quillmere";

// The state of an installation, as an earlier build left it on Linux.
void make_old_folder(ScopedHome& home) {
  home.tree().file(std::string(kOld) + "/app_state.json", 0, "{\"folders\": []}");
  home.tree().file(std::string(kOld) + "/history.jsonl", 0, "{\"action\": \"deleted\"}\n");
  // A dot file, so that a move which goes by the visible names would be caught: the name lists
  // below expect it.
  home.tree().file(std::string(kOld) + "/.hidden", 0, "x");
}

// Uses lstat, so a link to a folder does not count as a folder; a missing path gives false.
bool is_folder(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Returns what the move printed, with the closing newline, or an empty string when it stayed
// silent.
std::string migrate() {
  return test::capture_stdout([] { move_old_state_folder(); });
}

TEST(MoveOldStateFolder, MovesTheWholeFolderOnceAndSaysSo) {
  struct Case {
    const char* name;
    std::optional<std::string> data_home;  // relative to the home folder
    std::string new_dir;                   // relative to the home folder
  };
  const Case kCases[] = {
      {"to the default place", std::nullopt, ".local/share/Quillmere"},
      {"to XDG_DATA_HOME, made with its parents", "data/home", "data/home/Quillmere"},
  };
  for (const Case& c : kCases) {
    ScopedHome home;
    // The table holds a path relative to the home folder, which is known only here; XDG_DATA_HOME
    // has to be absolute. Without a value the state folder is expected under .local/share.
    std::optional<std::string> data_home;
    if (c.data_home) data_home = home.tree().path(*c.data_home);
    ScopedEnv data("XDG_DATA_HOME", data_home);
    ScopedDesktop linux_desktop(Desktop::kLinux);
    make_old_folder(home);
    const std::string old_dir = home.tree().path(kOld);
    const std::string new_dir = home.tree().path(c.new_dir);
    // Stops the test at once: if the overrides had not taken hold, the checks below would look at
    // the wrong folder.
    ASSERT_EQ(user_paths().support_dir, new_dir) << c.name;
    struct stat before;
    ASSERT_EQ(::stat(old_dir.c_str(), &before), 0);

    EXPECT_EQ(migrate(), "Moved the state folder from " + old_dir + " to " + new_dir + ".\n")
        << c.name;
    EXPECT_FALSE(home.tree().exists(kOld)) << c.name;
    // The same folder, renamed: nothing copied, nothing left out.
    struct stat after;
    ASSERT_EQ(::stat(new_dir.c_str(), &after), 0) << c.name;
    // A rename keeps the inode number. A copy made while the old folder still exists would have to
    // get another one.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
    EXPECT_EQ(test::names_in(new_dir),
              (std::vector<std::string>{".hidden", "app_state.json", "history.jsonl"}))
        << c.name;
    // Read through user_paths(), which shows that the state file now lies where the program looks
    // for it.
    EXPECT_EQ(test::read_file(user_paths().state_file), "{\"folders\": []}") << c.name;
    // The folders around the old one stay.
    EXPECT_TRUE(is_folder(home.tree().path("Library/Application Support"))) << c.name;

    // Once only: the next start finds nothing to move.
    EXPECT_EQ(migrate(), "") << c.name;
  }
}

TEST(MoveOldStateFolder, NeverMovesOverAnExistingFolder) {
  struct Case {
    const char* name;
    std::function<void(ScopedHome&)> make_new;
  };
  // These cases end at the lstat of the new path, which asks whether something is there and not
  // what it is, so a plain file blocks the move just as a folder does.
  const Case kCases[] = {
      {"a new folder with a state file",
       [](ScopedHome& home) {
         home.tree().file(".local/share/Quillmere/app_state.json", 0, "{\"new\": true}");
       }},
      // A plain rename would replace an empty folder.
      {"an empty new folder", [](ScopedHome& home) { home.tree().dir(".local/share/Quillmere"); }},
      {"a file in its place",
       [](ScopedHome& home) { home.tree().file(".local/share/Quillmere", 0, "x"); }},
  };
  for (const Case& c : kCases) {
    ScopedHome home;
    ScopedDesktop linux_desktop(Desktop::kLinux);
    make_old_folder(home);
    c.make_new(home);
    // Taken before the move for the comparison below, which covers the names in the new place and
    // not their contents.
    const std::vector<std::string> new_before = test::names_in(user_paths().support_dir);
    const std::string expected = "Left the old state folder " + home.tree().path(kOld) +
                                 " as it is: " + user_paths().support_dir + " exists already.\n";
    EXPECT_EQ(migrate(), expected) << c.name;
    EXPECT_EQ(test::names_in(home.tree().path(kOld)),
              (std::vector<std::string>{".hidden", "app_state.json", "history.jsonl"}))
        << c.name;
    EXPECT_EQ(test::names_in(user_paths().support_dir), new_before) << c.name;
    // Said again at every start, while both are there.
    EXPECT_EQ(migrate(), expected) << c.name;
  }
}

TEST(MoveOldStateFolder, WhatCannotBeMovedStaysAndIsReported) {
  struct Case {
    const char* name;
    std::function<void(ScopedHome&)> make;
    std::string error;  // after "Failed to move the state folder from {old} to {new}: ", @ the home
  };
  const Case kCases[] = {
      {"a file where the old folder was", [](ScopedHome& home) { home.tree().file(kOld, 0, "x"); },
       "it is not a folder"},
      {"a link to a folder where the old folder was",
       [](ScopedHome& home) {
         // The link leads to a real folder, so a check that followed links would accept it and
         // move the link. The lstat in the move sees the link itself.
         home.tree().dir("elsewhere");
         home.tree().link(kOld, home.tree().path("elsewhere"));
       },
       "it is not a folder"},
      {"the new place's parent cannot be made",
       [](ScopedHome& home) {
         make_old_folder(home);
         // With .local a file, lstat of .local/share/Quillmere fails with ENOTDIR, which does not
         // count as an existing new folder. The move goes on to make the parent, and that is where
         // the expected mkdir error comes from.
         home.tree().file(".local", 0, "not a folder");
       },
       "mkdir(@/.local/share): Not a directory"},
  };
  for (const Case& c : kCases) {
    ScopedHome home;
    ScopedDesktop linux_desktop(Desktop::kLinux);
    c.make(home);
    const std::string old_dir = home.tree().path(kOld);
    struct stat before;
    // Uses lstat because the old place is a link in one case: the inode compared below must be the
    // link's own, not that of its target.
    ASSERT_EQ(::lstat(old_dir.c_str(), &before), 0) << c.name;
    EXPECT_EQ(migrate(), "Failed to move the state folder from " + old_dir + " to " +
                             user_paths().support_dir + ": " +
                             test::with_root(c.error, home.path()) + "\n")
        << c.name;
    struct stat after;
    ASSERT_EQ(::lstat(old_dir.c_str(), &after), 0) << c.name;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name;
  }
}

TEST(MoveOldStateFolder, NothingToDoSaysNothing) {
  struct Case {
    const char* name;
    Desktop desktop;
    bool new_folder;
  };
  const Case kCases[] = {
      {"Linux, no folder at all", Desktop::kLinux, false},
      {"Linux, only the new folder", Desktop::kLinux, true},
      {"macOS, where the old place is the place", Desktop::kMacOS, false},
  };
  for (const Case& c : kCases) {
    ScopedHome home;
    ScopedDesktop desktop(c.desktop);
    // The old folder is really there in this case, so silence shows that the move stopped at its
    // first check, the empty old path; going on with this folder would have printed a line.
    if (c.desktop == Desktop::kMacOS) make_old_folder(home);
    if (c.new_folder) home.tree().file(".local/share/Quillmere/app_state.json", 0, "{}");
    EXPECT_EQ(migrate(), "") << c.name;
    if (c.desktop == Desktop::kMacOS) {
      EXPECT_TRUE(is_folder(user_paths().support_dir)) << c.name;
    }
    // Holds in both directions: a silent run neither creates the new folder on the way nor removes
    // one that was there.
    EXPECT_EQ(home.tree().exists(".local/share/Quillmere"), c.new_folder) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::core

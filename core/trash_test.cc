// Moving entries of a watched folder to the home Trash and putting them back
// (the freedesktop.org layout: files/ and info/*.trashinfo).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "core/removal.h"
#include "core/test_util.h"

namespace quillmere::core {
namespace {

using test::ScopedHome;
using test::TempTree;

std::string trash_dir(const ScopedHome& home) { return home.path() + "/.local/share/Trash"; }

// An unreadable path or a non-link gives "". readlink writes no terminating NUL, so the string is
// built from the returned length.
std::string link_target(const std::string& path) {
  char buffer[4096];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? "" : std::string(buffer, n);
}

TEST(TrashTest, MovesToTheHomeTrash) {
  struct Case {
    const char* name;
    std::vector<test::TreeEntry> tree;
    std::vector<const char*> targets;  // trashed in turn
    // Passed to trash_below as the kind the caller expects. The last case passes false for a real
    // directory and expects kFailed.
    bool folder;
    Removal result;                 // of the last one
    // An empty name also selects the branch that expects info/ and files/ to hold nothing.
    const char* in_trash;           // its name in files/ ("" for none)
    // "/sub/a b%" is expected as "/sub/a%20b%25". The root in front of it is compared unencoded,
    // so its path must hold no character that needs encoding.
    const char* encoded;            // its Path= after the watched folder
    std::vector<const char*> kept;  // still in the watched folder
  };
  const Case kCases[] = {
      {"file with a blank and a percent sign",
       {{"sub/a b%", 'f'}},
       {"sub/a b%"},
       false,
       Removal::kRemoved,
       "a b%",
       "/sub/a%20b%25",
       {"sub"}},
      {"folder with hidden entries goes whole",
       {{"d/.hidden/x", 'f'}, {"d/y", 'f'}},
       {"d"},
       true,
       Removal::kRemoved,
       "d",
       "/d",
       {}},
      {"a link goes as the link",
       {{"outside/x", 'f'}, {"l", 'l', 0, "outside"}},
       {"l"},
       false,
       Removal::kRemoved,
       "l",
       "/l",
       {"outside/x"}},
      {"same name twice gets a unique name",
       {{"one/a", 'f'}, {"two/a", 'f'}},
       {"one/a", "two/a"},
       false,
       Removal::kRemoved,
       "a.2",
       "/two/a",
       {}},
      {"a link on the way is not followed",
       {{"real/x", 'f'}, {"via", 'l', 0, "real"}},
       {"via/x"},
       false,
       Removal::kFailed,
       "",
       "",
       {"real/x", "via"}},
      {"a folder where a file was listed stays",
       {{"f/x", 'f'}},
       {"f"},
       false,
       Removal::kFailed,
       "",
       "",
       {"f/x"}},
  };
  for (const Case& c : kCases) {
    // A new home for each case keeps names from piling up: a leftover entry would break the
    // empty-Trash checks and could shift the number in "a.2".
    ScopedHome home;
    TempTree tree;
    test::build_tree(tree, c.tree);
    Removal result = Removal::kFailed;
    TrashedItem item;
    std::string error;
    for (const char* target : c.targets) {
      error.clear();
      // Each pass overwrites result and item, so the checks below see the last target. If trashing
      // "one/a" had failed, "two/a" would not need the name "a.2", and the name check would show
      // it.
      result = trash_below(tree.root(), target, c.folder, nullptr, &item, &error);
    }
    EXPECT_EQ(result, c.result) << c.name << ": " << error;
    for (const char* kept : c.kept) EXPECT_TRUE(tree.exists(kept)) << c.name << " " << kept;
    if (c.in_trash[0] == '\0') {
      EXPECT_EQ(test::names_in(trash_dir(home) + "/info"), std::vector<std::string>{}) << c.name;
      EXPECT_EQ(test::names_in(trash_dir(home) + "/files"), std::vector<std::string>{}) << c.name;
      continue;
    }
    EXPECT_FALSE(tree.exists(c.targets[c.targets.size() - 1])) << c.name;
    EXPECT_EQ(item.files, trash_dir(home) + "/files/" + c.in_trash) << c.name;
    EXPECT_EQ(item.info, trash_dir(home) + "/info/" + c.in_trash + ".trashinfo") << c.name;
    std::string info = test::read_file(item.info);
    std::string start = "[Trash Info]\nPath=" + tree.root() + c.encoded + "\nDeletionDate=";
    // Must stop the test on a mismatch, since substr below throws when info is shorter than start.
    ASSERT_TRUE(info.starts_with(start)) << c.name << ": " << info;
    // regex_match has to cover the whole remainder, so anything after the date's newline fails
    // too. Only the shape of the date is checked.
    EXPECT_TRUE(std::regex_match(info.substr(start.size()),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n)")))
        << c.name << ": " << info;
    struct stat status;
    // lstat looks at the link itself; its relative target "outside" does not lead from files/ to
    // the watched folder.
    ASSERT_EQ(::lstat(item.files.c_str(), &status), 0) << c.name;
    // Chosen by the word "link" in the case's name, so renaming a case can drop or add these
    // checks. "a link on the way is not followed" has left the loop body by now.
    if (std::string(c.name).find("link") != std::string::npos) {
      EXPECT_TRUE(S_ISLNK(status.st_mode)) << c.name;
      EXPECT_EQ(link_target(item.files), "outside") << c.name;
    }
    if (c.folder) {
      EXPECT_EQ(::access((item.files + "/.hidden/x").c_str(), F_OK), 0) << c.name;
    }
  }
}

TEST(TrashTest, PutBackNeverOverwrites) {
  struct Case {
    const char* name;
    bool occupy;  // something is put at the original path meanwhile
    PutBack result;
  };
  const Case kCases[] = {
      {"free path", false, PutBack::kPutBack},
      {"occupied path", true, PutBack::kOccupied},
  };
  for (const Case& c : kCases) {
    ScopedHome home;
    TempTree tree;
    tree.file("sub/a", 0, "old");
    TrashedItem item;
    std::string error;
    // The put-back below needs the item filled in here, so a failure ends the test.
    ASSERT_EQ(trash_below(tree.root(), "sub/a", false, nullptr, &item, &error), Removal::kRemoved);
    // Has to come after the trashing and before the put-back; the differing contents "old" and
    // "new" show which file ends up where.
    if (c.occupy) tree.file("sub/a", 0, "new");
    error.clear();
    EXPECT_EQ(put_back_below(tree.root(), "sub/a", item, &error), c.result) << c.name;
    if (c.occupy) {
      EXPECT_EQ(error, "something now stands at " + tree.path("sub/a") + "; nothing was put back");
      EXPECT_EQ(test::read_file(tree.path("sub/a")), "new");
      // A refused put-back leaves both halves of the Trash entry in place, so it can still be
      // restored later.
      EXPECT_EQ(test::read_file(item.files), "old");
      EXPECT_TRUE(test::read_file(item.info).starts_with("[Trash Info]"));
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(test::read_file(tree.path("sub/a")), "old");
      // After a successful put-back neither the file nor its .trashinfo record may remain.
      EXPECT_EQ(::access(item.files.c_str(), F_OK), -1);
      EXPECT_EQ(::access(item.info.c_str(), F_OK), -1);
    }
  }
}

}  // namespace
}  // namespace quillmere::core

#include "core/fs/removal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

using test::TempTree;

// "{root}" in `text` replaced by the tree's root.
std::string with_root(const TempTree& tree, std::string text) {
  for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) {
    text.replace(at, 6, tree.root());
  }
  return text;
}

struct TreeCase {
  const char* name;
  std::function<void(TempTree&)> make;
  const char* target;  // relative to the root
  const char* error;   // "" for success
  std::vector<const char*> gone;
  std::vector<const char*> kept;
};

const TreeCase kTreeCases[] = {
    {"folder with hidden entries, links and nested folders",
     [](TempTree& t) {
       t.file("t/a");
       t.file("t/.hidden");
       t.file("t/sub/.dot/deep/x");
       t.dir("t/sub/empty");
       t.file("outside/file");
       t.link("t/folder_link", "../outside");
       t.link("t/file_link", "../outside/file");
       t.link("t/broken", "nowhere");
     },
     "t",
     "",
     {"t"},
     {"outside/file"}},
    {"empty folder", [](TempTree& t) { t.dir("t"); }, "t", "", {"t"}, {}},
    {"trailing slash", [](TempTree& t) { t.file("t/a"); }, "t//", "", {"t"}, {}},
    {"match below a linked folder goes where the link points",
     [](TempTree& t) {
       t.file("real/sub/x");
       t.link("linked", "real");
     },
     "linked/sub",
     "",
     {"real/sub"},
     {"linked", "real"}},
    {"link to a folder is refused",
     [](TempTree& t) {
       t.file("real/x");
       t.link("link", "real");
     },
     "link",
     "remove_tree({root}/link): Is a symbolic link",
     {},
     {"link", "real/x"}},
    {"link to a file is refused",
     [](TempTree& t) {
       t.file("real");
       t.link("link", "real");
     },
     "link",
     "remove_tree({root}/link): Is a symbolic link",
     {},
     {"link", "real"}},
    {"vanished folder fails",
     [](TempTree&) {},
     "gone",
     "open({root}/gone): No such file or directory",
     {},
     {}},
    {"file in place of the folder fails and stays",
     [](TempTree& t) { t.file("f", 0, "data"); },
     "f",
     "open({root}/f): Not a directory",
     {},
     {"f"}},
    {"path ending in .. is refused",
     [](TempTree& t) { t.file("t/a"); },
     "t/..",
     "remove_tree({root}/t/..): Invalid argument",
     {},
     {"t/a"}},
    {"path ending in . is refused",
     [](TempTree& t) { t.file("t/a"); },
     "t/.",
     "remove_tree({root}/t/.): Invalid argument",
     {},
     {"t/a"}},
};

TEST(RemoveTree, Cases) {
  for (const TreeCase& c : kTreeCases) {
    TempTree tree;
    c.make(tree);
    std::string error;
    bool ok = remove_tree(tree.path(c.target), &error);
    EXPECT_EQ(ok, *c.error == '\0') << c.name;
    EXPECT_EQ(error, with_root(tree, c.error)) << c.name;
    for (const char* entry : c.gone) EXPECT_FALSE(tree.exists(entry)) << c.name << ": " << entry;
    for (const char* entry : c.kept) EXPECT_TRUE(tree.exists(entry)) << c.name << ": " << entry;
  }
}

TEST(RemoveTree, RootAndEmptyPathAreRefused) {
  struct Case {
    const char* path;
    const char* error;
  };
  const Case kCases[] = {
      {"/", "remove_tree(/): Invalid argument"},
      {"///", "remove_tree(///): Invalid argument"},
      {"", "open(): No such file or directory"},
  };
  for (const Case& c : kCases) {
    std::string error;
    EXPECT_FALSE(remove_tree(c.path, &error)) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
}

// Permissions as an ordinary user sees them, even when the tests run as root:
// the removal runs in a child that has dropped to an unprivileged user.
TEST(RemoveTree, PermissionDenied) {
  struct Case {
    const char* name;
    std::function<void(TempTree&)> make;
    const char* locked;  // made unwritable (0555) or unreadable (0)
    mode_t mode;
    const char* target;
    const char* error_start;
    std::vector<const char*> kept;
  };
  const Case kCases[] = {
      {"entry of a read-only folder: stops at the first error",
       [](TempTree& t) {
         t.file("t/locked/f");
         t.file("t/locked/g");
       },
       "t/locked",
       0555,
       "t",
       "unlinkat({root}/t/locked/",
       {"t", "t/locked/f", "t/locked/g"}},
      {"unreadable folder",
       [](TempTree& t) { t.file("t/sealed/f"); },
       "t/sealed",
       0,
       "t",
       "openat({root}/t/sealed): Permission denied",
       {"t", "t/sealed/f"}},
      {"top in a read-only folder: its content goes, the folder stays",
       [](TempTree& t) { t.file("p/t/f"); },
       "p",
       0555,
       "p/t",
       "unlinkat({root}/p/t): Permission denied",
       {"p/t"}},
  };
  for (const Case& c : kCases) {
    TempTree tree;
    c.make(tree);
    test::give_to_unprivileged(tree.root());
    ::chmod(tree.path(c.locked).c_str(), c.mode);
    std::string error = test::run_in_child(
        [&] {
          std::string text;
          return remove_tree(tree.path(c.target), &text) ? std::string("removed") : text;
        },
        /*unprivileged=*/true);
    ::chmod(tree.path(c.locked).c_str(), 0755);
    std::string start = with_root(tree, c.error_start);
    EXPECT_EQ(error.substr(0, start.size()), start) << c.name << ": " << error;
    EXPECT_TRUE(error.ends_with(": Permission denied")) << c.name << ": " << error;
    for (const char* entry : c.kept) EXPECT_TRUE(tree.exists(entry)) << c.name << ": " << entry;
  }
}

TEST(RemoveEntry, Cases) {
  struct Case {
    const char* name;
    const char* target;
    const char* error;  // "" for success
    std::vector<const char*> gone;
    std::vector<const char*> kept;
  };
  const Case kCases[] = {
      {"file", "file", "", {"file"}, {}},
      {"link to a file goes, not its target", "file_link", "", {"file_link"}, {"file"}},
      {"link to a folder goes, not the folder", "folder_link", "", {"folder_link"}, {"folder/x"}},
      {"broken link", "broken", "", {"broken"}, {}},
      {"folder is refused", "folder", "unlink({root}/folder): Is a directory", {}, {"folder/x"}},
      {"vanished entry", "gone", "unlink({root}/gone): No such file or directory", {}, {}},
  };
  for (const Case& c : kCases) {
    TempTree tree;
    tree.file("file");
    tree.file("folder/x");
    tree.link("file_link", "file");
    tree.link("folder_link", "folder");
    tree.link("broken", "nowhere");
    std::string error;
    bool ok = remove_entry(tree.path(c.target), &error);
    EXPECT_EQ(ok, *c.error == '\0') << c.name;
    EXPECT_EQ(error, with_root(tree, c.error)) << c.name;
    for (const char* entry : c.gone) EXPECT_FALSE(tree.exists(entry)) << c.name << ": " << entry;
    for (const char* entry : c.kept) EXPECT_TRUE(tree.exists(entry)) << c.name << ": " << entry;
  }
}

// While the removal runs, another thread keeps moving folders of the tree
// away and back: aside within the tree with a link to a folder outside in its
// place, or out of the tree altogether. The removal may fail, and what was
// moved out may go, but nothing that was outside the tree may ever go.
TEST(ThreadedRemoveTree, FoldersSwappedDuringRemovalNeverLeadOutside) {
  struct Case {
    const char* name;
    int depth;            // folders l1/l2/... below the top
    const char* swapped;  // the folder that is moved, relative to the top
    int siblings;         // folders beside it, named "{swapped}_{n}", moved in turn with it
    bool move_out;        // moved out of the tree instead of swapped for a link
    int rounds;
  };
  const Case kCases[] = {
      {"folders just below the top swapped for links", 3, "l1", 7, false, 40},
      // Deep enough that the removal climbs back through ".." above the swapped folder.
      {"folder high up in a long chain swapped for a link", 40, "l1/l2", 0, false, 40},
      {"folder in the middle of a long chain swapped for a link", 40,
       "l1/l2/l3/l4/l5/l6/l7/l8/l9/l10/l11/l12", 0, false, 40},
      {"folder high up in a long chain moved out", 40, "l1/l2/l3/l4", 0, true, 40},
  };
  constexpr int kOutsideFiles = 20;
  for (const Case& c : kCases) {
    TempTree tree;
    for (int i = 0; i < kOutsideFiles; ++i) tree.file("outside/f" + std::to_string(i));
    tree.file("outside/deeper/x");
    const std::string outside = tree.path("outside");
    std::vector<std::string> swapped = {std::string("top/") + c.swapped};
    for (int n = 1; n <= c.siblings; ++n) swapped.push_back(swapped[0] + "_" + std::to_string(n));
    std::vector<std::string> aside;
    for (std::size_t n = 0; n < swapped.size(); ++n) {
      aside.push_back(
          tree.path((c.move_out ? "outside/moved_" : "top/aside_") + std::to_string(n)));
      swapped[n] = tree.path(swapped[n]);
    }

    int failures = 0;
    for (int round = 0; round < c.rounds; ++round) {
      std::string chain = "top";
      for (int level = 1; level <= c.depth; ++level) {
        chain += "/l" + std::to_string(level);
        for (int i = 0; i < 4; ++i) tree.file(chain + "/f" + std::to_string(i));
      }
      for (const std::string& folder : swapped) {
        test::write_file(folder + "/deeper/f", "");
        test::write_file(folder + "/g", "");
      }

      std::atomic<bool> done{false};
      std::thread swapper([&] {
        for (std::size_t n = 0; !done.load(); n = (n + 1) % swapped.size()) {
          if (::rename(swapped[n].c_str(), aside[n].c_str()) == 0) {
            if (!c.move_out) ::symlink(outside.c_str(), swapped[n].c_str());
            if (!c.move_out) ::unlink(swapped[n].c_str());
            ::rename(aside[n].c_str(), swapped[n].c_str());
          }
        }
      });
      std::string error;
      if (!remove_tree(tree.path("top"), &error)) ++failures;
      done = true;
      swapper.join();

      for (int i = 0; i < kOutsideFiles; ++i) {
        ASSERT_TRUE(tree.exists("outside/f" + std::to_string(i))) << c.name << " round " << round;
      }
      ASSERT_TRUE(tree.exists("outside/deeper/x")) << c.name << " round " << round;
      // Whatever is left goes before the next round, links left in place included.
      std::string ignored;
      for (std::size_t n = 0; n < swapped.size(); ++n) {
        ::unlink(swapped[n].c_str());
        remove_tree(aside[n], &ignored);
      }
      remove_tree(tree.path("top"), &ignored);
      ASSERT_FALSE(tree.exists("top")) << c.name << " round " << round << ": " << ignored;
    }
    std::printf("%s: %d of %d removals failed under the swapping\n", c.name, failures, c.rounds);
  }
}

// Builds `depth` nested folders named `name` below `dir`, relative to open
// descriptors so the path length never matters, with a file every 100 levels.
bool make_deep_chain(const std::string& dir, const char* name, int depth) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; fd >= 0 && level < depth; ++level) {
    if (::mkdirat(fd, name, 0755) != 0) break;
    if (level % 100 == 0) ::close(::openat(fd, "file", O_WRONLY | O_CREAT, 0644));
    int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = child;
    if (level == depth - 1) {
      ::close(fd);
      return true;
    }
  }
  if (fd >= 0) ::close(fd);
  return false;
}

TEST(RemoveTree, TreeDeeperThanThePathLimitWithFewDescriptors) {
  TempTree tree;
  tree.dir("deep");
  // "dd/" per level: the deepest paths pass 4200 bytes.
  constexpr int kDepth = 1400;
  ASSERT_GT(kDepth * 3, PATH_MAX);
  ASSERT_TRUE(make_deep_chain(tree.path("deep"), "dd", kDepth));
  // Far fewer descriptors than levels: the removal must not hold one per level.
  std::string result = test::run_in_child([&] {
    rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
    std::string error;
    return remove_tree(tree.path("deep"), &error) ? std::string("removed") : error;
  });
  EXPECT_EQ(result, "removed");
  EXPECT_FALSE(tree.exists("deep"));
}

}  // namespace
}  // namespace quillmere::core

namespace quillmere::core {
namespace {

// What the gate keeps whole: a watched folder, and a folder that holds one
// or the program's own files, fail before anything is removed; a watched
// folder moved into a folder after the set was made stops that folder's
// removal when it is met, and stays with everything in it.
TEST(RemoveBelow, ProtectedEntriesStayWhole) {
  test::ScopedHome home;
  test::TempTree tree;
  tree.file("holder/watched/keep.txt");
  tree.file("holder/other.txt");
  tree.file("later/a.txt");
  tree.file("moved/keep.txt");
  tree.file("Library/Logs/tarnwick_out.log");
  tree.file("Library/Logs/x.log");
  ProtectedEntries protect = ProtectedEntries::own_files();
  protect.add_watched(tree.path("holder/watched"));
  protect.add_watched(tree.path("moved"));
  ::rename(tree.path("moved").c_str(), tree.path("later/zz-moved").c_str());
  struct Case {
    const char* entry;
    bool folder;
    Removal removal;
    const char* error;  // "@" for the tree's root
  };
  const Case kCases[] = {
      {"holder/watched", true, Removal::kFailed,
       "@/holder/watched: a folder you watch; nothing was removed"},
      {"holder", true, Removal::kFailed,
       "@/holder: it holds a folder you watch; nothing was removed"},
      {"later", true, Removal::kFailed,
       "@/later/zz-moved: a folder you watch; the removal stopped there"},
      {"holder/other.txt", false, Removal::kDone, ""},
  };
  for (const Case& c : kCases) {
    std::string error;
    EXPECT_EQ(remove_below(tree.root(), c.entry, c.folder, nullptr, &error, nullptr, &protect),
              c.removal)
        << c.entry << ": " << error;
    EXPECT_EQ(error, test::with_root(c.error, tree.root())) << c.entry;
    TrashedItem item;
    error.clear();
    if (c.removal == Removal::kFailed && std::string(c.entry) != "later") {
      EXPECT_EQ(
          trash_below(tree.root(), c.entry, c.folder, nullptr, &item, &error, nullptr, &protect),
          Removal::kFailed)
          << c.entry;
      EXPECT_EQ(error, test::with_root(c.error, tree.root())) << c.entry;
    }
  }
  EXPECT_TRUE(tree.exists("holder/watched/keep.txt"));
  EXPECT_TRUE(tree.exists("later/zz-moved/keep.txt"));
  EXPECT_FALSE(tree.exists("holder/other.txt"));
  // The program's own files in a folder it may clean: the logs.
  ProtectedEntries own_here;
  {
    test::ScopedHome logs_home;
    ::setenv("HOME", tree.root().c_str(), 1);
    // ~/Library/Logs, which other apps' logs share.
    test::ScopedDesktop macos(Desktop::kMacOS);
    own_here = ProtectedEntries::own_files();
  }
  std::string error;
  EXPECT_EQ(remove_below(tree.root(), "Library/Logs/tarnwick_out.log", false, nullptr, &error,
                         nullptr, &own_here),
            Removal::kFailed);
  EXPECT_EQ(error, tree.path("Library/Logs/tarnwick_out.log") +
                       ": one of Quillmere's own files; nothing was removed");
  EXPECT_EQ(remove_below(tree.root(), "Library/Logs", true, nullptr, &error, nullptr, &own_here),
            Removal::kFailed);
  EXPECT_EQ(error,
            tree.path("Library/Logs") + ": it holds Quillmere's own files; nothing was removed");
  EXPECT_EQ(
      remove_below(tree.root(), "Library/Logs/x.log", false, nullptr, &error, nullptr, &own_here),
      Removal::kDone);
  EXPECT_TRUE(tree.exists("Library/Logs/tarnwick_out.log"));
}

}  // namespace
}  // namespace quillmere::core

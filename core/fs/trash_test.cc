// Moving entries of a watched folder to the Trash and putting them back (the
// freedesktop.org layout: files/ and info/*.trashinfo), the home Trash's or
// that of the disk the folder is on.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/paths.h"
#include "core/fs/removal.h"
#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

using test::ScopedHome;
using test::TempTree;

std::string trash_dir(const ScopedHome& home) { return home.path() + "/.local/share/Trash"; }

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
    bool folder;
    Removal result;                 // of the last one
    const char* in_trash;           // its name in files/ ("" for none)
    const char* encoded;            // its Path= after the watched folder
    std::vector<const char*> kept;  // still in the watched folder
  };
  const Case kCases[] = {
      {"file with a blank and a percent sign",
       {{"sub/a b%", 'f'}},
       {"sub/a b%"},
       false,
       Removal::kDone,
       "a b%",
       "/sub/a%20b%25",
       {"sub"}},
      {"folder with hidden entries goes whole",
       {{"d/.hidden/x", 'f'}, {"d/y", 'f'}},
       {"d"},
       true,
       Removal::kDone,
       "d",
       "/d",
       {}},
      {"a link goes as the link",
       {{"outside/x", 'f'}, {"l", 'l', 0, "outside"}},
       {"l"},
       false,
       Removal::kDone,
       "l",
       "/l",
       {"outside/x"}},
      {"same name twice gets a unique name",
       {{"one/a", 'f'}, {"two/a", 'f'}},
       {"one/a", "two/a"},
       false,
       Removal::kDone,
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
    ScopedHome home;
    TempTree tree;
    test::build_tree(tree, c.tree);
    Removal result = Removal::kFailed;
    TrashedItem item;
    std::string error;
    for (const char* target : c.targets) {
      error.clear();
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
    ASSERT_TRUE(info.starts_with(start)) << c.name << ": " << info;
    EXPECT_TRUE(
        test::regex_matches(info.substr(start.size()), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n)"))
        << c.name << ": " << info;
    struct stat status;
    ASSERT_EQ(::lstat(item.files.c_str(), &status), 0) << c.name;
    if (std::string(c.name).find("link") != std::string::npos) {
      EXPECT_TRUE(S_ISLNK(status.st_mode)) << c.name;
      EXPECT_EQ(link_target(item.files), "outside") << c.name;
    }
    if (c.folder) {
      EXPECT_EQ(::access((item.files + "/.hidden/x").c_str(), F_OK), 0) << c.name;
    }
  }
}

// What a move to the Trash tells of the entry's size: a file's, a link's
// own, a folder's with everything below it, hidden entries included; none
// for a folder deeper than the size is read, which is moved all the same.
TEST(TrashTest, TellsTheSizeOfWhatItMoves) {
  struct Case {
    const char* name;
    std::vector<test::TreeEntry> tree;
    const char* target;
    bool folder;
    bool known;
  };
  std::string deep = "deep";
  for (int i = 0; i < 600; ++i) deep += "/d";
  const Case kCases[] = {
      {"file", {{"a", 'f'}}, "a", false, true},
      {"link", {{"l", 'l', 0, "somewhere/else"}}, "l", false, true},
      {"folder with hidden entries", {{"d/.h/x", 'f'}, {"d/y", 'f'}}, "d", true, true},
      {"folder deeper than read", {{deep + "/x", 'f'}}, "deep", true, false},
  };
  for (const Case& c : kCases) {
    ScopedHome home;
    TempTree tree;
    test::build_tree(tree, c.tree);
    if (c.tree[0].kind == 'f') test::write_file(tree.path(c.tree[0].path), "12345");
    std::uint64_t expected = test::tree_size(tree.path(c.target));
    TrashedItem item;
    std::string error;
    std::optional<std::uint64_t> size;
    ASSERT_EQ(trash_below(tree.root(), c.target, c.folder, nullptr, &item, &error, &size),
              Removal::kDone)
        << c.name << ": " << error;
    EXPECT_FALSE(tree.exists(c.target)) << c.name;
    EXPECT_EQ(size, c.known ? std::optional(expected) : std::nullopt) << c.name;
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
    ASSERT_EQ(trash_below(tree.root(), "sub/a", false, nullptr, &item, &error), Removal::kDone);
    if (c.occupy) tree.file("sub/a", 0, "new");
    error.clear();
    EXPECT_EQ(put_back_below(tree.root(), "sub/a", item, &error), c.result) << c.name;
    if (c.occupy) {
      EXPECT_EQ(error, "something now stands at " + tree.path("sub/a") + "; nothing was put back");
      EXPECT_EQ(test::read_file(tree.path("sub/a")), "new");
      EXPECT_EQ(test::read_file(item.files), "old");
      EXPECT_TRUE(test::read_file(item.info).starts_with("[Trash Info]"));
    } else {
      EXPECT_EQ(error, "");
      EXPECT_EQ(test::read_file(tree.path("sub/a")), "old");
      EXPECT_EQ(::access(item.files.c_str(), F_OK), -1);
      EXPECT_EQ(::access(item.info.c_str(), F_OK), -1);
    }
  }
}

// A name too long to take ".trashinfo" after it (names may have 255 bytes)
// is cut in the Trash, where a character begins, and a second one of the
// same name is cut further for its ".2"; the .trashinfo keeps the whole
// path, and putting back restores the whole name.
TEST(TrashTest, ALongNameIsCutInTheTrashAndPutBackWhole) {
  ScopedHome home;
  TempTree tree;
  // 2 + 122 two-byte characters + 1 = 247 bytes: the cuts at 245 and 243
  // would both fall inside a character.
  std::string name = "ab";
  for (int i = 0; i < 122; ++i) name += "\xC3\xA9";
  name += "z";
  ASSERT_EQ(name.size(), 247u);
  struct Step {
    std::string relative;
    std::string in_trash;
  };
  // A name that is not UTF-8 at all is cut where it must be.
  const std::string bytes(250, '\x80');
  const Step kSteps[] = {{"one/" + name, name.substr(0, 244)},
                         {"two/" + name, name.substr(0, 242) + ".2"},
                         {"three/" + bytes, bytes.substr(0, 245)}};
  std::vector<TrashedItem> items;
  for (const Step& step : kSteps) {
    tree.file(step.relative, 0, step.relative.substr(0, 3));
    TrashedItem item;
    std::string error;
    ASSERT_EQ(trash_below(tree.root(), step.relative, false, nullptr, &item, &error),
              Removal::kDone)
        << error;
    EXPECT_EQ(item.files, trash_dir(home) + "/files/" + step.in_trash);
    EXPECT_EQ(item.info, trash_dir(home) + "/info/" + step.in_trash + ".trashinfo");
    EXPECT_TRUE(test::read_file(item.info).starts_with(
        "[Trash Info]\nPath=" + percent_encoded(tree.path(step.relative)) + "\n"));
    items.push_back(item);
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string error;
    EXPECT_EQ(put_back_below(tree.root(), kSteps[i].relative, items[i], &error), PutBack::kPutBack)
        << error;
    EXPECT_EQ(test::read_file(tree.path(kSteps[i].relative)), kSteps[i].relative.substr(0, 3));
  }
}

// In a child: mounts a tmpfs, a disk of its own, at `path` in a private mount
// namespace, so that nothing outside the test sees it. "" when mounted,
// else why not, starting "skip: ".
std::string mount_disk(const std::string& path) {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount("tmpfs", path.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
    return std::string("skip: mount: ") + std::strerror(errno);
  }
  return "";
}

// A watched folder on another disk than the home Trash: the move to the home
// Trash fails with EXDEV, so the entry goes by a rename to that disk's own
// Trash, $topdir/.Trash/$uid when $topdir/.Trash is a sticky folder (not a
// link), else $topdir/.Trash-$uid, with a Path relative to $topdir; nothing
// is copied, and putting back restores the very same entry. The disk is a
// tmpfs mounted in a private mount namespace of a child, so nothing outside
// the test sees it.
TEST(TrashTest, AnotherDiskHasItsOwnTrash) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  struct Case {
    const char* name;
    const char* shared;  // what stands at $topdir/.Trash: "" nothing, "sticky",
                         // "plain" (not sticky) or "link" (to a sticky folder)
    const char* target;  // trashed, relative to the watched folder $topdir/w
    bool folder;
    const char* trash;  // the Trash used, relative to $topdir
  };
  const std::string uid = std::to_string(::getuid());
  const std::string own = ".Trash-" + uid;
  const std::string shared = ".Trash/" + uid;
  const Case kCases[] = {
      {"file, no shared Trash", "", "sub/a", false, own.c_str()},
      {"folder with hidden entries, no shared Trash", "", "d", true, own.c_str()},
      {"sticky shared Trash", "sticky", "sub/a", false, shared.c_str()},
      {"shared Trash not sticky", "plain", "sub/a", false, own.c_str()},
      {"shared Trash a link", "link", "sub/a", false, own.c_str()},
  };
  for (const Case& c : kCases) {
    ScopedHome home;
    TempTree tree;
    tree.dir("disk");
    std::string result = test::run_in_child([&]() -> std::string {
      if (std::string skip = mount_disk(tree.path("disk")); !skip.empty()) return skip;
      std::string top = tree.path("disk");
      tree.file("disk/w/sub/a", 0, "alpha");
      tree.file("disk/w/d/.h/x", 0, "hidden");
      tree.file("disk/w/d/y", 0, "why");
      std::string shared_path = top + "/.Trash";
      if (std::string(c.shared) == "sticky" || std::string(c.shared) == "plain") {
        ::mkdir(shared_path.c_str(), 0777);
        ::chmod(shared_path.c_str(), std::string(c.shared) == "sticky" ? 01777 : 0777);
      } else if (std::string(c.shared) == "link") {
        ::mkdir((top + "/elsewhere").c_str(), 0777);
        ::chmod((top + "/elsewhere").c_str(), 01777);
        ::symlink("elsewhere", shared_path.c_str());
      }
      std::string root = top + "/w";
      std::string path = root + "/" + c.target;
      struct stat before;
      if (::lstat(path.c_str(), &before) != 0) return "no entry to trash";
      std::uint64_t size = test::tree_size(path);
      std::string found;
      TrashedItem item;
      std::string error;
      std::optional<std::uint64_t> measured;
      Removal removal = trash_below(root, c.target, c.folder, nullptr, &item, &error, &measured);
      if (removal != Removal::kDone) return "not trashed: " + error;
      std::string trash = top + "/" + c.trash;
      std::string name = base_name(c.target);
      if (item.files != trash + "/files/" + name) found += "files " + item.files + "\n";
      if (item.info != trash + "/info/" + name + ".trashinfo") found += "info " + item.info + "\n";
      std::string info = test::read_file(item.info);
      std::string start = "[Trash Info]\nPath=w/" + std::string(c.target) + "\nDeletionDate=";
      if (!info.starts_with(start) ||
          !test::regex_matches(info.substr(start.size()), R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\n)")) {
        found += "trashinfo " + info;
      }
      struct stat moved;
      if (::lstat(item.files.c_str(), &moved) != 0 || moved.st_ino != before.st_ino ||
          moved.st_dev != before.st_dev) {
        found += "not the same entry in the Trash (copied?)\n";
      }
      if (!test::names_in(trash_dir(home) + "/files").empty()) found += "in the home Trash\n";
      if (measured != size) found += "size\n";
      error.clear();
      if (put_back_below(root, c.target, item, &error) != PutBack::kPutBack) {
        return found + "not put back: " + error;
      }
      struct stat back;
      if (::lstat(path.c_str(), &back) != 0 || back.st_ino != before.st_ino) {
        found += "not the same entry put back\n";
      }
      if (c.folder ? test::read_file(path + "/.h/x") != "hidden"
                   : test::read_file(path) != "alpha") {
        found += "contents\n";
      }
      if (::access(item.info.c_str(), F_OK) == 0) found += "trashinfo left\n";
      ::umount(top.c_str());
      return found;
    });
    if (result.starts_with("skip: ")) GTEST_SKIP() << result;
    EXPECT_EQ(result, "") << c.name;
  }
}

// A disk's Trash is used only when it is the user's own: $topdir/.Trash-$uid
// (or $topdir/.Trash/$uid) a real folder of the user's, open to nobody else
// (it is made so, 0700), with files/ and info/ the user's own real folders.
// Otherwise another user could read and take what is moved there: that
// Trash is refused with its reason and nothing moves (a shared .Trash/$uid
// that is refused leaves .Trash-$uid to be tried, as the standard says).
TEST(TrashTest, ADisksTrashMustBeTheUsersOwnAndPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  struct Case {
    const char* name;
    const char* arrange;  // what stands at $topdir beforehand, see below
    const char* trash;    // the Trash used, relative to $topdir ("" for none)
    const char* reason;   // part of the refusal ("" when moved)
  };
  const std::string uid = std::to_string(::getuid());
  const std::string own = ".Trash-" + uid;
  const Case kCases[] = {
      {"none yet: made 0700", "", own.c_str(), ""},
      {"own, open to everyone", "open", "", "is open to other users (mode 0777, not 0700)"},
      {"another user's, open to everyone, with files/ and info/ of theirs", "other", "",
       "belongs to another user (uid 65534)"},
      {"a link to a folder of the user's", "link", "", "is a link, not a folder of its own"},
      {"files/ another user's", "files-other", "", "/files belongs to another user (uid 65534)"},
      {"info/ a link", "info-link", "", "/info is a link, not a folder of its own"},
      {"the shared Trash's folder another user's: the user's own is used", "shared-other",
       own.c_str(), ""},
      {"the shared Trash's folder open to everyone: the user's own is used", "shared-open",
       own.c_str(), ""},
  };
  for (const Case& c : kCases) {
    ScopedHome home;
    TempTree tree;
    tree.dir("disk");
    std::string result = test::run_in_child([&]() -> std::string {
      if (std::string skip = mount_disk(tree.path("disk")); !skip.empty()) return skip;
      const std::string top = tree.path("disk");
      const std::string trash = top + "/" + own;
      const std::string arrange = c.arrange;
      tree.file("disk/w/a", 0, "alpha");
      auto folder = [](const std::string& path, mode_t mode, unsigned owner) {
        ::mkdir(path.c_str(), mode);
        ::chmod(path.c_str(), mode);
        if (::chown(path.c_str(), owner, owner) != 0) return false;
        return true;
      };
      const unsigned me = ::getuid();
      const unsigned other = test::kUnprivilegedId;
      if (arrange == "open") {
        folder(trash, 0777, me);
      } else if (arrange == "other") {
        folder(trash, 0777, other);
        folder(trash + "/files", 0777, other);
        folder(trash + "/info", 0777, other);
      } else if (arrange == "link") {
        folder(top + "/mine", 0700, me);
        ::symlink("mine", trash.c_str());
      } else if (arrange == "files-other") {
        folder(trash, 0700, me);
        folder(trash + "/files", 0700, other);
      } else if (arrange == "info-link") {
        folder(trash, 0700, me);
        folder(top + "/elsewhere", 0700, me);
        ::symlink("../elsewhere", (trash + "/info").c_str());
      } else if (arrange == "shared-other" || arrange == "shared-open") {
        folder(top + "/.Trash", 01777, me);
        folder(top + "/.Trash/" + uid, arrange == "shared-open" ? 0777 : 0700,
               arrange == "shared-open" ? me : other);
      }
      std::string found;
      TrashedItem item;
      std::string error;
      Removal removal = trash_below(top + "/w", "a", false, nullptr, &item, &error);
      if (c.trash[0] == '\0') {
        if (removal != Removal::kFailed) found += "not refused\n";
        if (error.find(c.reason) == std::string::npos ||
            error.find("nothing was moved") == std::string::npos) {
          found += "error: " + error + "\n";
        }
        if (test::read_file(top + "/w/a") != "alpha") found += "the entry moved\n";
        for (const char* sub : {"/files", "/info", "/mine", "/elsewhere"}) {
          std::vector<std::string> names = test::names_in(trash + sub);
          std::vector<std::string> more = test::names_in(top + sub);
          if (!names.empty() || !more.empty()) found += std::string("something in ") + sub + "\n";
        }
      } else {
        if (removal != Removal::kDone) return "not moved: " + error;
        if (item.files != top + "/" + c.trash + "/files/a")
          found += "moved to " + item.files + "\n";
        struct stat status;
        if (::lstat(trash.c_str(), &status) != 0 || (status.st_mode & 07777) != 0700 ||
            status.st_uid != me) {
          found += "the user's Trash is not the user's own and 0700\n";
        }
      }
      ::umount(top.c_str());
      return found;
    });
    if (result.starts_with("skip: ")) GTEST_SKIP() << result;
    EXPECT_EQ(result, "") << c.name;
  }
}

}  // namespace
}  // namespace quillmere::core

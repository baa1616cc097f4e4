#include "core/fs/entry_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/fs/platform.h"
#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

TEST(EntryIdentity, TextRoundTrips) {
  for (const EntryIdentity& identity :
       {EntryIdentity{2049, 1183415, 'b', 1718000000123456789}, EntryIdentity{0, 0, 'c', 0},
        EntryIdentity{~0ULL, ~0ULL, 'c', -5}}) {
    std::string text = identity_text(identity);
    EXPECT_EQ(identity_from_text(text), identity) << text;
  }
  EXPECT_EQ(identity_text({2049, 1183415, 'b', 1718000000123456789}),
            "2049-1183415-b1718000000123456789");
}

TEST(EntryIdentity, OtherTextIsNoIdentity) {
  for (const char* text :
       {"", "2049", "2049-1183415", "2049-1183415-", "2049-1183415-x12", "2049-1183415-b",
        "2049-1183415-b12x", "-1-2-b3", "a-2-b3", "2049-1183415-b12-", " 2049-1183415-b12"}) {
    EXPECT_FALSE(identity_from_text(text)) << text;
  }
}

// What a status read tells apart: the same entry read twice is the same;
// a new file of the same name is another, though it may get the old one's
// inode at once; a link and what it leads to are two entries.
TEST(EntryIdentity, AStatusReadTellsEntriesApart) {
  test::TempTree tree;
  tree.file("a", 0, "first");
  tree.link("link", tree.path("a"));
  auto read = [&](const char* name, bool follow) {
    EntryStatus status;
    EXPECT_TRUE(read_entry_status(AT_FDCWD, tree.path(name).c_str(), follow, &status)) << name;
    return status;
  };
  EntryStatus first = read("a", false);
  EXPECT_EQ(read("a", false).identity, first.identity);
  EXPECT_EQ(read("link", true).identity, first.identity);
  EXPECT_NE(read("link", false).identity, first.identity);
  EXPECT_EQ(first.identity.device, static_cast<std::uint64_t>(first.status.st_dev));
  EXPECT_EQ(first.identity.inode, static_cast<std::uint64_t>(first.status.st_ino));
  struct stat plain;
  ASSERT_EQ(::lstat(tree.path("a").c_str(), &plain), 0);
  EXPECT_EQ(first.status.st_dev, plain.st_dev);
  EXPECT_EQ(first.status.st_size, plain.st_size);
  EXPECT_EQ(first.status.st_mode, plain.st_mode);
  EXPECT_EQ(first.status.st_mtim.tv_sec, plain.st_mtim.tv_sec);
  EXPECT_EQ(first.status.st_mtim.tv_nsec, plain.st_mtim.tv_nsec);
  // The folder itself, by its descriptor.
  int fd = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
  EntryStatus folder;
  ASSERT_TRUE(read_entry_status(fd, "", false, &folder));
  ::close(fd);
  EXPECT_TRUE(S_ISDIR(folder.status.st_mode));
  EXPECT_EQ(folder.mount, first.mount);
  // Replaced by files of the same name: never the same, though ext4 gives
  // the new file the old one's inode. (A kernel that keeps times by the
  // clock tick could give a file made within the same tick as the one it
  // replaces the same birth time, hence the pause: a listed entry is older
  // than that.)
  int reused = 0;
  for (int i = 0; i < 20; ++i) {
    EntryStatus before = read("a", false);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ::unlink(tree.path("a").c_str());
    tree.file("a", 0, "again");
    EntryStatus after = read("a", false);
    reused += after.identity.inode == before.identity.inode;
    ASSERT_NE(after.identity, before.identity) << i;
  }
  std::printf("a new file took the deleted one's inode %d times of 20\n", reused);
}

}  // namespace
}  // namespace quillmere::core

/*
 * Runs the file helpers against real temporary folders and checks what is left on disk: content,
 * permission bits and the names in the folder. The umask, the file size limit and the handling of
 * signals belong to the whole process, so the tests put the umask back after use and try the full
 * disk in a child. The cleaning of temporary files is driven twice, first by a direct call and
 * then through an ordinary write to the same target.
 */
#include "core/fs/file_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

using test::TempTree;

constexpr double kStale = 3600;  // well past kStaleTempAge

// The file is the user's alone, whatever the umask.
TEST(WriteFileAtomically, ReplacesTheFileWholeAndLeavesNothingBeside) {
  // A file asked for with 0666 would come out as 0644 under the first mask and 0666 under the
  // second, so a mode left to the umask shows up in either round.
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    TempTree tree;
    const std::string path = tree.path("agent.plist");
    std::string error;
    // Only EXPECT stands between the two umask calls: a failing ASSERT would return from the test
    // and leave the changed mask to the tests after it.
    mode_t saved_umask = ::umask(mask);
    EXPECT_TRUE(write_file_atomically(path, "first\n", &error)) << error;
    EXPECT_TRUE(write_file_atomically(path, "second\n", &error)) << error;
    ::umask(saved_umask);
    EXPECT_EQ(test::read_file(path), "second\n");
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << "umask " << mask;
    EXPECT_EQ(test::names_in(tree.root()), std::vector<std::string>{"agent.plist"});
  }
}

// Every folder made on the way is the user's alone, whatever the umask; one
// that was there is left as it was.
TEST(MakeDirs, MakesPrivateFoldersWhateverTheUmask) {
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    TempTree tree;
    tree.dir("there");
    ::chmod(tree.path("there").c_str(), 0755);
    std::string error;
    mode_t saved_umask = ::umask(mask);
    // Refusing an existing folder concerns the last name alone: "there" exists already and still
    // passes as a parent.
    EXPECT_TRUE(make_dirs(tree.path("there/a/b/c"), /*exist_ok=*/false, &error)) << error;
    ::umask(saved_umask);
    struct Case {
      const char* folder;
      mode_t mode;
    };
    // The first row was there before the call and must keep its 0755; the other three are made by
    // it.
    const Case kCases[] = {
        {"there", 0755}, {"there/a", 0700}, {"there/a/b", 0700}, {"there/a/b/c", 0700}};
    for (const Case& c : kCases) {
      struct stat status {};
      ASSERT_EQ(::stat(tree.path(c.folder).c_str(), &status), 0) << c.folder;
      EXPECT_EQ(status.st_mode & 07777, c.mode) << "umask " << mask << ": " << c.folder;
    }
  }
}

// A log is opened for appending, made private, and never through a link or
// by waiting on a FIFO.
TEST(OpenLogFile, AppendsToARegularFileOnly) {
  TempTree tree;
  const std::string log = tree.path("out.log");
  std::string error;
  mode_t saved_umask = ::umask(0);
  {
    UniqueFd fd = open_log_file(log, &error);
    ASSERT_TRUE(fd.valid()) << error;
    ASSERT_EQ(::write(fd.get(), "a\n", 2), 2);
  }
  ::umask(saved_umask);
  // Opened again without append, the file would take "b\n" at offset 0, over "a\n", and hold "b\n"
  // alone.
  UniqueFd again = open_log_file(log, &error);
  ASSERT_TRUE(again.valid()) << error;
  ASSERT_EQ(::write(again.get(), "b\n", 2), 2);
  EXPECT_EQ(test::read_file(log), "a\nb\n");
  struct stat status {};
  ASSERT_EQ(::stat(log.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  tree.file("target");
  tree.link("link.log", tree.path("target"));
  // Nobody has the other end open, so a blocking open for writing alone would hang the test here
  // instead of failing.
  ASSERT_EQ(::mkfifo(tree.path("fifo.log").c_str(), 0600), 0);
  for (const char* name : {"link.log", "fifo.log"}) {
    error.clear();
    EXPECT_FALSE(open_log_file(tree.path(name), &error).valid()) << name;
    EXPECT_NE(error, "") << name;
  }
  EXPECT_EQ(test::read_file(tree.path("target")), "");
}

// A write that makes no progress (a full disk) fails, keeps the old file and
// removes its temporary file.
TEST(WriteFileAtomically, AFullDiskKeepsTheOldFile) {
  TempTree tree;
  const std::string path = tree.path("agent.plist");
  test::write_file(path, "old\n");
  std::string outcome = test::run_in_child([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Going past this limit raises SIGXFSZ, which ends the process by default; with the signal
    // ignored, write fails with EFBIG, "File too large". Of the 100000 bytes at most 4096 fit, so
    // the failure comes after part of the text is already in the temporary file.
    rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
    std::string error;
    return write_file_atomically(path, std::string(100000, 'x'), &error) ? std::string("written")
                                                                         : error;
  });
  EXPECT_NE(outcome.find("File too large"), std::string::npos) << outcome;
  EXPECT_EQ(test::read_file(path), "old\n");
  EXPECT_EQ(test::names_in(tree.root()), std::vector<std::string>{"agent.plist"})
      << "the temporary file is removed";
}

TEST(RemoveStaleTempFiles, OnlyOldUnheldFilesOfItsOwnPattern) {
  struct Case {
    const char* name;
    char kind;  // 'f' file, 'd' folder, 'l' link
    double age;
    bool held;  // a live write holds its lock
    bool removed;
  };
  // The near misses break one condition at a time: "abc" is too short, "abc-12" has six characters
  // but one is a hyphen, "abcdefg" has seven.
  const Case kCases[] = {
      {".state.json.abcDE1", 'f', kStale, false, true},
      {".state.json.Z9z9Z9", 'f', kStale, false, true},
      {".state.json.fresh1", 'f', 0, false, false},
      {".state.json.held01", 'f', kStale, true, false},
      {".state.json.abc", 'f', kStale, false, false},
      {".state.json.abc-12", 'f', kStale, false, false},
      {".state.json.abcdefg", 'f', kStale, false, false},
      {".other.json.abcdef", 'f', kStale, false, false},
      {"state.json.abcdef", 'f', kStale, false, false},
      {".state.json.folder", 'd', kStale, false, false},
      {".state.json.linked", 'l', kStale, false, false},
  };
  TempTree tree;
  tree.file("target", 0, "kept");
  // A flock lock goes when its descriptor is closed, so these stay open to the end of the test and
  // still hold their file during the write below.
  std::vector<UniqueFd> holders;
  for (const Case& c : kCases) {
    if (c.kind == 'f') tree.file(c.name, 0, "{\"half\": ");
    if (c.kind == 'd') tree.dir(c.name);
    if (c.kind == 'l') tree.link(c.name, tree.path("target"));
    // Comes after the content is written, since writing sets the modification time to now.
    tree.age(c.name, c.age);
    if (c.held) {
      holders.emplace_back(::open(tree.path(c.name).c_str(), O_RDONLY | O_CLOEXEC));
      // flock locks belong to the open file, not to the process, so this one also stands against a
      // separate open made by the same process.
      ASSERT_EQ(::flock(holders.back().get(), LOCK_EX), 0) << c.name;
    }
  }
  // The two are the abcDE1 and Z9z9Z9 files.
  EXPECT_EQ(remove_stale_temp_files(tree.root(), "state.json"), 2);
  for (const Case& c : kCases) EXPECT_EQ(tree.exists(c.name), !c.removed) << c.name;
  EXPECT_EQ(test::read_file(tree.path("target")), "kept");

  // A write to the target clears them as well, once they are stale.
  tree.age(".state.json.fresh1", kStale);
  std::string error;
  ASSERT_TRUE(write_file_atomically(tree.path("state.json"), "{}", &error)) << error;
  EXPECT_FALSE(tree.exists(".state.json.fresh1"));
  EXPECT_TRUE(tree.exists(".state.json.held01"));
}

}  // namespace
}  // namespace quillmere::core

#include "core/fs/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/fs/paths.h"
#include "core/fs/subprocess.h"
#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

using test::TempTree;

TEST(Platform, TimesKeepTheirFractions) {
  TempTree tree;
  tree.file("f");
  timespec times[2] = {{1700000000, 250000000}, {1700000000, 250000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, tree.path("f").c_str(), times, 0), 0);
  struct stat status;
  ASSERT_EQ(::stat(tree.path("f").c_str(), &status), 0);
  EXPECT_DOUBLE_EQ(modification_time(status), 1700000000.25);
  // Here (Linux) the creation time is the modification time; on macOS the
  // birth time is never later than the modification time set above.
  EXPECT_LE(creation_time(status), modification_time(status) + 1);
}

TEST(Platform, FullSync) {
  TempTree tree;
  tree.file("f", 0, "data");
  int fd = ::open(tree.path("f").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  std::string error;
  EXPECT_TRUE(full_sync(fd, &error)) << error;
  ::close(fd);
  EXPECT_FALSE(full_sync(fd, &error));
  EXPECT_EQ(error, "fsync: Bad file descriptor");
}

TEST(Platform, ExecutablePathAsStarted) {
  TempTree tree;
  tree.file("bin/qm-tool");
  ::chmod(tree.path("bin/qm-tool").c_str(), 0755);
  tree.file("other/qm-tool");  // not executable: passed over
  std::string saved_path = std::getenv("PATH");
  ::setenv("PATH", (tree.path("other") + ":" + tree.path("bin") + ":" + saved_path).c_str(), 1);
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);

  struct Case {
    const char* argv0;
    std::string wanted;
  };
  const Case kCases[] = {
      {"qm-tool", tree.path("bin/qm-tool")},
      {"/a/./b/../c//quillmere", "/a/c/quillmere"},
      {"x/../y/quillmere", join_path(cwd, "y/quillmere")},
      // Not found anywhere: the system's own idea of it.
      {"qm-no-such-tool", absolute_normal_path(*running_executable_location())},
  };
  for (const Case& c : kCases) {
    set_up_executable(c.argv0);
    EXPECT_EQ(executable_path(), c.wanted) << c.argv0;
  }
  ::setenv("PATH", saved_path.c_str(), 1);
  set_up_executable(nullptr);
}

// Run by RunningExecutableLocation in a copy of this test program: moves or
// deletes that copy as QUILLMERE_PLATFORM_CHILD says, then prints where the
// running executable is now.
TEST(PlatformChild, ReportLocation) {
  const char* what = std::getenv("QUILLMERE_PLATFORM_CHILD");
  if (what == nullptr) GTEST_SKIP() << "only run as the child of RunningExecutableLocation";
  std::string self = *running_executable_location();
  std::string action = what;
  if (action == "delete") {
    ::unlink(self.c_str());
  } else if (action.starts_with("move:")) {
    ::rename(self.c_str(), action.substr(5).c_str());
  }
  std::optional<std::string> now = running_executable_location();
  std::printf("location:%s\n", now ? now->c_str() : "(gone)");
}

TEST(Platform, RunningExecutableLocation) {
  std::optional<std::string> self = running_executable_location();
  ASSERT_TRUE(self.has_value());
  struct stat status;
  EXPECT_EQ(::stat(self->c_str(), &status), 0);

  struct Case {
    const char* name;
    std::string action;
    std::string wanted;
  };
  TempTree tree;
  tree.dir("moved");
  const Case kCases[] = {
      {"in place", "stay", "location:" + tree.path("program")},
      {"moved with its folder", "move:" + tree.path("moved/program (deleted)"),
       "location:" + tree.path("moved/program (deleted)")},
      {"deleted", "delete", "location:(gone)"},
  };
  for (const Case& c : kCases) {
    // A second name for this program's file, or a copy where that can't be.
    if (::link(self->c_str(), tree.path("program").c_str()) != 0) {
      test::write_file(tree.path("program"), test::read_file(*self));
      ::chmod(tree.path("program").c_str(), 0755);
    }
    ::setenv("QUILLMERE_PLATFORM_CHILD", c.action.c_str(), 1);
    std::string error;
    std::optional<CommandResult> result =
        run_command({tree.path("program"), "--gtest_filter=PlatformChild.ReportLocation"}, &error);
    ::unsetenv("QUILLMERE_PLATFORM_CHILD");
    ASSERT_TRUE(result.has_value()) << c.name << ": " << error;
    EXPECT_NE(result->out.find(c.wanted + "\n"), std::string::npos)
        << c.name << ": " << result->out;
  }
}

}  // namespace
}  // namespace quillmere::core

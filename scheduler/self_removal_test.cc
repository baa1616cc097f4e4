#include "scheduler/self_removal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "core/paths.h"
#include "core/platform.h"
#include "core/test_util.h"
#include "scheduler/scheduler_error.h"

namespace quillmere::scheduler {
namespace {

constexpr int kReturned = 10;
constexpr int kThrew = 11;

struct Ended {
  int status = -1;  // the child's exit status; kReturned or kThrew when it did not exit itself
  std::string output;
};

// Runs `body` in a forked child, so that an exit ends only the child, and
// collects what it printed.
Ended run_in_fork(const std::function<void()>& body) {
  char name[] = "/tmp/quillmere-self-removal-XXXXXX";
  int out = ::mkstemp(name);
  ::unlink(name);
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out, STDOUT_FILENO);
    int status = kReturned;
    try {
      body();
    } catch (const SchedulerError& error) {
      std::printf("SchedulerError: %s\n", error.what());
      status = kThrew;
    }
    std::fflush(stdout);
    ::_exit(status);
  }
  Ended ended;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
  ::lseek(out, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out, buffer, sizeof buffer)) > 0) ended.output.append(buffer, n);
  ::close(out);
  return ended;
}

// The check in a child started as `executable`, called `calls` times.
Ended check_as(const std::string& executable, int calls = 1) {
  return run_in_fork([&] {
    core::set_up_executable(executable.c_str());
    for (int i = 0; i < calls; ++i) {
      std::printf("returned %s\n", check_app_deleted_and_cleanup() ? "true" : "false");
    }
  });
}

// The output's lines with their "[{time}] " prefix checked and removed.
std::string untimed(const std::string& output) {
  static const std::regex kPrefix(R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\] )",
                                  std::regex::multiline);
  return std::regex_replace(output, kPrefix, "");
}

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool gone_within(const std::string& path, std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class SelfRemovalTest : public ::testing::Test {
 protected:
  SelfRemovalTest() : paths_(core::user_paths()) {}

  // The state, the logs and the agent, as a running installation has them.
  void make_traces() {
    test::write_file(paths_.state_file, "{}");
    test::write_file(paths_.support_dir + "/.hidden/x", "x");
    test::write_file(paths_.out_log, "out");
    test::write_file(paths_.err_log, "err");
    test::write_file(paths_.plist_file, "<plist/>");
  }
  bool all_traces_there() const {
    return exists(paths_.state_file) && exists(paths_.out_log) && exists(paths_.err_log) &&
           exists(paths_.plist_file);
  }
  // A bundle at `relative` below the home folder; returns its executable.
  std::string bundle(const std::string& relative, bool create = true) {
    std::string executable = home_.path() + "/" + relative + "/Contents/MacOS/Quillmere";
    if (create) test::write_file(executable, "");
    return executable;
  }

  test::ScopedHome home_;
  const core::UserPaths& paths_;
};

TEST_F(SelfRemovalTest, AnApplicationInPlaceOrADevelopmentBuildTouchesNothing) {
  struct Case {
    const char* name;
    std::string executable;
  };
  const std::string home = home_.path();
  test::write_file(home + "/work/build/quillmere", "");
  const Case kCases[] = {
      {"bundle in place", bundle("Applications/Quillmere.app")},
      {"bundle reached through '..'",
       home + "/Applications/Quillmere.app/Contents/Resources/../MacOS/Quillmere"},
      {"development build", home + "/work/build/quillmere"},
      {"development build in a Trash", home + "/.Trash/work/build/quillmere"},
      {"development build that is gone", home + "/gone/build/quillmere"},
      {"not an application bundle", home + "/.Trash/Quillmere/Contents/MacOS/Quillmere"},
  };
  for (const Case& c : kCases) {
    test::ScopedStandIns stand_ins;
    make_traces();
    Ended ended = check_as(c.executable);
    EXPECT_EQ(ended.status, kReturned) << c.name;
    EXPECT_EQ(ended.output, "returned false\n") << c.name;
    EXPECT_TRUE(all_traces_there()) << c.name;
    EXPECT_EQ(stand_ins.calls(), "") << c.name;
  }
}

TEST_F(SelfRemovalTest, ATrashedBundleRemovesEverythingAndExits) {
  struct Case {
    const char* name;
    std::string executable;
  };
  const Case kCases[] = {
      {"bundle in the Trash", bundle(".Trash/Quillmere.app")},
      {"bundle in a Trash, then deleted there", bundle(".Trash/Quillmere.app", false)},
      {"Trash inside the bundle's path", bundle("Volumes/x/.Trash/501/Quillmere.app")},
  };
  for (const Case& c : kCases) {
    test::ScopedStandIns stand_ins;
    make_traces();
    const std::string app = core::bundle_path(c.executable);
    Ended ended = check_as(c.executable);
    EXPECT_EQ(ended.status, 0) << c.name;
    EXPECT_EQ(untimed(ended.output), "App bundle deleted or moved to Trash (" + app +
                                         "). Cleaning up...\n"
                                         "Deleted app support directory: " +
                                         paths_.support_dir +
                                         "\n"
                                         "Deleted log file: " +
                                         paths_.out_log +
                                         "\n"
                                         "Deleted log file: " +
                                         paths_.err_log +
                                         "\n"
                                         "Spawned detached process to delete plist: " +
                                         paths_.plist_file +
                                         "\n"
                                         "Scheduler exiting.\n")
        << c.name;
    EXPECT_FALSE(exists(paths_.support_dir)) << c.name;
    EXPECT_FALSE(exists(paths_.out_log)) << c.name;
    EXPECT_FALSE(exists(paths_.err_log)) << c.name;
    // The property list goes a second later, after the unload.
    EXPECT_TRUE(exists(paths_.plist_file)) << c.name;
    EXPECT_EQ(stand_ins.calls(), "launchctl unload " + paths_.plist_file + "\n") << c.name;
    EXPECT_TRUE(gone_within(paths_.plist_file, std::chrono::seconds(5))) << c.name;
    EXPECT_TRUE(exists(home_.path() + "/Library/Logs")) << c.name;
  }
}

TEST_F(SelfRemovalTest, WithNothingLeftItOnlyExits) {
  test::ScopedStandIns stand_ins;
  Ended ended = check_as(bundle(".Trash/Quillmere.app"));
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(untimed(ended.output), "App bundle deleted or moved to Trash (" + home_.path() +
                                       "/.Trash/Quillmere.app). Cleaning up...\n"
                                       "Scheduler exiting.\n");
  EXPECT_EQ(stand_ins.calls(), "");
}

TEST_F(SelfRemovalTest, FailuresOfTheStepsArePrintedOrPassedOver) {
  test::ScopedStandIns stand_ins;
  // The support folder is a link (refused, target kept); the logs are folders.
  test::write_file(home_.path() + "/elsewhere/app_state.json", "{}");
  ::mkdir((home_.path() + "/Library").c_str(), 0755);
  ::mkdir((home_.path() + "/Library/Application Support").c_str(), 0755);
  ASSERT_EQ(::symlink((home_.path() + "/elsewhere").c_str(), paths_.support_dir.c_str()), 0);
  test::write_file(paths_.out_log + "/x", "");
  test::write_file(paths_.err_log + "/x", "");
  Ended ended = check_as(bundle(".Trash/Quillmere.app"));
  EXPECT_EQ(ended.status, 0);
  EXPECT_TRUE(std::regex_search(
      untimed(ended.output),
      std::regex("^App bundle deleted or moved to Trash \\(.*\\)\\. Cleaning up\\.\\.\\.\n"
                 "Error deleting app support directory: .+\n"
                 "Scheduler exiting\\.\n$")))
      << ended.output;
  EXPECT_TRUE(exists(home_.path() + "/elsewhere/app_state.json"));
  EXPECT_TRUE(exists(paths_.out_log + "/x"));
}

TEST_F(SelfRemovalTest, ALaunchctlThatCannotStartFailsThePassUntilThePlistIsGone) {
  test::ScopedStandIns stand_ins;
  make_traces();
  test::TempTree empty;
  const std::string executable = bundle(".Trash/Quillmere.app");
  Ended first = run_in_fork([&] {
    ::setenv("PATH", empty.root().c_str(), 1);
    core::set_up_executable(executable.c_str());
    check_app_deleted_and_cleanup();
  });
  EXPECT_EQ(first.status, kThrew);
  EXPECT_TRUE(
      std::regex_search(first.output, std::regex("Spawned detached process to delete plist: .*\n"
                                                 "SchedulerError: .*launchctl.*\n$")))
      << first.output;
  EXPECT_EQ(first.output.find("Scheduler exiting."), std::string::npos);

  // The child removes the property list; the next pass then ends the process.
  ASSERT_TRUE(gone_within(paths_.plist_file, std::chrono::seconds(5)));
  Ended second = check_as(executable);
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(untimed(second.output), "App bundle deleted or moved to Trash (" +
                                        core::bundle_path(executable) +
                                        "). Cleaning up...\nScheduler exiting.\n");
  EXPECT_EQ(stand_ins.calls(), "");
}

// The bundle's path is unreadable, but the running executable (this test
// program) still exists outside any Trash: the application was moved.
TEST_F(SelfRemovalTest, AMissingBundleWhoseExecutableStillRunsIsKept) {
  test::ScopedStandIns stand_ins;
  make_traces();
  Ended ended = check_as(bundle("Applications/Quillmere.app", false), 3);
  EXPECT_EQ(ended.status, kReturned);
  const std::string moved_to = *core::running_executable_location();
  EXPECT_EQ(untimed(ended.output), "App bundle moved to " + moved_to +
                                       "; keeping its data.\n"
                                       "returned false\nreturned false\nreturned false\n");
  EXPECT_TRUE(all_traces_there());
  EXPECT_EQ(stand_ins.calls(), "");
}

}  // namespace
}  // namespace quillmere::scheduler

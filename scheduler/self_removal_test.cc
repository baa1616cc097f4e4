/*
 * Tests check_app_deleted_and_cleanup by calling it at made-up times and comparing what it prints,
 * returns and leaves on disk. Most tests go through run_in_fork, where the check runs in a forked
 * copy of the test program with a pretended executable path; the last one puts a real driver
 * program inside the bundle and deletes or moves it between passes. A single BundleWatch has to
 * serve successive passes, because the grace period is counted from the pass that first missed the
 * bundle. The fixture supplies a temporary home with the data to be removed, and ScopedStandIns
 * records the launchctl calls.
 */
#include "scheduler/self_removal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/removal.h"
#include "core/fs/subprocess.h"
#include "core/testing/test_util.h"
#include "scheduler/driver_process_test_util.h"
#include "scheduler/scheduler_error.h"

namespace quillmere::scheduler {
namespace {

// Both values differ from 0 and 1, so a body that ends the process with one of the usual exit
// statuses cannot be mistaken for one that returned or threw.
constexpr int kReturned = 10;
constexpr int kThrew = 11;
// gone_line spells the period out as 120 seconds, so its text and this constant have to agree. The
// worked numbers in the comments below use 120.
constexpr int kGraceSeconds = static_cast<int>(kRemovalGrace.count());

struct Ended {
  // It stays -1 when the child is ended by a signal, since there is no exit status then.
  int status = -1;  // the child's exit status; kReturned or kThrew when it did not exit itself
  std::string output;
};

// Runs `body` in a forked child, so that an exit ends only the child, and
// collects what it printed.
Ended run_in_fork(const std::function<void()>& body) {
  // A file serves better than a pipe here: the child can print any amount while the parent only
  // waits, and reading stops at the end of the file even if a process started by the body still
  // holds it open. The name is a writable array because mkstemp fills in the X's in place;
  // unlinking it at once leaves nothing to clean up.
  char name[] = "/tmp/quillmere-self-removal-XXXXXX";
  int out = ::mkstemp(name);
  ::unlink(name);
  // Text still buffered at the fork would be copied into the child and turn up in its output as
  // well.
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
    // _exit does not flush stdio, so the flush has to come first. _exit also skips the exit
    // handlers and static destructors inherited from the test program, which belong to the parent.
    std::fflush(stdout);
    ::_exit(status);
  }
  Ended ended;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Parent and child share one file offset, which the child's writes have moved to the end.
  // Without the rewind that follows, the read would find nothing.
  if (WIFEXITED(status)) ended.status = WEXITSTATUS(status);
  ::lseek(out, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(out, buffer, sizeof buffer)) > 0) ended.output.append(buffer, n);
  ::close(out);
  return ended;
}

// Passes of the loop at these times, in seconds after the first.
const std::vector<int> kOnePass = {0};
// With 120 seconds of grace the passes fall at 0, 60, 119 and 120. The pair at the end pins the
// limit: 119 must still wait, and exactly 120 is enough.
const std::vector<int> kThroughTheGrace = {0, 60, kGraceSeconds - 1, kGraceSeconds};

// The check in a child started as `executable`, one pass at each of
// `seconds` with one watch, as the loop keeps it.
Ended check_as(const std::string& executable, const std::vector<int>& seconds = kOnePass) {
  return run_in_fork([&] {
    // This is set after the fork, so the pretended executable does not carry over into the test
    // program or the next child.
    core::set_up_executable(executable.c_str());
    // One watch spans all the passes but not several calls of check_as: a second call starts a new
    // grace period and prints the first message again.
    BundleWatch watch;
    // Only the time handed to the check moves forward, so two minutes of grace pass without any
    // sleeping.
    const SteadyClock::time_point first = SteadyClock::now();
    for (int s : seconds) {
      bool result = check_app_deleted_and_cleanup(watch, first + std::chrono::seconds(s));
      std::printf("returned %s\n", result ? "true" : "false");
    }
  });
}

// The line of the first pass that finds the bundle gone or trashed.
std::string gone_line(const std::string& bundle) {
  return "App bundle gone or in the Trash (" + bundle +
         "); its data is removed if it stays so for 120 seconds.\n";
}

// access follows links, so a link whose target is missing counts as absent.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool gone_within(const std::string& path, std::chrono::seconds limit) {
  // The path is looked at before the clock, so a file that vanishes during the last sleep still
  // counts as gone in time.
  auto end = std::chrono::steady_clock::now() + limit;
  while (exists(path)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class SelfRemovalTest : public ::testing::Test {
 protected:
  // paths_ must refer to paths below the temporary home. Members are initialised in the order of
  // their declaration, so home_ has to stay declared before paths_.
  SelfRemovalTest() : paths_(core::user_paths()) {}

  // The state, the logs and the agent, as a running installation has them.
  void make_traces() {
    test::write_file(paths_.state_file, "{}");
    // A file in a hidden subfolder makes sure that the support folder is removed with everything
    // below it, not just its known files.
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
    // With `create` false only the path is built and nothing on disk changes, which gives a bundle
    // that is missing from the start.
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
  // The second case relies on the bundle made by the first. Nothing here makes Contents/Resources,
  // yet the bundle must still count as in place. The last case has the inner layout of a bundle
  // but no .app folder, so even lying in the Trash it must not count as one.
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
    Ended ended = check_as(c.executable, kThroughTheGrace);
    EXPECT_EQ(ended.status, kReturned) << c.name;
    // The output is compared whole, so the four passes must not print any message of their own
    // either.
    EXPECT_EQ(ended.output, "returned false\nreturned false\nreturned false\nreturned false\n")
        << c.name;
    EXPECT_TRUE(all_traces_there()) << c.name;
    EXPECT_EQ(stand_ins.calls(), "") << c.name;
  }
}

TEST_F(SelfRemovalTest, ATrashedBundleRemovesEverythingAndExits) {
  struct Case {
    const char* name;
    std::string executable;
  };
  // A Trash counts wherever it stands in the path: directly in the home folder, above a numbered
  // folder, or as .Trashes on another volume.
  const Case kCases[] = {
      {"bundle in the Trash", bundle(".Trash/Quillmere.app")},
      {"bundle in a Trash, then deleted there", bundle(".Trash/Quillmere.app", false)},
      {"Trash inside the bundle's path", bundle("Volumes/x/.Trash/501/Quillmere.app")},
      {"Trash of another volume", bundle("Volumes/x/.Trashes/501/Quillmere.app")},
  };
  for (const Case& c : kCases) {
    test::ScopedStandIns stand_ins;
    make_traces();
    const std::string app = core::bundle_path(c.executable);
    // Nothing goes before the grace period is over.
    Ended waiting = check_as(c.executable, {0, kGraceSeconds - 1});
    EXPECT_EQ(waiting.status, kReturned) << c.name;
    EXPECT_EQ(untimed(waiting.output), gone_line(app) + "returned false\nreturned false\n")
        << c.name;
    EXPECT_TRUE(all_traces_there()) << c.name;

    // A new child has a new watch, so the wait above does not count. The passes at 0, 60 and 119
    // return false, and the one at 120 cleans up.
    Ended ended = check_as(c.executable, kThroughTheGrace);
    EXPECT_EQ(ended.status, kReturned) << c.name;
    EXPECT_EQ(untimed(ended.output), gone_line(app) +
                                         "returned false\nreturned false\nreturned false\n"
                                         "App bundle deleted or moved to Trash (" +
                                         app +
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
                                         "Scheduler exiting.\nreturned true\n")
        << c.name;
    EXPECT_FALSE(exists(paths_.support_dir)) << c.name;
    EXPECT_FALSE(exists(paths_.out_log)) << c.name;
    EXPECT_FALSE(exists(paths_.err_log)) << c.name;
    // The property list goes a second later, after the unload.
    EXPECT_TRUE(exists(paths_.plist_file)) << c.name;
    EXPECT_EQ(stand_ins.calls(), "launchctl unload " + paths_.plist_file + "\n") << c.name;
    // Waiting here also protects the next case: a detached process still at work could otherwise
    // delete the property list that make_traces is about to write again.
    EXPECT_TRUE(gone_within(paths_.plist_file, std::chrono::seconds(5))) << c.name;
    // Only the log files may go, not the folder around them.
    EXPECT_TRUE(exists(home_.path() + "/Library/Logs")) << c.name;
  }
}

TEST_F(SelfRemovalTest, WithNothingLeftItOnlyExits) {
  test::ScopedStandIns stand_ins;
  const std::string app = home_.path() + "/.Trash/Quillmere.app";
  // make_traces is not called, so the second pass finds nothing to delete: it prints no line for
  // any step, does not run launchctl, and still returns true.
  Ended ended = check_as(bundle(".Trash/Quillmere.app"), {0, kGraceSeconds});
  EXPECT_EQ(ended.status, kReturned);
  EXPECT_EQ(untimed(ended.output), gone_line(app) + "returned false\n" +
                                       "App bundle deleted or moved to Trash (" + app +
                                       "). Cleaning up...\n"
                                       "Scheduler exiting.\nreturned true\n");
  EXPECT_EQ(stand_ins.calls(), "");
}

TEST_F(SelfRemovalTest, FailuresOfTheStepsArePrintedOrPassedOver) {
  test::ScopedStandIns stand_ins;
  // The support folder is a link (refused, target kept); the logs are folders.
  test::write_file(home_.path() + "/elsewhere/app_state.json", "{}");
  ::mkdir((home_.path() + "/Library").c_str(), 0755);
  ::mkdir((home_.path() + "/Library/Application Support").c_str(), 0755);
  ASSERT_EQ(::symlink((home_.path() + "/elsewhere").c_str(), paths_.support_dir.c_str()), 0);
  // Writing a file below each log's path turns the log itself into a folder, which cannot be
  // deleted as a file. The expected output has no line about it, while the refused support folder
  // does get one.
  test::write_file(paths_.out_log + "/x", "");
  test::write_file(paths_.err_log + "/x", "");
  Ended ended = check_as(bundle(".Trash/Quillmere.app"), {0, kGraceSeconds});
  EXPECT_EQ(ended.status, kReturned);
  // The reason for the error is matched loosely, but the anchors and the fixed lines around it
  // leave no room for further messages. The pass still returns true despite the failures.
  EXPECT_TRUE(
      test::regex_finds(untimed(ended.output),
                        "^App bundle gone .*\nreturned false\n"
                        "App bundle deleted or moved to Trash \\(.*\\)\\. Cleaning up\\.\\.\\.\n"
                        "Error deleting app support directory: .+\n"
                        "Scheduler exiting\\.\nreturned true\n$"))
      << ended.output;
  EXPECT_TRUE(exists(home_.path() + "/elsewhere/app_state.json"));
  EXPECT_TRUE(exists(paths_.out_log + "/x"));
}

// A launchctl that cannot be started, or that never returns, fails the pass
// (and is ended); the detached child removes the property list all the
// same, and the next pass then ends the process.
TEST_F(SelfRemovalTest, ALaunchctlThatFailsFailsThePassUntilThePlistIsGone) {
  struct Case {
    const char* name;
    bool on_path;  // else hangs
    const char* error;
  };
  const Case kCases[] = {
      {"not on PATH", false, "launchctl: No such file or directory"},
      {"never returns", true, "launchctl: timed out after 3 s"},
  };
  const std::string executable = bundle(".Trash/Quillmere.app");
  const std::string app = core::bundle_path(executable);
  for (const Case& c : kCases) {
    test::ScopedStandIns stand_ins;
    stand_ins.set_sleep(1000);
    make_traces();
    test::TempTree empty;
    // check_as does not fit here: an exception would end its loop, while this body has to catch it
    // and go on with the same watch.
    Ended ended = run_in_fork([&] {
      // The empty folder as the whole PATH means that no launchctl can be found. The change is
      // made in the child and ends with it.
      if (!c.on_path) ::setenv("PATH", empty.root().c_str(), 1);
      // Long enough for the stand-in to note its call on a busy machine.
      core::set_command_time_limit_for_testing(std::chrono::seconds(3));
      core::set_up_executable(executable.c_str());
      BundleWatch watch;
      const SteadyClock::time_point first = SteadyClock::now();
      check_app_deleted_and_cleanup(watch, first);
      try {
        check_app_deleted_and_cleanup(watch, first + kRemovalGrace);
      } catch (const SchedulerError& error) {
        std::printf("SchedulerError: %s\n", error.what());
      }
      // This waits in real time and has to come before the last pass, which is expected to find no
      // property list and so not to try launchctl again.
      std::printf("%s\n", gone_within(paths_.plist_file, std::chrono::seconds(5))
                              ? "the property list is gone"
                              : "the property list is still there");
      bool removed =
          check_app_deleted_and_cleanup(watch, first + kRemovalGrace + std::chrono::seconds(10));
      std::printf("returned %s\n", removed ? "true" : "false");
    });
    EXPECT_EQ(ended.status, kReturned) << c.name;
    const std::string cleaning =
        "App bundle deleted or moved to Trash (" + app + "). Cleaning up...\n";
    // The detached process is announced before the launchctl error, so the property list goes even
    // though the pass fails. The last pass prints no deletion lines, because the folder and the
    // logs went in the failed one.
    EXPECT_EQ(untimed(ended.output),
              gone_line(app) + cleaning + "Deleted app support directory: " + paths_.support_dir +
                  "\nDeleted log file: " + paths_.out_log +
                  "\nDeleted log file: " + paths_.err_log +
                  "\nSpawned detached process to delete plist: " + paths_.plist_file +
                  "\nSchedulerError: " + c.error + "\nthe property list is gone\n" + cleaning +
                  "Scheduler exiting.\nreturned true\n")
        << c.name;
    EXPECT_EQ(stand_ins.calls(), c.on_path ? "launchctl unload " + paths_.plist_file + "\n" : "")
        << c.name;
  }
}

// The bundle's path is unreadable, but the running executable (this test
// program) still exists outside any Trash: the application was moved.
TEST_F(SelfRemovalTest, AMissingBundleWhoseExecutableStillRunsIsKept) {
  test::ScopedStandIns stand_ins;
  make_traces();
  Ended ended = check_as(bundle("Applications/Quillmere.app", false), kThroughTheGrace);
  EXPECT_EQ(ended.status, kReturned);
  // Asking in the parent gives the right answer for the child, since a fork runs the same program
  // file.
  const std::string moved_to = *core::running_executable_location();
  // The message comes once for four passes, so later passes must not repeat it. Even at 120
  // seconds nothing is removed.
  EXPECT_EQ(untimed(ended.output), "App bundle moved to " + moved_to +
                                       "; keeping its data.\n"
                                       "returned false\nreturned false\nreturned false\n"
                                       "returned false\n");
  EXPECT_TRUE(all_traces_there());
  EXPECT_EQ(stand_ins.calls(), "");
}

// Puts a copy of the driver at `executable`, as an installation or an update does.
void install_driver(const std::string& executable) {
  // The driver runs from inside the bundle, so deleting or moving the bundle affects the running
  // executable itself. Writing the bytes does not make the file executable, hence the mode set
  // afterwards.
  test::write_file(executable, test::read_file(SELF_REMOVAL_DRIVER));
  ::chmod(executable.c_str(), 0755);
}

void remove_tree(const std::string& path) {
  std::string error;
  // A failed assertion returns from this helper only, and the step that called it goes on.
  ASSERT_TRUE(core::remove_tree(path, &error)) << error;
}

TEST_F(SelfRemovalTest, OnlyABundleThatStaysGoneHasItsDataRemoved) {
  const std::string home = home_.path();
  const std::string executable = home + "/Applications/Quillmere.app/Contents/MacOS/Quillmere";
  const std::string app = core::bundle_path(executable);
  const std::string back = "App bundle " + app + " is back in place.\n";
  // No "returned true" follows the last line, unlike in the output of check_as.
  const std::string cleaned = "App bundle deleted or moved to Trash (" + app +
                              "). Cleaning up...\n"
                              "Deleted app support directory: " +
                              paths_.support_dir + "\nDeleted log file: " + paths_.out_log +
                              "\nDeleted log file: " + paths_.err_log +
                              "\nSpawned detached process to delete plist: " + paths_.plist_file +
                              "\nScheduler exiting.\n";
  const std::string waiting = "returned false\n";
  auto deleted = [&] { remove_tree(app); };
  auto updated = [&] { install_driver(executable); };
  // Moves the bundle into the folder `relative` below the home folder.
  auto moved_into = [&](const char* relative) {
    // `relative` is captured by value because the returned function runs after moved_into has
    // returned, when a reference to its parameter would be invalid. The other captures are locals
    // of the test and outlive the steps.
    return [&, relative] {
      // rename does not create folders, so the target folder has to exist first.
      home_.tree().dir(relative);
      ASSERT_EQ(::rename(app.c_str(), (home + "/" + relative + "/Quillmere.app").c_str()), 0);
    };
  };
  struct Case {
    const char* name;
    std::vector<DriverStep> steps;
    bool removed;  // the last pass removed the data
  };
  // Each step gives a change or nullptr, the time of the pass in seconds, and the expected output.
  // In the first case the bundle is missed at 10, so 129 still waits and 130 cleans up. In the
  // second, its return at 20 cancels the wait and 140 removes nothing; missed again at 200, it is
  // back at 319, one second before the new period ends.
  const Case kCases[] = {
      {"deleted for good",
       {{nullptr, 0, waiting},
        {deleted, 10, gone_line(app) + waiting},
        {nullptr, 10 + kGraceSeconds - 1, waiting},
        {nullptr, 10 + kGraceSeconds, cleaned}},
       true},
      {"updated by deleting the bundle and copying the new one",
       {{nullptr, 0, waiting},
        {deleted, 10, gone_line(app) + waiting},
        {updated, 20, back + waiting},
        {nullptr, 20 + kGraceSeconds, waiting},
        {deleted, 200, gone_line(app) + waiting},
        {updated, 200 + kGraceSeconds - 1, back + waiting},
        {nullptr, 500, waiting}},
       false},
      {"moved to the Trash, the new one copied in its place",
       {{nullptr, 0, waiting},
        {moved_into(".Trash"), 10, gone_line(app) + waiting},
        {updated, 20, back + waiting},
        {nullptr, 20 + kGraceSeconds, waiting}},
       false},
      {"moved to the Trash of another volume",
       {{nullptr, 0, waiting},
        {moved_into("Volumes/Disk/.Trashes/501"), 10, gone_line(app) + waiting},
        {nullptr, 10 + kGraceSeconds, cleaned}},
       true},
  };
  for (const Case& c : kCases) {
    test::ScopedStandIns stand_ins;
    make_traces();
    install_driver(executable);
    expect_driver_steps(executable, c.steps, c.name);
    if (c.removed) {
      EXPECT_FALSE(exists(paths_.support_dir)) << c.name;
      // The wait also keeps a late detached process from deleting the property list of the next
      // case.
      EXPECT_TRUE(gone_within(paths_.plist_file, std::chrono::seconds(5))) << c.name;
      EXPECT_EQ(stand_ins.calls(), "launchctl unload " + paths_.plist_file + "\n") << c.name;
    } else {
      EXPECT_TRUE(all_traces_there()) << c.name;
      EXPECT_EQ(stand_ins.calls(), "") << c.name;
    }
    // The cases share one home, so an old bundle must not linger: one left in the Trash would make
    // a later rename onto it fail. Errors are ignored, as not every case creates all three
    // folders.
    std::string error;
    core::remove_tree(home + "/Applications", &error);
    core::remove_tree(home + "/.Trash", &error);
    core::remove_tree(home + "/Volumes", &error);
  }
}

}  // namespace
}  // namespace quillmere::scheduler

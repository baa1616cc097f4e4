// The self-removal on Linux, as the background process meets it: the driver
// (self_removal_driver) runs as an installed program, <prefix>/bin/quillmere,
// so that the running executable goes wherever the program goes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/base/output.h"
#include "core/fs/file_util.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/removal.h"
#include "core/testing/test_util.h"
#include "scheduler/agent_output.h"
#include "scheduler/driver_process_test_util.h"
#include "scheduler/self_removal.h"
#include "scheduler/self_removal_internal.h"

namespace quillmere::scheduler {
namespace {

// 120 at present: a program first found gone at second 10 is still waited for at 129 and is
// cleaned up after at 130.
constexpr int kGraceSeconds = static_cast<int>(kRemovalGrace.count());

// lstat looks at the link itself. The unit's enable link points at a unit file that the clean-up
// deletes, so with stat a link left behind would dangle and pass for removed.
bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

// Puts a copy of the driver at `executable`, as an installation does; an
// upgrade (`replace`) renames the new file over the old one, as dpkg does.
void install_driver(const std::string& executable, bool replace = false) {
  // The new file is completed under another name, so the program's path holds a whole program at
  // every moment of an upgrade, with no gap for a pass to find.
  const std::string target = replace ? executable + ".dpkg-new" : executable;
  test::write_file(target, test::read_file(SELF_REMOVAL_DRIVER));
  ::chmod(target.c_str(), 0755);
  if (replace) {
    ASSERT_EQ(::rename(target.c_str(), executable.c_str()), 0);
  }
}

class LinuxSelfRemovalTest : public ::testing::Test {
 protected:
  LinuxSelfRemovalTest() : paths_(core::user_paths()) {}

  // What an installation leaves in the home folder: the state, the logs,
  // the enabled unit, an autostart entry, and what the window's web view
  // keeps (its local storage names the watched folders).
  void make_traces() {
    // The state file and the history both lie in the support folder. Its removal takes them
    // together, which is why the expected output has one line for them.
    test::write_file(paths_.state_file, "{}");
    test::write_file(paths_.support_dir + "/history.jsonl", "");
    test::write_file(paths_.out_log, "out");
    test::write_file(paths_.err_log, "err");
    // On Linux plist_file is the user's systemd unit, in spite of its name; the clean-up reports
    // it as the service unit.
    test::write_file(paths_.plist_file, "[Service]\n");
    test::write_file(web_storage(), "/home/mara/Downloads");
    test::write_file(paths_.web_cache_dir + "/WebKitCache/Version 16/salt", "");
    std::string error;
    // symlink does not create missing folders, so the link's folder has to be there first. A
    // failure here is not reported.
    core::make_dirs(core::dir_name(wants_link()), /*exist_ok=*/true, &error);
    ::symlink(paths_.plist_file.c_str(), wants_link().c_str());
    test::write_file(paths_.autostart_file, "[Desktop Entry]\n");
  }
  std::string wants_link() const {
    return paths_.launch_agents_dir + "/default.target.wants/quillmere.service";
  }
  std::string web_storage() const {
    return paths_.web_data_dir + "/localstorage/file__0.localstorage";
  }
  // Paths whose presence is checked one by one after a case. The enable link is among them
  // although its removal prints nothing, so this check is what notices a link left behind.
  std::vector<std::string> traces() const {
    return {paths_.state_file, paths_.out_log,        paths_.err_log,      paths_.plist_file,
            wants_link(),      paths_.autostart_file, paths_.web_data_dir, paths_.web_cache_dir};
  }

  // Members are built in the order declared: the temporary home and the Linux desktop are in
  // effect before the constructor asks for user_paths(). Moving paths_ up would change that.
  test::ScopedHome home_;
  test::ScopedDesktop linux_{core::Desktop::kLinux};
  const core::UserPaths& paths_;
};

TEST_F(LinuxSelfRemovalTest, OnlyAProgramThatStaysGoneHasItsDataRemoved) {
  const std::string home = home_.path();
  const std::string program = home + "/.local/bin/quillmere";
  const std::string waiting = "returned false\n";
  const std::string gone = "Program gone or in the Trash (" + program +
                           "); its data is removed if it stays so for 120 seconds.\n";
  const std::string back = "Program " + program + " is back in place.\n";
  // The exact order of the clean-up's steps. No "returned false" follows, because the driver exits
  // as soon as the check returns true.
  const std::string cleaned = "Program removed or moved to the Trash (" + program +
                              "). Cleaning up...\n"
                              "Deleted data folder: " +
                              paths_.support_dir + "\nDeleted log file: " + paths_.out_log +
                              "\nDeleted log file: " + paths_.err_log +
                              "\nDeleted the window's data: " + paths_.web_data_dir +
                              "\nDeleted the window's cache: " + paths_.web_cache_dir +
                              "\nDeleted service unit: " + paths_.plist_file +
                              "\nDeleted autostart entry: " + paths_.autostart_file +
                              "\nScheduler exiting.\n";
  auto deleted = [&] { ASSERT_EQ(::unlink(program.c_str()), 0); };
  auto installed = [&] { install_driver(program); };
  auto upgraded = [&] { install_driver(program, /*replace=*/true); };
  auto moved_to = [&](const std::string& relative) {
    // `relative` is captured by value because the step runs long after moved_to has returned; a
    // reference to its parameter would dangle by then.
    return [&, relative] {
      // rename needs the target's folder to exist.
      home_.tree().dir(core::dir_name(relative));
      ASSERT_EQ(::rename(program.c_str(), (home + "/" + relative).c_str()), 0);
    };
  };
  struct Case {
    const char* name;
    // Each step is an action to take first (or none), the time of the pass in seconds, and the
    // output expected from that pass.
    std::vector<DriverStep> steps;
    bool removed;  // the last pass removed the data
  };
  // The wait counts from the pass that first found the program gone, not from the start. Gone at
  // 10, it has been so for 119 seconds at 129, which is too short, and for 120 at 130, which is
  // enough. An upgrade leaves a file at the path at each pass, so no wait begins. A reinstallation
  // seen at 129 clears the wait, so the pass at 500 finds nothing due. A move is announced once,
  // hence the bare "returned false" at 130.
  const Case kCases[] = {
      {"the package removed",
       {{nullptr, 0, waiting},
        {deleted, 10, gone + waiting},
        {nullptr, 10 + kGraceSeconds - 1, waiting},
        {nullptr, 10 + kGraceSeconds, cleaned}},
       true},
      {"moved to the home Trash",
       {{nullptr, 0, waiting},
        {moved_to(".local/share/Trash/files/quillmere"), 10, gone + waiting},
        {nullptr, 10 + kGraceSeconds, cleaned}},
       true},
      {"moved to a disk's Trash",
       {{nullptr, 0, waiting},
        {moved_to("disk/.Trash-1000/files/quillmere"), 10, gone + waiting},
        {nullptr, 10 + kGraceSeconds, cleaned}},
       true},
      {"upgraded: the new program renamed over the old",
       {{nullptr, 0, waiting},
        {upgraded, 10, waiting},
        {upgraded, 10 + kGraceSeconds, waiting},
        {nullptr, 500, waiting}},
       false},
      {"removed and installed again within the grace period",
       {{nullptr, 0, waiting},
        {deleted, 10, gone + waiting},
        {installed, 10 + kGraceSeconds - 1, back + waiting},
        {nullptr, 500, waiting}},
       false},
      {"moved to another folder",
       {{nullptr, 0, waiting},
        {moved_to("elsewhere/bin/quillmere"), 10,
         "Program moved to " + home + "/elsewhere/bin/quillmere; keeping its data.\n" + waiting},
        {nullptr, 10 + kGraceSeconds, waiting}},
       false},
  };
  for (const Case& c : kCases) {
    test::ScopedStandIns stand_ins;
    // The cases share the fixture's home, so the traces are laid out again for each: an earlier
    // case may have removed them.
    make_traces();
    install_driver(program);
    expect_driver_steps(program, c.steps, c.name);
    if (c.removed) {
      for (const std::string& trace : traces())
        EXPECT_FALSE(exists(trace)) << c.name << ": " << trace;
      EXPECT_FALSE(exists(paths_.support_dir)) << c.name;
      // The logs' folder is Quillmere's own on Linux.
      EXPECT_FALSE(exists(paths_.logs_dir)) << c.name;
      // One pair of calls: remove_service also runs for the earlier build's unit, but returns
      // before calling systemctl when it finds none of that unit's files.
      EXPECT_EQ(stand_ins.calls(),
                "systemctl --user disable quillmere.service\n"
                "systemctl --user daemon-reload\n")
          << c.name;
    } else {
      for (const std::string& trace : traces())
        EXPECT_TRUE(exists(trace)) << c.name << ": " << trace;
      EXPECT_EQ(stand_ins.calls(), "") << c.name;
    }
    std::string error;
    // Takes away the programs this case installed or moved, so that the next starts with none of
    // them. A case uses some of these folders at most, so errors for the others do not matter.
    for (const char* dir : {"/.local/bin", "/.local/share/Trash", "/disk", "/elsewhere"}) {
      core::remove_tree(home + dir, &error);
    }
  }
}

TEST_F(LinuxSelfRemovalTest, ADevelopmentBuildNeverRemovesAnything) {
  test::ScopedStandIns stand_ins;
  make_traces();
  // This path does not count as a packaged build, so the check returns before it looks at the
  // file. That is why even the deletion below brings no "gone" message.
  const std::string program = home_.path() + "/src/build/quillmere";
  install_driver(program);
  DriverProcess driver(program);
  EXPECT_EQ(driver.pass(0), "returned false\n");
  ASSERT_EQ(::unlink(program.c_str()), 0);
  EXPECT_EQ(driver.pass(10), "returned false\n");
  // By now the grace period would be over for an installed program.
  EXPECT_EQ(driver.pass(10 + kGraceSeconds), "returned false\n");
  EXPECT_EQ(driver.finish(), 0);
  for (const std::string& trace : traces()) EXPECT_TRUE(exists(trace)) << trace;
  EXPECT_EQ(stand_ins.calls(), "");
}

// What is left over or cannot be had: the clean-up takes what it can, says
// what failed, and ends all the same.
TEST_F(LinuxSelfRemovalTest, TheCleanUpTakesWhatItCan) {
  struct Case {
    const char* name;
    // Lays out the case's files, after its own home has been set up.
    std::function<void(test::ScopedHome&)> make;
    bool on_path;                   // systemctl can be started
    // Used as part of a regular expression, so ".+" can stand for an error text that depends on
    // the system.
    std::string after;              // the lines after "Cleaning up...", @ the home folder
    std::vector<std::string> kept;  // relative to the home folder
  };
  const Case kCases[] = {
      {"nothing left", [](test::ScopedHome&) {}, true, "Scheduler exiting.\n", {}},
      {"no systemctl: the unit's link goes all the same",
       [this](test::ScopedHome&) { make_traces(); },
       false,
       "Deleted data folder: @/.local/share/Quillmere\n"
       "Deleted log file: @/.local/state/Quillmere/quillmere_out.log\n"
       "Deleted log file: @/.local/state/Quillmere/quillmere_err.log\n"
       "Deleted the window's data: @/.local/share/quillmere\n"
       "Deleted the window's cache: @/.cache/quillmere\n"
       "Error running systemctl: systemctl: No such file or directory\n"
       "Deleted service unit: @/.config/systemd/user/quillmere.service\n"
       "Error running systemctl: systemctl: No such file or directory\n"
       "Deleted autostart entry: @/.config/autostart/quillmere-agent.desktop\n"
       "Scheduler exiting.\n",
       {}},
      {"something else in the logs' folder keeps it",
       [this](test::ScopedHome&) {
         make_traces();
         // The logs' folder is removed with rmdir, which fails on a folder that is not empty; this
         // file is enough to keep it.
         test::write_file(paths_.logs_dir + "/notes.txt", "mine");
       },
       true,
       "Deleted data folder: @/.local/share/Quillmere\n"
       "Deleted log file: @/.local/state/Quillmere/quillmere_out.log\n"
       "Deleted log file: @/.local/state/Quillmere/quillmere_err.log\n"
       "Deleted the window's data: @/.local/share/quillmere\n"
       "Deleted the window's cache: @/.cache/quillmere\n"
       "Deleted service unit: @/.config/systemd/user/quillmere.service\n"
       "Deleted autostart entry: @/.config/autostart/quillmere-agent.desktop\n"
       "Scheduler exiting.\n",
       {".local/state/Quillmere/notes.txt"}},
      {"a state folder that is a link is refused, its target kept",
       [](test::ScopedHome& home) {
         // The check before the removal follows links, so a link to an existing folder does reach
         // remove_tree, and the refusal has to come from there. No other traces exist in this
         // case, so "Scheduler exiting." comes next.
         home.tree().file("elsewhere/app_state.json");
         home.tree().dir(".local/share");
         home.tree().link(".local/share/Quillmere", home.tree().path("elsewhere"));
       },
       true,
       "Error deleting data folder: .+\nScheduler exiting.\n",
       {"elsewhere/app_state.json", ".local/share/Quillmere"}},
  };
  for (const Case& c : kCases) {
    // A second home, inside the fixture's. make_traces still writes through paths_, while the
    // expected lines lie under this home, so the cases rely on user_paths() referring to one
    // object that follows the current home.
    test::ScopedHome home;
    test::ScopedDesktop linux_desktop(core::Desktop::kLinux);
    test::ScopedStandIns stand_ins;
    test::TempTree empty;
    c.make(home);
    std::string out = test::capture_stdout([&] {
      // With an empty folder as the whole PATH, systemctl cannot be found, and both calls, disable
      // and daemon-reload, report it. Otherwise PATH is set to the value it already has.
      test::ScopedEnv path("PATH", c.on_path ? std::string(std::getenv("PATH")) : empty.root());
      clean_up_linux("/usr/bin/quillmere");
    });
    // The whole text is matched as a regular expression, so the parentheses and dots of the fixed
    // first line are escaped.
    const std::string expected =
        "Program removed or moved to the Trash \\(/usr/bin/quillmere\\)\\. Cleaning up\\.\\.\\.\n" +
        test::with_root(c.after, home.path());
    EXPECT_TRUE(test::regex_matches(untimed(out), expected)) << c.name << ":\n" << out;
    for (const std::string& kept : c.kept) {
      EXPECT_TRUE(home.tree().exists(kept)) << c.name << ": " << kept;
    }
    // Where something is meant to stay, the loop above checks just that; the full list is for the
    // cases that leave nothing.
    if (c.kept.empty()) {
      for (const std::string& trace : traces())
        EXPECT_FALSE(exists(trace)) << c.name << ": " << trace;
    }
  }
}

// The packaged unit's settings, and what an earlier build registered under
// the old names, go with the rest.
TEST_F(LinuxSelfRemovalTest, ThePackagedUnitsSettingsAndAnEarlierBuildsFilesGoToo) {
  test::ScopedStandIns stand_ins;
  // The user has no unit file of their own here. The settings folder and the enable link are each
  // enough for remove_service to go ahead.
  test::write_file(paths_.unit_dropin_dir + "/environment.conf", "[Service]\n");
  std::string error;
  // The link made below may point at a file that the test machine lacks. That makes no difference,
  // since the clean-up looks at the link and not at its target.
  core::make_dirs(core::dir_name(wants_link()), /*exist_ok=*/true, &error);
  ::symlink("/usr/lib/systemd/user/quillmere.service", wants_link().c_str());
  test::write_file(paths_.old_unit_file, "[Service]\n");
  test::write_file(paths_.old_autostart_file, "[Desktop Entry]\n");
  // Writing this log also creates the logs' folder, which must be gone at the end because nothing
  // else is in it.
  test::write_file(paths_.old_out_log, "");
  std::string out = test::capture_stdout([] { clean_up_linux("/usr/bin/quillmere"); });
  // Compared as plain text, so nothing is escaped. The enable link goes without a line of its own,
  // and no line names quillmere.service as a deleted unit, because there was no such file.
  EXPECT_EQ(
      untimed(out),
      test::with_root("Program removed or moved to the Trash (/usr/bin/quillmere). Cleaning "
                      "up...\n"
                      "Deleted log file: @/.local/state/Quillmere/tarnwick_out.log\n"
                      "Deleted service settings: @/.config/systemd/user/quillmere.service.d\n"
                      "Deleted service unit: @/.config/systemd/user/com.user.tarnwick.service\n"
                      "Deleted autostart entry: @/.config/autostart/com.user.tarnwick.desktop\n"
                      "Scheduler exiting.\n",
                      home_.path()));
  for (const std::string& gone : {paths_.unit_dropin_dir, wants_link(), paths_.old_unit_file,
                                  paths_.old_autostart_file, paths_.logs_dir}) {
    EXPECT_FALSE(exists(gone)) << gone;
  }
  // Each of the two units is disabled and followed by its own reload, this build's first.
  EXPECT_EQ(stand_ins.calls(),
            "systemctl --user disable quillmere.service\n"
            "systemctl --user daemon-reload\n"
            "systemctl --user disable com.user.tarnwick.service\n"
            "systemctl --user daemon-reload\n");
}

// An agent that writes to its logs (started from the autostart entry)
// gives its record of the clean-up to the error output it was started with,
// not to the logs it deletes.
TEST_F(LinuxSelfRemovalTest, TheRecordOfTheCleanUpIsNotWrittenIntoTheLogsItDeletes) {
  test::ScopedStandIns stand_ins;
  int err[2];
  ASSERT_EQ(::pipe(err), 0);
  // Sending output to the log files changes the descriptors of the whole process, so it happens in
  // a child and the test's own output stays as it was.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(err[1], STDERR_FILENO);
    ::close(err[0]);
    ::close(err[1]);
    std::string error;
    // The pipe became standard error before this call, so it is the output that clean_up_linux
    // should go back to. Status 3 marks a failed set-up, and _exit ends the child without running
    // the fixture's destructors, which would otherwise act on the home the parent still uses.
    if (!write_to_log_files(paths_, &error)) ::_exit(3);
    core::print_line("in the log");
    clean_up_linux("/usr/bin/quillmere");
    ::_exit(0);
  }
  ::close(err[1]);
  // The parent's write end had to be closed first: while it stayed open, read would wait for more
  // instead of reporting the end.
  std::string record;
  char buffer[4096];
  // The pipe is emptied before waitpid, because a child blocked on a full pipe would never exit.
  for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) {
    record.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(err[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // The two logs must be reported right after the first line; other lines may stand between them
  // and the last.
  EXPECT_TRUE(test::regex_matches(
      untimed(record),
      "Program removed or moved to the Trash \\(/usr/bin/quillmere\\)\\. Cleaning up\\.\\.\\.\n"
      "Deleted log file: .*quillmere_out\\.log\n"
      "Deleted log file: .*quillmere_err\\.log\n(.*\n)*Scheduler exiting\\.\n"))
      << record;
  // The line printed before the clean-up went to the log, which shows that the output really had
  // been redirected.
  EXPECT_EQ(record.find("in the log"), std::string::npos) << record;
  EXPECT_FALSE(exists(paths_.out_log));
  // Gone only if the clean-up left no file in it, so its record cannot have started a new log
  // there.
  EXPECT_FALSE(exists(paths_.logs_dir));
}

}  // namespace
}  // namespace quillmere::scheduler

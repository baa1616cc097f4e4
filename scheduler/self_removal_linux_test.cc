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

#include "core/fs/file_util.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/removal.h"
#include "core/testing/test_util.h"
#include "scheduler/driver_process_test_util.h"
#include "scheduler/self_removal.h"
#include "scheduler/self_removal_internal.h"

namespace quillmere::scheduler {
namespace {

constexpr int kGraceSeconds = static_cast<int>(kRemovalGrace.count());

bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

// Puts a copy of the driver at `executable`, as an installation does; an
// upgrade (`replace`) renames the new file over the old one, as dpkg does.
void install_driver(const std::string& executable, bool replace = false) {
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
  // the enabled unit and an autostart entry.
  void make_traces() {
    test::write_file(paths_.state_file, "{}");
    test::write_file(paths_.support_dir + "/history.jsonl", "");
    test::write_file(paths_.out_log, "out");
    test::write_file(paths_.err_log, "err");
    test::write_file(paths_.plist_file, "[Service]\n");
    std::string error;
    core::make_dirs(core::dir_name(wants_link()), /*exist_ok=*/true, &error);
    ::symlink(paths_.plist_file.c_str(), wants_link().c_str());
    test::write_file(paths_.autostart_file, "[Desktop Entry]\n");
  }
  std::string wants_link() const {
    return paths_.launch_agents_dir + "/default.target.wants/com.user.tarnwick.service";
  }
  std::vector<std::string> traces() const {
    return {paths_.state_file, paths_.out_log, paths_.err_log,
            paths_.plist_file, wants_link(),   paths_.autostart_file};
  }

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
  const std::string cleaned =
      "Program deleted or moved to Trash (" + program +
      "). Cleaning up...\n"
      "Deleted app support directory: " +
      paths_.support_dir + "\nDeleted log file: " + paths_.out_log +
      "\nDeleted log file: " + paths_.err_log + "\nDeleted service unit: " + paths_.plist_file +
      "\nDeleted autostart entry: " + paths_.autostart_file + "\nScheduler exiting.\n";
  auto deleted = [&] { ASSERT_EQ(::unlink(program.c_str()), 0); };
  auto installed = [&] { install_driver(program); };
  auto upgraded = [&] { install_driver(program, /*replace=*/true); };
  auto moved_to = [&](const std::string& relative) {
    return [&, relative] {
      home_.tree().dir(core::dir_name(relative));
      ASSERT_EQ(::rename(program.c_str(), (home + "/" + relative).c_str()), 0);
    };
  };
  struct Case {
    const char* name;
    std::vector<DriverStep> steps;
    bool removed;  // the last pass removed the data
  };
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
    make_traces();
    install_driver(program);
    expect_driver_steps(program, c.steps, c.name);
    if (c.removed) {
      for (const std::string& trace : traces())
        EXPECT_FALSE(exists(trace)) << c.name << ": " << trace;
      EXPECT_FALSE(exists(paths_.support_dir)) << c.name;
      // The logs' folder is Quillmere's own on Linux.
      EXPECT_FALSE(exists(paths_.logs_dir)) << c.name;
      EXPECT_EQ(stand_ins.calls(),
                "systemctl --user disable com.user.tarnwick.service\n"
                "systemctl --user daemon-reload\n")
          << c.name;
    } else {
      for (const std::string& trace : traces())
        EXPECT_TRUE(exists(trace)) << c.name << ": " << trace;
      EXPECT_EQ(stand_ins.calls(), "") << c.name;
    }
    std::string error;
    for (const char* dir : {"/.local/bin", "/.local/share/Trash", "/disk", "/elsewhere"}) {
      core::remove_tree(home + dir, &error);
    }
  }
}

TEST_F(LinuxSelfRemovalTest, ADevelopmentBuildNeverRemovesAnything) {
  test::ScopedStandIns stand_ins;
  make_traces();
  const std::string program = home_.path() + "/src/build/quillmere";
  install_driver(program);
  DriverProcess driver(program);
  EXPECT_EQ(driver.pass(0), "returned false\n");
  ASSERT_EQ(::unlink(program.c_str()), 0);
  EXPECT_EQ(driver.pass(10), "returned false\n");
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
    std::function<void(test::ScopedHome&)> make;
    bool on_path;                   // systemctl can be started
    std::string after;              // the lines after "Cleaning up...", @ the home folder
    std::vector<std::string> kept;  // relative to the home folder
  };
  const Case kCases[] = {
      {"nothing left", [](test::ScopedHome&) {}, true, "Scheduler exiting.\n", {}},
      {"no systemctl: the unit's link goes all the same",
       [this](test::ScopedHome&) { make_traces(); },
       false,
       "Deleted app support directory: @/.local/share/Quillmere\n"
       "Deleted log file: @/.local/state/Quillmere/tarnwick_out.log\n"
       "Deleted log file: @/.local/state/Quillmere/tarnwick_err.log\n"
       "Error running systemctl: systemctl: No such file or directory\n"
       "Deleted service unit: @/.config/systemd/user/com.user.tarnwick.service\n"
       "Error running systemctl: systemctl: No such file or directory\n"
       "Deleted autostart entry: @/.config/autostart/com.user.tarnwick.desktop\n"
       "Scheduler exiting.\n",
       {}},
      {"something else in the logs' folder keeps it",
       [this](test::ScopedHome&) {
         make_traces();
         test::write_file(paths_.logs_dir + "/notes.txt", "mine");
       },
       true,
       "Deleted app support directory: @/.local/share/Quillmere\n"
       "Deleted log file: @/.local/state/Quillmere/tarnwick_out.log\n"
       "Deleted log file: @/.local/state/Quillmere/tarnwick_err.log\n"
       "Deleted service unit: @/.config/systemd/user/com.user.tarnwick.service\n"
       "Deleted autostart entry: @/.config/autostart/com.user.tarnwick.desktop\n"
       "Scheduler exiting.\n",
       {".local/state/Quillmere/notes.txt"}},
      {"a state folder that is a link is refused, its target kept",
       [](test::ScopedHome& home) {
         home.tree().file("elsewhere/app_state.json");
         home.tree().dir(".local/share");
         home.tree().link(".local/share/Quillmere", home.tree().path("elsewhere"));
       },
       true,
       "Error deleting app support directory: .+\nScheduler exiting.\n",
       {"elsewhere/app_state.json", ".local/share/Quillmere"}},
  };
  for (const Case& c : kCases) {
    test::ScopedHome home;
    test::ScopedDesktop linux_desktop(core::Desktop::kLinux);
    test::ScopedStandIns stand_ins;
    test::TempTree empty;
    c.make(home);
    std::string out = test::capture_stdout([&] {
      test::ScopedEnv path("PATH", c.on_path ? std::string(std::getenv("PATH")) : empty.root());
      clean_up_linux("/usr/bin/quillmere");
    });
    const std::string expected =
        "Program deleted or moved to Trash \\(/usr/bin/quillmere\\)\\. Cleaning up\\.\\.\\.\n" +
        test::with_root(c.after, home.path());
    EXPECT_TRUE(test::regex_matches(untimed(out), expected)) << c.name << ":\n" << out;
    for (const std::string& kept : c.kept) {
      EXPECT_TRUE(home.tree().exists(kept)) << c.name << ": " << kept;
    }
    if (c.kept.empty()) {
      for (const std::string& trace : traces())
        EXPECT_FALSE(exists(trace)) << c.name << ": " << trace;
    }
  }
}

}  // namespace
}  // namespace quillmere::scheduler

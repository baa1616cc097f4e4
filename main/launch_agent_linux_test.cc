#include "main/launch_agent_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/unique_fd.h"
#include "core/fs/file_util.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/subprocess.h"
#include "core/testing/test_util.h"
#include "main/background_agent.h"
#include "scheduler/single_agent.h"

namespace quillmere {
namespace {

constexpr const char* kUnitName = "com.user.tarnwick.service";

// The unit for `executable`, with the base directories and logs below `home`.
std::string expected_unit(const std::string& executable, const std::string& home) {
  return "# Quillmere's background agent, written by its window when it differs.\n"
         "[Unit]\n"
         "Description=Quillmere background agent\n"
         "\n"
         "[Service]\n"
         "ExecStart=\"" +
         executable +
         "\" --background\n"
         "Restart=on-failure\n"
         "Environment=\"XDG_DATA_HOME=" +
         home + "/.local/share\" \"XDG_STATE_HOME=" + home +
         "/.local/state\" \"XDG_CONFIG_HOME=" + home +
         "/.config\"\n"
         "StandardOutput=append:" +
         home +
         "/.local/state/Quillmere/tarnwick_out.log\n"
         "StandardError=append:" +
         home +
         "/.local/state/Quillmere/tarnwick_err.log\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

ino_t inode_of(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_ino;
}

// Waits until the file at `path` holds `text` (the detached agent writes it).
bool holds_within(const std::string& path, const std::string& text) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (test::read_file(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class LinuxAgentTest : public ::testing::Test {
 protected:
  LinuxAgentTest() : saved_executable_(core::executable_path()) { start_as("/usr/bin/quillmere"); }
  ~LinuxAgentTest() override { core::set_up_executable(saved_executable_.c_str()); }

  void start_as(const std::string& executable) { core::set_up_executable(executable.c_str()); }
  const core::UserPaths& paths() const { return core::user_paths(); }
  std::string unit() const { return test::read_file(paths().plist_file); }
  std::string setup(AgentSetup* result = nullptr) {
    return test::capture_stdout([&] {
      AgentSetup setup = setup_linux_agent();
      if (result) *result = setup;
    });
  }
  // The systemctl calls a start makes when the unit is written anew.
  std::string calls_for_new_unit() const {
    return std::string("systemctl --user show-environment\n") +
           "systemctl --user daemon-reload\n"
           "systemctl --user enable " +
           kUnitName + "\n" + "systemctl --user restart " + kUnitName + "\n";
  }
  // No user service manager: the probe fails as systemctl does without one.
  void without_manager() {
    stand_ins_.set_only_for("show-environment");
    stand_ins_.set_status(1);
    stand_ins_.set_stderr("Failed to connect to bus: No medium found\n");
  }
  // A program standing in for this one: it appends its arguments to the out
  // log (as its standard output) and a line to the err log.
  std::string agent_stand_in() {
    const std::string path = home_.tree().path("bin/quillmere");
    test::write_file(path, "#!/bin/sh\necho \"agent $*\"\necho agent-err >&2\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }

  std::string saved_executable_;
  test::ScopedHome home_;
  test::ScopedDesktop linux_{core::Desktop::kLinux};
  test::ScopedStandIns stand_ins_;
};

TEST_F(LinuxAgentTest, FirstStartWritesTheUnitAndStartsTheService) {
  AgentSetup result;
  EXPECT_EQ(setup(&result), "Service unit written to " + paths().plist_file +
                                "\nBackground service started successfully.\n");
  EXPECT_TRUE(result.registered);
  EXPECT_EQ(result.manager, "systemd");
  EXPECT_EQ(result.problem, "");
  EXPECT_EQ(paths().plist_file, home_.path() + "/.config/systemd/user/" + kUnitName);
  EXPECT_EQ(unit(), expected_unit("/usr/bin/quillmere", home_.path()));
  EXPECT_EQ(stand_ins_.calls(), calls_for_new_unit());
  // Written whole by a rename, with the permissions of any new file.
  EXPECT_EQ(test::names_in(paths().launch_agents_dir), std::vector<std::string>{kUnitName});
  struct stat status {};
  ASSERT_EQ(::stat(paths().plist_file.c_str(), &status), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
  // The service manager appends to the logs but does not make their folder.
  EXPECT_TRUE(exists(paths().logs_dir));
  EXPECT_FALSE(exists(paths().autostart_file));
}

TEST_F(LinuxAgentTest, ASecondStartLeavesTheUnitAndOnlyEnablesAndStarts) {
  setup();
  const ino_t before = inode_of(paths().plist_file);
  AgentSetup result;
  EXPECT_EQ(setup(&result), "");
  EXPECT_TRUE(result.registered);
  EXPECT_EQ(inode_of(paths().plist_file), before);
  EXPECT_EQ(stand_ins_.calls(), calls_for_new_unit() + "systemctl --user show-environment\n" +
                                    "systemctl --user enable --now " + kUnitName + "\n");
}

TEST_F(LinuxAgentTest, AChangeRewritesTheUnitAndRestartsTheService) {
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string executable;
  };
  const std::string home = home_.path();
  const Case kCases[] = {
      {"the program moved", [this] { start_as("/opt/quillmere/bin/quillmere"); },
       "/opt/quillmere/bin/quillmere"},
      {"a development build", [this] { start_as("/src/quillmere/build/quillmere"); },
       "/src/quillmere/build/quillmere"},
      {"the unit edited by hand",
       [this] { test::write_file(paths().plist_file, unit() + "Nice=5\n"); }, "/usr/bin/quillmere"},
      {"the unit removed", [this] { ::unlink(paths().plist_file.c_str()); }, "/usr/bin/quillmere"},
  };
  for (const Case& c : kCases) {
    start_as("/usr/bin/quillmere");
    setup();
    test::ScopedStandIns calls;
    c.change();
    EXPECT_EQ(setup(), "Service unit written to " + paths().plist_file +
                           "\nBackground service started successfully.\n")
        << c.name;
    EXPECT_EQ(unit(), expected_unit(c.executable, home)) << c.name;
    EXPECT_EQ(calls.calls(), calls_for_new_unit()) << c.name;
  }
}

TEST_F(LinuxAgentTest, UnitsThatDifferOnlyInLineEndsOrOuterWhiteSpaceAreEqual) {
  const std::string content = expected_unit("/usr/bin/quillmere", home_.path());
  std::string crlf;
  for (char c : content) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& file : {crlf, "\n\n" + content + "\n  \n"}) {
    test::write_file(paths().plist_file, file);
    test::ScopedStandIns calls;
    EXPECT_EQ(setup(), "");
    EXPECT_EQ(unit(), file);
    EXPECT_EQ(calls.calls(), std::string("systemctl --user show-environment\n") +
                                 "systemctl --user enable --now " + kUnitName + "\n");
  }
}

TEST_F(LinuxAgentTest, PathsAreWrittenSoThatSystemdReadsThemBack) {
  test::ScopedEnv data("XDG_DATA_HOME", "/data/a \"b\" \\c %d");
  core::set_up_user_paths();
  std::string error;
  const std::string text =
      service_unit_text("/opt/R&D 100% $HOME/bin/quillmere", paths(), &error).value_or(error);
  // "%" starts a specifier everywhere; "$" is not expanded in the command;
  // a quoted environment assignment takes C escapes.
  EXPECT_NE(text.find("\nExecStart=\"/opt/R&D 100%% $HOME/bin/quillmere\" --background\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nEnvironment=\"XDG_DATA_HOME=/data/a \\\"b\\\" \\\\c %%d\" "),
            std::string::npos)
      << text;
}

TEST_F(LinuxAgentTest, PathsAUnitCannotCarryAreRefused) {
  struct Case {
    const char* name;
    std::string executable;
    std::string error;
  };
  const Case kCases[] = {
      {"a quote", "/opt/o'brien/bin/quillmere",
       "systemd cannot start a program whose path holds a quote or a backslash: "
       "/opt/o'brien/bin/quillmere"},
      {"a backslash", "/opt/a\\b/bin/quillmere",
       "systemd cannot start a program whose path holds a quote or a backslash: "
       "/opt/a\\b/bin/quillmere"},
      {"a line feed", "/opt/a\nb/bin/quillmere",
       "the path /opt/a\nb/bin/quillmere holds a control character or bytes that are not UTF-8"},
      {"bytes that are not UTF-8", "/opt/\xff/bin/quillmere",
       "the path /opt/\xff/bin/quillmere holds a control character or bytes that are not UTF-8"},
  };
  for (const Case& c : kCases) {
    test::ScopedStandIns calls;
    start_as(c.executable);
    AgentSetup result;
    EXPECT_EQ(setup(&result), "Failed to set up background agent: " + c.error + "\n") << c.name;
    EXPECT_FALSE(result.registered) << c.name;
    EXPECT_EQ(result.problem, c.error) << c.name;
    EXPECT_FALSE(exists(paths().plist_file)) << c.name;
    EXPECT_EQ(calls.calls(), "systemctl --user show-environment\n") << c.name;
  }
}

TEST_F(LinuxAgentTest, AFailingSystemctlIsReportedAndSaysWhy) {
  stand_ins_.set_only_for("restart");
  stand_ins_.set_status(1);
  stand_ins_.set_stderr(
      "Job for com.user.tarnwick.service failed because the control process exited with error "
      "code.\n");
  AgentSetup result;
  EXPECT_EQ(setup(&result), "Service unit written to " + paths().plist_file +
                                "\nSystemctl error: Job for com.user.tarnwick.service failed "
                                "because the control process exited with error code.\n");
  EXPECT_FALSE(result.registered);
  EXPECT_EQ(result.problem,
            "systemctl --user restart com.user.tarnwick.service failed: Job for "
            "com.user.tarnwick.service failed because the control process exited with error "
            "code.");
  // The unit stays; the next start only enables and starts it.
  EXPECT_EQ(stand_ins_.calls(), calls_for_new_unit());
}

TEST_F(LinuxAgentTest, FilesInTheWayStopTheSetUpWithoutHanging) {
  struct Case {
    const char* name;
    std::function<void(const core::UserPaths&)> make;
    std::function<std::string(const core::UserPaths&)> error_start;
  };
  const Case kCases[] = {
      {"a FIFO at the unit's path",
       [](const core::UserPaths& p) {
         std::string error;
         ASSERT_TRUE(core::make_dirs(p.launch_agents_dir, true, &error)) << error;
         ASSERT_EQ(::mkfifo(p.plist_file.c_str(), 0644), 0);
       },
       [](const core::UserPaths& p) { return p.plist_file + " is not a regular file"; }},
      {"a unit that is not UTF-8",
       [](const core::UserPaths& p) { test::write_file(p.plist_file, "\xff"); },
       [](const core::UserPaths& p) { return "read(" + p.plist_file + "): invalid UTF-8"; }},
      {"a file where the logs' folder's parent goes",
       [](const core::UserPaths& p) { test::write_file(core::dir_name(p.logs_dir), "x"); },
       [](const core::UserPaths& p) { return "mkdir(" + p.logs_dir + "): Not a directory"; }},
  };
  for (const Case& c : kCases) {
    test::ScopedHome home;
    test::ScopedDesktop linux_desktop(core::Desktop::kLinux);
    test::ScopedStandIns calls;
    c.make(paths());
    AgentSetup result;
    std::string output = setup(&result);
    EXPECT_EQ(output.rfind("Failed to set up background agent: " + c.error_start(paths()), 0), 0u)
        << c.name << ": " << output;
    EXPECT_FALSE(result.registered) << c.name;
    EXPECT_EQ(calls.calls().find("enable"), std::string::npos) << c.name;
  }
}

TEST_F(LinuxAgentTest, WithoutAServiceManagerTheAutostartEntryStartsTheAgent) {
  struct Case {
    const char* name;
    bool on_path;
    std::string why;
  };
  const Case kCases[] = {
      {"the manager does not answer", true, "Failed to connect to bus: No medium found"},
      {"no systemctl at all", false, "systemctl: No such file or directory"},
  };
  for (const Case& c : kCases) {
    test::ScopedHome home;
    test::ScopedDesktop linux_desktop(core::Desktop::kLinux);
    test::ScopedStandIns calls;
    test::TempTree empty;
    std::optional<test::ScopedEnv> path;
    if (c.on_path) {
      calls.set_only_for("show-environment");
      calls.set_status(1);
      calls.set_stderr(c.why + "\n");
    } else {
      path.emplace("PATH", empty.root());
    }
    const std::string program = home.tree().path("bin/quillmere");
    test::write_file(program, "#!/bin/sh\necho \"agent $*\"\necho agent-err >&2\n");
    ::chmod(program.c_str(), 0755);
    start_as(program);

    AgentSetup result;
    EXPECT_EQ(setup(&result), "No user service manager answers (" + c.why +
                                  "); the autostart entry starts the agent at login.\n"
                                  "Autostart entry written to " +
                                  paths().autostart_file + "\nBackground agent started.\n")
        << c.name;
    EXPECT_TRUE(result.registered) << c.name;
    EXPECT_EQ(result.manager, "autostart") << c.name;
    EXPECT_EQ(paths().autostart_file, home.path() + "/.config/autostart/com.user.tarnwick.desktop")
        << c.name;
    EXPECT_EQ(test::read_file(paths().autostart_file),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Quillmere background agent\n"
              "Comment=Runs the rules of the folders with background runs on, every half hour\n"
              "Exec=/bin/sh -c \"exec \\\\\"\\\\$0\\\\\" --background >>\\\\\"\\\\$1\\\\\" "
              "2>>\\\\\"\\\\$2\\\\\"\" \"" +
                  program + "\" \"" + paths().out_log + "\" \"" + paths().err_log +
                  "\"\n"
                  "Icon=quillmere\n"
                  "Terminal=false\n"
                  "NoDisplay=true\n")
        << c.name;
    EXPECT_FALSE(exists(paths().plist_file)) << c.name;
    // The agent was started, detached, with its output in the logs.
    EXPECT_TRUE(holds_within(paths().out_log, "agent --background\n")) << c.name;
    EXPECT_TRUE(holds_within(paths().err_log, "agent-err\n")) << c.name;
    if (c.on_path) {
      EXPECT_EQ(calls.calls(), "systemctl --user show-environment\n") << c.name;
    }

    // A second start: the entry is current, the agent started again.
    EXPECT_EQ(setup(), "No user service manager answers (" + c.why +
                           "); the autostart entry starts the agent at login.\n"
                           "Background agent started.\n")
        << c.name;
    EXPECT_TRUE(holds_within(paths().out_log, "agent --background\nagent --background\n"))
        << c.name;
  }
}

TEST_F(LinuxAgentTest, WithoutAServiceManagerARunningAgentIsLeftAlone) {
  without_manager();
  start_as(agent_stand_in());
  core::UniqueFd lock;
  long holder = 0;
  std::string error;
  ASSERT_EQ(scheduler::take_agent_lock(&lock, &holder, &error), scheduler::AgentLock::kTaken)
      << error;
  AgentSetup result;
  EXPECT_EQ(setup(&result),
            "No user service manager answers (Failed to connect to bus: No medium found); the "
            "autostart entry starts the agent at login.\n"
            "Autostart entry written to " +
                paths().autostart_file + "\nBackground agent already running (process " +
                std::to_string(::getpid()) + ").\n");
  EXPECT_TRUE(result.registered);
  EXPECT_FALSE(exists(paths().out_log));
}

TEST_F(LinuxAgentTest, AnAgentThatCannotBeStartedIsReported) {
  without_manager();
  start_as(home_.path() + "/gone/bin/quillmere");
  AgentSetup result;
  std::string output = setup(&result);
  const std::string failure = "Failed to set up background agent: exec(" + home_.path() +
                              "/gone/bin/quillmere): No such file or directory\n";
  ASSERT_GE(output.size(), failure.size());
  EXPECT_EQ(output.substr(output.size() - failure.size()), failure) << output;
  EXPECT_FALSE(result.registered);
  EXPECT_EQ(result.manager, "autostart");
}

TEST_F(LinuxAgentTest, TheServiceTakesThePlaceOfAnAutostartEntry) {
  without_manager();
  start_as(agent_stand_in());
  setup();
  ASSERT_TRUE(exists(paths().autostart_file));
  test::ScopedStandIns manager_back;
  EXPECT_EQ(setup(), "Service unit written to " + paths().plist_file +
                         "\nBackground service started successfully.\n"
                         "Deleted autostart entry " +
                         paths().autostart_file + ": the service takes its place.\n");
  EXPECT_FALSE(exists(paths().autostart_file));
}

// A link at the agent's file (the unit, or the autostart entry) is never
// followed, for reading or for writing: it is replaced by the file itself,
// and what it leads to stays as it was, even when it holds the same text.
TEST_F(LinuxAgentTest, ALinkAtTheAgentsFileIsReplacedNeverFollowed) {
  struct Case {
    const char* name;
    bool manager;
  };
  const Case kCases[] = {{"the unit", true}, {"the autostart entry", false}};
  for (const Case& c : kCases) {
    test::ScopedHome home;
    test::ScopedDesktop linux_desktop(core::Desktop::kLinux);
    test::ScopedStandIns calls;
    if (!c.manager) {
      calls.set_only_for("show-environment");
      calls.set_status(1);
    }
    const std::string program = home.tree().path("bin/quillmere");
    test::write_file(program, "#!/bin/sh\n");
    ::chmod(program.c_str(), 0755);
    start_as(program);
    const std::string& file = c.manager ? paths().plist_file : paths().autostart_file;
    std::string error;
    std::optional<std::string> text = c.manager ? service_unit_text(program, paths(), &error)
                                                : autostart_entry_text(program, paths(), &error);
    ASSERT_TRUE(text) << c.name << ": " << error;
    const std::string target = home.tree().path("elsewhere/agent");
    test::write_file(target, *text);
    ASSERT_TRUE(core::make_dirs(core::dir_name(file), true, &error)) << error;
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0) << c.name;

    AgentSetup result;
    std::string output = setup(&result);
    EXPECT_TRUE(result.registered) << c.name << ": " << output;
    struct stat status {};
    ASSERT_EQ(::lstat(file.c_str(), &status), 0) << c.name;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << c.name << ": the link is replaced";
    EXPECT_EQ(test::read_file(file), *text) << c.name;
    ASSERT_EQ(::lstat(target.c_str(), &status), 0) << c.name;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << c.name;
    EXPECT_EQ(status.st_nlink, 1u) << c.name << ": the file it led to is not the new one";
    EXPECT_EQ(test::read_file(target), *text) << c.name;
  }
}

// Without a service manager the window asks whether an agent runs before
// it starts one: a FIFO at the agent's lock does not keep it waiting (in a
// child that an alarm ends should it wait), and is left alone.
TEST_F(LinuxAgentTest, AFifoAtTheAgentsLockDoesNotHoldUpTheWindow) {
  without_manager();
  start_as(agent_stand_in());
  std::string error;
  ASSERT_TRUE(core::make_dirs(paths().support_dir, true, &error)) << error;
  ASSERT_EQ(::mkfifo(paths().agent_lock.c_str(), 0600), 0);
  std::string output = test::run_in_child([&] {
    ::alarm(60);
    return setup();
  });
  EXPECT_TRUE(output.ends_with("Background agent started.\n")) << output;
  struct stat status {};
  ASSERT_EQ(::lstat(paths().agent_lock.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

TEST_F(LinuxAgentTest, TheWindowKnowsWhatCameOfIt) {
  test::capture_stdout([] { register_background_agent(); });
  EXPECT_EQ(background_agent_info().dump(),
            R"({"registered": true, "manager": "systemd", "problem": null})");
  start_as("/opt/o'brien/bin/quillmere");
  test::capture_stdout([] { register_background_agent(); });
  EXPECT_EQ(background_agent_info().dump(),
            R"({"registered": false, "manager": "systemd", "problem": "systemd cannot start a )"
            R"(program whose path holds a quote or a backslash: /opt/o'brien/bin/quillmere"})");
}

}  // namespace
}  // namespace quillmere

/*
 * Runs the Linux agent setup against temporary homes and a recorded systemctl, and checks the text
 * printed, the files left behind, the calls made and the AgentSetup returned. A test names the
 * program with start_as, arranges the manager and the files, then calls setup, which captures
 * standard output around setup_linux_agent. The recorded program path and the user paths are
 * shared by the whole process, so the fixture restores the program, and tests that loop over cases
 * give each case a home of its own where files left by one would spoil the next. Where no manager
 * answers, a shell script plays the agent and really is started, so its traces are waited for
 * rather than read at once.
 */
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

constexpr const char* kUnitName = "quillmere.service";

// The base directories below `home`, as the unit pins them.
std::string environment(const std::string& home) {
  // Quotes surround each whole assignment, name included, and a space parts them: for the home /h
  // the first is "XDG_DATA_HOME=/h/.local/share". Nothing is escaped here, so a home with a quote,
  // a backslash or a percent sign would give a wrong expectation.
  return "\"XDG_DATA_HOME=" + home + "/.local/share\" \"XDG_STATE_HOME=" + home +
         "/.local/state\" \"XDG_CONFIG_HOME=" + home + "/.config\"";
}

// The unit for `executable`, with the base directories below `home`; its
// output goes to the journal.
std::string expected_unit(const std::string& executable, const std::string& home) {
  // Tests compare this text with the file byte for byte, so a change to the unit's wording or
  // order has to be made here too. The path stands bare in the condition but quoted in ExecStart,
  // and is not escaped, which suits only the plain paths used by the callers.
  return "# Quillmere's background agent, written by its window when it differs.\n"
         "[Unit]\n"
         "Description=Quillmere background agent\n"
         "Documentation=man:quillmere(1)\n"
         "ConditionFileIsExecutable=" +
         executable +
         "\n"
         "\n"
         "[Service]\n"
         "ExecStart=\"" +
         executable +
         "\" --background\n"
         "Restart=on-failure\n"
         "Environment=" +
         environment(home) +
         "\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

// Uses lstat, so a link counts as present even when its target is gone. With stat, a dangling
// enable link would pass for a removed one.
bool exists(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0;
}

// Tells a rewritten file from an untouched one: a replacement by rename brings a new inode, even
// when the text is the same. The zeroed struct makes the answer 0 when stat fails.
ino_t inode_of(const std::string& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_ino;
}

// Waits until the file at `path` holds `text` (the detached agent writes it).
bool holds_within(const std::string& path, const std::string& text) {
  // The steady clock keeps the ten seconds right when the system time is changed during the wait.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Looks for the text anywhere in the file, so what an earlier start appended does no harm. To
  // wait for a second start, a caller must ask for both lines together, since one line would
  // already match the first start.
  while (test::read_file(path).find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Every test begins as /usr/bin/quillmere in a fresh home with a systemctl that succeeds. The real
// program path is read in the initializer list, before start_as in the body overwrites it, and the
// destructor puts it back for the tests that follow in this process.
class LinuxAgentTest : public ::testing::Test {
 protected:
  LinuxAgentTest() : saved_executable_(core::executable_path()) { start_as("/usr/bin/quillmere"); }
  ~LinuxAgentTest() override { core::set_up_executable(saved_executable_.c_str()); }

  // Only records the path that setup will take for the running program. Nothing is executed and
  // the file need not exist, which lets tests name programs in /opt or /src.
  void start_as(const std::string& executable) { core::set_up_executable(executable.c_str()); }
  // Asks anew on each call instead of keeping a copy, so that the answer follows a ScopedHome made
  // later inside a test.
  const core::UserPaths& paths() const { return core::user_paths(); }
  std::string unit() const { return test::read_file(paths().plist_file); }
  // Returns what setup printed; the AgentSetup goes out through the pointer, which may be left
  // null when only the output matters.
  std::string setup(AgentSetup* result = nullptr) {
    return test::capture_stdout([&] {
      AgentSetup setup = setup_linux_agent();
      if (result) *result = setup;
    });
  }
  // The systemctl calls a start makes when the unit is written anew.
  std::string calls_for_new_unit() const {
    // The order matters: systemd has to reload its units before it can enable or run the new text,
    // and restart, unlike start, also makes a service that is already running take it up.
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
  // A program standing in for this one: it appends its arguments to
  // "started" beside it.
  static std::string agent_stand_in(test::ScopedHome& home) {
    // Takes the home as a parameter because tests with a home for each case need the script inside
    // that one. The script appends, so two starts leave two lines, and echo is built into the
    // shell, so it works even where PATH leads to an empty folder.
    const std::string path = home.tree().path("bin/quillmere");
    test::write_file(
        path, "#!/bin/sh\necho \"agent $*\" >>\"" + home.tree().path("bin/started") + "\"\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // For tests that stay in the fixture's own home.
  std::string agent_stand_in() { return agent_stand_in(home_); }

  // Members are built in this order and destroyed in reverse, after the destructor's body has
  // restored the program path.
  std::string saved_executable_;
  test::ScopedHome home_;
  test::ScopedDesktop linux_{core::Desktop::kLinux};
  // A ScopedStandIns made later inside a test takes over from this one: it succeeds until told
  // otherwise and records only the calls made from then on.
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
  // Written whole by a rename, the user's alone.
  EXPECT_EQ(test::names_in(paths().launch_agents_dir), std::vector<std::string>{kUnitName});
  struct stat status {};
  ASSERT_EQ(::stat(paths().plist_file.c_str(), &status), 0);
  // Masks off the file type, leaving the permission bits: reading and writing for the owner,
  // nothing for group or others.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The agent's output goes to the journal: no logs.
  EXPECT_FALSE(exists(paths().logs_dir));
  EXPECT_FALSE(exists(paths().autostart_file));
}

// The same inode shows that the file was not even rewritten with equal text. With nothing changed,
// "enable --now" starts a stopped service but does not interrupt a running one, as a restart
// would.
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
    // Brings each case back to a current unit for the usual program, so that the change made below
    // is the only difference setup finds.
    start_as("/usr/bin/quillmere");
    setup();
    // Made after the first setup, so that its record holds only the calls caused by the change.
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
  // Turns each line feed into a carriage return and a line feed; the second variant below adds
  // blank lines in front and white space at the end instead.
  for (char c : content) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& file : {crlf, "\n\n" + content + "\n  \n"}) {
    test::write_file(paths().plist_file, file);
    test::ScopedStandIns calls;
    EXPECT_EQ(setup(), "");
    // The file must keep its own bytes: an equal unit is left as it is, not rewritten in the usual
    // form.
    EXPECT_EQ(unit(), file);
    EXPECT_EQ(calls.calls(), std::string("systemctl --user show-environment\n") +
                                 "systemctl --user enable --now " + kUnitName + "\n");
  }
}

TEST_F(LinuxAgentTest, PathsAreWrittenSoThatSystemdReadsThemBack) {
  // Without the C++ escapes the value is /data/a "b" \c %d, which holds a quote, a backslash and a
  // percent sign at once.
  test::ScopedEnv data("XDG_DATA_HOME", "/data/a \"b\" \\c %d");
  // The paths were worked out before the variable changed, so they have to be set up again for the
  // unit to pin the new folder.
  core::set_up_user_paths();
  std::string error;
  // On failure the error takes the place of the text, so that the expectations below fail and
  // print the reason.
  const std::string text =
      service_unit_text("/opt/R&D 100% $HOME/bin/quillmere", &error).value_or(error);
  // "%" starts a specifier everywhere; "$" is not expanded in the command;
  // a quoted environment assignment takes C escapes.
  EXPECT_NE(text.find("\nExecStart=\"/opt/R&D 100%% $HOME/bin/quillmere\" --background\n"),
            std::string::npos)
      << text;
  // The condition takes the path without quotes, spaces and all; only the percent sign is doubled,
  // as in the command.
  EXPECT_NE(text.find("\nConditionFileIsExecutable=/opt/R&D 100%% $HOME/bin/quillmere\n"),
            std::string::npos)
      << text;
  // Traced through: "b" becomes \"b\", \c becomes \\c, and %d becomes %%d. The same quote or
  // backslash in the program's path is refused instead.
  EXPECT_NE(text.find("\nEnvironment=\"XDG_DATA_HOME=/data/a \\\"b\\\" \\\\c %%d\" "),
            std::string::npos)
      << text;
}

// GIO looks the program of an autostart entry up before it reads "%%":
// such a path goes through env, which takes "=" for a variable.
TEST_F(LinuxAgentTest, AutostartEntriesStartProgramsWithAPercentThroughEnv) {
  struct Case {
    const char* name;
    std::string executable;
    std::string exec_or_error;
  };
  // In the second case "$" ends up behind two backslashes in the file: quoting in Exec asks for
  // \$, and the string value of a desktop entry doubles that backslash. The third path can go
  // neither way: "%" needs env, and env would take the part before "=" for a variable's name.
  const Case kCases[] = {
      {"a plain path", "/opt/q/bin/quillmere",
       "Exec=\"/opt/q/bin/quillmere\" --background --log-files"},
      {"a percent", "/opt/100% $x/bin/quillmere",
       "Exec=/usr/bin/env \"/opt/100%% \\\\$x/bin/quillmere\" --background --log-files"},
      {"a percent and an equals sign", "/opt/a=100%/bin/quillmere",
       "an autostart entry cannot start a program whose path holds both \"%\" and \"=\": "
       "/opt/a=100%/bin/quillmere"},
  };
  for (const Case& c : kCases) {
    std::string error;
    std::optional<std::string> entry = autostart_entry_text(c.executable, &error);
    // A refused path has its message in the same column that otherwise holds the Exec line.
    if (!entry) {
      EXPECT_EQ(error, c.exec_or_error) << c.name;
      continue;
    }
    EXPECT_NE(entry->find("\n" + c.exec_or_error + "\n"), std::string::npos) << c.name << *entry;
    // TryExec carries the path exactly as it is, with a single "%" and no quotes, because it names
    // a file and not a command line.
    EXPECT_NE(entry->find("\nTryExec=" + c.executable + "\n"), std::string::npos) << c.name;
  }
}

TEST_F(LinuxAgentTest, PathsAUnitCannotCarryAreRefused) {
  struct Case {
    const char* name;
    std::string executable;
    std::string error;
  };
  // The two messages part two reasons: systemd refuses quotes and backslashes in a program's path,
  // while control characters and bytes that are not UTF-8 cannot stand in the unit's text.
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
    // Only the probe has run: the path is refused before a file is written or a service touched,
    // so a refusal leaves nothing half done.
    EXPECT_EQ(calls.calls(), "systemctl --user show-environment\n") << c.name;
  }
}

TEST_F(LinuxAgentTest, AFailingSystemctlIsReportedAndSaysWhy) {
  // The failure is limited to the last call, so the reload and the enable before it succeed and
  // the result shows a set-up that broke off at the end.
  stand_ins_.set_only_for("restart");
  stand_ins_.set_status(1);
  stand_ins_.set_stderr(
      "Job for quillmere.service failed because the control process exited with error "
      "code.\n");
  AgentSetup result;
  EXPECT_EQ(setup(&result), "Service unit written to " + paths().plist_file +
                                "\nSystemctl error: Job for quillmere.service failed "
                                "because the control process exited with error code.\n");
  // The printed line quotes only what systemctl said, while the problem kept for the window also
  // names the command that failed.
  EXPECT_FALSE(result.registered);
  EXPECT_EQ(result.problem,
            "systemctl --user restart quillmere.service failed: Job for "
            "quillmere.service failed because the control process exited with error "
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
  // The expected errors are functions because the paths are known only once the case has its own
  // home. Opening a FIFO to read waits for a writer, so a plain open would hang in the first case;
  // in the third, mkdir meets a file where it needs a folder.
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
      {"a file where the unit's folder's parent goes",
       [](const core::UserPaths& p) { test::write_file(core::dir_name(p.launch_agents_dir), "x"); },
       [](const core::UserPaths& p) {
         return "mkdir(" + p.launch_agents_dir + "): Not a directory";
       }},
  };
  for (const Case& c : kCases) {
    test::ScopedHome home;
    test::ScopedDesktop linux_desktop(core::Desktop::kLinux);
    test::ScopedStandIns calls;
    c.make(paths());
    AgentSetup result;
    std::string output = setup(&result);
    // Finding the text at position 0 with rfind tests for a prefix, so whatever follows the start
    // of the message is left open.
    EXPECT_EQ(output.rfind("Failed to set up background agent: " + c.error_start(paths()), 0), 0u)
        << c.name << ": " << output;
    EXPECT_FALSE(result.registered) << c.name;
    // Covers "enable" and "enable --now" alike: a service is not enabled when its unit could not
    // be read or written.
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
    // Optional, so that only the second case changes PATH, and the old value comes back when the
    // case ends.
    std::optional<test::ScopedEnv> path;
    if (c.on_path) {
      calls.set_only_for("show-environment");
      calls.set_status(1);
      calls.set_stderr(c.why + "\n");
    } else {
      path.emplace("PATH", empty.root());
    }
    const std::string program = agent_stand_in(home);
    const std::string started = home.tree().path("bin/started");
    start_as(program);

    AgentSetup result;
    EXPECT_EQ(setup(&result), "No user service manager answers (" + c.why +
                                  "); the autostart entry starts the agent at login.\n"
                                  "Autostart entry written to " +
                                  paths().autostart_file + "\nBackground agent started.\n")
        << c.name;
    EXPECT_TRUE(result.registered) << c.name;
    EXPECT_EQ(result.manager, "autostart") << c.name;
    EXPECT_EQ(paths().autostart_file, home.path() + "/.config/autostart/quillmere-agent.desktop")
        << c.name;
    // No shell between: the agent opens its logs itself.
    EXPECT_EQ(test::read_file(paths().autostart_file),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Quillmere background agent\n"
              "Comment=Runs the rules of the folders with background runs on, every half hour\n"
              "Exec=\"" +
                  program +
                  "\" --background --log-files\n"
                  "TryExec=" +
                  program +
                  "\n"
                  "Icon=quillmere\n"
                  "Terminal=false\n"
                  "NoDisplay=true\n")
        << c.name;
    EXPECT_FALSE(exists(paths().plist_file)) << c.name;
    // The agent was started, detached, told to open its logs.
    EXPECT_TRUE(holds_within(started, "agent --background --log-files\n")) << c.name;
    if (c.on_path) {
      EXPECT_EQ(calls.calls(), "systemctl --user show-environment\n") << c.name;
    }

    // A second start: the entry is current, the agent started again.
    EXPECT_EQ(setup(), "No user service manager answers (" + c.why +
                           "); the autostart entry starts the agent at login.\n"
                           "Background agent started.\n")
        << c.name;
    // The script takes no lock, so setup finds no agent running and starts it once more; both
    // lines together prove the second start.
    EXPECT_TRUE(
        holds_within(started, "agent --background --log-files\nagent --background --log-files\n"))
        << c.name;
  }
}

TEST_F(LinuxAgentTest, WithoutAServiceManagerARunningAgentIsLeftAlone) {
  without_manager();
  start_as(agent_stand_in());
  core::UniqueFd lock;
  long holder = 0;
  std::string error;
  // The test itself plays the running agent by holding the lock until it ends, which is why the
  // message below names this process's own id.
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
  // Nothing lies at this path. The entry can still be written, since only its text needs the path;
  // it is the start that fails.
  start_as(home_.path() + "/gone/bin/quillmere");
  AgentSetup result;
  std::string output = setup(&result);
  const std::string failure = "Failed to set up background agent: exec(" + home_.path() +
                              "/gone/bin/quillmere): No such file or directory\n";
  // Keeps the subtraction below from wrapping around when the output is shorter than the expected
  // ending, in which case substr would throw.
  ASSERT_GE(output.size(), failure.size());
  EXPECT_EQ(output.substr(output.size() - failure.size()), failure) << output;
  // The autostart way was chosen and its entry written, yet the answer is no: a failed start
  // counts as a failed set-up, with the manager still named.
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
    // Bound only after the case's home exists, so that it names the file in that home.
    const std::string& file = c.manager ? paths().plist_file : paths().autostart_file;
    std::string error;
    // Exactly the text setup would write. Were the link followed for reading, the file would seem
    // current and the link would stay, so equal text is the hardest case.
    std::optional<std::string> text =
        c.manager ? service_unit_text(program, &error) : autostart_entry_text(program, &error);
    ASSERT_TRUE(text) << c.name << ": " << error;
    const std::string target = home.tree().path("elsewhere/agent");
    test::write_file(target, *text);
    ASSERT_TRUE(core::make_dirs(core::dir_name(file), true, &error)) << error;
    ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0) << c.name;

    AgentSetup result;
    std::string output = setup(&result);
    EXPECT_TRUE(result.registered) << c.name << ": " << output;
    struct stat status {};
    // lstat looks at the entry itself; stat would follow a link left in place and report a regular
    // file all the same.
    ASSERT_EQ(::lstat(file.c_str(), &status), 0) << c.name;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << c.name << ": the link is replaced";
    EXPECT_EQ(test::read_file(file), *text) << c.name;
    ASSERT_EQ(::lstat(target.c_str(), &status), 0) << c.name;
    EXPECT_TRUE(S_ISREG(status.st_mode)) << c.name;
    // A count of one rules out that the new file is a second hard link to the target, which would
    // also look like a regular file with the right text.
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
  // The FIFO needs its folder, which nothing has made yet in a fresh home.
  ASSERT_TRUE(core::make_dirs(paths().support_dir, true, &error)) << error;
  ASSERT_EQ(::mkfifo(paths().agent_lock.c_str(), 0600), 0);
  // SIGALRM ends the child if setup still waits after 60 seconds, and the expected last line is
  // then missing instead of the whole test run hanging. The lambda's string is what setup printed
  // in the child.
  std::string output = test::run_in_child([&] {
    ::alarm(60);
    return setup();
  });
  EXPECT_TRUE(output.ends_with("Background agent started.\n")) << output;
  struct stat status {};
  ASSERT_EQ(::lstat(paths().agent_lock.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
}

// The package places quillmere.service in a folder of the system's user
// units (here a prefix standing in for /usr): the program runs as that unit,
// with only its settings in the user's folder.
TEST_F(LinuxAgentTest, ThePackagedUnitIsUsedWhenPresent) {
  // Lies in the fixture's home, not in a case's, so the installed unit is there for every case
  // below.
  const std::string prefix = home_.tree().path("usr");
  const std::string system_dir = prefix + "/lib/systemd/user";
  test::write_file(system_dir + "/" + kUnitName, "[Service]\nExecStart=/usr/bin/quillmere\n");
  struct Case {
    const char* name;
    std::string executable;
    std::vector<std::string> system_dirs;
    bool packaged;
  };
  // A unit in <prefix>/lib/systemd/user belongs to <prefix>/bin/quillmere alone. So
  // /opt/q/bin/quillmere would need /opt/q/lib/systemd/user in the list, and a program in build is
  // not the installed one even under the right prefix. The first case also shows that a missing
  // folder does not end the search.
  const Case kCases[] = {
      {"the package's program", prefix + "/bin/quillmere", {"/nowhere", system_dir}, true},
      {"its folder given with a slash more", prefix + "/bin/quillmere", {system_dir + "/"}, true},
      {"a unit in a folder the system does not read",
       prefix + "/bin/quillmere",
       {"/usr/lib/x"},
       false},
      {"another prefix's program", "/opt/q/bin/quillmere", {system_dir}, false},
      {"a development build beside it", prefix + "/build/quillmere", {system_dir}, false},
  };
  for (const Case& c : kCases) {
    test::ScopedHome home;
    test::ScopedDesktop linux_desktop(core::Desktop::kLinux);
    test::ScopedStandIns calls;
    start_as(c.executable);
    // A unit of the user's own from an earlier install would hide the packaged one.
    test::write_file(paths().plist_file, "[Service]\n");
    std::string out = test::capture_stdout([&] { setup_linux_agent(c.system_dirs); });
    // Without a packaged unit the user's own file is simply outdated: it gets the full text, and
    // no drop-in is made.
    if (!c.packaged) {
      EXPECT_EQ(unit(), expected_unit(c.executable, home.path())) << c.name;
      EXPECT_FALSE(exists(paths().unit_dropin_dir)) << c.name;
      continue;
    }
    const std::string dropin = paths().unit_dropin_dir + "/environment.conf";
    // The user's unit goes first because systemd prefers it to a unit of the same name in the
    // system's folders; while it stayed, the installed one would not be used.
    EXPECT_EQ(out, "Deleted service unit " + paths().plist_file + ": the installed unit " +
                       system_dir + "/" + kUnitName + " takes its place.\n" +
                       "Service settings written to " + dropin +
                       "\nBackground service started successfully.\n")
        << c.name;
    EXPECT_FALSE(exists(paths().plist_file)) << c.name;
    EXPECT_EQ(test::read_file(dropin),
              "# The base directories of Quillmere's window, for its installed service.\n"
              "[Service]\n"
              "Environment=" +
                  environment(home.path()) + "\n")
        << c.name;
    // A new drop-in needs the same calls as a new unit, since systemd reads both only at a reload
    // and a running service keeps its old environment until restarted.
    EXPECT_EQ(calls.calls(), calls_for_new_unit()) << c.name;
    // Nothing changed: enabled and started only.
    test::ScopedStandIns again;
    EXPECT_EQ(test::capture_stdout([&] { setup_linux_agent(c.system_dirs); }), "") << c.name;
    EXPECT_EQ(again.calls(), std::string("systemctl --user show-environment\n") +
                                 "systemctl --user enable --now " + kUnitName + "\n")
        << c.name;
  }
}

// What an earlier build registered under the agent's old names gives way,
// once, with and without a service manager.
TEST_F(LinuxAgentTest, AnEarlierAgentIsReplacedOnce) {
  struct Case {
    const char* name;
    bool manager;
    std::string calls;  // before the setup of the new unit or entry
  };
  // Only the start of the record is compared, as the calls for the new unit follow. Without a
  // manager there is nothing to disable through, so the old files are just removed.
  const Case kCases[] = {
      {"with a manager", true,
       "systemctl --user show-environment\n"
       "systemctl --user disable --now com.user.tarnwick.service\n"
       "systemctl --user daemon-reload\n"},
      {"without one", false, "systemctl --user show-environment\n"},
  };
  for (const Case& c : kCases) {
    test::ScopedHome home;
    test::ScopedDesktop linux_desktop(core::Desktop::kLinux);
    test::ScopedStandIns calls;
    if (!c.manager) {
      calls.set_only_for("show-environment");
      calls.set_status(1);
    }
    start_as(agent_stand_in(home));
    // The link that enabling the old unit would have left. In the case without a manager no
    // disable runs, so setup has to remove it itself.
    const std::string wants = paths().launch_agents_dir + "/default.target.wants/" +
                              core::base_name(paths().old_unit_file);
    test::write_file(paths().old_unit_file, "[Service]\n");
    std::string error;
    ASSERT_TRUE(core::make_dirs(core::dir_name(wants), /*exist_ok=*/true, &error)) << error;
    ASSERT_EQ(::symlink(paths().old_unit_file.c_str(), wants.c_str()), 0) << c.name;
    test::write_file(paths().old_autostart_file, "[Desktop Entry]\n");

    std::string out = setup();
    const std::string replaced =
        "Replaced the background service of an earlier version: " + paths().old_unit_file +
        " disabled and removed.\n"
        "Replaced the autostart entry of an earlier version: " +
        paths().old_autostart_file + " removed.\n";
    EXPECT_EQ(out.rfind(replaced, 0), 0u) << c.name << ": " << out;
    EXPECT_EQ(calls.calls().rfind(c.calls, 0), 0u) << c.name << ": " << calls.calls();
    // The link's target is among the removed files, so the check relies on exists not following
    // links.
    for (const std::string& gone : {paths().old_unit_file, wants, paths().old_autostart_file}) {
      EXPECT_FALSE(exists(gone)) << c.name << ": " << gone;
    }
    EXPECT_TRUE(exists(c.manager ? paths().plist_file : paths().autostart_file)) << c.name;
    // Once only.
    EXPECT_EQ(setup().find("Replaced"), std::string::npos) << c.name;
  }
}

// The window reads the outcome later through background_agent_info, so the latest registration
// must replace the one before. An empty problem becomes null, and a refused path still names
// systemd, because the manager did answer.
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

// The program entry: which mode the arguments select, and the window mode's
// order (launch agent first) and page location, with the window stood in.
#include "main/program.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/base/unique_fd.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/store/history.h"
#include "core/store/state_file.h"
#include "core/testing/test_util.h"
#include "main/version.h"
#include "scheduler/agent_output.h"
#include "scheduler/single_agent.h"

namespace quillmere {
namespace {

// HOME in a temporary folder and the stand-ins for launchctl, systemctl and
// open first on PATH.
class WindowModeTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so each one starts with an empty home and an
  // empty list of service calls. The tests that expect no calls or no files at all rely on that.
  test::ScopedHome home_;
  test::ScopedStandIns stand_ins_;
};

// The function passed as the window does the observing: it records the page, the service calls and
// the agent's file at the moment the window would open, and the checks after it returns use those
// records.
TEST_F(WindowModeTest, SetsUpTheAgentBeforeTheWindowAndFindsThePage) {
  struct Case {
    const char* name;
    core::Desktop desktop;
    const char* executable;  // under the temporary home
    const char* page;
    const char* agent_call;  // among the calls made before the window opens
  };
  // The page depends on the whole tail of the program's path. Contents/MacOS inside a bundle leads
  // to Contents/Resources and prefix/bin leads to prefix/share/quillmere. In the third row the
  // folder is merely named like a bundle, so the page is looked for beside the program.
  const Case kCases[] = {
      {"macOS, packaged", core::Desktop::kMacOS, "Apps/Quillmere.app/Contents/MacOS/Quillmere",
       "Apps/Quillmere.app/Contents/Resources/index.html", "launchctl load -w "},
      {"macOS, development", core::Desktop::kMacOS, "src/build/quillmere", "src/build/index.html",
       "launchctl load -w "},
      {"macOS, development beside a bundle's name", core::Desktop::kMacOS,
       "src/Quillmere.app/quillmere", "src/Quillmere.app/index.html", "launchctl load -w "},
      {"Linux, installed", core::Desktop::kLinux, "prefix/bin/quillmere",
       "prefix/share/quillmere/index.html", "systemctl --user restart "},
      {"Linux, development", core::Desktop::kLinux, "src/build/quillmere", "src/build/index.html",
       "systemctl --user restart "},
  };
  for (const Case& c : kCases) {
    test::ScopedDesktop desktop(c.desktop);
    ::unlink(core::user_paths().plist_file.c_str());
    const std::string calls_before = stand_ins_.calls();
    std::string seen_page;
    std::string calls_at_window;
    bool agent_file_at_window = false;
    int status = run_window_mode(
        home_.tree().path(c.executable), [&](Api&, const std::string& page_file, WindowStart&) {
          seen_page = page_file;
          // Read inside the callback because a list taken after run_window_mode returns could not
          // show whether the agent was set up before or after the window opened.
          calls_at_window = stand_ins_.calls().substr(calls_before.size());
          struct stat st;
          // The file was unlinked at the top of this round, so finding it here means this case
          // wrote it, not the one before.
          agent_file_at_window = ::stat(core::user_paths().plist_file.c_str(), &st) == 0;
          // 7 is neither a success nor a status the entry uses itself, so getting it back shows
          // that the window's own result is passed through.
          return 7;
        });
    EXPECT_EQ(status, 7) << c.name;
    EXPECT_EQ(seen_page, home_.tree().path(c.page)) << c.name;
    EXPECT_TRUE(agent_file_at_window) << c.name;
    EXPECT_NE(calls_at_window.find(c.agent_call), std::string::npos)
        << c.name << ": " << calls_at_window;
  }
}

// The entry moves a state folder left where earlier builds kept it on Linux
// before either mode reads the state.
TEST_F(WindowModeTest, TheOldStateFolderIsMovedBeforeTheWindowOpens) {
  test::ScopedDesktop linux_desktop(core::Desktop::kLinux);
  // On Linux this folder is the old place. The state file's present place must exist by the time
  // the window function runs, though the test never creates it there.
  home_.tree().file("Library/Application Support/Quillmere/app_state.json", 0, "{}");
  bool moved_at_window = false;
  std::string out = test::capture_stdout([&] {
    const char* argv[] = {"quillmere"};
    run_program(1, argv, [&](Api&, const std::string&, WindowStart&) {
      struct stat st;
      moved_at_window = ::stat(core::user_paths().state_file.c_str(), &st) == 0;
      return 0;
    });
  });
  EXPECT_TRUE(moved_at_window);
  // rfind with position 0 matches only at the very start, so this tests a prefix: the move must be
  // the first thing said, and whatever the window mode prints later is left open.
  EXPECT_EQ(out.rfind("Moved the state folder from " + home_.path() +
                          "/Library/Application Support/Quillmere to " +
                          core::user_paths().support_dir + ".\n",
                      0),
            0u)
      << out;
}

// What a run of the entry in a child process gave: its exit status and
// what it wrote.
struct ChildRun {
  // Stays -1 when the pipes could not be made, and is set to -1 when the child was ended by a
  // signal. No caller expects -1, so both show up as failures.
  int status = -1;
  std::string out;
  std::string err;
};

std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  // Ends at end of file or on an error. A pipe reports end of file only once every write end is
  // closed, so the caller must close its own copies before calling this.
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Runs the entry with `args` in a child; a window, if it came to one, would
// write "WINDOW" and end with 9.
ChildRun run_entry(std::vector<const char*> args) {
  // The entry expects the program's name as argv[0]. The callers give the options alone, and the
  // vector is a copy, so their lists stay unchanged.
  args.insert(args.begin(), "quillmere");
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]);
    ::close(err[0]);
    int status = run_program(static_cast<int>(args.size()), args.data(),
                             [](Api&, const std::string&, WindowStart&) {
                               ::write(STDOUT_FILENO, "WINDOW\n", 7);
                               // 9 differs from the 0, 1 and 2 that the callers expect, so a
                               // window opened by mistake fails the status check as well as the
                               // search for "WINDOW".
                               return 9;
                             });
    // _exit does not flush stdio, and output to a pipe is buffered, so text still waiting would be
    // lost without this. _exit is used so that the exit handlers copied from the test process do
    // not run in the child.
    std::fflush(stdout);
    ::_exit(status);
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildRun run;
  run.out = read_to_end(out[0]);
  run.err = read_to_end(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  // The child is waited for only after its output has been read. Waiting first could hang, with
  // the child blocked on a full pipe and nobody reading it.
  int status = 0;
  ::waitpid(child, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Everything below `dir`, relative, sorted.
std::vector<std::string> tree_below(const std::string& dir) {
  std::vector<std::string> all;
  for (const std::string& name : test::names_in(dir)) {
    // A folder is added before what lies in it: a folder "a" holding "b" gives "a", then "a/b".
    // Empty folders are therefore listed too.
    all.push_back(name);
    struct stat status {};
    const std::string path = dir + "/" + name;
    // lstat does not follow links, so a link to a folder is listed as one entry and not entered.
    // That keeps the walk inside `dir` and free of loops.
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
      for (const std::string& below : tree_below(path)) all.push_back(name + "/" + below);
    }
  }
  return all;
}

// --help, --version and what is refused are answered before anything is
// touched: no service, no file, no window.
TEST_F(WindowModeTest, TheCommandLineIsAnsweredBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    int status;
    // Standard output is compared by its start alone, since the help text goes on after its first
    // line. Standard error is compared whole, so a case with "" demands silence there.
    std::string out_start;
    std::string err;
  };
  const std::string try_help = "Try \"quillmere --help\" for more information.\n";
  // Help wins even when --background comes before it. "--background=1" is refused as a whole and
  // not taken as --background with something added.
  const Case kCases[] = {
      {"--help", {"--help"}, 0, "Usage: quillmere [OPTION]\n", ""},
      {"-h", {"-h"}, 0, "Usage: quillmere [OPTION]\n", ""},
      {"--version", {"--version"}, 0, std::string("quillmere ") + QUILLMERE_VERSION + "\n", ""},
      {"-V", {"-V"}, 0, std::string("quillmere ") + QUILLMERE_VERSION + "\n", ""},
      {"help with background", {"--background", "--help"}, 0, "Usage: quillmere", ""},
      {"an unknown option",
       {"--verbose"},
       2,
       "",
       "quillmere: unknown option: --verbose\n" + try_help},
      {"a word", {"x"}, 2, "", "quillmere: unexpected argument: x\n" + try_help},
      {"background with a value",
       {"--background=1"},
       2,
       "",
       "quillmere: unknown option: --background=1\n" + try_help},
  };
  for (core::Desktop desktop : {core::Desktop::kLinux, core::Desktop::kMacOS}) {
    test::ScopedDesktop chosen(desktop);
    for (const Case& c : kCases) {
      ChildRun run = run_entry(c.args);
      EXPECT_EQ(run.status, c.status) << c.name;
      EXPECT_EQ(run.out.rfind(c.out_start, 0), 0u) << c.name << ": " << run.out;
      EXPECT_EQ(run.out.find("WINDOW"), std::string::npos) << c.name;
      EXPECT_EQ(run.err, c.err) << c.name;
      // The calls were made by the child but are read here in the parent. The --forget test finds
      // its systemctl call the same way, which shows that the list carries across the fork.
      EXPECT_EQ(stand_ins_.calls(), "") << c.name;
      // Folders count as well, so a start that merely created an empty state folder before
      // answering would fail here.
      EXPECT_EQ(tree_below(home_.path()), std::vector<std::string>{}) << c.name;
    }
  }
}

// Every folder and file Quillmere makes for itself (state, history, agent
// lock, logs, temporary files, the unit) is the user's alone, whatever the
// umask; what an earlier build left open is tightened once, and said.
TEST_F(WindowModeTest, EverythingItMakesIsPrivateWhateverTheUmask) {
  // With ordinary creation modes, 022 would leave folders at 0755 and files at 0644, and 0 would
  // leave 0777 and 0666. Neither gives 0700 and 0600, so those must come from the modes the code
  // sets itself.
  for (mode_t mask : {mode_t{022}, mode_t{0}}) {
    // A home of its own for each mask, hiding the fixture's: files left from the first round would
    // already be private and would prove nothing about the second.
    test::ScopedHome home;
    test::ScopedDesktop linux_desktop(core::Desktop::kLinux);
    // The umask belongs to the whole process, so it is put back before the checks, where an ASSERT
    // may leave the test early.
    const mode_t saved = ::umask(mask);
    const std::string program = home.tree().path("prefix/bin/quillmere");
    test::capture_stdout([&] {
      run_window_mode(program, [](Api&, const std::string&, WindowStart&) {
        // Saved from within the window function, as the running program would do it, after the
        // start has done its own preparations.
        core::save_state(core::JsonObject{{"folders", core::JsonArray{}}});
        std::string error;
        core::append_history(core::JsonObject{{"type", "test"}}, &error);
        return 0;
      });
      core::UniqueFd lock;
      long holder = 0;
      std::string error;
      scheduler::take_agent_lock(&lock, &holder, &error);
      scheduler::write_to_log_files(core::user_paths(), &error);
      scheduler::leave_log_files();
    });
    ::umask(saved);
    const std::string mine = "prefix";
    int checked = 0;
    for (const std::string& entry : tree_below(home.path())) {
      // Whatever lies under "prefix" belongs to the pretended installation and not to the user's
      // data, so its modes are not judged.
      if (entry.rfind(mine, 0) == 0) continue;
      struct stat status {};
      ASSERT_EQ(::lstat((home.path() + "/" + entry).c_str(), &status), 0) << entry;
      EXPECT_EQ(status.st_mode & 0777, S_ISDIR(status.st_mode) ? 0700u : 0600u)
          << "umask " << mask << ": " << entry;
      ++checked;
    }
    // The walk above judges only what it finds. This list makes sure that the important places
    // were really made, so a file that is missing cannot pass unnoticed.
    for (const std::string& made :
         {core::user_paths().state_file, core::history_file(), core::user_paths().agent_lock,
          core::user_paths().out_log, core::user_paths().plist_file,
          core::user_paths().web_data_dir, core::user_paths().web_cache_dir}) {
      struct stat status {};
      EXPECT_EQ(::stat(made.c_str(), &status), 0) << made;
    }
    // Guards against a walk that found next to nothing, in which case the mode checks would have
    // passed without testing much.
    EXPECT_GT(checked, 10) << "umask " << mask;
  }
}

TEST_F(WindowModeTest, WhatAnEarlierBuildLeftOpenIsTightenedOnce) {
  test::ScopedDesktop linux_desktop(core::Desktop::kLinux);
  const core::UserPaths& paths = core::user_paths();
  const std::string kept_aside = paths.support_dir + "/app_state.json.unreadable-1";
  home_.tree().file(".local/share/Quillmere/app_state.json", 0, "{}");
  home_.tree().file(".local/share/Quillmere/history.jsonl", 0, "");
  home_.tree().file(".local/share/Quillmere/app_state.json.unreadable-1", 0, "x");
  home_.tree().file(".local/state/Quillmere/tarnwick_out.log", 0, "");
  home_.tree().link(".local/share/Quillmere/elsewhere", home_.tree().path("outside"));
  home_.tree().file("outside", 0, "");
  // The open modes are set with chmod because the modes given at creation depend on the umask of
  // whoever runs the tests.
  for (const std::string& path : {paths.support_dir, paths.logs_dir}) ::chmod(path.c_str(), 0755);
  for (const std::string& path : {paths.state_file, core::history_file(), kept_aside,
                                  paths.old_out_log, home_.tree().path("outside")}) {
    ::chmod(path.c_str(), 0644);
  }
  auto start = [] {
    return test::capture_stdout([] {
      run_window_mode("/usr/bin/quillmere",
                      [](Api&, const std::string&, WindowStart&) { return 0; });
    });
  };
  std::string first = start();
  EXPECT_EQ(first.rfind("Made Quillmere's files readable by you alone: " + paths.support_dir, 0),
            0u)
      << first;
  for (const std::string& path : {paths.state_file, kept_aside, paths.old_out_log}) {
    EXPECT_NE(first.find(path), std::string::npos) << path;
  }
  for (const std::string& path : {paths.support_dir, paths.logs_dir, paths.state_file,
                                  core::history_file(), kept_aside, paths.old_out_log}) {
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0) << path;
    // 077 picks out the bits of group and others: 0755 leaves 055 and 0644 leaves 044, so both
    // would fail. The owner's own bits are not judged here.
    EXPECT_EQ(status.st_mode & 077, 0u) << path;
  }
  // A link's target is not Quillmere's to change.
  struct stat outside {};
  ASSERT_EQ(::stat(home_.tree().path("outside").c_str(), &outside), 0);
  EXPECT_EQ(outside.st_mode & 0777, 0644u);
  // The second start finds nothing left to tighten and must not repeat the message.
  EXPECT_EQ(start().find("Made Quillmere's files"), std::string::npos);
}

// --forget takes away what Quillmere keeps for the user, but never while an
// agent still runs (it would write them again).
TEST_F(WindowModeTest, ForgetRemovesTheUsersDataUnlessAnAgentRuns) {
  test::ScopedDesktop linux_desktop(core::Desktop::kLinux);
  const core::UserPaths& paths = core::user_paths();
  const std::vector<std::string> data = {paths.state_file,
                                         paths.out_log,
                                         paths.web_data_dir + "/localstorage/file__0.localstorage",
                                         paths.web_cache_dir + "/salt",
                                         paths.plist_file,
                                         paths.autostart_file};
  for (const std::string& path : data) test::write_file(path, "x");
  // lstat also finds a link whose target is gone, so a leftover link would still count as present.
  auto present = [](const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
  };

  core::UniqueFd lock;
  long holder = 0;
  std::string error;
  // The test process plays the running agent by holding the lock itself, which is why the refusal
  // must name this process's own id.
  ASSERT_EQ(scheduler::take_agent_lock(&lock, &holder, &error), scheduler::AgentLock::kTaken);
  ChildRun refused = run_entry({"--forget"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "A background agent is still running (process " +
                             std::to_string(::getpid()) +
                             "); end it and run quillmere --forget again.\n");
  // The refusal has to come before the first removal: a partial clean-up would already fail here.
  for (const std::string& path : data) EXPECT_TRUE(present(path)) << path;
  // Gives up the lock. Without this the second run would be refused just like the first.
  lock.reset();

  ChildRun run = run_entry({"--forget"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("Quillmere's data and background agent are removed; the program itself "
                         "stays.\n"),
            std::string::npos)
      << run.out;
  for (const std::string& path : data) EXPECT_FALSE(present(path)) << path;
  for (const std::string& dir :
       {paths.support_dir, paths.logs_dir, paths.web_data_dir, paths.web_cache_dir}) {
    EXPECT_FALSE(present(dir)) << dir;
  }
  // Matching at position 0 requires the stop of both units to be the first service call in the
  // list; what follows it is left open.
  EXPECT_EQ(stand_ins_.calls().rfind(
                "systemctl --user stop quillmere.service com.user.tarnwick.service\n", 0),
            0u)
      << stand_ins_.calls();
}

// "--background" runs the scheduler loop, never the window: a child process
// runs the entry and its first line is the loop's greeting.
TEST_F(WindowModeTest, BackgroundModeRunsTheSchedulerLoop) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The loop is not expected to end by itself, so it runs in a child that can be killed once its
  // greeting has been read.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    const char* argv[] = {"quillmere", "--background"};
    run_program(2, argv, [](Api&, const std::string&, WindowStart&) {
      ::write(STDOUT_FILENO, "window\n", 7);
      return 0;
    });
    ::_exit(3);
  }
  ::close(out[1]);
  std::string text;
  pollfd p{out[0], POLLIN, 0};
  // Reads until a whole line is there, since a pipe may deliver it in pieces. Each wait lasts at
  // most 10000 milliseconds, so a silent child fails the test instead of hanging it.
  while (text.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buffer[256];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(out[0]);
  EXPECT_NE(text.find("] Starting quillmere background scheduler..."), std::string::npos) << text;
  EXPECT_EQ(text.find("window"), std::string::npos) << text;
  // Registering the agent belongs to window mode. The background loop is what the agent runs, so
  // it must leave the service alone.
  EXPECT_EQ(stand_ins_.calls(), "") << "background mode set up the agent";
}

}  // namespace
}  // namespace quillmere

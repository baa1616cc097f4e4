#include "core/fs/subprocess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

using test::TempTree;

constexpr int kFloodLines = 2000;
constexpr std::size_t kFloodWidth = 99;  // plus the line feed

// Stand-in commands written into a temporary folder that comes first on PATH
// for the fixture's lifetime.
class SubprocessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_path_ = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
    // A search path of known folders only: a folder on it that can't be
    // searched would turn "not found" into "Permission denied".
    ::setenv("PATH", (bin_.root() + ":/usr/bin:/bin").c_str(), 1);
    script("qm-echo", "printf 'out:%s|' \"$@\"\nprintf 'err\\n' >&2\nexit 3\n");
    // More than a pipe holds on both streams, the error stream first.
    script("qm-flood", "i=0\nwhile [ $i -lt " + std::to_string(kFloodLines) + " ]; do\n  echo " +
                           std::string(kFloodWidth, 'e') + " >&2\n  i=$((i+1))\ndone\n" +
                           "i=0\nwhile [ $i -lt " + std::to_string(kFloodLines) +
                           " ]; do\n  echo " + std::string(kFloodWidth, 'o') +
                           "\n  i=$((i+1))\ndone\n");
    script("qm-killed", "kill -TERM $$\nsleep 5\n");
    bin_.file("qm-not-executable", 0, "#!/bin/sh\nexit 0\n");
  }
  void TearDown() override { ::setenv("PATH", saved_path_.c_str(), 1); }

  void script(const char* name, const std::string& body) {
    bin_.file(name, 0, "#!/bin/sh\n" + body);
    ::chmod(bin_.path(name).c_str(), 0755);
  }

  TempTree bin_;
  std::string saved_path_;
};

TEST_F(SubprocessTest, RunCommand) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int exit_status;
    std::size_t out_size;  // checked when `out` is null
    const char* out;
    const char* err;
  };
  const Case kCases[] = {
      {"exit status and both streams", {"qm-echo", "a"}, 3, 0, "out:a|", "err\n"},
      {"arguments reach the command as data, never through a shell",
       {"qm-echo", "a b", "$(touch x); rm -rf /", "'\"", ""},
       3,
       0,
       "out:a b|out:$(touch x); rm -rf /|out:'\"|out:|",
       "err\n"},
      {"both pipes filled at once",
       {"qm-flood"},
       0,
       kFloodLines * (kFloodWidth + 1),
       nullptr,
       nullptr},
      {"ended by a signal", {"qm-killed"}, 128 + SIGTERM, 0, "", ""},
  };
  for (const Case& c : kCases) {
    std::string error;
    std::optional<CommandResult> result = run_command(c.argv, &error);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << error;
    EXPECT_EQ(result->exit_status, c.exit_status) << c.name;
    if (c.out != nullptr) {
      EXPECT_EQ(result->out, c.out) << c.name;
      EXPECT_EQ(result->err, c.err) << c.name;
    } else {
      EXPECT_EQ(result->out.size(), c.out_size) << c.name;
      EXPECT_EQ(result->err.size(), c.out_size) << c.name;
    }
  }
}

TEST_F(SubprocessTest, CommandThatCannotBeStarted) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    const char* error;
  };
  const Case kCases[] = {
      {"not on PATH", {"qm-no-such-command", "x"}, "qm-no-such-command: No such file or directory"},
      {"not executable", {"qm-not-executable"}, "qm-not-executable: Permission denied"},
      {"no command", {}, "run_command: no command given"},
  };
  for (const Case& c : kCases) {
    std::string error;
    EXPECT_FALSE(run_command(c.argv, &error).has_value()) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// Whether process `pid` has ended (a zombie that nobody has reaped yet
// counts as ended).
bool process_ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::size_t paren = stat.rfind(") ");
  return paren != std::string::npos && stat.substr(paren + 2, 1) == "Z";
}

// A command that does not end in time is ended with everything it started,
// and reported; the caller is never held up for longer than the limit.
TEST_F(SubprocessTest, CommandsThatDoNotEndInTimeAreEnded) {
  struct Case {
    const char* name;
    const char* body;
  };
  // Each records its own process id and that of the child it starts.
  const Case kCases[] = {
      {"never ends", "sleep 1000 &\necho $! >> \"$1\"\nwait\n"},
      {"closes its output and goes on", "sleep 1000 &\necho $! >> \"$1\"\nexec >&- 2>&-\nwait\n"},
      {"ends, but leaves a child holding its output", "sleep 1000 &\necho $! >> \"$1\"\nexit 0\n"},
  };
  // Long enough for the script to note its ids on a busy machine.
  set_command_time_limit_for_testing(std::chrono::seconds(3));
  for (const Case& c : kCases) {
    script("qm-slow", std::string("echo $$ > \"$1\"\n") + c.body);
    const std::string pids = bin_.path("pids");
    std::string error;
    EXPECT_FALSE(run_command({"qm-slow", pids}, &error).has_value()) << c.name;
    EXPECT_EQ(error, "qm-slow: timed out after 3 s") << c.name;
    std::istringstream recorded(test::read_file(pids));
    int count = 0;
    for (pid_t pid; recorded >> pid; ++count) {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!process_ended(pid) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(process_ended(pid)) << c.name << ": process " << pid << " still runs";
    }
    EXPECT_EQ(count, 2) << c.name;
  }
  set_command_time_limit_for_testing(kCommandTimeLimit);
  // Within the limit, nothing changes.
  std::string error;
  std::optional<CommandResult> quick = run_command({"qm-echo", "a"}, &error);
  ASSERT_TRUE(quick.has_value()) << error;
  EXPECT_EQ(quick->out, "out:a|");
}

bool wait_until_gone(const std::string& path, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  struct stat status;
  while (::lstat(path.c_str(), &status) == 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

TEST(SpawnDelayedRemoval, RemovesThePathLaterAndLeavesNoChild) {
  struct Case {
    const char* name;
    const char* file;  // created first, unless null
    const char* path;
  };
  const Case kCases[] = {
      {"plain name", "a.plist", "a.plist"},
      {"shell characters are data", "x'; touch pwned; echo '$(id)\" b",
       "x'; touch pwned; echo '$(id)\" b"},
      {"already gone", nullptr, "never.plist"},
  };
  for (const Case& c : kCases) {
    TempTree tree;
    if (c.file != nullptr) tree.file(c.file);
    std::string error;
    ASSERT_TRUE(spawn_delayed_removal(tree.path(c.path), 1, &error)) << c.name << ": " << error;
    // The helper has reaped its direct child; the remover belongs to no one here.
    int status;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << c.name;
    EXPECT_EQ(errno, ECHILD) << c.name;
    if (c.file != nullptr) {
      EXPECT_TRUE(tree.exists(c.path)) << c.name << ": removed before its delay";
      EXPECT_TRUE(wait_until_gone(tree.path(c.path), std::chrono::seconds(10))) << c.name;
    }
    EXPECT_FALSE(tree.exists("pwned")) << c.name;
  }
}

// Waits until the file at `path` holds `text`.
bool holds_within(const std::string& path, const std::string& text) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (test::read_file(path) != text) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(SpawnDetached, StartsTheProgramDetachedWithItsOutputAppendedToTheLogs) {
  TempTree tree;
  // A descriptor of this process that is not closed on exec: the program
  // must not get it (it could hold a lock for as long as it runs).
  int inherited = ::open(tree.path("held").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(inherited, 3);
  tree.file("program", 0,
            "#!/bin/sh\n"
            "echo \"args: $*\"\n"
            "read line && echo \"input: $line\" || echo \"no input\"\n"
            "[ -e /proc/self/fd/" +
                std::to_string(inherited) +
                " ] && echo inherited || echo closed\n"
                "echo err >&2\n");
  ::chmod(tree.path("program").c_str(), 0755);
  tree.file("out.log", 0, "before\n");
  std::string error;
  ASSERT_TRUE(spawn_detached({tree.path("program"), "--background", "two words"},
                             tree.path("out.log"), tree.path("err.log"), &error))
      << error;
  ::close(inherited);
  // Nobody's child here: nothing to wait for.
  int status;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(holds_within(tree.path("out.log"),
                           "before\nargs: --background two words\nno input\nclosed\n"))
      << test::read_file(tree.path("out.log"));
  EXPECT_TRUE(holds_within(tree.path("err.log"), "err\n")) << test::read_file(tree.path("err.log"));
}

TEST(SpawnDetached, WhatCannotBeStartedIsReported) {
  TempTree tree;
  tree.file("program", 0, "#!/bin/sh\necho started\n");
  ::chmod(tree.path("program").c_str(), 0755);
  tree.file("elsewhere.log");
  tree.link("link.log", tree.path("elsewhere.log"));
  struct Case {
    const char* name;
    std::string program;
    std::string out_log;
    std::string error;
  };
  const Case kCases[] = {
      {"no such program", tree.path("missing"), tree.path("out.log"),
       "exec(" + tree.path("missing") + "): No such file or directory"},
      {"not executable", tree.path("elsewhere.log"), tree.path("out.log"),
       "exec(" + tree.path("elsewhere.log") + "): Permission denied"},
      {"a log that is a link", tree.path("program"), tree.path("link.log"),
       "open(" + tree.path("link.log") + "): Too many levels of symbolic links"},
      {"a log in a folder that is not there", tree.path("program"), tree.path("none/out.log"),
       "open(" + tree.path("none/out.log") + "): No such file or directory"},
  };
  for (const Case& c : kCases) {
    std::string error;
    EXPECT_FALSE(
        spawn_detached({c.program, "--background"}, c.out_log, tree.path("err.log"), &error))
        << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(test::read_file(tree.path("elsewhere.log")), "") << c.name;
  }
}

}  // namespace
}  // namespace quillmere::core

#include "scheduler/single_agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "core/base/unique_fd.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/testing/test_util.h"
#include "scheduler/loop.h"

namespace quillmere::scheduler {
namespace {

// What take_agent_lock answers in another process: the lock is per process
// there, as between two agents.
std::string lock_in_child() {
  return test::run_in_child([] {
    core::UniqueFd lock;
    long holder = -1;
    std::string error;
    switch (take_agent_lock(&lock, &holder, &error)) {
      case AgentLock::kTaken:
        return std::string("taken");
      case AgentLock::kHeld:
        return "held by " + std::to_string(holder);
      case AgentLock::kFailed:
        return "failed: " + error;
    }
    return std::string("?");
  });
}

class SingleAgentTest : public ::testing::Test {
 protected:
  test::ScopedHome home_;
  test::ScopedDesktop linux_{core::Desktop::kLinux};
};

TEST_F(SingleAgentTest, OneAgentHoldsTheLockForAsLongAsItRuns) {
  EXPECT_EQ(running_agent(), std::nullopt);
  core::UniqueFd lock;
  long holder = -1;
  std::string error;
  // The state folder does not exist yet: it is made.
  ASSERT_EQ(take_agent_lock(&lock, &holder, &error), AgentLock::kTaken) << error;
  EXPECT_EQ(test::read_file(core::user_paths().agent_lock), std::to_string(::getpid()) + "\n");
  EXPECT_EQ(lock_in_child(), "held by " + std::to_string(::getpid()));
  EXPECT_EQ(running_agent(), std::optional<long>(::getpid()));
  // Asking does not take it away.
  EXPECT_EQ(lock_in_child(), "held by " + std::to_string(::getpid()));

  lock.reset();
  EXPECT_EQ(running_agent(), std::nullopt);
  EXPECT_EQ(lock_in_child(), "taken");
}

// Anything but a regular file at the lock's place is a failure, at once:
// a link is never followed, and a FIFO never waited on, by an agent that
// takes the lock or by a window that asks whether one runs (each in a child
// that an alarm ends should it wait). What stands there is left alone.
TEST_F(SingleAgentTest, ALockFileThatCannotBeUsedIsAFailure) {
  struct Case {
    const char* name;
    char kind;            // 'l' a link to a regular file, 'p' a FIFO, 'd' a folder
    const char* failure;  // after the lock's path
  };
  const Case kCases[] = {
      {"a link", 'l', "): Too many levels of symbolic links"},
      {"a FIFO", 'p', " is a FIFO, not a regular file; it is left alone"},
      {"a folder", 'd', " is a folder, not a regular file; it is left alone"},
  };
  for (const Case& c : kCases) {
    test::ScopedHome home;
    test::TempTree& tree = home.tree();
    tree.dir(".local/share/Quillmere");
    tree.file("elsewhere", 0, "kept\n");
    const std::string lock_path = core::user_paths().agent_lock;
    if (c.kind == 'l') tree.link(".local/share/Quillmere/agent.lock", tree.path("elsewhere"));
    if (c.kind == 'p') {
      ASSERT_EQ(::mkfifo(lock_path.c_str(), 0600), 0) << c.name;
    }
    if (c.kind == 'd') tree.dir(".local/share/Quillmere/agent.lock");
    std::string answers = test::run_in_child([] {
      ::alarm(60);
      core::UniqueFd lock;
      long holder = -1;
      std::string error;
      AgentLock taken = take_agent_lock(&lock, &holder, &error);
      std::optional<long> running = running_agent();
      return std::string(taken == AgentLock::kFailed ? "failed: " + error : "not failed") +
             (running ? ", one runs" : ", none runs");
    });
    std::string failure = (c.kind == 'l' ? "open(" : "") + lock_path + c.failure;
    EXPECT_EQ(answers, "failed: " + failure + ", none runs") << c.name;
    struct stat status {};
    ASSERT_EQ(::lstat(lock_path.c_str(), &status), 0) << c.name;
    EXPECT_EQ(S_ISLNK(status.st_mode), c.kind == 'l') << c.name;
    EXPECT_EQ(S_ISFIFO(status.st_mode), c.kind == 'p') << c.name;
    EXPECT_EQ(S_ISDIR(status.st_mode), c.kind == 'd') << c.name;
    EXPECT_EQ(test::read_file(tree.path("elsewhere")), "kept\n") << c.name;
  }
}

// A second agent says so and ends, whatever starts it: the loop returns at
// once, without its greeting.
TEST_F(SingleAgentTest, ASecondAgentSaysSoAndEnds) {
  core::UniqueFd lock;
  long holder = -1;
  std::string error;
  ASSERT_EQ(take_agent_lock(&lock, &holder, &error), AgentLock::kTaken) << error;
  std::string out = test::run_in_child([] { return test::capture_stdout([] { main(); }); });
  EXPECT_TRUE(out.ends_with("] Another background agent is running (process " +
                            std::to_string(::getpid()) + "); this one ends.\n"))
      << out;
  EXPECT_EQ(out.find("Starting"), std::string::npos) << out;
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
}

}  // namespace
}  // namespace quillmere::scheduler

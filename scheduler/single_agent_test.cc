#include "scheduler/single_agent.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

TEST_F(SingleAgentTest, ALockFileThatCannotBeUsedIsAFailure) {
  home_.tree().dir(".local/share/Quillmere");
  home_.tree().file("elsewhere");
  home_.tree().link(".local/share/Quillmere/agent.lock", home_.tree().path("elsewhere"));
  EXPECT_EQ(lock_in_child(), "failed: open(" + core::user_paths().agent_lock +
                                 "): Too many levels of symbolic links");
  EXPECT_EQ(running_agent(), std::nullopt);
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

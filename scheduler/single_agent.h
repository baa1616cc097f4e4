// One background agent per user at a time: the running agent holds an
// exclusive flock on agent.lock in the state folder for its whole life.
#pragma once

#include <optional>
#include <string>

#include "core/base/unique_fd.h"

namespace quillmere::scheduler {

enum class AgentLock {
  kTaken,   // *lock holds it now
  kHeld,    // another process holds it; *holder is the process id it wrote (0 when unknown)
  kFailed,  // *error says why
};

// Takes the agent lock (UserPaths::agent_lock) without waiting, creating the
// state folder and the file when missing (never through a link), and writes
// this process's id into the file. Anything but a regular file at its place
// (a link, a FIFO, a folder) fails at once, without waiting on it. The lock lasts as long as *lock
// stays open, and goes with the process however it ends.
AgentLock take_agent_lock(core::UniqueFd* lock, long* holder, std::string* error);

// Whether an agent holds the lock now: the process id it wrote (0 when
// unknown), or nullopt when none does (or there is no lock file, or
// anything but a regular file at its place). Holds the lock itself for a
// moment at most, and never waits.
std::optional<long> running_agent();

}  // namespace quillmere::scheduler

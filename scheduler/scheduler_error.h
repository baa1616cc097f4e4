// The one failure that crosses a boundary in the background process: a
// failure of a loop pass (a tick that fails, or launchctl that cannot be
// started for the unload of the self-removal). Thrown by the tick and the
// self-removal, caught by nothing but the loop in scheduler::main, which
// prints it and goes on with the next pass.
#pragma once

#include <stdexcept>

namespace quillmere::scheduler {

class SchedulerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace quillmere::scheduler

/*
 * Reads the system's wall clock and waits for whole seconds.
 */
#include "core/base/clock.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace quillmere::core {

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void sleep_seconds(int seconds) {
  timespec left{std::max(seconds, 0), 0};
  // nanosleep stores the unslept rest in left, so a retry waits only for that.
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace quillmere::core

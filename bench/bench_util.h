// What the benchmarks share: elapsed time and the peak memory of a process.
#pragma once

#include <chrono>
#include <cstdio>

namespace quillmere::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The peak resident memory of this process in kB (VmHWM: counted since
// exec), -1 when it cannot be read. Linux only.
inline long peak_kb() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, status) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
  }
  std::fclose(status);
  return kb;
}

}  // namespace quillmere::bench

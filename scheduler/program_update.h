// A new version of the installed program: when an upgrade puts a new program
// file where the background agent's program was (dpkg renames it into
// place), the agent starts the new one in its own place, rather than running
// the old version until the next login.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace quillmere::scheduler {

// A program file as a pass saw it.
struct ProgramFile {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  double modified = 0;
  bool operator==(const ProgramFile&) const = default;
};

// What the loop remembers about the program file from one pass to the next.
struct ProgramWatch {
  std::string path;                    // "" when nothing is watched
  std::optional<ProgramFile> running;  // the file this process started from
  std::optional<ProgramFile> seen;     // another file at `path` at the last pass
};

// A watch of the file at `path` as it is now.
ProgramWatch watch_program_at(const std::string& path);

// A watch of the running executable for an installed build on Linux;
// nothing watched otherwise (macOS, and development builds, whose program a
// build rewrites in place while it links).
ProgramWatch watch_program();

// Whether another executable file than the running one stands at the
// watch's path, unchanged since the last pass saw it there: a file still
// being written waits for the next pass.
bool new_version_ready(ProgramWatch& watch);

// When new_version_ready, says so and replaces this process with the new
// program run with --background, under the same process id, so that the
// service manager keeps it as the service; the agent lock, opened
// close-on-exec, is taken again by the new program. When that fails, says
// why and runs on with the old version.
void start_new_version_when_ready(ProgramWatch& watch);

}  // namespace quillmere::scheduler

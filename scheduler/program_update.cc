/*
 * Remembers which file the process started from and, on each call with the same ProgramWatch,
 * looks again at what stands at that path. A different file has to look the same on two calls in a
 * row before it is executed in place of this process; what was seen in between lives in the watch,
 * so the loop must keep one watch across its passes.
 */
#include "scheduler/program_update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/base/output.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"

namespace quillmere::scheduler {
namespace {

std::optional<ProgramFile> program_file(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) ||
      ::access(path.c_str(), X_OK) != 0) {
    return std::nullopt;
  }
  return ProgramFile{status.st_dev, status.st_ino, status.st_size, core::modification_time(status)};
}

}  // namespace

ProgramWatch watch_program_at(const std::string& path) {
  return ProgramWatch{path, program_file(path), std::nullopt};
}

ProgramWatch watch_program() {
  const std::string& executable = core::executable_path();
  if (core::desktop() != core::Desktop::kLinux || !core::is_packaged_build(executable)) return {};
  return watch_program_at(executable);
}

bool new_version_ready(ProgramWatch& watch) {
  if (watch.path.empty() || !watch.running) return false;
  std::optional<ProgramFile> now = program_file(watch.path);
  // Device and inode alone tell the running file: rewriting it in place keeps both, while a rename
  // over it brings another inode.
  if (!now || (now->device == watch.running->device && now->inode == watch.running->inode)) {
    watch.seen.reset();
    return false;
  }
  // An empty `seen` differs from any file, so the first sighting returns false.
  bool settled = watch.seen == now;
  watch.seen = now;
  return settled;
}

void start_new_version_when_ready(ProgramWatch& watch) {
  if (!new_version_ready(watch)) return;
  core::print_timed_line("Program " + watch.path + " was replaced by a new version; starting it.");
  std::string background = "--background";
  char* const arguments[] = {watch.path.data(), background.data(), nullptr};
  ::execv(watch.path.c_str(), arguments);
  core::print_timed_line("Could not start the new version: " + std::string(std::strerror(errno)) +
                         "; running on.");
  // Not tried again for this file.
  watch.running = watch.seen;
  watch.seen.reset();
}

}  // namespace quillmere::scheduler

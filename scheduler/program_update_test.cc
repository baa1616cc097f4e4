#include "scheduler/program_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "core/testing/test_util.h"

namespace quillmere::scheduler {
namespace {

// Pass after pass, as the loop sees the program file: a new version is
// started only once it stands in place, executable and unchanged since the
// pass before; the running file itself, a file still being written, one
// that cannot be run and no file at all are never started.
TEST(ProgramUpdate, ANewVersionIsReadyOnceItStaysInPlace) {
  test::TempTree tree;
  const std::string program = tree.path("bin/quillmere");
  auto put = [&](const char* content, mode_t mode) {
    // As dpkg does: written beside it, then renamed over it.
    const std::string incoming = program + ".dpkg-new";
    test::write_file(incoming, content);
    ::chmod(incoming.c_str(), mode);
    ::rename(incoming.c_str(), program.c_str());
  };
  put("old", 0755);
  ProgramWatch watch = watch_program_at(program);
  struct Step {
    const char* name;
    std::function<void()> act;
    bool ready;
  };
  const Step kSteps[] = {
      {"the running file", [] {}, false},
      {"the running file, changed in place", [&] { test::write_file(program, "old, longer"); },
       false},
      {"a new version, first seen", [&] { put("new", 0755); }, false},
      {"the new version, rewritten since", [&] { test::write_file(program, "newer"); }, false},
      {"the new version, unchanged since", [] {}, true},
      {"a file that cannot be run", [&] { put("text", 0644); }, false},
      {"the same, a pass later", [] {}, false},
      {"no file", [&] { std::remove(program.c_str()); }, false},
      {"no file, a pass later", [] {}, false},
  };
  for (const Step& step : kSteps) {
    step.act();
    EXPECT_EQ(new_version_ready(watch), step.ready) << step.name;
  }
}

// Nothing is watched for a program that is not an installed build.
TEST(ProgramUpdate, ADevelopmentBuildIsNotWatched) {
  ProgramWatch watch = watch_program();
  EXPECT_EQ(watch.path, "");
  EXPECT_FALSE(new_version_ready(watch));
}

}  // namespace
}  // namespace quillmere::scheduler

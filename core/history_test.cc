#include "core/history.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/test_util.h"

namespace quillmere::core {
namespace {

using test::ScopedHome;

TEST(HistoryTest, AppendsAndReadsBack) {
  ScopedHome home;
  EXPECT_EQ(read_history(), JsonArray{});
  TrashedItem item{"/t/files/a", "/t/info/a.trashinfo"};
  record_action("run-1", "/w", "/w/a", "old", "trashed", Json(12), &item);
  record_action("run-1", "/w", "/w/b\xff", "confirmed", "failed", nullptr, nullptr, "no");
  record_report("run-1", "/w", Json(JsonObject{{"folder", "/w"}, {"results", JsonArray{}}}));
  JsonArray entries = read_history();
  ASSERT_EQ(entries.size(), 3u);
  std::string time = entries[0]["time"].string_value();
  EXPECT_EQ(time.size(), 20u) << time;
  EXPECT_EQ(
      entries[0].dump(),
      R"({"time": ")" + time +
          R"(", "run": "run-1", "folder": "/w", "path": "/w/a", "rule": "old", "outcome": "trashed", )"
          R"("size": 12, "trash": {"files": "/t/files/a", "info": "/t/info/a.trashinfo"}})");
  EXPECT_EQ(entries[1]["path"].dump_escaping_bytes(), R"("/w/b\udcff")");  // as run_rules writes it
  EXPECT_EQ(entries[1]["reason"], Json("no"));
  EXPECT_EQ(entries[2]["report"]["folder"], Json("/w"));
}

// A writer killed in the middle of an append leaves at most a torn last
// line: readers pass over it and the next append starts a line of its own.
TEST(HistoryTest, SurvivesAKillMidAppend) {
  struct Case {
    const char* name;
    bool kill_writer;  // else a torn line is written by hand
  };
  const Case kCases[] = {{"writer killed", true}, {"torn last line", false}};
  for (const Case& c : kCases) {
    ScopedHome home;
    record_action("run-1", "/w", "/w/first", "r", "deleted", Json(1), nullptr);
    if (c.kill_writer) {
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        for (;;)
          record_action("run-1", "/w", std::string(5000, 'x'), "r", "deleted", Json(1), nullptr);
      }
      // Kill it once it has written a good deal, well short of a trim, so
      // that the kill most likely lands in the middle of a line.
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      struct stat status {};
      while ((::stat(history_file().c_str(), &status) != 0 || status.st_size < (1 << 20)) &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    } else {
      std::string text = test::read_file(history_file());
      test::write_file(history_file(), text + R"({"time": "2026-12-)");
    }
    JsonArray before = read_history();
    record_action("run-1", "/w", "/w/last", "r", "deleted", Json(1), nullptr);
    JsonArray entries = read_history();
    // Every whole entry stays, in order, and the new one stands on its own
    // after them.
    ASSERT_GE(before.size(), 1u) << c.name;
    ASSERT_EQ(entries.size(), before.size() + 1) << c.name;
    EXPECT_TRUE(std::equal(before.begin(), before.end(), entries.begin())) << c.name;
    EXPECT_EQ(entries.front()["path"], Json("/w/first")) << c.name;
    EXPECT_EQ(entries.back()["path"], Json("/w/last")) << c.name;
  }
}

// The history stays open between lines; a file that another process
// replaced (as its trim does) or that was removed meanwhile is not written
// to any more: the next line goes to the file the path names now.
TEST(HistoryTest, FollowsAFileReplacedOrRemovedMeanwhile) {
  struct Case {
    const char* name;
    bool replace;  // else removed
    std::vector<std::string> paths;
  };
  const Case kCases[] = {{"replaced", true, {"/w/other", "/w/last"}},
                         {"removed", false, {"/w/last"}}};
  for (const Case& c : kCases) {
    ScopedHome home;
    record_action("run-1", "/w", "/w/first", "r", "deleted", Json(1), nullptr);
    if (c.replace) {
      std::string other = history_file() + ".new";
      test::write_file(other, R"({"time": "2999-01-01T00:00:00Z", "path": "/w/other"})"
                              "\n");
      ASSERT_EQ(::rename(other.c_str(), history_file().c_str()), 0) << c.name;
    } else {
      ASSERT_EQ(::unlink(history_file().c_str()), 0) << c.name;
    }
    record_action("run-1", "/w", "/w/last", "r", "deleted", Json(1), nullptr);
    std::vector<std::string> paths;
    for (const Json& entry : read_history()) paths.push_back(entry["path"].string_value());
    EXPECT_EQ(paths, c.paths) << c.name;
  }
}

// A lock belongs to the open file, which a forked child's copy of the
// descriptor shares: a trim gives the lock up before closing the replaced
// file, so a writer waiting on that file is not held up by a child.
TEST(HistoryTest, ATrimLeavesNoLockBehindInAForkedChild) {
  ScopedHome home;
  record_action("run-1", "/w", "/w/first", "r", "deleted", Json(1), nullptr);
  int waiting = ::open(history_file().c_str(), O_RDONLY | O_CLOEXEC);  // opened before the trim
  ASSERT_GE(waiting, 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  std::string error;
  EXPECT_TRUE(trim_history_for_testing(&error)) << error;
  EXPECT_EQ(::flock(waiting, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(waiting);
}

TEST(HistoryTest, TrimKeepsTheNewestOfTheLastDays) {
  ScopedHome home;
  record_action("run-1", "/w", "/w/now", "r", "deleted", Json(1), nullptr);  // creates the folder
  std::string text = R"({"time": "2000-01-01T00:00:00Z", "path": "/old"})"
                     "\n";
  for (std::size_t i = 0; i < kHistoryEntries + 5; ++i) {
    text += R"({"time": "2999-01-01T00:00:00Z", "path": "/p)" + std::to_string(i) + "\"}\n";
  }
  test::write_file(history_file(), text);
  std::string error;
  ASSERT_TRUE(trim_history_for_testing(&error)) << error;
  JsonArray entries = read_history();
  ASSERT_EQ(entries.size(), kHistoryEntries);
  EXPECT_EQ(entries.front()["path"], Json("/p5"));
  EXPECT_EQ(test::names_in(home.path() + "/Library/Application Support/Quillmere"),
            std::vector<std::string>{"history.jsonl"});  // no temporary file left
}

TEST(HistoryTest, RunIdsAreKnownByTheirForm) {
  std::string made = new_run_id();
  EXPECT_TRUE(is_run_id(made)) << made;
  EXPECT_NE(new_run_id(), made);
  struct Case {
    const char* text;
    bool id;
  };
  const Case kCases[] = {
      {"20260105T100000Z-0123456789ab", true},
      {"20260105T100000Z-0123456789AB", false},  // upper-case digits
      {"20260105T100000Z-0123456789a", false},   // one digit short
      {"20260105T100000Z-0123456789abc", false},
      {"20260105 100000Z-0123456789ab", false},
      {"2026010xT100000Z-0123456789ab", false},
      {"run-1", false},
      {"", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(is_run_id(c.text), c.id) << c.text;
  }
}

}  // namespace
}  // namespace quillmere::core

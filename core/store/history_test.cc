#include "core/store/history.h"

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

#include "core/base/json.h"
#include "core/base/unicode.h"
#include "core/fs/paths.h"
#include "core/store/state_file.h"
#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

using test::ScopedHome;

TEST(HistoryTest, AppendsAndReadsBack) {
  ScopedHome home;
  EXPECT_EQ(read_history(), JsonArray{});
  TrashedItem item;
  item.files = "/t/files/a";
  item.info = "/t/info/a.trashinfo";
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
          R"("size": 12, "trash": {"files": "/t/files/a", "info": "/t/info/a.trashinfo"}, "id": ")" +
          entries[0]["id"].string_value() + R"("})");
  EXPECT_NE(entries[0]["id"], entries[1]["id"]);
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
  EXPECT_EQ(test::names_in(user_paths().support_dir),
            std::vector<std::string>{"history.jsonl"});  // no temporary file left
}

// A trim never drops the record of an item still in the Trash, however old
// or far back: such records move to a file of their own, which put back
// reads (read_trash_history) with every record of the history, and which
// lets a record go once its item has left the Trash.
TEST(HistoryTest, TrimKeepsTheRecordsOfItemsStillInTheTrash) {
  ScopedHome home;
  test::TempTree trash;
  record_action("run-1", "/w", "/w/now", "r", "deleted", Json(1), nullptr);  // creates the folder
  auto trashed = [&](const std::string& name, const char* time) {
    return R"({"time": ")" + std::string(time) + R"(", "path": "/w/)" + name +
           R"(", "outcome": "trashed", "id": ")" + name + R"(", "trash": {"files": ")" +
           trash.path(name) + R"(", "info": ""}})" + "\n";
  };
  trash.file("old-there");
  trash.file("far-there");
  trash.file("there-then-gone");
  std::string text = trashed("old-there", "2000-01-01T00:00:00Z") +
                     trashed("old-gone", "2000-01-01T00:00:00Z") +
                     trashed("far-there", "2999-01-01T00:00:00Z") +
                     trashed("there-then-gone", "2999-01-01T00:00:00Z");
  for (std::size_t i = 0; i < kHistoryEntries + 5; ++i) {
    text += R"({"time": "2999-01-01T00:00:00Z", "path": "/p)" + std::to_string(i) + "\"}\n";
  }
  test::write_file(history_file(), text);
  auto ids = [] {
    std::vector<std::string> found;
    for (const Json& entry : read_trash_history()) found.push_back(entry["id"].string_value());
    return found;
  };
  const std::vector<std::string> kThere{"old-there", "far-there", "there-then-gone"};
  EXPECT_EQ(ids(),
            (std::vector<std::string>{"old-there", "old-gone", "far-there", "there-then-gone"}));
  std::string error;
  ASSERT_TRUE(trim_history_for_testing(&error)) << error;
  EXPECT_EQ(read_history().size(), kHistoryEntries);
  EXPECT_EQ(ids(), kThere);
  // Trimmed again: the same records, once each.
  ASSERT_TRUE(trim_history_for_testing(&error)) << error;
  EXPECT_EQ(ids(), kThere);
  // An item that left the Trash lets its record go at the next trim.
  ASSERT_EQ(::unlink(trash.path("there-then-gone").c_str()), 0);
  ASSERT_TRUE(trim_history_for_testing(&error)) << error;
  EXPECT_EQ(ids(), (std::vector<std::string>{"old-there", "far-there"}));
}

// Only a regular file is the history: a FIFO in its place would hang a
// reader and take lines until it is full, a link to a device would be read
// without end. Each is refused with a message and left alone; the history
// is never created, appended to or read through a link.
TEST(HistoryTest, OnlyARegularFileIsTaken) {
  struct Case {
    const char* name;
    char kind;                 // 'p' a FIFO, 'z' a link to /dev/zero, 'l' a link to a regular file
    const char* read_refusal;  // what read_history says
    const char* record_refusal;  // what record_action says
  };
  const Case kCases[] = {
      {"a FIFO", 'p', "@ is a FIFO, not a regular file; it is left alone",
       "@ is a FIFO, not a regular file; it is left alone"},
      {"a link to /dev/zero", 'z', "open(@): Too many levels of symbolic links",
       "open(@): Too many levels of symbolic links"},
      {"a link to a regular file", 'l', "open(@): Too many levels of symbolic links",
       "open(@): Too many levels of symbolic links"},
  };
  for (const Case& c : kCases) {
    ScopedHome home;
    test::TempTree elsewhere;
    const std::string path = history_file();
    const std::string line = R"({"time": "2026-12-16T10:15:00Z", "path": "/w/a"})"
                             "\n";
    test::write_file(path + ".x", "");  // makes the state folder
    ::unlink((path + ".x").c_str());
    if (c.kind == 'p') {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << c.name;
    }
    if (c.kind == 'z') {
      ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0) << c.name;
    }
    if (c.kind == 'l') {
      test::write_file(elsewhere.path("h"), line);
      ASSERT_EQ(::symlink(elsewhere.path("h").c_str(), path.c_str()), 0) << c.name;
    }
    auto refusal = [&](std::string text) {
      if (std::size_t at = text.find('@'); at != std::string::npos) text.replace(at, 1, path);
      return text;
    };
    // In a child that cannot hang the test: one that waited on the FIFO or
    // read without end is ended by the alarm.
    std::string outcome = test::run_in_child([&] {
      ::alarm(60);
      std::string result;
      std::string printed = test::capture_stdout([&] {
        JsonArray entries = read_history();
        result += std::to_string(entries.size()) + " read; ";
        bool recorded = record_action("run-1", "/w", "/w/b", "r", "deleted", Json(1), nullptr);
        sync_history();
        result += recorded ? "recorded" : "not recorded";
      });
      return result + "\n" + printed;
    });
    std::string expected =
        "0 read; not recorded\nError reading history: " + refusal(c.read_refusal) + "\n";
    expected += "Error recording history: " + refusal(c.record_refusal) + "\n";
    EXPECT_EQ(outcome, expected) << c.name;
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0) << c.name;
    EXPECT_EQ(S_ISFIFO(status.st_mode), c.kind == 'p') << c.name << ": left alone";
    EXPECT_EQ(S_ISLNK(status.st_mode), c.kind != 'p') << c.name << ": left alone";
    if (c.kind == 'l') {
      EXPECT_EQ(test::read_file(elsewhere.path("h")), line) << c.name;
    }
  }
}

// A lock that another process holds is waited for once in a call, not once
// a record: the call's later records try it once without waiting, and say
// they were not recorded. The next call waits again; once the lock is free,
// records are written again.
TEST(HistoryTest, ALockHeldElsewhereIsWaitedForOncePerCall) {
  ScopedHome home;
  set_lock_wait_for_testing(std::chrono::milliseconds(300));
  record_action("run-0", "/w", "/w/first", "r", "deleted", Json(1), nullptr);
  sync_history();
  int holder = ::open(history_file().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);

  const std::size_t before = history_lock_waits_given_up_for_testing();
  int recorded = 0;
  std::string printed = test::capture_stdout([&] {
    for (int i = 0; i < 20; ++i) {
      if (record_action("run-1", "/w", "/w/" + std::to_string(i), "r", "trashed", Json(1),
                        nullptr)) {
        ++recorded;
      }
    }
  });
  EXPECT_EQ(recorded, 0);
  EXPECT_EQ(history_lock_waits_given_up_for_testing() - before, 1u) << "one wait for 20 records";
  std::string line = "Error recording history: the history is locked by another process\n";
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += line;
  EXPECT_EQ(printed, twenty);

  sync_history();  // the call ends; the next one waits again
  test::capture_stdout([&] {
    EXPECT_FALSE(record_action("run-2", "/w", "/w/x", "r", "trashed", Json(1), nullptr));
  });
  EXPECT_EQ(history_lock_waits_given_up_for_testing() - before, 2u);
  sync_history();

  ::close(holder);
  EXPECT_TRUE(record_action("run-3", "/w", "/w/last", "r", "trashed", Json(1), nullptr));
  sync_history();
  set_lock_wait_for_testing(kLockWait);
  JsonArray entries = read_history();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.back()["path"], Json("/w/last"));
}

// The history is read from its end, as far as its newest kHistoryEntries
// entries and no further: a file from elsewhere, or one never trimmed,
// costs no more than a full history. Lines that do not parse, a torn last
// line and lines longer than a block of the read are handled as they come.
TEST(HistoryTest, ReadsTheNewestEntriesFromTheEnd) {
  struct Case {
    const char* name;
    std::size_t lines;
    std::size_t long_line;  // bytes of padding in every 1000th line
    bool garbage;           // a line that is no entry every 100 lines
    bool torn;              // a last line without its end
  };
  const Case kCases[] = {
      {"a few entries", 3, 0, false, false},
      {"exactly a full history", kHistoryEntries, 0, false, true},
      {"a longer file", kHistoryEntries * 2 + 7, 0, true, true},
      {"lines longer than a block", 2500, 300000, true, false},
  };
  for (const Case& c : kCases) {
    ScopedHome home;
    std::string text;
    std::vector<std::string> paths;  // of the entries, in order
    for (std::size_t i = 0; i < c.lines; ++i) {
      std::string path = "/w/p" + std::to_string(i);
      if (c.long_line && i % 1000 == 1) path += std::string(c.long_line, 'x');
      if (c.garbage && i % 100 == 50) text += "not an entry\n";
      text += R"({"time": "2026-12-16T10:15:00Z", "path": ")" + path + "\"}\n";
      paths.push_back(path);
    }
    if (c.torn) text += R"({"time": "2026-12-16T10:15:00Z", "path": "/w/t)";
    test::write_file(history_file(), text);
    JsonArray entries = read_history();
    std::size_t expected = std::min(c.lines, kHistoryEntries);
    ASSERT_EQ(entries.size(), expected) << c.name;
    for (std::size_t i = 0; i < expected; ++i) {
      ASSERT_EQ(entries[i]["path"], Json(paths[c.lines - expected + i])) << c.name << " " << i;
    }
  }
}

// Names that are not UTF-8 are kept in the history as \udcXX escapes and
// come back from read_history as the same escapes when written for the
// page, so that the page's copy names the same bytes, as run_rules' records do.
TEST(HistoryTest, NamesThatAreNotUtf8ComeBackAsTheyWereWritten) {
  ScopedHome home;
  const std::string name = "/w/caf\xE9 \xFF\xFE.txt";
  record_action("run-1", "/w", name, "old", "trashed", Json(1), nullptr);
  JsonArray entries = read_history();
  ASSERT_EQ(entries.size(), 1u);
  const std::string written = entries[0]["path"].dump_escaping_bytes();
  EXPECT_EQ(written, R"("/w/caf\udce9 \udcff\udcfe.txt")");
  std::string error;
  Json again = Json::parse(written, &error);
  EXPECT_EQ(restore_escaped_bytes(again.string_value()), name);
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

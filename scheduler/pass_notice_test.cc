// What a background pass tells the user: the words of its one notification,
// and the tick telling it through a notification service on a session bus
// of the test's own.
#include "scheduler/pass_notice.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/fs/notifier.h"
#include "core/fs/paths.h"
#include "core/testing/session_bus.h"
#include "core/testing/test_util.h"
#include "scheduler/tick.h"

namespace quillmere::scheduler {
namespace {

using core::Json;

// Feeds hand-made tallies straight to pass_notice(), so neither records nor a notification service
// take part. The folders need not exist, since their paths are used only as text.
TEST(PassNoticeTest, OneNotificationSaysWhatAndWhere) {
  struct Case {
    const char* name;
    std::vector<FolderTally> tallies;
    std::optional<core::Notice> notice;
  };
  FolderTally held{.path = "/h/Downloads", .waiting = 3, .waiting_bytes = 1'234'567'890};
  FolderTally one{.path = "/h/Notes", .waiting = 1};
  FolderTally trashed_a{.path = "/h/Downloads", .trashed = 5, .trashed_bytes = 1'400'000'000};
  FolderTally trashed_b{.path = "/h/Screenshots", .trashed = 7, .trashed_bytes = 2'000'000'000};
  FolderTally deleted{.path = "/h/Temp", .deleted = 2, .deleted_bytes = 20'480};
  FolderTally failed{.path = "/h/Projects", .failed = 2, .failure = "rename(/h/Projects/a): Busy"};
  FolderTally nothing{.path = "/h/Quiet"};
  // The two moved folders add up across the idle one between them: 5 + 7 = 12 entries, 1.4 + 2.0 =
  // 3.4 GB. In "failed first, then the rest" the deleted folder comes first in the input, yet the
  // failure leads the summary and the review goes to Notes, where an entry waits. Four folders are
  // the smallest number that is shortened: two names and "2 other folders".
  const Case kCases[] = {
      {"nothing happened", {nothing}, std::nullopt},
      {"no folder ran", {}, std::nullopt},
      {"entries held",
       {held},
       core::Notice{"3 entries in Downloads wait for you \xC2\xB7 1.2 GB", "", "/h/Downloads"}},
      {"one entry held, no size known",
       {one},
       core::Notice{"1 entry in Notes waits for you", "", "/h/Notes"}},
      {"moved in two folders",
       {trashed_a, nothing, trashed_b},
       core::Notice{"Moved 12 entries to the Trash in Downloads and Screenshots \xC2\xB7 3.4 GB",
                    "", "/h/Downloads"}},
      {"failed first, then the rest",
       {deleted, failed, one},
       core::Notice{"Background run failed in Projects: rename(/h/Projects/a): Busy",
                    "1 entry in Notes waits for you\nDeleted 2 entries in Temp \xC2\xB7 20.5 KB",
                    "/h/Notes"}},
      {"many folders",
       {FolderTally{.path = "/a/A", .deleted = 1}, FolderTally{.path = "/a/B", .deleted = 1},
        FolderTally{.path = "/a/C", .deleted = 1}, FolderTally{.path = "/a/D", .deleted = 1}},
       core::Notice{"Deleted 4 entries in A, B and 2 other folders", "", "/a/A"}},
  };
  for (const Case& c : kCases) {
    std::optional<core::Notice> notice = pass_notice(c.tallies);
    // ASSERT rather than EXPECT, because the comparisons below dereference both optionals and must
    // not be reached when only one has a value.
    ASSERT_EQ(notice.has_value(), c.notice.has_value()) << c.name;
    if (!notice) continue;
    EXPECT_EQ(notice->summary, c.notice->summary) << c.name;
    EXPECT_EQ(notice->body, c.notice->body) << c.name;
    EXPECT_EQ(notice->review, c.notice->review) << c.name;
  }
}

TEST(PassNoticeTest, SizesAsThePageWritesThem) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // The values sit around the changes of form: 1 takes the singular, 999 is the last undivided
  // size, 1000 is divided once and loses its ".0", and 999,949 becomes 999.949, which rounds to
  // 999.9. 3 TB takes four divisions.
  const Case kCases[] = {{1, "1 byte"},
                         {999, "999 bytes"},
                         {1000, "1 KB"},
                         {1500, "1.5 KB"},
                         {999'949, "999.9 KB"},
                         {1'200'000'000, "1.2 GB"},
                         {3'000'000'000'000, "3 TB"}};
  for (const Case& c : kCases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

TEST(PassNoticeTest, TalliesRecordsByStatus) {
  // Two entries are pending but one has a size, hence 2 waiting with 100 bytes. "keep", "listed"
  // and "changed" match no counter, so the 7 bytes of the kept entry appear in no total. Of the
  // two failures the earlier reason is retained.
  core::JsonArray records = test::parse_json(R"([
    {"status": "pending", "size": 100}, {"status": "pending"}, {"status": "keep", "size": 7},
    {"status": "trashed", "size": 5}, {"status": "deleted", "size": 6},
    {"status": "failed", "reason": "first"}, {"status": "failed", "reason": "second"},
    {"status": "listed"}, {"status": "changed"}])")
                                .array_items();
  FolderTally tally = tally_records("/f", records);
  EXPECT_EQ(tally.waiting, 2u);
  EXPECT_EQ(tally.waiting_bytes, 100u);
  EXPECT_EQ(tally.trashed, 1u);
  EXPECT_EQ(tally.trashed_bytes, 5u);
  EXPECT_EQ(tally.deleted, 1u);
  EXPECT_EQ(tally.deleted_bytes, 6u);
  EXPECT_EQ(tally.failed, 2u);
  EXPECT_EQ(tally.failure, "first");
}

// The printed lines without their "[{time}] " prefix.
std::vector<std::string> untimed(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // Without a final newline `end` is npos, and the length npos - start lets substr() run to the
    // end of the text; the last step of the loop body then ends the loop.
    std::string line = output.substr(start, end - start);
    // The bracket has to open the line, so a "] " inside an untimed message cuts nothing off.
    std::size_t prefix = line.starts_with("[") ? line.find("] ") : std::string::npos;
    lines.push_back(prefix == std::string::npos ? line : line.substr(prefix + 2));
    start = end == std::string::npos ? output.size() : end + 1;
  }
  return lines;
}

// Runs ticks against a state file in a scoped home and a bus of its own. A test calls watch()
// first, which writes the document that tick() works from, and builds its notifier on the address
// of `bus_`. The PassNotices made from it is passed to each tick, so what it remembers lasts from
// one tick to the next.
class PassNoticeBusTest : public ::testing::Test {
 protected:
  // A watched folder A holding `files` (1500 bytes each) and one rule
  // "Tmp" for *.tmp with `action`; `extra` adds members to the document.
  void watch(test::TempTree& tree, const std::vector<std::string>& files, std::string_view action,
             std::string_view extra = "") {
    // 1500 bytes per file make the expected sizes easy to derive: one file is 1.5 KB, two are 3
    // KB.
    for (const std::string& file : files) tree.file("A/" + file, 0, std::string(1500, 'x'));
    tree.dir("A");
    test::write_file(core::user_paths().state_file,
                     test::with_root(R"({"folders": [{"path": "@/A", "rules": ["Tmp"],
                                     "backgroundActive": true}], "rules": [{"name": "Tmp",
                                     "namePattern": "*.tmp", "action": ")" +
                                         std::string(action) + "\"}]" + std::string(extra) + "}",
                                     tree.root()));
  }
  // One tick at 10:{minute}:05 telling through `notices`; its lines.
  std::vector<std::string> tick(int minute, PassNotices& notices) {
    return untimed(test::capture_stdout(
        [&] { run_scheduler_tick_at(test::local_time(10, minute, 5), &notices); }));
  }

  test::ScopedHome home_;
  test::TempTree tree_;
  // A POSIX zone three hours east of UTC (the sign is reversed in this notation), fixed so that
  // local times do not depend on the machine.
  test::ScopedTimeZone zone_{"XST-3"};
  test::SessionBus bus_;
};

TEST_F(PassNoticeBusTest, APassTellsWhatItDidOnceAndNothingWhenNothingHappened) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    const char* action;
    const char* extra;
    std::vector<std::string> summaries;
  };
  const Case kCases[] = {
      {"entries held",
       {"a.tmp", "b.tmp", "c.txt"},
       "confirm_delete",
       "",
       {"2 entries in A wait for you \xC2\xB7 3 KB"}},
      {"moved to the Trash",
       {"a.tmp"},
       "trash",
       "",
       {"Moved 1 entry to the Trash in A \xC2\xB7 1.5 KB"}},
      {"deleted", {"a.tmp"}, "delete", "", {"Deleted 1 entry in A \xC2\xB7 1.5 KB"}},
      {"nothing matched", {"c.txt"}, "confirm_delete", "", {}},
      {"only kept", {"a.tmp"}, "keep", "", {}},
      {"switched off", {"a.tmp"}, "confirm_delete", R"(, "notifyBackgroundRuns": false)", {}},
      {"switched on",
       {"a.tmp"},
       "confirm_delete",
       R"(, "notifyBackgroundRuns": true)",
       {"1 entry in A waits for you \xC2\xB7 1.5 KB"}},
  };
  ASSERT_TRUE(bus_.serve_notifications("answer"));
  std::unique_ptr<core::Notifier> notifier = core::desktop_notifier(nullptr, bus_.address());
  PassNotices notices(*notifier);
  // The bus keeps the calls of earlier cases, so each case looks only at those from `seen` on.
  std::size_t seen = 0;
  for (const Case& c : kCases) {
    // Each case in a folder of its own.
    test::TempTree tree;
    // Writes the whole document anew, without a last run or results, so every case can tick at the
    // same 10:30.
    watch(tree, c.files, c.action, c.extra);
    std::vector<std::string> lines = tick(30, notices);
    std::vector<Json> calls = bus_.calls();
    std::vector<std::string> summaries;
    for (std::size_t i = seen; i < calls.size(); ++i) {
      summaries.push_back(calls[i]["summary"].string_value());
      EXPECT_EQ(calls[i]["body"], Json("")) << c.name;
    }
    seen = calls.size();
    EXPECT_EQ(summaries, c.summaries) << c.name;
    // Both messages of PassNotices::tell() contain "announce", so this catches either one.
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("announce"), std::string::npos) << c.name << ": " << line;
    }
    // The report holds what it always held: no sizes.
    Json doc = test::parse_json(test::read_file(core::user_paths().state_file));
    for (const Json& report : doc["latestResults"].array_items()) {
      for (const Json& record : report["results"].array_items()) {
        EXPECT_FALSE(record.has("size") || record.has("ageDate")) << c.name << record.dump();
      }
    }
  }
}

// serve_notifications() is not called here, so show() reports kNoService. Both ticks share one
// PassNotices: the first prints the line and sets its flag, the second finds the flag set and
// prints nothing.
TEST_F(PassNoticeBusTest, WithoutAServiceThePassEndsNormallyAndSaysSoOnce) {
  watch(tree_, {"a.tmp"}, "confirm_delete");
  std::unique_ptr<core::Notifier> notifier = core::desktop_notifier(nullptr, bus_.address());
  PassNotices notices(*notifier);
  EXPECT_EQ(tick(0, notices),
            std::vector<std::string>{"Background runs are not announced: no notification "
                                     "service on the session bus."});
  EXPECT_TRUE(tick(30, notices).empty());
  Json doc = test::parse_json(test::read_file(core::user_paths().state_file));
  // One report per tick: both were saved although neither could be announced.
  EXPECT_EQ(doc["latestResults"].array_items().size(), 2u) << doc.dump();
  // The tick ran at 10:30:05; the saved time is that of the half hour, without the 5 seconds.
  EXPECT_EQ(doc["folders"][0]["lastRun"], Json("2026-12-15 10:30:00"));
}

// A service that takes the call and never answers costs the pass the bound,
// one line, and nothing else.
TEST_F(PassNoticeBusTest, AHangingServiceIsWaitedForOnlySoLong) {
  watch(tree_, {"a.tmp"}, "confirm_delete");
  ASSERT_TRUE(bus_.serve_notifications("hang"));
  std::unique_ptr<core::Notifier> notifier = core::desktop_notifier(nullptr, bus_.address());
  PassNotices notices(*notifier);
  // This wording belongs to kFailed, not to a missing service, so it does not set the flag that
  // would silence later passes.
  EXPECT_EQ(tick(30, notices),
            std::vector<std::string>{"Could not announce the background run: the notification "
                                     "service did not answer within 1 s."});
  // The call did reach the service, and was not sent a second time after the wait ran out.
  EXPECT_EQ(bus_.calls().size(), 1u);
  Json doc = test::parse_json(test::read_file(core::user_paths().state_file));
  EXPECT_EQ(doc["latestResults"].array_items().size(), 1u) << doc.dump();
}

}  // namespace
}  // namespace quillmere::scheduler

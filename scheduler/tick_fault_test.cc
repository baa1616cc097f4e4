// The tick when things go wrong: a save that fails on a full disk, watched
// folders given in every form a path can take, names that the state file
// cannot hold.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/base/output.h"
#include "core/base/unique_fd.h"
#include "core/fs/paths.h"
#include "core/store/state_file.h"
#include "core/testing/test_util.h"
#include "scheduler/tick.h"

namespace quillmere::scheduler {
namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

// The printed lines without their "[{time}] " prefix.
std::vector<std::string> untimed(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    std::string line = output.substr(start, end - start);
    std::size_t prefix = line.starts_with("[") ? line.find("] ") : std::string::npos;
    lines.push_back(prefix == std::string::npos ? line : line.substr(prefix + 2));
    start = end == std::string::npos ? output.size() : end + 1;
  }
  return lines;
}

class TickFaultTest : public ::testing::Test {
 protected:
  const std::string& state_path() const { return core::user_paths().state_file; }
  std::string state_text() const { return test::read_file(state_path()); }
  Json state() const { return test::parse_json(state_text()); }

  // One tick at 10:{minute}:{second} in this process; its lines.
  std::vector<std::string> tick(int minute, int second) {
    return untimed(
        test::capture_stdout([&] { run_scheduler_tick_at(test::local_time(10, minute, second)); }));
  }

  // Names in the state folder other than the state file.
  test::ScopedHome home_;
  test::TempTree tree_;
  test::ScopedTimeZone zone_{"XST-3"};
};

// A full disk, simulated by a file-size limit: the tick's save fails, the
// document on disk stays as it was (lastRun unchanged), and the next pass in
// the same minute runs the folder again instead of losing the run. What the
// failed pass deleted is gone all the same; its report, which could not be
// written, is not made up later.
TEST_F(TickFaultTest, SaveFailingOnAFullDiskRunsTheFolderAgainInTheNextPass) {
  struct Case {
    const char* name;
    const char* action;
    // The outcome of the second pass.
    std::vector<std::string> second_lines;  // "$" stands for the watched folder
    std::size_t reports;
  };
  const Case kCases[] = {
      {"a listing rule: the second pass reports what the first could not", "list", {}, 1},
      {"a deleting rule: the first pass deleted, the second finds nothing to report",
       "delete",
       {},
       0},
  };
  for (const Case& c : kCases) {
    test::TempTree watched;
    watched.file("a.tmp", 2 * test::kDay);
    JsonObject doc = {
        {"folders", JsonArray{Json(JsonObject{{"path", watched.root()},
                                              {"rules", JsonArray{"Temp"}},
                                              {"backgroundActive", true},
                                              {"lastRun", "2026-12-15 10:00:00"}})}},
        {"rules", JsonArray{Json(JsonObject{
                      {"name", "Temp"}, {"namePattern", "*.tmp"}, {"action", c.action}})}},
        // Larger than the limit below, so the new document cannot be written.
        {"padding", std::string(100000, 'p')},
    };
    ASSERT_TRUE(core::save_state(Json(doc)));
    const std::string before = state_text();

    std::string first = test::run_in_child([this] {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{65536, 65536};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
      std::string printed;
      for (const std::string& line : tick(30, 5)) printed += line + "\n";
      return printed;
    });
    const std::string deleted = std::string(c.action) == "delete"
                                    ? "Background deleted: " + watched.path("a.tmp") + "\n"
                                    : "";
    const std::string failed = "Error saving state to file: write(";
    EXPECT_EQ(first.substr(0, deleted.size() + failed.size()), deleted + failed) << c.name;
    EXPECT_NE(first.find("): File too large\n"), std::string::npos) << c.name << ": " << first;
    EXPECT_EQ(state_text(), before) << c.name;
    EXPECT_EQ(test::state_folder_leftovers(), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(watched.exists("a.tmp"), std::string(c.action) != "delete") << c.name;

    // Ten seconds later, in the same minute, without the limit.
    EXPECT_EQ(tick(30, 15), std::vector<std::string>{}) << c.name;
    Json after = state();
    EXPECT_EQ(after["folders"][0]["lastRun"], Json("2026-12-15 10:30:00")) << c.name;
    EXPECT_EQ(after["latestResults"].array_items().size(), c.reports) << c.name;
    if (c.reports > 0) {
      EXPECT_EQ(after["latestResults"][0]["results"][0]["path"], Json(watched.path("a.tmp")))
          << c.name;
    }
    EXPECT_EQ(after["padding"], Json(std::string(100000, 'p'))) << c.name;
    // And not a third time.
    std::string stamped = state_text();
    EXPECT_EQ(tick(30, 25), std::vector<std::string>{}) << c.name;
    EXPECT_EQ(state_text(), stamped) << c.name;
  }
}

// A rule that selects everything, with the watched folder given in every
// form a path can take: what lies below goes (hidden entries are never
// selected), the watched folder itself and a link that names it stay.
TEST_F(TickFaultTest, ARuleThatSelectsEverythingNeverRemovesTheWatchedFolder) {
  struct Case {
    const char* name;
    const char* root;  // relative to the tree
    // The path passes through a subfolder that the rule selects: once that
    // subfolder is removed the path names nothing, so the matches listed
    // after it fail and the folder entry is kept as not found. The watched
    // folder itself still stays.
    bool through_selected_subfolder = false;
  };
  const Case kCases[] = {
      {"plain", "w"},
      {"trailing slash", "w/"},
      {"doubled slashes", "w//"},
      {"trailing dot", "w/."},
      {"a link to the folder", "link"},
      {"a link to the folder with a trailing slash", "link/"},
      {"a link to the folder with a trailing dot", "link/."},
      {"through a parent step", "w/sub/..", true},
  };
  for (const Case& c : kCases) {
    test::TempTree tree;
    tree.file("w/a.txt", 2 * test::kDay);
    tree.file("w/sub/b.txt", 2 * test::kDay);
    tree.file("w/.hidden", 2 * test::kDay);
    tree.dir("w/sub", 2 * test::kDay);
    tree.dir("w", 2 * test::kDay);
    tree.link("link", tree.path("w"));
    const std::string root = tree.path(c.root);
    core::save_state(test::parse_json(R"({"rules": [{"name": "All", "action": "delete"}]})"));
    Json doc = state();
    doc.set("folders",
            JsonArray{Json(JsonObject{
                {"path", root}, {"rules", JsonArray{"All"}}, {"backgroundActive", true}})});
    ASSERT_TRUE(core::save_state(doc));

    std::vector<std::string> lines = tick(30, 5);
    EXPECT_TRUE(tree.exists("w")) << c.name;
    EXPECT_TRUE(tree.exists("link")) << c.name;
    EXPECT_TRUE(tree.exists("w/.hidden")) << c.name;
    EXPECT_FALSE(tree.exists("w/sub")) << c.name;
    if (c.through_selected_subfolder) continue;
    EXPECT_FALSE(tree.exists("w/a.txt")) << c.name;
    for (const std::string& line : lines) {
      EXPECT_TRUE(line.starts_with("Background deleted: " + root)) << c.name << ": " << line;
    }
    EXPECT_EQ(state()["folders"][0]["lastRun"], Json("2026-12-15 10:30:00")) << c.name;
  }
}

// Linux lets a name hold bytes that are not UTF-8, which the state file
// cannot hold. Such a name is recorded with U+FFFD in place of each bad
// byte, as the page's own runs show it, so that the report and lastRun of
// every folder in the tick are still saved; refusing the whole save instead
// would lose them at every pass and run the folders again and again.
TEST_F(TickFaultTest, ANameThatIsNotUtf8DoesNotStopTheTickFromRecording) {
  tree_.file("w/bad\xff.tmp", 2 * test::kDay);
  tree_.file("other/x.tmp", 2 * test::kDay);
  Json doc = test::parse_json(R"({"rules": [{"name": "All", "action": "list"}]})");
  doc.set("folders", JsonArray{Json(JsonObject{{"path", tree_.path("w")},
                                               {"rules", JsonArray{"All"}},
                                               {"backgroundActive", true}}),
                               Json(JsonObject{{"path", tree_.path("other")},
                                               {"rules", JsonArray{"All"}},
                                               {"backgroundActive", true}})});
  ASSERT_TRUE(core::save_state(doc));

  EXPECT_EQ(tick(30, 5), std::vector<std::string>{});
  Json after = state();
  EXPECT_EQ(after["folders"][0]["lastRun"], Json("2026-12-15 10:30:00"));
  EXPECT_EQ(after["folders"][1]["lastRun"], Json("2026-12-15 10:30:00"));
  ASSERT_EQ(after["latestResults"].array_items().size(), 2u);
  EXPECT_EQ(after["latestResults"][0]["results"][0]["path"],
            Json(tree_.path("w/bad\xef\xbf\xbd.tmp")));
  EXPECT_EQ(after["latestResults"][0]["results"][0]["name"], Json("bad\xef\xbf\xbd.tmp"));
  EXPECT_EQ(after["latestResults"][1]["results"][0]["path"], Json(tree_.path("other/x.tmp")));
  EXPECT_TRUE(tree_.exists("w/bad\xff.tmp"));
  // The next pass in the same minute finds both folders already run.
  const std::string stamped = state_text();
  EXPECT_EQ(tick(30, 15), std::vector<std::string>{});
  EXPECT_EQ(state_text(), stamped);
}

// A state file that another process keeps locked, or a FIFO put in its
// place, would stop the pass (and the whole loop with it) for ever: the pass
// gives up with its message and deletes nothing, and once the state file is
// usable again the next pass runs the folder.
TEST_F(TickFaultTest, AStateFileThatCannotBeHadSkipsThePass) {
  struct Case {
    const char* name;
    bool fifo;  // else a lock held elsewhere
    std::string message;
  };
  const Case kCases[] = {
      {"locked elsewhere", false, "the state file is locked by another process"},
      {"a FIFO", true, state_path() + " is a FIFO, not a regular file; it is left alone"},
  };
  core::set_lock_wait_for_testing(std::chrono::milliseconds(300));
  for (const Case& c : kCases) {
    test::TempTree watched;
    watched.file("a.tmp", 2 * test::kDay);
    Json doc = test::parse_json(
        R"({"rules": [{"name": "Temp", "namePattern": "*.tmp", "action": "delete"}]})");
    doc.set("folders", JsonArray{Json(JsonObject{{"path", watched.root()},
                                                 {"rules", JsonArray{"Temp"}},
                                                 {"backgroundActive", true}})});
    ASSERT_TRUE(core::save_state(doc));
    const std::string saved = state_path() + ".saved";
    core::UniqueFd holder(::open(state_path().c_str(), O_RDONLY | O_CLOEXEC));
    if (c.fifo) {
      ASSERT_EQ(::rename(state_path().c_str(), saved.c_str()), 0);
      ASSERT_EQ(::mkfifo(state_path().c_str(), 0600), 0);
    } else {
      ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    }

    EXPECT_EQ(tick(30, 5), std::vector<std::string>{"Error loading state from file: " + c.message})
        << c.name;
    EXPECT_TRUE(watched.exists("a.tmp")) << c.name;

    holder.reset();
    if (c.fifo) {
      ASSERT_EQ(::rename(saved.c_str(), state_path().c_str()), 0);
    }
    EXPECT_EQ(tick(30, 15),
              std::vector<std::string>{"Background deleted: " + watched.path("a.tmp")})
        << c.name;
    EXPECT_EQ(state()["folders"][0]["lastRun"], Json("2026-12-15 10:30:00")) << c.name;
  }
  core::set_lock_wait_for_testing(core::kLockWait);
}

}  // namespace
}  // namespace quillmere::scheduler

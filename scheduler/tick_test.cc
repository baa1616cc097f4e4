#include "scheduler/tick.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/base/json.h"
#include "core/fs/entry_identity.h"
#include "core/fs/paths.h"
#include "core/store/history.h"
#include "core/store/state_file.h"
#include "core/testing/test_util.h"
#include "scheduler/scheduler_error.h"

namespace quillmere::scheduler {
namespace {

using core::Clock;
using core::Json;
using test::capture_stdout;

// Three hours east of UTC, so that local time and UTC differ; no zone data needed.
constexpr const char* kZone = "XST-3";

// "$ROOT" in `text` replaced by `root`.
std::string with_root(std::string_view text, const std::string& root) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i).starts_with("$ROOT")) {
      out += root;
      i += 5;
    } else {
      out += text[i++];
    }
  }
  return out;
}

// The output's lines with their "[{time}] " prefix checked and removed.
std::vector<std::string> untimed_lines(const std::string& output) {
  const std::string kPrefix = R"(^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\] )";
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    std::string line = output.substr(start, end - start);
    if (test::regex_finds(line, kPrefix)) {
      lines.push_back(test::regex_erase(line, kPrefix));
    } else {
      lines.push_back("NO TIME PREFIX: " + line);
    }
    start = end == std::string::npos ? output.size() : end + 1;
  }
  return lines;
}

class TickTest : public ::testing::Test {
 protected:
  std::string root() const { return folders_.root(); }
  void write_state(std::string_view json) {
    test::write_file(core::user_paths().state_file, with_root(json, root()));
  }
  std::string state_text() const { return test::read_file(core::user_paths().state_file); }
  // The stored document, the timestamp of each report this tick wrote
  // (those not yet shown) checked and replaced by "T", and the identity
  // that ends each of its records checked and left out.
  Json state() const {
    std::string error;
    Json doc = Json::parse(state_text(), &error);
    EXPECT_EQ(error, "");
    if (Json* reports = doc.find("latestResults"); reports && reports->is_array()) {
      for (Json& report : reports->array_items_mutable()) {
        if (!report.is_object() || report["shown"] != Json(false)) continue;
        EXPECT_TRUE(test::regex_matches(report["timestamp"].string_value(),
                                        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))
            << report["timestamp"].dump();
        report.set("timestamp", "T");
        Json* results = report.find("results");
        if (results == nullptr || !results->is_array()) continue;
        for (Json& result : results->array_items_mutable()) {
          core::JsonObject& members = result.object_items_mutable();
          EXPECT_FALSE(members.empty() || members.back().first != "identity") << result.dump();
          if (members.empty() || members.back().first != "identity") continue;
          EXPECT_TRUE(core::identity_from_text(members.back().second.string_value()))
              << result.dump();
          members.pop_back();
        }
      }
    }
    return doc;
  }
  Json expected(std::string_view json) const {
    std::string error;
    Json doc = Json::parse(with_root(json, root()), &error);
    EXPECT_EQ(error, "") << json;
    return doc;
  }
  // One tick at 2026-12-15 hour:minute:second local time; its output lines.
  // A failure of the tick is passed on once the output is restored.
  std::vector<std::string> tick(int hour, int minute, int second) {
    std::exception_ptr failure;
    std::string output = capture_stdout([&] {
      try {
        run_scheduler_tick_at(test::local_time(hour, minute, second));
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    return untimed_lines(output);
  }

  // A tick at that time with `meanwhile` run after its scans and deletions,
  // before its outcome is applied: what another process may do then.
  std::vector<std::string> tick_with(int hour, int minute, int second,
                                     const std::function<void()>& meanwhile) {
    std::string output = capture_stdout([&] {
      std::optional<TickPlan> plan = plan_tick(test::local_time(hour, minute, second));
      ASSERT_TRUE(plan);
      std::vector<Outcome> outcomes = run_planned(*plan);
      meanwhile();
      apply_tick(*plan, outcomes);
    });
    return untimed_lines(output);
  }

  test::ScopedHome home_;
  test::TempTree folders_;
  test::ScopedTimeZone zone_{kZone};
};

// One watched folder A with an old "a.tmp" and a "keep.txt".
constexpr std::string_view kOneFolder = R"({
  "folders": [{"path": "$ROOT/A", "rules": ["Temp"], "backgroundActive": true}],
  "rules": [{"name": "Temp", "namePattern": "*.tmp", "action": "delete"}]
})";

TEST_F(TickTest, OutsideTheMinutesZeroAndThirtyNothingHappens) {
  folders_.file("A/a.tmp");
  write_state(kOneFolder);
  const std::string before = state_text();
  for (auto [hour, minute, second] :
       {std::tuple{10, 29, 59}, {10, 31, 0}, {10, 1, 0}, {23, 59, 59}}) {
    EXPECT_TRUE(tick(hour, minute, second).empty()) << hour << ":" << minute;
  }
  EXPECT_EQ(state_text(), before);
  EXPECT_TRUE(folders_.exists("A/a.tmp"));
}

// A state file that lists the home folder (edited by hand, restored from
// a backup, synced from another machine) and a watched folder inside
// another: the home folder is skipped with its reason and keeps its
// lastRun, nothing in it goes, and the outer folder's rule never takes the
// inner watched folder whole.
TEST_F(TickTest, FoldersThatMayNotBeWatchedAreSkipped) {
  home_.tree().file("Documents/letter.txt", 40 * test::kDay);
  home_.tree().age("Documents", 40 * test::kDay);
  folders_.file("A/inner/old.txt", 40 * test::kDay);
  folders_.age("A/inner", 40 * test::kDay);
  folders_.file("A/old.txt", 40 * test::kDay);
  std::string text = R"({
    "folders": [{"path": "@", "rules": ["Old"], "backgroundActive": true},
                {"path": "$ROOT/A", "rules": ["Old"], "backgroundActive": true},
                {"path": "$ROOT/A/inner", "rules": [], "backgroundActive": false}],
    "rules": [{"name": "Old", "timeValue": 30, "action": "delete"}]
  })";
  write_state(test::with_root(text, home_.path()));
  EXPECT_EQ(tick(10, 30, 5),
            (std::vector<std::string>{
                "Background run skipped: Quillmere does not clean " + home_.path() +
                    ": it is your home folder, which holds all your files. Choose a folder "
                    "inside it, such as Downloads.",
                "Background deleted: " + root() + "/A/inner/old.txt",
                "Background deleted: " + root() + "/A/old.txt"}));
  EXPECT_TRUE(home_.tree().exists("Documents/letter.txt"));
  EXPECT_TRUE(folders_.exists("A/inner"));
  Json doc = state();
  EXPECT_FALSE(doc["folders"][0].has("lastRun")) << doc.dump();
  EXPECT_EQ(doc["folders"][1]["lastRun"], Json("2026-12-15 10:30:00"));
  EXPECT_EQ(doc["latestResults"].array_items().size(), 1u);
}

TEST_F(TickTest, RunsAnActiveFolderOnceUnderATickKey) {
  folders_.file("A/a.tmp");
  folders_.file("A/keep.txt");
  write_state(kOneFolder);

  EXPECT_EQ(tick(10, 30, 5),
            std::vector<std::string>{"Background deleted: " + root() + "/A/a.tmp"});
  EXPECT_FALSE(folders_.exists("A/a.tmp"));
  EXPECT_TRUE(folders_.exists("A/keep.txt"));
  EXPECT_EQ(state(), expected(R"({
    "folders": [{"path": "$ROOT/A", "rules": ["Temp"], "backgroundActive": true,
                 "lastRun": "2026-12-15 10:30:00"}],
    "rules": [{"name": "Temp", "namePattern": "*.tmp", "action": "delete"}],
    "latestResults": [{"folderPath": "$ROOT/A",
                       "results": [{"path": "$ROOT/A/a.tmp", "name": "a.tmp", "type": "file",
                                    "rule": "Temp", "action": "delete", "status": "deleted"}],
                       "shown": false, "timestamp": "T"}],
    "currentFolderPath": "$ROOT/A"
  })"));

  // Ten seconds later, in the same minute: not run again, nothing written.
  folders_.file("A/b.tmp");
  const std::string after_first = state_text();
  EXPECT_TRUE(tick(10, 30, 15).empty());
  EXPECT_TRUE(folders_.exists("A/b.tmp"));
  EXPECT_EQ(state_text(), after_first);

  // The next half hour runs it again; 11:00:00 also counts.
  EXPECT_EQ(tick(11, 0, 0), std::vector<std::string>{"Background deleted: " + root() + "/A/b.tmp"});
  EXPECT_EQ(state()["folders"][0]["lastRun"], Json("2026-12-15 11:00:00"));
  EXPECT_EQ(state()["latestResults"].array_items().size(), 2u);
}

// A "trash" rule moves to the Trash; the history holds each move and the
// whole report, pending entries included.
TEST_F(TickTest, ATrashRunIsReportedAndRecorded) {
  folders_.file("A/a.tmp", 0, "temp");
  folders_.file("A/b.ask");
  write_state(R"({
    "folders": [{"path": "$ROOT/A", "rules": ["Temp", "Ask"], "backgroundActive": true}],
    "rules": [{"name": "Temp", "namePattern": "*.tmp", "action": "trash"},
              {"name": "Ask", "namePattern": "*.ask", "action": "confirm_delete"}]
  })");
  EXPECT_EQ(tick(10, 30, 5),
            std::vector<std::string>{"Background moved to Trash: " + root() + "/A/a.tmp"});
  EXPECT_FALSE(folders_.exists("A/a.tmp"));
  std::string trashed = home_.path() + "/.local/share/Trash/files/a.tmp";
  EXPECT_EQ(::access(trashed.c_str(), F_OK), 0);
  Json report = state()["latestResults"][0];
  EXPECT_EQ(report["results"][0]["status"], Json("trashed"));
  EXPECT_EQ(report["results"][1]["status"], Json("pending"));

  core::JsonArray history = core::read_history();
  ASSERT_EQ(history.size(), 2u);
  EXPECT_EQ(history[0]["outcome"], Json("trashed"));
  EXPECT_EQ(history[0]["rule"], Json("Temp"));
  EXPECT_EQ(history[0]["trash"]["files"], Json(trashed));
  EXPECT_EQ(history[0]["size"], Json(test::tree_size(trashed)));
  EXPECT_EQ(history[1]["folder"], Json(root() + "/A"));
  EXPECT_EQ(history[1]["run"], history[0]["run"]);
  EXPECT_TRUE(core::identity_from_text(history[0]["identity"].string_value())) << history[0].dump();
  EXPECT_EQ(history[1]["report"]["results"],
            test::parse_json(state_text())["latestResults"][0]["results"]);
}

TEST_F(TickTest, OnlyTruthyBackgroundActiveRuns) {
  struct Case {
    const char* name;
    const char* value;  // JSON text, or nullptr for an absent member
    bool runs;
  };
  const Case kCases[] = {
      {"true", "true", true},        {"one", "1", true},
      {"text", "\"no\"", true},      {"array", "[0]", true},
      {"false", "false", false},     {"null", "null", false},
      {"zero", "0", false},          {"zero float", "0.0", false},
      {"empty text", "\"\"", false}, {"empty array", "[]", false},
      {"empty object", "{}", false}, {"absent", nullptr, false},
  };
  for (const Case& c : kCases) {
    folders_.file("A/a.tmp");
    std::string active = c.value ? std::string(", \"backgroundActive\": ") + c.value : "";
    write_state(R"({"folders": [{"path": "$ROOT/A", "rules": ["Temp"])" + active + R"(}],
                    "rules": [{"name": "Temp", "namePattern": "*.tmp", "action": "delete"}],
                    "currentFolderPath": "$ROOT/A"})");
    const std::string before = state_text();
    tick(10, 30, 5);
    EXPECT_EQ(!folders_.exists("A/a.tmp"), c.runs) << c.name;
    if (c.runs) {
      EXPECT_EQ(state()["folders"][0]["lastRun"], Json("2026-12-15 10:30:00")) << c.name;
    } else {
      // Kept, never run, nothing written.
      EXPECT_EQ(state_text(), before) << c.name;
    }
  }
}

// A watched folder that cannot be found (renamed, missing, on an unplugged
// disk) stays in the list with its rules, reports and selection, and is
// skipped with one line each pass while its background runs are on; once it
// is back, it runs again. Only entries that name no folder are dropped, and
// only in the tick minutes.
TEST_F(TickTest, AMissingFolderStaysAndIsSkippedUntilItComesBack) {
  folders_.dir("B");
  write_state(R"({
    "folders": [{"path": "$ROOT/gone", "rules": ["Temp"], "backgroundActive": true},
                {"path": "$ROOT/off"},
                {"path": "$ROOT/B", "backgroundActive": false},
                {"path": ""}, {"name": "no path"}],
    "rules": [{"name": "Temp", "namePattern": "*.tmp", "action": "delete"}],
    "latestResults": [{"folderPath": "$ROOT/gone", "results": [], "shown": true,
                       "timestamp": "2026-12-14 10:00:00"}],
    "currentFolderPath": "$ROOT/gone"
  })");
  const std::string before = state_text();
  EXPECT_TRUE(tick(10, 59, 59).empty());
  EXPECT_EQ(state_text(), before);

  const std::string skipped =
      "Background run of " + root() + "/gone skipped: the folder was not found";
  EXPECT_EQ(tick(11, 0, 0), (std::vector<std::string>{
                                skipped,
                                "Background detected deleted folder. Removing: ",
                                "Background detected deleted folder. Removing: null",
                            }));
  const std::string kept = R"({
    "folders": [{"path": "$ROOT/gone", "rules": ["Temp"], "backgroundActive": true},
                {"path": "$ROOT/off"},
                {"path": "$ROOT/B", "backgroundActive": false}],
    "rules": [{"name": "Temp", "namePattern": "*.tmp", "action": "delete"}],
    "latestResults": [{"folderPath": "$ROOT/gone", "results": [], "shown": true,
                       "timestamp": "2026-12-14 10:00:00"}],
    "currentFolderPath": "$ROOT/gone"
  })";
  EXPECT_EQ(state(), expected(kept));
  // Each later pass of the minute says it once more, and changes nothing.
  EXPECT_EQ(tick(11, 0, 10), std::vector<std::string>{skipped});
  EXPECT_EQ(state(), expected(kept));

  // Back (the disk plugged in again): it runs.
  folders_.file("gone/a.tmp", 2 * test::kDay);
  EXPECT_EQ(tick(11, 30, 0),
            std::vector<std::string>{"Background deleted: " + root() + "/gone/a.tmp"});
  EXPECT_EQ(state()["folders"][0]["lastRun"], Json("2026-12-15 11:30:00"));
}

// A folder that cannot be looked at (a folder on the way that cannot be
// searched) is skipped with its reason, and stays.
TEST_F(TickTest, AFolderThatCannotBeLookedAtIsSkippedWithItsReason) {
  folders_.file("file", 0, "x");
  write_state(R"({
    "folders": [{"path": "$ROOT/loop", "rules": ["Temp"], "backgroundActive": true}],
    "rules": [{"name": "Temp", "namePattern": "*.tmp", "action": "delete"}]
  })");
  folders_.link("loop", root() + "/loop");
  const std::string before = state_text();
  EXPECT_EQ(tick(10, 30, 0),
            std::vector<std::string>{"Background run of " + root() +
                                     "/loop skipped: the folder could not be looked at (stat(" +
                                     root() + "/loop): Too many levels of symbolic links)"});
  EXPECT_EQ(state_text(), before);
}

// A background run tells in its report the folders it could not read, as an
// ordinary user meets them; a report is made for them even when nothing
// was found, since nothing found there is not nothing there.
TEST_F(TickTest, AReportTellsTheFoldersItCouldNotRead) {
  struct Case {
    const char* name;
    bool readable_match;  // an entry outside the locked folder matches
  };
  const Case kCases[] = {{"beside a match", true}, {"with nothing found", false}};
  for (const Case& c : kCases) {
    test::TempTree tree;
    if (c.readable_match) tree.file("A/a.txt");
    tree.file("A/Locked/b.txt");
    write_state(R"({"folders": [{"path": ")" + tree.path("A") +
                R"(", "rules": ["R"], "backgroundActive": true}],
                    "rules": [{"name": "R", "namePattern": "*.txt"}]})");
    test::give_to_unprivileged(tree.root());
    test::give_to_unprivileged(home_.path());
    ::chmod(tree.path("A/Locked").c_str(), 0000);
    std::string lines = test::run_in_child(
        [&] {
          std::string text;
          for (const std::string& line : tick(10, 30, 0)) text += line + "\n";
          return text;
        },
        /*unprivileged=*/true);
    ::chmod(tree.path("A/Locked").c_str(), 0755);
    Json doc = state();
    const std::string locked = tree.path("A/Locked");
    ASSERT_EQ(doc["latestResults"].array_items().size(), 1u) << c.name << ": " << lines;
    const Json& report = doc["latestResults"][0];
    EXPECT_EQ(report["unreadable"],
              Json(core::JsonArray{Json(core::JsonObject{
                  {"path", locked}, {"reason", "opendir(" + locked + "): Permission denied"}})}))
        << c.name;
    EXPECT_EQ(report["results"].array_items().size(), c.readable_match ? 1u : 0u) << c.name;
    // The scan's own line, as it has always printed it.
    EXPECT_EQ(lines, "NO TIME PREFIX: Error evaluating folder " + locked + ": opendir(" + locked +
                         "): Permission denied\n")
        << c.name;
  }
}

// The agent never replaces a state file that cannot be read, even one that
// breaks between its plan and its save: its outcome is not applied, and the
// file keeps every byte.
TEST_F(TickTest, TheAgentNeverReplacesAStateFileThatCannotBeRead) {
  folders_.file("A/a.tmp", 2 * test::kDay);
  write_state(kOneFolder);
  const std::string broken = R"({"folders": [{"path": "/mine"}],)";
  std::vector<std::string> lines =
      tick_with(10, 30, 5, [&] { test::write_file(core::user_paths().state_file, broken); });
  EXPECT_FALSE(folders_.exists("A/a.tmp"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("NO TIME PREFIX: Error loading state from file: ")) << lines[1];
  EXPECT_EQ(state_text(), broken);
  // Later passes read nothing and write nothing either.
  tick(10, 30, 15);
  EXPECT_EQ(state_text(), broken);
}

TEST_F(TickTest, APathlessEntryDroppedFromADocumentWithoutSelectionLeavesNull) {
  write_state(R"({"folders": [{"name": "x"}]})");
  tick(10, 30, 0);
  EXPECT_EQ(state_text(), "{\n    \"folders\": [],\n    \"currentFolderPath\": null\n}");
}

TEST_F(TickTest, RunsRecordWhatTheyFound) {
  struct Case {
    const char* name;
    const char* rules;  // the global rules; the folder is assigned "R"
    bool report;
    const char* status;  // of the one result, when there is a report
  };
  const Case kCases[] = {
      {"no match stamps lastRun without a report",
       R"([{"name": "R", "namePattern": "*.none", "action": "delete"}])", false, nullptr},
      {"a keep match adds a report", R"([{"name": "R", "action": "keep"}])", true, "keep"},
      {"a confirm match is pending", R"([{"name": "R", "action": "confirm_delete"}])", true,
       "pending"},
      {"no action lists", R"([{"name": "R"}])", true, "listed"},
  };
  for (const Case& c : kCases) {
    folders_.file("A/a.txt");
    write_state(R"({"folders": [{"path": "$ROOT/A", "rules": ["R"], "backgroundActive": 1}],
                    "rules": )" +
                std::string(c.rules) + "}");
    EXPECT_TRUE(tick(10, 30, 5).empty()) << c.name;
    Json doc = state();
    EXPECT_EQ(doc["folders"][0]["lastRun"], Json("2026-12-15 10:30:00")) << c.name;
    EXPECT_EQ(doc["currentFolderPath"], Json(root() + "/A")) << c.name;
    EXPECT_EQ(doc.has("latestResults"), c.report) << c.name;
    if (c.report) {
      const Json& reports = doc["latestResults"];
      ASSERT_EQ(reports.array_items().size(), 1u) << c.name;
      EXPECT_EQ(reports[0]["results"][0]["status"], Json(c.status)) << c.name;
      EXPECT_EQ(reports[0]["shown"], Json(false)) << c.name;
    }
    EXPECT_TRUE(folders_.exists("A/a.txt")) << c.name;
  }
}

TEST_F(TickTest, ReportsAreCutToTheNewestTenOnlyWhenOneIsAdded) {
  auto reports = [](int count) {
    std::string text = "[";
    for (int i = 0; i < count; ++i) {
      text += std::string(i ? ", " : "") +
              R"({"folderPath": "old", "results": [], "shown": true, "timestamp": ")" +
              std::to_string(i) + "\"}";
    }
    return text + "]";
  };
  auto document = [&](const char* rule, int count) {
    return R"({"folders": [{"path": "$ROOT/A", "rules": ["R"], "backgroundActive": true}],
               "rules": [)" +
           std::string(rule) + R"(], "latestResults": )" + reports(count) + "}";
  };
  constexpr const char* kNoMatch = R"({"name": "R", "namePattern": "*.none"})";
  constexpr const char* kMatch = R"({"name": "R"})";
  folders_.file("A/a.txt");

  // Twelve reports saved by the page stay through a run without a report...
  write_state(document(kNoMatch, 12));
  tick(10, 30, 5);
  EXPECT_EQ(state()["latestResults"].array_items().size(), 12u);
  // ...and the next report leaves the newest ten, oldest first.
  write_state(document(kMatch, 12));
  tick(10, 30, 5);
  Json kept = state()["latestResults"];
  ASSERT_EQ(kept.array_items().size(), 10u);
  EXPECT_EQ(kept[0]["timestamp"], Json("3"));
  EXPECT_EQ(kept[8]["timestamp"], Json("11"));
  EXPECT_EQ(kept[9]["folderPath"], Json(root() + "/A"));

  // An eleventh report drops the oldest.
  write_state(document(kMatch, 10));
  tick(10, 30, 5);
  kept = state()["latestResults"];
  ASSERT_EQ(kept.array_items().size(), 10u);
  EXPECT_EQ(kept[0]["timestamp"], Json("1"));
  EXPECT_EQ(kept[9]["folderPath"], Json(root() + "/A"));
}

TEST_F(TickTest, RulesRunInTheGlobalOrder) {
  struct Case {
    const char* name;
    const char* rules;
    const char* selecting_rule;
  };
  const Case kCases[] = {
      {"delete first", R"([{"name": "Del", "namePattern": "*.dmg", "action": "delete"},
                           {"name": "Old", "action": "keep"}])",
       "Del"},
      {"keep first", R"([{"name": "Old", "action": "keep"},
                         {"name": "Del", "namePattern": "*.dmg", "action": "delete"}])",
       "Old"},
  };
  for (const Case& c : kCases) {
    folders_.file("A/x.dmg");
    // The folder lists the names in the other order; that order plays no part.
    write_state(R"({"folders": [{"path": "$ROOT/A", "rules": ["Old", "Del", "Missing"],
                                 "backgroundActive": true}], "rules": )" +
                std::string(c.rules) + "}");
    tick(10, 30, 5);
    EXPECT_EQ(state()["latestResults"][0]["results"][0]["rule"], Json(c.selecting_rule)) << c.name;
  }
}

TEST_F(TickTest, AFolderWhoseRulesAreNotDefinedIsLeftAlone) {
  folders_.file("A/a.tmp");
  write_state(R"({"folders": [{"path": "$ROOT/A", "rules": ["Nowhere"], "backgroundActive": true},
                              {"path": "$ROOT/A", "backgroundActive": true}],
                  "rules": [{"name": "Temp", "namePattern": "*.tmp", "action": "delete"}, {"other": 1}]})");
  const std::string before = state_text();
  EXPECT_TRUE(tick(10, 30, 5).empty());
  EXPECT_EQ(state_text(), before);
  EXPECT_TRUE(folders_.exists("A/a.tmp"));
}

TEST_F(TickTest, MembersTheBackEndDoesNotNameSurviveInPlace) {
  folders_.file("A/a.txt");
  write_state(R"({
    "theme": {"dark": true},
    "latestResults": "not a list",
    "folders": [{"color": "red", "path": "$ROOT/A", "lastRun": "2026-12-15 10:00:00",
                 "backgroundActive": true, "rules": ["R"], "note": null}],
    "currentFolderPath": "",
    "rules": [{"extra": [1, 2], "name": "R", "action": "keep"}],
    "zoom": 1.50
  })");
  tick(10, 30, 5);
  EXPECT_EQ(state(), expected(R"({
    "theme": {"dark": true},
    "latestResults": [{"folderPath": "$ROOT/A",
                       "results": [{"path": "$ROOT/A/a.txt", "name": "a.txt", "type": "file",
                                    "rule": "R", "action": "keep", "status": "keep"}],
                       "shown": false, "timestamp": "T"}],
    "folders": [{"color": "red", "path": "$ROOT/A", "lastRun": "2026-12-15 10:30:00",
                 "backgroundActive": true, "rules": ["R"], "note": null}],
    "currentFolderPath": "$ROOT/A",
    "rules": [{"extra": [1, 2], "name": "R", "action": "keep"}],
    "zoom": 1.50
  })"));
}

// A single pass over the folders adds latestResults with its first report and
// currentFolderPath when it drops an entry without a path; the members land
// in that order.
TEST_F(TickTest, AddedMembersKeepTheOrderOfOnePassOverTheFolders) {
  folders_.file("A/a.txt");
  constexpr const char* kRules = R"("rules": [{"name": "R", "action": "keep"}])";
  constexpr const char* kRun = R"({"path": "$ROOT/A", "rules": ["R"], "backgroundActive": true})";
  constexpr const char* kPathless = R"({"id": 7})";

  write_state(std::string("{") + kRules + R"(, "folders": [)" + kRun + ", " + kPathless + "]}");
  tick(10, 30, 5);
  EXPECT_EQ(state().object_items()[2].first, "latestResults");
  EXPECT_EQ(state().object_items()[3].first, "currentFolderPath");
  EXPECT_EQ(state()["currentFolderPath"], Json(root() + "/A"));

  write_state(std::string("{") + kRules + R"(, "folders": [)" + kPathless + ", " + kRun + "]}");
  tick(10, 30, 5);
  EXPECT_EQ(state().object_items()[2].first, "currentFolderPath");
  EXPECT_EQ(state().object_items()[3].first, "latestResults");
  EXPECT_EQ(state()["currentFolderPath"], Json(root() + "/A"));
}

TEST_F(TickTest, EmptyOrMissingDocumentsDoNothing) {
  for (const char* text : {"{}", "[]", "0", "0.0", "\"\"", "false", "null"}) {
    write_state(text);
    EXPECT_NO_THROW(EXPECT_TRUE(tick(10, 30, 5).empty()) << text);
    EXPECT_EQ(state_text(), text);
  }
  std::remove(core::user_paths().state_file.c_str());
  EXPECT_TRUE(tick(10, 30, 5).empty());
  EXPECT_FALSE(core::state_file_exists());
}

TEST_F(TickTest, DocumentsOfTheWrongShapeFailTheTick) {
  folders_.file("A/a.tmp");
  struct Case {
    const char* name;
    const char* document;
  };
  const Case kCases[] = {
      {"array", "[1]"},
      {"true", "true"},
      {"number", "5"},
      {"string", "\"x\""},
      {"folders not an array", R"({"folders": {"path": "$ROOT/A"}})"},
      {"folder not an object", R"({"folders": ["$ROOT/A"]})"},
      {"rules not an array once due",
       R"({"folders": [{"path": "$ROOT/A", "rules": ["T"], "backgroundActive": true}], "rules": {"name": "T"}})"},
      {"rule not an object once due",
       R"({"folders": [{"path": "$ROOT/A", "rules": ["T"], "backgroundActive": true}], "rules": ["T"]})"},
      {"folder rules not an array once due",
       R"({"folders": [{"path": "$ROOT/A", "rules": "T", "backgroundActive": true}], "rules": []})"},
      {"folder rules null once due",
       R"({"folders": [{"path": "$ROOT/A", "rules": null, "backgroundActive": true}], "rules": []})"},
      {"folder rule name not a string once due",
       R"({"folders": [{"path": "$ROOT/A", "rules": [1], "backgroundActive": true}], "rules": []})"},
      // The first folder would delete; the check of the second comes first.
      {"nothing runs before the failure",
       R"({"folders": [{"path": "$ROOT/A", "rules": ["T"], "backgroundActive": true},
                       {"path": "$ROOT/A", "rules": 3, "backgroundActive": true}],
           "rules": [{"name": "T", "namePattern": "*.tmp", "action": "delete"}]})"},
  };
  for (const Case& c : kCases) {
    write_state(c.document);
    const std::string before = state_text();
    EXPECT_THROW(tick(10, 30, 5), SchedulerError) << c.name;
    EXPECT_EQ(state_text(), before) << c.name;
    EXPECT_TRUE(folders_.exists("A/a.tmp")) << c.name;
  }
  // Outside the tick minutes, and with no folder due, the rules are not looked at.
  write_state(
      R"({"folders": [{"path": "$ROOT/A", "rules": 5, "backgroundActive": false}], "rules": 7})");
  EXPECT_NO_THROW(tick(10, 30, 5));
  EXPECT_NO_THROW(tick(10, 31, 5));
}

TEST_F(TickTest, APageSaveDuringTheScanIsKept) {
  folders_.file("A/a.tmp");
  folders_.dir("C");
  write_state(R"({
    "folders": [{"path": "$ROOT/gone"},
                {"path": "$ROOT/A", "rules": ["Temp"], "backgroundActive": true}],
    "rules": [{"name": "Temp", "namePattern": "*.tmp", "action": "delete"}],
    "currentFolderPath": "$ROOT/A"
  })");
  // While the tick scans, the page saves its own copy: a new folder and a new
  // rule, the folder that ran moved behind it, and its view setting.
  auto page_saves = [&] {
    std::string error;
    Json page = Json::parse(with_root(R"({
      "folders": [{"path": "$ROOT/gone"}, {"path": "$ROOT/C", "rules": ["New"]},
                  {"path": "$ROOT/A", "rules": ["Temp", "New"], "backgroundActive": true}],
      "rules": [{"name": "Temp", "namePattern": "*.tmp", "action": "delete"}, {"name": "New"}],
      "currentFolderPath": "$ROOT/C",
      "view": "list"
    })",
                                      root()),
                            &error);
    ASSERT_TRUE(core::save_state(page));
  };
  // The missing folder stays, as in both documents.
  EXPECT_EQ(tick_with(10, 30, 5, page_saves), (std::vector<std::string>{
                                                  "Background deleted: " + root() + "/A/a.tmp",
                                              }));
  EXPECT_EQ(state(), expected(R"({
    "folders": [{"path": "$ROOT/gone"}, {"path": "$ROOT/C", "rules": ["New"]},
                {"path": "$ROOT/A", "rules": ["Temp", "New"], "backgroundActive": true,
                 "lastRun": "2026-12-15 10:30:00"}],
    "rules": [{"name": "Temp", "namePattern": "*.tmp", "action": "delete"}, {"name": "New"}],
    "currentFolderPath": "$ROOT/C",
    "view": "list",
    "latestResults": [{"folderPath": "$ROOT/A",
                       "results": [{"path": "$ROOT/A/a.tmp", "name": "a.tmp", "type": "file",
                                    "rule": "Temp", "action": "delete", "status": "deleted"}],
                       "shown": false, "timestamp": "T"}]
  })"));
}

TEST_F(TickTest, APageSaveThatRemovesTheFolderStillGetsTheReport) {
  folders_.file("A/a.tmp");
  folders_.dir("C");
  write_state(kOneFolder);
  tick_with(10, 30, 5, [&] {
    std::string error;
    ASSERT_TRUE(core::save_state(
        Json::parse(with_root(R"({"folders": [{"path": "$ROOT/C"}]})", root()), &error)));
  });
  Json doc = state();
  EXPECT_EQ(doc["folders"], expected(R"([{"path": "$ROOT/C"}])"));
  EXPECT_EQ(doc["latestResults"][0]["folderPath"], Json(root() + "/A"));
  EXPECT_EQ(doc["currentFolderPath"], Json(root() + "/C"));
}

TEST_F(TickTest, EntriesWithTheSamePathAreEachRunAndStamped) {
  folders_.file("A/a.txt");
  write_state(R"({"folders": [{"path": "$ROOT/A", "rules": ["R"], "backgroundActive": true},
                              {"path": "$ROOT/A", "rules": ["R"], "backgroundActive": true}],
                  "rules": [{"name": "R", "action": "keep"}], "currentFolderPath": null})");
  tick(10, 30, 5);
  Json doc = state();
  EXPECT_EQ(doc["folders"][0]["lastRun"], Json("2026-12-15 10:30:00"));
  EXPECT_EQ(doc["folders"][1]["lastRun"], Json("2026-12-15 10:30:00"));
  EXPECT_EQ(doc["latestResults"].array_items().size(), 2u);
  EXPECT_EQ(doc["currentFolderPath"], Json(root() + "/A"));
}

TEST_F(TickTest, OnlyTheLastTickKeyIsRemembered) {
  folders_.file("A/a.txt");
  write_state(R"({"folders": [{"path": "$ROOT/A", "rules": ["R"], "backgroundActive": true,
                               "lastRun": "2026-12-15 10:30:00"}],
                  "rules": [{"name": "R", "action": "keep"}]})");
  // The clock set back to the tick that ran last: skipped.
  tick(10, 30, 20);
  EXPECT_FALSE(state().has("latestResults"));
  // An earlier tick than the last one is a different key: it runs.
  tick(10, 0, 20);
  EXPECT_EQ(state()["folders"][0]["lastRun"], Json("2026-12-15 10:00:00"));
  EXPECT_EQ(state()["latestResults"].array_items().size(), 1u);
}

TEST_F(TickTest, TheHourRepeatedAtTheEndOfSummerTimeRunsAgain) {
  // Central European time; summer time ends on 2026-10-25 at 03:00, when the
  // clocks go back to 02:00.
  test::ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  folders_.file("A/a.txt");
  write_state(R"({"folders": [{"path": "$ROOT/A", "rules": ["R"], "backgroundActive": true}],
                  "rules": [{"name": "R", "action": "keep"}]})");
  struct Case {
    int utc_hour, utc_minute;
    const char* key;
  };
  const Case kCases[] = {
      {0, 30, "2026-10-25 02:30:00"},  // summer time
      {1, 0, "2026-10-25 02:00:00"},   // the repeated hour begins: a new key
      {1, 30, "2026-10-25 02:30:00"},  // the :30 key again, but not the last one
  };
  std::size_t runs = 0;
  for (const Case& c : kCases) {
    std::tm fields{};
    fields.tm_year = 2026 - 1900;
    fields.tm_mon = 9;
    fields.tm_mday = 25;
    fields.tm_hour = c.utc_hour;
    fields.tm_min = c.utc_minute;
    fields.tm_sec = 5;
    capture_stdout([&] { run_scheduler_tick_at(Clock::from_time_t(::timegm(&fields))); });
    Json doc = state();
    EXPECT_EQ(doc["folders"][0]["lastRun"], Json(c.key)) << c.key;
    EXPECT_EQ(doc["latestResults"].array_items().size(), ++runs) << c.key;
  }
}

}  // namespace
}  // namespace quillmere::scheduler

// The page's operations, called as the page calls them: through the
// operation table, with JSON argument values.
#include "main/api.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/unique_fd.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/subprocess.h"
#include "core/store/history.h"
#include "core/store/state_document.h"
#include "core/store/state_file.h"
#include "core/testing/test_util.h"
#include "main/background_agent.h"
#include "main/call_test_util.h"
#include "main/operations.h"
#include "main/window.h"

namespace quillmere {
namespace {

using core::Json;
using core::JsonArray;
using Kind = CallResult::Kind;

// Taking the prefix with substr from position 0 never throws: a text shorter than the prefix
// yields itself and compares unequal, so "ab" does not start with "abc". An empty prefix matches
// any text.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// One printed line that begins with `prefix`.
bool one_line_starting(std::string_view out, std::string_view prefix) {
  // The size test comes first, so back() is never called on an empty text. The output must hold at
  // least one character beyond the prefix, and its first line break must be its last character. A
  // prefix that is already the whole message passes with just the line break after it, while
  // "a\nb\n" fails, because its first break is at index 1 and not 3.
  return starts_with(out, prefix) && out.size() > prefix.size() && out.back() == '\n' &&
         out.find('\n') == out.size() - 1;
}

using test::ScopedEnv;

// Googletest builds a new fixture for each test, so each starts with its own home folder, its own
// tree to clean and an Api that has no window. The operations keep the state file and the history
// below the home folder, which is why tests can expect an empty history at their start and count
// its entries from zero.
class ApiTest : public ::testing::Test {
 protected:
  // old.dmg (5 bytes) and cache (a folder of 5 bytes in files, some hidden),
  // three days old.
  void old_file_and_folder() {
    tree_.file("old.dmg", 3 * test::kDay, "12345");
    tree_.file("cache/.hidden/x", 3 * test::kDay, "abc");
    tree_.file("cache/y", 3 * test::kDay, "de");
    // Making an entry changes the modification time of the folder that holds it, so both folders
    // are aged only after the last file is in place. Aged earlier, cache would look recent again
    // and fall outside a rule that asks for two days.
    tree_.age("cache/.hidden", 3 * test::kDay);
    tree_.age("cache", 3 * test::kDay);
  }

  // Saves a document that watches `folders` (delete_items takes only what
  // lies inside a watched folder).
  static void watch(const std::vector<std::string>& folders) {
    // Builds the whole document anew, so each call replaces the folders watched before and drops
    // other members. The assertion leaves only this helper: after a failed save the calling test
    // goes on, with a recorded failure.
    JsonArray entries;
    for (const std::string& folder : folders) {
      entries.push_back(Json(core::JsonObject{{"path", folder}}));
    }
    ASSERT_TRUE(core::save_state(Json(core::JsonObject{{"folders", std::move(entries)}})));
  }

  // Declared first, so it is set up before the tree and the Api and taken down after them. The
  // places of the state file and the history follow it.
  test::ScopedHome home_;
  test::TempTree tree_;
  Api api_;
};

// The identity a run's record gives the entry at `path` (a link not followed).
std::string identity_of(const std::string& path) {
  // Reads the entry itself, so it must be called while the entry still exists; the tests use it
  // for entries that a run lists or leaves pending, not for deleted ones. The check does not stop
  // on failure, because a function that returns a value cannot use the fatal form.
  core::EntryStatus status;
  EXPECT_TRUE(core::read_entry_status(AT_FDCWD, path.c_str(), false, &status)) << path;
  return core::identity_text(status.identity);
}

// --- run_rules ---

TEST_F(ApiTest, RunRulesAnswers) {
  // Runs twelve argument pairs through four operations, 48 calls on one shared tree. Sharing works
  // because none of the pairs leads to an action, which the check on recent.txt confirms after
  // each call.
  struct Case {
    const char* name;
    Json folder;  // "@" stands for the tree's root
    Json rules;
    const char* out_prefix;  // "" when nothing is printed
  };
  // The rows fix the order of the checks: rules that cannot be read are reported before the folder
  // is looked at, so a null folder with bad rules is answered, though a null folder with good
  // rules fails the call. The rule "all" has no condition and would select entries, so an empty
  // answer shows that the folder was not scanned. The NUL row gives its length of 3, since as a
  // plain literal it would end after "@" and name the tree itself.
  const Case kCases[] = {
      {"rules not JSON", "@", "[{", "Error parsing rules JSON in API: "},
      {"rules not JSON, folder missing (rules parsed first)", "@/missing", "[{",
       "Error parsing rules JSON in API: "},
      {"rules not JSON, folder null (rules parsed first)", nullptr, "nope",
       "Error parsing rules JSON in API: "},
      {"rules not text", "@", 5,
       "Error parsing rules JSON in API: the JSON text must be a string, not a number"},
      {"folder missing", "@/missing", "[{\"name\": \"all\"}]", ""},
      {"folder is a file", "@/recent.txt", "[{\"name\": \"all\"}]", ""},
      {"folder through a broken link", "@/broken", "[{\"name\": \"all\"}]", ""},
      {"folder with a NUL byte", Json(std::string("@\0x", 3)), "[{\"name\": \"all\"}]", ""},
      {"folder true", true, "[{\"name\": \"all\"}]", ""},
      {"folder an integer", 0, "[{\"name\": \"all\"}]", ""},
      {"no rule selects anything", "@", "[{\"name\": \"old\", \"timeValue\": 30}]", ""},
      {"no rules", "@", "[]", ""},
  };
  // The entries are new, so the 30 in the row where no rule selects anything excludes them, while
  // a rule without a condition would list them.
  tree_.file("recent.txt");
  tree_.dir("sub");
  tree_.file("sub/recent.log");
  tree_.link("broken", tree_.path("nowhere"));
  for (const char* operation :
       {"run_rules", "run_rules_measured", "run_rules_table", "preview_rules_table"}) {
    for (const Case& c : kCases) {
      // Only a string can hold the "@" placeholder; null, true and 0 must reach the operation with
      // their own kind.
      Json folder = c.folder.is_string()
                        ? Json(test::with_root(c.folder.string_value(), tree_.root()))
                        : c.folder;
      test::Called called = test::call(api_, operation, {folder, c.rules});
      EXPECT_EQ(called.result.kind, Kind::kAnswered)
          << operation << ", " << c.name << ": " << called.result.error;
      // A table of no rows where nothing matched; "[]" for what is not run.
      Json records = test::parse_json(called.result.value.string_value());
      // A table comes as an object and a plain list as an array. Turning the table into records
      // lets one comparison with the empty array serve all four operations, whether the folder was
      // scanned without a match or not run.
      if (records.is_object()) records = Json(test::records_of_table(records, true));
      EXPECT_EQ(records, Json(JsonArray{})) << operation << ", " << c.name;
      if (*c.out_prefix) {
        EXPECT_TRUE(one_line_starting(called.out, c.out_prefix))
            << operation << ", " << c.name << ": " << called.out;
      } else {
        EXPECT_EQ(called.out, "") << operation << ", " << c.name;
      }
      EXPECT_TRUE(tree_.exists("recent.txt")) << operation << ", " << c.name;
    }
  }
}

// The line between naming nothing and failing is drawn by how a number is written: 1e3 equals 1000
// but is refused like 1.5, while the integer 0 in the test above is answered with an empty result.
// The rule used here deletes whatever it selects, so recent.txt would be lost if one of these
// values were taken for a folder.
TEST_F(ApiTest, RunRulesFailsForAFolderPathOfTheWrongKind) {
  struct Case {
    const char* name;
    Json folder;
    const char* error;
  };
  const Case kCases[] = {
      {"null", nullptr, "folder_path must be a string, not null"},
      {"fraction", test::parse_json("1.5"), "folder_path must be a string, not a number"},
      {"exponent", test::parse_json("1e3"), "folder_path must be a string, not a number"},
      {"NaN", test::parse_json("NaN"), "folder_path must be a string, not a number"},
      {"array", test::parse_json("[\"/\"]"), "folder_path must be a string, not an array"},
      {"object", test::parse_json("{}"), "folder_path must be a string, not an object"},
  };
  tree_.file("recent.txt");
  for (const char* operation :
       {"run_rules", "run_rules_measured", "run_rules_table", "preview_rules_table"}) {
    for (const Case& c : kCases) {
      test::Called called =
          test::call(api_, operation, {c.folder, "[{\"name\": \"all\", \"action\": \"delete\"}]"});
      // A failed call differs from a neutral answer in two ways: its text arrives in result.error,
      // and nothing is printed for it.
      EXPECT_EQ(called.result.kind, Kind::kFailed) << operation << ", " << c.name;
      EXPECT_EQ(called.result.error, c.error) << operation << ", " << c.name;
      EXPECT_EQ(called.out, "") << operation << ", " << c.name;
    }
  }
  EXPECT_TRUE(tree_.exists("recent.txt"));
}

// Shows that patterns ignore case, since "*.DMG" takes old.dmg, and that the first matching rule
// claims an entry: at two days old, old.dmg also meets the second rule but is reported under
// "images". recent.dmg fits the pattern but is too new for both rules, so it gets no record.
// notes.txt falls to the second rule and waits for confirmation.
TEST_F(ApiTest, RunRulesDeletesAtOnceAndReportsOnce) {
  tree_.file("old.dmg", 2 * test::kDay);
  tree_.file("recent.dmg");
  tree_.file("notes.txt", 2 * test::kDay);
  const std::string rules =
      R"([{"name": "images", "namePattern": "*.DMG", "timeValue": 1, "action": "delete"},)"
      R"( {"name": "other", "timeValue": 1, "timeUnit": "days", "action": "confirm_delete"}])";
  const std::string& root = tree_.root();

  test::Called first = test::call(api_, "run_rules", {root, rules});
  ASSERT_EQ(first.result.kind, Kind::kAnswered) << first.result.error;
  Json results = test::parse_json(first.result.value.string_value());
  ASSERT_EQ(results.array_items().size(), 2u) << first.result.value.string_value();
  for (const Json& record : results.array_items()) {
    // The records are told apart by name, so the test does not depend on the order in which the
    // folder is listed.
    std::string name = record["name"].string_value();
    if (name == "old.dmg") {
      // The identity of the entry it deleted.
      ASSERT_TRUE(core::identity_from_text(record["identity"].string_value())) << record.dump();
      // Comparing the whole text also fixes the order of the members and the separators. The
      // identity is taken from the record itself, because the file is gone by now and identity_of
      // could no longer read it.
      EXPECT_EQ(record.dump(), "{\"path\": \"" + root +
                                   "/old.dmg\", \"name\": \"old.dmg\", \"type\": \"file\", "
                                   "\"rule\": \"images\", \"action\": \"delete\", \"status\": "
                                   "\"deleted\", \"identity\": " +
                                   record["identity"].dump() + "}");
    } else {
      EXPECT_EQ(name, "notes.txt");
      EXPECT_EQ(record["status"], Json("pending"));
    }
  }
  EXPECT_EQ(first.out, "");
  EXPECT_FALSE(tree_.exists("old.dmg"));
  EXPECT_TRUE(tree_.exists("recent.dmg"));
  EXPECT_TRUE(tree_.exists("notes.txt"));
  // One line, ", " and ": " as separators.
  EXPECT_EQ(first.result.value.string_value().find('\n'), std::string::npos);
  EXPECT_EQ(first.result.value.string_value(), results.dump(core::JsonStyle::kLine));

  // old.dmg is gone, so the second run reports only notes.txt. An entry that awaits confirmation
  // is listed again by each run until something removes it.
  test::Called second = test::call(api_, "run_rules", {root, rules});
  EXPECT_EQ(second.result.value.string_value(),
            "[{\"path\": \"" + root +
                "/notes.txt\", \"name\": \"notes.txt\", \"type\": \"file\", \"rule\": \"other\", "
                "\"action\": \"confirm_delete\", \"status\": \"pending\", \"identity\": \"" +
                identity_of(root + "/notes.txt") + "\"}]");
  // The run leaves the state alone; the history records the deletion.
  EXPECT_FALSE(core::state_file_exists());
  // Read after both runs: the single entry shows that a pending record is not written to the
  // history and that the second run added nothing.
  JsonArray history = core::read_history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["path"], Json(root + "/old.dmg"));
  EXPECT_EQ(history[0]["rule"], Json("images"));
  EXPECT_EQ(history[0]["outcome"], Json("deleted"));
}

// A preview acts on nothing, whatever the action; it tells each entry's
// size (a folder's with its hidden entries) and age.
TEST_F(ApiTest, PreviewRulesActsOnNothing) {
  // The tree has three entries at its top. old.dmg and cache are three days old and fall to "old",
  // whose action is "delete"; ask.txt is new and empty and falls to "rest", whose action is
  // "trash". The three expected records mean that the files inside cache are counted in its record
  // and not listed on their own.
  old_file_and_folder();
  tree_.file("ask.txt", 0, "");
  const std::string rules =
      R"([{"name": "old", "timeValue": 2, "timeUnit": "days", "action": "delete"},)"
      R"( {"name": "rest", "action": "trash"}])";
  test::Called called = test::call(api_, "preview_rules", {tree_.root(), rules});
  ASSERT_EQ(called.result.kind, Kind::kAnswered) << called.result.error;
  EXPECT_EQ(called.out, "");
  struct Case {
    const char* name;
    const char* rule;
    bool folder;
    // For a file this is the exact size. The folder's expected size is worked out in the loop
    // instead, because the size a directory reports for itself depends on the file system.
    double min_size;  // a folder's own entries count too
    bool aged;
  };
  const Case kCases[] = {
      {"old.dmg", "old", false, 5, true},
      {"cache", "old", true, 5, true},
      {"ask.txt", "rest", false, 0, false},
  };
  const JsonArray& records = called.result.value.array_items();
  ASSERT_EQ(records.size(), 3u) << called.result.value.dump();
  for (const Case& c : kCases) {
    const Json* found = nullptr;
    for (const Json& r : records) {
      if (r["name"] == Json(c.name)) found = &r;
    }
    ASSERT_NE(found, nullptr) << c.name;
    const Json& r = *found;
    EXPECT_EQ(r["rule"], Json(c.rule)) << c.name;
    EXPECT_EQ(r["status"], Json("preview")) << c.name;
    if (c.folder) {
      struct stat own, hidden;
      ASSERT_EQ(::lstat(tree_.path("cache").c_str(), &own), 0);
      ASSERT_EQ(::lstat(tree_.path("cache/.hidden").c_str(), &hidden), 0);
      // The expected sum is the directories' own sizes plus the 5 bytes of file content, 3 in
      // .hidden/x and 2 in y. Where a directory reports 4096 bytes for itself, that makes 4096 +
      // 4096 + 5 = 8197.
      EXPECT_EQ(r["size"], Json(static_cast<unsigned long long>(own.st_size + hidden.st_size + 5)))
          << c.name;
    } else {
      EXPECT_EQ(r["size"].number_value(), c.min_size) << c.name;
    }
    EXPECT_EQ(r["ageFrom"], Json(core::has_creation_time() ? "creation" : "modification"));
    EXPECT_EQ(r["ageDate"].string_value().size(), 19u) << c.name;
    if (c.aged) {
      // The tolerance of 0.01 day is 864 seconds, which leaves room for the time between ageing
      // the entry and reading it. The record of ask.txt, selected by the rule without a time
      // condition, must have no "age" member at all, rather than an age of zero.
      EXPECT_NEAR(r["age"].number_value(), 3.0, 0.01) << c.name;
    } else {
      EXPECT_FALSE(r.has("age")) << c.name;
    }
  }
  for (const char* kept : {"old.dmg", "cache/.hidden/x", "cache/y", "ask.txt"}) {
    EXPECT_TRUE(tree_.exists(kept)) << kept;
  }
  // A preview also leaves no trace in the history, even for the entries whose rule says "delete"
  // or "trash".
  EXPECT_EQ(core::read_history(), JsonArray{});
}

// Each entry a run deletes or moves to the Trash is recorded with its size
// (a folder's with everything below it, hidden entries included), and the
// entries of one run share one run id that no other run has. A measured run
// also reports that size in its records.
TEST_F(ApiTest, RunRulesRecordsSizesAndTheRun) {
  // The five files make four entries at the top of the tree: del-a, del-d, tr-a and tr-d. del-x
  // and del-sub match "del-*" too, but they lie inside del-d, which is taken as a whole, so they
  // must get neither a record nor a history entry of their own.
  struct Case {
    const char* name;
    const char* content;  // of the file made at `name`
    const char* outcome;
  };
  const Case kCases[] = {
      {"del-a", "12345", "deleted"},
      {"del-d/.hidden/del-x", "abc", "deleted"},
      {"del-d/del-sub/del-y", "de", "deleted"},
      {"tr-a", "1234", "trashed"},
      {"tr-d/.h/.z", "123456", "trashed"},
  };
  const std::string rules = R"([{"name": "del", "namePattern": "del-*", "action": "delete"},)"
                            R"( {"name": "tr", "namePattern": "tr-*", "action": "trash"}])";
  std::vector<std::string> runs;
  // The plain operation comes twice, so that two runs of the same kind can be seen to get
  // different ids. The files are made again in each round because the round before deleted them or
  // moved them to the Trash.
  for (const char* operation : {"run_rules", "run_rules", "run_rules_measured"}) {
    for (const Case& c : kCases) tree_.file(c.name, 0, c.content);
    std::map<std::string, Json> expected;  // path: {outcome, size}
    for (const Case& c : kCases) {
      // Cuts the name at its first slash: "del-d/.hidden/del-x" gives "del-d". Without a slash,
      // find returns npos and substr keeps the whole name, so "tr-a" stays as it is. The two files
      // below del-d set the same key twice, with the same size.
      std::string top = std::string(c.name).substr(0, std::string(c.name).find('/'));
      // The size has to be measured before the call, because afterwards the entry is no longer at
      // this path.
      expected[tree_.path(top)] = core::JsonObject{
          {"outcome", c.outcome}, {"size", Json(test::tree_size(tree_.path(top)))}};
    }
    // The history grows through the rounds, with 0, 4 and then 8 entries before each call, so the
    // entries of the current run start at this index.
    std::size_t before = core::read_history().size();
    test::Called called = test::call(api_, operation, {tree_.root(), rules});
    ASSERT_EQ(called.result.kind, Kind::kAnswered) << called.result.error;
    Json records = test::parse_json(called.result.value.string_value());
    ASSERT_EQ(records.array_items().size(), expected.size()) << operation;
    for (const Json& r : records.array_items()) {
      const Json& wanted = expected[r["path"].string_value()];
      EXPECT_EQ(r["status"], wanted["outcome"]) << r.dump();
      // One side is a string_view, so the text is compared and not the addresses of the two
      // literals.
      EXPECT_EQ(r.has("size"), operation == std::string_view("run_rules_measured")) << r.dump();
      if (r.has("size")) {
        EXPECT_EQ(r["size"].number_value(), wanted["size"].number_value()) << r.dump();
      }
    }
    JsonArray history = core::read_history();
    ASSERT_EQ(history.size(), before + expected.size());
    // The first new entry supplies the run id that the other entries of this run are then held to.
    // The id itself is not predicted; it only has to be non-empty.
    std::string run = history[before]["run"].string_value();
    EXPECT_FALSE(run.empty());
    for (std::size_t i = before; i < history.size(); ++i) {
      const Json& entry = history[i];
      const std::string& path = entry["path"].string_value();
      // This must come before the lookups below, because expected[path] would add an empty value
      // for an unknown path. The assertion stops the test with the unexpected entry printed
      // instead.
      ASSERT_TRUE(expected.count(path)) << entry.dump();
      EXPECT_EQ(entry["outcome"], expected[path]["outcome"]) << path;
      EXPECT_EQ(entry["size"], expected[path]["size"]) << path;
      EXPECT_EQ(entry["run"], Json(run)) << path;
    }
    runs.push_back(run);
  }
  EXPECT_NE(runs[0], runs[1]);
  EXPECT_NE(runs[1], runs[2]);
}

// --- run_rules_measured ---

// The four members a measured record carries beyond run_rules' record.
constexpr const char* kMeasures[] = {"size", "ageDate"};

// `record` without the members a measured run adds.
Json unmeasured(Json record) {
  // The record is taken by value, so the caller's own copy keeps its measures for the checks that
  // follow.
  core::JsonObject& members = record.object_items_mutable();
  std::erase_if(members, [](const core::JsonMember& member) {
    for (const char* name : kMeasures) {
      if (member.first == name) return true;
    }
    return false;
  });
  return record;
}

// The same records as run_rules, in the same one-line text, each with the
// measures that preview_rules gives it.
TEST_F(ApiTest, RunRulesMeasuredIsRunRulesWithThePreviewsMeasures) {
  // The rules only keep, ask or list, so the same tree can be given to five operations in a row
  // and their answers compared. keep.txt is three days old and would meet "old" as well, but
  // "keep" stands first. It still gets a record, which makes four: keep.txt, old.dmg, cache and
  // the picture.
  old_file_and_folder();
  tree_.file("keep.txt", 3 * test::kDay);
  tree_.file("Bild 😀.png");
  const std::string rules =
      R"([{"name": "keep", "namePattern": "keep*", "action": "keep"},)"
      R"( {"name": "old", "timeValue": 2, "timeUnit": "days", "action": "confirm_delete"},)"
      R"( {"name": "rest"}])";
  const std::string& root = tree_.root();
  test::Called plain = test::call(api_, "run_rules", {root, rules});
  test::Called measured = test::call(api_, "run_rules_measured", {root, rules});
  test::Called preview = test::call(api_, "preview_rules", {root, rules});
  ASSERT_EQ(measured.result.kind, Kind::kAnswered) << measured.result.error;
  EXPECT_EQ(measured.out, plain.out);
  const std::string& text = measured.result.value.string_value();
  Json records = test::parse_json(text);
  // Writing the parsed records again must give back the same characters, which shows that the
  // answer is in the one-line form and that the non-ASCII name is written the same way.
  EXPECT_EQ(text, records.dump(core::JsonStyle::kLine));
  Json plain_records = test::parse_json(plain.result.value.string_value());
  const JsonArray& previewed = preview.result.value.array_items();
  ASSERT_EQ(records.array_items().size(), 4u) << text;
  ASSERT_EQ(plain_records.array_items().size(), 4u);
  ASSERT_EQ(previewed.size(), 4u);
  // Compares by position, which holds as long as the three list operations report an unchanged
  // tree in the same order.
  for (std::size_t i = 0; i < 4; ++i) {
    const Json& r = records[i];
    EXPECT_EQ(unmeasured(r), plain_records[i]) << i;
    for (const char* name : kMeasures) {
      EXPECT_TRUE(r.has(name)) << r.dump() << " " << name;
      EXPECT_EQ(r[name], previewed[i][name]) << r.dump() << " " << name;
    }
    // These two members belong to the preview alone; a measured run gives the date and leaves the
    // age to its reader.
    EXPECT_FALSE(r.has("ageFrom") || r.has("age")) << r.dump();
  }
  EXPECT_EQ(core::read_history(), JsonArray{});

  // run_rules_table: the same records, as the rows of one table.
  test::Called table = test::call(api_, "run_rules_table", {root, rules});
  ASSERT_EQ(table.result.kind, Kind::kAnswered) << table.result.error;
  EXPECT_EQ(table.out, plain.out);
  // Rebuilds full records from the table, so that the compact form can be compared with the list
  // that run_rules_measured gave.
  JsonArray rows =
      test::records_of_table(test::parse_json(table.result.value.string_value()), true);
  JsonArray listed = records.array_items();
  // The table is not held to the order of the list, so both sides are sorted before they are
  // compared. No two records share a path, so sorting by path gives exactly one order. The same
  // comparison serves the preview table below.
  auto by_path = [](const Json& a, const Json& b) { return a["path"].dump() < b["path"].dump(); };
  std::sort(rows.begin(), rows.end(), by_path);
  std::sort(listed.begin(), listed.end(), by_path);
  EXPECT_EQ(Json(rows), Json(listed));

  // preview_rules_table: the preview's records as the rows of one table,
  // without what the page works out itself (what an age counts from, the age).
  test::Called preview_table = test::call(api_, "preview_rules_table", {root, rules});
  ASSERT_EQ(preview_table.result.kind, Kind::kAnswered) << preview_table.result.error;
  EXPECT_EQ(preview_table.out, preview.out);
  Json preview_text = test::parse_json(preview_table.result.value.string_value());
  // The table lists its statuses once for all rows. In a preview the four rows have the same one,
  // although their rules carry three different actions.
  EXPECT_EQ(preview_text["statuses"], test::parse_json(R"(["preview"])"));
  // The member appears when the folder could not be read, as TablesTellTheFolderThatCannotBeRead
  // shows, so its absence marks a complete listing.
  EXPECT_FALSE(preview_text.has("unreadable"));
  JsonArray preview_rows = test::records_of_table(preview_text, true);
  JsonArray preview_records;
  // Each record is copied, because members are removed from it while the preview's answer must
  // stay as it was received.
  for (Json record : previewed) {
    std::erase_if(record.object_items_mutable(), [](const core::JsonMember& member) {
      return member.first == "ageFrom" || member.first == "age";
    });
    preview_records.push_back(std::move(record));
  }
  std::sort(preview_rows.begin(), preview_rows.end(), by_path);
  std::sort(preview_records.begin(), preview_records.end(), by_path);
  EXPECT_EQ(Json(preview_rows), Json(preview_records));
  EXPECT_EQ(core::read_history(), JsonArray{});
  EXPECT_TRUE(tree_.exists("keep.txt"));
}

// The link leads to a second tree outside the folder being cleaned. Its type is told by what it
// points to, hence "folder", but the deletion takes the link itself: a removal that followed it
// would empty a folder the run was never given.
TEST_F(ApiTest, RunRulesRemovesALinkAsALink) {
  test::TempTree elsewhere;
  elsewhere.file("real/kept.txt");
  tree_.link("linked", elsewhere.path("real"));
  test::Called called =
      test::call(api_, "run_rules", {tree_.root(), R"([{"name": "all", "action": "delete"}])"});
  ASSERT_EQ(called.result.kind, Kind::kAnswered) << called.result.error;
  Json results = test::parse_json(called.result.value.string_value());
  ASSERT_EQ(results.array_items().size(), 1u) << called.result.value.string_value();
  EXPECT_EQ(results[0]["type"], Json("folder"));
  EXPECT_EQ(results[0]["status"], Json("deleted"));
  EXPECT_EQ(called.out, "");
  EXPECT_FALSE(tree_.exists("linked"));
  EXPECT_TRUE(elsewhere.exists("real/kept.txt"));
}

// As an ordinary user, who may not remove from a read-only folder.
TEST_F(ApiTest, RunRulesReportsAFailedDeletion) {
  // The folder's name does not match "f*", yet the file inside it is selected: the scan goes down
  // into folders that no rule takes. Ownership is handed over before the mode changes, so that the
  // ordinary user owns the folder and is still stopped by its mode. 0555 allows listing and
  // entering but not writing, and removing an entry needs write permission on the folder that
  // holds it.
  tree_.file("locked/f.txt");
  test::give_to_unprivileged(tree_.root());
  // The run records in the history, kept in that user's home folder.
  test::give_to_unprivileged(home_.path());
  ::chmod(tree_.path("locked").c_str(), 0555);
  // The call runs in a child process, so its answer and its printed text have to come back as one
  // string. The line break between them is also the one that the second check expects before
  // "Error directly deleting".
  std::string text = test::run_in_child(
      [&] {
        test::Called called = test::call(
            api_, "run_rules",
            {tree_.root(), R"([{"name": "f", "namePattern": "f*", "action": "delete"}])"});
        return called.result.value.string_value() + "\n" + called.out;
      },
      /*unprivileged=*/true);
  std::string path = tree_.path("locked/f.txt");
  EXPECT_NE(text.find(R"("status": "failed")"), std::string::npos) << text;
  EXPECT_NE(text.find("\nError directly deleting " + path + ": unlinkat(" + path +
                      "): Permission denied\n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(tree_.exists("locked/f.txt"));
}

// As an ordinary user: a folder that cannot be listed, or one inside a
// folder that cannot be searched, is told in the tables' "unreadable",
// never answered as a table of nothing; the plain lists stay as they were.
TEST_F(ApiTest, TablesTellTheFolderThatCannotBeRead) {
  struct Case {
    const char* name;
    const char* folder;  // under the tree
    const char* reason;  // with {path}
  };
  // The two rows fail at different steps. Mode 0000 on locked still lets the folder be looked up
  // but not opened, so opendir fails. Mode 0666 on shut grants reading and writing without the
  // right to search, so even looking up shut/inner fails, and the reason names stat.
  const Case kCases[] = {
      {"a folder that cannot be listed", "locked", "opendir({path}): Permission denied"},
      {"a folder inside one that cannot be searched", "shut/inner",
       "stat({path}): Permission denied"},
  };
  tree_.file("locked/old.log", 3 * test::kDay);
  tree_.file("shut/inner/old.log", 3 * test::kDay);
  test::give_to_unprivileged(tree_.root());
  test::give_to_unprivileged(home_.path());
  ::chmod(tree_.path("locked").c_str(), 0000);
  ::chmod(tree_.path("shut").c_str(), 0666);
  for (const Case& c : kCases) {
    std::string folder = tree_.path(c.folder);
    for (const char* operation : {"run_rules_table", "preview_rules_table", "run_rules"}) {
      std::string text = test::run_in_child(
          [&] {
            test::Called called = test::call(
                api_, operation, {folder, R"([{"name": "logs", "namePattern": "*.log"}])"});
            // If the call fails, its error text is returned in place of the answer, so the checks
            // below fail with the cause in view.
            return called.result.value.is_string() ? called.result.value.string_value()
                                                   : called.result.error;
          },
          /*unprivileged=*/true);
      if (std::string(operation) == "run_rules") {
        EXPECT_EQ(text, "[]") << c.name << ", " << operation;
        continue;
      }
      Json table = test::parse_json(text);
      std::string reason = c.reason;
      // 6 is the length of "{path}". The reason must name the folder as it was passed in.
      reason.replace(reason.find("{path}"), 6, folder);
      EXPECT_EQ(table["unreadable"],
                Json(JsonArray{Json(core::JsonObject{{"path", folder}, {"reason", reason}})}))
          << c.name << ", " << operation << ": " << text;
      // The table has no rows here, so "unreadable" is what sets this answer apart from that of a
      // folder in which nothing matched.
      EXPECT_EQ(table["count"], Json(0)) << c.name << ", " << operation;
    }
  }
  ::chmod(tree_.path("shut").c_str(), 0755);
  ::chmod(tree_.path("locked").c_str(), 0755);
  // The modes are put back first, because an ordinary user running the tests could not look inside
  // either folder with the modes set above.
  EXPECT_TRUE(tree_.exists("locked/old.log") && tree_.exists("shut/inner/old.log"));
}

// Both the folder and the file have names outside ASCII, and they must come back as the characters
// themselves and not as escapes. The rule names no action, which gives "list" with status
// "listed". The file is therefore still there when identity_of reads it after the call.
TEST_F(ApiTest, RunRulesKeepsNonAsciiNamesAsTheyAre) {
  tree_.dir("Ordner ü");
  tree_.file("Ordner ü/Bild 😀.png", 3 * test::kDay);
  std::string folder = tree_.path("Ordner ü");
  test::Called called =
      test::call(api_, "run_rules", {folder, R"([{"name": "alt", "timeValue": 2}])"});
  EXPECT_EQ(called.result.value.string_value(),
            "[{\"path\": \"" + folder +
                "/Bild 😀.png\", \"name\": \"Bild 😀.png\", \"type\": \"file\", \"rule\": \"alt\", "
                "\"action\": \"list\", \"status\": \"listed\", \"identity\": \"" +
                identity_of(folder + "/Bild 😀.png") + "\"}]");
}

// --- delete_items ---

TEST_F(ApiTest, DeleteItems) {
  struct Case {
    const char* name;
    // A string holds the JSON text as the page sends it. One row passes a real array instead, to
    // show that the operation takes only text.
    Json paths;  // "@" in the text stands for the tree's root
    bool result;
    const char* out_prefix;  // "" when nothing is printed
    std::vector<const char*> gone;
    std::vector<const char*> kept;
  };
  // Two kinds of bad element behave differently. A refused path is reported and the next one is
  // still processed, so a.txt goes after /elsewhere.txt was refused. An element of the wrong kind
  // ends the call at its place: with null between a.txt and b.txt, a.txt is already gone and b.txt
  // stays. Nothing is put back in that case, and with the fraction in front nothing is removed at
  // all.
  const Case kCases[] = {
      {"file, folder and link to a file",
       R"(["@/a.txt", "@/dir", "@/to_file"])",
       true,
       "",
       {"a.txt", "dir", "to_file"},
       {"b.txt"}},
      {"missing path", R"(["@/missing", "@/a.txt"])", true, "", {"a.txt"}, {"b.txt"}},
      // A link goes as a link, a dangling one too; never what it points to.
      {"broken link", R"(["@/broken"])", true, "", {"broken"}, {"a.txt"}},
      {"link to a folder", R"(["@/to_dir"])", true, "", {"to_dir"}, {"dir/inside.txt"}},
      {"links among others",
       R"(["@/a.txt", "@/to_dir", "@/b.txt"])",
       true,
       "",
       {"a.txt", "to_dir", "b.txt"},
       {"dir/inside.txt"}},
      {"empty array", "[]", true, "", {}, {"a.txt", "b.txt"}},
      // Only what lies inside a watched folder, never the folder itself.
      {"outside the watched folder",
       R"(["/elsewhere.txt", "@/a.txt"])",
       false,
       "Failed to delete /elsewhere.txt: not inside a folder you watch; nothing was removed",
       {"a.txt"},
       {"b.txt"}},
      {"the watched folder itself",
       R"(["@/"])",
       false,
       "Failed to delete @/: not inside a folder you watch; nothing was removed",
       {},
       {"a.txt", "b.txt", "dir/inside.txt"}},
      {"a way out through ..",
       R"(["@/../x"])",
       false,
       "Failed to delete @/../x: @/../x: not an entry inside the watched folder",
       {},
       {"a.txt", "dir/inside.txt"}},

      {"null in the middle",
       R"(["@/a.txt", null, "@/b.txt"])",
       false,
       "Error parsing delete items in API: element 1 is null, not a path",
       {"a.txt"},
       {"b.txt"}},
      {"fraction",
       R"([0.5, "@/a.txt"])",
       false,
       "Error parsing delete items in API: element 0 is a number, not a path",
       {},
       {"a.txt"}},
      {"array element",
       R"([["@/a.txt"]])",
       false,
       "Error parsing delete items in API: element 0 is an array, not a path",
       {},
       {"a.txt"}},
      {"object element",
       R"([{"path": "@/a.txt"}])",
       false,
       "Error parsing delete items in API: element 0 is an object, not a path",
       {},
       {"a.txt"}},
      {"booleans and integers name nothing",
       R"([true, 1, "@/a.txt"])",
       true,
       "",
       {"a.txt"},
       {"b.txt"}},
      {"string instead of an array",
       R"("@/a.txt")",
       false,
       "Error parsing delete items in API: expected an array of paths, not a string",
       {},
       {"a.txt"}},
      {"object instead of an array",
       R"({"@/a.txt": true})",
       false,
       "Error parsing delete items in API: expected an array of paths, not an object",
       {},
       {"a.txt"}},
      {"null instead of an array",
       "null",
       false,
       "Error parsing delete items in API: expected an array of paths, not null",
       {},
       {}},
      {"not JSON", R"(["@/a.txt")", false, "Error parsing delete items in API: ", {}, {"a.txt"}},
      {"not text",
       test::parse_json(R"(["@/a.txt"])"),
       false,
       "Error parsing delete items in API: the JSON text must be a string, not an array",
       {},
       {"a.txt"}},
  };
  for (const Case& c : kCases) {
    // Each row gets a new tree, because the rows remove parts of it. It has to be watched again as
    // well: the document saved for the previous row names that row's folder, and paths in the new
    // tree would be refused as lying outside it.
    test::TempTree tree;
    tree.file("a.txt");
    tree.file("b.txt");
    tree.dir("dir");
    tree.file("dir/inside.txt");
    tree.dir("dir/.hidden");
    tree.file("target.txt");
    tree.link("to_file", tree.path("target.txt"));
    tree.link("to_dir", tree.path("dir"));
    tree.link("broken", tree.path("nowhere"));
    watch({tree.root()});
    // The real array keeps its "@", which does no harm, because the operation refuses the argument
    // before it looks at a path.
    Json paths =
        c.paths.is_string() ? Json(test::with_root(c.paths.string_value(), tree.root())) : c.paths;

    test::Called called = test::call(api_, "delete_items", {paths});
    EXPECT_EQ(called.result.kind, Kind::kAnswered) << c.name;
    EXPECT_EQ(called.result.value, Json(c.result)) << c.name;
    if (*c.out_prefix) {
      // The expected text names paths too, so it needs the root of this row's tree put in before
      // it is compared.
      EXPECT_TRUE(one_line_starting(called.out, test::with_root(c.out_prefix, tree.root())))
          << c.name << ": " << called.out;
    } else {
      EXPECT_EQ(called.out, "") << c.name;
    }
    for (const char* name : c.gone) EXPECT_FALSE(tree.exists(name)) << c.name << ": " << name;
    for (const char* name : c.kept) EXPECT_TRUE(tree.exists(name)) << c.name << ": " << name;
    // to_file points at this file, so it must outlive the row that deletes the link, as well as
    // the others.
    EXPECT_TRUE(tree.exists("target.txt")) << c.name;
  }
}

TEST_F(ApiTest, DeleteItemsReportsAPathItCannotLookUp) {
  // The document is saved before the home folder is handed over, so the state file already belongs
  // to the ordinary user when the child reads it. The unreachable path comes first in the list, so
  // that the removal of free.txt can show that the work went on.
  tree_.file("locked/file.txt");
  tree_.file("free.txt");
  watch({tree_.root()});
  test::give_to_unprivileged(tree_.root());
  test::give_to_unprivileged(home_.path());
  ::chmod(tree_.path("locked").c_str(), 0);
  std::string path = tree_.path("locked/file.txt");
  // As root, the child drops its privileges so that the folder's mode applies.
  std::string outcome = test::run_in_child(
      [&] {
        Api api;
        test::Called called = test::call(
            api, "delete_items", {"[\"" + path + "\", \"" + tree_.path("free.txt") + "\"]"});
        return called.result.value.dump() + " " + called.out;
      },
      /*unprivileged=*/true);
  // The failure does not stop the next path.
  EXPECT_EQ(outcome, "false Failed to delete " + path + ": openat(" + tree_.path("locked") +
                         "): Permission denied\n");
  EXPECT_FALSE(tree_.exists("free.txt"));
  ::chmod(tree_.path("locked").c_str(), 0700);
  // The folder's mode is restored above, since with mode 0 an ordinary user could not see whether
  // the file is still there.
  EXPECT_TRUE(tree_.exists("locked/file.txt"));
}

// --- save_state and load_state ---

class StateTest : public ApiTest {
 protected:
  // Asks for the path at each call and keeps no copy, so it follows a change of home folder or
  // desktop layout in the middle of a test, as LoadVersionedSaysWhatTheLoadFound needs.
  const std::string& state_file() const { return core::user_paths().state_file; }
  // Writes the bytes directly instead of saving a document, which lets the tests put damaged or
  // empty text in place and later compare the file byte for byte.
  void write_state(std::string_view text) const { test::write_file(state_file(), text); }
};

TEST_F(StateTest, LoadWithoutAFileGivesTheDefaultAndCreatesNothing) {
  test::Called called = test::call(api_, "load_state");
  EXPECT_EQ(called.result.kind, Kind::kAnswered);
  // The default stands in for a file that does not exist. A file that holds "{}" is a different
  // case and is answered with null, as the next test shows.
  EXPECT_EQ(called.result.value.dump(), R"({"folders": [], "rules": [], "latestResults": []})");
  EXPECT_EQ(called.out, "");
  EXPECT_FALSE(home_.tree().exists("Library"));
}

TEST_F(StateTest, LoadAnswersNullForNoDocument) {
  // The first seven texts are valid JSON but empty values; the last two, no text at all and
  // "{oops", cannot be parsed. Both kinds are answered with null, and the file keeps its bytes.
  const char* const kTexts[] = {"{}", "[]", "null", "false", "0", "0.0", "\"\"", "", "{oops"};
  for (const char* text : kTexts) {
    write_state(text);
    test::Called called = test::call(api_, "load_state");
    EXPECT_EQ(called.result.kind, Kind::kAnswered) << text;
    EXPECT_TRUE(called.result.value.is_null()) << text;
    EXPECT_EQ(test::read_file(state_file()), text) << text;
  }
}

TEST_F(StateTest, LoadFailsForADocumentOfTheWrongShape) {
  // These are the counterparts of the empty values above: 0 is answered with null, while 1 fails
  // the call. In the last row one entry of the list is an object and the next is a number, and the
  // whole document is refused instead of being read in part. The file is left as it was in each
  // case.
  const char* const kTexts[] = {
      "[{\"path\": \"/\"}]",
      "\"text\"",
      "1",
      "true",
      "NaN",
      "{\"folders\": 5}",
      "{\"folders\": {}}",
      "{\"folders\": [{\"path\": \"/gone\"}, 1]}",
  };
  for (const char* text : kTexts) {
    write_state(text);
    test::Called called = test::call(api_, "load_state");
    EXPECT_EQ(called.result.kind, Kind::kFailed) << text;
    EXPECT_NE(called.result.error, "") << text;
    EXPECT_EQ(called.out, "") << text;
    EXPECT_EQ(test::read_file(state_file()), text) << text;
  }
}

// A watched folder that cannot be found (renamed, missing, on an unplugged
// disk) stays in the list with its rules and stays selected: the load
// neither drops it nor saves; load_state_versioned names it among the
// folders that cannot be used now.
TEST_F(StateTest, LoadKeepsAMissingFolder) {
  tree_.dir("live");
  std::string gone = tree_.path("gone ß");
  const std::string text = test::with_root(
      R"({"theme": "dark", "folders": [{"path": "@/live", "rules": ["old"]},)"
      R"( {"path": "@/gone ß", "rules": ["old"]}], "currentFolderPath": "@/gone ß",)"
      R"( "rules": []})",
      tree_.root());
  write_state(text);

  test::Called plain = test::call(api_, "load_state");
  EXPECT_EQ(plain.result.kind, Kind::kAnswered) << plain.result.error;
  EXPECT_EQ(plain.out, "");
  EXPECT_EQ(plain.result.value, test::parse_json(text)) << plain.result.value.dump();
  EXPECT_EQ(test::read_file(state_file()), text) << "nothing saved";

  test::Called versioned = test::call(api_, "load_state_versioned");
  EXPECT_EQ(versioned.result.value["state"], test::parse_json(text));
  // The live folder is not named here. The reason carries the lookup's own error for the missing
  // path, and "notFound" marks that nothing was there.
  EXPECT_EQ(versioned.result.value["unavailableFolders"],
            test::parse_json(R"([{"path": ")" + gone + R"(", "notFound": true, "reason": "stat()" +
                             gone + R"(): No such file or directory"}])"));
  EXPECT_EQ(test::read_file(state_file()), text);
}

TEST_F(StateTest, LoadShowsAMissingPathAsNull) {
  // The first entry has no path and is announced as "null"; the second has an empty one, so its
  // line ends right after the colon and the space. Removing them also sets "currentFolderPath" to
  // null, although the document had no such member.
  write_state(R"({"folders": [{"rules": []}, {"path": ""}]})");
  test::Called called = test::call(api_, "load_state");
  EXPECT_EQ(called.out,
            "Detecting deleted folder on disk. Removing from list: null\n"
            "Detecting deleted folder on disk. Removing from list: \n");
  EXPECT_EQ(called.result.value.dump(), R"({"folders": [], "currentFolderPath": null})");
}

// With no entry to drop, nothing is saved: the unknown member "x" comes through, and the file
// keeps its exact bytes.
TEST_F(StateTest, LoadLeavesALiveDocumentAlone) {
  tree_.dir("a");
  std::string text = test::with_root(R"({"folders": [{"path": "@/a"}], "x": 1})", tree_.root());
  write_state(text);
  test::Called called = test::call(api_, "load_state");
  EXPECT_EQ(called.out, "");
  EXPECT_EQ(called.result.value, test::parse_json(text));
  EXPECT_EQ(test::read_file(state_file()), text);
}

TEST_F(StateTest, SaveThenLoad) {
  struct Case {
    const char* name;
    Json argument;
    bool result;
    const char* out_prefix;
  };
  // The 23-digit number is larger than a 64-bit integer can hold, and it must survive the save.
  // "[1, 2]" is stored too, because saving does not check the outer shape of the document; loading
  // it would then fail the call.
  const Case kCases[] = {
      {"document", R"({"folders": [], "page": {"tab": "Übersicht"}, "n": 12345678901234567890123})",
       true, ""},
      {"any value is stored", "[1, 2]", true, ""},
      {"not JSON", "{\"folders\": [}", false, "Error parsing save state in API: "},
      {"not text", test::parse_json("{}"), false,
       "Error parsing save state in API: the JSON text must be a string, not an object"},
  };
  for (const Case& c : kCases) {
    // Each row starts from the same known text, so a refused save can be recognised by the file
    // still holding it.
    write_state("{\"before\": true}");
    test::Called called = test::call(api_, "save_state", {c.argument});
    EXPECT_EQ(called.result.value, Json(c.result)) << c.name;
    if (*c.out_prefix) {
      EXPECT_TRUE(one_line_starting(called.out, c.out_prefix)) << c.name << ": " << called.out;
      EXPECT_EQ(test::read_file(state_file()), "{\"before\": true}") << c.name;
    } else {
      EXPECT_EQ(called.out, "") << c.name;
      EXPECT_EQ(test::parse_json(test::read_file(state_file())),
                test::parse_json(c.argument.string_value()))
          << c.name;
    }
  }
  test::call(api_, "save_state", {R"({"folders": [], "page": {"tab": "Übersicht"}})"});
  // Comparing the written text and not just the values shows that the members come back in the
  // order in which they were saved.
  EXPECT_EQ(test::call(api_, "load_state").result.value.dump(),
            R"({"folders": [], "page": {"tab": "Übersicht"}})");
}

// --- load_state_versioned and save_state_if_unchanged ---

TEST_F(StateTest, LoadVersionedAnswersLoadStateWithTheVersionOfTheFile) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
  };
  tree_.dir("live");
  const std::string vanished = test::with_root(
      R"({"folders": [{"path": "@/live"}, {"path": "@/gone"}], "currentFolderPath": "@/gone"})",
      tree_.root());
  const std::string live = test::with_root(R"({"folders": [{"path": "@/live"}]})", tree_.root());
  const Case kCases[] = {
      {"no file", nullptr},
      {"a document", live.c_str()},
      {"a vanished folder, pruned and saved", vanished.c_str()},
      {"no document", "{}"},
      {"unreadable", "{oops"},
  };
  // The file is removed first so that the row without one really has none. It is written again
  // before the second load, so that both operations start from the same bytes even if the first
  // load saved something.
  for (const Case& c : kCases) {
    ::unlink(state_file().c_str());
    if (c.file) write_state(c.file);
    test::Called plain = test::call(api_, "load_state");
    if (c.file) write_state(c.file);
    test::Called versioned = test::call(api_, "load_state_versioned");
    EXPECT_EQ(versioned.out, plain.out) << c.name;
    const Json& answer = versioned.result.value;
    // The ten characters are {"state": with the space after it, so the document must be the first
    // member of the answer.
    EXPECT_EQ(answer.dump().substr(0, 10), R"({"state": )") << c.name;
    EXPECT_EQ(answer["state"], plain.result.value) << c.name;
    // The version of the file as the load left it.
    EXPECT_EQ(answer["version"],
              Json(c.file ? core::content_version(test::read_file(state_file())) : "none"))
        << c.name;
    if (!c.file) {
      EXPECT_FALSE(core::state_file_exists()) << c.name << ": nothing is created";
    }
  }

  // A document of the wrong shape fails this call as it fails load_state, so there is no answer
  // with a version or a status in that case.
  write_state(R"({"folders": 5})");
  test::Called wrong = test::call(api_, "load_state_versioned");
  EXPECT_EQ(wrong.result.kind, Kind::kFailed);
  EXPECT_EQ(wrong.result.error, "folders is a number, not an array");
}

TEST_F(StateTest, CheckedSaveWritesOnlyOverTheVersionItWasGiven) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    std::string base;  // "@" stands for the file's own version
    bool saved;
    const char* out_prefix = "";
  };
  // A version depends on the content alone, so writing the same text again counts as no change.
  // "none" is the version of a missing file and is compared like the others: it fits when there is
  // still no file and conflicts when one has been created, while a real version conflicts once the
  // file is gone.
  const Case kCases[] = {
      {"the version read", R"({"v": "disk"})", "@", true},
      {"no file, as read", nullptr, "none", true},
      {"changed since", R"({"v": "disk"})", core::content_version(R"({"v": "old"})"), false},
      {"created since", R"({"v": "disk"})", "none", false},
      {"removed since", nullptr, core::content_version(R"({"v": "disk"})"), false},
      {"changed and changed back is the same file", R"({"v": "disk"})",
       core::content_version(R"({"v": "disk"})"), true},
  };
  const std::string mine = R"({"v": "mine", "n": 12345678901234567890123})";
  for (const Case& c : kCases) {
    ::unlink(state_file().c_str());
    if (c.file) write_state(c.file);
    const std::string before = c.file ? test::read_file(state_file()) : "";
    const std::string base = c.base == "@" ? core::content_version(before) : c.base;
    test::Called called = test::call(api_, "save_state_if_unchanged", {mine, base});
    EXPECT_EQ(called.result.kind, Kind::kAnswered) << c.name;
    const Json& answer = called.result.value;
    if (*c.out_prefix) {
      EXPECT_TRUE(one_line_starting(called.out, c.out_prefix)) << c.name << ": " << called.out;
    } else {
      EXPECT_EQ(called.out, "") << c.name;
    }
    if (c.saved) {
      EXPECT_EQ(test::parse_json(test::read_file(state_file())), test::parse_json(mine)) << c.name;
      // The answered version is that of the file as it was written, which need not match the text
      // that was sent. The caller can pass it on as the base of its next save without loading
      // again.
      EXPECT_EQ(answer,
                test::parse_json(R"({"saved": true, "version": ")" +
                                 core::content_version(test::read_file(state_file())) + "\"}"))
          << c.name;
    } else {
      EXPECT_EQ(test::read_file(state_file()), before) << c.name << ": nothing is written";
      // A conflict answers the document on disk together with its version, so the caller has both
      // what changed and the base for another try. With no file these are null and "none".
      Json expected = test::parse_json(R"({"saved": false, "changed": true})");
      expected.set("state", c.file ? test::parse_json(c.file) : Json());
      expected.set("version", c.file ? core::content_version(before) : "none");
      EXPECT_EQ(answer, expected) << c.name;
    }
  }
}

TEST_F(StateTest, CheckedSaveRefusals) {
  struct Case {
    const char* name;
    Json state;
    Json base;
    const char* out_prefix;
  };
  const Case kCases[] = {
      {"not JSON", "{\"folders\": [}", "none", "Error parsing save state in API: "},
      {"not text", test::parse_json("{}"), "none",
       "Error parsing save state in API: the JSON text must be a string, not an object"},
      {"a version that is not text", "{}", Json(3),
       "Error parsing save state in API: the base version must be a string, not a number"},
      {"a document that cannot be written", Json("{\"a\": \"\\ud800\"}"),
       core::content_version("{\"before\": true}"), "Error saving state to file: "},
  };
  for (const Case& c : kCases) {
    write_state("{\"before\": true}");
    test::Called called = test::call(api_, "save_state_if_unchanged", {c.state, c.base});
    Json expected = test::parse_json(R"({"saved": false, "changed": false})");
    if (std::string_view(c.name) == "a document that cannot be written") {
      // The cause travels to the page with the answer.
      expected.set("status", "unwritable");
      // The reason is copied from the answer, so the comparison below covers the other members
      // exactly, while of the reason it is only required that it is a string.
      expected.set("reason", called.result.value["reason"]);
      expected.set("path", state_file());
      EXPECT_TRUE(called.result.value["reason"].is_string()) << c.name;
    }
    EXPECT_EQ(called.result.value, expected) << c.name << ": " << called.result.value.dump();
    EXPECT_TRUE(one_line_starting(called.out, c.out_prefix)) << c.name << ": " << called.out;
    EXPECT_EQ(test::read_file(state_file()), "{\"before\": true}") << c.name;
  }
}

// Every load says what it found, as the page words it: a first start (no
// file) is told apart from a file that cannot be read, one that is locked,
// and a path that cannot be reached, each with its reason and the state
// file's path; none of the failures answers a document.
TEST_F(StateTest, LoadVersionedSaysWhatTheLoadFound) {
  // ~/Library as a link to a missing folder is a case of the macOS layout.
  test::ScopedDesktop macos(core::Desktop::kMacOS);
  struct Case {
    const char* name;
    char arrange;  // 'n' no file, 'd' a document, 'x' damaged, 'k' locked, 'm' ~/Library a
                   // link to a missing folder
    const char* status;
    const char* reason;  // its start; "@" for the home folder
  };
  // The trailing comma written for 'x' makes the parser look for another member, hence "Expecting
  // property name". The reasons here are only the beginnings of what is answered.
  const Case kCases[] = {
      {"no file", 'n', "absent", nullptr},
      {"a document", 'd', "ok", nullptr},
      {"a damaged file", 'x', "unreadable", "Expecting property name"},
      {"locked elsewhere", 'k', "locked", "the state file is locked by another process"},
      {"~/Library a link to a missing folder", 'm', "unreadable",
       "@/Library is a link to @/gone, which does not exist"},
  };
  // Shortens the wait for the lock, so that the locked case gives up after 200 ms. The normal wait
  // is set again after the loop, because the setting is shared by the whole process.
  core::set_lock_wait_for_testing(std::chrono::milliseconds(200));
  for (const Case& c : kCases) {
    // Hides the fixture's home for this pass, so that neither a state file nor the ~/Library link
    // of one row is there for the next. The lock's descriptor is declared after it and is
    // therefore closed before the home is taken down.
    test::ScopedHome home;
    core::UniqueFd holder;
    if (c.arrange == 'd' || c.arrange == 'k') write_state(R"({"folders": []})");
    if (c.arrange == 'x') write_state(R"({"folders": [],})");
    if (c.arrange == 'm') {
      ::symlink((home.path() + "/gone").c_str(), (home.path() + "/Library").c_str());
    }
    if (c.arrange == 'k') {
      // A flock lock belongs to the opened file and not to the process. Holding it through this
      // separate descriptor therefore blocks the operation in the same process just as another
      // program would.
      holder.reset(::open(state_file().c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
    }
    test::Called called = test::call(api_, "load_state_versioned");
    ASSERT_EQ(called.result.kind, Kind::kAnswered) << c.name;
    const Json& answer = called.result.value;
    EXPECT_EQ(answer["status"], Json(c.status)) << c.name;
    // A row without a reason is one where the load succeeded, either with the default or with the
    // stored document. In both the list of unavailable folders is present and empty, while the
    // failures below leave it out.
    if (c.reason == nullptr) {
      EXPECT_EQ(answer.find("reason"), nullptr) << c.name;
      EXPECT_TRUE(answer["state"].is_object()) << c.name;
      EXPECT_EQ(answer["unavailableFolders"], Json(JsonArray{})) << c.name;
      continue;
    }
    std::string reason = c.reason;
    // Replaces each "@", since the link row holds two. The search starts again from the beginning
    // each time, so the home path itself must not contain an "@".
    for (std::size_t at = reason.find('@'); at != std::string::npos; at = reason.find('@'))
      reason.replace(at, 1, home.path());
    EXPECT_TRUE(starts_with(answer["reason"].string_value(), reason))
        << c.name << ": " << answer.dump();
    EXPECT_EQ(answer["path"], Json(state_file())) << c.name;
    EXPECT_TRUE(answer["state"].is_null()) << c.name;
    EXPECT_EQ(answer.find("unavailableFolders"), nullptr) << c.name;
    // Only a file that is there can be kept aside for a new start.
    if (c.arrange == 'x' || c.arrange == 'm') {
      // The damaged file can be kept aside, so the answer is true. Behind the broken ~/Library
      // link there is no file to move, so it is false, although the status is "unreadable" in
      // both.
      EXPECT_EQ(answer["canStartAnew"], Json(c.arrange == 'x')) << c.name;
    }
    EXPECT_TRUE(one_line_starting(called.out, "Error loading state from file: " + reason))
        << c.name << ": " << called.out;
    // The load must not create the folder that the link points to; access returns -1 while nothing
    // is there.
    EXPECT_EQ(::access((home.path() + "/gone").c_str(), F_OK), -1) << c.name << ": nothing made";
  }
  core::set_lock_wait_for_testing(core::kLockWait);
}

// A state file that cannot be read is never replaced by the window's save:
// not at the version that was read with it, and not when it breaks while the
// window is open (the save, refused, used to answer "changed" with no
// document, and the page's change, applied again to nothing, replaced it).
// The answer says why, and the file keeps every byte.
TEST_F(StateTest, ACheckedSaveNeverReplacesAnUnreadableFile) {
  struct Case {
    const char* name;
    std::string base;  // "@" for the damaged file's own version
  };
  const std::string good = R"({"folders": [{"path": "/mine"}]})";
  // The same document with its closing brace replaced by a comma, so it can no longer be parsed.
  const std::string damaged = R"({"folders": [{"path": "/mine"}],)";
  // In the first row the base matches the file, so comparing versions alone would allow the write.
  // In the second it does not match, yet the answer is "unreadable" and not "changed". Being
  // readable is thus a condition of its own, whatever the versions say.
  const Case kCases[] = {
      {"at the version read with it", "@"},
      {"broken while the window was open", core::content_version(good)},
  };
  for (const Case& c : kCases) {
    write_state(damaged);
    std::string base = c.base == "@" ? core::content_version(damaged) : c.base;
    test::Called called = test::call(api_, "save_state_if_unchanged", {R"({"folders": []})", base});
    const Json& answer = called.result.value;
    EXPECT_EQ(answer["saved"], Json(false)) << c.name;
    EXPECT_EQ(answer["changed"], Json(false)) << c.name;
    EXPECT_EQ(answer["status"], Json("unreadable")) << c.name;
    EXPECT_TRUE(starts_with(answer["reason"].string_value(), "Expecting ")) << answer.dump();
    EXPECT_EQ(answer["path"], Json(state_file())) << c.name;
    EXPECT_EQ(test::read_file(state_file()), damaged) << c.name;
  }
}

// Starting anew keeps the unreadable file beside the new one and says
// where; the next save makes a new state file. A file that reads again is
// left in place.
TEST_F(StateTest, StartAnewKeepsTheUnreadableFileAside) {
  const std::string damaged = R"({"folders": [{"path": "/mine"}],)";
  write_state(damaged);
  test::Called called = test::call(api_, "start_anew");
  ASSERT_EQ(called.result.kind, Kind::kAnswered);
  const Json& answer = called.result.value;
  EXPECT_EQ(answer["status"], Json("absent"));
  // The new name extends the state file's own path, so the kept file lies in the same folder. The
  // part after the dash is not fixed here.
  const std::string kept = answer["keptAs"].string_value();
  EXPECT_TRUE(starts_with(kept, state_file() + ".unreadable-")) << answer.dump();
  EXPECT_EQ(test::read_file(kept), damaged);
  EXPECT_EQ(called.out, "The state file that could not be read is kept as " + kept + "\n");

  // With the damaged file moved away, the load sees a first start and answers the default
  // document. The version from this answer serves as the base of the next save, which would be
  // refused as changed if a file were still in place.
  Json loaded = test::call(api_, "load_state_versioned").result.value;
  EXPECT_EQ(loaded["status"], Json("absent"));
  EXPECT_EQ(loaded["state"], core::default_document());
  Json saved =
      test::call(api_, "save_state_if_unchanged", {R"({"folders": []})", loaded["version"]})
          .result.value;
  EXPECT_EQ(saved["saved"], Json(true)) << saved.dump();
  EXPECT_EQ(test::read_file(kept), damaged);

  // The save above made a readable state file, so a second call moves nothing and reports "ok".
  // Called at the wrong moment, the operation cannot push a good document aside.
  test::Called again = test::call(api_, "start_anew");
  EXPECT_EQ(again.result.value, test::parse_json(R"({"keptAs": null, "status": "ok"})"));
  EXPECT_EQ(test::parse_json(test::read_file(state_file())),
            test::parse_json(R"({"folders": []})"));
}

// --- check_fda and open_fda_settings ---

TEST_F(ApiTest, CheckFda) {
  // Goes through three stages: nothing at the path, a plain file there, and a folder that can be
  // listed. Only the last gives true, so the mere existence of the name is not enough. The plain
  // file must be removed before a folder can take its name.
  EXPECT_EQ(test::call(api_, "check_fda").result.value, Json(false));
  home_.tree().file("Library/Safari");
  EXPECT_EQ(test::call(api_, "check_fda").result.value, Json(false));
  ::unlink(home_.tree().path("Library/Safari").c_str());
  home_.tree().file("Library/Safari/History.db");
  test::Called called = test::call(api_, "check_fda");
  EXPECT_EQ(called.result.value, Json(true));
  EXPECT_EQ(called.out, "");
}

TEST_F(ApiTest, OpenFdaSettingsRunsOpenWithTheLink) {
  // The script writes the number of its arguments and then each argument on its own line, so the
  // expected text shows that exactly one was passed. Exit status 3 still gives true, since it is
  // enough that the command could be started and came to an end.
  std::string record = tree_.path("record");
  // The stand-in records its arguments and fails, which does not matter.
  tree_.file("bin/open", 0, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + record + "'\nexit 3\n");
  ::chmod(tree_.path("bin/open").c_str(), 0755);
  // PATH holds nothing but the tree's own folder, so the script is the "open" that gets run, even
  // on a Mac that has a real one.
  ScopedEnv path("PATH", tree_.path("bin"));
  test::Called called = test::call(api_, "open_fda_settings");
  EXPECT_EQ(called.result.value, Json(true));
  EXPECT_EQ(called.out, "");
  EXPECT_EQ(test::read_file(record),
            "1\nx-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles\n");
}

TEST_F(ApiTest, OpenFdaSettingsWithoutOpen) {
  // An empty folder as the whole PATH means that no "open" can be found on any system, so the
  // command cannot be started and the call answers false.
  tree_.dir("empty");
  ScopedEnv path("PATH", tree_.path("empty"));
  test::Called called = test::call(api_, "open_fda_settings");
  EXPECT_EQ(called.result.value, Json(false));
  EXPECT_TRUE(one_line_starting(called.out, "Failed to open FDA System Settings: ")) << called.out;
}

TEST_F(ApiTest, OpenFdaSettingsThatNeverReturnsIsEnded) {
  tree_.file("bin/open", 0, "#!/bin/sh\nsleep 1000\n");
  ::chmod(tree_.path("bin/open").c_str(), 0755);
  ScopedEnv path("PATH", tree_.path("bin") + ":/usr/bin:/bin");
  core::set_command_time_limit_for_testing(std::chrono::milliseconds(300));
  test::Called called = test::call(api_, "open_fda_settings");
  // The normal limit is set again before the checks, so that it is back in place for later tests
  // however these turn out. The limit of 300 ms appears in the message as 0.3 s.
  core::set_command_time_limit_for_testing(core::kCommandTimeLimit);
  EXPECT_EQ(called.result.value, Json(false));
  EXPECT_EQ(called.out, "Failed to open FDA System Settings: open: timed out after 0.3 s\n");
}

// --- select_folder ---

class FakeWindow : public Window {
 public:
  // The value handed in decides the dialog's outcome: nullopt is a dialog that failed and sets the
  // error text, an empty list is one the user cancelled, and otherwise the list holds the chosen
  // paths. The counter shows whether the operation opened a dialog at all.
  explicit FakeWindow(std::optional<std::vector<std::string>> chosen)
      : chosen_(std::move(chosen)) {}
  std::optional<std::vector<std::string>> choose_folder(std::string* error) override {
    ++dialogs;
    if (!chosen_) *error = "no display";
    return chosen_;
  }
  int dialogs = 0;

 private:
  std::optional<std::vector<std::string>> chosen_;
};

TEST(SelectFolderTest, WithoutAWindowAnswersNull) {
  Api api;
  // The window exists but is not handed to the Api, so no dialog may open. Having no window is
  // answered with null, like a cancelled dialog, and is not a failed call.
  FakeWindow window(std::vector<std::string>{"/"});
  test::Called called = test::call(api, "select_folder");
  EXPECT_EQ(called.result.kind, Kind::kAnswered);
  EXPECT_TRUE(called.result.value.is_null());
  EXPECT_EQ(window.dialogs, 0);
}

TEST(SelectFolderTest, AnswersThePathAndItsName) {
  using Paths = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<Paths> chosen;
    const char* result;  // the answer as one-line JSON
  };
  // The name is what follows the last slash, so "/Users/me/Pictures" gives "Pictures". After the
  // last slash of "/" and "/a/b/" nothing is left, so the whole path serves as the name. Of
  // several chosen paths the first is answered, and an empty choice gives null.
  const Case kCases[] = {
      {"root", Paths{"/"}, R"({"path": "/", "name": "/"})"},
      {"folder", Paths{"/Users/me/Pictures"},
       R"({"path": "/Users/me/Pictures", "name": "Pictures"})"},
      {"non-ASCII", Paths{"/Users/me/Fotos ü 😀"},
       R"({"path": "/Users/me/Fotos ü 😀", "name": "Fotos ü 😀"})"},
      {"trailing slash", Paths{"/a/b/"}, R"({"path": "/a/b/", "name": "/a/b/"})"},
      {"first of several", Paths{"/x", "/y"}, R"({"path": "/x", "name": "x"})"},
      {"cancelled", Paths{}, "null"},
  };
  for (const Case& c : kCases) {
    Api api;
    FakeWindow window(c.chosen);
    // The Api stores just this pointer, so the window must stay alive for as long as the operation
    // may be called. A new pair for each row keeps the dialog count at one.
    api.set_window(&window);
    test::Called called = test::call(api, "select_folder");
    EXPECT_EQ(called.result.kind, Kind::kAnswered) << c.name;
    EXPECT_EQ(called.result.value.dump(), c.result) << c.name;
    EXPECT_EQ(window.dialogs, 1) << c.name;
    EXPECT_EQ(called.out, "") << c.name;
  }
}

// A dialog that could not be shown must not look like a cancelled one: nullopt fails the call with
// the window's own error text, while an empty list is answered with null.
TEST(SelectFolderTest, AFailedDialogFailsTheCall) {
  Api api;
  FakeWindow window(std::nullopt);
  api.set_window(&window);
  test::Called called = test::call(api, "select_folder");
  EXPECT_EQ(called.result.kind, Kind::kFailed);
  EXPECT_EQ(called.result.error, "folder dialog failed: no display");
}

// --- app_info and folder_info ---

TEST_F(ApiTest, AppInfoNamesThePlatformAndQuillmeresOwnPlaces) {
  const std::string home = home_.path();
  struct Case {
    const char* name;
    core::Desktop desktop;
    std::string state_folder;
    std::string agent_file;
    std::string logs_folder;
  };
  // Each row sets the desktop layout by hand, so both sets of places are checked on whichever
  // system the tests run. The paths are relative to the home folder, which is put in front when
  // they are compared.
  const Case kCases[] = {
      {"macOS", core::Desktop::kMacOS, "/Library/Application Support/Quillmere",
       "/Library/LaunchAgents/com.user.tarnwick.plist", "/Library/Logs"},
      {"Linux", core::Desktop::kLinux, "/.local/share/Quillmere",
       "/.config/systemd/user/quillmere.service", "/.local/state/Quillmere"},
  };
  for (const Case& c : kCases) {
    test::ScopedDesktop desktop(c.desktop);
    test::Called called = test::call(api_, "app_info");
    EXPECT_EQ(called.result.value.dump(),
              Json(core::JsonObject{{"platform", core::platform_name()},
                                    {"home", home},
                                    {"stateFolder", home + c.state_folder},
                                    {"agentFile", home + c.agent_file},
                                    {"logsFolder", home + c.logs_folder},
                                    {"backgroundAgent", background_agent_info()}})
                  .dump())
        << c.name;
    EXPECT_EQ(called.out, "") << c.name;

    // A home reached through a link is answered where it really is, although
    // none of the folders below it exists yet.
    tree_.link(std::string("home-link-") + c.name, home);
    {
      // HOME now leads through a link and ends in a slash, and the answer must still name the real
      // folder without either. A change to HOME takes effect when the paths are set up again, so
      // that call has to follow this line.
      ScopedEnv link_home("HOME", tree_.path(std::string("home-link-") + c.name) + "/");
      core::set_up_user_paths();
      Json info = test::call(api_, "app_info").result.value;
      EXPECT_EQ(info["home"], Json(home)) << c.name;
      EXPECT_EQ(info["stateFolder"], Json(home + c.state_folder)) << c.name;
    }
    // Runs after the inner block has put HOME back, so the next row starts from the fixture's own
    // home folder again.
    core::set_up_user_paths();
  }
}

TEST_F(ApiTest, FolderInfo) {
  tree_.dir("Downloads");
  tree_.file("notes.txt");
  tree_.link("to-downloads", tree_.path("Downloads"));
  tree_.link("broken", tree_.path("missing"));
  // A link to itself can never be resolved. The lookup therefore ends with an error, which is a
  // different outcome from finding nothing.
  tree_.link("loop", tree_.path("loop"));
  tree_.link("to-home", home_.path());
  struct Case {
    const char* name;
    std::string path;
    bool exists;
    Json real_path;
    Json refusal;                 // why it may not be watched
    // Defaults to null, so that only the row whose lookup fails has to give a text.
    Json lookup_error = nullptr;  // why the path could not be looked at
  };
  const Json kRoot(core::JsonObject{{"reason", "it holds the whole system and everyone’s files"},
                                    {"advice", "Choose a folder of your own, such as Downloads."}});
  const Json kHome(
      core::JsonObject{{"reason", "it is your home folder, which holds all your files"},
                       {"advice", "Choose a folder inside it, such as Downloads."}});
  // The members vary independently of each other. A plain file has a real path but does not count
  // as existing, because it is not a directory. A missing path and a broken link give neither a
  // real path nor an error, while the loop gives an error. The refusal is judged on the resolved
  // path, so a link to the home folder is refused like the home folder itself.
  const Case kCases[] = {
      {"a link loop: it could not be looked at", tree_.path("loop"), false, nullptr, nullptr,
       "stat(" + tree_.path("loop") + "): Too many levels of symbolic links"},
      {"a folder", tree_.path("Downloads"), true, tree_.path("Downloads"), nullptr},
      {"a link to a folder", tree_.path("to-downloads"), true, tree_.path("Downloads"), nullptr},
      {"a trailing slash and a dot", tree_.path("Downloads") + "/./", true, tree_.path("Downloads"),
       nullptr},
      {"a file", tree_.path("notes.txt"), false, tree_.path("notes.txt"), nullptr},
      {"nothing there", tree_.path("missing"), false, nullptr, nullptr},
      {"a broken link", tree_.path("broken"), false, nullptr, nullptr},
      {"the empty path", "", false, nullptr, nullptr},
      {"the root", "/", true, "/", kRoot},
      {"the home folder", home_.path(), true, home_.path(), kHome},
      {"a link to the home folder", tree_.path("to-home"), true, home_.path(), kHome},
  };
  // "path" must come back exactly as it was given, even with "/./" at its end, while "realPath"
  // has the links and dots resolved.
  for (const Case& c : kCases) {
    test::Called called = test::call(api_, "folder_info", {c.path});
    ASSERT_EQ(called.result.kind, Kind::kAnswered) << c.name;
    EXPECT_EQ(called.result.value.dump(), Json(core::JsonObject{{"path", c.path},
                                                                {"exists", c.exists},
                                                                {"realPath", c.real_path},
                                                                {"lookupError", c.lookup_error},
                                                                {"refusal", c.refusal},
                                                                {"readError", nullptr}})
                                              .dump())
        << c.name;
    EXPECT_EQ(called.out, "") << c.name;
  }
  // A folder an ordinary user may not list says so at once.
  tree_.dir("Locked");
  // The folder's own mode does not prevent looking it up from its parent, so "exists" stays true
  // and only listing it fails. The call runs in a child with ordinary rights, since mode 0000
  // would not stop root.
  test::give_to_unprivileged(tree_.root());
  ::chmod(tree_.path("Locked").c_str(), 0000);
  std::string told = test::run_in_child(
      [&] {
        Json info = test::call(api_, "folder_info", {tree_.path("Locked")}).result.value;
        return info["exists"].dump() + " " + info["readError"].dump();
      },
      /*unprivileged=*/true);
  ::chmod(tree_.path("Locked").c_str(), 0755);
  EXPECT_EQ(told, "true \"opendir(" + tree_.path("Locked") + "): Permission denied\"");
  // This operation is stricter than run_rules: an integer fails the call here, while run_rules
  // answers an empty result for one.
  for (const Json& wrong : {Json(nullptr), Json(7), Json(JsonArray{})}) {
    test::Called called = test::call(api_, "folder_info", {wrong});
    EXPECT_EQ(called.result.kind, Kind::kFailed) << wrong.dump();
    EXPECT_TRUE(starts_with(called.result.error, "folder_path must be a string, not "))
        << called.result.error;
  }
}

}  // namespace
}  // namespace quillmere

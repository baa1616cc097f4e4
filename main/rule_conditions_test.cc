// The rules' size and kind conditions, the places a watched folder leaves
// alone and the download guard, through the page's operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/store/state_file.h"
#include "core/testing/test_util.h"
#include "main/api.h"
#include "main/call_test_util.h"
#include "main/operations.h"

namespace quillmere {
namespace {

using core::Json;
using core::JsonArray;
using test::kDay;

// Forty days. The download test sets this age against 0 and two days, where the age of a ".part"
// file decides its status.
constexpr double kOld = 40 * kDay;

// A parse error fails the test but does not stop it: the caller goes on with whatever value
// Json::parse returned.
Json parse(const std::string& text) {
  std::string error;
  Json value = Json::parse(text, &error);
  EXPECT_EQ(error, "") << text;
  return value;
}

// Rules reach the operations by two routes: store() writes them into the saved document, and run()
// and preview() pass them again as an argument. The folder's own settings, such as "leaveAlone",
// go only through the document, so a test must call store() before it runs anything.
class RuleConditionsTest : public ::testing::Test {
 protected:
  void SetUp() override { tree_.dir("w"); }
  std::string folder() const { return tree_.path("w"); }
  // Stores a document watching `w` with `folder_members` added to its entry.
  void store(const std::string& rules, const std::string& folder_members = "") {
    // The arguments are pasted in as raw JSON. `rules` must be a whole array, and `folder_members`
    // must be empty or begin with a comma: `, "leaveAlone": ["keep"]` makes the entry {"path":
    // ..., "rules": ["r"], "leaveAlone": ["keep"]}.
    Json doc = parse(R"({"folders": [{"path": ")" + folder() + R"(", "rules": ["r"])" +
                     folder_members + R"(}], "rules": )" + rules + "}");
    // A failed ASSERT returns from this helper alone; the calling test still goes on.
    ASSERT_TRUE(core::save_state(doc));
  }
  // "name status" of each record of a run of `w`, sorted.
  std::vector<std::string> run(const std::string& rules) {
    // run_rules answers with a string that holds a JSON array, so the answer is parsed once more
    // below. preview_rules answers with the array itself.
    test::Called called = test::call(api_, "run_rules", {folder(), rules});
    EXPECT_EQ(called.result.kind, CallResult::Kind::kAnswered) << called.result.error;
    std::vector<std::string> lines;
    Json records = parse(called.result.value.string_value());
    for (const Json& record : records.array_items()) {
      lines.push_back(record["name"].string_value() + " " + record["status"].string_value());
    }
    // Sorting keeps the expected lists independent of the order in which the records come.
    std::sort(lines.begin(), lines.end());
    return lines;
  }
  JsonArray preview(const std::string& rules) {
    test::Called called = test::call(api_, "preview_rules", {folder(), rules});
    EXPECT_EQ(called.result.kind, CallResult::Kind::kAnswered) << called.result.error;
    return called.result.value.array_items();
  }

  // Members are built in this order and destroyed in reverse, so the Api lives wholly within the
  // life of the scoped home.
  test::ScopedHome home_;
  test::TempTree tree_;
  Api api_;
};

// The limit sits between the sizes on purpose. 5 kB is 5000 or 5120 bytes, depending on how the
// unit is counted: 6000 bytes pass either way, while 10 bytes and a folder entry of 4096 do not.
TEST_F(RuleConditionsTest, SizeAndKind) {
  // A folder's size counts its own entry too (4 kB on ext4), as the preview counts it.
  tree_.file("w/large.iso", kOld, std::string(6000, 'x'));
  tree_.file("w/small.iso", kOld, std::string(10, 'x'));
  tree_.file("w/folder/inside", kOld);
  const std::string size = R"([{"name": "r", "sizeValue": 5, "sizeUnit": "kB"}])";
  store(size);
  EXPECT_EQ(run(size), std::vector<std::string>{"large.iso listed"});
  const std::string folders = R"([{"name": "r", "appliesTo": "folders"}])";
  // The stored document still holds the size rule here. That large.iso is missing from the result
  // shows that the run follows the rules it is given.
  EXPECT_EQ(run(folders), std::vector<std::string>{"folder listed"});
}

// Both ".part" files match by name, but only the one of age 0 counts as a download; the one two
// days old is listed like any other file. The folder "keep" gets no record in a run, yet the
// preview shows it with the reason it is held.
TEST_F(RuleConditionsTest, PlacesLeftAloneAndDownloads) {
  tree_.file("w/keep/a", kOld);
  tree_.file("w/movie.mkv.part", 0);
  tree_.file("w/old.part", 2 * kDay);
  const std::string rules = R"([{"name": "r"}])";
  store(rules, R"(, "leaveAlone": ["keep"])");
  EXPECT_EQ(run(rules),
            (std::vector<std::string>{"movie.mkv.part downloading", "old.part listed"}));
  std::vector<std::string> held;
  for (const Json& record : preview(rules)) {
    // Rows without a "held" member, such as the one for old.part, are skipped.
    if (record.find("held") != nullptr) {
      // dump() keeps the quotes of a string and writes null where there is no pattern, so a place
      // held by a pattern and a file held by the guard give different lines.
      held.push_back(record["name"].string_value() + " " + record["held"].string_value() + " " +
                     record["pattern"].dump());
    }
  }
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"keep leftAlone \"keep\"",
                                            "movie.mkv.part downloading null"}));
  // A run's table names the status only when a row has it.
  Json table =
      parse(test::call(api_, "run_rules_table", {folder(), rules}).result.value.string_value());
  EXPECT_EQ(table["statuses"].array_items().back(), Json("downloading"));
  // The guard turned off for this folder.
  store(rules, R"(, "leaveAlone": ["keep"], "guardDownloads": false)");
  // The same fresh file goes from "downloading" to "listed", while "keep" stays out: the switch
  // affects the guard and not the places left alone.
  EXPECT_EQ(run(rules), (std::vector<std::string>{"movie.mkv.part listed", "old.part listed"}));
}

// The order matters: the file is listed while nothing protects it, the pattern is stored next, and
// the old listing is then confirmed unaltered. The confirmation must therefore check the document
// as it stands now, not as it stood at the listing.
TEST_F(RuleConditionsTest, AConfirmationOfWhatIsNowLeftAloneSaysWhy) {
  tree_.file("w/report.pdf", kOld);
  const std::string rules = R"([{"name": "r", "action": "confirm_delete"}])";
  store(rules);
  test::Called listed = test::call(api_, "run_rules", {folder(), rules});
  store(rules, R"(, "leaveAlone": ["*.pdf"])");
  test::Called confirmed = test::call(api_, "confirm_deletions", {folder(), listed.result.value});
  // This has to be an ASSERT, since front() below needs an element.
  ASSERT_EQ(confirmed.result.value.array_items().size(), 1U);
  const Json& outcome = confirmed.result.value.array_items().front();
  EXPECT_EQ(outcome["outcome"], Json("changed"));
  EXPECT_EQ(outcome["reason"],
            Json(R"(changed since it was listed: it is in a place left alone ("*.pdf"))"));
  EXPECT_TRUE(tree_.exists("w/report.pdf"));
}

// The pattern names a folder, with "*" standing for "a", and the refused file lies inside that
// folder without matching by itself. other.txt, beside "keep" in the same Projects/a, is deleted,
// so the protection reaches no further than the matched folder.
TEST_F(RuleConditionsTest, DeleteItemsLeavesAPlaceLeftAloneAlone) {
  tree_.file("w/Projects/a/keep/notes.txt", kOld);
  tree_.file("w/Projects/a/other.txt", kOld);
  store(R"([{"name": "r"}])", R"(, "leaveAlone": ["Projects/*/keep"])");
  test::Called refused =
      test::call(api_, "delete_items",
                 {Json(JsonArray{Json(tree_.path("w/Projects/a/keep/notes.txt"))}).dump()});
  EXPECT_EQ(refused.result.value, Json(false));
  EXPECT_EQ(refused.out,
            "Failed to delete " + tree_.path("w/Projects/a/keep/notes.txt") +
                R"(: it is in a place left alone ("Projects/*/keep"); nothing was removed)"
                "\n");
  EXPECT_TRUE(tree_.exists("w/Projects/a/keep/notes.txt"));
  test::Called taken = test::call(
      api_, "delete_items", {Json(JsonArray{Json(tree_.path("w/Projects/a/other.txt"))}).dump()});
  EXPECT_EQ(taken.result.value, Json(true));
  EXPECT_FALSE(tree_.exists("w/Projects/a/other.txt"));
}

// A bad rule is refused when a run is given it, and a bad "leaveAlone" when a save brings it in.
// In both cases the message points to the exact element.
TEST_F(RuleConditionsTest, ConditionsThatCannotBeReadAreRefusedWhereGiven) {
  tree_.file("w/a", kOld);
  store(R"([{"name": "r"}])");
  test::Called run_call =
      test::call(api_, "run_rules", {folder(), R"([{"name": "big", "sizeValue": -1}])"});
  EXPECT_EQ(run_call.result.kind, CallResult::Kind::kFailed);
  EXPECT_EQ(run_call.result.error, R"(rules[0] ("big"): sizeValue is negative)");
  EXPECT_TRUE(tree_.exists("w/a"));

  Json loaded = test::call(api_, "load_state_versioned").result.value;
  Json doc = loaded["state"];
  // The entry is changed on its own and then put back as the only folder, leaving the document's
  // other members as they were loaded.
  Json folder_entry = doc["folders"][0];
  folder_entry.set("leaveAlone", core::JsonArray{Json("/etc")});
  doc.set("folders", core::JsonArray{folder_entry});
  test::Called save = test::call(api_, "save_state_if_unchanged", {doc.dump(), loaded["version"]});
  EXPECT_EQ(save.result.kind, CallResult::Kind::kFailed);
  EXPECT_EQ(
      save.result.error,
      "folders[0] (\"" + folder() +
          R"("): leaveAlone[0] "/etc": it is absolute; write it relative to the watched folder)");

  // A document that already holds such a value keeps it, and its folder is
  // not run until it is mended.
  ASSERT_TRUE(core::save_state(doc));
  // Loaded again because the direct save above replaced the stored document, and the save below
  // must be based on its current version.
  loaded = test::call(api_, "load_state_versioned").result.value;
  save = test::call(api_, "save_state_if_unchanged", {loaded["state"].dump(), loaded["version"]});
  EXPECT_EQ(save.result.value["saved"], Json(true)) << save.result.error;
  run_call = test::call(api_, "run_rules", {folder(), R"([{"name": "r"}])"});
  EXPECT_EQ(run_call.result.kind, CallResult::Kind::kFailed);
  // The run works on one folder, so its message lacks the "folders[0]" prefix that the refused
  // save puts in front.
  EXPECT_EQ(run_call.result.error,
            R"(leaveAlone[0] "/etc": it is absolute; write it relative to the watched folder)");
  EXPECT_TRUE(tree_.exists("w/a"));
}

}  // namespace
}  // namespace quillmere

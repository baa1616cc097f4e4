// What the background run would do now: exactly the rules the tick runs,
// from the saved document, and nothing changed.
#include "scheduler/background_preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/fs/paths.h"
#include "core/testing/test_util.h"

namespace quillmere::scheduler {
namespace {

using core::Json;

TEST(BackgroundPreviewTest, PreviewsTheRulesTheTickRunsAndChangesNothing) {
  struct Case {
    const char* name;
    const char* folder;  // "@" stands for the temporary tree
    std::vector<std::string> rules;
    std::vector<std::string> names;  // the records' names
    const char* skipped;             // or nullptr
  };
  const Case kCases[] = {
      // The global list's order, whatever the folder's list says; a name
      // without a rule plays no part; background runs off or on alike.
      {"ticked rules in the global order", "@/A", {"Tmp", "Old"}, {"a.tmp", "b.log"}, nullptr},
      {"background runs off", "@/B", {"Tmp"}, {"c.tmp"}, nullptr},
      {"no ticked rule exists", "@/C", {}, {}, "no rule is ticked for it"},
      {"not in the saved list", "@/D", {}, {}, "the folder is not in the saved list"},
      {"gone", "@/E", {"Tmp"}, {}, "the folder was not found"},
  };
  test::ScopedHome home;
  test::TempTree tree;
  tree.file("A/a.tmp");
  tree.file("A/b.log", 40 * test::kDay);
  tree.file("A/keep.txt");
  tree.file("B/c.tmp");
  tree.dir("C");
  tree.dir("D");
  test::write_file(core::user_paths().state_file, test::with_root(R"({
    "folders": [{"path": "@/A", "rules": ["Old", "Tmp", "Nothing"], "backgroundActive": true},
                {"path": "@/B", "rules": ["Tmp"], "backgroundActive": false},
                {"path": "@/C", "rules": ["Nothing"], "backgroundActive": true},
                {"path": "@/E", "rules": ["Tmp"], "backgroundActive": true}],
    "rules": [{"name": "Tmp", "namePattern": "*.tmp", "action": "delete"},
              {"name": "Old", "timeValue": 30, "timeUnit": "days", "action": "trash"}]
  })",
                                                                  tree.root()));
  const std::string before = test::read_file(core::user_paths().state_file);
  for (const Case& c : kCases) {
    Json answer = preview_background_run(test::with_root(c.folder, tree.root()));
    std::vector<std::string> rules, names;
    for (const Json& rule : answer["rules"].array_items()) rules.push_back(rule.string_value());
    for (const Json& record : answer["records"].array_items()) {
      names.push_back(record["name"].string_value());
      EXPECT_EQ(record["status"], Json("preview")) << c.name;
    }
    EXPECT_EQ(rules, c.rules) << c.name;
    EXPECT_EQ(names, c.names) << c.name;
    EXPECT_EQ(answer["skipped"], c.skipped ? Json(c.skipped) : Json(nullptr)) << c.name;
  }
  EXPECT_TRUE(tree.exists("A/a.tmp"));
  EXPECT_TRUE(tree.exists("A/b.log"));
  EXPECT_TRUE(tree.exists("B/c.tmp"));
  EXPECT_EQ(test::read_file(core::user_paths().state_file), before);
}

}  // namespace
}  // namespace quillmere::scheduler

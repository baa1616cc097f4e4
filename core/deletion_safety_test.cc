// What a "delete" match removes when the tree changes between the scan and
// the removal. The scan decides what is selected; the removal acts on the
// path and the type that the scan recorded, never through a link, and
// removes a selected folder whole as it is at that moment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/actions.h"
#include "core/evaluate.h"
#include "core/json.h"
#include "core/removal.h"
#include "core/test_util.h"

namespace quillmere::core {
namespace {

using test::kDay;
using test::TempTree;

TEST(DeletionSafety, ChangesBetweenTheScanAndTheRemoval) {
  struct Case {
    const char* name;
    // What happens after the scan, before the removal.
    void (*change)(TempTree& tree, TempTree& outside);
    const char* status;             // of the one match, "old"
    std::vector<const char*> gone;  // relative to the watched folder
    std::vector<const char*> kept;
  };
  const Case kCases[] = {
      // The folder was selected as a whole; it goes as a whole, with what
      // arrived in it after the scan, however new.
      {"a new file in the selected folder",
       [](TempTree& tree, TempTree&) { tree.file("w/old/new.txt"); },
       "deleted",
       {"w/old"},
       {"w", "w/young.txt"}},
      {"a new folder with content in the selected folder",
       [](TempTree& tree, TempTree&) {
         tree.file("w/old/new/deeper/x.txt");
         tree.file("w/old/.hidden/y");
       },
       "deleted",
       {"w/old"},
       {"w", "w/young.txt"}},
      // A link that arrived inside goes as a link; what it points to stays.
      {"a new link to outside in the selected folder",
       [](TempTree& tree, TempTree& outside) {
         tree.link("w/old/to_outside", outside.path("keep"));
       },
       "deleted",
       {"w/old"},
       {"w", "w/young.txt"}},
      // The selected folder itself replaced by a link: the link goes as a
      // link, and nothing through it is touched.
      {"the selected folder replaced by a link to outside",
       [](TempTree& tree, TempTree& outside) {
         std::string error;
         ASSERT_TRUE(remove_tree(tree.path("w/old"), &error)) << error;
         tree.link("w/old", outside.path("keep"));
       },
       "deleted",
       {"w/old"},
       {"w", "w/young.txt"}},
      // The selected folder replaced by a file of the same name: the match
      // was a folder, a file is not removed for it.
      {"the selected folder replaced by a file",
       [](TempTree& tree, TempTree&) {
         std::string error;
         ASSERT_TRUE(remove_tree(tree.path("w/old"), &error)) << error;
         tree.file("w/old");
       },
       "failed",
       {},
       {"w", "w/old", "w/young.txt"}},
      // The selected folder gone: a failure, nothing else is touched.
      {"the selected folder removed by someone else",
       [](TempTree& tree, TempTree&) {
         std::string error;
         ASSERT_TRUE(remove_tree(tree.path("w/old"), &error)) << error;
       },
       "failed",
       {},
       {"w", "w/young.txt"}},
  };
  for (const Case& c : kCases) {
    TempTree tree;
    TempTree outside;
    outside.file("keep/precious.txt");
    tree.file("w/old/a.txt", 3 * kDay);
    tree.file("w/old/sub/b.txt", 3 * kDay);
    tree.dir("w/old/sub", 3 * kDay);
    tree.dir("w/old", 3 * kDay);
    tree.file("w/young.txt");
    std::string error;
    Json rules = Json::parse(R"([{"name": "old", "timeValue": 2, "action": "delete"}])", &error);
    const std::string root = tree.path("w");

    JsonArray matches = evaluate_directory(root, root, rules);
    ASSERT_EQ(matches.size(), 1u) << c.name << ": " << Json(matches).dump();
    ASSERT_EQ(matches[0]["name"], Json("old")) << c.name;
    ASSERT_EQ(matches[0]["type"], Json("folder")) << c.name;
    c.change(tree, outside);
    JsonArray results = apply_match_actions(
        root, matches, [](const std::string&) {}, [](const std::string&, const std::string&) {});
    EXPECT_EQ(results[0]["status"], Json(c.status)) << c.name;
    for (const char* entry : c.gone) EXPECT_FALSE(tree.exists(entry)) << c.name << ": " << entry;
    for (const char* entry : c.kept) EXPECT_TRUE(tree.exists(entry)) << c.name << ": " << entry;
    EXPECT_TRUE(outside.exists("keep/precious.txt")) << c.name;
  }
}

// A file selected by the scan that is a folder by the time of the removal
// is not removed as one, and a new entry in a folder that the scan entered
// but did not select is not touched.
TEST(DeletionSafety, OnlyWhatTheScanSelectedGoes) {
  TempTree tree;
  tree.file("w/old.tmp", 3 * kDay);
  tree.file("w/sub/old.tmp", 3 * kDay);
  tree.file("w/sub/young.txt");
  std::string error;
  Json rules =
      Json::parse(R"([{"name": "tmp", "namePattern": "*.tmp", "action": "delete"}])", &error);
  const std::string root = tree.path("w");
  JsonArray matches = evaluate_directory(root, root, rules);
  ASSERT_EQ(matches.size(), 2u) << Json(matches).dump();

  ::unlink(tree.path("w/old.tmp").c_str());
  tree.file("w/old.tmp/inside.txt");
  tree.file("w/sub/new.tmp");
  JsonArray results = apply_match_actions(
      root, matches, [](const std::string&) {}, [](const std::string&, const std::string&) {});
  for (const Json& result : results) {
    EXPECT_EQ(result["status"], Json(result["name"] == Json("old.tmp") ? "failed" : "deleted"))
        << result.dump();
  }
  EXPECT_TRUE(tree.exists("w/old.tmp/inside.txt"));
  EXPECT_FALSE(tree.exists("w/sub/old.tmp"));
  EXPECT_TRUE(tree.exists("w/sub/new.tmp"));
  EXPECT_TRUE(tree.exists("w/sub/young.txt"));
}

}  // namespace
}  // namespace quillmere::core

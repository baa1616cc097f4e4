// What a "delete" match removes when the tree changes between the scan and
// the removal. The scan decides what is selected; the removal acts only on
// the entry the scan judged (its identity), at the path and with the type
// the scan recorded, never through a link, and removes a selected folder
// whole as it is at that moment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/fs/removal.h"
#include "core/gate/gate.h"
#include "core/gate/run.h"
#include "core/rules/scan.h"
#include "core/store/history.h"
#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

using test::kDay;
using test::TempTree;

// The statuses of acting on `matches` of the watched folder `root`.
std::vector<std::string> act(const std::string& root, std::vector<Match> matches) {
  test::ScopedHome home;  // the history
  Gate gate = Gate::open();
  std::string text;
  test::capture_stdout([&] {
    text = act_on_matches(gate, root, std::move(matches), nullptr, new_run_id(), Runner::kPage);
  });
  std::vector<std::string> statuses;
  Json results = test::parse_json(text);
  for (const Json& result : results.array_items()) {
    statuses.push_back(result["status"].string_value());
  }
  return statuses;
}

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
      // The selected folder itself replaced by a link: that is not the
      // entry the scan judged; it stays, and nothing through it is touched.
      {"the selected folder replaced by a link to outside",
       [](TempTree& tree, TempTree& outside) {
         std::string error;
         ASSERT_TRUE(remove_tree(tree.path("w/old"), &error)) << error;
         tree.link("w/old", outside.path("keep"));
       },
       "changed",
       {},
       {"w", "w/old", "w/young.txt"}},
      // The selected folder replaced by a file of the same name: not the
      // entry judged either.
      {"the selected folder replaced by a file",
       [](TempTree& tree, TempTree&) {
         std::string error;
         ASSERT_TRUE(remove_tree(tree.path("w/old"), &error)) << error;
         tree.file("w/old");
       },
       "changed",
       {},
       {"w", "w/old", "w/young.txt"}},
      // Nor a new folder of the same name, though its inode may be the
      // old one's (ext4 gives a freed inode to the next entry at once).
      {"the selected folder replaced by a new folder",
       [](TempTree& tree, TempTree&) {
         std::string error;
         ASSERT_TRUE(remove_tree(tree.path("w/old"), &error)) << error;
         tree.file("w/old/mine.txt", 3 * kDay);
         tree.age("w/old", 3 * kDay);
       },
       "changed",
       {},
       {"w", "w/old/mine.txt", "w/young.txt"}},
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

    std::vector<Match> matches = scan_folder(root, rules);
    ASSERT_EQ(matches.size(), 1u) << c.name;
    ASSERT_EQ(matches[0].path, tree.path("w/old")) << c.name;
    ASSERT_TRUE(matches[0].folder) << c.name;
    c.change(tree, outside);
    EXPECT_EQ(act(root, std::move(matches)), std::vector<std::string>{c.status}) << c.name;
    for (const char* entry : c.gone) EXPECT_FALSE(tree.exists(entry)) << c.name << ": " << entry;
    for (const char* entry : c.kept) EXPECT_TRUE(tree.exists(entry)) << c.name << ": " << entry;
    EXPECT_TRUE(outside.exists("keep/precious.txt")) << c.name;
  }
}

// A file selected by the scan that is a folder by the time of the removal
// is not removed as one, a new file of the same name as a selected one is
// not removed for it (a rule without an age judges by the name alone, and
// ext4 gives the new file the old one's inode at once), and a new entry in
// a folder that the scan entered but did not select is not touched.
TEST(DeletionSafety, OnlyWhatTheScanSelectedGoes) {
  TempTree tree;
  tree.file("w/old.tmp", 3 * kDay);
  tree.file("w/sub/old.tmp", 3 * kDay);
  tree.file("w/sub/young.txt");
  tree.file("w/sub/replaced.tmp", 3 * kDay, "listed");
  std::string error;
  Json rules =
      Json::parse(R"([{"name": "tmp", "namePattern": "*.tmp", "action": "delete"}])", &error);
  const std::string root = tree.path("w");
  std::vector<Match> matches = scan_folder(root, rules);
  ASSERT_EQ(matches.size(), 3u);

  ::unlink(tree.path("w/old.tmp").c_str());
  tree.file("w/old.tmp/inside.txt");
  ::unlink(tree.path("w/sub/replaced.tmp").c_str());
  tree.file("w/sub/replaced.tmp", 0, "the user's new file");
  tree.file("w/sub/new.tmp");
  std::vector<std::string> names;
  for (const Match& match : matches) names.push_back(match.path.substr(match.name_start));
  std::vector<std::string> statuses = act(root, std::move(matches));
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(statuses[i], names[i] == "sub/old.tmp" ? "deleted" : "changed") << names[i];
  }
  EXPECT_EQ(test::read_file(tree.path("w/sub/replaced.tmp")), "the user's new file");
  EXPECT_TRUE(tree.exists("w/old.tmp/inside.txt"));
  EXPECT_FALSE(tree.exists("w/sub/old.tmp"));
  EXPECT_TRUE(tree.exists("w/sub/new.tmp"));
  EXPECT_TRUE(tree.exists("w/sub/young.txt"));
}

}  // namespace
}  // namespace quillmere::core

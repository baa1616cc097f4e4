// What the page's operations may delete: never the watched folder itself,
// and never anything reached through a link swapped in while they run.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/test_util.h"
#include "main/api.h"
#include "main/call_test_util.h"
#include "main/operations.h"

namespace quillmere {
namespace {

using core::Json;
using core::JsonArray;

// A rule that selects everything, with the watched folder given in every
// form a path can take: what lies below goes (hidden entries are never
// selected), the watched folder itself and a link that names it stay.
TEST(DeletionSafety, RunRulesNeverRemovesTheWatchedFolder) {
  struct Case {
    const char* name;
    const char* folder;  // relative to the tree
  };
  const Case kCases[] = {
      {"plain", "w"},
      {"trailing slash", "w/"},
      {"doubled slashes", "w//"},
      {"trailing dot", "w/."},
      {"a dot in the middle", "./w"},
      {"a link to the folder", "link"},
      {"a link to the folder with a trailing slash", "link/"},
      {"a link to the folder with a trailing dot", "link/."},
      {"a link to a link to the folder", "link2"},
  };
  const std::string kRules = R"([{"name": "all", "action": "delete"}])";
  for (const Case& c : kCases) {
    test::TempTree tree;
    tree.file("w/a.txt");
    tree.file("w/sub/b.txt");
    tree.file("w/.hidden");
    tree.link("link", tree.path("w"));
    tree.link("link2", tree.path("link"));
    Api api;
    test::Called called = test::call(api, "run_rules", {tree.path(c.folder), kRules});
    ASSERT_EQ(called.result.kind, CallResult::Kind::kAnswered) << c.name;
    EXPECT_EQ(called.out, "") << c.name;
    std::string error;
    Json results = Json::parse(called.result.value.string_value(), &error);
    EXPECT_EQ(results.array_items().size(), 2u) << c.name << ": " << results.dump();
    for (const Json& result : results.array_items()) {
      EXPECT_EQ(result["status"], Json("deleted")) << c.name << ": " << result.dump();
    }
    EXPECT_TRUE(tree.exists("w")) << c.name;
    EXPECT_TRUE(tree.exists("w/.hidden")) << c.name;
    EXPECT_TRUE(tree.exists("link")) << c.name;
    EXPECT_TRUE(tree.exists("link2")) << c.name;
    EXPECT_FALSE(tree.exists("w/a.txt")) << c.name;
    EXPECT_FALSE(tree.exists("w/sub")) << c.name;
  }
}

// The confirmed folder keeps being swapped for a link to a folder outside
// while delete_items removes it: between the look at the path and the
// removal, or before either. The removal may fail or find nothing, but
// nothing outside is ever removed. (Folders swapped deeper inside are the
// removal's own test.)
TEST(DeletionSafety, DeleteItemsNeverFollowsAConfirmedFolderSwappedForALink) {
  constexpr int kRounds = 30;
  test::TempTree tree;
  for (int i = 0; i < 10; ++i) tree.file("outside/f" + std::to_string(i));
  const std::string outside = tree.path("outside");
  const std::string top = tree.path("top");
  const std::string aside = tree.path("aside");
  const std::string paths = Json(JsonArray{top}).dump();
  int failures = 0;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 20; ++i) {
      tree.file("top/f" + std::to_string(i));
      tree.file("top/sub/f" + std::to_string(i));
    }
    std::atomic<bool> started{false};
    std::atomic<bool> done{false};
    // The link stays a while each time, so that the removal meets it.
    std::thread swapper([&] {
      while (!done.load()) {
        started = true;
        if (::rename(top.c_str(), aside.c_str()) == 0) {
          ::symlink(outside.c_str(), top.c_str());
          std::this_thread::sleep_for(std::chrono::microseconds(100));
          ::unlink(top.c_str());
          ::rename(aside.c_str(), top.c_str());
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
    while (!started.load()) std::this_thread::yield();
    Api api;
    test::Called called = test::call(api, "delete_items", {paths});
    done = true;
    swapper.join();
    if (called.result.value != Json(true)) ++failures;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(tree.exists("outside/f" + std::to_string(i))) << "round " << round;
    }
    // Whatever is left goes before the next round.
    test::Called cleanup = test::call(api, "delete_items", {paths});
    ASSERT_EQ(cleanup.result.value, Json(true)) << cleanup.out;
  }
  std::printf("%d of %d removals failed under the swapping\n", failures, kRounds);
}

}  // namespace
}  // namespace quillmere

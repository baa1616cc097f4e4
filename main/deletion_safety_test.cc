// What the page's operations may delete: never the watched folder itself,
// and never anything reached through a link swapped in while they run.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/base/json.h"
#include "core/fs/platform.h"
#include "core/fs/removal.h"
#include "core/gate/gate.h"
#include "core/gate/run.h"
#include "core/rules/scan.h"
#include "core/store/state_file.h"
#include "core/testing/test_util.h"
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
TEST(ThreadedDeletionSafety, DeleteItemsNeverFollowsAConfirmedFolderSwappedForALink) {
  constexpr int kRounds = 30;
  test::ScopedHome home;
  test::TempTree tree;
  // delete_items takes only entries of a watched folder.
  ASSERT_TRUE(core::save_state(Json(
      core::JsonObject{{"folders", JsonArray{Json(core::JsonObject{{"path", tree.root()}})}}})));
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

Json answer_of(const test::Called& called) {
  std::string error;
  Json value = Json::parse(called.result.value.string_value(), &error);
  EXPECT_EQ(error, "") << called.result.value.dump();
  return value;
}

// A link inside the watched folder that points at its parent, a sibling, an
// ancestor several levels up or a folder outside: a run judges the link as
// one entry, never looks behind it, and removes nothing but links.
TEST(DeletionSafety, RunRulesNeverReachesThroughALink) {
  struct Case {
    const char* name;
    const char* rules;
    std::vector<const char*> gone;
    std::vector<const char*> kept;
  };
  const Case kCases[] = {
      // The link to the parent does not go whole: "keep.txt" behind it
      // does not match. Nothing behind it is offered.
      {"every name but k*",
       R"([{"name": "notk", "namePattern": "[!k]*", "action": "delete"}])",
       {"p/w/a.txt", "p/w/out", "p/w/out2", "p/w/sib"},
       {"p/w", "p/w/up", "p/w/far", "p/keep.txt", "p/sibling/s.txt", "outside/o.txt"}},
      // Everything behind each link matches too, so each link goes whole,
      // as a link.
      {"everything",
       R"([{"name": "all", "action": "delete"}])",
       {"p/w/a.txt", "p/w/up", "p/w/out", "p/w/out2", "p/w/sib", "p/w/far"},
       {"p/w", "p/keep.txt", "p/sibling/s.txt", "outside/o.txt"}},
  };
  for (const Case& c : kCases) {
    test::TempTree tree;
    tree.file("p/w/a.txt");
    tree.link("p/w/up", "..");
    tree.file("p/keep.txt");
    tree.file("p/sibling/s.txt");
    tree.file("outside/o.txt");
    tree.link("p/w/sib", "../sibling");
    tree.link("p/w/far", "../..");
    tree.link("p/w/out", tree.path("outside"));
    tree.link("p/w/out2", tree.path("outside"));
    const std::string watched = tree.path("p/w");
    Api api;
    test::Called called = test::call(api, "run_rules", {watched, std::string(c.rules)});
    ASSERT_EQ(called.result.kind, CallResult::Kind::kAnswered) << c.name;
    Json answer = answer_of(called);
    for (const Json& result : answer.array_items()) {
      const std::string& path = result["path"].string_value();
      EXPECT_TRUE(path.starts_with(watched + "/") &&
                  path.find('/', watched.size() + 1) == std::string::npos)
          << c.name << ": " << result.dump();
      EXPECT_EQ(result["status"], Json("deleted")) << c.name << ": " << result.dump();
    }
    for (const char* entry : c.gone) EXPECT_FALSE(tree.exists(entry)) << c.name << ": " << entry;
    for (const char* entry : c.kept) EXPECT_TRUE(tree.exists(entry)) << c.name << ": " << entry;
  }
}

// A run as root while an ordinary user, who may write only into the watched
// folder, keeps swapping the folder that holds a match for a link to a
// folder only root may read. Nothing there is ever removed.
TEST(DeletionSafety, ASwapAboveAMatchNeverLeadsOutside) {
  constexpr int kRounds = 200;
  test::TempTree tree;
  for (int i = 0; i < 5; ++i) tree.file("private/sub/secret" + std::to_string(i) + ".tmp");
  ::chmod(tree.path("private").c_str(), 0700);
  tree.dir("w");
  test::give_to_unprivileged(tree.path("w"));
  ::chmod(tree.root().c_str(), 0755);
  const std::string watched = tree.path("w");
  const std::string rules = R"([{"name": "tmp", "namePattern": "*.tmp", "action": "delete"}])";
  int deleted = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The user's own files, made by the user.
    test::run_in_child(
        [&] {
          std::string error;
          core::remove_tree(watched + "/d", &error);
          ::unlink((watched + "/d").c_str());
          ::mkdir((watched + "/d").c_str(), 0755);
          ::mkdir((watched + "/d/sub").c_str(), 0755);
          for (int i = 0; i < 5; ++i) {
            std::string name = watched + "/d/sub/secret" + std::to_string(i) + ".tmp";
            ::close(::creat(name.c_str(), 0644));
          }
          ::close(::creat((watched + "/d/sub/keep.txt").c_str(), 0644));
          return std::string();
        },
        /*unprivileged=*/true);
    pid_t swapper = ::fork();
    if (swapper == 0) {
      if (::setgroups(0, nullptr) != 0 ||
          ::setresgid(test::kUnprivilegedId, test::kUnprivilegedId, test::kUnprivilegedId) != 0 ||
          ::setresuid(test::kUnprivilegedId, test::kUnprivilegedId, test::kUnprivilegedId) != 0) {
        ::_exit(1);
      }
      std::string d = watched + "/d";
      std::string aside = watched + "/aside";
      std::string target = tree.path("private");
      for (;;) {
        if (::rename(d.c_str(), aside.c_str()) == 0) {
          // A link named like the folder, to a folder with the same layout.
          ::symlink(target.c_str(), d.c_str());
          ::usleep(50);
          ::unlink(d.c_str());
          ::rename(aside.c_str(), d.c_str());
        }
        ::usleep(50);
      }
    }
    ASSERT_GT(swapper, 0);
    Api api;
    test::Called called = test::call(api, "run_rules", {watched, rules});
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    Json answer = answer_of(called);
    for (const Json& result : answer.array_items()) {
      if (result["status"] == Json("deleted")) ++deleted;
    }
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(tree.exists("private/sub/secret" + std::to_string(i) + ".tmp"))
          << "round " << round;
    }
    std::string unused;
    ::unlink((watched + "/d").c_str());
    core::remove_tree(watched + "/aside", &unused);
  }
  std::printf("%d matches deleted inside the watched folder over %d rounds of swapping\n", deleted,
              kRounds);
  EXPECT_GT(deleted, 0);
}

// A folder selected whole that holds a mount point: the removal stops there
// and nothing on the mounted file system is touched.
TEST(DeletionSafety, ARemovalNeverCrossesAMount) {
  test::ScopedHome home;  // the history
  test::TempTree tree;
  tree.file("outside/precious.txt");
  tree.file("w/old/a.txt");
  tree.dir("w/old/mnt");
  std::string result = test::run_with_bind_mount(tree.path("outside"), tree.path("w/old/mnt"), [&] {
    Json rule(core::JsonObject{{"name", "all"}, {"action", "delete"}});
    core::EntryStatus old;
    core::read_entry_status(AT_FDCWD, tree.path("w/old").c_str(), false, &old);
    std::vector<core::Match> matches{
        {tree.path("w/old"), tree.path("w").size() + 1, &rule, true, old.identity}};
    core::Gate gate = core::Gate::open();
    std::string answer;
    std::string printed = test::capture_stdout([&] {
      answer = core::act_on_matches(gate, tree.path("w"), std::move(matches), nullptr, "run",
                                    core::Runner::kPage);
    });
    Json results = test::parse_json(answer);
    std::string text = results[0]["status"].string_value() + "\n" + printed;
    text += tree.exists("w/old/mnt/precious.txt") ? "mounted file kept" : "mounted file removed";
    return text;
  });
  if (result.starts_with("skip: ")) GTEST_SKIP() << result;
  EXPECT_EQ(result, "failed\nError directly deleting " + tree.path("w/old") + ": " +
                        tree.path("w/old/mnt") +
                        ": on another file system than the watched folder; not removed\n"
                        "mounted file kept");
  EXPECT_TRUE(tree.exists("outside/precious.txt"));
}

}  // namespace
}  // namespace quillmere

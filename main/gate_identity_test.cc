// The gate knows folders and Quillmere's own files by what they are, not by
// the path they are reached by: a bind mount of the home folder or of the
// state folder is refused as the original is, and a hard link to the state
// file or the history is that file, whoever asks (a run in each of its
// forms, a confirmation, delete_items, the background tick). Each case
// checks the disk afterwards.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/fs/paths.h"
#include "core/store/history.h"
#include "core/store/state_file.h"
#include "core/testing/test_util.h"
#include "main/api.h"
#include "main/call_test_util.h"
#include "scheduler/tick.h"

namespace quillmere {
namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;
using test::kDay;

constexpr const char* kRules = R"([{"name": "all", "action": "delete"}])";

// Saves a document that watches `folder` with the rule "all", in the
// background too.
void watch(const std::string& folder) {
  ASSERT_TRUE(core::save_state(Json(JsonObject{
      {"folders", JsonArray{Json(JsonObject{
                      {"path", folder}, {"rules", JsonArray{"all"}}, {"backgroundActive", true}})}},
      {"rules", test::parse_json(kRules)}})));
}

// Every way an entry of `folder` can be removed, each asked to remove the
// files `names` (relative to it): the confirmations, delete_items, the runs
// in their three forms and a background tick. The disk tells what they
// did; this tells, one line each, which of them did not say `refusal`
// ("" when none need say anything).
std::string remove_by_every_way(const std::string& folder, const std::vector<std::string>& names,
                                const std::string& refusal) {
  Api api;
  JsonArray entries;
  JsonArray paths;
  for (const std::string& name : names) {
    const std::string path = core::join_path(folder, name);
    entries.push_back(Json(JsonObject{
        {"path", path}, {"name", name}, {"type", "file"}, {"rule", "all"}, {"action", "delete"}}));
    paths.push_back(path);
  }
  const std::string listed = Json(entries).dump();
  std::string faults;
  auto check = [&](const std::string& operation, const test::Called& called) {
    const std::string said = called.result.error + called.result.value.dump() + called.out;
    if (said.find(refusal) == std::string::npos) {
      faults += operation + " did not say " + refusal + ": " + said + "\n";
    }
  };
  check("confirm_deletions", test::call(api, "confirm_deletions", {folder, listed}));
  check("confirm_deletions_to", test::call(api, "confirm_deletions_to", {folder, listed, "trash"}));
  check("confirm_deletions_in_run",
        test::call(api, "confirm_deletions_in_run", {folder, listed, "delete", nullptr}));
  test::Called deleted = test::call(api, "delete_items", {Json(paths).dump()});
  check("delete_items", deleted);
  if (deleted.result.value != Json(false)) faults += "delete_items answered true\n";
  for (const char* operation : {"run_rules", "run_rules_measured", "run_rules_table"}) {
    check(operation, test::call(api, operation, {folder, kRules}));
  }
  std::string ticked =
      test::capture_stdout([] { scheduler::run_scheduler_tick_at(test::local_time(10, 30, 5)); });
  if (ticked.find(refusal.empty() ? "" : "Background run skipped: " + refusal) ==
      std::string::npos) {
    faults += "the tick did not skip: " + ticked + "\n";
  }
  return faults;
}

// A bind mount of the home folder, or of the state folder, is a folder
// that may not be watched, as the original is: nothing in it is removed,
// neither the user's files nor the state file and the history.
TEST(GateIdentityTest, BindMountsOfHomeAndOfTheStateFolderAreRefused) {
  struct Case {
    const char* name;
    std::string source;              // relative to the home folder, mounted at the alias
    std::string watched;             // relative to the alias
    std::vector<std::string> names;  // asked to be removed, relative to the watched folder
    std::string refusal;             // after "Quillmere does not clean {watched}: "
  };
  test::ScopedHome probe;
  const std::string support =
      core::user_paths().support_dir.substr(probe.path().size() + 1);  // .local/share/Quillmere
  const Case kCases[] = {
      {"the home folder",
       "",
       "",
       {"Documents/letter.txt", support + "/app_state.json"},
       "it is your home folder"},
      {"the state folder through the home folder",
       "",
       support,
       {"app_state.json", "history.jsonl"},
       "Quillmere keeps its own settings there"},
      {"the state folder",
       support,
       "",
       {"app_state.json", "history.jsonl"},
       "Quillmere keeps its own settings there"},
  };
  for (const Case& c : kCases) {
    test::ScopedHome home;
    test::TempTree elsewhere;
    home.tree().file("Documents/letter.txt", 40 * kDay, "mine");
    elsewhere.dir("alias");
    const std::string alias = elsewhere.path("alias");
    const std::string watched = c.watched.empty() ? alias : core::join_path(alias, c.watched);
    watch(watched);
    ASSERT_TRUE(core::record_action("run", "/x", "/x/y", "r", "failed", nullptr, nullptr, "kept"));
    core::sync_history();
    const std::string history = test::read_file(core::history_file());
    const std::string source =
        c.source.empty() ? home.path() : core::join_path(home.path(), c.source);
    std::string faults = test::run_with_bind_mount(source, alias, [&] {
      // The window is told so before it adds the folder.
      Api api;
      const Json refusal = test::call(api, "folder_info", {watched}).result.value["refusal"];
      std::string told = refusal["reason"].string_value().starts_with(c.refusal)
                             ? ""
                             : "folder_info answered " + refusal.dump() + "\n";
      return told + remove_by_every_way(watched, c.names,
                                        "Quillmere does not clean " + watched + ": " + c.refusal);
    });
    if (faults.starts_with("skip: ")) GTEST_SKIP() << faults;
    EXPECT_EQ(faults, "") << c.name;
    EXPECT_EQ(test::read_file(home.tree().path("Documents/letter.txt")), "mine") << c.name;
    EXPECT_TRUE(core::state_file_exists()) << c.name;
    EXPECT_EQ(test::read_file(core::history_file()).substr(0, history.size()), history) << c.name;
  }
}

// A hard link to the state file or to the history inside a watched folder
// is that file: never offered, never removed, not even inside a folder that
// goes whole (whose removal stops there), while the user's own file beside
// them goes as the rule says.
TEST(GateIdentityTest, AHardLinkToAnOwnFileIsThatFile) {
  test::ScopedHome home;
  test::TempTree tree;
  tree.file("w/mine.txt", 40 * kDay);
  tree.dir("w/old");
  watch(tree.path("w"));
  ASSERT_TRUE(core::record_action("run", "/x", "/x/y", "r", "failed", nullptr, nullptr, "kept"));
  core::sync_history();
  const std::string state_file = core::user_paths().state_file;
  const std::string history_file = core::history_file();
  ASSERT_EQ(::link(state_file.c_str(), tree.path("w/state.json").c_str()), 0);
  ASSERT_EQ(::link(history_file.c_str(), tree.path("w/history.jsonl").c_str()), 0);
  ASSERT_EQ(::link(state_file.c_str(), tree.path("w/old/.state.json").c_str()), 0);
  tree.age("w/old", 40 * kDay);

  EXPECT_EQ(remove_by_every_way(tree.path("w"), {"state.json", "history.jsonl"}, ""), "");
  for (const char* name : {"w/state.json", "w/history.jsonl", "w/old/.state.json"}) {
    struct stat status {};
    EXPECT_EQ(::lstat(tree.path(name).c_str(), &status), 0) << name << " is left alone";
  }
  struct stat status {};
  ASSERT_EQ(::stat(history_file.c_str(), &status), 0);
  EXPECT_EQ(status.st_nlink, 2u);
  EXPECT_TRUE(core::state_file_exists());
  // The user's own file went.
  EXPECT_FALSE(tree.exists("w/mine.txt"));
}

// The state folder mounted inside a watched folder is known as the state
// folder by the scan: never offered by a preview or a run, nor anything in
// it, while the user's own file beside it is.
TEST(GateIdentityTest, TheStateFolderMountedInsideAWatchedFolderIsNeverOffered) {
  test::ScopedHome home;
  test::TempTree tree;
  tree.file("w/mine.txt", 40 * kDay);
  tree.dir("w/mounted", 40 * kDay);
  watch(tree.path("w"));
  ASSERT_TRUE(core::record_action("run", "/x", "/x/y", "r", "failed", nullptr, nullptr, "kept"));
  core::sync_history();
  std::string offered =
      test::run_with_bind_mount(core::user_paths().support_dir, tree.path("w/mounted"), [&] {
        Api api;
        std::string names;
        for (const char* operation : {"preview_rules", "run_rules"}) {
          test::Called called = test::call(api, operation, {tree.path("w"), kRules});
          const Json answer = called.result.value.is_string()
                                  ? test::parse_json(called.result.value.string_value())
                                  : called.result.value;
          names += std::string(operation) + ":";
          for (const Json& record : answer.array_items()) {
            names += " " + record["name"].string_value();
          }
          names += "\n";
        }
        return names;
      });
  if (offered.starts_with("skip: ")) GTEST_SKIP() << offered;
  EXPECT_EQ(offered, "preview_rules: mine.txt\nrun_rules: mine.txt\n");
  EXPECT_FALSE(tree.exists("w/mine.txt"));
  EXPECT_TRUE(core::state_file_exists());
  EXPECT_EQ(::access(core::history_file().c_str(), F_OK), 0);
}

}  // namespace
}  // namespace quillmere

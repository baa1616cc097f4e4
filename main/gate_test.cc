// The gate as every caller meets it: whoever asks (a run, a preview, a
// confirmation, delete_items), nothing outside a watched folder, no folder
// that may not be watched, no watched folder and none of Quillmere's own
// files is taken, only the very entry that was listed, and every answer
// says what became of its entry.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/store/history.h"
#include "core/store/state_file.h"
#include "core/testing/test_util.h"
#include "main/api.h"
#include "main/call_test_util.h"
#include "main/operations.h"

namespace quillmere {
namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;
using test::kDay;

// Saves a document that watches `folders`, each with the rules named in
// `assigned`, among `rules`.
void watch(const std::vector<std::string>& folders, const std::string& rules,
           const std::vector<std::string>& assigned) {
  JsonArray entries;
  JsonArray names;
  for (const std::string& name : assigned) names.push_back(name);
  for (const std::string& folder : folders) {
    entries.push_back(Json(JsonObject{{"path", folder}, {"rules", names}}));
  }
  ASSERT_TRUE(core::save_state(
      Json(JsonObject{{"folders", std::move(entries)}, {"rules", test::parse_json(rules)}})));
}

Json answer_of(const test::Called& called) {
  return called.result.value.is_string() ? test::parse_json(called.result.value.string_value())
                                         : called.result.value;
}

// --- folders that may not be watched, whoever runs them ---

// The home folder, the state folder and a folder that holds it: a run, a
// measured run and a preview each fail with the reason, and nothing in them
// is touched, whatever the rules say. (Only folders of the temporary home:
// a run of "/" here would act on the real system should the gate fail; the
// refusal of "/" and the system's folders is folder_refusal's own test.)
TEST(GateTest, FoldersThatMayNotBeWatchedAreNeverRun) {
  test::ScopedHome home;
  const std::string support = core::user_paths().support_dir;
  const std::string beside = core::dir_name(support).substr(home.path().size() + 1) + "/Other/x";
  home.tree().file("Documents/letter.txt", 40 * kDay);
  home.tree().file(beside, 40 * kDay);
  const std::string kRules = R"([{"name": "all", "action": "delete"}])";
  // The state and the history exist, as they do once the window has run.
  watch({home.path() + "/Downloads"}, kRules, {"all"});
  core::record_action("run", "/x", "/x/y", "r", "failed", nullptr, nullptr, "for the test");
  struct Case {
    const char* name;
    std::string folder;
    const char* reason;
  };
  const Case kCases[] = {
      {"the home folder", home.path(), "it is your home folder"},
      {"the home folder with a trailing slash", home.path() + "/", "it is your home folder"},
      {"the state folder", support, "Quillmere keeps its own settings there"},
      {"the folder that holds the state folder", core::dir_name(support),
       "it holds Quillmere’s own settings"},
      // ~/Library on macOS, ~/.local on Linux.
      {"the folder above that", core::dir_name(core::dir_name(support)),
       core::desktop() == core::Desktop::kMacOS ? "it holds the settings and data of your apps"
                                                : "it holds Quillmere’s own settings"},
  };
  Api api;
  for (const Case& c : kCases) {
    for (const char* operation : {"run_rules", "run_rules_measured", "preview_rules"}) {
      test::Called called = test::call(api, operation, {c.folder, kRules});
      EXPECT_EQ(called.result.kind, CallResult::Kind::kFailed) << c.name << ", " << operation;
      EXPECT_NE(called.result.error.find("Quillmere does not clean " + c.folder + ": " + c.reason),
                std::string::npos)
          << c.name << ", " << operation << ": " << called.result.error;
    }
  }
  EXPECT_TRUE(home.tree().exists("Documents/letter.txt"));
  EXPECT_TRUE(home.tree().exists(beside));
  EXPECT_TRUE(core::state_file_exists());
  EXPECT_EQ(::access(core::history_file().c_str(), F_OK), 0);
  // Nothing was recorded as done.
  for (const Json& entry : core::read_history()) {
    EXPECT_NE(entry["outcome"], Json("deleted")) << entry.dump();
  }
}

// A state file that cannot be read (edited by hand, say): the gate cannot
// tell which folders are watched, so it removes nothing and says why. No
// state file at all means no other watched folders.
TEST(GateTest, AStateFileThatCannotBeReadRemovesNothing) {
  test::ScopedHome home;
  test::TempTree tree;
  tree.file("w/a.tmp");
  tree.file("w/b.tmp");
  const std::string kRules = R"([{"name": "tmp", "namePattern": "*.tmp", "action": "delete"}])";
  test::write_file(core::user_paths().state_file, R"({"folders": [{"path": )");
  const std::string kWhy =
      "the state file could not be read, so Quillmere cannot tell which folders you watch and "
      "removes nothing";
  Api api;
  for (const char* operation : {"run_rules", "run_rules_measured", "preview_rules"}) {
    test::Called called = test::call(api, operation, {tree.path("w"), kRules});
    EXPECT_EQ(called.result.kind, CallResult::Kind::kFailed) << operation;
    EXPECT_EQ(called.result.error, kWhy) << operation;
  }
  test::Called deleted =
      test::call(api, "delete_items", {Json(JsonArray{tree.path("w/a.tmp")}).dump()});
  EXPECT_EQ(deleted.result.value, Json(false));
  EXPECT_NE(deleted.out.find("Failed to delete " + tree.path("w/a.tmp") + ": " + kWhy),
            std::string::npos)
      << deleted.out;
  Json entry(JsonObject{{"path", tree.path("w/a.tmp")},
                        {"name", "a.tmp"},
                        {"type", "file"},
                        {"rule", "tmp"},
                        {"action", "confirm_delete"}});
  test::Called confirmed = test::call(api, "confirm_deletions_to",
                                      {tree.path("w"), Json(JsonArray{entry}).dump(), "trash"});
  EXPECT_EQ(answer_of(confirmed)[0]["reason"], Json(kWhy)) << confirmed.result.value.dump();
  EXPECT_TRUE(tree.exists("w/a.tmp"));
  EXPECT_TRUE(tree.exists("w/b.tmp"));
  // The file is left as it was.
  EXPECT_EQ(test::read_file(core::user_paths().state_file), R"({"folders": [{"path": )");

  // No state file: the run goes ahead.
  ::unlink(core::user_paths().state_file.c_str());
  test::Called run = test::call(api, "run_rules", {tree.path("w"), kRules});
  EXPECT_EQ(run.result.kind, CallResult::Kind::kAnswered) << run.result.error;
  EXPECT_FALSE(tree.exists("w/a.tmp"));
}

// A run of a folder the gate allows never takes Quillmere's own files, nor
// a folder that holds them: the background agent's logs in ~/Library/Logs
// stay when a rule there removes everything old. (On Linux the logs have a
// folder of their own, which may not be watched at all.)
TEST(GateTest, OwnFilesInsideAWatchedFolderStay) {
  test::ScopedHome home;
  test::ScopedDesktop macos(core::Desktop::kMacOS);
  test::TempTree& tree = home.tree();
  for (const char* name : {"Library/Logs/tarnwick_out.log", "Library/Logs/tarnwick_err.log",
                           "Library/Logs/Other/app.log", "Library/Logs/old.log"}) {
    tree.file(name, 40 * kDay);
  }
  tree.age("Library/Logs/Other", 40 * kDay);
  const std::string logs = home.path() + "/Library/Logs";
  const std::string kRules = R"([{"name": "old", "timeValue": 30, "action": "delete"}])";
  watch({logs}, kRules, {"old"});
  Api api;
  test::Called called = test::call(api, "run_rules", {logs, kRules});
  EXPECT_EQ(called.result.kind, CallResult::Kind::kAnswered) << called.result.error;
  EXPECT_EQ(answer_of(called).array_items().size(), 2u) << called.result.value.dump();
  EXPECT_FALSE(tree.exists("Library/Logs/Other"));
  EXPECT_FALSE(tree.exists("Library/Logs/old.log"));
  EXPECT_TRUE(tree.exists("Library/Logs/tarnwick_out.log"));
  EXPECT_TRUE(tree.exists("Library/Logs/tarnwick_err.log"));
  // Nor by a confirmation or delete_items, whatever the page sends.
  test::Called deleted =
      test::call(api, "delete_items", {Json(JsonArray{logs + "/tarnwick_out.log"}).dump()});
  EXPECT_EQ(deleted.result.value, Json(false));
  EXPECT_EQ(deleted.out, "Failed to delete " + logs + "/tarnwick_out.log: " + logs +
                             "/tarnwick_out.log: one of Quillmere's own files; nothing was "
                             "removed\n");
  EXPECT_TRUE(tree.exists("Library/Logs/tarnwick_out.log"));
}

// --- watched folders inside watched folders ---

// The outer folder's rules judge what lies in the inner watched folder one
// entry at a time and never take the inner folder whole, in a run and in a
// confirmation of a record listed before the inner folder was watched.
TEST(GateTest, AWatchedFolderInsideAnotherIsNeverTakenWhole) {
  test::ScopedHome home;
  test::TempTree tree;
  tree.file("outer/old.txt", 40 * kDay);
  tree.file("outer/inner/old.log", 40 * kDay);
  tree.age("outer/inner", 40 * kDay);
  tree.file("outer/listed/old.log", 40 * kDay);
  tree.age("outer/listed", 40 * kDay);
  const std::string outer = tree.path("outer");
  const std::string kRules =
      R"([{"name": "gone", "namePattern": "*.txt", "timeValue": 30, "action": "trash"},
          {"name": "old", "timeValue": 30, "action": "confirm_delete"}])";
  Api api;
  // Listed while only the outer folder was watched.
  watch({outer}, kRules, {"gone", "old"});
  Json listed;
  Json first_run = answer_of(test::call(api, "run_rules", {outer, kRules}));
  for (const Json& r : first_run.array_items()) {
    if (r["name"] == Json("listed")) listed = r;
  }
  ASSERT_EQ(listed["type"], Json("folder")) << listed.dump();
  // Then the folder it held is watched too.
  watch({outer, tree.path("outer/listed"), tree.path("outer/inner")}, kRules, {"gone", "old"});

  test::Called run = test::call(api, "run_rules_measured", {outer, kRules});
  std::map<std::string, std::string> statuses;
  Json records = answer_of(run);
  for (const Json& r : records.array_items()) {
    statuses[r["name"].string_value()] = r["status"].string_value();
  }
  // (old.txt went to the Trash with the first run.)
  EXPECT_EQ(statuses, (std::map<std::string, std::string>{{"inner/old.log", "pending"},
                                                          {"listed/old.log", "pending"}}))
      << run.result.value.dump();

  for (const char* mode : {"trash", "delete"}) {
    test::Called confirmed =
        test::call(api, "confirm_deletions_to", {outer, Json(JsonArray{listed}).dump(), mode});
    ASSERT_EQ(answer_of(confirmed).array_items().size(), 1u) << mode;
    EXPECT_EQ(answer_of(confirmed)[0]["outcome"], Json("failed")) << mode << confirmed.out;
    EXPECT_NE(answer_of(confirmed)[0]["reason"].string_value().find("a folder you watch"),
              std::string::npos)
        << answer_of(confirmed).dump();
  }
  EXPECT_TRUE(tree.exists("outer/listed/old.log"));
  EXPECT_TRUE(tree.exists("outer/inner/old.log"));
  EXPECT_FALSE(tree.exists("outer/old.txt"));
}

// --- delete_items ---

// Only entries inside a watched folder, each recorded in the history;
// anything else is refused with a message, and nothing outside is touched.
TEST(GateTest, DeleteItemsTakesOnlyEntriesOfAWatchedFolder) {
  test::ScopedHome home;
  test::TempTree tree;
  tree.file("w/a.txt", 0, "abc");
  tree.file("w/sub/b.txt");
  tree.file("outside/private.txt");
  watch({tree.path("w")}, "[]", {});
  Api api;
  test::Called called =
      test::call(api, "delete_items",
                 {Json(JsonArray{tree.path("w/a.txt"), tree.path("outside/private.txt"),
                                 tree.path("w"), tree.path("w/sub")})
                      .dump()});
  EXPECT_EQ(called.result.value, Json(false));
  EXPECT_EQ(called.out, "Failed to delete " + tree.path("outside/private.txt") +
                            ": not inside a folder you watch; nothing was removed\n"
                            "Failed to delete " +
                            tree.path("w") +
                            ": not inside a folder you watch; nothing was removed\n");
  EXPECT_FALSE(tree.exists("w/a.txt"));
  EXPECT_FALSE(tree.exists("w/sub"));
  EXPECT_TRUE(tree.exists("w"));
  EXPECT_TRUE(tree.exists("outside/private.txt"));
  JsonArray history = core::read_history();
  ASSERT_EQ(history.size(), 2u) << Json(history).dump();
  EXPECT_EQ(history[0]["path"], Json(tree.path("w/a.txt")));
  EXPECT_EQ(history[0]["outcome"], Json("deleted"));
  EXPECT_EQ(history[0]["size"], Json(3));
  EXPECT_EQ(history[1]["path"], Json(tree.path("w/sub")));
  EXPECT_EQ(history[1]["folder"], Json(tree.path("w")));
  EXPECT_EQ(history[0]["run"], history[1]["run"]);
}

// An unprivileged user who can write only inside the watched folder keeps
// swapping a folder above the confirmed entry for a link to a folder of
// root's own outside, while delete_items, run by root, removes the entry:
// whatever the timing, nothing outside is removed.
TEST(GateTest, DeleteItemsNeverFollowsAFolderSwappedByAnotherUser) {
  constexpr int kRounds = 500;
  test::ScopedHome home;
  test::TempTree tree;
  const std::string watched = tree.path("w");
  const std::string outside = tree.path("outside");
  tree.file("outside/a/b/target", 0, "root's own");
  tree.file("outside/a/b/other", 0, "root's own");
  ::chmod(outside.c_str(), 0700);
  tree.dir("w");
  test::give_to_unprivileged(watched);
  ::chmod(tree.root().c_str(), 0755);
  watch({watched}, "[]", {});
  const std::string target = watched + "/a/b/target";
  const std::string paths = Json(JsonArray{target}).dump();
  int removed_inside = 0;
  for (int round = 0; round < kRounds; ++round) {
    tree.file("w/a/b/target");
    test::give_to_unprivileged(watched);
    pid_t swapper = ::fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
      if (::setgroups(0, nullptr) != 0 ||
          ::setresgid(test::kUnprivilegedId, test::kUnprivilegedId, test::kUnprivilegedId) != 0 ||
          ::setresuid(test::kUnprivilegedId, test::kUnprivilegedId, test::kUnprivilegedId) != 0) {
        ::_exit(1);
      }
      const std::string a = watched + "/a";
      const std::string aside = watched + "/aside";
      for (;;) {
        if (::rename(a.c_str(), aside.c_str()) == 0) {
          ::symlink((outside + "/a").c_str(), a.c_str());
          ::unlink(a.c_str());
          ::rename(aside.c_str(), a.c_str());
        }
      }
    }
    Api api;
    test::Called called = test::call(api, "delete_items", {paths});
    ::kill(swapper, SIGKILL);
    ::waitpid(swapper, nullptr, 0);
    ASSERT_TRUE(tree.exists("outside/a/b/target")) << "round " << round << ": " << called.out;
    ASSERT_TRUE(tree.exists("outside/a/b/other")) << "round " << round;
    if (!tree.exists("w/a/b/target") && !tree.exists("w/aside/b/target")) ++removed_inside;
    // Put the folder back where the swapper left it.
    struct stat status;
    if (::lstat((watched + "/a").c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
      ::unlink((watched + "/a").c_str());
    }
    ::rename((watched + "/aside").c_str(), (watched + "/a").c_str());
  }
  std::printf("%d of %d confirmed entries removed under the swapping, nothing outside\n",
              removed_inside, kRounds);
  EXPECT_TRUE(tree.exists("outside/a/b/target"));
}

// --- the identity of what was listed ---

// A process that confirms `listed` (moving to the Trash) of the watched
// folder `folder` as soon as a byte arrives on `go`, and writes its answer
// to the pipe it returns.
struct Confirmation {
  pid_t pid;
  int answer;
};
Confirmation confirm_when_told(int go, const std::string& folder, const std::string& listed) {
  int answer[2];
  if (::pipe(answer) != 0) return {-1, -1};
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(answer[0]);
    char byte = 0;
    (void)!::read(go, &byte, 1);
    Api api;
    std::string text;
    test::capture_stdout(
        [&] { text = api.confirm_deletions_to(folder, listed, Json("trash")).dump(); });
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = ::write(answer[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(answer[1]);
  return {pid, answer[0]};
}

std::string read_all_of(int fd) {
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// Two processes confirm the same entries at once (two windows, or a window
// and a script): each entry goes to the Trash once, and every answer says
// what became of it: nothing changed in between, so the process that finds
// an entry taken by the other answers "gone", never "changed", and the
// Trash holds exactly the entries answered "trashed".
TEST(GateTest, TwoConfirmationsOfTheSameEntriesAnswerTruly) {
  constexpr int kEntries = 2000;
  test::ScopedHome home;
  test::TempTree tree;
  for (int i = 0; i < kEntries; ++i) tree.file("w/entry-" + std::to_string(i), 40 * kDay);
  const std::string kRules = R"([{"name": "old", "timeValue": 30, "action": "confirm_delete"}])";
  const std::string folder = tree.path("w");
  watch({folder}, kRules, {"old"});
  Api api;
  std::string listed = answer_of(test::call(api, "run_rules", {folder, kRules})).dump();
  ASSERT_EQ(test::parse_json(listed).array_items().size(), static_cast<std::size_t>(kEntries));

  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  Confirmation first = confirm_when_told(go[0], folder, listed);
  Confirmation second = confirm_when_told(go[0], folder, listed);
  ASSERT_GT(first.pid, 0);
  ASSERT_GT(second.pid, 0);
  ASSERT_EQ(::write(go[1], "gg", 2), 2);
  Json answers[2] = {test::parse_json(read_all_of(first.answer)),
                     test::parse_json(read_all_of(second.answer))};
  ::waitpid(first.pid, nullptr, 0);
  ::waitpid(second.pid, nullptr, 0);
  ::close(go[0]);
  ::close(go[1]);

  std::map<std::string, std::string> outcomes;  // path -> "outcome outcome"
  int trashed = 0;
  for (const Json& answer : answers) {
    ASSERT_EQ(answer.array_items().size(), static_cast<std::size_t>(kEntries));
    for (const Json& o : answer.array_items()) {
      std::string& both = outcomes[o["path"].string_value()];
      both += (both.empty() ? "" : " ") + o["outcome"].string_value();
      if (o["outcome"] == Json("trashed")) ++trashed;
    }
  }
  std::map<std::string, int> kinds;
  for (auto& [path, both] : outcomes) {
    ++kinds[both == "gone trashed" ? "trashed gone" : both];
  }
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"trashed gone", kEntries}}));
  EXPECT_EQ(trashed, kEntries);
  EXPECT_EQ(test::names_in(home.path() + "/.local/share/Trash/files").size(),
            static_cast<std::size_t>(kEntries));
  EXPECT_EQ(test::names_in(folder).size(), 0u);
  int recorded = 0;
  for (const Json& entry : core::read_history()) recorded += entry["outcome"] == Json("trashed");
  EXPECT_EQ(recorded, kEntries);
}

// --- sizes ---

// A preview's and a measured run's folder size stop at a bind mount of the
// same disk, as the removal does.
TEST(GateTest, SizesStopAtAnotherMountOfTheSameDisk) {
  test::ScopedHome home;
  test::TempTree tree;
  tree.file("outside/big", 40 * kDay, std::string(65536, 'x'));
  tree.age("outside", 40 * kDay);
  tree.file("w/old/a.txt", 40 * kDay, "12345");
  tree.dir("w/old/mnt", 40 * kDay);
  tree.age("w/old", 40 * kDay);
  const std::string kRules = R"([{"name": "old", "timeValue": 30}])";
  watch({tree.path("w")}, kRules, {"old"});
  std::string result = test::run_with_bind_mount(tree.path("outside"), tree.path("w/old/mnt"), [&] {
    Api api;
    std::string sizes;
    for (const char* operation : {"preview_rules", "run_rules_measured"}) {
      test::Called called = test::call(api, operation, {tree.path("w"), kRules});
      sizes += std::string(operation) + " " + answer_of(called)[0]["name"].string_value() + " " +
               answer_of(called)[0]["size"].dump() + "\n";
    }
    return sizes;
  });
  if (result.starts_with("skip: ")) GTEST_SKIP() << result;
  // The folder's own entry and its file; nothing of what is mounted in it.
  struct stat old_status;
  ASSERT_EQ(::lstat(tree.path("w/old").c_str(), &old_status), 0);
  std::string size = std::to_string(old_status.st_size + 5);
  EXPECT_EQ(result, "preview_rules old " + size + "\nrun_rules_measured old " + size + "\n");
}

}  // namespace
}  // namespace quillmere

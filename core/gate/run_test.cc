#include "core/gate/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "core/fs/platform.h"
#include "core/rules/scan.h"
#include "core/store/history.h"
#include "core/store/state_file.h"
#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

using test::kDay;
using test::TempTree;

std::string with_root(const TempTree& tree, std::string text) {
  for (std::size_t at; (at = text.find("{root}")) != std::string::npos;) {
    text.replace(at, 6, tree.root());
  }
  return text;
}

// A match record as a scan makes it, for the entry at `relative` in `tree`.
Json match(const TempTree& tree, const char* relative, const char* type, Json action) {
  return Json(JsonObject{{"path", tree.path(relative)},
                         {"name", relative},
                         {"type", type},
                         {"rule", "r"},
                         {"action", std::move(action)}});
}

// The identity of the entry at `path` now (a link not followed), as a scan
// that read it would carry it; none when nothing can be read there.
std::optional<EntryIdentity> identity_of(const std::string& path) {
  EntryStatus status;
  if (!read_entry_status(AT_FDCWD, path.c_str(), false, &status)) return std::nullopt;
  return status.identity;
}

// Compact matches of the entries at `relative` of `tree` under rules named
// "r" with `actions`, each with the identity of what stands there now; the
// rules live in `rules`.
std::vector<Match> matches_for(const TempTree& tree, const std::vector<const char*>& relatives,
                               const std::vector<const char*>& types,
                               const std::vector<Json>& actions, std::deque<Json>* rules) {
  std::vector<Match> matches;
  for (std::size_t i = 0; i < relatives.size(); ++i) {
    rules->push_back(Json(JsonObject{{"name", "r"}, {"action", actions[i]}}));
    std::string path = tree.path(relatives[i]);
    matches.push_back({path, tree.root().size() + 1, &rules->back(),
                       std::string(types[i]) == "folder", identity_of(path)});
  }
  return matches;
}

// What a run printed, without the background's time prefixes.
std::vector<std::string> printed_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    lines.push_back(test::regex_erase(out.substr(at, end - at), R"(^\[[^\]]*\] )"));
    at = end + 1;
  }
  return lines;
}

struct Wanted {
  const char* entry;  // relative path of the match
  const char* type;
  Json action;
  const char* status;
};

struct Case {
  const char* name;
  std::function<void(TempTree&)> make;
  std::vector<Wanted> matches;
  std::vector<std::string> calls;  // callbacks in order, "{root}" for the root
  std::vector<const char*> gone;
  std::vector<const char*> kept;
};

const Case kCases[] = {
    {"empty match list", [](TempTree&) {}, {}, {}, {}, {}},
    {"status of each action; other spellings only listed",
     [](TempTree& t) {
       for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"}) t.file(name, kDay);
     },
     {{"a", "file", "delete", "deleted"},
      {"b", "file", "confirm_delete", "pending"},
      {"c", "file", "keep", "keep"},
      {"d", "file", "list", "listed"},
      {"e", "file", nullptr, "listed"},
      {"f", "file", "Delete", "listed"},
      {"g", "file", "DELETE", "listed"},
      {"h", "file", 1, "listed"}},
     {"Background deleted: {root}/a"},
     {"a"},
     {"b", "c", "d", "e", "f", "g", "h"}},
    {"first removal failing, the second still processed",
     [](TempTree& t) { t.file("x"); },
     {{"gone", "file", "delete", "failed"}, {"x", "file", "delete", "deleted"}},
     {"Background deletion error for {root}/gone: unlinkat({root}/gone): No such file or directory",
      "Background deleted: {root}/x"},
     {"x"},
     {}},
    {"folder match that is a link to a folder removes the link only",
     [](TempTree& t) {
       t.file("real/x");
       t.link("link", "real");
     },
     {{"link", "folder", "delete", "deleted"}},
     {"Background deleted: {root}/link"},
     {"link"},
     {"real/x"}},
    {"file match that is a link removes the link only",
     [](TempTree& t) {
       t.file("target");
       t.link("link", "target");
     },
     {{"link", "file", "delete", "deleted"}},
     {"Background deleted: {root}/link"},
     {"link"},
     {"target"}},
    {"folder holding a fresh hidden file goes with it",
     [](TempTree& t) {
       t.file("old/x", 10 * kDay);
       t.file("old/.fresh", 0);
       t.age("old", 10 * kDay);
     },
     {{"old", "folder", "delete", "deleted"}},
     {"Background deleted: {root}/old"},
     {"old"},
     {}},
    {"nothing is removed through a link on the way",
     [](TempTree& t) {
       t.file("real/sub/x");
       t.file("real/y");
       t.link("linked", "real");
     },
     {{"linked/sub", "folder", "delete", "failed"}, {"linked/y", "file", "delete", "failed"}},
     {"Background deletion error for {root}/linked/sub: {root}/linked: no longer a folder (a link "
      "or a file stands "
      "there); nothing removed",
      "Background deletion error for {root}/linked/y: {root}/linked: no longer a folder (a link or "
      "a file stands "
      "there); nothing removed"},
     {},
     {"linked", "real/sub/x", "real/y"}},
    {"a name that leads out of the folder is refused",
     [](TempTree& t) { t.file("x"); },
     {{"sub/../x", "file", "delete", "failed"}},
     {"Background deletion error for {root}/sub/../x: {root}/sub/../x: not an entry inside the "
      "watched folder"},
     {},
     {"x"}},
    {"vanished folder fails",
     [](TempTree&) {},
     {{"gone", "folder", "delete", "failed"}},
     {"Background deletion error for {root}/gone: unlinkat({root}/gone): No such file or "
      "directory"},
     {},
     {}},
    {"file that is now a folder fails and stays",
     [](TempTree& t) { t.file("d/x"); },
     {{"d", "file", "delete", "failed"}},
     {"Background deletion error for {root}/d: unlinkat({root}/d): Is a directory"},
     {},
     {"d/x"}},
    {"folder that is now a file fails and stays",
     [](TempTree& t) { t.file("f"); },
     {{"f", "folder", "delete", "failed"}},
     {"Background deletion error for {root}/f: opendir({root}/f): Not a directory"},
     {},
     {"f"}},
    {"trash moves to the Trash, never through a link on the way",
     [](TempTree& t) {
       t.file("old/x");
       t.file("real/y");
       t.link("linked", "real");
     },
     {{"old", "folder", "trash", "trashed"},
      {"linked/y", "file", "trash", "failed"},
      {"gone", "file", "trash", "failed"}},
     {"Background moved to Trash: {root}/old",
      "Background could not move to Trash {root}/linked/y: {root}/linked: no longer a folder (a "
      "link or "
      "a file stands "
      "there); nothing removed",
      "Background could not move to Trash {root}/gone: rename({root}/gone): No such file or "
      "directory"},
     {"old"},
     {"linked", "real/y"}},
};

// Each action on matches as a scan gives them (the entries changed since
// in some cases), acted on by the run's one act step, with what the
// background prints for each.
TEST(ActOnMatches, Cases) {
  test::ScopedHome home;  // the Trash and the history
  for (const Case& c : kCases) {
    TempTree tree;
    c.make(tree);
    std::vector<const char*> relatives;
    std::vector<const char*> types;
    std::vector<Json> actions;
    for (const Wanted& w : c.matches) {
      relatives.push_back(w.entry);
      types.push_back(w.type);
      actions.push_back(w.action);
    }
    std::deque<Json> rules;
    std::vector<Match> matches = matches_for(tree, relatives, types, actions, &rules);
    Gate gate = Gate::open();
    std::string text;
    std::string out = test::capture_stdout([&] {
      text = act_on_matches(gate, tree.root(), std::move(matches), nullptr, new_run_id(),
                            Runner::kBackground);
    });
    Json results = test::parse_json(text);

    ASSERT_EQ(results.array_items().size(), c.matches.size()) << c.name;
    for (std::size_t i = 0; i < c.matches.size(); ++i) {
      const Wanted& w = c.matches[i];
      // The match's members in order, then the status and the identity.
      Json wanted = match(tree, w.entry, w.type, w.action);
      wanted.set("status", w.status);
      std::optional<EntryIdentity> identity = identity_of(tree.path(w.entry));
      wanted.set("identity", identity && std::string(w.status) != "deleted" &&
                                     std::string(w.status) != "trashed"
                                 ? Json(identity_text(*identity))
                                 : results[i]["identity"]);
      // A failure says why, as its message does.
      if (std::string(w.status) == "failed") {
        EXPECT_TRUE(results[i]["reason"].is_string()) << c.name << ": " << w.entry;
        wanted.set("reason", results[i]["reason"]);
      }
      EXPECT_EQ(results[i].dump(), wanted.dump()) << c.name << ": " << w.entry;
    }
    std::vector<std::string> wanted_calls;
    for (const std::string& call : c.calls) wanted_calls.push_back(with_root(tree, call));
    EXPECT_EQ(out.empty() ? std::vector<std::string>{} : printed_lines(out), wanted_calls)
        << c.name;
    for (const char* entry : c.gone) EXPECT_FALSE(tree.exists(entry)) << c.name << ": " << entry;
    for (const char* entry : c.kept) EXPECT_TRUE(tree.exists(entry)) << c.name << ": " << entry;
  }
  // Every trashed entry has its .trashinfo.
  for (const Json& entry : read_history()) {
    if (entry["outcome"] != Json("trashed")) continue;
    EXPECT_TRUE(test::read_file(entry["trash"]["info"].string_value()).starts_with("[Trash Info]"))
        << entry.dump();
  }
}

// A record carries its members in this order, the rule's action as the
// rule has it ("list" for none).
TEST(ActOnMatches, RecordMembersInOrder) {
  test::ScopedHome home;
  TempTree tree;
  tree.file("n");
  tree.file("q");
  std::deque<Json> rules;
  rules.push_back(Json(JsonObject{{"extra", 1}, {"action", "list"}, {"name", "r"}}));
  rules.push_back(Json(JsonObject{{"name", "r"}}));
  std::vector<Match> matches{{tree.path("n"), tree.root().size() + 1, &rules[0], false, {}},
                             {tree.path("q"), tree.root().size() + 1, &rules[1], false, {}}};
  Gate gate = Gate::open();
  std::string text =
      act_on_matches(gate, tree.root(), std::move(matches), nullptr, "run", Runner::kPage);
  EXPECT_EQ(text, with_root(tree, R"([{"path": "{root}/n", "name": "n", "type": "file", )"
                                  R"("rule": "r", "action": "list", "status": "listed", )"
                                  R"("identity": null}, )"
                                  R"({"path": "{root}/q", "name": "q", "type": "file", )"
                                  R"("rule": "r", "action": "list", "status": "listed", )"
                                  R"("identity": null}])"));
}

// The table form holds the records of the objects form, member for member:
// every action's status, a folder, a name that is not UTF-8, a failure with
// its reason, and a match named from another folder than the first's,
// which carries its own path. Its rows come in the order of their names,
// either case alike and numbers by their value.
TEST(ActOnMatches, TheTableHoldsTheSameRecords) {
  test::ScopedHome home;
  TempTree tree;
  for (const char* name : {"c", "File10", "a", "file9", "bad\xff", "B", "sub/x"}) {
    tree.file(name, kDay);
  }
  std::vector<std::string> texts;
  for (RecordForm form : {RecordForm::kObjects, RecordForm::kTable}) {
    std::deque<Json> rules;
    std::vector<Match> matches = matches_for(
        tree, {"c", "File10", "a", "file9", "bad\xff", "B", "sub", "gone"},
        {"file", "file", "file", "file", "file", "file", "folder", "file"},
        {"confirm_delete", "keep", nullptr, "list", "list", "list", "list", "delete"}, &rules);
    matches.push_back({tree.path("sub/x"), tree.path("sub").size() + 1, &rules[0], false,
                       identity_of(tree.path("sub/x"))});
    std::vector<EntryFacts> facts(matches.size());
    Gate gate = Gate::open();
    test::capture_stdout([&] {
      texts.push_back(act_on_matches(gate, tree.root(), std::move(matches), &facts, "run",
                                     Runner::kPage, form));
    });
  }
  JsonArray objects = test::parse_json(texts[0]).array_items();
  Json table = test::parse_json(texts[1]);
  JsonArray rows = test::records_of_table(table, true);
  std::vector<std::string> names;
  for (const Json& r : rows) names.push_back(r["name"].string_value());
  const std::string bad = test::parse_json(R"("bad\udcff")").string_value();
  EXPECT_EQ(names,
            (std::vector<std::string>{"a", "B", bad, "c", "file9", "File10", "gone", "sub", "x"}));
  ASSERT_EQ(objects.size(), 9u) << texts[0];
  EXPECT_EQ(objects[7]["status"], Json("failed"));
  auto by_path = [](const Json& a, const Json& b) { return a["path"].dump() < b["path"].dump(); };
  std::sort(objects.begin(), objects.end(), by_path);
  std::sort(rows.begin(), rows.end(), by_path);
  EXPECT_EQ(Json(rows).dump(), Json(objects).dump()) << texts[1];
  EXPECT_EQ(table["base"], Json(tree.root() + "/"));
  EXPECT_EQ(table["rows"][0].array_items().size(), 7u) << "no reason or path: left out";
  EXPECT_EQ(table["count"], Json(9));
  EXPECT_LT(texts[1].find("\"rules\": ["), texts[1].find("\"rows\": [")) << "the rows come last";
  EXPECT_NE(texts[1].find("bad\\udcff"), std::string::npos) << texts[1];
  EXPECT_TRUE(tree.exists("a") && tree.exists("sub/x"));

  Gate gate = Gate::open();
  EXPECT_EQ(
      act_on_matches(gate, tree.root(), {}, nullptr, "run", Runner::kPage, RecordForm::kTable),
      R"({"base": "", "statuses": ["pending", "keep", "listed", "deleted", "trashed", )"
      R"("changed", "failed"], "rules": [], "count": 0, "rows": []})");
}

// A failure for want of permission, as an ordinary user meets it even when
// the tests run as root; the next match is still removed.
TEST(ActOnMatches, PermissionDeniedDoesNotStopTheRest) {
  test::ScopedHome home;
  TempTree tree;
  tree.file("locked/f");
  tree.file("locked_folder/sub/x");
  tree.file("free/g");
  test::give_to_unprivileged(tree.root());
  test::give_to_unprivileged(home.path());
  ::chmod(tree.path("locked").c_str(), 0555);
  ::chmod(tree.path("locked_folder").c_str(), 0555);
  std::string text = test::run_in_child(
      [&] {
        std::deque<Json> rules;
        std::vector<Match> matches =
            matches_for(tree, {"locked/f", "locked_folder/sub", "free/g"},
                        {"file", "folder", "file"}, {"delete", "delete", "delete"}, &rules);
        Gate gate = Gate::open();
        std::string answer;
        std::string calls = test::capture_stdout([&] {
          answer =
              act_on_matches(gate, tree.root(), std::move(matches), nullptr, "run", Runner::kPage);
        });
        Json results = test::parse_json(answer);
        for (const Json& r : results.array_items()) {
          calls += r["status"].string_value() + "\n";
        }
        return calls;
      },
      /*unprivileged=*/true);
  EXPECT_EQ(text, with_root(tree,
                            "Error directly deleting {root}/locked/f: unlinkat({root}/locked/f): "
                            "Permission denied\n"
                            "Error directly deleting {root}/locked_folder/sub: "
                            "unlinkat({root}/locked_folder/sub): Permission denied\n"
                            "failed\nfailed\ndeleted\n"));
  EXPECT_TRUE(tree.exists("locked/f"));
  EXPECT_TRUE(tree.exists("locked_folder/sub"));
  EXPECT_FALSE(tree.exists("locked_folder/sub/x"));  // its content went before the failure
  EXPECT_FALSE(tree.exists("free/g"));
}

// The run's text is the scan's records with their statuses and identities,
// byte for byte as the JSON writer writes them (odd names, rules of every
// action, folders), and the background report holds the same records, the
// bytes of names that are not UTF-8 as U+FFFD.
TEST(RunRules, TextAndReportHoldTheScansRecords) {
  test::ScopedHome home;
  TempTree tree;
  for (const char* name :
       {"a.log", "tab\there.log", "bad\xff.log", "quote\".keep", "\xc3\xa9t\xc3\xa9.ask"}) {
    tree.file(name, 3 * kDay);
    tree.file(std::string("sub/") + name, 3 * kDay);
  }
  tree.file("sub/fresh.txt");
  tree.file("whole/x.log", 3 * kDay);
  tree.age("whole", 3 * kDay);
  std::string error;
  Json rules = Json::parse(R"([{"name": "keep", "namePattern": "*.keep", "action": "keep"},
                               {"name": "ask", "namePattern": "*.ask", "action": "confirm_delete"},
                               {"name": "logs", "namePattern": "*.log", "action": null},
                               {"name": 7, "timeValue": 2}])",
                           &error);
  ASSERT_EQ(error, "");
  Gate gate = Gate::open();
  for (const std::string& root : {tree.root(), tree.root() + "/"}) {
    JsonArray expected = test::scan_records(root, rules);
    for (Json& record : expected) {
      const Json& action = record["action"];
      record.set("status", action == Json("keep")             ? "keep"
                           : action == Json("confirm_delete") ? "pending"
                                                              : "listed");
      record.set("identity", identity_text(*identity_of(record["path"].string_value())));
    }
    std::string text = run_rules_as_text(gate, root, rules, "run", Runner::kPage, false);
    EXPECT_EQ(text, Json(expected).dump_escaping_bytes()) << root;
    EXPECT_NE(text.find("bad\\udcff.log"), std::string::npos) << text;
    JsonArray report = run_rules_for_report(gate, root, rules, "run");
    EXPECT_EQ(Json(report).dump(), Json(expected).dump()) << root;
    EXPECT_NE(Json(report).dump().find("bad\xEF\xBF\xBD.log"), std::string::npos);
  }
  EXPECT_EQ(act_on_matches(gate, tree.root(), {}, nullptr, "run", Runner::kPage), "[]");
}

// A run writes the records of scan_folder_compact's list exactly as those of
// scan_folder's matches, in every form, measured or not: names that are not
// UTF-8, folders, a folder taken whole, an entry gone before the action
// (failed, with its reason), a rule that fails in a folder between records
// (its message printed once), a download still being written that a rule
// would delete (never touched); each measured record carries its own
// entry's size.
TEST(ActOnMatches, TheCompactListWritesTheSameRecords) {
  struct Case {
    const char* name;
    RecordForm form;
    bool measured;
  };
  const Case kCases[] = {
      {"objects", RecordForm::kObjects, false},
      {"objects, measured", RecordForm::kObjects, true},
      {"table, measured", RecordForm::kTable, true},
  };
  test::ScopedHome home;
  TempTree tree;
  tree.file("a.log", 3 * kDay, "1");
  tree.file("bad\xff.log", 3 * kDay, "22");
  tree.file("m/b.log", 3 * kDay, "333");
  tree.file("m/x.tmp", 3 * kDay, "4444");
  tree.file("m/y.log", 3 * kDay, "55555");
  tree.file("whole/c.dat", 3 * kDay, "666666");
  tree.age("whole", 3 * kDay);
  tree.file("z.log", 3 * kDay, "7777777");
  tree.file("zz.log", 3 * kDay, "88888888");
  tree.file("zz.part", 0, "999999999");
  FolderScan folder;
  folder.report_downloading = true;
  std::string error;
  Json rules = Json::parse(R"([{"name": "gone", "namePattern": "zz*", "action": "delete"},
                               {"name": "logs", "namePattern": "*.log"},
                               {"namePattern": "*.tmp"},
                               {"name": "old", "timeValue": 2, "action": "confirm_delete"}])",
                           &error);
  ASSERT_EQ(error, "");
  for (const Case& c : kCases) {
    std::vector<EntryFacts> facts;
    std::vector<EntryFacts> compact_facts;
    std::vector<Match> matches;
    MatchList compact;
    std::string printed = test::capture_stdout([&] {
      matches =
          scan_folder(tree.root(), rules, nullptr, c.measured ? &facts : nullptr, nullptr, &folder);
      compact = scan_folder_compact(tree.root(), rules, nullptr,
                                    c.measured ? &compact_facts : nullptr, nullptr, &folder);
    });
    EXPECT_EQ(printed, with_root(tree,
                                 "Error evaluating folder {root}/m: rule has no name\n"
                                 "Error evaluating folder {root}/m: rule has no name\n"))
        << c.name;
    ASSERT_EQ(compact.size(), matches.size()) << c.name;
    // Gone before the action: the deletion fails on both alike.
    ASSERT_EQ(::unlink(tree.path("zz.log").c_str()), 0);
    std::vector<std::string> texts;
    Gate gate = Gate::open();
    test::capture_stdout([&] {
      texts.push_back(act_on_matches(gate, tree.root(), std::move(matches),
                                     c.measured ? &facts : nullptr, "run", Runner::kPage, c.form));
      texts.push_back(act_on_matches(gate, tree.root(), rules, std::move(compact),
                                     c.measured ? &compact_facts : nullptr, "run", Runner::kPage,
                                     c.form));
    });
    EXPECT_EQ(texts[1], texts[0]) << c.name;
    JsonArray records = c.form == RecordForm::kTable
                            ? test::records_of_table(test::parse_json(texts[1]), true)
                            : test::parse_json(texts[1]).array_items();
    std::vector<std::string> described;
    for (const Json& record : records) {
      std::string size = record["size"].is_number()
                             ? std::to_string(static_cast<long>(record["size"].number_value()))
                             : "-";
      described.push_back(record["name"].string_value() + " " + record["status"].string_value() +
                          " " + size);
    }
    std::sort(described.begin(), described.end());
    const std::string bad = test::parse_json(R"("bad\udcff.log")").string_value();
    struct stat whole;
    ASSERT_EQ(::lstat(tree.path("whole").c_str(), &whole), 0);
    std::vector<std::string> expected = {
        "a.log listed 1",       bad + " listed 2",
        "m/b.log listed 3",     "whole pending " + std::to_string(whole.st_size + 6),
        "z.log listed 7",       "zz.log failed 8",
        "zz.part downloading -"};
    if (!c.measured) {
      for (std::string& line : expected) line = line.substr(0, line.rfind(' ')) + " -";
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(described, expected) << c.name << "\n" << texts[1];
    EXPECT_EQ(test::read_file(tree.path("zz.part")), "999999999") << c.name;
    tree.file("zz.log", 3 * kDay, "88888888");
  }
}

// No move goes unrecorded: when the history cannot take a record (its lock
// held by another process, or a full disk, here a file-size limit that the
// history reaches after a few records), the run stops acting and says why,
// and every move or deletion made has its whole record. A move whose record
// failed is moved back; a deletion is begun only when the history has room
// for its record; entries after it are not touched.
TEST(RunRules, StopsActingWhenTheHistoryCannotTakeARecord) {
  struct Case {
    const char* name;
    const char* action;
    bool lock_held;  // else the history may grow by about three records
  };
  const Case kCases[] = {
      {"trash, the history locked elsewhere", "trash", true},
      {"delete, the history locked elsewhere", "delete", true},
      {"trash, a full disk", "trash", false},
      {"delete, a full disk", "delete", false},
  };
  constexpr int kEntries = 20;
  const std::string kStopped = "not done: the history could not take a record (";
  for (const Case& c : kCases) {
    test::ScopedHome home;
    TempTree tree;
    for (int i = 0; i < kEntries; ++i) tree.file("w/" + std::to_string(100 + i) + ".tmp");
    Json rules =
        test::parse_json(std::string(R"([{"name": "tmp", "namePattern": "*.tmp", "action": ")") +
                         c.action + R"("}])");
    record_action("before", "/x", "/x/y", "r", "deleted", Json(1), nullptr);
    sync_history();
    const off_t history_size = test::read_file(history_file()).size();
    set_lock_wait_for_testing(std::chrono::milliseconds(200));
    int holder = -1;
    if (c.lock_held) {
      holder = ::open(history_file().c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(holder, 0) << c.name;
      ASSERT_EQ(::flock(holder, LOCK_EX), 0) << c.name;
    }
    std::string text = test::run_in_child([&] {
      if (!c.lock_held) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{static_cast<rlim_t>(history_size) + 1200, RLIM_INFINITY};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
      }
      Gate gate = Gate::open();
      std::string answer;
      test::capture_stdout([&] {
        answer = run_rules_as_text(gate, tree.path("w"), rules, "run", Runner::kPage, false);
      });
      return answer;
    });
    if (holder >= 0) ::close(holder);
    set_lock_wait_for_testing(kLockWait);
    Json records = test::parse_json(text);
    ASSERT_EQ(records.array_items().size(), static_cast<std::size_t>(kEntries)) << c.name << text;

    // What the answer says, what the disk holds and what the history shows agree.
    int done = 0;
    int stopped = 0;
    for (const Json& record : records.array_items()) {
      const bool there = ::access(record["path"].string_value().c_str(), F_OK) == 0;
      if (record["status"] == Json("failed")) {
        EXPECT_TRUE(there) << c.name << record.dump();
        EXPECT_EQ(record["reason"].string_value().rfind(kStopped, 0), 0u)
            << c.name << record.dump();
        ++stopped;
      } else {
        EXPECT_FALSE(there) << c.name << record.dump();
        EXPECT_EQ(record["status"], Json(std::string(c.action) == "trash" ? "trashed" : "deleted"))
            << c.name;
        EXPECT_EQ(stopped, 0) << c.name << ": nothing is done after the run stopped";
        ++done;
      }
    }
    EXPECT_GT(stopped, 0) << c.name;
    if (c.lock_held) {
      EXPECT_EQ(done, 0) << c.name;
    }
    int recorded = 0;
    for (const Json& entry : read_history()) {
      if (entry["run"] == Json("run")) {
        EXPECT_NE(entry["outcome"], Json("failed")) << c.name << entry.dump();
        ++recorded;
      }
    }
    // A deletion cannot be undone, so none is made that could not be recorded.
    EXPECT_EQ(recorded, done) << c.name;
    std::vector<std::string> in_trash = test::names_in(home.path() + "/.local/share/Trash/files");
    EXPECT_EQ(in_trash.size(),
              std::string(c.action) == "trash" ? static_cast<std::size_t>(done) : 0u)
        << c.name;
    EXPECT_EQ(test::names_in(tree.path("w")).size(), static_cast<std::size_t>(kEntries - done))
        << c.name;
  }
}

// A folder the scan could not read is told beside the records: in a run's
// table, in a preview's, and to a background report; the objects' text
// stays a plain list, and a table without such folders has no member for them.
TEST(RunRules, TablesAndReportsTellTheFoldersNotRead) {
  test::ScopedHome home;
  TempTree tree;
  tree.file("w/o.log", 3 * kDay);
  tree.file("w/locked/a.log", 3 * kDay);
  tree.file("w/open/b.log", 3 * kDay);
  test::give_to_unprivileged(tree.root());
  test::give_to_unprivileged(home.path());
  ::chmod(tree.path("w/locked").c_str(), 0000);
  std::string told = test::run_in_child(
      [&] {
        std::string error;
        Json rules = Json::parse(R"([{"name": "logs", "namePattern": "*.log"}])", &error);
        Gate gate = Gate::open();
        std::string text;
        test::capture_stdout([&] {
          std::string folder = tree.path("w");
          std::vector<UnreadFolder> unread;
          Json run = test::parse_json(run_rules_as_text(gate, folder, rules, "run", Runner::kPage,
                                                        true, RecordForm::kTable, &unread));
          Json preview = test::parse_json(preview_as_table(gate, folder, rules));
          std::string objects = run_rules_as_text(gate, folder, rules, "run", Runner::kPage, false);
          std::vector<UnreadFolder> reported;
          JsonArray report = run_rules_for_report(gate, folder, rules, "run", false, &reported);
          Json open = test::parse_json(run_rules_as_text(gate, tree.path("w/open"), rules, "run",
                                                         Runner::kPage, true, RecordForm::kTable));
          text += "run: " + run["unreadable"].dump() + " " + run["count"].dump() + "\n";
          text += "unread: " + unread.at(0).path + " " + unread.at(0).reason + "\n";
          text += "preview: " + preview["unreadable"].dump() + " " + preview["statuses"].dump() +
                  " " + preview["count"].dump() + "\n";
          text += "objects: " + std::string(objects.starts_with("[{") ? "a list" : objects) + "\n";
          text += "report: " + std::to_string(report.size()) + " " + reported.at(0).path + "\n";
          text += "readable: " + std::string(open.has("unreadable") ? "told" : "none") + "\n";
        });
        return text;
      },
      /*unprivileged=*/true);
  std::string unread = with_root(
      tree,
      R"([{"path": "{root}/w/locked", "reason": "opendir({root}/w/locked): Permission denied"}])");
  EXPECT_EQ(told, with_root(tree, "run: " + unread + " 2\n" +
                                      "unread: {root}/w/locked opendir({root}/w/locked): "
                                      "Permission denied\n"
                                      "preview: " +
                                      unread + R"( ["preview"] 2)" + "\n" +
                                      "objects: a list\nreport: 2 {root}/w/locked\n"
                                      "readable: none\n"));
}

}  // namespace
}  // namespace quillmere::core

/*
 * Checks the match actions against real entries in temporary folders. A table of cases builds a
 * tree, runs its matches through apply_match_actions and compares the result records, the order of
 * the callbacks and what is left on disk. Separate tests cover the members of a record, removals
 * refused for want of permission, and the agreement of the text writer with the record writer.
 * Expected texts hold "{root}" where the temporary folder's path belongs, and with_root fills it
 * in.
 */
#include "core/actions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "core/evaluate.h"
#include "core/test_util.h"

namespace quillmere::core {
namespace {

using test::kDay;
using test::TempTree;

// Puts the tree's path in place of each "{root}", whose 6 characters are the length given to
// replace. The search starts from the front each time, so it ends only if the tree's path does not
// itself contain "{root}".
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

// One match to act on and the status expected for it. The entry serves as the record's relative
// name, and its full path is built from it once the tree exists.
struct Wanted {
  const char* entry;  // relative path of the match
  const char* type;
  Json action;
  const char* status;
};

// One row of the table: make fills an empty tree, the matches are then acted on in order in a
// single call, and the last two lists name entries that must be missing or present afterwards.
struct Case {
  const char* name;
  std::function<void(TempTree&)> make;
  std::vector<Wanted> matches;
  std::vector<std::string> calls;  // callbacks in order, "{root}" for the root
  std::vector<const char*> gone;
  std::vector<const char*> kept;
};

// In an expected "failed" line the text up to the first ": " is the path handed to on_failed, and
// the rest is the error text. That is why a path usually stands there twice.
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
     {"deleted {root}/a"},
     {"a"},
     {"b", "c", "d", "e", "f", "g", "h"}},
    {"first removal failing, the second still processed",
     [](TempTree& t) { t.file("x"); },
     {{"gone", "file", "delete", "failed"}, {"x", "file", "delete", "deleted"}},
     {"failed {root}/gone: unlinkat({root}/gone): No such file or directory", "deleted {root}/x"},
     {"x"},
     {}},
    {"folder match that is a link to a folder removes the link only",
     [](TempTree& t) {
       // The match says "folder" although the entry itself is a link. The link must go while
       // real/x, which it leads to, stays.
       t.file("real/x");
       t.link("link", "real");
     },
     {{"link", "folder", "delete", "deleted"}},
     {"deleted {root}/link"},
     {"link"},
     {"real/x"}},
    {"file match that is a link removes the link only",
     [](TempTree& t) {
       // The same for a link to a file: its target must outlive it.
       t.file("target");
       t.link("link", "target");
     },
     {{"link", "file", "delete", "deleted"}},
     {"deleted {root}/link"},
     {"link"},
     {"target"}},
    {"folder holding a fresh hidden file goes with it",
     [](TempTree& t) {
       // The match covers the folder as a whole, so the age of a single file inside does not hold
       // the removal back. The folder is aged last because adding entries renews its modification
       // time.
       t.file("old/x", 10 * kDay);
       t.file("old/.fresh", 0);
       t.age("old", 10 * kDay);
     },
     {{"old", "folder", "delete", "deleted"}},
     {"deleted {root}/old"},
     {"old"},
     {}},
    {"nothing is removed through a link on the way",
     [](TempTree& t) {
       // Here the link is a parent of the entry, not the entry itself. Following it would delete
       // real/sub or real/y, so both matches must fail and leave everything in place.
       t.file("real/sub/x");
       t.file("real/y");
       t.link("linked", "real");
     },
     {{"linked/sub", "folder", "delete", "failed"}, {"linked/y", "file", "delete", "failed"}},
     {"failed {root}/linked/sub: {root}/linked: no longer a folder (a link or a file stands "
      "there); nothing removed",
      "failed {root}/linked/y: {root}/linked: no longer a folder (a link or a file stands "
      "there); nothing removed"},
     {},
     {"linked", "real/sub/x", "real/y"}},
    {"a name that leads out of the folder is refused",
     [](TempTree& t) { t.file("x"); },
     {{"sub/../x", "file", "delete", "failed"}},
     {"failed {root}/sub/../x: {root}/sub/../x: not an entry inside the watched folder"},
     {},
     {"x"}},
    {"vanished folder fails",
     [](TempTree&) {},
     {{"gone", "folder", "delete", "failed"}},
     {"failed {root}/gone: unlinkat({root}/gone): No such file or directory"},
     {},
     {}},
    {"file that is now a folder fails and stays",
     [](TempTree& t) { t.file("d/x"); },
     {{"d", "file", "delete", "failed"}},
     {"failed {root}/d: unlinkat({root}/d): Is a directory"},
     {},
     {"d/x"}},
    {"folder that is now a file fails and stays",
     [](TempTree& t) { t.file("f"); },
     {{"f", "folder", "delete", "failed"}},
     {"failed {root}/f: opendir({root}/f): Not a directory"},
     {},
     {"f"}},
    {"trash moves to the Trash, never through a link on the way",
     [](TempTree& t) {
       // Three outcomes in one call: a folder that moves, an entry behind a link that is refused,
       // and one that does not exist. The missing one names rename, where a failed delete names
       // unlinkat.
       t.file("old/x");
       t.file("real/y");
       t.link("linked", "real");
     },
     {{"old", "folder", "trash", "trashed"},
      {"linked/y", "file", "trash", "failed"},
      {"gone", "file", "trash", "failed"}},
     {"trashed {root}/old",
      "failed {root}/linked/y: {root}/linked: no longer a folder (a link or a file stands "
      "there); nothing removed",
      "failed {root}/gone: rename({root}/gone): No such file or directory"},
     {"old"},
     {"linked", "real/y"}},
};

TEST(ApplyMatchActions, Cases) {
  test::ScopedHome home;  // the Trash
  for (const Case& c : kCases) {
    // A new tree for each case, so that nothing left by one case can change the next.
    TempTree tree;
    c.make(tree);
    JsonArray matches;
    for (const Wanted& w : c.matches) matches.push_back(match(tree, w.entry, w.type, w.action));
    std::vector<std::string> calls;
    JsonArray results = apply_match_actions(
        tree.root(), matches, [&](const std::string& path) { calls.push_back("deleted " + path); },
        [&](const std::string& path, const std::string& error) {
          calls.push_back("failed " + path + ": " + error);
        },
        [&](const Acted& acted) {
          // on_acted also hears of deleted and failed entries, which the other two callbacks have
          // logged already. Only a trashed entry has this pointer set, so each outcome adds one
          // line to the calls.
          if (acted.trashed == nullptr) return;
          calls.push_back("trashed " + acted.path);
          // Read inside the callback, because the item is gone once the action returns. "[Trash
          // Info]" is the header line that the freedesktop.org Trash format asks for.
          EXPECT_TRUE(test::read_file(acted.trashed->info).starts_with("[Trash Info]")) << c.name;
        });

    // An assertion that ends the test, since the loop below uses the index of a result to look up
    // its match.
    ASSERT_EQ(results.size(), c.matches.size()) << c.name;
    for (std::size_t i = 0; i < results.size(); ++i) {
      const Wanted& w = c.matches[i];
      // The match's members in order, then the status.
      Json wanted = match(tree, w.entry, w.type, w.action);
      // The name is new to the record, so set() appends it last, which is where the result must
      // have it. The comparison of the dumped texts therefore checks the order of members too.
      wanted.set("status", w.status);
      EXPECT_EQ(results[i].dump(), wanted.dump()) << c.name << ": " << w.entry;
    }
    std::vector<std::string> wanted_calls;
    for (const std::string& call : c.calls) wanted_calls.push_back(with_root(tree, call));
    EXPECT_EQ(calls, wanted_calls) << c.name;
    for (const char* entry : c.gone) EXPECT_FALSE(tree.exists(entry)) << c.name << ": " << entry;
    for (const char* entry : c.kept) EXPECT_TRUE(tree.exists(entry)) << c.name << ": " << entry;
  }
}

// The input has its members in reverse order plus an extra one. The result must have the fixed
// order and drop the extra; a missing action comes back as null.
TEST(ApplyMatchActions, RecordTakesOnlyItsSixMembers) {
  Json extra(JsonObject{{"extra", 1},
                        {"action", "list"},
                        {"rule", "r"},
                        {"type", "file"},
                        {"name", "n"},
                        {"path", "/p"}});
  Json no_action(JsonObject{{"path", "/q"}, {"name", "q"}, {"type", "file"}, {"rule", "r"}});
  // Neither record asks for a removal, so the root "/" is not touched and the empty callbacks are
  // not called.
  JsonArray results = apply_match_actions("/", {extra, no_action}, nullptr, nullptr);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].dump(),
            R"({"path": "/p", "name": "n", "type": "file", "rule": "r", "action": "list", )"
            R"("status": "listed"})");
  EXPECT_EQ(results[1].dump(),
            R"({"path": "/q", "name": "q", "type": "file", "rule": "r", "action": null, )"
            R"("status": "listed"})");
}

// A failure for want of permission, as an ordinary user meets it even when
// the tests run as root; the next match is still removed.
TEST(ApplyMatchActions, PermissionDeniedDoesNotStopTheRest) {
  TempTree tree;
  // Removing an entry needs write permission on the folder that holds it, which mode 0555 takes
  // away. locked/f thus cannot go at all, while locked_folder/sub stays writable itself: it can be
  // emptied but not removed.
  tree.file("locked/f");
  tree.file("locked_folder/sub/x");
  tree.file("free/g");
  test::give_to_unprivileged(tree.root());
  ::chmod(tree.path("locked").c_str(), 0555);
  ::chmod(tree.path("locked_folder").c_str(), 0555);
  // Callbacks and statuses go into one string, because the lambda's result is what comes back for
  // the checks below.
  std::string text = test::run_in_child(
      [&] {
        std::string calls;
        JsonArray results = apply_match_actions(
            tree.root(),
            {match(tree, "locked/f", "file", "delete"),
             match(tree, "locked_folder/sub", "folder", "delete"),
             match(tree, "free/g", "file", "delete")},
            [&](const std::string& path) { calls += "deleted " + path + "\n"; },
            [&](const std::string& path, const std::string& error) {
              calls += "failed " + path + ": " + error + "\n";
            });
        for (const Json& r : results) calls += r["status"].string_value() + "\n";
        return calls;
      },
      /*unprivileged=*/true);
  // First the callbacks in the order of the matches, then the three statuses.
  EXPECT_EQ(text, with_root(tree,
                            "failed {root}/locked/f: unlinkat({root}/locked/f): Permission denied\n"
                            "failed {root}/locked_folder/sub: unlinkat({root}/locked_folder/sub): "
                            "Permission denied\n"
                            "deleted {root}/free/g\n"
                            "failed\nfailed\ndeleted\n"));
  EXPECT_TRUE(tree.exists("locked/f"));
  EXPECT_TRUE(tree.exists("locked_folder/sub"));
  EXPECT_FALSE(tree.exists("locked_folder/sub/x"));  // its content went before the failure
  EXPECT_FALSE(tree.exists("free/g"));
}

}  // namespace
}  // namespace quillmere::core

namespace quillmere::core {
namespace {

// The text written straight from compact matches is the text of the result
// records, byte for byte: odd names, rules of every action, folders.
TEST(ApplyMatchActionsAsText, WritesWhatTheRecordsWouldBe) {
  TempTree tree;
  // Names that need care in JSON: a tab and a quote to escape, a byte that is not valid UTF-8, and
  // accented letters that are.
  for (const char* name :
       {"a.log", "tab\there.log", "bad\xff.log", "quote\".keep", "\xc3\xa9t\xc3\xa9.ask"}) {
    tree.file(name, 3 * kDay);
    tree.file(std::string("sub/") + name, 3 * kDay);
  }
  tree.file("sub/fresh.txt");
  tree.file("whole/x.log", 3 * kDay);
  tree.age("whole", 3 * kDay);
  std::string error;
  // None of these actions changes the disk, so the two scans below see the same entries. The last
  // rule has a number as its name and no action, which both writers must render alike.
  Json rules = Json::parse(R"([{"name": "keep", "namePattern": "*.keep", "action": "keep"},
                               {"name": "ask", "namePattern": "*.ask", "action": "confirm_delete"},
                               {"name": "logs", "namePattern": "*.log", "action": null},
                               {"name": 7, "timeValue": 2}])",
                           &error);
  ASSERT_EQ(error, "");
  // A root with a trailing slash must also pass the comparison of path against root and name.
  for (const std::string& root : {tree.root(), tree.root() + "/"}) {
    std::string expected =
        Json(apply_match_actions(root, evaluate_directory(root, root, rules), nullptr, nullptr))
            .dump_escaping_bytes();
    std::string text =
        apply_match_actions_as_text(root, scan_folder(root, rules), nullptr, nullptr);
    EXPECT_EQ(text, expected) << root;
    EXPECT_NE(text.find("bad\\udcff.log"), std::string::npos) << text;
  }
  EXPECT_EQ(apply_match_actions_as_text(tree.root(), {}, nullptr, nullptr), "[]");
}

}  // namespace
}  // namespace quillmere::core

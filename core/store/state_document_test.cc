/*
 * Checks the rules for the JSON state document: its shape, which folder entries are dropped or
 * reported as unavailable, how currentFolderPath is chosen, and how reports are added. Most tests
 * run a table of named cases: the document text is parsed, the function under test is applied, and
 * the result is dumped and compared with the expected text parsed and dumped the same way, so
 * spacing does not matter but the order of members does. Where real folders matter, a temporary
 * tree supplies them and "$T" in the text is swapped for its root before parsing. The functions
 * that change a document are tested alone first, and then together in the order a writer uses
 * them: append reports, prune, repair, replace `folders`.
 */
#include "core/store/state_document.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

using test::TempTree;

// A parse error is recorded with EXPECT, so despite the name the test goes on with whatever value
// the parser returned. The offending text is printed with the failure.
Json parse_or_die(const std::string& text) {
  std::string error;
  Json value = Json::parse(text, &error);
  EXPECT_EQ(error, "") << text;
  return value;
}

// Puts the temporary tree's root in place of "$T" in `text`.
std::string in_tree(const TempTree& tree, std::string text) {
  // The search resumes at the start of the text just inserted, so the root itself must not contain
  // "$T", or the loop would never end. The root also goes into JSON strings unescaped, so it must
  // hold no quote or backslash.
  for (std::size_t at = text.find("$T"); at != std::string::npos; at = text.find("$T", at)) {
    text.replace(at, 2, tree.root());
  }
  return text;
}

// What a writer does: prune, and only when an entry was dropped (or
// `also_changed`), repair and replace `folders`. Returns the dropped entries.
std::vector<std::string> prune_and_repair(Json& doc, bool also_changed) {
  std::vector<std::string> dropped;
  // Pruning has to come first: dropping the selected entry sets currentFolderPath to null, and
  // that null is what tells the repair to pick another folder. The surviving entries come back as
  // a separate list, while `folders` in the document still holds the old ones.
  JsonArray kept = prune_folders(
      doc, [&](const Json& folder) { dropped.push_back(folder_display_path(folder)); });
  // With nothing dropped and nothing else changed the document is left exactly as it was, even
  // when it has no currentFolderPath. A pass that finds nothing to do therefore gives a writer no
  // reason to save.
  if (!dropped.empty() || also_changed) {
    // The repair reads `kept`, so it must run before the next statement moves the list into the
    // document.
    repair_current_folder(doc, kept);
    // Without this test a document that has no `folders` would gain one. The edge case that adds a
    // report to a document holding just latestResults expects no such member.
    if (doc.has("folders")) doc.set("folders", std::move(kept));
  }
  return dropped;
}

TEST(StateDocumentTest, DefaultDocument) {
  EXPECT_EQ(default_document().dump(JsonStyle::kLine),
            R"({"folders": [], "rules": [], "latestResults": []})");
}

TEST(StateDocumentTest, FolderIsLive) {
  TempTree tree;
  tree.dir("live");
  tree.file("file.txt");
  tree.link("to_live", tree.path("live"));
  tree.link("to_nothing", tree.path("nothing"));
  struct Case {
    const char* name;
    std::string folder;  // JSON, "$T" standing for the tree's root
    bool live;
  };
  const Case kCases[] = {
      {"folder", R"({"path": "$T/live"})", true},
      {"folder with a slash after it", R"({"path": "$T/live/"})", true},
      {"link to a folder", R"({"path": "$T/to_live"})", true},
      {"file", R"({"path": "$T/file.txt"})", false},
      {"missing", R"({"path": "$T/nothing"})", false},
      {"broken link", R"({"path": "$T/to_nothing"})", false},
      {"empty path", R"({"path": ""})", false},
      {"null path", R"({"path": null})", false},
      {"no path", R"({"rules": []})", false},
      {"number path", R"({"path": 5})", false},
      {"array path", R"({"path": ["$T/live"]})", false},
      {"path with a NUL byte", R"({"path": "$T/live\u0000x"})", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(folder_is_live(parse_or_die(in_tree(tree, c.folder))), c.live) << c.name;
  }
}

TEST(StateDocumentTest, FolderWhoseStatusCannotBeReadIsNotLive) {
  TempTree tree;
  tree.dir("closed/inner");
  // Open the way to "closed" but not through it.
  ::chmod(tree.root().c_str(), 0755);
  ::chmod(tree.path("closed").c_str(), 0700);
  Json folder(JsonObject{{"path", tree.path("closed/inner")}});
  // Shows that the folder exists and can be reached from this process, so a "not live" from the
  // child below comes from the child's permissions and not from a missing folder.
  ASSERT_TRUE(folder_is_live(folder));
  std::string seen =
      test::run_in_child([&] { return folder_is_live(folder) ? "live" : "not live"; }, true);
  // Under root, the child is expected to lose the right to pass through the 0700 folder. Under an
  // ordinary user it still owns that folder, so the path stays reachable and the expected answer
  // flips.
  EXPECT_EQ(seen, ::geteuid() == 0 ? "not live" : "live");
}

TEST(StateDocumentTest, FolderDisplayPath) {
  struct Case {
    const char* name;
    const char* folder;
    const char* shown;
  };
  // A string path is shown bare, and other values as their JSON text. An absent path and a null
  // one both give "null", so the shown text cannot tell them apart.
  const Case kCases[] = {
      {"string", R"({"path": "/a/b c"})", "/a/b c"},
      {"empty string", R"({"path": ""})", ""},
      {"absent", R"({})", "null"},
      {"null", R"({"path": null})", "null"},
      {"number", R"({"path": 12})", "12"},
      {"object", R"({"path": {"a": [1, "x"]}})", R"({"a": [1, "x"]})"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(folder_display_path(parse_or_die(c.folder)), c.shown) << c.name;
  }
}

TEST(StateDocumentTest, CheckDocumentShape) {
  struct Case {
    const char* name;
    const char* doc;
    const char* error;  // "" when the shape is right
  };
  // The check goes as deep as the entries of `folders` being objects: {"path": 1} passes, since
  // the path's type is not part of the shape. Indexes in messages count from 0, so a bad second
  // entry is reported as folders[1].
  const Case kCases[] = {
      {"empty object", R"({})", ""},
      {"folders of objects", R"({"folders": [{}, {"path": 1}]})", ""},
      {"folders empty", R"({"folders": []})", ""},
      {"rules not looked at", R"({"rules": 5, "latestResults": "x"})", ""},
      {"array", R"([1])", "the state document is an array, not an object"},
      {"string", R"("x")", "the state document is a string, not an object"},
      {"true", R"(true)", "the state document is a boolean, not an object"},
      {"folders null", R"({"folders": null})", "folders is null, not an array"},
      {"folders object", R"({"folders": {}})", "folders is an object, not an array"},
      {"folder string", R"({"folders": [{}, "/a"]})", "folders[1] is a string, not an object"},
  };
  for (const Case& c : kCases) {
    // Starts empty for every case, so the comparison below also proves that a successful check
    // leaves no message behind.
    std::string error;
    bool ok = check_document_shape(parse_or_die(c.doc), &error);
    EXPECT_EQ(ok, std::string(c.error).empty()) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST(StateDocumentTest, PruneSetsCurrentFolderPathByExactEquality) {
  TempTree tree;
  tree.dir("live");
  struct Case {
    const char* name;
    std::string doc;    // before the pass; "$T" stands for the tree's root
    std::string after;  // the document after prune_folders (folders untouched)
    std::vector<std::string> dropped;
  };
  const std::string live = R"({"path": "$T/live"})";
  // When an entry is dropped and its path equals currentFolderPath, the latter becomes null. A
  // missing member counts as null on either side, so an entry with no path matches an absent
  // current, and the null is then added as the last member. Null and "" are different values: {}
  // is dropped under a current of "" without touching it. Entries that stay are not compared at
  // all.
  const Case kCases[] = {
      {"a missing folder stays, and stays selected",
       R"({"currentFolderPath": "/gone", "folders": [{"path": "/gone"}], "x": 1})",
       R"({"currentFolderPath": "/gone", "folders": [{"path": "/gone"}], "x": 1})",
       {}},
      {"no path matches an absent current, which is added last",
       R"({"folders": [{"rules": []}], "rules": []})",
       R"({"folders": [{"rules": []}], "rules": [], "currentFolderPath": null})",
       {"null"}},
      {"null path matches a null current, which keeps its place",
       R"({"currentFolderPath": null, "folders": [{"path": null}]})",
       R"({"currentFolderPath": null, "folders": [{"path": null}]})",
       {"null"}},
      {"no path does not match an empty current",
       R"({"currentFolderPath": "", "folders": [{}]})",
       R"({"currentFolderPath": "", "folders": [{}]})",
       {"null"}},
      {"empty path matches an empty current",
       R"({"currentFolderPath": "", "folders": [{"path": ""}]})",
       R"({"currentFolderPath": null, "folders": [{"path": ""}]})",
       {""}},
      {"empty path does not match an absent current",
       R"({"folders": [{"path": ""}]})",
       R"({"folders": [{"path": ""}]})",
       {""}},
      {"number path matches the same number",
       R"({"currentFolderPath": 7, "folders": [{"path": 7}]})",
       R"({"currentFolderPath": null, "folders": [{"path": 7}]})",
       {"7"}},
      {"number path does not match another number",
       R"({"currentFolderPath": 8, "folders": [{"path": 7}]})",
       R"({"currentFolderPath": 8, "folders": [{"path": 7}]})",
       {"7"}},
      {"live entries are not compared",
       R"({"currentFolderPath": "$T/live", "folders": [)" + live + "]}",
       R"({"currentFolderPath": "$T/live", "folders": [)" + live + "]}",
       {}},
      {"no folders member", R"({"currentFolderPath": "/a"})", R"({"currentFolderPath": "/a"})", {}},
  };
  for (const Case& c : kCases) {
    Json doc = parse_or_die(in_tree(tree, c.doc));
    std::vector<std::string> dropped;
    // The returned list is ignored here, as the test is about what pruning does to the document
    // itself.
    prune_folders(doc, [&](const Json& folder) { dropped.push_back(folder_display_path(folder)); });
    EXPECT_EQ(doc.dump(), parse_or_die(in_tree(tree, c.after)).dump()) << c.name;
    EXPECT_EQ(dropped, c.dropped) << c.name;
  }
}

// A watched folder that cannot be found (renamed, on an unplugged disk)
// stays, with its rules and reports; only entries that name no folder go.
TEST(StateDocumentTest, PruneKeepsEveryEntryThatNamesAFolder) {
  TempTree tree;
  tree.dir("a");
  tree.dir("b");
  Json doc = parse_or_die(in_tree(tree, R"({"folders": [
      {"path": "$T/a", "extra": {"k": 1}}, {"path": "$T/gone", "rules": ["r"]}, {"path": "$T/b"},
      {"path": ""}, {"path": 3}]})"));
  std::vector<std::string> dropped;
  JsonArray kept = prune_folders(
      doc, [&](const Json& folder) { dropped.push_back(folder_display_path(folder)); });
  // Entries that stay keep their order and their other members, such as `extra`. "$T/gone" was
  // never created and is kept all the same.
  EXPECT_EQ(Json(kept).dump(), parse_or_die(in_tree(tree, R"([{"path": "$T/a", "extra": {"k": 1}},
                                                              {"path": "$T/gone", "rules": ["r"]},
                                                              {"path": "$T/b"}])"))
                                   .dump());
  // The callback runs in document order, and the number path 3 arrives as the text "3".
  EXPECT_EQ(dropped, (std::vector<std::string>{"", "3"}));
  EXPECT_EQ(doc["folders"].array_items().size(), 5u) << "folders is the caller's to replace";
  // An empty callback is allowed.
  EXPECT_EQ(prune_folders(doc, nullptr).size(), 3u);
}

// What a look at a watched folder finds: a folder, nothing that is one (a
// missing folder, a link to nothing, a file), or a failure to look, which
// is not the same as nothing being there.
TEST(StateDocumentTest, LookAtFolder) {
  using Kind = FolderLook::Kind;
  TempTree tree;
  tree.dir("live");
  tree.file("file.txt");
  tree.link("to_live", tree.path("live"));
  tree.link("to_nothing", tree.path("nothing"));
  // A link that names itself, so following it fails with a loop error instead of finding nothing.
  tree.link("loop", tree.path("loop"));
  tree.dir("closed/inner");
  ::chmod(tree.root().c_str(), 0755);
  ::chmod(tree.path("closed").c_str(), 0700);
  struct Case {
    const char* name;
    std::string path;
    Kind kind;
    std::string reason;
    // When set, the look is taken in a child process, where root's power to enter closed folders
    // must not hide the failure.
    bool unprivileged = false;
  };
  // The kind follows from the error: "No such file" and "Not a directory" mean that no folder is
  // there, while a link loop or a refused permission means the look itself failed and says nothing
  // about the folder. A folder that is found has an empty reason. The last case depends on the
  // user, because an ordinary user owns the closed folder and can still search it.
  const Case kCases[] = {
      {"folder", tree.path("live"), Kind::kFound, ""},
      {"link to a folder", tree.path("to_live"), Kind::kFound, ""},
      {"missing", tree.path("nothing"), Kind::kNotFound,
       "stat(" + tree.path("nothing") + "): No such file or directory"},
      {"link to nothing", tree.path("to_nothing"), Kind::kNotFound,
       "stat(" + tree.path("to_nothing") + "): No such file or directory"},
      {"a file", tree.path("file.txt"), Kind::kNotFound,
       tree.path("file.txt") + " is not a folder"},
      {"a file on the way", tree.path("file.txt/x"), Kind::kNotFound,
       "stat(" + tree.path("file.txt/x") + "): Not a directory"},
      {"a link loop", tree.path("loop"), Kind::kFailed,
       "stat(" + tree.path("loop") + "): Too many levels of symbolic links"},
      {"a folder on the way that cannot be searched", tree.path("closed/inner"),
       ::geteuid() == 0 ? Kind::kFailed : Kind::kFound,
       ::geteuid() == 0 ? "stat(" + tree.path("closed/inner") + "): Permission denied" : "", true},
  };
  for (const Case& c : kCases) {
    FolderLook look;
    if (c.unprivileged) {
      // The child hands back a single string, so kind and reason are packed as the kind's number,
      // a colon and the reason. The expected value is packed the same way, so the test does not
      // depend on the numbers of the enum.
      std::string seen = test::run_in_child(
          [&] {
            FolderLook l = look_at_folder(c.path);
            return std::to_string(static_cast<int>(l.kind)) + ":" + l.reason;
          },
          true);
      EXPECT_EQ(seen, std::to_string(static_cast<int>(c.kind)) + ":" + c.reason) << c.name;
      // The check in this process must be skipped: under root it would find the folder, against
      // the failure expected of the child.
      continue;
    }
    look = look_at_folder(c.path);
    EXPECT_EQ(look.kind, c.kind) << c.name;
    EXPECT_EQ(look.reason, c.reason) << c.name;
  }
}

TEST(StateDocumentTest, UnavailableFolders) {
  TempTree tree;
  tree.dir("a");
  tree.file("f");
  // Of the five entries two are to be reported: the folder never created and the plain file. The
  // live folder is available, and the entries with an empty or absent path name no folder that
  // could be unavailable.
  Json doc = parse_or_die(in_tree(tree, R"({"folders": [
      {"path": "$T/a"}, {"path": "$T/gone"}, {"path": ""}, {}, {"path": "$T/f"}]})"));
  // The reasons contain "$T" too, so the expected text goes through in_tree as a whole.
  EXPECT_EQ(Json(unavailable_folders(doc)).dump(), parse_or_die(in_tree(tree, R"([
      {"path": "$T/gone", "notFound": true, "reason": "stat($T/gone): No such file or directory"},
      {"path": "$T/f", "notFound": true, "reason": "$T/f is not a folder"}])"))
                                                       .dump());
  // A document without `folders` gives an empty list, not an error.
  EXPECT_EQ(unavailable_folders(parse_or_die("{}")), JsonArray{});
}

TEST(StateDocumentTest, RepairCurrentFolder) {
  // Two entries, so that taking the first can be told from taking the last. Neither folder is
  // created, so the choice rests on the list alone.
  const JsonArray kept{Json(JsonObject{{"path", "/first"}}), Json(JsonObject{{"path", "/second"}})};
  struct Case {
    const char* name;
    const char* doc;
    bool with_kept;
    const char* after;
  };
  // Absent, null and "" count as no selection and are filled with the first kept path. Any other
  // value stays, even false, which is no path at all. With nothing kept the document is not
  // touched, so an absent member is not added as null.
  const Case kCases[] = {
      {"absent: added last", R"({"a": 1})", true, R"({"a": 1, "currentFolderPath": "/first"})"},
      {"null: set in place", R"({"currentFolderPath": null, "a": 1})", true,
       R"({"currentFolderPath": "/first", "a": 1})"},
      {"empty: set in place", R"({"currentFolderPath": "", "a": 1})", true,
       R"({"currentFolderPath": "/first", "a": 1})"},
      {"a path: unchanged", R"({"currentFolderPath": "/second"})", true,
       R"({"currentFolderPath": "/second"})"},
      {"another value: unchanged", R"({"currentFolderPath": false})", true,
       R"({"currentFolderPath": false})"},
      {"nothing kept: unchanged", R"({"currentFolderPath": null})", false,
       R"({"currentFolderPath": null})"},
      {"nothing kept, absent: stays absent", R"({})", false, R"({})"},
  };
  for (const Case& c : kCases) {
    Json doc = parse_or_die(c.doc);
    repair_current_folder(doc, c.with_kept ? kept : JsonArray{});
    EXPECT_EQ(doc.dump(), parse_or_die(c.after).dump()) << c.name;
  }
}

TEST(StateDocumentTest, MakeReportOrder) {
  Json report =
      make_report(Json("/w"), JsonArray{Json(JsonObject{{"path", "/w/x"}})}, "2026-12-15 10:30:05");
  // The dump fixes the order of the members as well as their values. `shown` is not an argument: a
  // new report starts with it false.
  EXPECT_EQ(report.dump(), R"({"folderPath": "/w", "results": [{"path": "/w/x"}], "shown": false, )"
                           R"("timestamp": "2026-12-15 10:30:05"})");
}

// Reports numbered first..last as a JSON array.
std::string reports(int first, int last) {
  std::string text = "[";
  // The separator goes before every number but the first, so reports(1, 3) gives "[1, 2, 3]", and
  // a range with first above last gives "[]".
  for (int i = first; i <= last; ++i) text += (i > first ? ", " : "") + std::to_string(i);
  return text + "]";
}

TEST(StateDocumentTest, AppendReport) {
  struct Case {
    const char* name;
    std::string doc;
    std::string after;  // after appending the report 99
  };
  // The limit of ten counts the new report. With 1 to 15 stored, 99 makes sixteen and the oldest
  // six go, leaving 7 to 15 and 99. The expected texts are built by cutting the closing bracket
  // off reports(7, 15) and adding ", 99]". A latestResults that is not an array is discarded, but
  // its place among the members is kept.
  const Case kCases[] = {
      {"absent: added last", R"({"a": 1})", R"({"a": 1, "latestResults": [99]})"},
      {"not an array: replaced in place", R"({"latestResults": {"x": 1}, "a": 1})",
       R"({"latestResults": [99], "a": 1})"},
      {"null: replaced in place", R"({"latestResults": null, "a": 1})",
       R"({"latestResults": [99], "a": 1})"},
      {"nine: ten", R"({"latestResults": )" + reports(1, 9) + "}",
       R"({"latestResults": )" + reports(1, 9).substr(0, reports(1, 9).size() - 1) + ", 99]}"},
      {"ten: oldest goes", R"({"latestResults": )" + reports(1, 10) + "}",
       R"({"latestResults": )" + reports(2, 10).substr(0, reports(2, 10).size() - 1) + ", 99]}"},
      {"fifteen: newest ten", R"({"latestResults": )" + reports(1, 15) + "}",
       R"({"latestResults": )" + reports(7, 15).substr(0, reports(7, 15).size() - 1) + ", 99]}"},
  };
  for (const Case& c : kCases) {
    Json doc = parse_or_die(c.doc);
    append_report(doc, Json(99));
    EXPECT_EQ(doc.dump(), parse_or_die(c.after).dump()) << c.name;
  }
}

// The edge cases of the document rules, as the writers meet them.
TEST(StateDocumentTest, WriterEdgeCases) {
  TempTree tree;
  tree.dir("A");
  tree.dir("B");
  struct Case {
    const char* name;
    std::string doc;
    // Passed on to prune_and_repair, where it forces the repair even when no entry is dropped.
    bool also_changed;  // the writer changed something else (a lastRun, say)
    int reports_added;
    std::string after;
  };
  // Two pairs of cases differ in little but whether the writer changed something. With both
  // folders live, no selection is added until also_changed is true, and then "$T/A" is chosen.
  // Fifteen reports all stay until a new one is appended, since pruning does not trim them. In the
  // case of a selected entry without a path, the dropped null matches the null current, which
  // stays null, and the repair then picks "$T/B", the first entry left.
  const Case kCases[] = {
      {"unknown members stay in place",
       R"({"theme": "dark", "folders": [{"path": "$T/A", "color": "red"}, {"path": null}],
           "zoom": 1.5e0, "currentFolderPath": "$T/A", "rules": [{"name": "r", "future": 1}]})",
       false, 0,
       R"({"theme": "dark", "folders": [{"path": "$T/A", "color": "red"}],
           "zoom": 1.5e0, "currentFolderPath": "$T/A", "rules": [{"name": "r", "future": 1}]})"},
      {"an empty path is dropped", R"({"currentFolderPath": "$T/A",
           "folders": [{"path": ""}, {"path": "$T/A"}]})",
       false, 0, R"({"currentFolderPath": "$T/A", "folders": [{"path": "$T/A"}]})"},
      {"a missing selected folder stays selected",
       R"({"folders": [{"path": "$T/gone"}, {"path": "$T/B"}], "currentFolderPath": "$T/gone"})",
       true, 0,
       R"({"folders": [{"path": "$T/gone"}, {"path": "$T/B"}], "currentFolderPath": "$T/gone"})"},
      {"a selected entry without a path: the next one is selected",
       R"({"folders": [{"path": null}, {"path": "$T/B"}], "currentFolderPath": null})", false, 0,
       R"({"folders": [{"path": "$T/B"}], "currentFolderPath": "$T/B"})"},
      {"live selected folder: repair changes nothing",
       R"({"folders": [{"path": "$T/A"}, {"path": "$T/B"}], "currentFolderPath": "$T/B"})", true, 0,
       R"({"folders": [{"path": "$T/A"}, {"path": "$T/B"}], "currentFolderPath": "$T/B"})"},
      {"only folder without a path: current added as null",
       R"({"folders": [{"rules": ["r"]}], "rules": []})", false, 0,
       R"({"folders": [], "rules": [], "currentFolderPath": null})"},
      {"all live, nothing else changed: unchanged",
       R"({"folders": [{"path": "$T/A"}, {"path": "$T/B"}]})", false, 0,
       R"({"folders": [{"path": "$T/A"}, {"path": "$T/B"}]})"},
      {"all live, a lastRun stamped: first folder selected",
       R"({"folders": [{"path": "$T/A"}, {"path": "$T/B"}]})", true, 0,
       R"({"folders": [{"path": "$T/A"}, {"path": "$T/B"}], "currentFolderPath": "$T/A"})"},
      {"fifteen reports and no new one: all stay", R"({"latestResults": )" + reports(1, 15) + "}",
       false, 0, R"({"latestResults": )" + reports(1, 15) + "}"},
      {"fifteen reports and a new one: the newest ten",
       R"({"latestResults": )" + reports(1, 15) + "}", true, 1,
       R"({"latestResults": )" + reports(7, 15).substr(0, reports(7, 15).size() - 1) + ", 99]}"},
  };
  for (const Case& c : kCases) {
    Json doc = parse_or_die(in_tree(tree, c.doc));
    // Reports go in before the prune, and the two steps touch different members: latestResults
    // here, `folders` and currentFolderPath there.
    for (int i = 0; i < c.reports_added; ++i) append_report(doc, Json(99));
    prune_and_repair(doc, c.also_changed);
    EXPECT_EQ(doc.dump(), parse_or_die(in_tree(tree, c.after)).dump()) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::core

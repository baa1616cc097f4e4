// Confirmed deletions: only what the user saw, still as a run would judge it
// now, reached from its watched folder without passing a link.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/fs/removal.h"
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

constexpr double kOld = 20 * kDay;

class ConfirmDeletionsTest : public ::testing::Test {
 protected:
  // A document watching `w` with an "ask" rule for old .pkg files and one
  // for whatever is named "ask*", both asking before deleting.
  void SetUp() override {
    tree_.dir("w");
    watch("w");
  }
  void watch(const std::string& folder) {
    std::string error;
    Json doc = Json::parse(R"({"folders": [{"path": ")" + tree_.path(folder) +
                               R"(", "rules": ["keep", "pkg", "ask"]}],
            "rules": [{"name": "keep", "namePattern": "*.keep", "action": "keep"},
                      {"name": "pkg", "namePattern": "*.pkg", "timeValue": 14, "action": "confirm_delete"},
                      {"name": "ask", "namePattern": "ask*", "action": "confirm_delete"}]})",
                           &error);
    ASSERT_EQ(error, "");
    ASSERT_TRUE(core::save_state(doc));
  }
  // The pending records of a run of `folder`, as the page receives them.
  JsonArray listed(const std::string& folder = "w") {
    test::Called called =
        test::call(api_, "run_rules", {tree_.path(folder), core::load_state()["rules"].dump()});
    std::string error;
    Json records = Json::parse(called.result.value.string_value(), &error);
    EXPECT_EQ(error, "");
    return records.array_items();
  }
  Json record(const JsonArray& records, const std::string& name) {
    for (const Json& r : records) {
      if (r["name"].string_value() == name) return r;
    }
    ADD_FAILURE() << "no record " << name << " in " << Json(records).dump();
    return nullptr;
  }
  // Confirms the records and answers "name outcome" per entry.
  std::vector<std::string> confirm(const JsonArray& records, const std::string& folder = "w") {
    test::Called called = test::call(api_, "confirm_deletions",
                                     {tree_.path(folder), Json(records).dump_escaping_bytes()});
    EXPECT_EQ(called.result.kind, CallResult::Kind::kAnswered) << called.result.error;
    std::vector<std::string> outcomes;
    for (const Json& o : called.result.value.array_items()) {
      outcomes.push_back(o["outcome"].string_value() + (o["reason"].string_value().empty()
                                                            ? ""
                                                            : ": " + o["reason"].string_value()));
    }
    printed_ = called.out;
    return outcomes;
  }

  test::ScopedHome home_;
  test::TempTree tree_;
  Api api_;
  std::string printed_;
};

TEST_F(ConfirmDeletionsTest, WhatChangedSinceItWasListedStays) {
  struct Case {
    const char* name;
    void (*make)(test::TempTree&);
    void (*change)(test::TempTree&);  // after the listing, before the confirmation
    const char* entry;                // the listed entry confirmed
    const char* outcome;
    std::vector<const char*> gone;
    std::vector<const char*> kept;
  };
  const Case kCases[] = {
      {"an old installer still there",
       [](test::TempTree& t) { t.file("w/Zoom.pkg", kOld); },
       [](test::TempTree&) {},
       "Zoom.pkg",
       "deleted",
       {"w/Zoom.pkg"},
       {"w"}},
      {"an installer replaced by a new file of the same name",
       [](test::TempTree& t) { t.file("w/Zoom.pkg", kOld); },
       [](test::TempTree& t) {
         ::unlink(t.path("w/Zoom.pkg").c_str());
         t.file("w/Zoom.pkg");
       },
       "Zoom.pkg",
       "changed: changed since it was listed",
       {},
       {"w/Zoom.pkg"}},
      // A rule without an age judges by the name alone, and ext4 gives the
      // new file the old one's inode at once: only the identity the listing
      // carries tells them apart.
      {"a file replaced by a new one of the same name under a rule without an age",
       [](test::TempTree& t) { t.file("w/ask-report.pdf", 0, "listed"); },
       [](test::TempTree& t) {
         ::unlink(t.path("w/ask-report.pdf").c_str());
         t.file("w/ask-report.pdf", 0, "the user's new file");
       },
       "ask-report.pdf",
       "changed: changed since it was listed",
       {},
       {"w/ask-report.pdf"}},
      {"an installer gone meanwhile",
       [](test::TempTree& t) { t.file("w/Zoom.pkg", kOld); },
       [](test::TempTree& t) { ::unlink(t.path("w/Zoom.pkg").c_str()); },
       "Zoom.pkg",
       "gone: it was already gone",
       {},
       {"w"}},
      {"a folder that gained a file an earlier rule keeps",
       [](test::TempTree& t) { t.file("w/ask-dir/ask-a.txt"); },
       [](test::TempTree& t) { t.file("w/ask-dir/ask.keep"); },
       "ask-dir",
       "changed: changed since it was listed",
       {},
       {"w/ask-dir/ask-a.txt", "w/ask-dir/ask.keep"}},
      // What now stands there is a link, not the folder listed: it stays,
      // and so does the folder it points to.
      {"a folder swapped for a link to it",
       [](test::TempTree& t) { t.file("w/ask-dir/ask-a.txt"); },
       [](test::TempTree& t) {
         ::rename(t.path("w/ask-dir").c_str(), t.path("aside").c_str());
         t.link("w/ask-dir", t.path("aside"));
       },
       "ask-dir",
       "changed: changed since it was listed",
       {},
       {"w/ask-dir", "aside/ask-a.txt"}},
      {"a dangling link goes as a link",
       [](test::TempTree& t) { t.link("w/ask-link", t.path("nowhere")); },
       [](test::TempTree&) {},
       "ask-link",
       "deleted",
       {"w/ask-link"},
       {"w"}},
      {"a link to a folder goes as a link",
       [](test::TempTree& t) {
         t.file("outside/ask-x");
         t.link("w/ask-out", t.path("outside"));
       },
       [](test::TempTree&) {},
       "ask-out",
       "deleted",
       {"w/ask-out"},
       {"outside/ask-x"}},
  };
  for (const Case& c : kCases) {
    test::TempTree& t = tree_;
    c.make(t);
    Json entry = record(listed(), c.entry);
    ASSERT_EQ(entry["status"], Json("pending")) << c.name << ": " << entry.dump();
    c.change(t);
    EXPECT_EQ(confirm({entry}), std::vector<std::string>{c.outcome}) << c.name;
    for (const char* path : c.gone) EXPECT_FALSE(t.exists(path)) << c.name << ": " << path;
    for (const char* path : c.kept) EXPECT_TRUE(t.exists(path)) << c.name << ": " << path;
    // A fresh tree for the next case: the watched folder emptied.
    for (const char* path :
         {"w/Zoom.pkg", "w/ask-link", "w/ask-out", "aside", "outside", "w/ask-report.pdf"}) {
      std::string unused;
      ::unlink(t.path(path).c_str());
      core::remove_tree(t.path(path), &unused);
    }
    std::string unused;
    core::remove_tree(t.path("w/ask-dir"), &unused);
    ::unlink(t.path("w/ask-dir").c_str());
  }
}

// The page can name any path; only entries inside the watched folder it
// names, reached without passing a link, are ever removed.
TEST_F(ConfirmDeletionsTest, OnlyEntriesInsideAWatchedFolder) {
  tree_.file("target/ask.txt");
  tree_.link("w/lnk", tree_.path("target"));
  tree_.file("elsewhere/ask.txt");
  tree_.file("w/ask-me");
  auto entry = [&](const std::string& path, const std::string& name) {
    return Json(JsonObject{{"path", path},
                           {"name", name},
                           {"type", "file"},
                           {"rule", "ask"},
                           {"action", "confirm_delete"},
                           {"status", "pending"}});
  };
  const std::string w = tree_.path("w");
  std::vector<std::string> outcomes = confirm(
      {entry(w + "/lnk/ask.txt", "lnk/ask.txt"), entry(tree_.path("elsewhere/ask.txt"), "ask.txt"),
       entry(w + "/../elsewhere/ask.txt", "../elsewhere/ask.txt"), entry(w + "/ask-me", "ask-me")});
  ASSERT_EQ(outcomes.size(), 4u);
  EXPECT_EQ(outcomes[0],
            "failed: " + w + "/lnk: no longer a folder (a link or a file stands there)");
  EXPECT_EQ(outcomes[1], "failed: not an entry inside the watched folder " + w);
  EXPECT_EQ(outcomes[2],
            "failed: " + w + "/../elsewhere/ask.txt: not an entry inside the watched folder");
  EXPECT_EQ(outcomes[3], "deleted");
  EXPECT_TRUE(tree_.exists("target/ask.txt"));
  EXPECT_TRUE(tree_.exists("elsewhere/ask.txt"));
  EXPECT_FALSE(tree_.exists("w/ask-me"));

  // A folder that is not watched: nothing in it is touched.
  tree_.file("other/ask-me");
  JsonArray in_other = {entry(tree_.path("other/ask-me"), "ask-me")};
  EXPECT_EQ(confirm(in_other, "other"), std::vector<std::string>{"failed: " + tree_.path("other") +
                                                                 " is not a watched folder"});
  // Printed with the path as every other message names it.
  EXPECT_EQ(printed_, "Failed to delete " + tree_.path("other/ask-me") + ": " +
                          tree_.path("other") + " is not a watched folder\n");
  EXPECT_TRUE(tree_.exists("other/ask-me"));
}

// On Linux a name may hold bytes that are not UTF-8. Its record names it
// with \udcXX escapes, which lead back to it and to no other entry; a name
// shown with U+FFFD cannot be told apart from a real one and is refused.
TEST_F(ConfirmDeletionsTest, NamesThatAreNotUtf8LeadToTheirOwnEntry) {
  tree_.file("w/ask\xff.tmp");
  tree_.file("w/ask\xef\xbf\xbd.tmp");  // a real name holding U+FFFD
  JsonArray records = listed();
  ASSERT_EQ(records.size(), 2u);
  Json bad = record(records, "ask\xed\xb3\xbf.tmp");  // U+DCFF as the reader keeps it
  EXPECT_EQ(confirm({bad}), std::vector<std::string>{"deleted"});
  EXPECT_FALSE(tree_.exists("w/ask\xff.tmp"));
  EXPECT_TRUE(tree_.exists("w/ask\xef\xbf\xbd.tmp"));

  Json shown = record(records, "ask\xef\xbf\xbd.tmp");
  std::vector<std::string> outcomes = confirm({shown});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].starts_with("failed: its name is not valid text as listed"))
      << outcomes[0];
  EXPECT_TRUE(tree_.exists("w/ask\xef\xbf\xbd.tmp"));
}

TEST_F(ConfirmDeletionsTest, ArgumentsOfTheWrongKind) {
  struct Case {
    Json folder;
    Json entries;
    const char* printed;
  };
  const Case kCases[] = {
      {"/w", "not json",
       "Error parsing confirmed entries in API: Expecting value: line 1 column 1 (char 0)\n"},
      {"/w", R"({"path": "/w/a"})",
       "Error parsing confirmed entries in API: expected an array of entries, not an object\n"},
      {nullptr, "[]",
       "Error parsing confirmed entries in API: the folder must be a string, not null\n"},
  };
  for (const Case& c : kCases) {
    test::Called called = test::call(api_, "confirm_deletions", {c.folder, c.entries});
    EXPECT_EQ(called.result.value, Json(JsonArray{})) << c.printed;
    EXPECT_EQ(called.out, c.printed);
  }
}

// Confirmed entries moved to the Trash, then put back; putting back never
// overwrites what stands at the original path now.
TEST_F(ConfirmDeletionsTest, ToTheTrashAndPutBack) {
  tree_.file("w/ask1", 0, "one");
  tree_.file("w/ask2", 0, "two");
  JsonArray records = listed();
  test::Called bad =
      test::call(api_, "confirm_deletions_to", {tree_.path("w"), Json(records).dump(), "shred"});
  EXPECT_EQ(bad.result.value, Json(JsonArray{}));
  EXPECT_EQ(bad.out,
            "Error parsing confirmed entries in API: the mode must be \"trash\" or "
            "\"delete\", not \"shred\"\n");

  test::Called moved =
      test::call(api_, "confirm_deletions_to", {tree_.path("w"), Json(records).dump(), "trash"});
  ASSERT_EQ(moved.result.value.array_items().size(), 2u);
  for (const Json& o : moved.result.value.array_items()) {
    EXPECT_EQ(o["outcome"], Json("trashed")) << o.dump();
  }
  EXPECT_FALSE(tree_.exists("w/ask1"));
  JsonArray history = test::call(api_, "read_history", {}).result.value.array_items();
  ASSERT_EQ(history.size(), 2u);
  // Oldest first, in the order of the records.
  if (history[0]["path"] != Json(tree_.path("w/ask1"))) std::swap(history[0], history[1]);
  EXPECT_EQ(history[0]["rule"], Json("confirmed"));
  std::string info = history[0]["trash"]["info"].string_value();
  EXPECT_TRUE(test::read_file(info).starts_with("[Trash Info]\nPath=" + tree_.path("w/ask1")));

  struct Case {
    const char* name;
    int entry;             // of the history
    const char* occupant;  // written at the original path first, or null
    bool replaced;         // the Trash emptied, and another item trashed to the same place
    const char* outcome;
    const char* reason;  // "@" stands for the original path
  };
  const Case kCases[] = {
      {"put back", 0, nullptr, false, "restored", ""},
      {"not again", 0, nullptr, false, "failed", "not an item in the Trash by the history"},
      {"something stands there", 1, "new", false, "occupied",
       "something now stands at @; nothing was put back"},
      {"another item in its place in the Trash", 1, nullptr, true, "failed",
       "the item moved to the Trash from @ is no longer there (another item stands in its "
       "place); nothing was put back"},
  };
  const std::string files = history[1]["trash"]["files"].string_value();
  const std::string files_info = history[1]["trash"]["info"].string_value();
  for (const Case& c : kCases) {
    std::string path = history[c.entry]["path"].string_value();
    if (c.occupant) test::write_file(path, c.occupant);
    if (c.replaced) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
      ASSERT_EQ(::unlink(files.c_str()), 0);
      ASSERT_EQ(::unlink(files_info.c_str()), 0);
      test::write_file(files, "another");
      test::write_file(files_info,
                       "[Trash Info]\nPath=/elsewhere/ask2\n"
                       "DeletionDate=2026-12-16T10:00:00\n");
    }
    test::Called back = test::call(api_, "put_back", {history[c.entry].dump()});
    EXPECT_EQ(back.result.value["outcome"], Json(c.outcome)) << c.name;
    EXPECT_EQ(back.result.value["reason"], Json(test::with_root(c.reason, path))) << c.name;
  }
  EXPECT_EQ(test::read_file(tree_.path("w/ask1")), "one");
  EXPECT_EQ(::access(info.c_str(), F_OK), -1);
  EXPECT_FALSE(tree_.exists("w/ask2"));
  EXPECT_EQ(test::read_file(files), "another");
  JsonArray after = core::read_history();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2]["outcome"], Json("restored"));
}

// Each record puts back only the item it moved: an item trashed, the Trash
// emptied, and a new item of the same name trashed to the same place in the
// Trash (a file system may give it the freed inode). The first record's item
// is no longer in the Trash; the second stays there until its own record
// puts it back.
TEST_F(ConfirmDeletionsTest, PutBackTakesOnlyTheItemItsRecordMoved) {
  auto trash_one = [&](const char* content) {
    tree_.file("w/ask-l.tmp", 0, content);
    test::Called moved =
        test::call(api_, "confirm_deletions_to", {tree_.path("w"), Json(listed()).dump(), "trash"});
    ASSERT_EQ(moved.result.value.array_items().size(), 1u);
    EXPECT_EQ(moved.result.value[0]["outcome"], Json("trashed"));
  };
  trash_one("first");
  JsonArray history = core::read_history();
  ASSERT_EQ(history.size(), 1u);
  const std::string files = history[0]["trash"]["files"].string_value();
  const std::string info = history[0]["trash"]["info"].string_value();
  ASSERT_EQ(::unlink(files.c_str()), 0);  // the Trash emptied
  ASSERT_EQ(::unlink(info.c_str()), 0);
  trash_one("second");
  history = test::call(api_, "read_history", {}).result.value.array_items();
  ASSERT_EQ(history.size(), 2u);
  ASSERT_EQ(history[1]["trash"]["files"], Json(files)) << "the same place in the Trash";
  EXPECT_NE(history[0]["id"], history[1]["id"]);
  EXPECT_TRUE(history[1]["trash"]["identity"].is_string()) << history[1].dump();
  // The history shows the newer record's item at that place.
  EXPECT_EQ(test::call(api_, "read_trashed", {}).result.value, Json(JsonArray{history[1]}));

  test::Called first = test::call(api_, "put_back", {history[0].dump()});
  EXPECT_EQ(first.result.value["outcome"], Json("failed"));
  EXPECT_EQ(first.result.value["reason"],
            Json("the item moved to the Trash from " + tree_.path("w/ask-l.tmp") +
                 " is no longer there (another item stands in its place); nothing was put back"));
  EXPECT_FALSE(tree_.exists("w/ask-l.tmp"));
  EXPECT_EQ(test::read_file(files), "second");

  test::Called second = test::call(api_, "put_back", {history[1].dump()});
  EXPECT_EQ(second.result.value["outcome"], Json("restored"));
  EXPECT_EQ(test::read_file(tree_.path("w/ask-l.tmp")), "second");
  JsonArray after = core::read_history();
  ASSERT_EQ(after.size(), 3u);
  EXPECT_EQ(after[2]["restores"], history[1]["id"]);
  EXPECT_EQ(test::call(api_, "read_trashed", {}).result.value, Json(JsonArray{}));
  // Put back once, never twice.
  ASSERT_EQ(::unlink(tree_.path("w/ask-l.tmp").c_str()), 0);
  for (const Json& entry : history) {
    EXPECT_EQ(test::call(api_, "put_back", {entry.dump()}).result.value["outcome"], Json("failed"));
  }
}

// What the history shows still in the Trash: each item moved there and not
// put back since (by its place in the Trash), newest first.
TEST_F(ConfirmDeletionsTest, TrashedItemsAreThoseNotPutBackSince) {
  auto act = [](const char* name, const char* outcome, const char* files) {
    Json entry(JsonObject{{"time", "2026-01-01T10:00:00Z"},
                          {"folder", "/w"},
                          {"path", std::string("/w/") + name},
                          {"rule", "Old"},
                          {"outcome", outcome}});
    if (*files) {
      entry.set("trash", JsonObject{{"files", files}, {"info", std::string(files) + ".trashinfo"}});
    }
    std::string error;
    ASSERT_TRUE(core::append_history(entry, &error)) << error;
  };
  act("a", "trashed", "/t/a");
  act("b", "trashed", "/t/b");
  act("a", "restored", "/t/a");
  act("a", "trashed", "/t/a.2");  // the same name again, to another place in the Trash
  act("c", "deleted", "");
  act("d", "restored", "/t/d");
  test::Called trashed = test::call(api_, "read_trashed", {});
  std::vector<std::string> files;
  for (const Json& entry : trashed.result.value.array_items()) {
    files.push_back(entry["trash"]["files"].string_value());
  }
  EXPECT_EQ(files, (std::vector<std::string>{"/t/a.2", "/t/b"}));
}

// An item moved to the Trash from a watched folder whose record was never
// written (a kill between the move and the record) is found through the
// Trash's own record and put back like any other, through the gate, and
// recorded then. Items from elsewhere, and items the history shows, are not
// listed.
TEST_F(ConfirmDeletionsTest, AnItemWithoutARecordIsFoundThroughTheTrash) {
  tree_.file("w/ask-kept", 0, "kept");
  tree_.file("w/ask-lost", 0, "lost");
  test::Called moved =
      test::call(api_, "confirm_deletions_to", {tree_.path("w"), Json(listed()).dump(), "trash"});
  ASSERT_EQ(moved.result.value.array_items().size(), 2u);
  JsonArray history = core::read_history();
  ASSERT_EQ(history.size(), 2u);
  // The record of ask-lost is lost; an item from elsewhere lies in the Trash too.
  const Json& lost = history[0]["path"] == Json(tree_.path("w/ask-lost")) ? history[0] : history[1];
  const Json& kept = &lost == &history[0] ? history[1] : history[0];
  test::write_file(core::history_file(), kept.dump() + "\n");
  const std::string trash = home_.path() + "/.local/share/Trash";
  test::write_file(trash + "/files/other", "other");
  test::write_file(trash + "/info/other.trashinfo",
                   "[Trash Info]\nPath=/elsewhere/other\nDeletionDate=2026-12-16T10:00:00\n");

  Json listed_items = test::call(api_, "read_unrecorded_trash", {}).result.value;
  ASSERT_EQ(listed_items.array_items().size(), 1u) << listed_items.dump();
  const Json& item = listed_items[0];
  EXPECT_EQ(item["path"], Json(tree_.path("w/ask-lost")));
  EXPECT_EQ(item["folder"], Json(tree_.path("w")));
  EXPECT_EQ(item["trash"]["files"], lost["trash"]["files"]);
  EXPECT_EQ(item["deletedAt"].string_value().size(), 19u) << item.dump();

  test::Called back = test::call(api_, "put_back", {item.dump()});
  EXPECT_EQ(back.result.value["outcome"], Json("restored")) << back.out;
  EXPECT_EQ(test::read_file(tree_.path("w/ask-lost")), "lost");
  EXPECT_FALSE(tree_.exists("w/ask-kept"));
  EXPECT_EQ(test::read_file(trash + "/files/other"), "other");
  JsonArray after = core::read_history();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[1]["outcome"], Json("restored"));
  EXPECT_EQ(after[1]["path"], Json(tree_.path("w/ask-lost")));
  EXPECT_EQ(test::call(api_, "read_unrecorded_trash", {}).result.value, Json(JsonArray{}));
  // Not twice.
  ASSERT_EQ(::unlink(tree_.path("w/ask-lost").c_str()), 0);
  EXPECT_EQ(test::call(api_, "put_back", {item.dump()}).result.value["outcome"], Json("failed"));
}

// Everything one confirmation moved to the Trash put back in one call:
// each item answered as put_back answers it, in order, the items put back
// recorded under one run; an item whose place is taken stays in the Trash.
TEST_F(ConfirmDeletionsTest, PutBackAllTakesEachItemAsPutBackDoes) {
  for (const char* name : {"w/ask1", "w/ask2", "w/ask3"}) tree_.file(name, 0, name);
  test::Called moved =
      test::call(api_, "confirm_deletions_to", {tree_.path("w"), Json(listed()).dump(), "trash"});
  ASSERT_EQ(moved.result.value.array_items().size(), 3u);
  JsonArray history = core::read_history();
  ASSERT_EQ(history.size(), 3u);
  std::sort(history.begin(), history.end(), [](const Json& x, const Json& y) {
    return x["path"].string_value() < y["path"].string_value();
  });
  tree_.file("w/ask2", 0, "new");
  JsonArray given = history;
  given.push_back(JsonObject{{"path", tree_.path("w/ask4")}, {"trash", history[0]["trash"]}});
  given.push_back(Json("not an entry"));

  test::Called back = test::call(api_, "put_back_all", {Json(given).dump()});
  std::vector<std::string> outcomes;
  for (const Json& o : back.result.value.array_items()) {
    outcomes.push_back(o["outcome"].string_value());
  }
  EXPECT_EQ(outcomes,
            (std::vector<std::string>{"restored", "occupied", "restored", "failed", "failed"}));
  EXPECT_EQ(test::read_file(tree_.path("w/ask1")), "w/ask1");
  EXPECT_EQ(test::read_file(tree_.path("w/ask2")), "new");
  EXPECT_EQ(test::read_file(tree_.path("w/ask3")), "w/ask3");
  JsonArray after = core::read_history();
  ASSERT_EQ(after.size(), 5u);
  EXPECT_EQ(after[3]["outcome"], Json("restored"));
  EXPECT_EQ(after[3]["run"], after[4]["run"]);
  EXPECT_NE(after[3]["run"], history[0]["run"]);

  // Again: only the item still in the Trash is taken, once its place is free.
  ASSERT_EQ(::unlink(tree_.path("w/ask2").c_str()), 0);
  test::Called again = test::call(api_, "put_back_all", {Json(history).dump()});
  outcomes.clear();
  for (const Json& o : again.result.value.array_items()) {
    outcomes.push_back(o["outcome"].string_value());
  }
  EXPECT_EQ(outcomes, (std::vector<std::string>{"failed", "restored", "failed"}));
  EXPECT_EQ(test::read_file(tree_.path("w/ask2")), "w/ask2");

  test::Called bad = test::call(api_, "put_back_all", {"{}"});
  EXPECT_EQ(bad.result.value, Json(JsonArray{}));
  EXPECT_EQ(bad.out,
            "Error parsing history entries in API: expected an array of history entries, not an "
            "object\n");
}

// A confirmation records each entry's size (a folder's with everything below
// it, hidden entries included), whether deleted or moved to the Trash, and
// all its entries under one run id that no other call has.
TEST_F(ConfirmDeletionsTest, RecordsSizesAndOneRunPerCall) {
  const char* const kModes[] = {"delete", "trash"};
  std::vector<std::string> runs;
  for (const char* mode : kModes) {
    tree_.file("w/ask1", 0, "one");
    tree_.file("w/askdir/.h/ask-x", 0, "hidden");
    tree_.file("w/askdir/ask-y", 0, "yy");
    JsonArray records = listed();
    ASSERT_EQ(records.size(), 2u) << Json(records).dump();
    std::map<std::string, Json> sizes = {
        {tree_.path("w/ask1"), Json(test::tree_size(tree_.path("w/ask1")))},
        {tree_.path("w/askdir"), Json(test::tree_size(tree_.path("w/askdir")))},
    };
    std::size_t before = core::read_history().size();
    test::Called called =
        test::call(api_, "confirm_deletions_to", {tree_.path("w"), Json(records).dump(), mode});
    ASSERT_EQ(called.result.value.array_items().size(), 2u) << mode;
    EXPECT_FALSE(tree_.exists("w/askdir")) << mode;
    JsonArray history = core::read_history();
    ASSERT_EQ(history.size(), before + 2) << mode;
    std::string run = history[before]["run"].string_value();
    EXPECT_FALSE(run.empty()) << mode;
    for (std::size_t i = before; i < history.size(); ++i) {
      const std::string& path = history[i]["path"].string_value();
      EXPECT_EQ(history[i]["outcome"], Json(std::string(mode) == "trash" ? "trashed" : "deleted"));
      EXPECT_EQ(history[i]["size"], sizes[path]) << mode << " " << path;
      EXPECT_EQ(history[i]["run"], Json(run)) << mode << " " << path;
    }
    runs.push_back(run);
  }
  EXPECT_NE(runs[0], runs[1]);
}

// One confirmation sent in batches is one run: the first batch starts a run
// and answers its id, the later ones pass it back. A run id of another form
// is refused before anything is touched.
TEST_F(ConfirmDeletionsTest, BatchesOfOneConfirmationShareItsRun) {
  for (const char* name : {"w/ask1", "w/ask2", "w/ask3"}) tree_.file(name, 0, name);
  JsonArray records = listed();
  ASSERT_EQ(records.size(), 3u);
  auto batch = [&](std::size_t from, std::size_t to, const Json& run) {
    JsonArray entries(records.begin() + from, records.begin() + to);
    return test::call(api_, "confirm_deletions_in_run",
                      {tree_.path("w"), Json(entries).dump(), "trash", run});
  };

  test::Called first = batch(0, 1, nullptr);
  const Json& run = first.result.value["run"];
  ASSERT_TRUE(core::is_run_id(run.string_value())) << first.result.value.dump();
  EXPECT_EQ(first.result.value["outcomes"][0]["outcome"], Json("trashed"));
  test::Called rest = batch(1, 3, run);
  EXPECT_EQ(rest.result.value["run"], run);
  ASSERT_EQ(rest.result.value["outcomes"].array_items().size(), 2u);
  JsonArray history = core::read_history();
  ASSERT_EQ(history.size(), 3u);
  for (const Json& entry : history) EXPECT_EQ(entry["run"], run) << entry.dump();
  EXPECT_NE(batch(3, 3, nullptr).result.value["run"], run);

  tree_.file("w/ask4", 0, "four");
  JsonArray fourth = {record(listed(), "ask4")};
  for (const Json& bad : {Json("run-1"), Json(7), Json(JsonArray{})}) {
    test::Called refused = test::call(api_, "confirm_deletions_in_run",
                                      {tree_.path("w"), Json(fourth).dump(), "trash", bad});
    EXPECT_EQ(refused.result.value, Json(JsonObject{{"run", nullptr}, {"outcomes", JsonArray{}}}))
        << bad.dump();
    EXPECT_EQ(refused.out,
              "Error parsing confirmed entries in API: the run must be null or a run id, not " +
                  bad.dump() + "\n");
  }
  EXPECT_TRUE(tree_.exists("w/ask4"));
  EXPECT_EQ(core::read_history().size(), 3u);
}

}  // namespace
}  // namespace quillmere

// Put back takes only what the Trash holds: a history line is a claim to
// check, never an order, and the history keeps every record put back still
// needs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/fs/file_util.h"
#include "core/fs/paths.h"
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

class PutBackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.dir("w");
    std::string error;
    Json doc = Json::parse(R"({"folders": [{"path": ")" + tree_.path("w") +
                               R"(", "rules": ["ask"]}],
            "rules": [{"name": "ask", "namePattern": "ask*", "action": "confirm_delete"}]})",
                           &error);
    ASSERT_EQ(error, "");
    ASSERT_TRUE(core::save_state(doc));
  }
  // Confirms every entry a run of w lists, to the Trash; the answers.
  JsonArray trash_all() {
    test::Called listed =
        test::call(api_, "run_rules", {tree_.path("w"), core::load_state()["rules"].dump()});
    test::Called moved = test::call(api_, "confirm_deletions_to",
                                    {tree_.path("w"), listed.result.value.string_value(), "trash"});
    return moved.result.value.array_items();
  }
  std::string trash() const { return home_.path() + "/.local/share/Trash"; }

  test::ScopedHome home_;
  test::TempTree tree_;
  Api api_;
};

// The identity members of a record's "trash" left out: a record written
// before records carried them, or one written by hand.
Json without_identity(const Json& record, const std::string& files, const std::string& info) {
  Json crafted = record;
  crafted.set("trash", JsonObject{{"files", files}, {"info", info}});
  return crafted;
}

// Hand-written history lines, through put back and put back all: whatever
// they name that is not an entry of the user's own Trash with its own
// record stays where it is, and so does the item. Only the genuine record
// puts the item back.
TEST_F(PutBackTest, TakesOnlyAnItemOfTheUsersOwnTrash) {
  tree_.file("w/ask1", 0, "one");
  ASSERT_EQ(trash_all().size(), 1u);
  JsonArray history = core::read_history();
  ASSERT_EQ(history.size(), 1u);
  const Json genuine = history[0];
  const std::string files = genuine["trash"]["files"].string_value();
  const std::string info = genuine["trash"]["info"].string_value();
  const std::string info_text = test::read_file(info);
  const std::string thesis = home_.path() + "/Documents/thesis.txt";
  test::write_file(thesis, "thesis");
  const std::string state_file = core::user_paths().state_file;
  const std::string state_text = test::read_file(state_file);
  const std::string support = core::user_paths().support_dir;
  // Another item's record, and Trash folders of nobody's choosing.
  test::write_file(trash() + "/info/other.trashinfo",
                   "[Trash Info]\nPath=" + tree_.path("w/ask1") + "\n");
  const std::string uid = std::to_string(::getuid());
  for (const std::string& made : {std::string("/made/Trash"), "/made/.Trash-" + uid}) {
    test::write_file(home_.path() + made + "/files/x", "made");
    test::write_file(home_.path() + made + "/info/x.trashinfo",
                     "[Trash Info]\nPath=" + tree_.path("w/ask1") + "\n");
  }
  struct stat thesis_status;
  ASSERT_EQ(::lstat(thesis.c_str(), &thesis_status), 0);
  Json thesis_named = genuine;
  thesis_named.set("trash",
                   JsonObject{{"files", thesis},
                              {"info", info},
                              {"device", static_cast<unsigned long long>(thesis_status.st_dev)},
                              {"inode", static_cast<unsigned long long>(thesis_status.st_ino)}});
  auto aside = [](const std::string& path) {
    ASSERT_EQ(::rename(path.c_str(), (path + ".aside").c_str()), 0) << path;
  };
  auto back = [](const std::string& path) {
    ::unlink(path.c_str());
    ASSERT_EQ(::rename((path + ".aside").c_str(), path.c_str()), 0) << path;
  };
  auto linked = [&](const std::string& path) {
    aside(path);
    ASSERT_EQ(::symlink((path + ".aside").c_str(), path.c_str()), 0) << path;
  };

  struct Case {
    const char* name;
    Json record;
    std::function<void()> arrange;
    std::function<void()> undo;
  };
  const std::function<void()> kNothing = [] {};
  const Case kCases[] = {
      {"an item outside any Trash", without_identity(genuine, thesis, info), kNothing, kNothing},
      {"an item outside any Trash, with its identity", thesis_named, kNothing, kNothing},
      {"the state folder as the item and the state file as its record",
       without_identity(genuine, support, state_file), kNothing, kNothing},
      {"the item's record outside the Trash",
       [&] {
         Json crafted = genuine;
         Json place = genuine["trash"];
         place.set("info", state_file);
         crafted.set("trash", place);
         return crafted;
       }(),
       kNothing, kNothing},
      {"another item's record",
       [&] {
         Json crafted = genuine;
         Json place = genuine["trash"];
         place.set("info", trash() + "/info/other.trashinfo");
         crafted.set("trash", place);
         return crafted;
       }(),
       kNothing, kNothing},
      {"a path through ..",
       without_identity(genuine, trash() + "/files/../../../../Documents/thesis.txt", info),
       kNothing, kNothing},
      {"a Trash folder of nobody's choosing",
       without_identity(genuine, home_.path() + "/made/Trash/files/x",
                        home_.path() + "/made/Trash/info/x.trashinfo"),
       kNothing, kNothing},
      {"a disk's Trash folder where no disk begins",
       without_identity(genuine, home_.path() + "/made/.Trash-" + uid + "/files/x",
                        home_.path() + "/made/.Trash-" + uid + "/info/x.trashinfo"),
       kNothing, kNothing},
      {"a record without identity, the Trash's record gone", without_identity(genuine, files, info),
       [&] { aside(info); }, [&] { back(info); }},
      {"a record without identity, the Trash's record naming another place",
       without_identity(genuine, files, info),
       [&] { test::write_file(info, "[Trash Info]\nPath=" + thesis + "\n"); },
       [&] { test::write_file(info, info_text); }},
      {"a record without identity, the Trash's info folder a link",
       without_identity(genuine, files, info), [&] { linked(trash() + "/info"); },
       [&] { back(trash() + "/info"); }},
      {"the Trash's files folder a link", genuine, [&] { linked(trash() + "/files"); },
       [&] { back(trash() + "/files"); }},
      {"the .trashinfo a link", genuine, [&] { linked(info); }, [&] { back(info); }},
      {"the .trashinfo a FIFO", genuine,
       [&] {
         aside(info);
         ASSERT_EQ(::mkfifo(info.c_str(), 0600), 0);
       },
       [&] { back(info); }},
  };
  for (const Case& c : kCases) {
    for (const char* operation : {"put_back", "put_back_all"}) {
      Json record = c.record;
      record.set("id", core::new_run_id());
      std::string error;
      ASSERT_TRUE(core::append_history(record, &error)) << c.name << error;
      c.arrange();
      std::string given = record.dump();
      if (std::string(operation) == "put_back_all") given = Json(JsonArray{record}).dump();
      test::Called called = test::call(api_, operation, {given});
      c.undo();
      const Json& answer =
          called.result.value.is_array() ? called.result.value[0] : called.result.value;
      EXPECT_EQ(answer["outcome"], Json("failed")) << c.name << " " << operation;
      EXPECT_NE(answer["reason"].string_value().find("not an item in the Trash ("),
                std::string::npos)
          << c.name << " " << operation << ": " << answer.dump();
      // Nothing moved or removed.
      EXPECT_FALSE(tree_.exists("w/ask1")) << c.name << " " << operation;
      EXPECT_EQ(test::read_file(files), "one") << c.name << " " << operation;
      EXPECT_EQ(test::read_file(info), info_text) << c.name << " " << operation;
      EXPECT_EQ(test::read_file(thesis), "thesis") << c.name << " " << operation;
      EXPECT_EQ(test::read_file(state_file), state_text) << c.name << " " << operation;
      EXPECT_EQ(::access(core::history_file().c_str(), F_OK), 0) << c.name << " " << operation;
      EXPECT_EQ(test::read_file(trash() + "/info/other.trashinfo").empty(), false) << c.name;
      EXPECT_EQ(test::read_file(home_.path() + "/made/Trash/files/x"), "made") << c.name;
      EXPECT_EQ(test::read_file(home_.path() + "/made/Trash/info/x.trashinfo").empty(), false)
          << c.name;
    }
  }

  test::Called restored = test::call(api_, "put_back", {genuine.dump()});
  EXPECT_EQ(restored.result.value["outcome"], Json("restored")) << restored.result.value.dump();
  EXPECT_EQ(test::read_file(tree_.path("w/ask1")), "one");
  EXPECT_EQ(::access(info.c_str(), F_OK), -1);
}

// The items the Trash's own records show (the history lost theirs) are
// exactly those put back then takes: a Path with "..", a record named
// "..trashinfo", a record that is a link or a FIFO are not listed.
TEST_F(PutBackTest, TheTrashsOwnRecordsListWhatPutBackTakes) {
  tree_.file("w/ask1", 0, "one");
  tree_.file("w/ask2", 0, "two");
  tree_.dir("w/sub");
  ASSERT_EQ(trash_all().size(), 2u);
  test::write_file(core::history_file(), "");
  const std::string w = tree_.path("w");
  test::write_file(trash() + "/files/z", "z");
  test::write_file(trash() + "/info/z.trashinfo", "[Trash Info]\nPath=" + w + "/sub/../z\n");
  test::write_file(trash() + "/info/..trashinfo", "[Trash Info]\nPath=" + w + "/dot\n");
  test::write_file(trash() + "/files/linked", "linked");
  test::write_file(home_.path() + "/linked.trashinfo", "[Trash Info]\nPath=" + w + "/linked\n");
  ASSERT_EQ(::symlink((home_.path() + "/linked.trashinfo").c_str(),
                      (trash() + "/info/linked.trashinfo").c_str()),
            0);
  test::write_file(trash() + "/files/fifo", "fifo");
  ASSERT_EQ(::mkfifo((trash() + "/info/fifo.trashinfo").c_str(), 0600), 0);

  JsonArray listed = test::call(api_, "read_unrecorded_trash", {}).result.value.array_items();
  std::vector<std::string> paths;
  for (const Json& item : listed) paths.push_back(item["path"].string_value());
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{w + "/ask1", w + "/ask2"}));
  // What is listed goes back; what is not, does not.
  for (const Json& item : listed) {
    EXPECT_EQ(test::call(api_, "put_back", {item.dump()}).result.value["outcome"], Json("restored"))
        << item.dump();
  }
  for (const char* name : {"z", "linked", "fifo"}) {
    Json item(
        JsonObject{{"path", w + "/" + name},
                   {"trash", JsonObject{{"files", trash() + "/files/" + name},
                                        {"info", trash() + "/info/" + name + ".trashinfo"}}}});
    EXPECT_EQ(test::call(api_, "put_back", {item.dump()}).result.value["outcome"], Json("failed"))
        << name;
    EXPECT_EQ(test::read_file(trash() + "/files/" + name), name);
  }
  EXPECT_EQ(test::read_file(w + "/ask1"), "one");
  EXPECT_EQ(test::read_file(w + "/ask2"), "two");
  EXPECT_FALSE(tree_.exists("w/z"));
  EXPECT_FALSE(tree_.exists("w/dot"));
  EXPECT_TRUE(test::names_in(trash() + "/files").size() == 3u);
}

// A "restored" line written by hand, naming a real record, hides nothing:
// the item is still in the Trash, so the history still shows it there and
// put back takes it.
TEST_F(PutBackTest, ARestoredLineCountsOnlyForAnItemNoLongerInTheTrash) {
  tree_.file("w/ask1", 0, "one");
  ASSERT_EQ(trash_all().size(), 1u);
  const Json genuine = core::read_history()[0];
  Json forged(JsonObject{{"run", core::new_run_id()},
                         {"folder", genuine["folder"]},
                         {"path", genuine["path"]},
                         {"rule", "confirmed"},
                         {"outcome", "restored"},
                         {"trash", genuine["trash"]},
                         {"id", core::new_run_id()},
                         {"restores", genuine["id"]}});
  std::string error;
  ASSERT_TRUE(core::append_history(forged, &error)) << error;
  EXPECT_EQ(test::call(api_, "read_trashed", {}).result.value, Json(JsonArray{genuine}));
  test::Called back = test::call(api_, "put_back", {genuine.dump()});
  EXPECT_EQ(back.result.value["outcome"], Json("restored")) << back.result.value.dump();
  EXPECT_EQ(test::read_file(tree_.path("w/ask1")), "one");
  // Once it is back, its restore counts.
  EXPECT_EQ(test::call(api_, "read_trashed", {}).result.value, Json(JsonArray{}));
}

// Runs `body` in a child with a tmpfs of `megabytes` mounted on `target`, in
// a mount namespace of its own: "skip: ..." where no such mount is allowed.
std::string run_on_tmpfs(const std::string& target, int megabytes,
                         const std::function<std::string()>& body) {
  return test::run_in_child([&] {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + std::strerror(errno);
    std::string size = "size=" + std::to_string(megabytes) + "m,mode=0700";
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", target.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      return std::string("skip: mount: ") + std::strerror(errno);
    }
    return body();
  });
}

// One confirmation of far more entries than the history keeps, moved to the
// Trash, all put back by one "Put back all" of its run: a trim never drops
// the record of an item still in the Trash. (On a tmpfs, where the Trash's
// records cost no sync each.)
TEST_F(PutBackTest, EveryItemOfALargeConfirmationGoesBack) {
  constexpr int kEntries = 22000;
  const std::string home = home_.path();
  std::string result = run_on_tmpfs(home, 512, [&] {
    const std::string w = home + "/w";
    std::string error;
    if (!core::make_dirs(w, true, &error)) return error;
    Json doc = Json::parse(R"({"folders": [{"path": ")" + w + R"(", "rules": ["ask"]}],
            "rules": [{"name": "ask", "namePattern": "ask*", "action": "confirm_delete"}]})",
                           &error);
    if (!core::save_state(doc)) return std::string("no state file");
    for (int i = 0; i < kEntries; ++i) test::write_file(w + "/ask" + std::to_string(i), "x");
    Api api;
    test::Called listed = test::call(api, "run_rules", {w, doc["rules"].dump()});
    JsonArray records = Json::parse(listed.result.value.string_value(), &error).array_items();
    if (records.size() != static_cast<std::size_t>(kEntries)) return std::string("not listed");
    test::Called moved =
        test::call(api, "confirm_deletions_to", {w, Json(records).dump(), "trash"});
    std::size_t trashed = 0;
    for (const Json& o : moved.result.value.array_items())
      trashed += o["outcome"] == Json("trashed");
    std::string lines = test::read_file(core::history_file());
    const bool trimmed = std::count(lines.begin(), lines.end(), '\n') < kEntries;
    // "Put back all" of the run, as the page asks for it.
    JsonArray in_trash = test::call(api, "read_trashed", {}).result.value.array_items();
    test::Called back = test::call(api, "put_back_all", {Json(in_trash).dump()});
    std::size_t restored = 0;
    for (const Json& o : back.result.value.array_items())
      restored += o["outcome"] == Json("restored");
    return "trashed " + std::to_string(trashed) + ", trimmed " + (trimmed ? "yes" : "no") +
           ", listed in the Trash " + std::to_string(in_trash.size()) + ", restored " +
           std::to_string(restored) + ", in the folder " +
           std::to_string(test::names_in(w).size()) + ", left in the Trash " +
           std::to_string(test::names_in(home + "/.local/share/Trash/files").size());
  });
  if (result.starts_with("skip: ")) GTEST_SKIP() << result;
  EXPECT_EQ(result,
            "trashed 22000, trimmed yes, listed in the Trash 22000, restored 22000, "
            "in the folder 22000, left in the Trash 0");
}

// Moves to the Trash on a disk that fills up as the history reaches the
// size at which it is trimmed (the trim, which writes a copy, cannot be
// written): what the history shows in the Trash is there, and everything
// moved there has its record.
TEST_F(PutBackTest, AFullDiskLeavesNoRecordOfAnItemMovedBack) {
  constexpr int kEntries = 12;
  const std::string home = home_.path();
  std::string result = run_on_tmpfs(home, 24, [&] {
    const std::string w = home + "/w";
    std::string error;
    if (!core::make_dirs(w, true, &error)) return error;
    Json doc = Json::parse(R"({"folders": [{"path": ")" + w + R"(", "rules": ["ask"]}],
            "rules": [{"name": "ask", "namePattern": "ask*", "action": "confirm_delete"}]})",
                           &error);
    if (!core::save_state(doc)) return std::string("no state file");
    for (int i = 0; i < kEntries; ++i) test::write_file(w + "/ask" + std::to_string(i), "x");
    Api api;
    test::Called listed = test::call(api, "run_rules", {w, doc["rules"].dump()});
    // A history a little short of the size at which it is trimmed.
    std::string filler;
    const std::string line = Json(JsonObject{{"time", "2026-12-18T10:00:00Z"},
                                             {"run", "x"},
                                             {"folder", "/x"},
                                             {"path", "/x/" + std::string(400, 'y')},
                                             {"outcome", "deleted"}})
                                 .dump() +
                             "\n";
    while (filler.size() + line.size() < core::kHistoryTrimBytes - 300) filler += line;
    test::write_file(core::history_file(), filler);
    // The disk full but for a little room.
    int fd = ::open((home + "/full").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    const std::string block(1 << 16, 'f');
    off_t written = 0;
    for (ssize_t n; (n = ::write(fd, block.data(), block.size())) > 0;) written += n;
    if (::ftruncate(fd, written > (1 << 16) ? written - (1 << 16) : 0) != 0)
      return std::string("ftruncate");
    ::close(fd);
    test::Called moved =
        test::call(api, "confirm_deletions_to", {w, listed.result.value.string_value(), "trash"});
    std::size_t trashed = 0;
    for (const Json& o : moved.result.value.array_items())
      trashed += o["outcome"] == Json("trashed");
    std::string wrong;
    JsonArray shown = test::call(api, "read_trashed", {}).result.value.array_items();
    for (const Json& record : shown) {
      if (::access(record["trash"]["files"].string_value().c_str(), F_OK) != 0) {
        wrong += "shown in the Trash, not there: " + record["path"].string_value() + "\n";
      }
    }
    const std::size_t in_trash = test::names_in(home + "/.local/share/Trash/files").size();
    const std::size_t in_folder = test::names_in(w).size();
    if (shown.size() != in_trash || trashed != in_trash || in_folder + in_trash != kEntries) {
      wrong += "shown " + std::to_string(shown.size()) + ", in the Trash " +
               std::to_string(in_trash) + ", answered trashed " + std::to_string(trashed) +
               ", in the folder " + std::to_string(in_folder) + "\n";
    }
    return trashed == 0 ? "nothing was moved: " + moved.out : wrong;
  });
  if (result.starts_with("skip: ")) GTEST_SKIP() << result;
  EXPECT_EQ(result, "");
}

}  // namespace
}  // namespace quillmere

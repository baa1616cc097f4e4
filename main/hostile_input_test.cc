// Broken and hostile input to the page's operations, called as the page calls
// them: each gets a clear message (or none where nothing is wrong), a neutral
// answer, and loses nothing.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/json.h"
#include "core/fs/paths.h"
#include "core/store/state_file.h"
#include "core/testing/test_util.h"
#include "main/api.h"
#include "main/call_test_util.h"
#include "main/operations.h"

namespace quillmere {
namespace {

using core::Json;
using core::JsonArray;
using Kind = CallResult::Kind;

std::string repeat(std::string_view text, int times) {
  std::string out;
  out.reserve(text.size() * times);
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// The records of a run_rules answer as sorted "name status" lines.
std::set<std::string> outcomes(const Json& answer) {
  std::set<std::string> lines;
  const Json records = test::parse_json(answer.string_value());
  for (const Json& record : records.array_items()) {
    lines.insert(record["name"].string_value() + " " + record["status"].string_value());
  }
  return lines;
}

// Builds `depth` nested folders named `name` below `dir`, relative to open
// descriptors so that the length of the path never matters, and a file
// "file" in the deepest one. Returns the deepest file's path.
std::string make_deep_chain(const std::string& dir, const std::string& name, int depth) {
  std::string path = dir;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; fd >= 0 && level < depth; ++level) {
    if (::mkdirat(fd, name.c_str(), 0755) != 0) break;
    int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = child;
    path += "/" + name;
  }
  if (fd < 0) return "";
  ::close(::openat(fd, "file", O_WRONLY | O_CREAT, 0644));
  ::close(fd);
  return path + "/file";
}

// Whether `path` names an entry, looked up relative to descriptors so that
// a path longer than the system allows can be checked too.
bool exists_anywhere(const std::string& path) {
  int fd = ::open("/", O_RDONLY | O_DIRECTORY);
  std::size_t start = 1;
  while (fd >= 0) {
    std::size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? slash : slash - start);
    if (slash == std::string::npos) {
      struct stat status {};
      bool found = ::fstatat(fd, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
      ::close(fd);
      return found;
    }
    int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    start = slash + 1;
  }
  return false;
}

class HostileInputTest : public ::testing::Test {
 protected:
  const std::string& state_file() const { return core::user_paths().state_file; }
  void write_state(std::string_view text) const { test::write_file(state_file(), text); }

  // Saves a document that watches `folder` (delete_items takes only what
  // lies inside a watched folder).
  static void watch(const std::string& folder) {
    ASSERT_TRUE(core::save_state(core::Json(core::JsonObject{
        {"folders", core::JsonArray{core::Json(core::JsonObject{{"path", folder}})}}})));
  }

  // Names in the state folder other than the state file itself.
  test::ScopedHome home_;
  Api api_;
};

// --- the state file ---

TEST_F(HostileInputTest, UnreadableStateFilesLoadAsNullAndStayAsTheyWere) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;  // printed after "Error loading state from file: "
  };
  const Case kCases[] = {
      {"empty", "", "Expecting value: line 1 column 1 (char 0)"},
      {"white space only", " \n\t ", "Expecting value: line 2 column 3 (char 4)"},
      {"truncated", R"({"folders": [{"path": "/x"}], "rules": [{"name": "a)",
       "Unterminated string starting at: line 1 column 50 (char 49)"},
      {"binary", std::string("\x00\x01\xfe\xff\x80 garbage", 13),
       "'utf-8' codec can't decode byte 0xfe in position 2: invalid start byte"},
      {"byte-order mark", "\xef\xbb\xbf{\"folders\": []}",
       "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"100,000 levels of arrays", repeat("[", 100000) + repeat("]", 100000),
       "Nesting deeper than 1000 levels: line 1 column 1001 (char 1000)"},
      {"100,000 levels of objects", repeat("{\"a\": ", 100000) + "1" + repeat("}", 100000),
       "Nesting deeper than 1000 levels: line 1 column 6001 (char 6000)"},
      {"a string that is not UTF-8", "{\"a\": \"\xff\"}",
       "'utf-8' codec can't decode byte 0xff in position 7: invalid start byte"},
      {"a control character in a string", std::string("{\"a\": \"x\0y\"}", 12),
       "Invalid control character at: line 1 column 9 (char 8)"},
      {"something after the document", "{\"folders\": []} {}",
       "Extra data: line 1 column 17 (char 16)"},
  };
  for (const Case& c : kCases) {
    write_state(c.text);
    test::Called called = test::call(api_, "load_state");
    EXPECT_EQ(called.result.kind, Kind::kAnswered) << c.name;
    EXPECT_TRUE(called.result.value.is_null()) << c.name;
    EXPECT_EQ(called.out, std::string("Error loading state from file: ") + c.message + "\n")
        << c.name;
    EXPECT_EQ(test::read_file(state_file()), c.text) << c.name;
    EXPECT_EQ(test::state_folder_leftovers(), std::vector<std::string>{}) << c.name;
  }
}

// Documents that are odd but valid come back from a load, and go back to the
// file through the page's save, exactly: long strings whole, numbers digit
// for digit, NaN and the infinities as the words they were read as.
TEST_F(HostileInputTest, OddDocumentsGoThroughLoadAndSaveUnchanged) {
  const std::string digits = repeat("1234567890", 100);
  struct Case {
    const char* name;
    std::string text;
  };
  const Case kCases[] = {
      {"a string of 10 MB", "{\"folders\": [], \"big\": \"" + repeat("x", 10 << 20) + "\"}"},
      {"numbers of 1,000 digits", "{\"folders\": [], \"n\": " + digits + ", \"negative\": -" +
                                      digits + ", \"fraction\": 0." + digits +
                                      ", \"exponent\": " + digits + "e-999}"},
      {"numbers beyond double range", R"({"huge": 1e400, "tiny": 1e-400, "negative": -1e400})"},
      {"NaN and the infinities", R"({"a": NaN, "b": Infinity, "c": -Infinity, "folders": []})"},
      {"nesting as deep as allowed",
       "{\"folders\": [], \"deep\": " + repeat("[", 999) + repeat("]", 999) + "}"},
      {"names the page never uses", R"({"": 1, "folders\u0000": 2, "\ud83d\ude00": 3})"},
  };
  for (const Case& c : kCases) {
    const Json original = test::parse_json(c.text);
    write_state(c.text);
    test::Called loaded = test::call(api_, "load_state");
    ASSERT_EQ(loaded.result.kind, Kind::kAnswered) << c.name << ": " << loaded.result.error;
    EXPECT_EQ(loaded.out, "") << c.name;
    EXPECT_TRUE(loaded.result.value == original) << c.name;

    ::unlink(state_file().c_str());
    test::Called saved = test::call(api_, "save_state", {loaded.result.value.dump()});
    EXPECT_EQ(saved.result.value, Json(true)) << c.name;
    EXPECT_EQ(saved.out, "") << c.name;
    std::string error;
    EXPECT_TRUE(Json::parse(test::read_file(state_file()), &error) == original) << c.name;
    EXPECT_EQ(error, "") << c.name;
  }
  // An escaped pair of surrogates is one character, written as it is.
  EXPECT_NE(test::read_file(state_file()).find("\"\xf0\x9f\x98\x80\": 3"), std::string::npos);
}

// A lone surrogate escape reads as a string that cannot be written back: the
// page gets the document, and a save of it fails and keeps the file.
TEST_F(HostileInputTest, ADocumentThatCannotBeWrittenBackKeepsTheFile) {
  const std::string text = R"({"folders": [], "name": "\ud800"})";
  write_state(text);
  test::Called loaded = test::call(api_, "load_state");
  ASSERT_EQ(loaded.result.kind, Kind::kAnswered);
  EXPECT_TRUE(loaded.result.value.is_object());
  test::Called saved =
      test::call(api_, "save_state", {R"({"folders": [], "name": "\ud800", "more": 1})"});
  EXPECT_EQ(saved.result.value, Json(false));
  const std::string prefix =
      "Error saving state to file: 'utf-8' codec can't encode character '\\ud800' in position ";
  EXPECT_EQ(saved.out.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(saved.out.ends_with(": surrogates not allowed\n")) << saved.out;
  EXPECT_EQ(test::read_file(state_file()), text);
  EXPECT_EQ(test::state_folder_leftovers(), std::vector<std::string>{});
}

// --- run_rules ---

// Rules of every wrong kind, most of them asking to delete: the broken ones
// remove nothing and say why; the odd but valid ones do what they say.
TEST_F(HostileInputTest, RulesOfEveryWrongKind) {
  const std::string long_name = repeat("a", 200) + ".txt";
  struct Case {
    const char* name;
    std::string rules;
    std::set<std::string> outcomes;  // "name status"
    std::string printed;             // "@" stands for the folder
  };
  const std::set<std::string> kNothing;
  const std::set<std::string> kAllListed = {"old.txt listed", "sub listed", long_name + " listed"};
  const std::string kNotAList = "Error evaluating folder @: rules are not a list\n";
  const std::string kNotAnObject = "Error evaluating folder @: rule is not an object\n";
  const Case kCases[] = {
      {"an object instead of an array", R"({"name": "all", "action": "delete"})", kNothing,
       kNotAList},
      {"a string instead of an array", R"("delete")", kNothing, kNotAList},
      {"a number instead of an array", "5", kNothing, kNotAList},
      {"null instead of an array", "null", kNothing, kNotAList},
      {"a string element", R"(["all"])", kNothing, kNotAnObject},
      {"a null element", "[null]", kNothing, kNotAnObject},
      {"an array element", R"([[{"name": "all", "action": "delete"}]])", kNothing, kNotAnObject},
      {"a rule without a name", R"([{"action": "delete"}])", kNothing,
       "Error evaluating folder @: rule has no name\n"},
      // A name of another kind still names the rule.
      {"a name that is a number", R"([{"name": 5}])", kAllListed, ""},
      {"a pattern that is a number", R"([{"name": "x", "namePattern": 5, "action": "delete"}])",
       kNothing, "Error evaluating folder @: namePattern is not a string\n"},
      {"a pattern that is an array", R"([{"name": "x", "namePattern": ["*"], "action": "delete"}])",
       kNothing, "Error evaluating folder @: namePattern is not a string\n"},
      {"an age that is text", R"([{"name": "x", "timeValue": "1", "action": "delete"}])", kNothing,
       "Error evaluating folder @: timeValue is not a number\n"},
      {"an age that is an object", R"([{"name": "x", "timeValue": {}, "action": "delete"}])",
       kNothing, "Error evaluating folder @: timeValue is not a number\n"},
      {"an age of 1e308 months",
       R"([{"name": "x", "timeValue": 1e308, "timeUnit": "months",)"
       R"( "action": "delete"}])",
       kNothing, ""},
      // Every comparison with these is false, which would let anything
      // through: such a rule is not read at all.
      {"an age of 1e400", R"([{"name": "x", "timeValue": 1e400, "action": "delete"}])", kNothing,
       "Error evaluating folder @: timeValue is not a finite number\n"},
      {"an age of Infinity", R"([{"name": "x", "timeValue": Infinity, "action": "delete"}])",
       kNothing, "Error evaluating folder @: timeValue is not a finite number\n"},
      // An age that no time reaches the threshold of.
      {"a unit that is a number", R"([{"name": "x", "timeValue": 1e12, "timeUnit": 5}])", kNothing,
       ""},
      // Any age is at least a negative one, as with no age at all.
      {"a negative age", R"([{"name": "x", "timeValue": -1}])", kAllListed, ""},
      {"an age of -1e400", R"([{"name": "x", "timeValue": -1e400, "action": "delete"}])", kNothing,
       "Error evaluating folder @: timeValue is not a finite number\n"},
      {"an age of NaN", R"([{"name": "x", "timeValue": NaN, "action": "delete"}])", kNothing,
       "Error evaluating folder @: timeValue is not a finite number\n"},
      {"actions of other kinds",
       R"([{"name": "x", "namePattern": "old.txt", "action": "DELETE"},)"
       R"( {"name": "y", "namePattern": "sub", "action": 5},)"
       R"( {"name": "z", "action": {"delete": true}}])",
       // "sub" is y's, but what is inside it is z's: it is entered.
       {"old.txt listed", "sub/inner.txt listed", long_name + " listed"},
       ""},
      {"a pattern of 10,000 stars",
       R"([{"name": "x", "namePattern": ")" + repeat("*", 10000) + R"("}])", kAllListed, ""},
      {"a pattern of 10,000 characters with 5,000 stars",
       R"([{"name": "x", "namePattern": ")" + repeat("*a", 5000) + R"(", "action": "delete"}])",
       kNothing, ""},
      {"a pattern of 10,000 stars and question marks",
       R"([{"name": "x", "namePattern": ")" + repeat("*?", 5000) + R"(", "action": "delete"}])",
       kNothing, ""},
      {"a pattern of 10,000 open brackets",
       R"([{"name": "x", "namePattern": ")" + repeat("[", 10000) + R"(", "action": "delete"}])",
       kNothing, ""},
      {"a long name matched by many stars",
       R"([{"name": "x", "namePattern": ")" + repeat("*a", 200) + R"(*.txt"}])",
       {long_name + " listed"},
       ""},
  };
  for (const Case& c : kCases) {
    test::TempTree tree;
    tree.file("old.txt", 2 * test::kDay);
    tree.file("sub/inner.txt", 2 * test::kDay);
    tree.dir("sub", 2 * test::kDay);
    tree.file(long_name, 2 * test::kDay);
    test::Called called = test::call(api_, "run_rules", {tree.root(), c.rules});
    ASSERT_EQ(called.result.kind, Kind::kAnswered) << c.name << ": " << called.result.error;
    EXPECT_EQ(outcomes(called.result.value), c.outcomes) << c.name;
    EXPECT_EQ(called.out, test::with_root(c.printed, tree.root())) << c.name;
    for (const std::string& entry :
         {std::string("old.txt"), std::string("sub/inner.txt"), long_name}) {
      EXPECT_TRUE(tree.exists(entry)) << c.name << ": " << entry;
    }
  }
}

// Names with line breaks, bytes that are not UTF-8, 255 bytes, and the
// characters that patterns and shells treat specially: a run finds and
// deletes them all. A name that is not UTF-8 (possible on Linux, never on
// macOS) is reported with the bad byte as a \udcXX escape, which reads back
// as that surrogate.
TEST_F(HostileInputTest, AwkwardNamesAreFoundAndDeleted) {
  struct Name {
    std::string on_disk;
    std::string reported;
  };
  const std::string euros = repeat("\xe2\x82\xac", 82) + "xxxxx.tmp";  // 255 bytes
  const std::vector<Name> kNames = {
      {"line\nbreak.tmp", "line\nbreak.tmp"},
      {"carriage\rreturn.tmp", "carriage\rreturn.tmp"},
      {"tab\there.tmp", "tab\there.tmp"},
      {"bad\xff.tmp", "bad\xed\xb3\xbf.tmp"},
      {repeat("n", 251) + ".tmp", repeat("n", 251) + ".tmp"},
      {euros, euros},
      {"-rf .tmp", "-rf .tmp"},
      {"*?[!].tmp", "*?[!].tmp"},
      {"back\\slash \"quoted\".tmp", "back\\slash \"quoted\".tmp"},
  };
  ASSERT_EQ(euros.size(), 255u);
  test::TempTree tree;
  std::set<std::string> expected;
  for (const Name& name : kNames) {
    tree.file(name.on_disk);
    tree.file("sub/" + name.on_disk);
    tree.file("sub/kept.txt");
    expected.insert(name.reported + " deleted");
    expected.insert("sub/" + name.reported + " deleted");
  }
  test::Called called =
      test::call(api_, "run_rules",
                 {tree.root(), R"([{"name": "t", "namePattern": "*.tmp", "action": "delete"}])"});
  ASSERT_EQ(called.result.kind, Kind::kAnswered);
  EXPECT_EQ(called.out, "");
  EXPECT_EQ(outcomes(called.result.value), expected);
  for (const Name& name : kNames) {
    EXPECT_FALSE(tree.exists(name.on_disk)) << name.reported;
    EXPECT_FALSE(tree.exists("sub/" + name.on_disk)) << name.reported;
  }
  EXPECT_TRUE(tree.exists("sub/kept.txt"));
}

// The same names held for confirmation: the paths the page gets back remove
// the entries through delete_items, except a name that is not UTF-8, whose
// reported path names nothing on disk: it stays, and since nothing is at that
// path the call still answers true.
TEST_F(HostileInputTest, AwkwardNamesConfirmedByThePage) {
  const std::vector<std::string> kNames = {"line\nbreak.tmp", "tab\there.tmp",
                                           repeat("n", 251) + ".tmp", "*?[!].tmp", "bad\xff.tmp"};
  test::TempTree tree;
  for (const std::string& name : kNames) tree.file(name);
  watch(tree.root());
  test::Called run = test::call(api_, "run_rules",
                                {tree.root(), R"([{"name": "t", "namePattern": "*.tmp", )"
                                              R"("action": "confirm_delete"}])"});
  JsonArray paths;
  const Json records = test::parse_json(run.result.value.string_value());
  for (const Json& record : records.array_items()) {
    EXPECT_EQ(record["status"], Json("pending"));
    paths.push_back(record["path"]);
  }
  ASSERT_EQ(paths.size(), kNames.size());
  test::Called deleted = test::call(api_, "delete_items", {Json(std::move(paths)).dump()});
  EXPECT_EQ(deleted.result.value, Json(true));
  EXPECT_EQ(deleted.out, "");
  for (const std::string& name : kNames) {
    EXPECT_EQ(tree.exists(name), name == "bad\xff.tmp") << name;
  }
}

// --- delete_items ---

TEST_F(HostileInputTest, DeleteItemsWithOddPaths) {
  struct Case {
    const char* name;
    std::string paths;  // JSON text; "@" stands for the tree's root
    bool result;
    std::string printed;
    std::vector<const char*> gone;
  };
  const Case kCases[] = {
      // The working folder is the tree's root, which holds a.txt and sub/:
      // relative paths would name them, but no relative path is taken.
      {"a relative path",
       R"(["a.txt"])",
       false,
       "Failed to delete a.txt: not an absolute path\n",
       {}},
      {"a relative path to a folder",
       R"(["sub"])",
       false,
       "Failed to delete sub: not an absolute path\n",
       {}},
      {"a relative path with a dot",
       R"(["./a.txt", "@/b.txt"])",
       false,
       "Failed to delete ./a.txt: not an absolute path\n",
       {"b.txt"}},
      {"a path that starts with a tilde",
       R"(["~/a.txt"])",
       false,
       "Failed to delete ~/a.txt: not an absolute path\n",
       {}},
      {"an empty path names nothing", R"(["", "@/b.txt"])", true, "", {"b.txt"}},
      {"a path with a NUL byte names nothing", R"(["@/a.txt\u0000"])", true, "", {}},
      // Entries are reached from the watched folder by plain names, as a
      // confirmation reaches them: a parent step is no way to one.
      {"a parent step inside the path",
       R"(["@/sub/../a.txt"])",
       false,
       "Failed to delete @/sub/../a.txt: @/sub/../a.txt: not an entry inside the watched "
       "folder\n",
       {}},
      {"a path that ends in a parent step",
       R"(["@/sub/.."])",
       false,
       "Failed to delete @/sub/..: @/sub/..: not an entry inside the watched folder\n",
       {}},
      {"a path that ends in a parent step and a slash",
       R"(["@/sub/inner/../"])",
       false,
       "Failed to delete @/sub/inner/../: @/sub/inner/../: not an entry inside the watched "
       "folder\n",
       {}},
      {"a path that ends in a dot",
       R"(["@/sub/."])",
       false,
       "Failed to delete @/sub/.: @/sub/.: not an entry inside the watched folder\n",
       {}},
      {"a parent step after a file",
       R"(["@/a.txt/.."])",
       false,
       "Failed to delete @/a.txt/..: @/a.txt/..: not an entry inside the watched folder\n",
       {}},
      {"the same file twice", R"(["@/a.txt", "@/a.txt"])", true, "", {"a.txt"}},
      {"a folder and then something in it", R"(["@/sub", "@/sub/inner/x"])", true, "", {"sub"}},
      {"a name longer than any name can be", R"(["@/)" + repeat("n", 300) + R"("])", true, "", {}},
  };
  test::TempTree tree;
  watch(tree.root());
  char saved[PATH_MAX];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  for (const Case& c : kCases) {
    tree.file("a.txt");
    tree.file("b.txt");
    tree.file("sub/inner/x");
    ASSERT_EQ(::chdir(tree.root().c_str()), 0);
    test::Called called = test::call(api_, "delete_items", {test::with_root(c.paths, tree.root())});
    ASSERT_EQ(::chdir(saved), 0);
    EXPECT_EQ(called.result.value, Json(c.result)) << c.name;
    EXPECT_EQ(called.out, test::with_root(c.printed, tree.root())) << c.name;
    for (const char* entry : {"a.txt", "b.txt", "sub"}) {
      bool gone = std::count(c.gone.begin(), c.gone.end(), std::string_view(entry)) > 0;
      EXPECT_EQ(tree.exists(entry), !gone) << c.name << ": " << entry;
    }
    EXPECT_TRUE(::access(tree.root().c_str(), F_OK) == 0) << c.name;
  }
}

// A path longer than the system can look up still names a file: reached
// from the watched folder one folder at a time, it is removed like any other.
TEST_F(HostileInputTest, DeleteItemsWithAPathLongerThanTheSystemAllows) {
  test::TempTree tree;
  tree.dir("deep");
  watch(tree.root());
  const std::string file = make_deep_chain(tree.path("deep"), std::string(200, 'd'), 25);
  ASSERT_GT(file.size(), static_cast<std::size_t>(PATH_MAX));
  ASSERT_TRUE(exists_anywhere(file));
  test::Called called = test::call(api_, "delete_items", {Json(JsonArray{file}).dump()});
  EXPECT_EQ(called.result.value, Json(true));
  EXPECT_EQ(called.out, "");
  EXPECT_FALSE(exists_anywhere(file));
}

}  // namespace
}  // namespace quillmere

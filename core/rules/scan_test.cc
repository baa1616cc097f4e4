/*
 * Checks what a folder scan selects, prints and reads from disk, using trees built in temporary
 * folders. Tables of cases turn records and messages into text, with the tree's root shown as
 * ROOT, and compare it with text written by hand. Where listing order or chance decides the
 * outcome, a slow recursive scan of the same tree supplies the expected answer, and a slow preview
 * does so for sizes and ages. Work that needs an ordinary user's permissions or changed process
 * settings runs in a child process and comes back as a string. The last tests bound status reads,
 * listings and stack use.
 */
#include "core/rules/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/base/output.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/removal.h"
#include "core/rules/entry_judge.h"
#include "core/rules/preview.h"
#include "core/rules/rules.h"
#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

using test::check_item_matches;
using test::kDay;
using test::TempTree;

// Old enough for each age rule the fixed cases rely on (1, 7 or 30 days), while an entry whose age
// is left out or 0 counts as fresh and fails them.
constexpr double kOld = 40 * kDay;

// Reports bad JSON as a non-fatal failure, because gtest's ASSERT macros need a function that
// returns void. The caller then goes on with whatever the parser gave back.
Json parse(const std::string& text) {
  std::string error;
  Json value = Json::parse(text, &error);
  EXPECT_EQ(error, "") << text;
  return value;
}

// The straightforward scan: every entry judged by the first rule it
// satisfies on its own, and a folder taken whole only when everything below
// it would be judged by that same rule, so a subtree is walked again at every
// level above it. Kept as the reference that the linear scan must agree with.
class ReferenceScan {
 public:
  // Copies the root path but only refers to the rules, so the list must live as long as this
  // object. The root is kept apart from the folder being evaluated because names are cut relative
  // to it at every level of the recursion.
  ReferenceScan(const std::string& root_path, const Json& rules)
      : root_path_(root_path), rules_(rules) {}

  // Returns the records of one folder in listing order, calling itself for each subfolder that is
  // taken in parts. A failure ends only the folder it happens in: the nested call returns what it
  // has gathered so far, and the caller goes on with its next name.
  JsonArray evaluate(const std::string& dir_path) {
    struct stat status;
    // Follows a link given as the root, and leaves without a word when nothing is there or it is
    // not a folder. Doing this before opendir is what keeps a missing root from being printed as a
    // failure.
    if (::stat(dir_path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return {};
    std::vector<std::string> names;
    if (!list(dir_path, &names)) {
      // errno still tells why opendir failed, since list() returns at once in that case.
      print_failure(dir_path, system_error("opendir", dir_path, errno));
      return {};
    }
    JsonArray records;
    for (const std::string& name : names) {
      // Hidden names are passed over before the rules are looked at. A folder with only hidden
      // entries therefore prints nothing, even when the rules are not a list.
      if (name.starts_with('.')) continue;
      std::string path = join_path(dir_path, name);
      // Tested per entry and not once at the top, so that malformed rules fail at the first
      // visible entry and an empty folder yields no message. The scan is held to the same timing,
      // because the printed lines are compared too.
      if (!rules_.is_array()) return fail(dir_path, "rules are not a list", records);
      // The number of rules stands for "no rule chosen", as it is one past the last valid index.
      // With two rules, first ends as 0, 1 or 2, and 2 means that nothing selects the entry.
      std::size_t first = rules_.array_items().size();
      for (std::size_t r = 0; r < rules_.array_items().size(); ++r) {
        std::string error;
        std::optional<bool> own = check_item_matches(path, rules_.array_items()[r], &error);
        // An empty result means the rule itself could not be applied. Rules after the first
        // satisfied one are not tried, so a malformed rule does no harm to entries that an earlier
        // rule takes: a.log, taken by "logs", does not reach a later rule whose timeValue is "x".
        if (!own) return fail(dir_path, error, records);
        if (*own) {
          first = r;
          break;
        }
      }
      struct stat entry;
      // stat follows links and lstat does not, so a link to a folder gives true for both flags.
      // When neither call succeeds both stay false, and the entry is treated as a file: that is
      // why r/a2, in a folder of mode 0444, is expected as a file record. The buffer can serve
      // twice because the first answer is taken before the second call fills it.
      bool is_dir = ::stat(path.c_str(), &entry) == 0 && S_ISDIR(entry.st_mode);
      bool is_link = ::lstat(path.c_str(), &entry) == 0 && S_ISLNK(entry.st_mode);
      // A file or a broken link needs only its own rule, while a folder must also have everything
      // below it agree. A link to a folder is walked here as well, since opendir follows it, so it
      // goes as one record only when what it leads to agrees.
      if (first < rules_.array_items().size() && (!is_dir || all_below_judged_by(path, first))) {
        const Json& selected = rules_.array_items()[first];
        // Found only once the rule is about to be used, so a nameless rule that selects nothing
        // stays unnoticed. Records gathered in this folder before it are kept.
        if (!selected.has("name")) return fail(dir_path, "rule has no name", records);
        JsonObject record;
        record.emplace_back("path", path);
        record.emplace_back("name", relative_name(path));
        record.emplace_back("type", is_dir ? "folder" : "file");
        record.emplace_back("rule", selected["name"]);
        // Only a missing action becomes "list". One that is present is copied whatever its type,
        // so "action": null gives null in the record and ["keep"] gives ["keep"].
        const Json* action = selected.find("action");
        record.emplace_back("action", action != nullptr ? *action : Json("list"));
        records.push_back(Json(std::move(record)));
      } else if (is_dir && !is_link) {
        // Reached when no rule holds for the folder or something below it disagrees. Leaving links
        // out keeps the recursion finite, for instance with a/up leading to "..", and splicing the
        // nested records in here keeps them at the folder's place in the listing order.
        for (Json& record : evaluate(path)) records.push_back(std::move(record));
      }
    }
    return records;
  }

 private:
  // Keeps the order readdir gives, unsorted, because the comparisons with the scan look at the
  // order of records as well. Names are added to the vector, so callers pass an empty one. False
  // means that the folder could not be opened.
  static bool list(const std::string& dir_path, std::vector<std::string>* names) {
    DIR* dir = ::opendir(dir_path.c_str());
    if (dir == nullptr) return false;
    while (const dirent* entry = ::readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names->push_back(name);
    }
    ::closedir(dir);
    return true;
  }
  // Whether every non-hidden entry below `folder` (hidden folders included,
  // links not entered, folders that can't be listed passed over) satisfies
  // rule `first` and no rule before it.
  bool all_below_judged_by(const std::string& folder, std::size_t first) const {
    // An explicit stack of folders still to look at. The order of the visit does not matter here,
    // as the answer is a plain yes or no and the first disagreement ends the walk.
    std::vector<std::string> pending = {folder};
    while (!pending.empty()) {
      std::string dir = pending.back();
      pending.pop_back();
      std::vector<std::string> names;
      if (!list(dir, &names)) continue;
      for (const std::string& name : names) {
        std::string path = join_path(dir, name);
        struct stat own;
        // A folder is put on the stack before the test for hidden names below, so what a hidden
        // folder holds still counts although its own entry does not. With a fresh d/.h/n the
        // folder d is not taken whole, while a fresh d/.n would not stop it. lstat keeps links to
        // folders off the stack.
        if (::lstat(path.c_str(), &own) == 0 && S_ISDIR(own.st_mode)) pending.push_back(path);
        if (name.starts_with('.')) continue;
        // Rules before the chosen one must answer no, and the chosen one must answer yes. With
        // first = 1, rule 0 has to fail, rule 1 has to hold, and rule 2 is not asked. A rule that
        // can't be applied also gives false here: the folder is then entered, and evaluate()
        // reports the failure at the entry itself.
        for (std::size_t r = 0; r <= first; ++r) {
          std::string error;
          std::optional<bool> result = check_item_matches(path, rules_.array_items()[r], &error);
          if (!result || *result != (r == first)) return false;
        }
      }
    }
    return true;
  }
  // Prints the message and hands back a copy of the records so far, so a caller can end its folder
  // with a single return.
  JsonArray fail(const std::string& dir_path, const std::string& error, JsonArray& records) {
    print_failure(dir_path, error);
    return records;
  }
  // Has to match the scan's own message letter for letter, since the two outputs are compared as
  // plain strings.
  static void print_failure(const std::string& dir_path, const std::string& error) {
    print_line("Error evaluating folder " + dir_path + ": " + error);
  }
  // Cuts off the root as join_path spells it with an empty name, which makes the result the same
  // whether or not the root was given with a slash at its end.
  std::string relative_name(const std::string& path) const {
    return path.substr(join_path(root_path_, "").size());
  }

  std::string root_path_;
  // Not a copy: the caller's list has to stay alive during evaluate().
  const Json& rules_;
};

// Goes on after the inserted text, so a replacement that contains `from` is not replaced again.
// `from` must not be empty, because an empty string is found at every position and the loop would
// not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// A scan's records as sorted lines "name type rule action" (rule and action
// as JSON), then its printed lines with the tree's root shown as ROOT. Any
// record whose path is not the scanned path joined with its name is marked.
std::string describe(const JsonArray& records, const std::string& printed,
                     const std::string& dir_path, const std::string& root) {
  std::vector<std::string> lines;
  for (const Json& record : records) {
    std::string line = record["name"].string_value() + " " + record["type"].string_value() + " " +
                       record["rule"].dump() + " " + record["action"].dump();
    if (record["path"].string_value() != join_path(dir_path, record["name"].string_value())) {
      line += " BAD PATH " + record["path"].string_value();
    }
    lines.push_back(line);
  }
  // Sorted because the order in which a directory lists its names is up to the file system, and
  // the expected lines are written without knowing it.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text + "--\n" + replace_all(printed, root, "ROOT");
}

// Builds the same layout as describe(), sorted records, then "--", then messages, so that a case
// is checked by one string comparison. Messages stay in the order given, which is why a case with
// several of them needs both sides sorted afterwards.
std::string expected_text(const std::vector<std::string>& records,
                          const std::vector<std::string>& messages) {
  std::vector<std::string> sorted = records;
  std::sort(sorted.begin(), sorted.end());
  std::string text;
  for (const std::string& line : sorted) text += line + "\n";
  text += "--\n";
  for (const std::string& line : messages) text += line + "\n";
  return text;
}

// Runs the scan as an ordinary user and describes what it returned and printed.
std::string scan_as_user(const std::string& dir_path, const std::string& root, const Json& rules) {
  // A child process can give up its privileges without affecting the tests that follow. This
  // matters when the tests run as root, for whom a folder of mode 0000 would open all the same and
  // the cases about unreadable folders would fail. The description is built inside the child, as
  // only a string is handed back.
  return test::run_in_child(
      [&] {
        JsonArray records;
        std::string printed =
            test::capture_stdout([&] { records = test::scan_records(dir_path, rules); });
        return describe(records, printed, dir_path, root);
      },
      /*unprivileged=*/true);
}

// The rule most cases share. Entries aged kOld satisfy it and fresh ones do not, so the age given
// in a tree decides which entries are selected.
const char* const kOldRule = R"([{"name": "old", "timeValue": 30}])";

TEST(EvaluateDirectory, Cases) {
  struct Case {
    const char* name;
    std::vector<test::TreeEntry> tree;
    const char* rules;
    std::vector<std::string> records;
    std::vector<std::string> messages;
    // Scanning a folder inside the tree leaves room for siblings outside the scan, which links can
    // then point to. A record for such a sibling would show that a link had been entered.
    const char* scan = "";  // the folder scanned, relative to the tree
  };
  // Each case lists its tree, the rules, the expected record lines and the expected messages. In
  // the case of a subfolder with a newer file, sub is old itself but sub/new is fresh, so sub is
  // taken in parts: sub/a becomes a file record, and sub/s, where everything is old, becomes one
  // folder record instead of sub/s/b being named.
  const Case kCases[] = {
      {"no rules", {{"a", 'f', kOld}, {"d", 'd', kOld}, {"d/b", 'f', kOld}}, "[]", {}, {}},
      {"a wholly old subfolder is one record",
       {{"new", 'f'},
        {"sub", 'd', kOld},
        {"sub/a", 'f', kOld},
        {"sub/s", 'd', kOld},
        {"sub/s/b", 'f', kOld}},
       kOldRule,
       {R"(sub folder "old" "list")"},
       {}},
      {"a subfolder with a newer file is entered",
       {{"sub", 'd', kOld},
        {"sub/a", 'f', kOld},
        {"sub/new", 'f'},
        {"sub/s", 'd', kOld},
        {"sub/s/b", 'f', kOld}},
       kOldRule,
       {R"(sub/a file "old" "list")", R"(sub/s folder "old" "list")"},
       {}},
      {"rule order decides: pattern first",
       {{"x.dmg", 'f', 2 * kDay}, {"y.txt", 'f', 2 * kDay}},
       R"([{"name": "A", "namePattern": "*.dmg", "action": "delete"},
           {"name": "B", "timeValue": 1, "action": "confirm_delete"}])",
       {R"(x.dmg file "A" "delete")", R"(y.txt file "B" "confirm_delete")"},
       {}},
      {"rule order decides: age first",
       {{"x.dmg", 'f', 2 * kDay}, {"y.txt", 'f', 2 * kDay}},
       R"([{"name": "B", "timeValue": 1, "action": "confirm_delete"},
           {"name": "A", "namePattern": "*.dmg", "action": "delete"}])",
       {R"(x.dmg file "B" "confirm_delete")", R"(y.txt file "B" "confirm_delete")"},
       {}},
      {"action absent, null or of another type",
       {{"a1", 'f'}, {"b1", 'f'}, {"c1", 'f'}},
       R"([{"name": "a", "namePattern": "a*"}, {"name": "b", "namePattern": "b*", "action": null},
           {"name": "c", "action": ["keep"], "extra": true}])",
       {R"(a1 file "a" "list")", R"(b1 file "b" null)", R"(c1 file "c" ["keep"])"},
       {}},
      {"a rule name of another type is copied",
       {{"a", 'f'}},
       R"([{"name": 7}])",
       {R"(a file 7 "list")"},
       {}},
      {"a nameless rule ends the scan of its folder",
       {{"top1", 'f'}, {"sub", 'd'}, {"sub/f.x", 'f'}},
       R"([{"name": "a", "namePattern": "top*"}, {"namePattern": "*.x"}])",
       {R"(top1 file "a" "list")"},
       {"Error evaluating folder ROOT/sub: rule has no name"}},
      {"a rule without members",
       {{"a", 'f'}},
       "[{}]",
       {},
       {"Error evaluating folder ROOT: rule has no name"}},
      {"rules that are not a list",
       {{".hidden", 'f'}, {"a", 'f'}},
       R"({"name": "x"})",
       {},
       {"Error evaluating folder ROOT: rules are not a list"}},
      {"a wrong type is met only where the earlier rules fail",
       {{"a.log", 'f'}, {"sub", 'd'}, {"sub/b.txt", 'f', kOld}},
       R"([{"name": "logs", "namePattern": "*.log"},
           {"name": "bad", "namePattern": "*.txt", "timeValue": "x"}])",
       {R"(a.log file "logs" "list")"},
       {"Error evaluating folder ROOT/sub: timeValue is not a number"}},
      {"hidden entries are never reported nor entered",
       {{".hidden", 'f', kOld},
        {".hdir", 'd', kOld},
        {".hdir/x", 'f', kOld},
        {"d", 'd', kOld},
        {"d/a", 'f', kOld},
        {"d/.h", 'd', kOld},
        {"d/.h/n", 'f'}},
       kOldRule,
       {R"(d/a file "old" "list")"},
       {}},
      {"a fresh entry two hidden folders down",
       {{"d", 'd', kOld},
        {"d/a", 'f', kOld},
        {"d/.h", 'd', kOld},
        {"d/.h/.i", 'd', kOld},
        {"d/.h/.i/n", 'f'}},
       kOldRule,
       {R"(d/a file "old" "list")"},
       {}},
      {"a fresh entry in a folder inside a hidden folder",
       {{"d", 'd', kOld},
        {"d/a", 'f', kOld},
        {"d/.h", 'd', kOld},
        {"d/.h/s", 'd', kOld},
        {"d/.h/s/n", 'f'}},
       kOldRule,
       {R"(d/a file "old" "list")"},
       {}},
      {"a folder whose only fresh entry is hidden",
       {{"d", 'd', kOld}, {"d/a", 'f', kOld}, {"d/.new", 'f'}},
       kOldRule,
       {R"(d folder "old" "list")"},
       {}},
      {"an unreadable subfolder selected as one record",
       {{"locked", 'd', kOld, "", 0000}, {"locked/new", 'f'}},
       kOldRule,
       {R"(locked folder "old" "list")"},
       {}},
      {"an unreadable subfolder scanned reports itself only",
       {{"locked", 'd', 0, "", 0000}, {"o", 'f', kOld}, {"s", 'd'}, {"s/t", 'f', kOld}},
       kOldRule,
       {R"(o file "old" "list")", R"(s/t file "old" "list")"},
       {"Error evaluating folder ROOT/locked: opendir(ROOT/locked): Permission denied"}},
      {"a folder whose entries can't be looked up",
       {{"r", 'd', 0, "", 0444},
        {"r/a1", 'f', kOld},
        {"r/a2", 'd', kOld},
        {"r/s", 'd', kOld},
        {"r/s/a3", 'f', kOld}},
       R"([{"name": "a", "namePattern": "a*"}])",
       // Without its status, a2 counts as a file and s is not entered.
       {R"(r/a1 file "a" "list")", R"(r/a2 file "a" "list")"},
       {}},
      {"broken and looping links under an age rule",
       {{"broken", 'l', 0, "nowhere"}, {"loop", 'l', 0, "loop"}, {"o", 'f', kOld}},
       kOldRule,
       {R"(o file "old" "list")"},
       {}},
      {"broken and looping links judged by name",
       {{"broken", 'l', 0, "nowhere"}, {"loop", 'l', 0, "loop"}, {"o", 'f'}},
       R"([{"name": "any"}])",
       {R"(broken file "any" "list")", R"(loop file "any" "list")", R"(o file "any" "list")"},
       {}},
      {"links back to an ancestor end",
       {{"a", 'd'},
        {"a/o", 'f', kOld},
        {"a/up", 'l', 0, ".."},
        {"a/self", 'l', 0, "."},
        {"a/b", 'd'},
        {"a/b/top", 'l', 0, "../.."}},
       kOldRule,
       {R"(a/o file "old" "list")"},
       {}},
      {"a link is never entered, even to reach old entries",
       {{"r", 'd', kOld},
        {"r/l1", 'l', 0, "../e"},
        {"e", 'd', kOld},
        {"e/n", 'f'},
        {"e/back", 'l', 0, "../r"}},
       kOldRule,
       {},
       {},
       "r"},
      {"a link to a wholly old folder is a folder record",
       {{"new", 'f'}, {"t", 'd', kOld}, {"t/a", 'f', kOld}, {"lt", 'l', 0, "t"}},
       kOldRule,
       {R"(lt folder "old" "list")", R"(t folder "old" "list")"},
       {}},
      {"a link to a folder with fresh content is not entered",
       {{"t", 'd', kOld}, {"t/a", 'f', kOld}, {"t/n", 'f'}, {"lt", 'l', 0, "t"}},
       kOldRule,
       {R"(t/a file "old" "list")"},
       {}},
      {"what lies behind a link does not count for the folder around it",
       {{"d", 'd', kOld}, {"d/lt", 'l', 0, "../t"}, {"t", 'd', kOld}, {"t/n", 'f'}},
       kOldRule,
       {R"(d folder "old" "list")"},
       {}},
      {"a link to a file",
       {{"o", 'f', kOld}, {"lf", 'l', 0, "o"}},
       kOldRule,
       {R"(lf file "old" "list")", R"(o file "old" "list")"},
       {}},
      {"a link to the parent is one entry and never entered",
       {{"p", 'd'},
        {"p/w", 'd'},
        {"p/w/a.txt", 'f'},
        {"p/w/up", 'l', 0, ".."},
        {"p/keep.txt", 'f'},
        {"p/sibling", 'd'},
        {"p/sibling/s.txt", 'f'}},
       R"([{"name": "notk", "namePattern": "[!k]*", "action": "delete"}])",
       {R"(a.txt file "notk" "delete")"},
       {},
       "p/w"},
      {"links to folders go whole as links when everything behind them would",
       {{"w", 'd'},
        {"w/out", 'l', 0, "../o"},
        {"w/again", 'l', 0, "../o"},
        {"w/top", 'l', 0, "../.."},
        {"o", 'd', kOld},
        {"o/a", 'f', kOld}},
       kOldRule,
       {R"(again folder "old" "list")", R"(out folder "old" "list")"},
       {},
       "w"},
      {"an earlier rule speaks for its entries inside a folder",
       {{"project", 'd', kOld},
        {"project/important.txt", 'f', kOld},
        {"project/b.log", 'f', kOld},
        {"notes.txt", 'd', kOld},
        {"notes.txt/a.md", 'f', kOld},
        {"other", 'd', kOld},
        {"other/c.log", 'f', kOld}},
       R"([{"name": "keep text", "namePattern": "*.txt", "action": "keep"},
           {"name": "all", "action": "delete"}])",
       {R"(notes.txt/a.md file "all" "delete")", R"(other folder "all" "delete")",
        R"(project/b.log file "all" "delete")", R"(project/important.txt file "keep text" "keep")"},
       {}},
      {"an age that is not a finite number selects nothing",
       {{"fresh", 'f'}, {"d", 'd'}, {"d/f", 'f'}},
       R"([{"name": "nan", "timeValue": NaN, "action": "delete"}])",
       {},
       {"Error evaluating folder ROOT: timeValue is not a finite number"}},
      {"an infinite age selects nothing",
       {{"fresh", 'f'}},
       R"([{"name": "inf", "timeValue": -Infinity, "action": "delete"}])",
       {},
       {"Error evaluating folder ROOT: timeValue is not a finite number"}},
      {"a link to an unreadable folder",
       {{"locked", 'd', 0, "", 0000}, {"ll", 'l', 0, "locked"}},
       kOldRule,
       {},
       {"Error evaluating folder ROOT/locked: opendir(ROOT/locked): Permission denied"}},
  };
  for (const Case& c : kCases) {
    TempTree tree;
    test::build_tree(tree, c.tree);
    std::string result = scan_as_user(tree.path(c.scan), tree.root(), parse(c.rules));
    std::string expected = expected_text(c.records, c.messages);
    // Messages come in listing order, which the test does not fix.
    if (c.messages.size() > 1) {
      // Leaves the text up to and including the "--" line as it is and sorts only the lines after
      // it. The search gives the place where "--" begins, and adding 3 steps over the two dashes
      // and the line end to the first message.
      auto sort_messages = [](const std::string& text) {
        std::size_t split = text.find("--\n") + 3;
        std::vector<std::string> lines;
        for (std::size_t at = split; at < text.size();) {
          std::size_t end = text.find('\n', at);
          lines.push_back(text.substr(at, end - at));
          at = end + 1;
        }
        std::sort(lines.begin(), lines.end());
        std::string sorted = text.substr(0, split);
        for (const std::string& line : lines) sorted += line + "\n";
        return sorted;
      };
      result = sort_messages(result);
      expected = sort_messages(expected);
    }
    EXPECT_EQ(result, expected) << c.name;
  }
}

TEST(EvaluateDirectory, MissingRootOrFileYieldsNothing) {
  TempTree tree;
  tree.file("file", kOld);
  tree.link("broken", "nowhere");
  Json rules = parse(kOldRule);
  // Four roots that are no folder: one that does not exist, a plain file, a link that leads
  // nowhere, and a file with a slash after it, for which the system refuses the lookup. Nothing is
  // printed for them, unlike for a folder that exists but can't be opened.
  for (const char* root : {"missing", "file", "broken", "file/"}) {
    JsonArray records;
    std::string printed =
        test::capture_stdout([&] { records = test::scan_records(tree.path(root), rules); });
    EXPECT_TRUE(records.empty()) << root;
    EXPECT_EQ(printed, "") << root;
  }
}

// What the scan could not read is told beside its records: a failure is
// never only an empty result.
TEST(EvaluateDirectory, TellsTheFoldersItCouldNotRead) {
  struct Case {
    const char* name;
    std::vector<test::TreeEntry> tree;
    const char* scan;                 // relative to the tree
    std::vector<std::string> unread;  // "path: reason", the tree's root as ROOT
  };
  // The cases separate absence from failure. A missing w/missing adds nothing to the list, but p/w
  // below a folder of mode 0666 does, as without search permission the scan can't tell whether it
  // is there. The last case is old enough to be selected whole and is listed all the same, because
  // what it holds was not seen.
  const Case kCases[] = {
      {"a readable tree", {{"w", 'd'}, {"w/s", 'd'}, {"w/s/a", 'f', kOld}}, "w", {}},
      {"nothing at the path", {{"w", 'd'}}, "w/missing", {}},
      {"the scanned folder cannot be listed",
       {{"w", 'd', 0, "", 0000}, {"w/a.log", 'f', kOld}},
       "w",
       {"ROOT/w: opendir(ROOT/w): Permission denied"}},
      {"the folder above cannot be searched",
       {{"p", 'd', 0, "", 0666}, {"p/w", 'd'}, {"p/w/a.log", 'f', kOld}},
       "p/w",
       {"ROOT/p/w: stat(ROOT/p/w): Permission denied"}},
      {"a subfolder that cannot be listed",
       {{"w", 'd'}, {"w/o", 'f', kOld}, {"w/locked", 'd', 0, "", 0000}, {"w/locked/a", 'f', kOld}},
       "w",
       {"ROOT/w/locked: opendir(ROOT/w/locked): Permission denied"}},
      {"a subfolder that cannot be listed, selected whole",
       {{"w", 'd'}, {"w/n", 'f'}, {"w/locked", 'd', kOld, "", 0000}},
       "w",
       {"ROOT/w/locked: opendir(ROOT/w/locked): Permission denied"}},
  };
  for (const Case& c : kCases) {
    TempTree tree;
    test::build_tree(tree, c.tree);
    // Passing a place for facts turns the scan into a measuring one, which reads hidden entries
    // and sums sizes. The folders it reports as unread must be the same either way.
    for (bool measured : {false, true}) {
      std::string told = test::run_in_child(
          [&] {
            ScanStats stats;
            std::vector<EntryFacts> facts;
            test::capture_stdout([&] {
              // The parsed rules are a temporary here, which works only because the returned
              // matches, which point into them, are dropped in the same statement.
              scan_folder(tree.path(c.scan), parse(kOldRule), &stats, measured ? &facts : nullptr);
            });
            std::string text;
            for (const UnreadFolder& folder : stats.unread) {
              text += folder.path + ": " + folder.reason + "\n";
            }
            return replace_all(text, tree.root(), "ROOT");
          },
          /*unprivileged=*/true);
      std::string expected;
      for (const std::string& line : c.unread) expected += line + "\n";
      EXPECT_EQ(told, expected) << c.name << (measured ? ", measured" : "");
    }
  }
}

// Compares the dumped text, so the order of the members counts as well as their values. The rule
// is written with its members in a different order, so the record's order can't simply be taken
// from it. The fresh d/new forces d to be taken in parts, which gives a name, "d/a", that spans
// two levels.
TEST(EvaluateDirectory, RecordMembersInOrder) {
  TempTree tree;
  tree.file("d/a", kOld);
  tree.file("d/new");
  Json rules = parse(R"([{"action": "delete", "timeValue": 30, "name": "old"}])");
  JsonArray records = test::scan_records(tree.root(), rules);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].dump(), Json(JsonObject{{"path", tree.path("d/a")},
                                               {"name", "d/a"},
                                               {"type", "file"},
                                               {"rule", "old"},
                                               {"action", "delete"}})
                                   .dump());
}

TEST(EvaluateDirectory, RootPathForms) {
  TempTree tree;
  tree.file("sub/s/a", kOld);
  // Set after the file is made, since creating an entry in a folder renews the folder's
  // modification time. Without this sub/s would be fresh and would not go as one record.
  tree.age("sub/s", kOld);
  tree.file("sub/new");
  tree.file("o", kOld);
  // Has to exist for the "/x/.." form of the root to resolve. It is fresh and empty, so it adds no
  // record of its own.
  tree.dir("x");
  Json rules = parse(kOldRule);
  std::string root = tree.root();
  struct Case {
    const char* name;
    std::string root;
    std::vector<std::string> paths_and_names;  // sorted "path name"
  };
  // Paths keep the spelling of the root they were asked for, while names do not depend on it. A
  // root ending in one slash gives root/o, one ending in two gives root//o, and both have the name
  // "o".
  const Case kCases[] = {
      {"plain", root, {root + "/o o", root + "/sub/s sub/s"}},
      {"trailing slash", root + "/", {root + "/o o", root + "/sub/s sub/s"}},
      {"two trailing slashes", root + "//", {root + "//o o", root + "//sub/s sub/s"}},
      {"dot dot", root + "/x/..", {root + "/x/../o o", root + "/x/../sub/s sub/s"}},
  };
  for (const Case& c : kCases) {
    std::vector<std::string> found;
    for (const Json& record : test::scan_records(c.root, rules)) {
      found.push_back(record["path"].string_value() + " " + record["name"].string_value());
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, c.paths_and_names) << c.name;
  }
}

TEST(EvaluateDirectory, RelativeRootPath) {
  TempTree tree;
  tree.file("w/sub/a", kOld);
  tree.file("w/sub/new");
  // The working directory belongs to the whole process, so it is changed in a child and the other
  // tests keep theirs. The path of a record stays relative, as the root was: "sub/a".
  std::string result = test::run_in_child([&] {
    if (::chdir(tree.path("w").c_str()) != 0) return std::string("chdir failed");
    std::string text;
    for (const Json& record : test::scan_records("sub", parse(kOldRule))) {
      text += record["path"].string_value() + " " + record["name"].string_value() + "\n";
    }
    return text;
  });
  EXPECT_EQ(result, "sub/a a\n");
}

// Whether the scan takes one entry whole under a single rule: "yes", "no"
// or "fail: {error}" when the rule fails.
TEST(ScanFolder, AFolderGoesWholeOnlyWhenEverythingBelowAgrees) {
  struct Case {
    const char* name;
    std::vector<test::TreeEntry> tree;
    const char* rule;
    const char* item;
    const char* expected;
  };
  // Several cases come in pairs that differ in one point. A fresh hidden file leaves d whole, but
  // a visible fresh file inside a hidden folder does not. A link in d to an old folder with a
  // fresh file leaves d whole, since only the link's own entry counts for d, yet the same kind of
  // link judged as the item itself gives "no", because then what it leads to has to agree as well.
  const Case kCases[] = {
      {"all old",
       {{"d", 'd', kOld}, {"d/a", 'f', kOld}, {"d/s", 'd', kOld}, {"d/s/b", 'f', kOld}},
       R"({"name": "r", "timeValue": 7})",
       "d",
       "yes"},
      {"fresh file deep down",
       {{"d", 'd', kOld}, {"d/s", 'd', kOld}, {"d/s/t", 'd', kOld}, {"d/s/t/new", 'f', 0}},
       R"({"name": "r", "timeValue": 7})",
       "d",
       "no"},
      {"fresh folder inside",
       {{"d", 'd', kOld}, {"d/s", 'd', 0}},
       R"({"name": "r", "timeValue": 7})",
       "d",
       "no"},
      {"only fresh entry is hidden",
       {{"d", 'd', kOld}, {"d/a", 'f', kOld}, {"d/.new", 'f', 0}},
       R"({"name": "r", "timeValue": 7})",
       "d",
       "yes"},
      {"fresh entry in a hidden folder",
       {{"d", 'd', kOld}, {"d/.h", 'd', kOld}, {"d/.h/new", 'f', 0}},
       R"({"name": "r", "timeValue": 7})",
       "d",
       "no"},
      {"hidden folder itself fresh",
       {{"d", 'd', kOld}, {"d/.h", 'd', 0}, {"d/.h/a", 'f', kOld}},
       R"({"name": "r", "timeValue": 7})",
       "d",
       "yes"},
      {"hidden entry in a hidden folder",
       {{"d", 'd', kOld}, {"d/.h", 'd', kOld}, {"d/.h/.new", 'f', 0}},
       R"({"name": "r", "timeValue": 7})",
       "d",
       "yes"},
      {"pattern inside",
       {{"d.log", 'd'}, {"d.log/a.log", 'f'}, {"d.log/b.txt", 'f'}},
       R"({"name": "r", "namePattern": "*.log"})",
       "d.log",
       "no"},
      {"pattern holds everywhere",
       {{"d.log", 'd'}, {"d.log/a.log", 'f'}, {"d.log/.b.txt", 'f'}},
       R"({"name": "r", "namePattern": "*.log"})",
       "d.log",
       "yes"},
      {"own name fails",
       {{"d", 'd', kOld}, {"d/a.log", 'f', kOld}},
       R"({"name": "r", "namePattern": "*.log"})",
       "d",
       "no"},
      {"broken link, age rule",
       {{"d", 'd', kOld}, {"d/broken", 'l', 0, "nowhere"}},
       R"({"name": "r", "timeValue": 7})",
       "d",
       "no"},
      {"broken link, no age rule",
       {{"d", 'd', kOld}, {"d/broken", 'l', 0, "nowhere"}},
       R"({"name": "r"})",
       "d",
       "yes"},
      {"looping link, age rule",
       {{"d", 'd', kOld}, {"d/loop", 'l', 0, "loop"}},
       R"({"name": "r", "timeValue": 7})",
       "d",
       "no"},
      {"hidden broken link",
       {{"d", 'd', kOld}, {"d/.broken", 'l', 0, "nowhere"}},
       R"({"name": "r", "timeValue": 7})",
       "d",
       "yes"},
      {"link to an old folder holding a fresh file",
       {{"d", 'd', kOld}, {"o", 'd', kOld}, {"o/new", 'f', 0}, {"d/to-o", 'l', 0, "../o"}},
       R"({"name": "r", "timeValue": 7})",
       "d",
       "yes"},
      {"link to a fresh folder",
       {{"d", 'd', kOld}, {"n", 'd', 0}, {"d/to-n", 'l', 0, "../n"}},
       R"({"name": "r", "timeValue": 7})",
       "d",
       "no"},
      {"link back to the folder itself",
       {{"d", 'd', kOld}, {"d/up", 'l', 0, "."}},
       R"({"name": "r", "timeValue": 7})",
       "d",
       "yes"},
      {"the item is a link to a folder",
       {{"o", 'd', kOld}, {"o/new", 'f', 0}, {"to-o", 'l', 0, "o"}},
       R"({"name": "r", "timeValue": 7})",
       "to-o",
       "no"},
      {"a file", {{"f", 'f', kOld}}, R"({"name": "r", "timeValue": 7})", "f", "yes"},
      {"a young file", {{"f", 'f', 0}}, R"({"name": "r", "timeValue": 7})", "f", "no"},
      {"unreadable subfolder passed over",
       {{"d", 'd', kOld}, {"d/locked", 'd', kOld, "", 0000}, {"d/locked/new", 'f', 0}},
       R"({"name": "r", "timeValue": 7})",
       "d",
       "yes"},
      {"unreadable subfolder still tested",
       {{"d", 'd', kOld}, {"d/locked", 'd', 0, "", 0000}},
       R"({"name": "r", "timeValue": 7})",
       "d",
       "fail: Permission denied"},
      {"unreadable item",
       {{"d", 'd', kOld, "", 0000}, {"d/new", 'f', 0}},
       R"({"name": "r", "timeValue": 7})",
       "d",
       "yes"},
      {"unsearchable folder: entries without status",
       {{"d", 'd', kOld}, {"d/r", 'd', kOld, "", 0444}, {"d/r/a", 'f', kOld}},
       R"({"name": "r", "timeValue": 7})",
       "d",
       "no"},
      {"unsearchable folder, no age rule",
       {{"d", 'd', kOld}, {"d/r", 'd', kOld, "", 0444}, {"d/r/a", 'f', kOld}},
       R"({"name": "r"})",
       "d",
       "yes"},
      {"wrong type fails the entry itself",
       {{"d", 'd', kOld}},
       R"({"name": "r", "timeValue": "7"})",
       "d",
       "fail: timeValue is not a number"},
      {"wrong pattern fails the entry itself",
       {{"d", 'd', kOld}},
       R"({"name": "r", "namePattern": 7})",
       "d",
       "fail: namePattern is not a string"},
  };
  for (const Case& c : kCases) {
    TempTree tree;
    test::build_tree(tree, c.tree);
    Json rules = parse(std::string("[") + c.rule + "]");
    std::string item = tree.path(c.item);
    // Run as an ordinary user, for whom folders without permission stay closed.
    std::string result = test::run_in_child(
        [&] {
          JsonArray records;
          // A printed message outranks the records. The answer is what follows its last ": ",
          // without the line end: for "x: no" and a line end, 6 characters with ": " at 1, the cut
          // starts at 3 and leaves "no" with its line end, and erasing from 6 - 1 - 3 = 2 drops
          // the latter.
          std::string printed =
              test::capture_stdout([&] { records = test::scan_records(tree.root(), rules); });
          // The message's last part, its line end left out.
          if (!printed.empty())
            return "fail: " + printed.substr(printed.rfind(": ") + 2)
                                  .erase(printed.size() - printed.rfind(": ") - 3);
          // Only a record for the item itself counts as "yes". When the folder is taken in parts,
          // the records lie below it and their paths differ from the item's.
          for (const Json& record : records) {
            if (record["path"].string_value() == item) return std::string("yes");
          }
          return std::string("no");
        },
        /*unprivileged=*/true);
    EXPECT_EQ(result, c.expected) << c.name;
  }
}

// Outcomes that depend on the listing order, which only the reference knows.
TEST(EvaluateDirectory, AgreesWithTheStraightforwardScanWhereOrderMatters) {
  struct Case {
    const char* name;
    std::vector<test::TreeEntry> tree;
    const char* rules;
  };
  // A failure ends the records of its folder at the place where the listing meets it. In the
  // second case s/b fails on the timeValue "x", so s/a1 and s/a3 are reported only if they are
  // listed before it, and no fixed list of expected records would hold on every file system.
  const Case kCases[] = {
      {"a link whose rules fail ends its folder's scan",
       {{"s", 'd'},
        {"s/e1", 'f', kOld},
        {"s/e2", 'f', kOld},
        {"s/e3", 'd', kOld},
        {"s/e3/f", 'f', kOld},
        {"s/e4", 'f', kOld},
        {"s/l", 'l', 0, "../t"},
        {"s/e5", 'f', kOld},
        {"s/e6", 'd'},
        {"s/e6/f", 'f', kOld},
        {"t", 'd', kOld},
        {"t/n", 'f'},
        {"u", 'f', kOld}},
       R"([{"name": "old", "timeValue": 30}, {"name": "bad", "namePattern": "l*", "timeValue": "x"}])"},
      {"a failure after records and subfolders",
       {{"s", 'd'},
        {"s/a1", 'f', kOld},
        {"s/d", 'd'},
        {"s/d/a2", 'f', kOld},
        {"s/b", 'f'},
        {"s/a3", 'f', kOld},
        {"s/d2", 'd'},
        {"s/d2/a4", 'f', kOld},
        {"s/l", 'l', 0, "d2"}},
       R"([{"name": "a", "namePattern": "a*"}, {"name": "bad", "namePattern": "b*", "timeValue": "x"}])"},
      {"a folder reached again as a real folder below a link",
       {{"x", 'd'},
        {"x/y", 'd'},
        {"x/y/f", 'f', kOld},
        {"x/y/n", 'f'},
        {"x/y/up", 'l', 0, ".."},
        {"l", 'l', 0, "x/y"},
        {"x/g", 'f', kOld}},
       kOldRule},
      {"links in a folder that is entered twice",
       {{"t", 'd'},
        {"t/a", 'f', kOld},
        {"t/up", 'l', 0, ".."},
        {"t/side", 'l', 0, "../u"},
        {"u", 'd'},
        {"u/back", 'l', 0, "../t"},
        {"u/b", 'f', kOld}},
       kOldRule},
  };
  for (const Case& c : kCases) {
    TempTree tree;
    test::build_tree(tree, c.tree);
    Json rules = parse(c.rules);
    std::string root = tree.root();
    std::string mismatch = test::run_in_child(
        [&] {
          JsonArray linear;
          JsonArray straightforward;
          std::string linear_printed =
              test::capture_stdout([&] { linear = test::scan_records(root, rules); });
          std::string reference_printed = test::capture_stdout(
              [&] { straightforward = ReferenceScan(root, rules).evaluate(root); });
          // Compared unsorted, so both the order of the records and the order of the messages must
          // agree. Neither scan changes the tree, so both see the same listing order. An empty
          // result means agreement, and otherwise both outputs go into the test's failure text.
          if (Json(linear).dump() == Json(straightforward).dump() &&
              linear_printed == reference_printed) {
            return std::string();
          }
          return "linear: " + Json(linear).dump() + "\n" + linear_printed +
                 "reference: " + Json(straightforward).dump() + "\n" + reference_printed;
        },
        /*unprivileged=*/true);
    EXPECT_EQ(mismatch, "") << c.name;
  }
}

TEST(EvaluateDirectory, AgreesWithTheStraightforwardScanDeepDown) {
  // With few descriptors allowed, the scan reaches all but the top levels by path.
  TempTree tree;
  std::vector<test::TreeEntry> entries;
  std::string path = "c";
  for (int level = 0; level < 80; ++level, path += "/d") {
    entries.push_back({path, 'd', kOld});
    entries.push_back({path + "/old", 'f', kOld});
    // The unusual entries sit at level 70 and below, deeper than the 64 descriptors allowed later
    // could reach with one held for each level. Links, a hidden folder and one that can be listed
    // but not searched are thus met where folders far up the stack have to be reached again.
    if (level == 70) entries.push_back({path + "/top", 'l', 0, tree.root()});
    if (level == 71) entries.push_back({path + "/to-o", 'l', 0, tree.path("o")});
    if (level == 75) entries.push_back({path + "/.h", 'd', kOld});
    if (level == 76) entries.push_back({path + "/r", 'd', kOld, "", 0444});
  }
  // `path` now names the folder below the last level of the loop. It and its file are fresh, which
  // keeps each of the 80 folders above from going whole, so their old files have to be reported
  // one by one.
  entries.push_back({path, 'd'});
  entries.push_back({path + "/new", 'f'});
  entries.push_back({"o", 'd', kOld});
  entries.push_back({"o/a", 'f', kOld});
  test::build_tree(tree, entries);
  std::string root = tree.root();
  for (const char* rules_text :
       {kOldRule, R"([{"name": "o", "namePattern": "o*"}, {"name": "t", "timeValue": 30}])"}) {
    Json rules = parse(rules_text);
    std::string mismatch = test::run_in_child(
        [&] {
          // Lowers only the soft limit, and only in the child, so the test process keeps its own.
          // It has to come before the scan, because a scanner works out how many folders it may
          // hold open when it is made. The reference scan copes with the low limit too, as it
          // closes each folder after reading its names.
          rlimit limit{};
          ::getrlimit(RLIMIT_NOFILE, &limit);
          limit.rlim_cur = 64;
          if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit failed");
          JsonArray linear;
          JsonArray straightforward;
          std::string linear_printed =
              test::capture_stdout([&] { linear = test::scan_records(root, rules); });
          std::string reference_printed = test::capture_stdout(
              [&] { straightforward = ReferenceScan(root, rules).evaluate(root); });
          // Two scans that both broke off early could still agree with each other. The 80 old
          // files along the chain give a floor for the number of records, so such an agreement
          // does not pass.
          if (linear.size() < 80) return std::string("too few records");
          if (Json(linear).dump() == Json(straightforward).dump() &&
              linear_printed == reference_printed) {
            return std::string();
          }
          return "linear: " + Json(linear).dump() + "\n" + linear_printed +
                 "reference: " + Json(straightforward).dump() + "\n" + reference_printed;
        },
        /*unprivileged=*/true);
    EXPECT_EQ(mismatch, "") << rules_text;
  }
}

// Random trees with everything that can go wrong, scanned by both the linear
// scan and the reference, as an ordinary user.
class RandomTree {
 public:
  // Collects all entries first and then builds them in one go. The empty string stands for the
  // tree's root and is entered at the start, so a link has a folder to point to from the first
  // draw on. The same seed gives the same tree within one build, which makes a reported seed
  // repeatable.
  RandomTree(TempTree& tree, unsigned seed) : tree_(tree), random_(seed) {
    dirs_.push_back("");
    fill("", 0);
    test::build_tree(tree_, nodes_);
  }

 private:
  // A number from 0 to count - 1, with `count` at least 1.
  int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }

  void fill(const std::string& dir, int depth) {
    static const char* const kNames[] = {
        "a.log", "B.LOG", "img.dmg", "x", "data", "notes.txt", "\xc3\x89t\xc3\xa9", "c1", "zz"};
    static const double kAges[] = {0, 2 * kDay, 40 * kDay};
    static const int kModes[] = {0000, 0444, 0111, 0555};
    // Up to 8 entries at the top and up to 5 in each folder below, with 0 among the outcomes, so
    // empty folders and even an empty tree occur.
    int count = pick(depth == 0 ? 9 : 6);
    for (int i = 0; i < count; ++i) {
      // One draw out of 100 decides the kind: 4 to 39 a folder, 40 to 54 a link to a folder, 55 to
      // 61 a link to "x", 62 to 66 a broken link, 67 to 69 a link to itself, and the rest a file.
      // At depth 3 the draws for a folder fall through to a file, which ends the recursion.
      int kind = pick(100);
      // A draw below 15 makes the entry hidden, and of the others about one in twelve is hidden
      // too. Half the names get the entry's number added, so some still repeat within a folder.
      std::string name = std::string(kind < 15 || pick(12) == 0 ? "." : "") + kNames[pick(9)] +
                         (pick(2) == 0 ? "" : std::to_string(i));
      std::string path = dir.empty() ? name : dir + "/" + name;
      // A path drawn twice is left out, since one tree can't hold two entries of the same name. A
      // folder may therefore end up with fewer entries than were drawn for it.
      if (std::any_of(nodes_.begin(), nodes_.end(),
                      [&](const test::TreeEntry& n) { return n.path == path; })) {
        continue;
      }
      double age = kAges[pick(3)];
      if (kind < 40 && kind >= 4 && depth < 3) {
        // About one folder in ten gets unusual permissions. 0000 closes it fully, 0444 lets it be
        // listed but not its entries looked up, 0111 does the reverse, and 0555 only forbids
        // writing.
        int mode = pick(10) == 0 ? kModes[pick(4)] : -1;
        // Added ahead of its contents, so a parent comes before its children in the list to be
        // built.
        nodes_.push_back({path, 'd', age, "", mode});
        // Entered before the folder is filled, so that links inside it can point back to it and
        // form a cycle.
        dirs_.push_back(path);
        fill(path, depth + 1);
      } else if (kind >= 40 && kind < 55) {
        // To a folder made so far: an ancestor, a sibling or one elsewhere.
        const std::string& target =
            dirs_[static_cast<std::size_t>(pick(static_cast<int>(dirs_.size())))];
        nodes_.push_back({path, 'l', 0, target.empty() ? tree_.root() : tree_.path(target)});
      } else if (kind >= 55 && kind < 62) {
        nodes_.push_back({path, 'l', 0, "x"});  // a file, a folder or nothing
      } else if (kind >= 62 && kind < 67) {
        nodes_.push_back({path, 'l', 0, "nowhere"});
      } else if (kind >= 67 && kind < 70) {
        // The target is the link's own name, relative to the folder it lies in, so following it
        // fails with a loop.
        nodes_.push_back({path, 'l', 0, name});
      } else {
        nodes_.push_back({path, 'f', age});
      }
    }
  }

  TempTree& tree_;
  std::mt19937 random_;
  std::vector<std::string> dirs_;
  std::vector<test::TreeEntry> nodes_;
};

TEST(EvaluateDirectory, MatchesTheStraightforwardScan) {
  // Three of these make trouble once they are reached: one has no name, one has a number as its
  // pattern and one has text as its age. Mixed with the sound ones, they end the records of a
  // folder at varying places.
  static const char* const kRules[] = {
      R"({"name": "logs", "namePattern": "*.log", "action": "delete"})",
      R"({"name": "old", "timeValue": 30})",
      R"({"name": "week", "timeValue": 1, "timeUnit": "weeks", "action": null})",
      R"({"name": "dmg", "namePattern": "*.DMG", "timeValue": 1})",
      R"({"name": "young", "namePattern": "[a-d]*", "timeValue": 0})",
      R"({"name": "all"})",
      R"({"namePattern": "data*"})",
      R"({"name": "bad", "namePattern": 5})",
      R"({"name": "badage", "namePattern": "x*", "timeValue": "3"})",
      R"({"name": "notes", "namePattern": "notes*", "timeValue": 1, "timeUnit": "days"})",
      R"({"name": "accents", "namePattern": "\u00e9*"})",
  };
  // 100 trees with 6 rule lists each make 600 comparisons of the two scans.
  constexpr int kTrees = 100;
  constexpr int kRuleLists = 6;
  for (int seed = 1; seed <= kTrees; ++seed) {
    TempTree tree;
    RandomTree random_tree(tree, static_cast<unsigned>(seed));
    // A generator of its own for the rules, so the lists drawn for a seed don't depend on how many
    // draws its tree used up.
    std::mt19937 random(static_cast<unsigned>(seed) * 7919u);
    std::vector<Json> rule_lists;
    for (int i = 0; i < kRuleLists; ++i) {
      std::string text = "[";
      // From 0 to 4 rules, and the same rule may be drawn twice. The empty list is among the
      // inputs, as are rules that can't be reached because an earlier one takes every entry.
      int count = std::uniform_int_distribution<int>(0, 4)(random);
      for (int r = 0; r < count; ++r) {
        if (r > 0) text += ", ";
        int last = static_cast<int>(std::size(kRules)) - 1;
        text += kRules[std::uniform_int_distribution<int>(0, last)(random)];
      }
      rule_lists.push_back(parse(text + "]"));
    }
    // Seeds divisible by 3 scan the root with a slash at its end, which exercises how paths and
    // names are joined on a third of the trees.
    std::string root = seed % 3 == 0 ? tree.root() + "/" : tree.root();
    std::string mismatches = test::run_in_child(
        [&] {
          std::string found;
          for (const Json& rules : rule_lists) {
            JsonArray linear;
            JsonArray straightforward;
            std::string linear_printed =
                test::capture_stdout([&] { linear = test::scan_records(root, rules); });
            std::string reference_printed = test::capture_stdout(
                [&] { straightforward = ReferenceScan(root, rules).evaluate(root); });
            if (Json(linear).dump() != Json(straightforward).dump() ||
                linear_printed != reference_printed) {
              // Differences are gathered over the whole set of rule lists, so one failing seed
              // shows each list that disagrees and not just the first.
              found += "rules " + rules.dump() + "\n linear: " + Json(linear).dump() + "\n" +
                       linear_printed + " reference: " + Json(straightforward).dump() + "\n" +
                       reference_printed;
            }
          }
          return found;
        },
        /*unprivileged=*/true);
    EXPECT_EQ(mismatches, "") << "seed " << seed;
  }
}

// The straightforward preview: after a plain scan, each record's status is
// read again and a selected folder walked again for its size. Kept as the
// reference that the measuring scan must agree with.
std::uint64_t reference_folder_size(int fd, dev_t device) {
  // fdopendir takes the descriptor over, and closing the listing closes it. Only when it fails is
  // the descriptor still this function's own to close, so a caller must not use or close it after
  // the call in either case.
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return 0;
  }
  std::uint64_t total = 0;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status;
    // An entry without a readable status adds nothing and does not stop the sum. Links are
    // measured as links, so the size of what they lead to stays out.
    if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (status.st_dev != device) continue;
    // A folder's own size is added like that of any entry, and its contents follow below. One that
    // can't be opened still counts with its own size.
    total += static_cast<std::uint64_t>(status.st_size);
    if (!S_ISDIR(status.st_mode)) continue;
    int child =
        ::openat(::dirfd(listing), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) total += reference_folder_size(child, device);
  }
  ::closedir(listing);
  return total;
}

// Runs a plain scan without asking for facts and then reads everything a preview shows afresh from
// each match's path. It thereby checks the measuring scan against status reads that the scan had
// no part in.
JsonArray reference_preview(const std::string& root, const Json& rules) {
  JsonArray records;
  for (const Match& match : scan_folder(root, rules)) {
    Json record = match_record(match);
    record.set("status", "preview");
    struct stat own;
    EntryStatus identified;
    Json identity = read_entry_status(AT_FDCWD, match.path.c_str(), false, &identified)
                        ? Json(identity_text(identified.identity))
                        : Json(nullptr);
    if (::lstat(match.path.c_str(), &own) != 0) {
      // These members are present but null when the entry can't be looked up, as happens in a
      // folder of mode 0444. No "age" is set in that case.
      for (const char* key : {"size", "ageFrom", "ageDate"}) record.set(key, nullptr);
      record.set("identity", identity);
      records.push_back(std::move(record));
      continue;
    }
    std::uint64_t size = static_cast<std::uint64_t>(own.st_size);
    if (S_ISDIR(own.st_mode)) {
      int fd = ::open(match.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) size += reference_folder_size(fd, own.st_dev);
    }
    record.set("size", Json(static_cast<unsigned long long>(size)));
    // The age follows a link to its target, while the size above is the link's own. Starting from
    // a copy of the link's status means that a broken link is dated by itself.
    struct stat aged = own;
    if (S_ISLNK(own.st_mode)) ::stat(match.path.c_str(), &aged);
    double time = entry_time(aged);
    record.set("ageFrom", has_creation_time() ? "creation" : "modification");
    auto point = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(time)));
    record.set("ageDate", format_local_time(point, "%Y-%m-%dT%H:%M:%S"));
    // Only a rule with an age condition gives the record an age, expressed in that rule's unit: an
    // entry 14 days old has the age 2 under a rule counted in weeks.
    if (match.rule->find("timeValue") != nullptr) {
      record.set("age", (now_seconds() - time) / seconds_per_unit(*match.rule));
    }
    record.set("identity", identity);
    records.push_back(std::move(record));
  }
  return records;
}

// The same records but for "age", which is compared within a second's worth.
std::string preview_difference(const JsonArray& measured, const JsonArray& reference) {
  if (measured.size() != reference.size()) {
    return "measured " + Json(measured).dump() + "\n reference " + Json(reference).dump();
  }
  for (std::size_t i = 0; i < measured.size(); ++i) {
    Json a = measured[i];
    Json b = reference[i];
    // -1 marks a record without an age. Real ages here are not negative, so a record that has one
    // does not come within the tolerance of a record that lacks it.
    double a_age = a["age"].is_number() ? a["age"].number_value() : -1;
    double b_age = b["age"].is_number() ? b["age"].number_value() : -1;
    // The two ages are taken from the clock at slightly different moments, so they are blanked
    // before the exact comparison and compared on their own. The tolerance of 1e-4 is in the
    // rule's unit: 8.64 seconds for a rule counted in days.
    a.set("age", nullptr);
    b.set("age", nullptr);
    if (a.dump() != b.dump() || std::abs(a_age - b_age) > 1e-4) {
      return "measured " + measured[i].dump() + "\n reference " + reference[i].dump();
    }
  }
  return "";
}

TEST(PreviewFolder, MatchesTheStraightforwardPreview) {
  // Each rule here has a name and well-typed conditions, so rules don't fail and the comparison is
  // about sizes, ages and identities. Unreadable folders still come from the random trees.
  const char* const kRuleLists[] = {
      R"([{"name": "old", "timeValue": 30}])",
      R"([{"name": "logs", "namePattern": "*.log"}, {"name": "week", "timeValue": 1,)"
      R"( "timeUnit": "weeks"}, {"name": "all"}])",
      R"([{"name": "young", "namePattern": "[a-d]*", "timeValue": 0}, {"name": "all"}])",
      R"([{"name": "keep", "namePattern": "x*", "action": "keep"},)"
      R"( {"name": "dmg", "namePattern": "*.DMG", "timeValue": 1}, {"name": "rest"}])",
  };
  constexpr int kTrees = 60;
  for (int seed = 1; seed <= kTrees; ++seed) {
    TempTree tree;
    // Seeds 1001 to 1060, apart from the 1 to 100 used for the plain scan, so these are different
    // trees.
    RandomTree random_tree(tree, static_cast<unsigned>(seed) + 1000u);
    std::string root = tree.root();
    std::string mismatches = test::run_in_child(
        [&] {
          std::string found;
          for (const char* text : kRuleLists) {
            Json rules = parse(text);
            JsonArray measured;
            JsonArray reference;
            ScanStats plain_stats;
            ScanStats measured_stats;
            // The messages are swallowed and not compared. The plain scan is run only for its
            // count of listings, which the measuring one must equal.
            test::capture_stdout([&] {
              scan_folder(root, rules, &plain_stats);
              measured = preview_folder(root, rules, &measured_stats);
              reference = reference_preview(root, rules);
            });
            std::string difference = preview_difference(measured, reference);
            if (!difference.empty()) found += std::string(text) + "\n " + difference + "\n";
            // The same listings, and no entry read more than a plain scan
            // reads it and once for its facts.
            if (measured_stats.listings != plain_stats.listings) {
              found += std::string(text) + ": listings differ\n";
            }
          }
          return found;
        },
        /*unprivileged=*/true);
    EXPECT_EQ(mismatches, "") << "seed " << seed;
  }
}

// Chains of `depth` folders, each 40 days old, with an old file at every
// level (and an old hidden one with `hidden`) and, with `fresh`, a fresh file
// at the bottom of every other chain, in a fresh folder of its own. Answers
// the entries made.
int build_chains(TempTree& tree, int chains, int depth, bool hidden, bool fresh) {
  int entries = 0;
  for (int chain = 0; chain < chains; ++chain) {
    std::string path = "c" + std::to_string(chain);
    for (int level = 0; level < depth; ++level) {
      tree.file(path + "/old", kOld);
      // Two for each level: the file and the folder it lies in. With 4 chains of 30 levels that
      // makes 240 entries, and 360 when each level also has a hidden file.
      entries += 2;
      if (hidden) {
        tree.file(path + "/.hidden", kOld, "h");
        ++entries;
      }
      path += "/d";
    }
    if (fresh && chain % 2 == 0) {
      tree.file(path + "/new");
      // The fresh file and the extra folder that holds it. Of 4 chains, numbers 0 and 2 get them,
      // which adds 4 entries.
      entries += 2;
    }
  }
  // A second pass, because creating files and folders renews the modification time of the folder
  // around them. It covers exactly `depth` folders of each chain, so the extra one at the bottom
  // of a fresh chain keeps its fresh time.
  for (int chain = 0; chain < chains; ++chain) {
    std::string path = "c" + std::to_string(chain);
    for (int level = 0; level < depth; ++level, path += "/d") tree.age(path, kOld);
  }
  return entries;
}

// A preview reads each status once, however deep its selected folders lie,
// hidden entries included, and lists each folder once.
TEST(PreviewFolder, ReadsEachStatusOnceWhateverTheDepth) {
  TempTree tree;
  constexpr int kChains = 4;
  constexpr int kDepth = 30;
  int entries = build_chains(tree, kChains, kDepth, true, false);
  Json rules = parse(R"([{"name": "old", "timeValue": 30}])");
  ScanStats stats;
  JsonArray records = preview_folder(tree.root(), rules, &stats);
  // Everything in the chains is old, so each goes as one record. This is an assertion that stops
  // the test, as the first record is read next.
  ASSERT_EQ(records.size(), static_cast<std::size_t>(kChains));
  EXPECT_EQ(records[0]["size"].number_value(),
            static_cast<double>(test::tree_size(records[0]["path"].string_value())));
  // At most 361 status reads, one for each of the 360 entries and one for the root, and at most
  // 121 listings, one for each of the 120 folders and one for the root. A scan that measured the
  // selected folders in a second walk would go beyond both.
  EXPECT_LE(stats.status_reads, static_cast<std::uint64_t>(entries) + 1);
  EXPECT_LE(stats.listings, static_cast<std::uint64_t>(kChains * kDepth) + 1);
}

TEST(EvaluateDirectory, ReadsEachStatusOnceWhateverTheDepth) {
  // Chains of folders with an old file at every level and a fresh one at the
  // bottom of every other chain: the straightforward scan reads the deep
  // entries once per level above them.
  TempTree tree;
  constexpr int kChains = 4;
  constexpr int kDepth = 30;
  // 4 chains of 30 levels with 2 entries each, and 2 more in each of the two fresh chains, make
  // 244 entries. Walking a chain again from every level would read its old files 1 + 2 + ... + 30
  // = 465 times in place of 30.
  int entries = build_chains(tree, kChains, kDepth, false, true);
  Json rules =
      parse(R"([{"name": "logs", "namePattern": "*.log"}, {"name": "old", "timeValue": 30}])");
  ScanStats stats;
  JsonArray records = test::scan_records(tree.root(), rules, &stats);
  // The two chains with a fresh bottom are taken in parts and give 30 old files each, and the
  // other two go whole: 60 + 2 = 62 records. The listings below may reach 120 + 2 + 1 = 123,
  // counting the two fresh folders and the root.
  EXPECT_EQ(records.size(), static_cast<std::size_t>(kChains / 2 * kDepth + kChains / 2));
  EXPECT_LE(stats.status_reads, static_cast<std::uint64_t>(entries) + 1);
  EXPECT_LE(stats.listings, static_cast<std::uint64_t>(kChains * kDepth + kChains / 2) + 1);
}

}  // namespace
}  // namespace quillmere::core

namespace quillmere::core {
namespace {

// Runs `body` on a thread with a stack of `bytes`.
void on_small_stack(std::size_t bytes, void (*body)(void*), void* arg) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  // Carries the function and its argument through the single pointer that pthread_create passes
  // on. It lives on this function's stack, which holds because the thread is joined before the
  // function returns.
  struct Call {
    void (*body)(void*);
    void* arg;
  } call{body, arg};
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* c) -> void* {
                  auto* call = static_cast<Call*>(c);
                  call->body(call->arg);
                  return nullptr;
                },
                &call),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// A tree far deeper than any call stack would allow for a recursive scan,
// scanned on a stack of 64 KiB: the scan, its walk of a whole folder and the
// judgement of one entry keep their own stacks.
TEST(EvaluateDirectory, AnyDepthOnASmallStack) {
  // The path down to bottom.log has over 4000 characters below the root, since each level adds
  // "/d", which is close to Linux's limit of 4096 for one path.
  constexpr int kDepth = 2000;
  TempTree tree;
  {
    // Built step by step from an open folder, so no long path is needed and no more than two
    // folders are open at once: the next one is opened before the one above it is closed.
    int fd = ::open(tree.root().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::mkdirat(fd, "top", 0755), 0);
    int dir = ::openat(fd, "top", O_RDONLY | O_DIRECTORY);
    ::close(fd);
    for (int level = 0; level < kDepth; ++level) {
      ASSERT_EQ(::mkdirat(dir, "d", 0755), 0) << level;
      int next = ::openat(dir, "d", O_RDONLY | O_DIRECTORY);
      ::close(dir);
      dir = next;
    }
    ::close(::openat(dir, "bottom.log", O_WRONLY | O_CREAT, 0644));
    ::close(dir);
  }
  // Holds the input and the results of the thread. The test reads the results only after
  // on_small_stack() has returned, when the thread has ended.
  struct Scan {
    std::string root;
    JsonArray whole;   // everything matches: the top folder goes whole
    JsonArray inside;  // only the bottom file matches: found at the bottom
    Judgement judged;
  } scan{tree.root(), {}, {}, {}};
  on_small_stack(
      64 * 1024,
      [](void* arg) {
        auto* s = static_cast<Scan*>(arg);
        std::string error;
        Json all = Json::parse(R"([{"name": "all"}])", &error);
        Json logs = Json::parse(R"([{"name": "logs", "namePattern": "*.log"}])", &error);
        // The three calls exercise different ways down. With "all", top can go whole only after
        // everything below it has been walked. With "logs", no folder name fits, so each level is
        // entered until the file at the bottom is found. The judge then decides top alone, without
        // a scan of the root.
        s->whole = test::scan_records(s->root, all);
        s->inside = test::scan_records(s->root, logs);
        s->judged = EntryJudge(s->root, all).judge("top");
      },
      &scan);
  ASSERT_EQ(scan.whole.size(), 1u);
  EXPECT_EQ(scan.whole[0]["name"], Json("top"));
  ASSERT_EQ(scan.inside.size(), 1u);
  EXPECT_TRUE(scan.inside[0]["name"].string_value().ends_with("/d/bottom.log"));
  EXPECT_EQ(scan.judged.kind, Judgement::Kind::kSelected);
  // Faster than the fixture's own clean-up for a tree this deep.
  std::string error;
  EXPECT_TRUE(remove_tree(tree.path("top"), &error)) << error;
}

// On Linux the program's own files lie in folders a user may well watch
// (~/.config, ~/.local): a scan offers none of them, whatever the rules say.
TEST(EvaluateDirectory, NeverOffersTheProgramsOwnFilesOnLinux) {
  // The scoped home and the Linux desktop are set up before user_paths() is asked, so that the
  // paths it gives lie in the temporary home that the cases below scan.
  test::ScopedHome home;
  test::ScopedDesktop linux_desktop(Desktop::kLinux);
  const UserPaths& paths = user_paths();
  for (const std::string& own :
       {paths.plist_file, paths.autostart_file, paths.out_log, paths.err_log, paths.state_file}) {
    test::write_file(own, "x");
  }
  // Ordinary neighbours of the program's own files. That they are offered shows that these folders
  // were really scanned, and that the own files were left out one by one and not together with
  // their folder.
  home.tree().file(".config/autostart/other.desktop");
  home.tree().file(".config/systemd/user/other.service");
  home.tree().file(".local/state/Quillmere/other.log");
  std::string error;
  // Matches every visible entry, so only the scan's protection can keep an entry out of the
  // result.
  const Json all = Json::parse(R"([{"name": "all"}])", &error);
  struct Case {
    const char* folder;  // watched, relative to the home folder
    std::vector<std::string> offered;
  };
  const Case kCases[] = {
      {".config/autostart", {"other.desktop"}},
      {".config/systemd/user", {"other.service"}},
      {".local/state/Quillmere", {"other.log"}},
      {".local/share", {}},
  };
  for (const Case& c : kCases) {
    const std::string folder = home.tree().path(c.folder);
    std::vector<std::string> offered;
    std::string out = test::capture_stdout([&] {
      for (const Json& record : test::scan_records(folder, all)) {
        offered.push_back(record["name"].string_value());
      }
    });
    // Compared without sorting, as no case expects more than one name. What the scan printed is
    // added to the failure text to show why an entry is absent.
    EXPECT_EQ(offered, c.offered) << c.folder << out;
  }
}

}  // namespace
}  // namespace quillmere::core

// The conditions a rule puts on the entry itself (its size and kind), the
// places a watched folder leaves alone and the downloads still being
// written, as the scan and the judging of one entry apply them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/fs/paths.h"
#include "core/rules/entry_judge.h"
#include "core/rules/leave_alone.h"
#include "core/rules/rules.h"
#include "core/rules/scan.h"
#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

using test::kDay;
using test::TempTree;

// Past both the 30 and the 1 that the rules below give as timeValue, so an entry of this age meets
// their age conditions. A tree entry written without an age stands for a recent one, as build/new
// does.
constexpr double kOld = 40 * kDay;

// A text that does not parse is reported by EXPECT_EQ and the test goes on with whatever value
// came back, so look for this message first when several checks of one case fail. The tables below
// also need the parser to take NaN and Infinity, which standard JSON does not allow, and a lone
// surrogate escape.
Json parse(const std::string& text) {
  std::string error;
  Json value = Json::parse(text, &error);
  EXPECT_EQ(error, "") << text;
  return value;
}

// "name type rule", sorted, with " downloading" or " left alone by P" for a
// held entry.
std::vector<std::string> scan_lines(const std::string& root, const Json& rules,
                                    const FolderScan* folder = nullptr) {
  std::vector<std::string> lines;
  for (const Match& match : scan_folder(root, rules, nullptr, nullptr, nullptr, folder)) {
    Json record = match_record(match);
    // The rule is dumped as JSON, so a rule name comes out in quotes and an entry without a rule
    // shows null, as in: node_modules folder null left alone by node_modules.
    std::string line = record["name"].string_value() + " " + record["type"].string_value() + " " +
                       record["rule"].dump(JsonStyle::kLine);
    if (match.held == Held::kDownloading) line += " downloading";
    // The pattern belongs to an entry held as left alone, so it is dereferenced behind that check.
    if (match.held == Held::kLeftAlone) line += " left alone by " + *match.pattern;
    lines.push_back(line);
  }
  // Byte order, so a name starting with É comes after the ASCII ones. Tests that compare whole
  // lists sort their expected lines the same way or write them sorted, which makes the order in
  // which the scan meets entries irrelevant.
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Every entry the scan selects, judged alone (as a confirmation judges it),
// is selected by the same rule.
void expect_judged_alike(const std::string& root, const Json& rules, const FolderScan* folder,
                         const std::string& name) {
  // One judge serves the whole loop, built from the same rules and folder settings as the scan, so
  // a difference points at the judging and not at the setup.
  EntryJudge judge(root, rules, nullptr, folder);
  for (const Match& match : scan_folder(root, rules, nullptr, nullptr, nullptr, folder)) {
    // A held entry is listed to be shown, not selected, so the judge is right to refuse it.
    if (match.held != Held::kNo) continue;
    // name_start is where the part below the root begins, which is the form judge() takes: the
    // path /t/x/d/a with name_start 5 gives d/a.
    std::string relative = match.path.substr(match.name_start);
    Judgement judgement = judge.judge(relative);
    EXPECT_EQ(judgement.kind, Judgement::Kind::kSelected) << name << ": " << relative;
    // The scan gives a pointer to the rule and the judge a finished record, so the two are
    // compared by rule name. Rules within one case need different names for this to tell them
    // apart.
    EXPECT_EQ(judgement.record["rule"], (*match.rule)["name"]) << name << ": " << relative;
  }
}

// The bytes a scan counts for a folder: everything in it, its own entry included.
std::uint64_t tree_bytes(const std::string& path) {
  // lstat keeps a link from being followed: the link adds its own size, and as S_ISDIR is then
  // false the recursion stops there. An entry whose status can't be read counts as 0 bytes.
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return 0;
  // A folder's own st_size depends on the file system, so the size test has to measure its
  // threshold and can't hold a fixed number.
  std::uint64_t bytes = static_cast<std::uint64_t>(status.st_size);
  if (S_ISDIR(status.st_mode)) {
    for (const std::string& name : test::names_in(path)) bytes += tree_bytes(join_path(path, name));
  }
  return bytes;
}

// Without a sizeUnit the value counts in bytes, and without a timeValue age plays no part, so size
// alone decides.
std::string size_rule(std::uint64_t bytes) {
  return R"([{"name": "big", "sizeValue": )" + std::to_string(bytes) + "}]";
}

// The offset moves the threshold, not the entry. For the file of 1500 bytes, offset 1 asks for
// 1501 and is not met, 0 asks for 1500 and is met, -1 asks for 1499 and is met. The three rows of
// each kind pin the comparison to "at least".
TEST(SizeCondition, AtTheThresholdAndOneByteEitherSide) {
  struct Case {
    const char* name;
    char kind;   // 'f' file, 'd' folder, 'l' link
    int offset;  // the threshold's distance from the entry's size
    bool selected;
  };
  const Case kCases[] = {
      {"file one byte short", 'f', 1, false}, {"file exactly", 'f', 0, true},
      {"file one byte over", 'f', -1, true},  {"folder one byte short", 'd', 1, false},
      {"folder exactly", 'd', 0, true},       {"folder one byte over", 'd', -1, true},
      {"link one byte short", 'l', 1, false}, {"link exactly", 'l', 0, true},
      {"link one byte over", 'l', -1, true},
  };
  for (const Case& c : kCases) {
    TempTree tree;
    if (c.kind == 'f') tree.file("e", kOld, std::string(1500, 'x'));
    if (c.kind == 'd') {
      // The contents come to 700 + 300 + 900 = 1900 bytes, with one file hidden and one a level
      // down; e and e/s add the sizes of their own entries. Leaving one of these out would shift
      // the exact threshold.
      tree.file("e/a", kOld, std::string(700, 'x'));
      tree.file("e/.hidden", kOld, std::string(300, 'x'));
      tree.file("e/s/b", kOld, std::string(900, 'x'));
    }
    // A link is as large as what it holds, never what it leads to.
    if (c.kind == 'l') {
      // The link holds the six letters of "target", so its size is 6 and the thresholds are 7, 6
      // and 5. The 5000 bytes behind it would meet all three, so following the link would break
      // the row that expects no match.
      tree.file("target", kOld, std::string(5000, 'x'));
      tree.link("e", "target");
    }
    std::uint64_t size = tree_bytes(tree.path("e"));
    Json rules =
        parse(size_rule(static_cast<std::uint64_t>(static_cast<long long>(size) + c.offset)));
    std::vector<std::string> lines = scan_lines(tree.root(), rules);
    // Other lines may be there too: the link's target is large enough to be selected itself. The
    // space after e matches the entry and not something inside it, such as e/a.
    bool selected = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
                      return line.starts_with("e ");
                    }) != lines.end();
    EXPECT_EQ(selected, c.selected) << c.name << " (size " << size << ")";
    expect_judged_alike(tree.root(), rules, nullptr, c.name);
  }
}

// 1.5 GB is 1.5 * 10^9 = 1500000000 bytes. Half a byte is rounded up to 1, because a threshold of
// 0 would be met by an empty file. 2^63 - 1 has no exact double and becomes 2^63, which is still
// accepted.
TEST(SizeCondition, UnitsAreDecimal) {
  struct Case {
    const char* rule;
    std::uint64_t bytes;
  };
  const Case kCases[] = {
      {R"({"sizeValue": 500, "sizeUnit": "MB"})", 500000000},
      {R"({"sizeValue": 1.5, "sizeUnit": "GB"})", 1500000000},
      {R"({"sizeValue": 2, "sizeUnit": "kB"})", 2000},
      {R"({"sizeValue": 7})", 7},
      {R"({"sizeValue": 0.5})", 1},
      {R"({"sizeValue": 9223372036854775807})", 9223372036854775808ULL},
  };
  for (const Case& c : kCases) {
    std::string problem;
    EXPECT_EQ(rule_min_bytes(parse(c.rule), &problem), c.bytes) << c.rule << " " << problem;
  }
}

// 9300000000 GB is 9.3 * 10^18 bytes, over the limit of 2^63 (about 9.22 * 10^18). Units are
// compared with their letter case, so "mb" is refused. A null counts as absent for sizeValue and
// appliesTo, but not for sizeUnit beside a set sizeValue.
TEST(RuleConditions, ThatCannotBeReadAreNamed) {
  struct Case {
    const char* rule;
    const char* problem;  // "" when it can be read
  };
  const Case kCases[] = {
      {R"({"sizeValue": -1, "sizeUnit": "kB"})", "sizeValue is negative"},
      {R"({"sizeValue": NaN})", "sizeValue is not a finite number"},
      {R"({"sizeValue": Infinity})", "sizeValue is not a finite number"},
      {R"({"sizeValue": "500"})", "sizeValue is a string, not a number"},
      {R"({"sizeValue": true})", "sizeValue is a boolean, not a number"},
      {R"({"sizeValue": 9300000000, "sizeUnit": "GB"})", "sizeValue is more than 2^63 bytes"},
      {R"({"sizeValue": 1, "sizeUnit": "TB"})", R"(sizeUnit "TB" is not kB, MB or GB)"},
      {R"({"sizeValue": 1, "sizeUnit": "mb"})", R"(sizeUnit "mb" is not kB, MB or GB)"},
      {R"({"sizeValue": 1, "sizeUnit": null})", "sizeUnit null is not kB, MB or GB"},
      {R"({"appliesTo": "file"})", R"(appliesTo "file" is not files, folders or both)"},
      {R"({"appliesTo": 1})", "appliesTo 1 is not files, folders or both"},
      {R"({"sizeValue": null, "appliesTo": null})", ""},
      {R"({"sizeValue": 0, "appliesTo": "both"})", ""},
  };
  for (const Case& c : kCases) {
    // A readable rule gives nullopt, which value_or turns into the empty string that the last two
    // rows expect.
    std::optional<std::string> problem = rule_condition_problem(parse(c.rule));
    EXPECT_EQ(problem.value_or(""), c.problem) << c.rule;
  }
}

// With "files", dir can't be taken itself, so the scan enters it and lists dir/inside. With
// "folders" or "both", dir goes whole and dir/inside has no line of its own. Nothing below the
// link todir is listed in any row.
TEST(KindCondition, ALinkCountsAsALink) {
  struct Case {
    const char* applies_to;
    std::vector<std::string> lines;
  };
  // A link to a folder is recorded as a folder (what it leads to), yet it
  // is no folder to appliesTo.
  const Case kCases[] = {
      {"files",
       {R"(dir/inside file "r")", R"(file file "r")", R"(tofile file "r")", R"(todir folder "r")"}},
      {"folders", {R"(dir folder "r")"}},
      {"both",
       {R"(dir folder "r")", R"(file file "r")", R"(todir folder "r")", R"(tofile file "r")"}},
  };
  for (const Case& c : kCases) {
    TempTree tree;
    tree.file("file", kOld);
    tree.file("dir/inside", kOld);
    tree.link("tofile", "file");
    tree.link("todir", "dir");
    // The rule has no age condition, so dir need not be aged after its file is made.
    Json rules = parse(std::string(R"([{"name": "r", "appliesTo": ")") + c.applies_to + "\"}]");
    std::vector<std::string> expected = c.lines;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(scan_lines(tree.root(), rules), expected) << c.applies_to;
    expect_judged_alike(tree.root(), rules, nullptr, c.applies_to);
  }
}

// When something inside a folder fails the rule or goes to an earlier one, the folder is split and
// its entries are judged one by one. An expected line therefore names either a folder or things
// below it, not both.
TEST(WholeFolder, SizeAndKindOnTheFolderNameAndAgeOnEverythingInside) {
  struct Case {
    const char* name;
    std::vector<test::TreeEntry> tree;
    const char* rules;
    std::vector<std::string> lines;
  };
  // 3000 bytes clear the 2 kB (2000 byte) rules and stay far below the 1 GB ones. One such file is
  // enough for build/s to qualify by itself.
  const std::string k3000(3000, 'x');
  // In the third case d/large (3000 bytes) goes to the first rule and d/small (0 bytes) to the
  // second, so no single rule covers d. A rule that can't be read blocks those after it, since it
  // might have kept the entry: "old" then takes nothing. In the last case a.tmp is settled before
  // the broken rule is reached, while b is not.
  const Case kCases[] = {
      {"a large old folder of small old files goes whole",
       {{"build", 'd', kOld},
        {"build/a", 'f', kOld},
        {"build/b", 'f', kOld},
        {"build/s", 'd', kOld},
        {"build/s/c", 'f', kOld}},
       R"([{"name": "big old folders", "appliesTo": "folders", "sizeValue": 2, "sizeUnit": "kB",
            "timeValue": 30}])",
       {R"(build folder "big old folders")"}},
      {"one recent file inside keeps it from going whole; a large old folder inside goes",
       {{"build", 'd', kOld},
        {"build/a", 'f', kOld},
        {"build/new", 'f'},
        {"build/s", 'd', kOld},
        {"build/s/c", 'f', kOld}},
       R"([{"name": "big old folders", "appliesTo": "folders", "sizeValue": 2, "sizeUnit": "kB",
            "timeValue": 30}])",
       {R"(build/s folder "big old folders")"}},
      {"an earlier rule that takes a file on its own keeps its folder from going whole",
       {{"d", 'd', kOld}, {"d/small", 'f', kOld}, {"d/large", 'f', kOld}},
       R"([{"name": "keep large files", "appliesTo": "files", "sizeValue": 2, "sizeUnit": "kB",
            "action": "keep"}, {"name": "old", "timeValue": 30}])",
       {R"(d/large file "keep large files")", R"(d/small file "old")"}},
      {"an earlier size rule its entries do not meet leaves the folder whole",
       {{"d", 'd', kOld}, {"d/small", 'f', kOld}, {"d/s", 'd', kOld}, {"d/s/t", 'f', kOld}},
       R"([{"name": "huge folders", "appliesTo": "folders", "sizeValue": 1, "sizeUnit": "GB",
            "action": "keep"}, {"name": "old", "timeValue": 30}])",
       {R"(d folder "old")"}},
      {"a folder too small for its size rule goes under the next",
       {{"d", 'd', kOld}, {"d/a", 'f', kOld}},
       R"([{"name": "huge", "sizeValue": 1, "sizeUnit": "GB"}, {"name": "old", "timeValue": 30}])",
       {R"(d folder "old")"}},
      {"files only: an old folder is entered, its files taken one by one",
       {{"d", 'd', kOld}, {"d/a", 'f', kOld}, {"d/s", 'd', kOld}, {"d/s/b", 'f', kOld}},
       R"([{"name": "old files", "appliesTo": "files", "timeValue": 30}])",
       {R"(d/a file "old files")", R"(d/s/b file "old files")"}},
      {"folders only takes a folder of files",
       {{"d", 'd', kOld}, {"d/a", 'f', kOld}, {"e", 'f', kOld}},
       R"([{"name": "old folders", "appliesTo": "folders", "timeValue": 30}])",
       {R"(d folder "old folders")"}},
      {"a rule that cannot be read selects nothing, and no later rule takes what it could",
       {{"a", 'f', kOld}, {"d", 'd', kOld}, {"d/b", 'f', kOld}},
       R"([{"name": "broken", "sizeValue": -5, "action": "keep"}, {"name": "old", "timeValue": 30}])",
       {}},
      {"a rule before one that cannot be read still selects",
       {{"a.tmp", 'f', kOld}, {"b", 'f', kOld}},
       R"([{"name": "tmp", "namePattern": "*.tmp"}, {"name": "broken", "appliesTo": "links"}])",
       {R"(a.tmp file "tmp")"}},
  };
  for (const Case& c : kCases) {
    TempTree tree;
    test::build_tree(tree, c.tree);
    // Files named a, b, c and large hold 3000 bytes, others none.
    for (const test::TreeEntry& entry : c.tree) {
      std::string base = base_name(entry.path);
      // The table gives no contents, so these files are written again with some. Their age is
      // passed once more because writing renews the modification time.
      if (entry.kind == 'f' && (base == "a" || base == "b" || base == "c" || base == "large")) {
        tree.file(entry.path, entry.age, k3000);
      }
    }
    Json rules = parse(c.rules);
    std::vector<std::string> expected = c.lines;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(scan_lines(tree.root(), rules), expected) << c.name;
    expect_judged_alike(tree.root(), rules, nullptr, c.name);
  }
}

TEST(LeaveAlone, PatternsOfPathsInsideTheWatchedFolder) {
  struct Case {
    const char* name;
    std::vector<std::string> patterns;
    std::vector<std::string> lines;
  };
  // Every entry is old; the one rule takes everything.
  const std::vector<std::string> kTree = {
      "keep.txt",
      "other.txt",
      "sub/keep.txt",
      "sub/x",
      "Projects/a/keep/f",
      "Projects/a/x",
      "Projects/a/deep/keep/g",
      "Projects/b/y",
      "a1.log",
      "b1.log",
      "c1.log",
      "Été/photo",
      "lib/Pics.photoslibrary/db",
      "lib/other",
  };
  const Case kCases[] = {
      {"no patterns",
       {},
       {R"(Projects folder "all")", R"(a1.log file "all")", R"(b1.log file "all")",
        R"(c1.log file "all")", R"(keep.txt file "all")", R"(lib folder "all")",
        R"(other.txt file "all")", R"(sub folder "all")", R"(Été folder "all")"}},
      {"a plain name is the one at the top",
       {"keep.txt"},
       {R"(Projects folder "all")", R"(a1.log file "all")", R"(b1.log file "all")",
        R"(c1.log file "all")", R"(lib folder "all")", R"(other.txt file "all")",
        R"(sub folder "all")", R"(Été folder "all")"}},
      {"** reaches any depth, and the folder holding one is looked into",
       {"**/keep.txt"},
       {R"(Projects folder "all")", R"(a1.log file "all")", R"(b1.log file "all")",
        R"(c1.log file "all")", R"(lib folder "all")", R"(other.txt file "all")",
        R"(sub/x file "all")", R"(Été folder "all")"}},
      {"* never crosses a slash",
       {"Projects/*/keep"},
       {R"(Projects/a/deep folder "all")", R"(Projects/a/x file "all")",
        R"(Projects/b folder "all")", R"(a1.log file "all")", R"(b1.log file "all")",
        R"(c1.log file "all")", R"(keep.txt file "all")", R"(lib folder "all")",
        R"(other.txt file "all")", R"(sub folder "all")", R"(Été folder "all")"}},
      {"brackets, and letter case aside",
       {"[AB]*.LOG"},
       {R"(Projects folder "all")", R"(c1.log file "all")", R"(keep.txt file "all")",
        R"(lib folder "all")", R"(other.txt file "all")", R"(sub folder "all")",
        R"(Été folder "all")"}},
      {"names that are not ASCII, and a last ** for everything below",
       {"été/**", "**/*.photoslibrary"},
       {R"(Projects folder "all")", R"(a1.log file "all")", R"(b1.log file "all")",
        R"(c1.log file "all")", R"(keep.txt file "all")", R"(lib/other file "all")",
        R"(other.txt file "all")", R"(sub folder "all")"}},
  };
  for (const Case& c : kCases) {
    TempTree tree;
    for (const std::string& path : kTree) tree.file(path, kOld);
    // Making a file renews the modification time of the folder that holds it, so the folders are
    // aged after the last file is written. A fresh folder would fail the timeValue of 1 and could
    // not go whole.
    for (const char* folder :
         {"sub", "Projects/a/keep", "Projects/a/deep/keep", "Projects/a/deep", "Projects/a",
          "Projects/b", "Projects", "Été", "lib/Pics.photoslibrary", "lib"}) {
      tree.age(folder, kOld);
    }
    FolderScan folder;
    folder.settings.leave_alone = LeaveAlone(c.patterns);
    Json rules = parse(R"([{"name": "all", "timeValue": 1}])");
    std::vector<std::string> expected = c.lines;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(scan_lines(tree.root(), rules, &folder), expected) << c.name;
    expect_judged_alike(tree.root(), rules, &folder, c.name);
  }
}

TEST(LeaveAlone, ShownWhenAskedAndNeverJudgedAlone) {
  TempTree tree;
  tree.file("node_modules/x", kOld);
  tree.file("src/.git/HEAD", kOld);
  tree.file("src/main.c", kOld);
  tree.age("node_modules", kOld);
  tree.age("src", kOld);
  FolderScan folder;
  folder.settings.leave_alone = LeaveAlone({"node_modules", "**/.git"});
  // Without this the held place is left out of the list, as in the pattern test above, and
  // src/main.c would stand there alone.
  folder.report_left_alone = true;
  Json rules = parse(R"([{"name": "all", "timeValue": 1}])");
  // A hidden place left alone is never shown, yet its folder is looked into.
  EXPECT_EQ(scan_lines(tree.root(), rules, &folder),
            (std::vector<std::string>{R"(node_modules folder null left alone by node_modules)",
                                      R"(src/main.c file "all")"}));
  EntryJudge judge(tree.root(), rules, nullptr, &folder);
  // The judge stops on the way down: node_modules itself matches, so x is not looked at and the
  // message quotes the pattern that matched.
  Judgement inside = judge.judge("node_modules/x");
  EXPECT_EQ(inside.kind, Judgement::Kind::kNotSelected);
  EXPECT_EQ(inside.error, R"(it is in a place left alone ("node_modules"))");
  // No pattern matches src itself, so the judge gets as far as walking it and refuses it because
  // of the .git inside.
  EXPECT_EQ(judge.judge("src").kind, Judgement::Kind::kNotSelected);
}

// A folder name is refused when it is exactly "." or "..", not when it merely begins with dots, as
// the last row shows. The byte E9 opens a longer UTF-8 sequence that never follows, so that text
// is not valid.
TEST(LeaveAlone, PatternsThatCannotBeRead) {
  struct Case {
    const char* pattern;
    const char* problem;  // "" when it can be read
  };
  const Case kCases[] = {
      {"", "it is empty"},
      {"/home/mara/x", "it is absolute; write it relative to the watched folder"},
      {"a/../b", R"(it holds ".." as a folder)"},
      {"./a", R"(it holds "." as a folder)"},
      {"..", R"(it holds ".." as a folder)"},
      {"a//b", "it holds an empty folder name (two slashes, or one at its end)"},
      {"a/", "it holds an empty folder name (two slashes, or one at its end)"},
      {"caf\xE9", "it is not valid UTF-8 text"},
      {"..a/.b/**/*.x", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(leave_alone_pattern_problem(c.pattern).value_or(""), c.problem) << c.pattern;
  }
  std::string problem;
  EXPECT_FALSE(folder_settings(parse(R"({"leaveAlone": ["ok", "\udce9"]})"), &problem));
  EXPECT_TRUE(problem.starts_with("leaveAlone[1] ")) << problem;
  EXPECT_TRUE(problem.ends_with(": it is not valid UTF-8 text")) << problem;
  EXPECT_FALSE(folder_settings(parse(R"({"leaveAlone": "node_modules"})"), &problem));
  EXPECT_EQ(problem, "leaveAlone is a string, not an array");
}

// The two ages lie on either side of kDownloadQuietSeconds (86400): at 0 the entry is held, at
// 172800 seconds it counts as abandoned. The rule has no age condition, so the guard alone makes
// the difference.
TEST(Downloads, StillBeingWrittenAreNeverTakenAbandonedOnesAre) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // the first is the download
  };
  const Case kCases[] = {
      {"Firefox", {"movie.mkv.part"}},       {"Chrome", {"movie.mkv.crdownload"}},
      {"Safari", {"movie.mkv.download"}},    {"partial", {"movie.mkv.partial"}},
      {"Opera", {"movie.mkv.opdownload"}},   {"qBittorrent", {"movie.mkv.!qB"}},
      {"letter case aside", {"MOVIE.PART"}}, {"aria2", {"movie.mkv", "movie.mkv.aria2"}},
  };
  Json rules = parse(R"([{"name": "all", "action": "delete"}])");
  for (const Case& c : kCases) {
    for (double age : {0.0, 2 * kDay}) {
      TempTree tree;
      // In the aria2 case has_download_name is false for both names, so movie.mkv has to be
      // recognised by the control file beside it.
      for (const std::string& file : c.files) tree.file(file, age);
      const std::string& download = c.files.front();
      FolderScan folder;
      folder.report_downloading = true;
      std::vector<std::string> lines = scan_lines(tree.root(), rules, &folder);
      // A held download still carries the name of the rule that would have taken it; the mark at
      // the end is what sets it apart.
      std::string expected = download + " file \"all\"" + (age == 0 ? " downloading" : "");
      // Searched for among the lines instead of compared with the whole list, because the aria2
      // control file can have a line of its own.
      EXPECT_NE(std::find(lines.begin(), lines.end(), expected), lines.end())
          << c.name << " at " << age << ": " << testing::PrintToString(lines);
      EntryJudge judge(tree.root(), rules, nullptr, &folder);
      EXPECT_EQ(judge.judge(download).kind,
                age == 0 ? Judgement::Kind::kNotSelected : Judgement::Kind::kSelected)
          << c.name << " at " << age;
      // The guard turned off: taken as written.
      folder.settings.guard_downloads = false;
      lines = scan_lines(tree.root(), rules, &folder);
      // The same line is expected at both ages now, as the mark goes away with the guard.
      EXPECT_NE(std::find(lines.begin(), lines.end(), download + " file \"all\""), lines.end())
          << c.name << " without the guard";
    }
  }
}

// A hidden download is not offered itself, yet it holds d back just as f.part holds back e. Both
// folders are entered and their old files taken singly.
TEST(Downloads, AFolderHoldingOneNeverGoesWhole) {
  TempTree tree;
  tree.file("d/old", kOld);
  tree.file("d/.hidden.part", 0);
  tree.file("e/f.part", 0);
  tree.file("e/g", kOld);
  tree.age("d", kOld);
  tree.age("e", kOld);
  Json rules = parse(R"([{"name": "all"}])");
  // With no FolderScan given, the guard is on and held entries are not reported, so e/f.part has
  // no line.
  EXPECT_EQ(scan_lines(tree.root(), rules),
            (std::vector<std::string>{R"(d/old file "all")", R"(e/g file "all")"}));
  EntryJudge judge(tree.root(), rules);
  EXPECT_EQ(judge.judge("d").kind, Judgement::Kind::kNotSelected);
}

TEST(Downloads, APartRenamedToItsFinalNameIsAnOrdinaryFile) {
  TempTree tree;
  tree.file("movie.mkv.part", 0);
  Json rules = parse(R"([{"name": "all"}])");
  // One judge is asked before and after the rename, so it must read the folder afresh on each call
  // for the later answers to be right.
  EntryJudge judge(tree.root(), rules);
  Judgement writing = judge.judge("movie.mkv.part");
  EXPECT_EQ(writing.kind, Judgement::Kind::kNotSelected);
  EXPECT_EQ(writing.error, "it is still being downloaded (changed within the last 24 hours)");
  // A rename leaves the modification time alone, so movie.mkv is as recent as the part was and the
  // new name alone lifts the guard. ASSERT ends the test on failure because the checks below need
  // that name.
  ASSERT_EQ(::rename(tree.path("movie.mkv.part").c_str(), tree.path("movie.mkv").c_str()), 0);
  // A rule without an age takes a file made a second ago, as written.
  EXPECT_EQ(judge.judge("movie.mkv").kind, Judgement::Kind::kSelected);
  EXPECT_EQ(judge.judge("movie.mkv.part").kind, Judgement::Kind::kGone);
}

}  // namespace
}  // namespace quillmere::core

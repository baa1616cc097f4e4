// Trees that a scan and a removal cannot take the easy way through: deeper
// than the longest path the system looks up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/fs/removal.h"
#include "core/gate/gate.h"
#include "core/gate/run.h"
#include "core/rules/scan.h"
#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

using test::TempTree;

Json parse(const std::string& text) {
  std::string error;
  Json value = Json::parse(text, &error);
  EXPECT_EQ(error, "") << text;
  return value;
}

// Builds `depth` nested folders named `name` below `dir`, relative to open
// descriptors so that the length of the path never matters, with a file
// "file" every `every` levels and one in the deepest folder. Returns the
// number of files made.
int make_deep_chain(const std::string& dir, const char* name, int depth, int every) {
  int files = 0;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  for (int level = 0; fd >= 0; ++level) {
    if (level % every == 0 || level == depth) {
      ::close(::openat(fd, "file", O_WRONLY | O_CREAT, 0644));
      ++files;
    }
    if (level == depth || ::mkdirat(fd, name, 0755) != 0) break;
    int child = ::openat(fd, name, O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = child;
  }
  if (fd >= 0) ::close(fd);
  return files;
}

// The records' names and the printed lines, the tree's root shown as ROOT.
struct Scan {
  std::vector<std::string> names;
  std::vector<std::string> lines;
};

Scan scan(const std::string& root, const std::string& rules) {
  Scan result;
  JsonArray records;
  std::string printed =
      test::capture_stdout([&] { records = test::scan_records(root, parse(rules)); });
  for (const Json& record : records) result.names.push_back(record["name"].string_value());
  for (std::size_t start = 0; start < printed.size();) {
    std::size_t end = printed.find('\n', start);
    std::string line = printed.substr(start, end - start);
    if (line.find(root) != std::string::npos) line.replace(line.find(root), root.size(), "ROOT");
    result.lines.push_back(line);
    start = end == std::string::npos ? printed.size() : end + 1;
  }
  return result;
}

class DeepTreeTest : public ::testing::Test {
 protected:
  // "dd/" per level: the deepest paths pass 4,500 bytes.
  static constexpr int kDepth = 1500;

  void SetUp() override {
    tree_.file("before.txt");
    tree_.dir("deep");
    files_ = make_deep_chain(tree_.path("deep"), "dd", kDepth, 100);
    tree_.file("zz after.txt");
    ASSERT_GT(tree_.root().size() + 3 * kDepth, static_cast<std::size_t>(PATH_MAX));
  }
  void TearDown() override {
    std::string error;
    if (tree_.exists("deep")) {
      EXPECT_TRUE(remove_tree(tree_.path("deep"), &error)) << error;
    }
  }

  TempTree tree_;
  int files_ = 0;
};

// The files at every depth are found; a folder that cannot be reached is
// reported with the scan's message, and the scan goes on with the rest of
// the tree. What it must never do is pass over part of the tree in silence:
// below the depth at which the scan reaches folders by path, the first folder
// whose path is too long to read is reported, not taken for a file.
TEST_F(DeepTreeTest, TheScanFindsEverythingOrSaysWhatItMissed) {
  Scan result = scan(tree_.root(), R"([{"name": "files", "namePattern": "file"},)"
                                   R"( {"name": "text", "namePattern": "*.txt"}])");
  int found = 0;
  std::set<std::string> others;
  for (const std::string& name : result.names) {
    if (name.ends_with("/file")) {
      ++found;
    } else {
      others.insert(name);
    }
  }
  EXPECT_EQ(others, (std::set<std::string>{"before.txt", "zz after.txt"}));
  if (found < files_) {
    ASSERT_FALSE(result.lines.empty()) << found << " of " << files_ << " files found, in silence";
    for (const std::string& line : result.lines) {
      EXPECT_TRUE(line.starts_with("Error evaluating folder ROOT/deep/dd/dd/")) << line;
    }
  } else {
    EXPECT_EQ(found, files_);
    EXPECT_EQ(result.lines, std::vector<std::string>{});
  }
}

// A rule that selects the whole tree: the scan reports its top folder once,
// and the removal goes all the way down, however long the paths get.
TEST_F(DeepTreeTest, ARuleThatSelectsTheWholeTreeRemovesIt) {
  test::ScopedHome home;  // the history
  JsonArray records;
  std::string printed = test::capture_stdout([&] {
    records = test::scan_records(
        tree_.root(), parse(R"([{"name": "all", "namePattern": "[!b]*", "action": "delete"}])"));
  });
  EXPECT_EQ(printed, "");
  std::set<std::string> names;
  for (const Json& record : records) names.insert(record["name"].string_value());
  EXPECT_EQ(names, (std::set<std::string>{"deep", "zz after.txt"}));
  Gate gate = Gate::open();
  std::string text;
  std::string failures = test::capture_stdout([&] {
    text =
        run_rules_as_text(gate, tree_.root(),
                          parse(R"([{"name": "all", "namePattern": "[!b]*", "action": "delete"}])"),
                          "run", Runner::kPage, false);
  });
  EXPECT_EQ(failures, "");
  Json results = parse(text);
  for (const Json& result : results.array_items()) EXPECT_EQ(result["status"], Json("deleted"));
  EXPECT_FALSE(tree_.exists("deep"));
  EXPECT_FALSE(tree_.exists("zz after.txt"));
  EXPECT_TRUE(tree_.exists("before.txt"));
}

}  // namespace
}  // namespace quillmere::core

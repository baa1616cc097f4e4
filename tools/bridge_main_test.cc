// quillmere-bridge as a process: exit status, standard output and the last
// line of standard error.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/fs/paths.h"
#include "core/testing/test_util.h"

// Starts the bridge binary as a child process for each call and compares its exit status, its
// standard output and the final line of its standard error with what the page would receive. Calls
// go through run_bridge, mostly by way of the fixture's run, which first puts the test's own
// folder into the arguments. Within one test the processes share nothing but the disk: the home
// folder, where state saved by one call is found by the next, and the tree of files being worked
// on.
extern char** environ;

namespace quillmere {
namespace {

// A status of -1 means there is no exit status: the process did not start, or a signal ended it.
// No test expects -1, so both cases fail the status check.
struct BridgeRun {
  int status = -1;
  std::string out;
  std::string err;
  std::string last_err_line;
};

// Runs quillmere-bridge with `args`, HOME set to `home` and `input` on
// standard input.
BridgeRun run_bridge(const std::vector<std::string>& args, const std::string& home,
                     std::string_view input = "") {
  // Input and both outputs are files here, not pipes, so the child can write any amount without
  // blocking while the parent sits in waitpid.
  test::TempTree io;
  test::write_file(io.path("in"), input);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view variable(*e);
    // The per-user folders follow HOME alone.
    if (variable.starts_with("HOME=") || variable.starts_with("XDG_DATA_HOME=") ||
        variable.starts_with("XDG_STATE_HOME=") || variable.starts_with("XDG_CONFIG_HOME=")) {
      continue;
    }
    env_text.push_back(*e);
  }
  // Added after the inherited HOME was dropped, so the child sees exactly one value.
  env_text.push_back("HOME=" + home);
  std::vector<char*> envp;
  // The pointers lead into the strings of env_text, so nothing may be added to that vector from
  // here until the spawn: growing it could move the strings and leave the pointers dangling. The
  // same holds for argv_text below.
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text = {QUILLMERE_BRIDGE_PATH};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child performs these opens itself, on descriptors 0, 1 and 2, before the bridge starts;
  // the parent's own streams stay as they are.
  posix_spawn_file_actions_addopen(&actions, 0, io.path("in").c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, io.path("out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, io.path("err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  BridgeRun run;
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  EXPECT_EQ(spawned, 0);
  // posix_spawn returns its error number directly, and after a failure pid names no child to wait
  // for.
  if (spawned != 0) return run;
  int wait_status = 0;
  ::waitpid(pid, &wait_status, 0);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  run.out = test::read_file(io.path("out"));
  run.err = test::read_file(io.path("err"));
  std::string_view err = run.err;
  // The bridge ends its last line with a newline. Were it kept, rfind would stop at it and the
  // last line would come out empty: "usage\n{...}\n" has to yield {...}.
  if (!err.empty() && err.back() == '\n') err.remove_suffix(1);
  std::size_t start = err.rfind('\n');
  run.last_err_line = std::string(start == std::string_view::npos ? err : err.substr(start + 1));
  return run;
}

// `text` as a JSON string: how the page passes JSON text to an operation.
std::string as_json_string(std::string_view text) {
  // Escapes only quotes and backslashes, so {"a": 1} becomes "{\"a\": 1}". Bytes beyond ASCII pass
  // through unchanged. Control characters are not escaped, so the text must hold no raw newline or
  // tab.
  std::string out = "\"";
  for (char ch : text) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

// GoogleTest builds a new fixture for each test, so both folders start fresh there, while several
// runs inside one test see the same home.
class BridgeTest : public ::testing::Test {
 protected:
  test::TempTree home_;
  test::TempTree tree_;
  BridgeRun run(const std::vector<std::string>& args, std::string_view input = "") {
    // Replaces % with the tree's root in the arguments only. `input` is passed on as it is, so a
    // test that feeds standard input must insert the root itself.
    std::vector<std::string> rooted;
    for (const std::string& a : args) rooted.push_back(test::with_root(a, tree_.root(), '%'));
    return run_bridge(rooted, home_.root(), input);
  }
};

TEST_F(BridgeTest, RunRulesDeletesNonAsciiEntries) {
  tree_.file("Ordner ü/äpfel 😀.dmg");
  tree_.file("Ordner ü/bleibt.txt");
  BridgeRun r = run({"run_rules", R"("%/Ordner ü")",
                     as_json_string(R"([{"name": "Abbilder ß", "namePattern": "*.DMG", )"
                                    R"("action": "delete"}])")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Each record ends with the identity of the entry it describes.
  const std::string identity = R"(, \"identity\": \")";
  // The identity differs from run to run, so it is cut out before comparing. The search for the
  // closing \" starts behind the key, and the + 2 takes in that backslash and quote, which leaves
  // \"deleted\"}] intact.
  std::string line = r.last_err_line;
  size_t at = line.find(identity);
  ASSERT_NE(at, std::string::npos) << line;
  line.erase(at, line.find(R"(\")", at + identity.size()) + 2 - at);
  EXPECT_EQ(line,
            test::with_root(R"({"result": "[{\"path\": \"%/Ordner ü/äpfel 😀.dmg\", \"name\": )"
                            R"(\"äpfel 😀.dmg\", \"type\": \"file\", \"rule\": \"Abbilder ß\", )"
                            R"(\"action\": \"delete\", \"status\": \"deleted\"}]"})",
                            tree_.root(), '%'));
  EXPECT_FALSE(tree_.exists("Ordner ü/äpfel 😀.dmg"));
  EXPECT_TRUE(tree_.exists("Ordner ü/bleibt.txt"));
}

TEST_F(BridgeTest, AnswersAndFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> args;  // "%" stands for the tree's root
    int status;
    const char* out_prefix;  // "" when nothing is printed
    const char* last_err_line;
  };
  // In the first case the argument is valid JSON, a string holding a lone bracket. The bridge
  // accepts it and the operation finds the fault in the inner text, so the call still counts as
  // answered, with status 0.
  const Case kCases[] = {
      {"rules not JSON",
       {"run_rules", R"("%")", R"("[")"},
       0,
       "Error parsing rules JSON in API: ",
       R"({"result": "[]"})"},
      {"folder null fails the call",
       {"run_rules", "null", R"("[]")"},
       1,
       "",
       R"({"error": "folder_path must be a string, not null"})"},
      {"check_fda without the folder", {"check_fda"}, 0, "", R"({"result": false})"},
      {"select_folder without a window", {"select_folder"}, 0, "", R"({"result": null})"},
      {"load_state without a file",
       {"load_state"},
       0,
       "",
       R"({"result": {"folders": [], "rules": [], "latestResults": []}})"},
  };
  for (const Case& c : kCases) {
    BridgeRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    // An empty prefix would match any output, so the cases that print nothing need an exact
    // comparison.
    if (*c.out_prefix) {
      EXPECT_EQ(r.out.rfind(c.out_prefix, 0), 0u) << c.name << ": " << r.out;
    } else {
      EXPECT_EQ(r.out, "") << c.name;
    }
    EXPECT_EQ(r.last_err_line, c.last_err_line) << c.name;
  }
}

TEST_F(BridgeTest, UsageErrors) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* last_err_line;
  };
  // A null last line marks errors whose ending comes from the JSON parser or the file reader; for
  // those only the start of the line is checked.
  const Case kCases[] = {
      {"no operation", {}, R"({"error": "no operation given"})"},
      {"unknown operation", {"nope"}, R"({"error": "unknown operation: nope"})"},
      {"wrong count", {"load_state", "1"}, R"({"error": "load_state takes 0 arguments, not 1"})"},
      {"argument not JSON", {"save_state", "{"}, nullptr},
      {"bare path", {"delete_items", "/tmp"}, nullptr},
      {"missing file", {"delete_items", "@%/missing"}, nullptr},
  };
  for (const Case& c : kCases) {
    BridgeRun r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_NE(r.err.find("usage: quillmere-bridge OP [ARG ...]\n"), std::string::npos) << c.name;
    if (c.last_err_line != nullptr) {
      EXPECT_EQ(r.last_err_line, c.last_err_line) << c.name;
    } else {
      // Arguments are counted from the one after OP, so the first ARG is argument 1.
      EXPECT_EQ(r.last_err_line.rfind("{\"error\": \"argument 1", 0), 0u)
          << c.name << ": " << r.last_err_line;
    }
  }
}

TEST_F(BridgeTest, ArgumentsFromAFileAndFromStandardInput) {
  // delete_items removes only inside a watched folder.
  tree_.dir("w");
  // The watched folder is saved by a process of its own; the delete_items runs below find it
  // through the shared home.
  BridgeRun saved = run(
      {"save_state", as_json_string(test::with_root(
                         R"({"folders": [{"path": "%/w"}], "rules": []})", tree_.root(), '%'))});
  ASSERT_EQ(saved.last_err_line, R"({"result": true})") << saved.err;
  tree_.file("w/a ü.txt");
  tree_.file("w/b.txt");
  tree_.dir("dir");
  tree_.link("w/to_dir", tree_.path("dir"));
  // Two layers of JSON: the file holds a string, which the bridge parses, and its text is the
  // array of paths, which the operation parses.
  test::write_file(tree_.path("paths.json"),
                   test::with_root(R"("[\"%/w/a ü.txt\", \"%/w/to_dir\"]")", tree_.root(), '%'));
  BridgeRun from_file = run({"delete_items", "@%/paths.json"});
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_EQ(from_file.out, "");
  EXPECT_EQ(from_file.last_err_line, R"({"result": true})");
  EXPECT_FALSE(tree_.exists("w/a ü.txt"));
  // The link goes as a link; the folder it points to stays.
  EXPECT_FALSE(tree_.exists("w/to_dir"));
  EXPECT_TRUE(tree_.exists("dir"));

  // w/gone was never created; a path that is already absent does not turn the answer into false.
  BridgeRun from_stdin =
      run({"delete_items", "@-"},
          test::with_root(R"("[\"%/w/b.txt\", \"%/w/gone\"]")", tree_.root(), '%'));
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(from_stdin.out, "");
  EXPECT_EQ(from_stdin.last_err_line, R"({"result": true})");
  EXPECT_FALSE(tree_.exists("w/b.txt"));
}

TEST_F(BridgeTest, StateAcrossProcesses) {
  tree_.dir("Projekte");
  std::string doc = test::with_root(
      R"({"folders": [{"path": "%/Projekte"}, {"path": "%/Gelöscht ß"}], "rules": [], )"
      R"("currentFolderPath": "%/Gelöscht ß", "seite": "Übersicht"})",
      tree_.root(), '%');
  BridgeRun saved = run_bridge({"save_state", as_json_string(doc)}, home_.root());
  EXPECT_EQ(saved.status, 0) << saved.err;
  EXPECT_EQ(saved.last_err_line, R"({"result": true})");

  // The folder that cannot be found stays in the list, and stays selected.
  BridgeRun loaded = run_bridge({"load_state"}, home_.root());
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "");
  // Compared byte for byte, so doc has to be written with the key order and spacing the bridge
  // prints. The extra key "seite" must come back as well.
  EXPECT_EQ(loaded.last_err_line, "{\"result\": " + doc + "}");

  // A second load shows that the first one did not alter the stored state.
  BridgeRun again = run_bridge({"load_state"}, home_.root());
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.last_err_line, "{\"result\": " + doc + "}");

  // Valid JSON of the wrong shape: the call itself fails with status 1, unlike an unreadable
  // argument, which gives 2.
  test::write_file(test::state_file_for_home(home_.root()), R"({"folders": 3})");
  BridgeRun wrong_shape = run_bridge({"load_state"}, home_.root());
  EXPECT_EQ(wrong_shape.status, 1);
  EXPECT_EQ(wrong_shape.last_err_line.rfind("{\"error\": \"", 0), 0u) << wrong_shape.last_err_line;
}

// The bridge registers no background agent, and says so; the paths it
// answers follow HOME.
TEST_F(BridgeTest, AppInfoHasNoAgentToTellOf) {
  BridgeRun r = run({"app_info"});
  EXPECT_EQ(r.status, 0) << r.err;
  core::Json info = test::parse_json(r.last_err_line)["result"];
  EXPECT_TRUE(info["backgroundAgent"].is_null()) << r.last_err_line;
  EXPECT_EQ(info["stateFolder"],
            core::Json(core::dir_name(test::state_file_for_home(home_.root()))))
      << r.last_err_line;
}

// A name that is not UTF-8 (possible on Linux) comes back from the history
// as the run's records write it, with its bytes as \udcXX escapes, so that
// the copy the page sends back to put it back names the same bytes.
TEST_F(BridgeTest, ANameThatIsNotUtf8IsPutBackFromTheHistory) {
  // Neither byte is valid here: E9 opens a three-byte sequence but a space follows, and FF never
  // occurs in UTF-8. The content "mine" lets the last check recognise the file.
  tree_.file("w/caf\xE9 \xFF.tmp", 0, "mine");
  BridgeRun ran =
      run({"run_rules", R"("%/w")", as_json_string(R"([{"name": "Old", "action": "trash"}])")});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_FALSE(tree_.exists("w/caf\xE9 \xFF.tmp"));

  BridgeRun read = run({"read_history"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_NE(read.last_err_line.find(R"(/w/caf\udce9 \udcff.tmp")"), std::string::npos)
      << read.last_err_line;
  EXPECT_EQ(read.last_err_line.find("\xEF\xBF\xBD"), std::string::npos) << "no U+FFFD";
  // The entry as the page has it, sent back as the page sends it.
  const std::string prefix = R"({"result": [)";
  ASSERT_EQ(read.last_err_line.rfind(prefix, 0), 0u) << read.last_err_line;
  // Cuts the single entry out of {"result": [ENTRY]}; the 2 stands for the closing ]}. With a
  // second entry in the history the cut would hold two objects and no longer be one JSON value.
  std::string entry =
      read.last_err_line.substr(prefix.size(), read.last_err_line.size() - prefix.size() - 2);
  BridgeRun back = run({"put_back", as_json_string(entry)});
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_NE(back.last_err_line.find(R"("outcome": "restored")"), std::string::npos)
      << back.last_err_line;
  EXPECT_EQ(test::read_file(tree_.path("w/caf\xE9 \xFF.tmp")), "mine");
}

}  // namespace
}  // namespace quillmere

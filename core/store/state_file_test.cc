/*
 * Drives loading, saving, updating and setting aside of the state file against real files in a
 * temporary home, and checks the bytes on disk, the printed messages and the returned statuses
 * together. Most tests are tables of cases run through one loop, which puts the state path into a
 * known condition, captures stdout around the call and then looks at what is left in the folder.
 * Locking and crash behaviour are tested with forked children, whose exit status carries their
 * verdict back to the parent. Output has to be captured around the whole life of such children, as
 * they write to the same stdout.
 */
#include "core/store/state_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/base/unique_fd.h"
#include "core/fs/paths.h"
#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

using test::capture_stdout;
using test::read_file;
using test::write_file;

// A parse error is recorded as a non-fatal test failure that shows the text; the value is returned
// all the same, so the caller's remaining checks still run.
Json parse_or_die(const std::string& text) {
  std::string error;
  Json value = Json::parse(text, &error);
  EXPECT_EQ(error, "") << text;
  return value;
}

// A document of about `size` bytes, told apart by `tag`.
Json sized_document(const std::string& tag, std::size_t size) {
  // The loop counts 30 bytes for each element whatever its real length, so the size is only near
  // the one asked for. With tag "large" and size 100000 it adds 3334 strings, "large 0" to "large
  // 99990".
  JsonArray padding;
  for (std::size_t written = 0; written < size; written += 30) {
    padding.push_back(Json(tag + " " + std::to_string(written)));
  }
  return Json(JsonObject{{"tag", tag}, {"padding", Json(std::move(padding))}});
}

// Starts a child that runs `body` and ends with its result as exit status.
pid_t start_child(const std::function<int()>& body) {
  // Text still in the stdio buffer would be copied into the child by fork() and could then be
  // printed twice, which would upset tests that compare the captured output exactly.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = body();
    // _exit() does not flush stdio, so without this the messages printed by the body could be lost
    // before the parent's capture sees them.
    std::fflush(stdout);
    ::_exit(code);
  }
  return pid;
}

// The child's exit status, or 100 + the signal that ended it.
int wait_child(pid_t pid) {
  int status = 0;
  // A signal may interrupt the wait without the child having ended, so EINTR tries again; other
  // errors give -1, which matches no status a test expects.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed with SIGKILL (9) comes back as 109, well clear of the exit codes 0 to 3 that
  // the children here use for their own verdicts.
  if (WIFSIGNALED(status)) return 100 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

// The paths are asked of user_paths() at each call and not kept, so the helpers follow whichever
// home is in force, including the one a test sets up for a single case. The helpers report trouble
// as non-fatal failures and let the test go on.
class StateFileTest : public ::testing::Test {
 protected:
  const std::string& state_path() const { return user_paths().state_file; }
  const std::string& state_dir() const { return user_paths().support_dir; }

  // Names in the state folder other than the state file itself.
  std::vector<std::string> other_entries() const {
    // A folder that does not exist gives an empty list. Names beginning with a dot are included,
    // which is how temporary files left by a save show up. The order is that of readdir(), so
    // callers compare with the empty list, count, or look at a single entry.
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(state_dir().c_str())) {
      while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && name != "app_state.json") names.push_back(name);
      }
      ::closedir(dir);
    }
    return names;
  }

  // Null also passes here, since a missing file loads without a message; a caller that expects a
  // document must check the returned value.
  Json load_silently() {
    Json doc;
    std::string printed = capture_stdout([&] { doc = load_state(); });
    EXPECT_EQ(printed, "");
    return doc;
  }

  void save_silently(const Json& doc) {
    bool saved = false;
    std::string printed = capture_stdout([&] { saved = save_state(doc); });
    EXPECT_TRUE(saved);
    EXPECT_EQ(printed, "");
  }

  // gtest builds a new fixture object for each test, so each test gets a home of its own and no
  // state file carries over from one test to the next.
  test::ScopedHome home_;
};

TEST_F(StateFileTest, SaveWritesTheIndentedForm) {
  struct Case {
    const char* name;
    const char* doc;  // read with the JSON reader
    const char* file;
  };
  // The first case packs several rules together: an escaped letter is written as plain UTF-8, a
  // tab goes back to its escape, a 25-digit integer keeps all its digits, empty containers stay on
  // one line, members keep their order and no newline ends the file.
  const Case kCases[] = {
      {"a state document",
       R"({"folders": [{"path": "/Users/j\u00f6rg/Down\tloads", "rules": ["old files"],
           "backgroundActive": true, "lastRun": "2026-12-15 10:30:00"}],
           "rules": [{"name": "old files", "minAge": 1.5, "unit": "days", "big": 1234567890123456789012345}],
           "currentFolderPath": null, "latestResults": [], "settings": {}, "flag": false})",
       "{\n"
       "    \"folders\": [\n"
       "        {\n"
       "            \"path\": \"/Users/j\xC3\xB6rg/Down\\tloads\",\n"
       "            \"rules\": [\n"
       "                \"old files\"\n"
       "            ],\n"
       "            \"backgroundActive\": true,\n"
       "            \"lastRun\": \"2026-12-15 10:30:00\"\n"
       "        }\n"
       "    ],\n"
       "    \"rules\": [\n"
       "        {\n"
       "            \"name\": \"old files\",\n"
       "            \"minAge\": 1.5,\n"
       "            \"unit\": \"days\",\n"
       "            \"big\": 1234567890123456789012345\n"
       "        }\n"
       "    ],\n"
       "    \"currentFolderPath\": null,\n"
       "    \"latestResults\": [],\n"
       "    \"settings\": {},\n"
       "    \"flag\": false\n"
       "}"},
      {"an empty object", "{}", "{}"},
      {"an empty array", "[]", "[]"},
      {"a string at the top", R"("a \"quoted\" \\ string")", R"("a \"quoted\" \\ string")"},
  };
  for (const Case& c : kCases) {
    save_silently(parse_or_die(c.doc));
    EXPECT_EQ(read_file(state_path()), c.file) << c.name;
    // Comparing the two dumps shows that the indented file reads back as the same document,
    // independently of the exact layout checked above.
    EXPECT_EQ(load_silently().dump(), parse_or_die(c.doc).dump()) << c.name;
  }
  EXPECT_EQ(other_entries(), std::vector<std::string>{});
}

// The file shrinks from about 100000 bytes to a few. A writer that wrote over the old content in
// place without cutting it off would leave the old tail after the closing brace, and the exact
// comparison would show it.
TEST_F(StateFileTest, SmallerDocumentAfterLargerLeavesNothingBehind) {
  save_silently(sized_document("large", 100000));
  save_silently(parse_or_die(R"({"a": 1})"));
  EXPECT_EQ(read_file(state_path()), "{\n    \"a\": 1\n}");
}

// The cases that fail must give null as well as a message, since a caller without a status has
// only the null to go by. The empty file is among them: it is a failure with a message, not the
// same as having no file.
TEST_F(StateFileTest, LoadReadsWhatIsOnDisk) {
  struct Case {
    const char* name;
    std::string file;
    const char* doc;      // the JSON text of the result
    const char* printed;  // the start of the output
  };
  const Case kCases[] = {
      {"empty object", "{}", "{}", ""},
      {"white space around", " \n\t{\"a\": [1, 2]}\r\n ", R"({"a": [1, 2]})", ""},
      {"an array", "[1, 2]", "[1, 2]", ""},
      {"bare words", "[NaN, Infinity, -Infinity]", "[NaN, Infinity, -Infinity]", ""},
      {"empty file", "", "null",
       "Error loading state from file: Expecting value: line 1 column 1 (char 0)\n"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "null", "Error loading state from file: "},
      {"something after the value", "{} x", "null", "Error loading state from file: "},
      {"a second value", "{}{}", "null", "Error loading state from file: "},
      {"invalid UTF-8", "{\"a\": \"\xFF\"}", "null", "Error loading state from file: "},
      {"control character in a string", "{\"a\": \"\t\"}", "null",
       "Error loading state from file: "},
      {"cut short", "{\"folders\": [", "null", "Error loading state from file: "},
  };
  for (const Case& c : kCases) {
    write_file(state_path(), c.file);
    Json doc;
    std::string printed = capture_stdout([&] { doc = load_state(); });
    EXPECT_EQ(doc.dump(), c.doc) << c.name;
    // Only the start is compared, because the reason after the prefix comes from the parser; the
    // empty file's case spells out its whole line.
    EXPECT_EQ(printed.substr(0, std::string(c.printed).size()), c.printed) << c.name;
    // A failed load must print exactly one line, so the reason itself may not contain a newline.
    if (*c.printed != '\0') {
      EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << c.name << ": " << printed;
    }
  }
}

TEST_F(StateFileTest, NoFileLoadsAsNullSilentlyAndCreatesTheFolder) {
  struct stat status {};
  // Without this precondition the later check of the folder would prove nothing: the folder has to
  // be missing before the load for its presence to be the load's work.
  ASSERT_NE(::stat(state_dir().c_str(), &status), 0);
  EXPECT_FALSE(state_file_exists());
  EXPECT_TRUE(load_silently().is_null());
  ASSERT_EQ(::stat(state_dir().c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  // The load makes the folder but must not make the file, or the next start would find an empty
  // document where there should be none.
  EXPECT_FALSE(state_file_exists());
}

TEST_F(StateFileTest, FolderThatCannotBeCreated) {
  // A file where a parent folder should be.
  write_file(dir_name(state_dir()), "");
  // The parent of the state folder is a regular file here, so mkdir() fails with ENOTDIR, and the
  // folder's own message comes out before that of the load or the save.
  const std::string dir_message = "Failed to create state directory " + state_dir() + ": mkdir(" +
                                  state_dir() + "): Not a directory\n";
  // Starts as a number so that a null afterwards can only come from the load; the save below
  // starts from true for the same reason.
  Json doc = Json(1);
  std::string printed = capture_stdout([&] { doc = load_state(); });
  EXPECT_TRUE(doc.is_null());
  // Not the silence of a first start: the state file cannot be reached.
  EXPECT_EQ(printed, dir_message + "Error loading state from file: " + dir_name(state_dir()) +
                         " is not a folder\n");

  bool saved = true;
  printed = capture_stdout([&] { saved = save_state(parse_or_die("{}")); });
  EXPECT_FALSE(saved);
  ASSERT_TRUE(printed.starts_with(dir_message)) << printed;
  // The folder's line is cut off first, so that the checks below, including the count of exactly
  // one newline, apply to the save's own message.
  std::string second = printed.substr(dir_message.size());
  EXPECT_TRUE(second.starts_with("Error saving state to file: ")) << second;
  EXPECT_NE(second.find("Not a directory"), std::string::npos) << second;
  EXPECT_EQ(std::count(second.begin(), second.end(), '\n'), 1) << second;
}

TEST_F(StateFileTest, DocumentThatCannotBeWrittenFailsBeforeTheFileIsTouched) {
  // The byte 0xFF cannot occur in UTF-8, so the document has no valid JSON text and the save fails
  // while producing it.
  const Json bad = Json(JsonObject{{"name", std::string("bad \xFF byte")}});
  bool saved = true;
  std::string printed = capture_stdout([&] { saved = save_state(bad); });
  EXPECT_FALSE(saved);
  EXPECT_TRUE(printed.starts_with("Error saving state to file: ")) << printed;
  EXPECT_FALSE(state_file_exists()) << "no empty file is made";

  // The second round starts with a good file in place: the failed save must leave its bytes as
  // they were and no temporary file beside it. The first round has shown that no file is created
  // either.
  save_silently(parse_or_die(R"({"kept": true})"));
  printed = capture_stdout([&] { saved = save_state(bad); });
  EXPECT_FALSE(saved);
  EXPECT_EQ(read_file(state_path()), "{\n    \"kept\": true\n}");
  EXPECT_EQ(other_entries(), std::vector<std::string>{});
}

TEST_F(StateFileTest, SaveKeepsPermissionBits) {
  struct Case {
    const char* name;
    mode_t umask_bits;
    int existing_mode;  // -1: no file yet
    mode_t expected;
  };
  // A new file gets 0600 even under umask 000, so its mode does not come from the umask. An
  // existing 0666 survives umask 077, which a file merely created with mode 0666 would not: it
  // would end up as 0600. The replacement file must therefore be given the old mode explicitly.
  const Case kCases[] = {
      {"new file, umask 022", 022, -1, 0600}, {"new file, umask 077", 077, -1, 0600},
      {"new file, umask 000", 0, -1, 0600},   {"existing 0640", 022, 0640, 0640},
      {"existing 0600", 0, 0600, 0600},       {"existing 0666", 077, 0666, 0666},
  };
  for (const Case& c : kCases) {
    ::unlink(state_path().c_str());
    // The existing file gets its mode from chmod(), which the umask does not affect, so the case
    // starts from exactly the bits in the table.
    if (c.existing_mode >= 0) {
      save_silently(parse_or_die("[1]"));
      ::chmod(state_path().c_str(), static_cast<mode_t>(c.existing_mode));
    }
    // The umask belongs to the whole process, so it is put back straight after the save; otherwise
    // it would affect the files made by later cases.
    mode_t saved_umask = ::umask(c.umask_bits);
    save_silently(parse_or_die("[2]"));
    ::umask(saved_umask);
    struct stat status {};
    ASSERT_EQ(::stat(state_path().c_str(), &status), 0) << c.name;
    // The mask 07777 drops the file type bits and keeps the permission bits together with setuid,
    // setgid and sticky.
    EXPECT_EQ(status.st_mode & 07777, c.expected) << c.name;
    EXPECT_EQ(read_file(state_path()), "[\n    2\n]") << c.name;
  }
}

// A user may keep the state file elsewhere and link to it; a save replaces
// the file the link names and keeps the link.
TEST_F(StateFileTest, LinkedStateFileStaysALink) {
  struct Case {
    const char* name;
    bool target_exists;
    bool by_update;
  };
  const Case kCases[] = {
      {"save through a link", true, false},
      {"save through a link to nothing yet", false, false},
      {"update through a link", true, true},
      {"update through a link to nothing yet", false, true},
  };
  _ensure_state_dir_exists();
  const std::string real = home_.path() + "/synced/real.json";
  // Unlinking takes away only the file and the link. The folder "synced", which the first case
  // needs for its file, stays, so the cases with a link to nothing yet lack just the file and not
  // the way to it.
  for (const Case& c : kCases) {
    ::unlink(real.c_str());
    ::unlink(state_path().c_str());
    if (c.target_exists) write_file(real, "{}");
    ASSERT_EQ(::symlink(real.c_str(), state_path().c_str()), 0) << c.name;
    if (c.by_update) {
      std::string error;
      std::string printed = capture_stdout([&] {
        EXPECT_TRUE(update_state(
            [](Json& doc, Change* change, std::string*) {
              doc = Json(JsonObject{{"a", 1}});
              *change = Change::kSave;
              return true;
            },
            &error));
      });
      EXPECT_EQ(printed, "") << c.name;
    } else {
      save_silently(parse_or_die(R"({"a": 1})"));
    }
    struct stat status {};
    // lstat() looks at the link itself; stat() would follow it and report the regular file even if
    // a save had kept the link, so it could not tell the two apart.
    ASSERT_EQ(::lstat(state_path().c_str(), &status), 0) << c.name;
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << c.name;
    EXPECT_EQ(read_file(real), "{\n    \"a\": 1\n}") << c.name;
    EXPECT_EQ(load_silently().dump(), R"({"a": 1})") << c.name;
    EXPECT_EQ(other_entries(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(StateFileTest, LeftoverTemporaryFilesDoNotGetInTheWay) {
  save_silently(parse_or_die("[1]"));
  // What a save killed half way leaves behind, under names a save might pick.
  for (const char* name :
       {".app_state.json.aaaaaa", ".app_state.json.XXXXXX", ".app_state.json."}) {
    write_file(state_dir() + "/" + name, "{\"half\": ");
  }
  EXPECT_EQ(load_silently().dump(), "[1]");
  save_silently(parse_or_die("[2]"));
  EXPECT_EQ(load_silently().dump(), "[2]");
  // Exactly the three planted files remain: the save neither left one of its own nor removed
  // these, which are fresh. The test that kills saves shows that old ones are removed.
  EXPECT_EQ(other_entries().size(), 3u);
}

// As root every file is writable; the child runs as an ordinary user.
TEST_F(StateFileTest, UnwritableStateFileRefusesTheSave) {
  save_silently(parse_or_die(R"({"v": "old"})"));
  test::give_to_unprivileged(home_.path());
  ::chmod(state_path().c_str(), 0444);
  // Mode 0444 refuses writing to the file while the folder still allows a rename. The save could
  // replace the file by rename alone, so the refusal has to come from opening the state file for
  // writing, and the expected reason names that open().
  std::string seen = test::run_in_child(
      [] {
        std::string results;
        std::string printed = capture_stdout([&] {
          results += save_state(Json(1)) ? "saved, " : "not saved, ";
          std::string error;
          bool updated = update_state(
              [](Json& doc, Change* change, std::string*) {
                doc.set("v", "new");
                *change = Change::kSave;
                return true;
              },
              &error);
          results += (updated ? "updated: " : "not updated: ") + error;
        });
        return results + "\n" + printed;
      },
      /*unprivileged=*/true);
  const std::string denied = "open(" + state_path() + "): Permission denied";
  // The first part holds the results and the part after the first newline what was printed. The
  // update hands back the bare reason in its error and prints the same reason behind the save
  // prefix, so the denied line appears twice in the output.
  EXPECT_EQ(seen, "not saved, not updated: " + denied + "\n" + "Error saving state to file: " +
                      denied + "\n" + "Error saving state to file: " + denied + "\n");
  EXPECT_EQ(read_file(state_path()), "{\n    \"v\": \"old\"\n}");
}

TEST_F(StateFileTest, UnwritableFolderFailsTheSaveAndKeepsTheDocument) {
  save_silently(parse_or_die(R"({"v": "old"})"));
  test::give_to_unprivileged(home_.path());
  ::chmod(state_dir().c_str(), 0555);
  // Mode 0555 lets the child look files up in the folder but not create entries there, so no
  // temporary file can be made beside the state file. The state file's own mode is left alone,
  // unlike in the test above, so this failure comes from the folder.
  std::string seen = test::run_in_child(
      [] {
        std::string printed = capture_stdout([] { save_state(Json(1)); });
        return printed;
      },
      /*unprivileged=*/true);
  ::chmod(state_dir().c_str(), 0755);
  if (::geteuid() == 0) {
    EXPECT_TRUE(seen.starts_with("Error saving state to file: ")) << seen;
    EXPECT_NE(seen.find("Permission denied"), std::string::npos) << seen;
    EXPECT_EQ(read_file(state_path()), "{\n    \"v\": \"old\"\n}");
  }
}

// Holds the exclusive lock on the current state file while a child's
// operation waits for it, then replaces the file as a save does: the child
// must notice and work on the new file.
TEST_F(StateFileTest, LockTakersFollowAReplacedFile) {
  struct Case {
    const char* name;
    std::function<std::string()> operation;
    const char* expected;  // the child's result
    const char* file;      // the file afterwards
  };
  // The update copies the value it was given into "seen". Had it gone on with the file it first
  // opened, "seen" would be "old"; "new" in both members shows that it loaded again after getting
  // the lock.
  const Case kCases[] = {
      {"load", [] { return load_state().dump(); }, R"({"v": "new"})", "{\"v\": \"new\"}"},
      {"update",
       [] {
         std::string error;
         update_state(
             [](Json& doc, Change* change, std::string*) {
               doc.set("seen", doc["v"]);
               *change = Change::kSave;
               return true;
             },
             &error);
         return error;
       },
       "", "{\n    \"v\": \"new\",\n    \"seen\": \"new\"\n}"},
  };
  for (const Case& c : kCases) {
    save_silently(parse_or_die(R"({"v": "old"})"));
    // The child inherits this descriptor, and a flock belongs to the open file that both then
    // share. Closing it in the parent alone would not release the lock, so the parent has to
    // unlock explicitly. A read-only descriptor is enough for an exclusive flock.
    int held = ::open(state_path().c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0) << c.name;
    // The pipe brings the child's result back, as an exit status is too small for text; the status
    // only says whether the whole result was written.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    pid_t pid = start_child([&] {
      ::close(ends[0]);
      std::string result = c.operation();
      return ::write(ends[1], result.data(), result.size()) == static_cast<ssize_t>(result.size())
                 ? 0
                 : 1;
    });
    ::close(ends[1]);
    // Give the child time to open the old file and wait for its lock.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The new file is put in place while the lock is still held, in the order a save uses. The
    // child then gets its lock on a file that the path no longer names, which is the situation it
    // has to detect.
    const std::string replacement = state_dir() + "/replacement";
    write_file(replacement, R"({"v": "new"})");
    ASSERT_EQ(::rename(replacement.c_str(), state_path().c_str()), 0);
    ::flock(held, LOCK_UN);
    ::close(held);
    // Read to the end before waiting for the child, so that it can never be stuck on a full pipe.
    // The end comes only because the parent closed its own writing end after the fork.
    std::string result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) result.append(buffer, n);
    ::close(ends[0]);
    EXPECT_EQ(wait_child(pid), 0) << c.name;
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_EQ(read_file(state_path()), c.file) << c.name;
  }
}

TEST_F(StateFileTest, ConcurrentLoadsAlwaysSeeAWholeDocument) {
  constexpr int kWriters = 4;
  std::vector<std::string> texts;
  for (int i = 0; i < kWriters; ++i) {
    // The four texts have clearly different lengths, about 2000, 32000, 62000 and 92000 bytes, so
    // a mixture of two saves or a cut-off file could not equal any of them.
    texts.push_back(sized_document("writer " + std::to_string(i), 2000 + 30000 * i).dump());
  }
  // A document has to be there before the children start, since a load that found no file would
  // return null and count as a bad load.
  save_silently(parse_or_die(texts[0]));
  constexpr int kRounds = 150;  // each writer's saves, each followed by three loads
  std::vector<pid_t> children;
  // The children are waited for inside the capture, so that anything they print is still
  // collected; the empty result then covers all 600 saves and 1800 loads.
  std::string printed = capture_stdout([&] {
    for (int i = 0; i < kWriters; ++i) {
      children.push_back(start_child([&, i] {
        const Json mine = parse_or_die(texts[i]);
        for (int round = 0; round < kRounds; ++round) {
          if (!save_state(mine)) return 2;
          for (int load = 0; load < 3; ++load) {
            std::string seen = load_state().dump();
            // Any of the four texts will do, not just the child's own: another writer may have
            // saved between this child's save and its load.
            if (std::find(texts.begin(), texts.end(), seen) == texts.end()) return 3;
          }
        }
        return 0;
      }));
    }
    for (pid_t pid : children) EXPECT_EQ(wait_child(pid), 0) << "2: a failed save, 3: a bad load";
  });
  EXPECT_EQ(printed, "");
  EXPECT_EQ(other_entries(), std::vector<std::string>{});
}

TEST_F(StateFileTest, UpdatesOfSeveralProcessesAreNeverLost) {
  constexpr int kProcesses = 4;
  constexpr int kUpdates = 40;
  // The "page" member is never touched by the updates, so it shows that they carry over what they
  // do not change.
  save_silently(parse_or_die(R"({"count": 0, "page": "kept"})"));
  std::vector<pid_t> children;
  std::string printed = capture_stdout([&] {
    for (int i = 0; i < kProcesses; ++i) {
      children.push_back(start_child([] {
        for (int n = 0; n < kUpdates; ++n) {
          std::string error;
          bool ok = update_state(
              [](Json& doc, Change* change, std::string* why) {
                if (!doc.is_object()) {
                  *why = "not an object: " + doc.dump();
                  return false;
                }
                // The step reads the old count and writes it plus one. Two processes that both
                // read 7 would both write 8 and one step would be lost, unless load and save
                // happen under the same lock.
                doc.set("count", Json(static_cast<long long>(doc["count"].number_value()) + 1));
                *change = Change::kSave;
                return true;
              },
              &error);
          if (!ok) return 2;
          if (load_state()["page"].string_value() != "kept") return 3;
        }
        return 0;
      }));
    }
    for (pid_t pid : children) EXPECT_EQ(wait_child(pid), 0);
  });
  EXPECT_EQ(printed, "");
  // Four processes with 40 updates each must arrive at exactly 160; each lost update would leave
  // the count one lower.
  EXPECT_EQ(load_silently().dump(),
            R"({"count": )" + std::to_string(kProcesses * kUpdates) + R"(, "page": "kept"})");
  EXPECT_EQ(other_entries(), std::vector<std::string>{});
}

TEST_F(StateFileTest, FullDiskFailsTheSaveAndKeepsThePreviousDocument) {
  const Json previous = sized_document("previous", 20000);
  save_silently(previous);
  std::string printed = capture_stdout([&] {
    // The limits are set in a child because they cannot be undone: lowering the hard limit is
    // final for an ordinary process, and the parent still has files to write.
    pid_t pid = start_child([] {
      ::signal(SIGXFSZ, SIG_IGN);
      rlimit limit{};
      // Going past the file size limit normally ends the process with SIGXFSZ. With the signal
      // ignored, write() fails with EFBIG instead, the "File too large" looked for below. The
      // limit of 16384 bytes is far below the document of about 200000, so the save stops part
      // way, as on a full disk.
      limit.rlim_cur = limit.rlim_max = 16384;
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
      // The verdict is turned round: a save that succeeds ends the child with 1, because here only
      // a failed save is right.
      return save_state(sized_document("large", 200000)) ? 1 : 0;
    });
    EXPECT_EQ(wait_child(pid), 0);
  });
  EXPECT_TRUE(printed.starts_with("Error saving state to file: ")) << printed;
  EXPECT_NE(printed.find("File too large"), std::string::npos) << printed;
  EXPECT_EQ(load_silently().dump(), previous.dump());
  EXPECT_EQ(other_entries(), std::vector<std::string>{}) << "the temporary file is removed";
}

TEST_F(StateFileTest, SaveKilledAtAnyMomentLeavesTheOldOrTheNewDocument) {
  const Json old_doc = sized_document("old", 60000);
  const Json new_doc = sized_document("new", 90000);
  const std::string old_text = old_doc.dump();
  const std::string new_text = new_doc.dump();
  // Kill moments spread over about two saves, however fast saves are here.
  auto started = std::chrono::steady_clock::now();
  // The order matters: the old document is saved last, so it is on disk when the first child
  // starts.
  save_silently(new_doc);
  save_silently(old_doc);
  const auto two_saves = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started);
  // The seed is fixed, so the sequence of draws does not vary at random between runs; the real
  // delays still follow the save time just measured.
  std::mt19937 random(12345);
  std::uniform_int_distribution<long long> delay_us(0, two_saves.count());
  int saw_old = 0;
  int saw_new = 0;
  constexpr int kRounds = 150;
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    pid_t pid = start_child([&] {
      ::close(ends[0]);
      // The byte tells the parent that the child is running. The delay is thus counted from about
      // the first save and not from the fork, whose start-up time could otherwise use up the whole
      // delay.
      if (::write(ends[1], "!", 1) != 1) return 1;
      // Never ends by itself, so the child can only finish through the signal, or through a crash,
      // which the status check below would report.
      for (;;) {
        save_state(new_doc);
        save_state(old_doc);
      }
    });
    ::close(ends[1]);
    char ready;
    ASSERT_EQ(::read(ends[0], &ready, 1), 1);
    ::close(ends[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    // 109 means that the child died of the SIGKILL and not of something else. Waiting here also
    // ensures that it is gone, and that the kernel has released its lock, before the load below.
    ASSERT_EQ(wait_child(pid), 100 + SIGKILL);
    std::string seen = load_silently().dump();
    // Either document is correct, depending on whether the kill fell before or after a rename; a
    // null, cut-off or mixed document fails the test at once.
    if (seen == old_text) {
      ++saw_old;
    } else if (seen == new_text) {
      ++saw_new;
    } else {
      FAIL() << "round " << rounds << " loaded " << seen.substr(0, 200);
    }
  }
  const std::vector<std::string> left = other_entries();
  std::printf("%d saves killed: old document %d times, new %d; temporary files left %zu\n", rounds,
              saw_old, saw_new, left.size());
  // Whatever the killed saves left behind, the next save and load work.
  save_silently(parse_or_die("[3]"));
  EXPECT_EQ(load_silently().dump(), "[3]");
  // Once they are stale, a save removes them all.
  for (const std::string& name : left) {
    // age() gets a path relative to the home, so the home's path and the slash after it are cut
    // off: with a home "/h" and a state folder "/h/x/y", the part that remains is "x/y".
    home_.tree().age(state_dir().substr(home_.path().size() + 1) + "/" + name, 3600);
  }
  save_silently(parse_or_die("[4]"));
  EXPECT_EQ(other_entries(), std::vector<std::string>{});
}

TEST_F(StateFileTest, UpdateState) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    Change change;
    bool change_fails;
    const char* given;  // the JSON text the change gets
    bool result;
    const char* after;  // the file afterwards (nullptr: no file)
    const char* printed;
  };
  // Unchanged files are given in compact form on purpose: had an update with nothing to save, or a
  // failing one, rewritten the file, it would come back indented and the comparison would fail.
  const Case kCases[] = {
      {"no file, nothing to save", nullptr, Change::kNone, false, "null", true, nullptr, ""},
      {"no file, saved", nullptr, Change::kSave, false, "null", true, "{\n    \"added\": 1\n}", ""},
      {"a file, saved", R"({"a": 1})", Change::kSave, false, R"({"a": 1})", true,
       "{\n    \"a\": 1,\n    \"added\": 1\n}", ""},
      {"a file, nothing to save", R"({"a": 1})", Change::kNone, false, R"({"a": 1})", true,
       R"({"a": 1})", ""},
      {"the change fails", R"({"a": 1})", Change::kSave, true, R"({"a": 1})", false, R"({"a": 1})",
       ""},
      // An unreadable file is never replaced: the change is not even asked.
      {"unreadable file", "{", Change::kNone, false, "never asked", false, "{",
       "Error loading state from file: "},
      {"unreadable file, would be saved", "{", Change::kSave, false, "never asked", false, "{",
       "Error loading state from file: "},
      {"empty file, would be saved", "", Change::kSave, false, "never asked", false, "",
       "Error loading state from file: "},
  };
  for (const Case& c : kCases) {
    ::unlink(state_path().c_str());
    if (c.file) write_file(state_path(), c.file);
    // Keeps this text when the change is not run at all, which is what the cases with an
    // unreadable file expect.
    std::string given = "never asked";
    std::string error;
    bool result = false;
    std::string printed = capture_stdout([&] {
      result = update_state(
          [&](Json& doc, Change* change, std::string* why) {
            given = doc.dump();
            if (c.change_fails) {
              *why = "wrong shape";
              return false;
            }
            if (c.change == Change::kSave) {
              // With no file the change gets null, which has to become an object before a member
              // can be set; an existing object is kept, so that "a" survives beside "added".
              if (!doc.is_object()) doc = Json(JsonObject{});
              doc.set("added", 1);
            }
            *change = c.change;
            return true;
          },
          &error);
    });
    EXPECT_EQ(result, c.result) << c.name;
    if (c.change_fails) {
      EXPECT_EQ(error, "wrong shape") << c.name;
    } else if (c.result) {
      EXPECT_EQ(error, "") << c.name;
    }
    EXPECT_EQ(given, c.given) << c.name;
    EXPECT_EQ(state_file_exists(), c.after != nullptr) << c.name;
    if (c.after) {
      EXPECT_EQ(read_file(state_path()), c.after) << c.name;
    }
    EXPECT_EQ(printed.substr(0, std::string(c.printed).size()), c.printed) << c.name;
    EXPECT_EQ(other_entries(), std::vector<std::string>{}) << c.name;
  }
}

TEST_F(StateFileTest, UpdateThatCannotWriteItsDocument) {
  save_silently(parse_or_die(R"({"v": "old"})"));
  std::string error;
  bool result = true;
  std::string printed = capture_stdout([&] {
    // The load and the change both succeed and only the writing fails. The reason must then arrive
    // twice, in the error and behind the printed prefix, and the old document must stay.
    result = update_state(
        [](Json& doc, Change* change, std::string*) {
          doc.set("bad", std::string("\xFF"));
          *change = Change::kSave;
          return true;
        },
        &error);
  });
  EXPECT_FALSE(result);
  EXPECT_NE(error, "");
  EXPECT_EQ(printed, "Error saving state to file: " + error + "\n");
  EXPECT_EQ(read_file(state_path()), "{\n    \"v\": \"old\"\n}");
}

// With no file there is nothing to lock: when another process creates the
// file before the update's own save, the update starts again on that file.
TEST_F(StateFileTest, UpdateStartsAgainWhenTheFileAppears) {
  std::vector<std::string> given;
  std::string error;
  std::string printed = capture_stdout([&] {
    EXPECT_TRUE(update_state(
        [&](Json& doc, Change* change, std::string*) {
          given.push_back(doc.dump());
          // The child's save goes through while this update is in progress, as with no file there
          // is no lock to stop it. It runs on the first call only; on the second the file exists
          // and is locked, so a save from here would have to wait for the update that is waiting
          // for it.
          if (given.size() == 1) {
            pid_t pid = start_child([] {
              return save_state(Json(JsonObject{{"other", 1}})) ? 0 : 1;
            });
            EXPECT_EQ(wait_child(pid), 0);
            doc = Json(JsonObject{});
          }
          doc.set("mine", 1);
          *change = Change::kSave;
          return true;
        },
        &error));
  });
  EXPECT_EQ(printed, "");
  // The first call saw no file and the second the child's document. What the first call put into
  // its document is dropped, and "mine" ends up in the file beside "other".
  EXPECT_EQ(given, (std::vector<std::string>{"null", R"({"other": 1})"}));
  EXPECT_EQ(read_file(state_path()), "{\n    \"other\": 1,\n    \"mine\": 1\n}");
}

// Sets the lock wait for the object's lifetime.
class ScopedLockWait {
 public:
  explicit ScopedLockWait(std::chrono::milliseconds wait) { set_lock_wait_for_testing(wait); }
  // Goes back to the default and not to the wait in force before, so these objects are not meant
  // to be nested.
  ~ScopedLockWait() { set_lock_wait_for_testing(kLockWait); }
};

// What an update saw and did: the version it was given, its result and error.
struct Updated {
  std::string version = "never asked";
  bool result = false;
  std::string error;
  std::string version_after;
  std::string printed;
};

// Always asks for a save, so a file that stays the same afterwards means that the update refused.
Updated update_adding(const char* member) {
  Updated updated;
  updated.printed = capture_stdout([&] {
    updated.result = update_state_versioned(
        [&](Json& doc, const std::string& version, Change* change, std::string*) {
          updated.version = version;
          if (!doc.is_object()) doc = Json(JsonObject{});
          doc.set(member, true);
          *change = Change::kSave;
          return true;
        },
        &updated.error, &updated.version_after);
  });
  return updated;
}

// A process that holds the lock for ever blocks nobody for longer than the
// wait: the call fails with its message and the file stays as it was.
TEST_F(StateFileTest, ALockHeldElsewhereIsWaitedForOnlySoLong) {
  struct Case {
    const char* name;
    int held;  // LOCK_SH or LOCK_EX
    bool load_works;
  };
  const Case kCases[] = {
      {"a shared lock held", LOCK_SH, true},
      {"an exclusive lock held", LOCK_EX, false},
  };
  ScopedLockWait wait(std::chrono::milliseconds(300));
  const std::string kLocked = "the state file is locked by another process";
  for (const Case& c : kCases) {
    save_silently(parse_or_die(R"({"v": "old"})"));
    const std::string before = read_file(state_path());
    // flock() locks belong to an open file and not to a process, so a second open in this same
    // process is enough to shut out the calls under test; no child is needed.
    UniqueFd holder(::open(state_path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(holder.get(), c.held), 0) << c.name;

    Json loaded;
    std::string printed = capture_stdout([&] { loaded = load_state(); });
    // Shared locks go together, so a load succeeds beside the shared holder. The save and the
    // update need the exclusive lock and fail in both cases.
    if (c.load_works) {
      EXPECT_EQ(loaded.dump(), R"({"v": "old"})") << c.name;
      EXPECT_EQ(printed, "") << c.name;
    } else {
      EXPECT_TRUE(loaded.is_null()) << c.name;
      EXPECT_EQ(printed, "Error loading state from file: " + kLocked + "\n") << c.name;
    }
    bool saved = true;
    printed = capture_stdout([&] { saved = save_state(Json(1)); });
    EXPECT_FALSE(saved) << c.name;
    EXPECT_EQ(printed, "Error saving state to file: " + kLocked + "\n") << c.name;

    Updated updated = update_adding("added");
    EXPECT_EQ(updated.version, "never asked") << c.name << ": the file could not be read";
    EXPECT_FALSE(updated.result) << c.name;
    EXPECT_EQ(updated.error, kLocked) << c.name;
    // The update gives up before it has read anything, hence the load prefix, although its purpose
    // was to save.
    EXPECT_EQ(updated.printed, "Error loading state from file: " + kLocked + "\n") << c.name;

    Json current;
    std::string version;
    // The version passed is the right one, so only the lock can make this fail. The checked save
    // reads the file first, which prints the load message, and then reports its own failure in a
    // second line.
    printed = capture_stdout([&] {
      EXPECT_EQ(save_state_if_unchanged(Json(2), content_version(before), &current, &version),
                CheckedSave::kFailed)
          << c.name;
    });
    EXPECT_EQ(printed, "Error loading state from file: " + kLocked +
                           "\nError saving state to file: " + kLocked + "\n")
        << c.name;
    EXPECT_EQ(read_file(state_path()), before) << c.name;

    // Released, everything works again.
    holder.reset();
    // Resetting the holder closed the only descriptor of that open file, which releases its lock.
    // The version seen now equals that of the bytes from before, so none of the refused calls
    // changed the file.
    Updated after = update_adding("added");
    EXPECT_TRUE(after.result) << c.name;
    EXPECT_EQ(after.version, content_version(before)) << c.name;
    EXPECT_EQ(after.version_after, content_version(read_file(state_path()))) << c.name;
  }
}

// A FIFO would block every open for reading; a device (here a socket and a
// folder stand in for one) would be replaced by a save. Neither is read or
// written, directly or through a link, and each stays as it was.
TEST_F(StateFileTest, OnlyARegularFileIsReadOrReplaced) {
  struct Case {
    const char* name;
    char kind;  // 'p' FIFO, 's' socket, 'd' folder
    bool through_link;
    const char* what;
  };
  const Case kCases[] = {
      {"a FIFO", 'p', false, "a FIFO"},
      {"a link to a FIFO", 'p', true, "a FIFO"},
      {"a link to a socket", 's', true, "a socket"},
      {"a folder", 'd', false, "a folder"},
  };
  _ensure_state_dir_exists();
  // The path may hold a FIFO, a link or a folder from the case before. unlink() removes the first
  // two and rmdir() an empty folder; whichever call does not fit fails without effect.
  for (const Case& c : kCases) {
    test::TempTree elsewhere;
    const std::string node = c.through_link ? elsewhere.path("node") : state_path();
    ::unlink(state_path().c_str());
    ::rmdir(state_path().c_str());
    if (c.kind == 'p') {
      ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0) << c.name;
    } else if (c.kind == 'd') {
      ASSERT_EQ(::mkdir(node.c_str(), 0700), 0) << c.name;
    }
    UniqueFd socket_fd;
    if (c.kind == 's') {
      socket_fd.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      // The path must be strictly shorter than the field, so that a zero byte from the cleared
      // address remains as its end. bind() then creates the socket's entry in the file system.
      ASSERT_LT(node.size(), sizeof address.sun_path) << c.name;
      node.copy(address.sun_path, node.size());
      ASSERT_EQ(::bind(socket_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0)
          << c.name;
    }
    if (c.through_link) {
      ASSERT_EQ(::symlink(node.c_str(), state_path().c_str()), 0) << c.name;
    }
    struct stat before {};
    ASSERT_EQ(::lstat(node.c_str(), &before), 0) << c.name;
    // The message names the state file's path even when a link leads elsewhere, and says what the
    // link's target is.
    const std::string refused =
        state_path() + " is " + c.what + ", not a regular file; it is left alone";

    Json loaded = Json(1);
    std::string printed = capture_stdout([&] { loaded = load_state(); });
    EXPECT_TRUE(loaded.is_null()) << c.name;
    EXPECT_EQ(printed, "Error loading state from file: " + refused + "\n") << c.name;
    bool saved = true;
    printed = capture_stdout([&] { saved = save_state(Json(1)); });
    EXPECT_FALSE(saved) << c.name;
    EXPECT_EQ(printed, "Error saving state to file: " + refused + "\n") << c.name;
    Updated updated = update_adding("added");
    EXPECT_FALSE(updated.result) << c.name;
    EXPECT_EQ(updated.version, "never asked") << c.name;
    EXPECT_EQ(updated.printed, "Error loading state from file: " + refused + "\n") << c.name;
    Json current;
    std::string version;
    capture_stdout([&] {
      // The empty string is not the version of anything, as even an empty file's version starts
      // with "0-". Getting kFailed and not kChanged shows that the refusal comes before versions
      // are compared.
      EXPECT_EQ(save_state_if_unchanged(Json(2), "", &current, &version), CheckedSave::kFailed)
          << c.name;
    });

    struct stat after {};
    ASSERT_EQ(::lstat(node.c_str(), &after), 0) << c.name;
    // The same inode number shows that nothing was renamed into the entry's place, and the same
    // mode that its type and permissions are untouched.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": left alone";
    EXPECT_EQ(after.st_mode, before.st_mode) << c.name;
    struct stat link {};
    ASSERT_EQ(::lstat(state_path().c_str(), &link), 0) << c.name;
    EXPECT_EQ(S_ISLNK(link.st_mode), c.through_link) << c.name;
    EXPECT_EQ(other_entries(), std::vector<std::string>{}) << c.name;
    if (c.through_link) ::unlink(state_path().c_str());
  }
  ::rmdir(state_path().c_str());
  ::unlink(state_path().c_str());
}

TEST_F(StateFileTest, VersionsFollowTheBytesOfTheFile) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
  };
  const Case kCases[] = {
      {"no file", nullptr},
      {"a document", R"({"a": 1})"},
  };
  for (const Case& c : kCases) {
    ::unlink(state_path().c_str());
    if (c.file) write_file(state_path(), c.file);
    Updated updated = update_adding("added");
    EXPECT_TRUE(updated.result) << c.name;
    // The version belongs to the bytes as read, here the compact text, and not to the indented
    // form a save would give the same document.
    EXPECT_EQ(updated.version, c.file ? content_version(c.file) : kNoStateFile) << c.name;
    EXPECT_EQ(updated.version_after, content_version(read_file(state_path()))) << c.name;
  }
  // A file that does not parse is not changed; its version is that of its bytes.
  for (const char* unreadable : {"{oops", ""}) {
    write_file(state_path(), unreadable);
    Updated updated = update_adding("added");
    EXPECT_FALSE(updated.result) << unreadable;
    EXPECT_EQ(updated.version, "never asked") << unreadable;
    // The version after is set even though the update failed, so a caller can still tell which
    // unreadable content it met.
    EXPECT_EQ(updated.version_after, content_version(unreadable)) << unreadable;
    EXPECT_EQ(read_file(state_path()), unreadable);
  }
  EXPECT_NE(content_version(""), content_version(" "));
  EXPECT_NE(content_version(R"({"a": 1})"), content_version(R"({"a": 2})"));
  // The digest is preceded by the length in bytes, so the version of empty content starts with
  // "0-".
  EXPECT_EQ(content_version("").substr(0, 2), "0-");
}

// The state folder's other entries that hold an unreadable state file kept
// aside ("app_state.json.unreadable-YYYYMMDD-HHMMSS", perhaps with "-N").
bool is_kept_aside_name(const std::string& name) {
  return test::regex_matches(name, R"(app_state\.json\.unreadable-\d{8}-\d{6}(-\d+)?)");
}

// Every load and save says what it found, and "not found" (a first start)
// is told apart from each failure, which carries its reason.
TEST_F(StateFileTest, StatusTellsAbsentFromEachFailure) {
  // ~/Library as a link to a missing folder is a case of the macOS layout.
  test::ScopedDesktop macos(Desktop::kMacOS);
  using Code = StateStatus::Code;
  struct Case {
    const char* name;
    char arrange;  // 'n' no file, 'd' a document, 'x' a damaged file, 'k' locked elsewhere,
                   // 'm' ~/Library a link to a missing folder, 'f' ~/Library a file
    Code load;
    const char* why;  // what the reason starts with ("@" for the home folder)
    bool saved;       // by a checked save at the version there is
  };
  const Case kCases[] = {
      {"no file", 'n', Code::kAbsent, "", true},
      {"a document", 'd', Code::kOk, "", true},
      {"a damaged file", 'x', Code::kUnreadable, "Expecting property name", false},
      {"locked elsewhere", 'k', Code::kLocked, "the state file is locked by another process",
       false},
      {"~/Library a link to a missing folder", 'm', Code::kUnreadable,
       "@/Library is a link to @/gone, which does not exist", false},
      {"~/Library a file", 'f', Code::kUnreadable, "@/Library is not a folder", false},
  };
  ScopedLockWait wait(std::chrono::milliseconds(200));
  for (const Case& c : kCases) {
    // Replaces the fixture's home for one case, so that a link or a file at ~/Library is gone
    // before the next case.
    test::ScopedHome home;
    const std::string library = home.path() + "/Library";
    UniqueFd holder;
    // The case 'n' has no branch, as a new home already has no state file.
    switch (c.arrange) {
      case 'd':
      case 'k':
        write_file(state_path(), R"({"a": 1})");
        break;
      case 'x':
        write_file(state_path(), R"({"a": 1,})");
        break;
      case 'm':
        ::symlink((home.path() + "/gone").c_str(), library.c_str());
        break;
      case 'f':
        write_file(library, "not a folder");
        break;
    }
    if (c.arrange == 'k') {
      holder.reset(::open(state_path().c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0) << c.name;
    }
    // access() follows links, so this is false for 'm' and 'f' as well as 'n': with ~/Library
    // leading nowhere, nothing can be found at the state file's path. Those cases pass
    // kNoStateFile below.
    const bool file = ::access(state_path().c_str(), F_OK) == 0;
    const std::string before = file ? read_file(state_path()) : "";
    std::string why = c.why;
    // The home's path is known only now, hence the placeholder in the table; the case 'm' holds
    // two of them, so the replacement repeats until none is left.
    for (std::size_t at = why.find('@'); at != std::string::npos; at = why.find('@'))
      why.replace(at, 1, home.path());

    StateStatus loaded;
    std::string printed = capture_stdout([&] { load_state(&loaded); });
    EXPECT_EQ(loaded.code(), c.load) << c.name;
    EXPECT_EQ(loaded.why().substr(0, why.size()), why) << c.name << ": " << loaded.why();
    if (loaded.failed()) {
      // Searched for and not compared whole, because a state folder that cannot be created prints
      // its own line before this one.
      EXPECT_NE(printed.find("Error loading state from file: " + loaded.why() + "\n"),
                std::string::npos)
          << c.name << ": " << printed;
    } else {
      EXPECT_EQ(printed, "") << c.name;
    }

    StateStatus saved;
    Json current;
    std::string version;
    // Starts with the one outcome no case expects, so a call that returned nothing useful could
    // not pass by chance.
    CheckedSave outcome = CheckedSave::kChanged;
    capture_stdout([&] {
      outcome = save_state_if_unchanged(Json(JsonObject{{"mine", 1}}),
                                        file ? content_version(before) : kNoStateFile, &current,
                                        &version, &saved);
    });
    EXPECT_EQ(outcome, c.saved ? CheckedSave::kSaved : CheckedSave::kFailed) << c.name;
    // A refused save must report the same code and reason as the load did. The version handed in
    // matches what is there, so a refusal cannot be put down to a change by another writer.
    EXPECT_EQ(saved.code(), c.saved ? Code::kOk : c.load) << c.name;
    EXPECT_EQ(saved.why(), loaded.why()) << c.name;
    if (!c.saved) {
      EXPECT_EQ(file ? read_file(state_path()) : "", before) << c.name << ": nothing written";
      // The save must not create the folder that the link at ~/Library names; that would hide a
      // target that is merely absent for now.
      EXPECT_EQ(::access((home.path() + "/gone").c_str(), F_OK), -1) << c.name;
    }
  }

  // A document that cannot be written is a failure of the save.
  StateStatus saved;
  Json current;
  std::string version;
  capture_stdout([&] {
    // The fixture's own home is in force again and has no state file, so kNoStateFile is the right
    // version and the invalid byte is the only reason left to fail.
    save_state_if_unchanged(Json(JsonObject{{"bad", std::string("\xFF")}}), kNoStateFile, &current,
                            &version, &saved);
  });
  EXPECT_EQ(saved.code(), Code::kUnwritable);
  EXPECT_NE(saved.why(), "");
  EXPECT_STREQ(saved.name(), "unwritable");
}

// A state file that cannot be read (edited by hand, say) may hold all the
// user's folders and rules: nothing replaces it unseen. The window's save
// and the agent's update refuse; a plain save keeps it aside first.
TEST_F(StateFileTest, AnUnreadableFileIsNeverReplacedUnseen) {
  // The comma before the closing brace is the damage: everything else is sound, as after a slip in
  // an editor.
  const std::string damaged = R"({"folders": [{"path": "/a"}],})";
  write_file(state_path(), damaged);

  Json current;
  std::string version;
  StateStatus status;
  capture_stdout([&] {
    // The writer names the exact version of the damaged bytes, so it would be entitled to replace
    // them by version alone; the save is refused all the same.
    EXPECT_EQ(save_state_if_unchanged(Json(JsonObject{}), content_version(damaged), &current,
                                      &version, &status),
              CheckedSave::kFailed);
  });
  EXPECT_EQ(status.code(), StateStatus::Code::kUnreadable);
  EXPECT_EQ(read_file(state_path()), damaged);

  bool saved = false;
  std::string printed = capture_stdout([&] { saved = save_state(Json(JsonObject{{"new", 1}})); });
  EXPECT_TRUE(saved);
  EXPECT_EQ(read_file(state_path()), "{\n    \"new\": 1\n}");
  std::vector<std::string> others = other_entries();
  // Exactly one other entry: the damaged file under its new name, with no temporary file beside
  // it.
  ASSERT_EQ(others.size(), 1u);
  EXPECT_TRUE(is_kept_aside_name(others[0])) << others[0];
  const std::string kept = state_dir() + "/" + others[0];
  EXPECT_EQ(read_file(kept), damaged);
  EXPECT_TRUE(test::regex_matches(
      printed,
      R"(The state file could not be read \(Expecting .*\); it is kept as )" + kept + "\n"))
      << printed;
}

// Starting anew moves whatever cannot be read out of the state file's
// place, beside it and never over anything, and leaves a readable file,
// a locked one and nothing at all where they are.
TEST_F(StateFileTest, KeepUnreadableStateAside) {
  using Code = StateStatus::Code;
  // The code kAbsent covers both nothing to move and something moved, as either way the place is
  // free afterwards; the flag tells which of the two a case expects.
  struct Case {
    const char* name;
    char kind;  // 'n' nothing, 'r' readable, 'x' damaged, 'k' damaged and locked, 'p' FIFO,
                // 'l' a link to a damaged file elsewhere, 'q' a link to a FIFO elsewhere,
                // 't' damaged, the first name taken
    Code code;
    bool moved;
  };
  const Case kCases[] = {
      {"nothing there", 'n', Code::kAbsent, false},
      {"a readable file", 'r', Code::kOk, false},
      {"a damaged file", 'x', Code::kAbsent, true},
      {"a damaged file locked elsewhere", 'k', Code::kLocked, false},
      {"a FIFO", 'p', Code::kAbsent, true},
      {"a link to a damaged file", 'l', Code::kAbsent, true},
      {"a link to a FIFO", 'q', Code::kAbsent, true},
      {"a damaged file whose first name is taken", 't', Code::kAbsent, true},
  };
  ScopedLockWait wait(std::chrono::milliseconds(200));
  _ensure_state_dir_exists();
  for (const Case& c : kCases) {
    test::TempTree elsewhere;
    for (const std::string& name : other_entries()) ::unlink((state_dir() + "/" + name).c_str());
    ::unlink(state_path().c_str());
    const std::string node = c.kind == 'l' || c.kind == 'q' ? elsewhere.path("node") : state_path();
    if (c.kind == 'r') write_file(node, "{}");
    if (c.kind == 'x' || c.kind == 'k' || c.kind == 'l' || c.kind == 't') write_file(node, "{,");
    if (c.kind == 'p' || c.kind == 'q') {
      ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0) << c.name;
    }
    if (node != state_path()) {
      ASSERT_EQ(::symlink(node.c_str(), state_path().c_str()), 0);
    }
    // What is moved: the file a link names when it is a regular file, else
    // the entry at the state file's path itself.
    const std::string moving = c.kind == 'l' ? node : state_path();
    struct stat before {};
    ::lstat(moving.c_str(), &before);
    UniqueFd holder;
    if (c.kind == 'k') {
      holder.reset(::open(state_path().c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0) << c.name;
    }
    std::vector<std::string> taken;
    if (c.kind == 't') {
      // Every name the next minutes could give on a first try.
      auto now = Clock::now();
      // The name carries the second at which the call runs, which the test cannot know in advance.
      // Taking the names from now to 119 seconds ahead ensures that the first choice is in use, so
      // the call has to add "-2".
      for (int s = 0; s < 120; ++s) {
        std::string name = "app_state.json.unreadable-" +
                           format_local_time(now + std::chrono::seconds(s), "%Y%m%d-%H%M%S");
        write_file(state_dir() + "/" + name, "taken");
        taken.push_back(name);
      }
    }

    std::string kept_as;
    StateStatus status = keep_unreadable_state_aside(&kept_as);
    EXPECT_EQ(status.code(), c.code) << c.name << ": " << status.why();
    struct stat after {};
    if (!c.moved) {
      EXPECT_EQ(kept_as, "") << c.name;
      // With 'n' there is no entry to look at, so only the empty kept_as is checked.
      if (c.kind != 'n') {
        ASSERT_EQ(::lstat(moving.c_str(), &after), 0) << c.name;
        EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": left in place";
      }
      continue;
    }
    EXPECT_EQ(dir_name(kept_as), dir_name(moving)) << c.name << ": kept beside it";
    // The new name starts with that of the file moved, which for 'l' is "node". Its four
    // characters are exchanged for "app_state.json" so that one pattern fits all cases; for the
    // others this changes nothing.
    EXPECT_TRUE(is_kept_aside_name(
        base_name(kept_as).replace(0, base_name(moving).size(), "app_state.json")))
        << c.name << ": " << kept_as;
    ASSERT_EQ(::lstat(kept_as.c_str(), &after), 0) << c.name;
    EXPECT_EQ(after.st_ino, before.st_ino) << c.name << ": the same entry, renamed";
    EXPECT_EQ(::lstat(moving.c_str(), &after), -1) << c.name << ": gone from its place";
    if (c.kind == 't') {
      EXPECT_TRUE(kept_as.ends_with("-2")) << kept_as;
      for (const std::string& name : taken) {
        // The files holding the earlier names keep their content, so the rename went over none of
        // them.
        EXPECT_EQ(read_file(state_dir() + "/" + name), "taken") << name;
      }
    }
    if (c.kind == 'l') {
      ASSERT_EQ(::lstat(state_path().c_str(), &after), 0) << c.name;
      EXPECT_TRUE(S_ISLNK(after.st_mode)) << c.name << ": the link stays";
    }
    if (c.kind == 'q') {
      ASSERT_EQ(::lstat(node.c_str(), &after), 0) << c.name;
      EXPECT_TRUE(S_ISFIFO(after.st_mode)) << c.name << ": what the link names is left alone";
    }
    // A new start: no state file, and the next save makes one.
    StateStatus loaded;
    capture_stdout([&] { load_state(&loaded); });
    // For 'l' the link now names a file that is gone from a folder that still exists. That counts
    // as no state file and not as a path that cannot be reached, so a save can follow.
    EXPECT_EQ(loaded.code(), Code::kAbsent) << c.name;
    ::unlink(state_path().c_str());
  }
}

}  // namespace
}  // namespace quillmere::core

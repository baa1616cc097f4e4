#include "main/launch_agent.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/subprocess.h"
#include "core/testing/test_util.h"

namespace quillmere {
namespace {

// The property list for `executable` (in `dir`) with the logs below `home`.
std::string expected_plist(const std::string& executable, const std::string& dir,
                           const std::string& home) {
  // The arguments go in as they are, so a test whose path needs escaping must pass it escaped. The
  // text is compared byte for byte, indents and final line feed included.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "    <key>Label</key>\n"
         "    <string>com.user.tarnwick</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array>\n"
         "        <string>" +
         executable +
         "</string>\n"
         "        <string>--background</string>\n"
         "    </array>\n"
         "    <key>KeepAlive</key>\n"
         "    <true/>\n"
         "    <key>RunAtLoad</key>\n"
         "    <true/>\n"
         "    <key>WorkingDirectory</key>\n"
         "    <string>" +
         dir +
         "</string>\n"
         "    <key>StandardOutPath</key>\n"
         "    <string>" +
         home +
         "/Library/Logs/tarnwick_out.log</string>\n"
         "    <key>StandardErrorPath</key>\n"
         "    <string>" +
         home +
         "/Library/Logs/tarnwick_err.log</string>\n"
         "</dict>\n"
         "</plist>\n";
}

class LaunchAgentTest : public ::testing::Test {
 protected:
  // The old path is read in the initializer, before the body replaces it; read any later, the
  // test's own path would be saved.
  LaunchAgentTest() : saved_executable_(core::executable_path()) {
    start_as("/Applications/Quillmere.app/Contents/MacOS/Quillmere");
  }
  ~LaunchAgentTest() override { core::set_up_executable(saved_executable_.c_str()); }

  void start_as(const std::string& executable) { core::set_up_executable(executable.c_str()); }
  std::string plist_path() const { return core::user_paths().plist_file; }
  std::string plist() const { return test::read_file(plist_path()); }
  std::string expected(const std::string& executable, const std::string& dir) const {
    return expected_plist(executable, dir, home_.path());
  }
  // Failures arrive as text on standard output too, so the tests tell success from failure by the
  // wording alone.
  std::string setup() {
    return test::capture_stdout([] { setup_launch_agent(); });
  }

  std::string saved_executable_;
  test::ScopedHome home_;
  test::ScopedStandIns stand_ins_;
};

TEST_F(LaunchAgentTest, FirstStartWritesTheFileAndReloadsTheAgent) {
  EXPECT_EQ(setup(), "LaunchAgent plist written to " + plist_path() +
                         "\nLaunchAgent loaded successfully.\n");
  EXPECT_EQ(plist(), expected("/Applications/Quillmere.app/Contents/MacOS/Quillmere",
                              "/Applications/Quillmere.app/Contents/MacOS"));
  // The unload comes first because launchctl keeps the definition of a loaded job; without it a
  // rewritten file would not take effect.
  EXPECT_EQ(stand_ins_.calls(),
            "launchctl unload " + plist_path() + "\nlaunchctl load -w " + plist_path() + "\n");
  // Written whole by a rename: no temporary file stays behind.
  EXPECT_EQ(test::names_in(core::user_paths().launch_agents_dir),
            std::vector<std::string>{"com.user.tarnwick.plist"});
  struct stat status {};
  ASSERT_EQ(::stat(plist_path().c_str(), &status), 0);
  // The permissions of any new file, not the private ones of a temporary file.
  mode_t mask = ::umask(0);
  ::umask(mask);
  // The mask can only be read by setting it, hence the two umask calls above. With a mask of 022
  // the file must have 0666 & ~022 = 0644.
  EXPECT_EQ(status.st_mode & 0777, 0666 & ~mask);
}

// The file from the first start already equals the wanted list, so the second start neither writes
// nor unloads.
TEST_F(LaunchAgentTest, ASecondStartOnlyLoads) {
  setup();
  struct stat before {};
  ::stat(plist_path().c_str(), &before);
  // Its complaint that the agent is already loaded is ignored.
  stand_ins_.set_status(1);
  stand_ins_.set_stderr("service already loaded\n");
  // A nonzero status from load is silent when the file was left as it is; on a start that wrote
  // the file it is printed, as AFailingLoadPrintsItsStandardError shows.
  EXPECT_EQ(setup(), "");
  struct stat after {};
  ::stat(plist_path().c_str(), &after);
  // The inode tells a file left alone from one rewritten with equal bytes, since a rename would
  // bring in a new inode.
  EXPECT_EQ(after.st_ino, before.st_ino);
  // Both starts share this log: unload and load from the first, then the single load from the
  // second.
  EXPECT_EQ(stand_ins_.calls(), "launchctl unload " + plist_path() + "\nlaunchctl load -w " +
                                    plist_path() + "\nlaunchctl load -w " + plist_path() + "\n");
}

TEST_F(LaunchAgentTest, AMovedProgramRewritesTheFile) {
  setup();
  // Only the program's path changes, which alone makes the file differ, so the output is that of a
  // first start.
  start_as("/Users/a/Desktop/Quillmere.app/Contents/MacOS/Quillmere");
  EXPECT_EQ(setup(), "LaunchAgent plist written to " + plist_path() +
                         "\nLaunchAgent loaded successfully.\n");
  EXPECT_EQ(plist(), expected("/Users/a/Desktop/Quillmere.app/Contents/MacOS/Quillmere",
                              "/Users/a/Desktop/Quillmere.app/Contents/MacOS"));
}

TEST_F(LaunchAgentTest, FilesThatDifferOnlyInLineEndsOrOuterWhiteSpaceAreEqual) {
  const std::string exe = "/Applications/Quillmere.app/Contents/MacOS/Quillmere";
  const std::string content = expected(exe, "/Applications/Quillmere.app/Contents/MacOS");
  // The search goes on behind the inserted text. Turning LF into CR LF would otherwise find the
  // line feed just inserted again and never end.
  auto replace_all = [](std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos;
         at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  struct Case {
    const char* name;
    std::string file;
    bool equal;
  };
  // The ideographic space, the no-break space and the paragraph separator count as outer white
  // space, while a byte-order mark does not and causes a rewrite. Inside the text only the kind of
  // line end is overlooked: an added blank line or a changed indent makes the file differ.
  const Case kCases[] = {
      {"the same", content, true},
      {"CR LF", replace_all(content, "\n", "\r\n"), true},
      {"lone CR", replace_all(content, "\n", "\r"), true},
      {"no final line feed", content.substr(0, content.size() - 1), true},
      {"trailing blank lines", content + "\n\n  \n", true},
      {"leading white space of Unicode", "\u3000\u00a0\t " + content + "\u2029", true},
      {"byte-order mark", "\ufeff" + content, false},
      {"inner line ends differ", replace_all(content, "<dict>\n", "<dict>\n\n"), false},
      {"indent differs", replace_all(content, "    <key>Label", "  <key>Label"), false},
      {"other program", expected("/x/Quillmere", "/x"), false},
  };
  for (const Case& c : kCases) {
    // A log of its own for each case, so that the calls expected below are those of this case
    // alone.
    test::ScopedStandIns calls;
    test::write_file(plist_path(), c.file);
    std::string output = setup();
    if (c.equal) {
      EXPECT_EQ(output, "") << c.name;
      // The comparison never tidies the file on disk: an equal one keeps its odd line ends and
      // blank lines.
      EXPECT_EQ(plist(), c.file) << c.name;
      EXPECT_EQ(calls.calls(), "launchctl load -w " + plist_path() + "\n") << c.name;
    } else {
      EXPECT_EQ(plist(), content) << c.name;
      EXPECT_EQ(calls.calls(),
                "launchctl unload " + plist_path() + "\nlaunchctl load -w " + plist_path() + "\n")
          << c.name;
    }
  }
}

// Text that is not valid UTF-8 ends the setup before anything is written, so the file keeps its
// bytes.
TEST_F(LaunchAgentTest, UnreadableFilesFailWithoutCallingLaunchctl) {
  struct Case {
    const char* name;
    std::string file;
    const char* error_start;
  };
  // In the truncated case C3 needs a continuation byte, but the next byte is "<".
  const Case kCases[] = {
      {"invalid start byte", std::string("\xff") + "<plist/>", "read("},
      {"truncated sequence", "<plist>\xc3</plist>", "read("},
      {"overlong form", "<plist>\xc0\xaf</plist>", "read("},
      {"encoded surrogate", "<plist>\xed\xa0\x80</plist>", "read("},
  };
  for (const Case& c : kCases) {
    test::write_file(plist_path(), c.file);
    std::string output = setup();
    // With position 0, rfind can match only at the very start, so a result of 0 means that the
    // output begins with this text.
    EXPECT_EQ(output.rfind("Failed to set up launch agent: " + std::string(c.error_start), 0), 0u)
        << c.name << ": " << output;
    // The first line feed is also the last character, so the failure takes exactly one line.
    EXPECT_EQ(output.find('\n'), output.size() - 1) << c.name;
    EXPECT_EQ(plist(), c.file) << c.name;
  }
  // A folder in the file's place cannot be read either.
  std::remove(plist_path().c_str());
  ::mkdir(plist_path().c_str(), 0755);
  EXPECT_EQ(setup().rfind("Failed to set up launch agent: ", 0), 0u);
  // The log covers the whole test, the cases in the loop as well as the folder.
  EXPECT_EQ(stand_ins_.calls(), "");
}

// Only a regular file is read as the agent file: a FIFO in its place would
// hang the window's start (nothing ever writes to it). Each is refused with
// its reason and left alone, and launchctl is not called.
TEST_F(LaunchAgentTest, OnlyARegularFileIsReadAsTheAgentFile) {
  struct Case {
    const char* name;
    char kind;  // 'p' a FIFO, 'd' a folder
    const char* what;
  };
  const Case kCases[] = {
      {"a FIFO", 'p', "a FIFO"},
      {"a folder", 'd', "a folder"},
  };
  for (const Case& c : kCases) {
    // Clears what the former case left, a FIFO or an empty folder, since mkfifo and mkdir fail
    // when the name is taken.
    std::remove(plist_path().c_str());
    test::write_file(plist_path() + ".x", "");  // makes the folder
    std::remove((plist_path() + ".x").c_str());
    if (c.kind == 'p') {
      ASSERT_EQ(::mkfifo(plist_path().c_str(), 0600), 0) << c.name;
    }
    if (c.kind == 'd') {
      ASSERT_EQ(::mkdir(plist_path().c_str(), 0700), 0) << c.name;
    }
    // In a child that an alarm ends, should it hang.
    std::string output = test::run_in_child([&] {
      ::alarm(60);
      return setup();
    });
    EXPECT_EQ(output, "Failed to set up launch agent: " + plist_path() + " is " + c.what +
                          ", not a regular file; it is left alone\n")
        << c.name;
    struct stat status {};
    // lstat looks at the entry without opening it, so a FIFO cannot block the check.
    ASSERT_EQ(::lstat(plist_path().c_str(), &status), 0) << c.name;
    EXPECT_EQ(c.kind == 'p' ? S_ISFIFO(status.st_mode) : S_ISDIR(status.st_mode), true) << c.name;
    EXPECT_EQ(stand_ins_.calls(), "") << c.name;
  }
}

// A link in the property list's place is never followed, to read or to
// write: it is replaced by the property list itself, and what it led to
// (a device, or a file holding the very same list) is left as it was.
TEST_F(LaunchAgentTest, ALinkInTheAgentFilesPlaceIsReplaced) {
  const std::string list = expected("/Applications/Quillmere.app/Contents/MacOS/Quillmere",
                                    "/Applications/Quillmere.app/Contents/MacOS");
  test::TempTree elsewhere;
  // The target holds the very bytes the setup would write. A setup that followed the link would
  // find them equal and leave the link in place.
  elsewhere.file("same.plist", 0, list);
  struct Case {
    const char* name;
    std::string target;
  };
  const Case kCases[] = {
      {"a link to /dev/zero", "/dev/zero"},
      {"a link to a file that holds the same list", elsewhere.path("same.plist")},
  };
  for (const Case& c : kCases) {
    std::remove(plist_path().c_str());
    test::write_file(plist_path() + ".x", "");  // makes the folder
    std::remove((plist_path() + ".x").c_str());
    // symlink fails on an existing name, so the list written in the former case has to be removed
    // above.
    ASSERT_EQ(::symlink(c.target.c_str(), plist_path().c_str()), 0) << c.name;
    std::string output = test::run_in_child([&] {
      ::alarm(60);
      return setup();
    });
    EXPECT_EQ(output.rfind("LaunchAgent plist written to " + plist_path() + "\n", 0), 0u)
        << c.name << ": " << output;
    struct stat status {};
    // stat would follow a link that was left and describe its target; lstat shows the entry
    // itself.
    ASSERT_EQ(::lstat(plist_path().c_str(), &status), 0) << c.name;
    // Asserted: a link left to /dev/zero would be read without end.
    ASSERT_TRUE(S_ISREG(status.st_mode)) << c.name;
    EXPECT_EQ(plist(), list) << c.name;
  }
  struct stat status {};
  ASSERT_EQ(::stat(elsewhere.path("same.plist").c_str(), &status), 0);
  // A count of 1 shows that the new list is a file of its own and not a hard link to this one.
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_EQ(test::read_file(elsewhere.path("same.plist")), list);
}

TEST_F(LaunchAgentTest, ValuesAreEscapedForXml) {
  start_as("/Apps/R&D <new>/Quillmere.app/Contents/MacOS/Quillmere");
  setup();
  // expected() does not escape, so the entities are spelled out here, while start_as got the raw
  // characters.
  EXPECT_EQ(plist(), expected("/Apps/R&amp;D &lt;new&gt;/Quillmere.app/Contents/MacOS/Quillmere",
                              "/Apps/R&amp;D &lt;new&gt;/Quillmere.app/Contents/MacOS"));
  // The escaped file is read back as equal.
  EXPECT_EQ(setup(), "");
}

TEST_F(LaunchAgentTest, AFailingLoadPrintsItsStandardError) {
  stand_ins_.set_status(5);
  stand_ins_.set_stderr("first\r\nsecond\rthird\n");
  // CR LF and a lone CR both become a line feed. The message keeps its own final line feed and the
  // printed line adds one, hence the two at the end.
  EXPECT_EQ(setup(), "LaunchAgent plist written to " + plist_path() +
                         "\nLaunchctl load error: first\nsecond\nthird\n\n");
}

TEST_F(LaunchAgentTest, ALaunchctlThatCannotStartIsReported) {
  // With PATH naming only an empty folder, launchctl cannot be found. The file is written before
  // launchctl is run, so only the loading is lost.
  test::TempTree empty;
  ::setenv("PATH", empty.root().c_str(), 1);
  std::string output = setup();
  EXPECT_EQ(
      output.rfind(
          "LaunchAgent plist written to " + plist_path() + "\nFailed to set up launch agent: ", 0),
      0u)
      << output;
  // The exact reason is left open; it only has to name launchctl.
  EXPECT_NE(output.find("launchctl"), std::string::npos) << output;
  // The file is in place; the next start compares equal and only loads.
  EXPECT_FALSE(plist().empty());
}

// A launchctl that never returns is ended after the time limit and
// reported; the window then opens as usual.
TEST_F(LaunchAgentTest, ALaunchctlThatNeverReturnsIsEndedAndReported) {
  // Long enough for the stand-in to note its call on a busy machine.
  core::set_command_time_limit_for_testing(std::chrono::seconds(3));
  // Far beyond the limit of 3 s, so each call is ended by the limit and not by the sleep running
  // out.
  stand_ins_.set_sleep(1000);
  EXPECT_EQ(setup(), "LaunchAgent plist written to " + plist_path() +
                         "\nFailed to set up launch agent: launchctl: timed out after 3 s\n");
  EXPECT_EQ(setup(), "Failed to set up launch agent: launchctl: timed out after 3 s\n");
  // A timeout ends the setup at that call. The first start stops at its unload; the second finds
  // the file equal, goes straight to load and stops there. Had the first gone on, the log would
  // hold two loads.
  EXPECT_EQ(stand_ins_.calls(),
            "launchctl unload " + plist_path() + "\nlaunchctl load -w " + plist_path() + "\n");
  // The limit holds for the whole process, so it is put back for the tests that follow.
  core::set_command_time_limit_for_testing(core::kCommandTimeLimit);
}

TEST_F(LaunchAgentTest, AnAgentFolderThatCannotBeMadeStopsEverything) {
  // A plain file where a parent folder belongs makes mkdir fail whatever the user's rights, even
  // for root.
  test::write_file(home_.path() + "/Library", "not a folder");
  EXPECT_EQ(setup(), "Failed to create LaunchAgents directory: mkdir(" + home_.path() +
                         "/Library/LaunchAgents): Not a directory\n");
  EXPECT_EQ(stand_ins_.calls(), "");
}

}  // namespace
}  // namespace quillmere

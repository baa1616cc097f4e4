// The program entry: which mode the arguments select, and the window mode's
// order (launch agent first) and page location, with the window stood in.
#include "main/program.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/testing/test_util.h"

namespace quillmere {
namespace {

bool mode_of(const std::vector<const char*>& args) {
  return is_background_mode(static_cast<int>(args.size()), args.data());
}

TEST(ProgramTest, BackgroundFlagIsFoundAnywhereAfterTheProgramName) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    bool background;
  };
  const Case kCases[] = {
      {"no arguments", {"quillmere"}, false},
      {"the flag alone", {"quillmere", "--background"}, true},
      {"the flag after others", {"quillmere", "-psn_0_42", "x", "--background"}, true},
      {"the flag before others", {"quillmere", "--background", "--verbose"}, true},
      {"other arguments only", {"quillmere", "background", "-background", "--Background"}, false},
      {"the flag with a value", {"quillmere", "--background=1"}, false},
      {"the program's own name", {"--background"}, false},
      {"no program name", {}, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(mode_of(c.args), c.background) << c.name;
  }
}

// HOME in a temporary folder and the stand-ins for launchctl, systemctl and
// open first on PATH.
class WindowModeTest : public ::testing::Test {
 protected:
  test::ScopedHome home_;
  test::ScopedStandIns stand_ins_;
};

TEST_F(WindowModeTest, SetsUpTheAgentBeforeTheWindowAndFindsThePage) {
  struct Case {
    const char* name;
    core::Desktop desktop;
    const char* executable;  // under the temporary home
    const char* page;
    const char* agent_call;  // among the calls made before the window opens
  };
  const Case kCases[] = {
      {"macOS, packaged", core::Desktop::kMacOS, "Apps/Quillmere.app/Contents/MacOS/Quillmere",
       "Apps/Quillmere.app/Contents/Resources/index.html", "launchctl load -w "},
      {"macOS, development", core::Desktop::kMacOS, "src/build/quillmere", "src/build/index.html",
       "launchctl load -w "},
      {"macOS, development beside a bundle's name", core::Desktop::kMacOS,
       "src/Quillmere.app/quillmere", "src/Quillmere.app/index.html", "launchctl load -w "},
      {"Linux, installed", core::Desktop::kLinux, "prefix/bin/quillmere",
       "prefix/share/quillmere/index.html", "systemctl --user restart "},
      {"Linux, development", core::Desktop::kLinux, "src/build/quillmere", "src/build/index.html",
       "systemctl --user restart "},
  };
  for (const Case& c : kCases) {
    test::ScopedDesktop desktop(c.desktop);
    ::unlink(core::user_paths().plist_file.c_str());
    const std::string calls_before = stand_ins_.calls();
    std::string seen_page;
    std::string calls_at_window;
    bool agent_file_at_window = false;
    int status = run_window_mode(
        home_.tree().path(c.executable), [&](Api&, const std::string& page_file, WindowStart&) {
          seen_page = page_file;
          calls_at_window = stand_ins_.calls().substr(calls_before.size());
          struct stat st;
          agent_file_at_window = ::stat(core::user_paths().plist_file.c_str(), &st) == 0;
          return 7;
        });
    EXPECT_EQ(status, 7) << c.name;
    EXPECT_EQ(seen_page, home_.tree().path(c.page)) << c.name;
    EXPECT_TRUE(agent_file_at_window) << c.name;
    EXPECT_NE(calls_at_window.find(c.agent_call), std::string::npos)
        << c.name << ": " << calls_at_window;
  }
}

// The entry moves a state folder left where earlier builds kept it on Linux
// before either mode reads the state.
TEST_F(WindowModeTest, TheOldStateFolderIsMovedBeforeTheWindowOpens) {
  test::ScopedDesktop linux_desktop(core::Desktop::kLinux);
  home_.tree().file("Library/Application Support/Quillmere/app_state.json", 0, "{}");
  bool moved_at_window = false;
  std::string out = test::capture_stdout([&] {
    const char* argv[] = {"quillmere"};
    run_program(1, argv, [&](Api&, const std::string&, WindowStart&) {
      struct stat st;
      moved_at_window = ::stat(core::user_paths().state_file.c_str(), &st) == 0;
      return 0;
    });
  });
  EXPECT_TRUE(moved_at_window);
  EXPECT_EQ(out.rfind("Moved the state folder from " + home_.path() +
                          "/Library/Application Support/Quillmere to " +
                          core::user_paths().support_dir + ".\n",
                      0),
            0u)
      << out;
}

// "--background" runs the scheduler loop, never the window: a child process
// runs the entry and its first line is the loop's greeting.
TEST_F(WindowModeTest, BackgroundModeRunsTheSchedulerLoop) {
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    const char* argv[] = {"quillmere", "x", "--background"};
    run_program(3, argv, [](Api&, const std::string&, WindowStart&) {
      ::write(STDOUT_FILENO, "window\n", 7);
      return 0;
    });
    ::_exit(3);
  }
  ::close(out[1]);
  std::string text;
  pollfd p{out[0], POLLIN, 0};
  while (text.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char buffer[256];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(out[0]);
  EXPECT_NE(text.find("] Starting tarnwick background scheduler..."), std::string::npos) << text;
  EXPECT_EQ(text.find("window"), std::string::npos) << text;
  EXPECT_EQ(stand_ins_.calls(), "") << "background mode set up the agent";
}

}  // namespace
}  // namespace quillmere

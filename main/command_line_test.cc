/*
 * Checks the parser with a table of argument lists, each compared by action, log flag and exact
 * refusal text, and then checks the help and version texts. The parser keeps no state between
 * calls, so the cases are independent and their order does not matter.
 */
#include "main/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/version.h"

namespace quillmere {
namespace {

using Action = CommandLine::Action;

// Puts a program name in front, because the parser starts reading at index 1. The vector is taken
// by value, so the insertion leaves the caller's list as it was. No null pointer ends the array;
// the parser reads only below argc.
CommandLine parse(std::vector<const char*> args) {
  args.insert(args.begin(), "quillmere");
  return parse_command_line(static_cast<int>(args.size()), args.data());
}

TEST(CommandLineTest, EachArgumentAsksForOneThingAndAnythingElseIsRefused) {
  struct Case {
    const char* name;
    std::vector<const char*> args;
    Action action;
    // Expected even when the line is refused: "--log-files" alone gives kRefused with the flag
    // still true.
    bool log_files;
    std::string refusal;
  };
  // Pairs in both orders show that position does not matter, and the near misses (another case, a
  // single dash, "=1" appended) show that options match only as whole words.
  const Case kCases[] = {
      {"no arguments", {}, Action::kWindow, false, ""},
      {"background", {"--background"}, Action::kBackground, false, ""},
      {"background with its logs", {"--background", "--log-files"}, Action::kBackground, true, ""},
      {"logs before background", {"--log-files", "--background"}, Action::kBackground, true, ""},
      {"help", {"--help"}, Action::kHelp, false, ""},
      {"-h", {"-h"}, Action::kHelp, false, ""},
      {"version", {"--version"}, Action::kVersion, false, ""},
      {"-V", {"-V"}, Action::kVersion, false, ""},
      {"help wins over background", {"--background", "--help"}, Action::kHelp, false, ""},
      {"help wins over an unknown option", {"--nope", "-h"}, Action::kHelp, false, ""},
      {"forget", {"--forget"}, Action::kForget, false, ""},
      {"macOS's process serial number", {"-psn_0_42"}, Action::kWindow, false, ""},
      {"an unknown option", {"--verbose"}, Action::kRefused, false, "unknown option: --verbose"},
      {"a flag with a value",
       {"--background=1"},
       Action::kRefused,
       false,
       "unknown option: --background=1"},
      {"a case that differs",
       {"--Background"},
       Action::kRefused,
       false,
       "unknown option: --Background"},
      {"a single dash", {"-background"}, Action::kRefused, false, "unknown option: -background"},
      {"a word", {"background"}, Action::kRefused, false, "unexpected argument: background"},
      {"an unknown option after background",
       {"--background", "-x"},
       Action::kRefused,
       false,
       "unknown option: -x"},
      {"logs alone", {"--log-files"}, Action::kRefused, true, "--log-files goes with --background"},
      {"forget in the background",
       {"--forget", "--background"},
       Action::kRefused,
       false,
       "--forget and --background do not go together"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the case name
  // tells which one failed.
  for (const Case& c : kCases) {
    CommandLine line = parse(c.args);
    EXPECT_EQ(line.action, c.action) << c.name;
    EXPECT_EQ(line.log_files, c.log_files) << c.name;
    EXPECT_EQ(line.refusal, c.refusal) << c.name;
  }
}

TEST(CommandLineTest, TheTextsNameTheOptionsAndTheVersion) {
  EXPECT_EQ(version_text(), std::string("quillmere ") + QUILLMERE_VERSION + "\n");
  // The check above builds its expected text from the same macro, so it would hold for an empty
  // version too; this one rules that out.
  EXPECT_NE(std::string(QUILLMERE_VERSION), "");
  for (const char* option : {"--background", "--forget", "--help", "--version", "-h", "-V"}) {
    // Looks for the option's text anywhere in the help, so rewording or realigning a description
    // does not break the test.
    EXPECT_NE(help_text().find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace quillmere

// The program's command line: what the arguments ask for, and the texts of
// --help and --version.
#pragma once

#include <string>

namespace quillmere {

struct CommandLine {
  enum class Action {
    kWindow,      // no arguments, or "--review FOLDER"
    kBackground,  // "--background" (with "--log-files": the agent opens its logs)
    kHelp,        // "--help" or "-h"
    kVersion,     // "--version" or "-V"
    kForget,      // "--forget": remove the user's data and registration
    kRefused,     // anything else; `refusal` says why
  };
  Action action = Action::kWindow;
  bool log_files = false;
  std::string review;  // with kWindow: "--review FOLDER"
  std::string refusal;
};

// Reads the arguments after the program name. --help and --version win over
// anything else given with them; otherwise an argument that is none of the
// above, "--log-files" without "--background", or two actions at once are
// refused ("unknown option: {arg}", "unexpected argument: {arg}",
// "--log-files goes with --background", "--forget and --background do not
// go together"). macOS's "-psn_…" (a process serial number some launches
// add) is passed over.
CommandLine parse_command_line(int argc, const char* const argv[]);

// What --help prints: the usage, the options, and where the files are.
std::string help_text();
// What --version prints: "quillmere {version}".
std::string version_text();

}  // namespace quillmere

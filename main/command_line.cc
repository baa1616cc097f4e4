/*
 * Turns the arguments into one CommandLine in two steps: a loop collects flags, the folder and the
 * first complaint, then checks on their combination settle the action. Judging combinations only
 * after the loop lets --log-files come before --background. The help and version texts are
 * returned as strings; nothing here prints or exits.
 */
#include "main/command_line.h"

#include <string_view>

#include "main/version.h"

namespace quillmere {

CommandLine parse_command_line(int argc, const char* const argv[]) {
  CommandLine line;
  bool background = false;
  bool forget = false;
  // Holds the first complaint instead of returning at once, so a later --help still wins: "--nope
  // -h" ends as kHelp.
  std::string refusal;
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      line.action = CommandLine::Action::kHelp;
      // Leaves without the checks below, so `refusal` stays empty, while a --log-files already
      // read stays set in the result.
      return line;
    }
    if (arg == "--version" || arg == "-V") {
      line.action = CommandLine::Action::kVersion;
      return line;
    }
    if (arg == "--background") {
      background = true;
    } else if (arg == "--log-files") {
      line.log_files = true;
    } else if (arg == "--forget") {
      forget = true;
    } else if (arg == "--review") {
      // The folder whose waiting list the window shows, in the window that
      // is open or a new one.
      if (i + 1 < argc && argv[i + 1] != nullptr) {
        // Stepping `i` consumes the folder, which would otherwise be read as an argument of its
        // own on the next pass.
        line.review = argv[++i];
      } else if (refusal.empty()) {
        refusal = "--review needs a folder";
      }
    } else if (arg.starts_with("-psn_")) {
      // Added by some launches on macOS; says nothing to the program.
    } else if (refusal.empty()) {
      refusal =
          (arg.starts_with('-') ? "unknown option: " : "unexpected argument: ") + std::string(arg);
    }
  }
  // Each check runs only while nothing is refused, so the earliest message stands: "--forget
  // --background --log-files" reports the first pair.
  if (refusal.empty() && background && forget) {
    refusal = "--forget and --background do not go together";
  }
  // "--review DIR --log-files" passes this check and is refused by the next one.
  if (refusal.empty() && !line.review.empty() && (background || forget)) {
    refusal = "--review opens the window; it goes with no other option";
  }
  if (refusal.empty() && line.log_files && !background) {
    refusal = "--log-files goes with --background";
  }
  if (!refusal.empty()) {
    line.action = CommandLine::Action::kRefused;
    line.refusal = refusal;
  } else if (background) {
    line.action = CommandLine::Action::kBackground;
  } else if (forget) {
    line.action = CommandLine::Action::kForget;
  }
  // With no refusal and neither flag set, the action is still its default, kWindow.
  return line;
}

std::string help_text() {
  return "Usage: quillmere [OPTION]\n"
         "Keeps the folders you choose clean by ordered rules.\n"
         "\n"
         "Without an option, opens the window (and sets up the background agent,\n"
         "which runs the rules of folders with background runs on, every half hour).\n"
         "\n"
         "  --background   run as the background agent (the service starts it so)\n"
         "  --log-files    with --background: write to the logs in the logs folder\n"
         "  --forget       remove your Quillmere data and its background service\n"
         "  --review FOLDER  show FOLDER's entries waiting for you, in the open window\n"
         "                 or a new one\n"
         "  -h, --help     show this help and exit\n"
         "  -V, --version  show the version and exit\n"
         "\n"
         "See quillmere(1) for the files Quillmere keeps.\n";
}

std::string version_text() { return std::string("quillmere ") + QUILLMERE_VERSION + "\n"; }

}  // namespace quillmere

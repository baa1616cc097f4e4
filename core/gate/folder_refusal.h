// Which folders may be watched at all. The back end decides, whoever asks:
// the window asks before it adds a folder (folder_info), and every run,
// preview, confirmation and deletion checks again before it touches
// anything, so a folder written into the state file by hand is refused too.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::core {

// Why a folder may not be watched, and what to choose instead; both
// sentences the window shows ("it is your home folder, which holds all
// your files" / "Choose a folder inside it, such as Downloads.").
struct Refusal {
  std::string reason;  // no capital, no full stop
  std::string advice;  // a whole sentence
};

// The places a refusal is judged by, each resolved through its links.
struct RefusalPlaces {
  std::string home;
  std::string state_folder;
  std::string agent_file;
  std::string platform;        // "macos" or "linux": whose system folders count
  std::string logs_folder;     // "" where the logs share a folder with others' (macOS)
  std::string autostart_file;  // "" where there is none (macOS)
};

// The places of the running program and user.
RefusalPlaces refusal_places();

// Why the folder at `path` (and `real_path`, where its links lead, when
// known) may not be watched: "/", the home folder or a folder that holds it,
// a folder of the system, ~/Library when it holds the state folder, the
// state or logs folder or anything inside it, a folder that holds one of
// them or the agent file, the autostart folder. nullopt when it may.
std::optional<Refusal> folder_refusal(std::string_view path,
                                      const std::optional<std::string>& real_path,
                                      const RefusalPlaces& places);

// folder_refusal for the running program, its links resolved here.
std::optional<Refusal> folder_refusal(const std::string& path);

// "Quillmere does not clean {path}: {reason}. {advice}"
std::string refusal_text(const std::string& path, const Refusal& refusal);

}  // namespace quillmere::core

// The history: every action taken on disk and every background report, one
// JSON object per line in "history.jsonl" beside the state file (its own
// file, so the state file's layout stays; removed with the state folder).
// Lines are only ever appended, under an exclusive flock, each with a sync,
// so a crash can tear at most the last line, which readers skip. The file
// is trimmed, atomically, to the newest kHistoryEntries entries of the last
// kHistoryDays days once it grows past kHistoryTrimBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/actions.h"
#include "core/json.h"
#include "core/platform.h"

namespace quillmere::core {

inline constexpr const char* HISTORY_FILE_NAME = "history.jsonl";
inline constexpr std::size_t kHistoryEntries = 10000;
inline constexpr int kHistoryDays = 90;
inline constexpr std::uint64_t kHistoryTrimBytes = 8 << 20;

// The history file's path in the state folder.
std::string history_file();

// Appends `entry` (an object) with "time" (UTC, "YYYY-MM-DDThh:mm:ssZ") put
// first. Creates the state folder when missing. False with *error.
bool append_history(const Json& entry, std::string* error);

// Every whole entry, oldest first; lines that do not parse (a torn last
// line) are passed over. [] when there is no history.
JsonArray read_history();

// One action on disk: {"folder", "path", "rule" (or "confirmed"), "outcome"
// ("deleted", "trashed", "restored" or "failed"), "size" (bytes, null when
// unknown), "trash": {"files", "info"} for a trashed or restored item,
// "reason" for a failure}. A failure to record is printed, never fatal.
void record_action(const std::string& folder, const std::string& path, const Json& rule,
                   const char* outcome, const Json& size, const TrashedItem* trash,
                   const std::string& reason = "");

// record_action for what a background run did to one entry, with its
// message for the log ("Background moved to Trash: {path}").
void record_background_action(const std::string& folder, const Acted& acted);

// A background report in full: {"folder", "report": the report}.
void record_report(const std::string& folder, const Json& report);

// For tests: trims as if the file had grown past kHistoryTrimBytes.
bool trim_history_for_testing(std::string* error);

}  // namespace quillmere::core

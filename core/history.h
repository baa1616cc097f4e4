// The history: every action taken on disk and every background report, one
// JSON object per line in "history.jsonl" beside the state file (its own
// file, so the state file's layout stays; removed with the state folder).
// Lines are only ever appended, under an exclusive flock, so a crash can
// tear at most the last line, which readers skip. Appends are synced at most
// every quarter second, and each call that records ends with sync_history(),
// so a crash of the system loses at most that last quarter second of lines
// (a crash of the program loses none: each line is written when recorded). The file
// is trimmed, atomically, to the newest kHistoryEntries entries of the last
// kHistoryDays days once it grows past kHistoryTrimBytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/entry_identity.h"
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

// Syncs what this process appended since its last sync. Called at the end of
// every call that records; a failure is printed.
void sync_history();

// Every whole entry, oldest first; lines that do not parse (a torn last
// line) are passed over. [] when there is no history.
JsonArray read_history();

// Every entry written by one call carries the same "run": one run_rules
// call, one background run of one folder (its actions and its report), one
// confirm_deletions or confirm_deletions_to call, one put_back or
// put_back_all call. A run id is the UTC time the run began and 48 random
// bits, "YYYYMMDDThhmmssZ-" and 12 hex digits, so that ids sort by time and
// no two runs share one.
std::string new_run_id();

// Whether `text` has the form of a run id that new_run_id() makes.
bool is_run_id(std::string_view text);

// One action on disk: {"run", "folder", "path", "rule" (or "confirmed"),
// "outcome" ("deleted", "trashed", "restored" or "failed"), "size",
// "trash": {"files", "info", "device", "inode"} for a trashed or restored
// item (device and inode: the item's identity, when known), "reason" for a
// failure, "identity" (identity_text) of the entry acted on, when known}. "size" is the bytes the
// entry took in the watched folder: a file's size, a link's own, a folder's everything below it
// (hidden entries included, nothing on another file system) plus the folders' own entries. A
// deletion sums them as its removal walk goes; a move to the Trash reads a folder's by a walk just
// before the move; a restored item carries the size it was trashed with. null for a failure (the
// entry stays, perhaps in part) and for a size that could not be read. A failure to record is
// printed, never fatal.
void record_action(const std::string& run, const std::string& folder, const std::string& path,
                   const Json& rule, const char* outcome, const Json& size,
                   const TrashedItem* trash, const std::string& reason = "",
                   const EntryIdentity* identity = nullptr);

// A size as record_action takes it: bytes, or null.
Json size_value(const std::optional<std::uint64_t>& size);

// A background report in full: {"run", "folder", "report": the report}.
void record_report(const std::string& run, const std::string& folder, const Json& report);

// For tests: trims as if the file had grown past kHistoryTrimBytes.
bool trim_history_for_testing(std::string* error);

}  // namespace quillmere::core

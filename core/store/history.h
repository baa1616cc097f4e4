// The history: every action taken on disk and every background report, one
// JSON object per line in "history.jsonl" beside the state file (its own
// file, so the state file's layout stays; removed with the state folder).
// Lines are only ever appended, under an exclusive flock, so a crash can
// tear at most the last line, which readers skip. Appends are synced at most
// every quarter second, and each call that records ends with sync_history(),
// so a crash of the system loses at most that last quarter second of lines
// (a crash of the program loses none: each line is written when recorded). The file
// is trimmed, atomically, to the newest kHistoryEntries entries of the last
// kHistoryDays days once it grows past kHistoryTrimBytes; the records of
// items still in the Trash that a trim leaves out move, first, to
// "history-in-trash.jsonl" beside it (put back still needs them however
// old they are), which keeps them only while their item is in the Trash.
// The history gets the state file's care: only a regular file is read or
// appended to (a FIFO, a device or a link in its place is refused with a
// message, never waited on), it is created and replaced without following
// a link, read from its end and never more than kHistoryReadLimit bytes of
// it, and its lock is waited for at most once per call: once a wait has
// failed, the call's later records try the lock once without waiting, until
// the call ends with sync_history().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/fs/entry_identity.h"
#include "core/fs/platform.h"

namespace quillmere::core {

inline constexpr const char* HISTORY_FILE_NAME = "history.jsonl";
inline constexpr const char* HISTORY_KEPT_FILE_NAME = "history-in-trash.jsonl";
inline constexpr std::size_t kHistoryEntries = 10000;
inline constexpr int kHistoryDays = 90;
inline constexpr std::uint64_t kHistoryTrimBytes = 8 << 20;
// Far more than kHistoryEntries entries take once trimmed: a history from
// elsewhere, or one never trimmed, costs no more than this to read.
inline constexpr std::size_t kHistoryReadLimit = std::size_t{64} << 20;

// The history file's path in the state folder.
std::string history_file();
// The path of the file of records a trim kept for items still in the Trash.
std::string history_kept_file();

// Appends `entry` (an object) with "time" (UTC, "YYYY-MM-DDThh:mm:ssZ") put
// first. Creates the state folder when missing. False with *error (e.g.
// "the history is locked by another process").
bool append_history(const Json& entry, std::string* error);

// Ends a call that records: syncs what this process appended since its last
// sync, and lets the next call wait for the lock again. Called at the end of
// every call that records; a failure is printed.
void sync_history();

// The newest kHistoryEntries whole entries, oldest first, read from the end
// of the file; lines that do not parse (a torn last line) are passed over.
// [] when there is no history, and after "Error reading history: {error}"
// when it cannot be read (anything but a regular file in its place).
JsonArray read_history();

// Every record that put back may need, oldest first: the records of moves
// to the Trash kept for items still there (history_kept_file()), then every
// "trashed" and "restored" entry of the history, however many (no more than
// kHistoryReadLimit bytes of either file). [] after "Error reading history:
// {error}" when either cannot be read.
JsonArray read_trash_history();

// The item a "trashed" record moved to the Trash, as it recorded it (its
// "trash" member; "record": its "id").
TrashedItem trashed_item_of(const Json& record);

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
// failure, "identity" (identity_text) of the entry acted on, when known,
// "id": the record's own identity, made as a run id is, and "restores": the
// "id" of the record that moved a restored item, when known}. A trashed
// item's "trash" also carries its "identity" when known. "size" is the bytes the
// entry took in the watched folder: a file's size, a link's own, a folder's everything below it
// (hidden entries included, nothing on another file system) plus the folders' own entries. A
// deletion sums them as its removal walk goes; a move to the Trash reads a folder's by a walk just
// before the move; a restored item carries the size it was trashed with. null for a failure (the
// entry stays, perhaps in part) and for a size that could not be read. True when it was recorded;
// a failure to record is printed ("Error recording history: {error}") and answers false, with
// *error (when given), and then nothing of its line is left in the file. A
// line written whole stays, even when the trim that follows it fails (that
// is printed: "Error trimming history: {error}").
bool record_action(const std::string& run, const std::string& folder, const std::string& path,
                   const Json& rule, const char* outcome, const Json& size,
                   const TrashedItem* trash, const std::string& reason = "",
                   const EntryIdentity* identity = nullptr, std::string* error = nullptr);

// Whether the history can take a record now: the file can be opened for
// appending and its lock had (one bounded wait per call, as a record waits),
// and, with `room`, `room` more bytes written to it (then taken off again:
// a full disk says so before a deletion that could not be recorded). False
// with *error. Nothing is left written.
bool history_can_record(std::string* error, std::size_t room = 0);

// The most bytes record_action's line for a deletion of `path` can take
// (its size is known only once it is done): the room to ask for first.
std::size_t deletion_record_bytes(const std::string& run, const std::string& folder,
                                  const std::string& path, const Json& rule,
                                  const EntryIdentity* identity);

// A size as record_action takes it: bytes, or null.
Json size_value(const std::optional<std::uint64_t>& size);

// A background report in full: {"run", "folder", "report": the report}.
// False after the message when it could not be recorded.
bool record_report(const std::string& run, const std::string& folder, const Json& report);

// For tests: trims as if the file had grown past kHistoryTrimBytes.
bool trim_history_for_testing(std::string* error);
// For tests: how many waits for the history's lock this process gave up.
std::size_t history_lock_waits_given_up_for_testing();

}  // namespace quillmere::core

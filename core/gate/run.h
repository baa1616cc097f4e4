// The one run pipeline: Run now and the background agent run a folder's
// rules the same way and differ only in where the answer goes and which
// messages they print.
//
//   scan_folder          reads only; each match carries its entry's identity
//     -> act             "delete" and "trash" through the gate (gate.h), on
//                        the very entry the scan judged, recorded there
//     -> result record   written once, as one line of JSON text
//     -> answer          the text for the page, or the records of a
//                        background report
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/gate/gate.h"
#include "core/rules/scan.h"

namespace quillmere::core {

// Who runs; their messages differ.
enum class Runner {
  kPage,        // a failure prints "Error directly deleting {path}: {error}", or
                // "Could not move to Trash {path}: {error}"
  kBackground,  // "[{time}] Background deleted: {path}", "[{time}] Background
                // moved to Trash: {path}", "[{time}] Background deletion
                // error for {path}: {error}", "[{time}] Background could not
                // move to Trash {path}: {error}"
};

// How a run's records are written.
enum class RecordForm {
  kObjects,  // an array of record objects (run_rules, run_rules_measured)
  kTable,    // the same records as the rows of one table (run_rules_table)
};

// The statuses a record of the table form names by their place here; the
// last, "downloading", only in a table that holds such a record.
inline constexpr const char* kRunStatuses[] = {"pending", "keep",    "listed", "deleted",
                                               "trashed", "changed", "failed", "downloading"};

// How a scan of the watched folder `folder` follows its own settings in
// `document` (FolderSettings: the places it leaves alone, the download
// guard); a folder the document does not hold has none, and its downloads
// are guarded. nullopt with *problem naming the member when a setting
// cannot be read: such a folder is not scanned at all.
std::optional<FolderScan> folder_scan_of(const Json& document, const std::string& folder,
                                         std::string* problem);

// Runs `rules` on the watched folder `folder` through `gate`, the history's
// entries under `run`, and answers its result records as one line of JSON
// text, written as they come ("[]" when the gate refuses the folder, which
// is not scanned). Each record is {path, name, type, rule, action, status,
// then "size" and "ageDate" (run_measures) when `measured`, then "identity"
// (identity_text, null when the scan could not read it), and "reason" for a
// "failed" one (why, also when the history could not take a record and the
// run stopped acting)}, its members
// separated by ", " and ": ", names that are not UTF-8 with their bytes as
// \udcXX escapes. The status: "deleted" or "trashed"; "changed" when
// another entry took the place of the one the scan judged before the
// action (it is left alone); "failed" (gone since the scan included);
// "pending" for "confirm_delete", "keep" for "keep", "listed" for anything
// else; "downloading", for Run now only, for a download still being
// written that its rule would select (never acted on; "reason" says so).
// Syncs the history at the end when it recorded anything. A folder whose
// own settings cannot be read (folder_scan_of) is not scanned: "[]" after
// "Error evaluating folder {folder}: {problem}".
//
// RecordForm::kTable writes the same records as one object, which a page
// reads several times faster than the objects:
//   {"base": B, "statuses": kRunStatuses, "rules": [{"name", "action"}, ...],
//    "count": the number of rows, "rows": [ROW, ...]}
// with "rows" last, so that the first rows can be read before the rest.
// ROW = [name, type (0 "file", 1 "folder"), rule (its place in "rules"),
// status (its place in "statuses"), size, ageDate, identity, reason, path];
// members left out at its end are null. size and ageDate are null unless
// `measured`; "path" is null when the record's path is B followed by its
// name. The rows come in the order of their names, ASCII letters of either
// case alike and runs of digits by their value (nearly a person's order:
// the page sorts them again, mostly by merging runs already in order); the
// run acts in the scan's order. "[]" when the gate refuses the folder.
// The folders the scan could not read (ScanStats::unread) go to *unread
// when given; the table also holds them, when there are any, as
// "unreadable": [{"path", "reason"}, ...] just before "count".
std::string run_rules_as_text(Gate& gate, const std::string& folder, const Json& rules,
                              const std::string& run, Runner runner, bool measured,
                              RecordForm form = RecordForm::kObjects,
                              std::vector<UnreadFolder>* unread = nullptr);

// The act-and-record step of run_rules_as_text, on the `matches` of a scan
// of `folder` (taken over, each let go once written), with the `facts` of
// a measuring scan when given; a table holds the `unread` folders.
std::string act_on_matches(Gate& gate, const std::string& folder, std::vector<Match> matches,
                           const std::vector<EntryFacts>* facts, const std::string& run,
                           Runner runner, RecordForm form = RecordForm::kObjects,
                           const std::vector<UnreadFolder>* unread = nullptr);

// A preview (a measuring scan acting on nothing) written as the table of a
// measured run, each row's status "preview": "statuses" is ["preview"],
// and the folders the scan could not read are its "unreadable". "[]" when
// the gate refuses the folder.
std::string preview_as_table(Gate& gate, const std::string& folder, const Json& rules);

// act_on_matches on the MatchList of scan_folder_compact(folder, rules,
// ...), each block of it let go once its records are written.
std::string act_on_matches(Gate& gate, const std::string& folder, const Json& rules,
                           MatchList matches, const std::vector<EntryFacts>* facts,
                           const std::string& run, Runner runner,
                           RecordForm form = RecordForm::kObjects,
                           const std::vector<UnreadFolder>* unread = nullptr);

// run_rules_as_text for a background report: the same records as values,
// the bytes of names that are not UTF-8 as U+FFFD, which the state file can
// hold; with "size" and "ageDate" when `measured`.
JsonArray run_rules_for_report(Gate& gate, const std::string& folder, const Json& rules,
                               const std::string& run, bool measured = false,
                               std::vector<UnreadFolder>* unread = nullptr);

}  // namespace quillmere::core

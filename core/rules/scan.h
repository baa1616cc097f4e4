// The scan of a folder: which entries of a folder tree a list of rules selects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/fs/entry_identity.h"
#include "core/fs/protected_entries.h"
#include "core/rules/leave_alone.h"
#include "core/rules/match_list.h"

namespace quillmere::core {

// A selected entry in compact form, for scans that return many.
struct Match {
  std::string path;
  std::size_t name_start;  // path.substr(name_start) is the record's "name"
  const Json* rule;        // the selecting rule: an element of the rules scanned
  bool folder;
  // The entry itself (a link not followed) as the scan found it; none when
  // its status could not be read.
  std::optional<EntryIdentity> identity;
  // A held entry: `rule` is the rule that would have selected it (a
  // download), or kNoRuleJson with `pattern` the place that leaves it alone.
  Held held = Held::kNo;
  const std::string* pattern = nullptr;
};

// The rule of a record of an entry left alone: no rule at all.
extern const Json kNoRuleJson;

// The watched folder's own settings a scan follows (FolderSettings), and
// which held entries it reports as matches: downloads still being written
// that a rule would select, and the entries left alone.
struct FolderScan {
  FolderSettings settings;
  bool report_downloading = false;
  bool report_left_alone = false;
};

// A folder a scan could not read, and why ("opendir(/a/b): Permission denied").
struct UnreadFolder {
  std::string path;
  std::string reason;
};

// What a scan read from the file system, and what it could not.
struct ScanStats {
  std::uint64_t status_reads = 0;  // stat, lstat and fstatat calls
  std::uint64_t listings = 0;      // directories opened to be listed
  // The folders it meant to list and could not, the scanned one included,
  // in scan order. A folder whose own entry a rule selects whole is among
  // them all the same: what it holds was not seen.
  std::vector<UnreadFolder> unread;
};

// What a measuring scan read of a selected entry.
struct EntryFacts {
  bool known = false;      // its status could be read; else nothing below holds
  std::uint64_t size = 0;  // bytes: a folder's with everything below it, hidden
                           // entries included, links as links, nothing on
                           // another mount (a bind mount of the same disk
                           // included)
  double time = 0;         // when its age counts from (entry_time): a link's
                           // target's, or the link's own when that can't be read
};

// Scans the folder `root` and returns what `rules` select in it, in scan
// order. Never changes anything on disk. A missing root or one that is not a
// directory yields nothing silently. A failure inside a directory prints
// "Error evaluating folder {dir_path}: {error}" and keeps the matches
// gathered in that directory so far; failures never reach the caller, but
// a folder that could not be read (the root included) is told in
// stats->unread.
// `rules` is used as given: a value that is not an array of objects fails
// the scan at the first entry on which a rule is tried.
// Each entry is decided by the first rule it satisfies on its own; a folder
// goes as a whole only when that rule is also the first one that everything
// below it satisfies. Symbolic links are never entered: a link is one entry
// (its age follows the link), so nothing outside the scanned folder is ever
// reported. The program's own state folder, agent file and logs are never
// reported, nor any folder that holds them. Each entry's status is read at
// most twice per scan, whatever its depth. `rules` must outlive the matches. With `facts`, the scan
// also measures: (*facts)[i] holds the facts of match i, read from the same status reads that judge
// the entries (one per entry, two for a link), hidden entries read only
// inside folders that could still go whole; without it the scan reads no
// more than it needs to judge, and the status of a selected entry that it
// did not need. With `protect`, what it protects is never offered: its own
// files are not entered, a watched folder is entered but never taken whole,
// nor is a folder that holds either (the program's own files alone when
// null). With `folder`, the places it leaves alone are never judged, entered
// or taken, nor a folder holding one whole, and downloads still being
// written are guarded alike unless its settings turn the guard off
// (always guarded when null).
std::vector<Match> scan_folder(const std::string& root, const Json& rules,
                               ScanStats* stats = nullptr, std::vector<EntryFacts>* facts = nullptr,
                               const ProtectedEntries* protect = nullptr,
                               const FolderScan* folder = nullptr);

// scan_folder's matches as a MatchList, for a run that writes many records:
// each entry's rule is its place in `rules` (that of its pattern in the
// folder's places left alone for Held::kLeftAlone), its name the part of its
// path after join_path(root, "").
MatchList scan_folder_compact(const std::string& root, const Json& rules,
                              ScanStats* stats = nullptr, std::vector<EntryFacts>* facts = nullptr,
                              const ProtectedEntries* protect = nullptr,
                              const FolderScan* folder = nullptr);

// The match record {path, name, type, rule, action} of a compact match.
Json match_record(const Match& match);

}  // namespace quillmere::core

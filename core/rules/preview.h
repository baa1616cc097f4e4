// A preview of a run: what the rules select, with each entry's size and age,
// acting on nothing.
#pragma once

#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/rules/scan.h"

namespace quillmere::core {

// The records of `matches`, with the `facts` of a measuring scan_folder, as
// run_rules lists them, without acting: {path, name, type, rule, action,
// "status": "preview", "size": bytes (a folder: everything below it, hidden
// entries included, links as links, never another file system), "ageFrom":
// "creation" or "modification", "ageDate": local ISO time, "age": in the
// rule's unit (only when the rule has an age), "identity" (identity_text)}.
// "size", "ageFrom" and "ageDate" are null, and "age" left out, for an
// entry whose status could not be read; "identity" null when the scan
// could not read it. A held entry (Match::held) adds "held": "downloading"
// (a download still being written, which its rule would select) or
// "leftAlone" (with "rule" and "action" null and "pattern": the place that
// leaves it alone).
JsonArray preview_records(const std::vector<Match>& matches, const std::vector<EntryFacts>& facts);

// The members a measured run (run_rules_measured) adds to a record, leaner
// than a preview's, since a run may answer with very many: "size" and
// "ageDate" as preview_records gives them, both null for an entry whose
// status could not be read.
JsonObject run_measures(const EntryFacts& facts);

// scan_folder(root, rules, ..., protect) measured, and its preview_records.
JsonArray preview_folder(const std::string& root, const Json& rules, ScanStats* stats = nullptr,
                         const ProtectedEntries* protect = nullptr,
                         const FolderScan* folder = nullptr);

}  // namespace quillmere::core

// What the user asks for by hand, through the gate (gate.h): entries that a
// run or report listed and the user confirmed, items put back from the
// Trash, and paths to delete (delete_items). The window's operations only
// read their arguments and call these.
#pragma once

#include <string>

#include "core/base/json.h"
#include "core/gate/gate.h"

namespace quillmere::core {

// Removes the entries of `entries` (result records as a run or report listed
// them: {path, name, type, rule, action, identity}) of the watched folder
// `folder` that the user confirmed, with `disposal`. Each entry is judged
// again as a run of that folder's rules would judge it now, and taken only
// when the same rule still selects it with "confirm_delete" and it is still
// the entry listed (its "identity"; a record without one, written before
// records carried it, is judged again only), reached from the watched
// folder without passing a link. Answers one {"path", "outcome", "reason"}
// per entry, in order: "deleted" or "trashed"; "gone"; "changed" (since it
// was listed, left alone); "failed", also printed as "Failed to delete
// {path}: {reason}" or "Failed to move to Trash {path}: {reason}". A folder
// that is not watched, or that the gate refuses, fails every entry. Names
// that are not UTF-8 come as run_rules writes them (\udcXX escapes). Taken
// entries are recorded in the history under the run id `run`.
JsonArray confirm_entries(const std::string& folder, const JsonArray& entries, Disposal disposal,
                          const std::string& run);

// Puts back the items that `entries` (the page's copies of history entries
// with outcome "trashed") name by their "path" and "trash"."files": only an
// item the history shows in the Trash and not put back since (the record
// with the entry's "id", when it has one; else the newest at that place),
// or one unrecorded_trash_items() lists, to its
// original path inside the folder it was trashed from, never over anything
// (Gate::put_back), each recorded as "restored" under one run. Only an
// item of the user's own Trash is taken (restore_from_trash): whatever else
// a record names fails as "not an item in the Trash", nothing moved or
// removed. A "restored" entry counts only for an item that is no longer in
// the Trash. Answers one {"path", "outcome", "reason"} each: "restored",
// "occupied" (something stands there; nothing moved) or "failed"; failures
// print "Failed to put back {path}: {reason}".
JsonArray put_back_entries(const JsonArray& entries);

// The history's records of the items it shows in the Trash, moved there
// and not put back since (as put_back_entries finds them, read_trash_history:
// however old or many), newest first: what put_back_entries takes.
JsonArray trashed_items();

// The items in a Trash that were moved there from inside a watched folder
// and that the history does not show there (a record that could not be
// written, or a history from elsewhere), found through the Trash's own
// records (trash_records_from): one {"path", "folder", "deletedAt" (local
// time as the Trash wrote it, or ""), "trash": {"files", "info"}} each,
// names that are not UTF-8 as \udcXX escapes where the answer is written
// so. put_back_entries takes such an item too, by its "path" and
// "trash"."files", and records it as "restored".
JsonArray unrecorded_trash_items();

// delete_items for one path: removes the entry at `path` through `gate` only
// when it lies inside a watched folder of the document (the innermost one),
// reached exactly as a confirmation reaches it, and records it under `run`
// with rule "confirmed". True when it was removed or nothing stands there;
// false after "Failed to delete {path}: {reason}" when it lies in no watched
// folder, the gate refuses it, or the removal fails.
bool delete_confirmed_path(Gate& gate, const std::string& run, const std::string& path);

}  // namespace quillmere::core

// The page bridge: the operations that the page's script calls. Arguments and
// results are JSON values as the page passes and receives them. Every
// operation answers with a neutral value (false, null, "[]") after printing
// its one message, except four cases that fail the call by throwing
// CallFailed: a stored document of the wrong shape (load_state); a folder
// path of the wrong kind or a folder the gate refuses (run_rules,
// run_rules_measured, preview_rules); a folder path that is not a string
// (folder_info); and a failed folder dialog (select_folder). call_operation (operations.h) is the
// one place that catches it. The operations only read their arguments and call the core: whatever
// removes or moves an entry passes its gate (core/gate/gate.h), so the window, quillmere-bridge and
// any other caller meet the same checks.
#pragma once

#include <stdexcept>
#include <string>

#include "core/base/json.h"

namespace quillmere {

class Window;

// A failed call; what() is the text handed back to the page.
class CallFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Api {
 public:
  // Stores the window that select_folder attaches its dialog to.
  void set_window(Window* window);

  // Lets the user choose one folder. {"path", "name"} (the last component, or
  // the whole path when that is empty, as for "/"), or null with no window
  // or when nothing was chosen. Throws CallFailed when the dialog fails.
  core::Json select_folder();

  // Parses `state_json` (a string holding the whole document) and saves it
  // as it is. False after "Error parsing save state in API: {error}" when it
  // is not a string of JSON text, or when the save fails. Throws CallFailed,
  // naming the member, for a rule's size or kind or a folder's places to
  // leave alone that cannot be read, unless the state file already holds
  // that value as it is (core::given_condition_problem).
  bool save_state(const core::Json& state_json);

  // The stored document with the entries that name no folder (no path, or
  // not a string) dropped (each announced with "Detecting deleted folder on
  // disk. Removing from list: {path}"; the pruned document is saved). A
  // watched folder that cannot be found stays. The default document when no
  // state file exists (nothing is created); null for an unreadable or locked
  // file, a path that cannot be reached ("Error loading state from file:
  // {error}") or an empty value. Throws CallFailed for a document of the
  // wrong shape.
  core::Json load_state();

  // Runs `rules_json` (a string holding an array of rules) on the folder at
  // `folder_path` and applies the actions at once through the gate
  // (core::run_rules_as_text); the result records as one-line JSON text,
  // each ending with the "identity" of its entry, "changed" for an entry
  // that another took the place of before the action. "[]" after "Error
  // parsing rules JSON in API: {error}" when the rules are not JSON text,
  // and silently when the folder is not an existing directory (a boolean or
  // an integer names none). Throws CallFailed for a folder_path that is
  // null, another number, an array or an object, and with the gate's reason
  // for a folder that may not be watched or when the state file cannot be
  // read ("Quillmere does not clean /home/mara: it is your home folder, ...").
  // Throws CallFailed, naming the member, for a rule whose size or kind
  // cannot be read ("rules[0] (\"Big\"): sizeValue is negative") and for a
  // watched folder whose places to leave alone cannot be read. The folder's
  // places to leave alone and download guard come from the stored document;
  // a download still being written that a rule would select is recorded
  // with status "downloading" and never acted on.
  std::string run_rules(const core::Json& folder_path, const core::Json& rules_json);

  // Removes the paths of `item_paths_json` (a string holding an array of path
  // strings) in order, through the gate (core::delete_confirmed_path): only
  // an entry inside a watched folder of the document, reached from it one
  // folder at a time as a confirmation reaches it, each recorded in the
  // history with rule "confirmed"; a directory with everything in it,
  // anything else as the entry itself; a link, broken or not, as the link,
  // never what it points to. Nothing at a path (the empty string included)
  // is passed over, as is a boolean or an integer. False when a path is
  // refused (not absolute, in no watched folder, the watched folder itself,
  // Quillmere's own files, a watched folder or a folder holding one) or its
  // removal failed ("Failed to delete {path}: {error}"; nothing is removed
  // for it), and when the text is not an array ("Error parsing delete items
  // in API: {error}", nothing removed) or an element is null, another
  // number, an array or an object (the same message; the paths after it are
  // not processed).
  bool delete_items(const core::Json& item_paths_json);

  // Whether "~/Library/Safari" can be listed, i.e. the process has Full Disk
  // Access. No message.
  bool check_fda();

  // Runs `open` with the link to the Full Disk Access settings and waits for
  // it, whatever its exit status. False after "Failed to open FDA System
  // Settings: {error}" when it cannot be started.
  bool open_fda_settings();

  // Deletes entries the user confirmed: `entries_json` (a string holding an
  // array of result records as a run or report listed them) below the
  // watched folder `folder_path` (core::confirm_entries). Each entry is judged
  // again as a run of that folder's rules would judge it now and removed only
  // if the same rule still selects it with "confirm_delete" and it is still
  // the entry listed (its "identity"; a record without one, from before
  // records carried it, is judged again only); it is reached from the
  // watched folder without passing a link.
  // Answers one {"path", "outcome", "reason"} per entry, in order, "outcome"
  // being "deleted", "gone", "changed" (since it was listed) or "failed";
  // failures also print "Failed to delete {path}: {error}". Names that are
  // not UTF-8 come as run_rules writes them (bytes as \udcXX escapes).
  // [] after "Error parsing confirmed entries in API: {error}" for arguments
  // of the wrong kind.
  core::Json confirm_deletions(const core::Json& folder_path, const core::Json& entries_json);
  // Where the page runs: {"platform": "macos" or "linux", "home",
  // "stateFolder", "agentFile" (the property list or the service unit),
  // "logsFolder"}, each path with the links resolved in the part of it that
  // exists, and "backgroundAgent": whether this process registered the
  // background agent, and why not (background_agent_info). No message.
  core::Json app_info();

  // What is at `folder_path`: {"path" as given, "exists": whether it is an
  // existing directory (following links), "realPath": the path with every
  // link resolved, or null when nothing is there, "lookupError": null, or why
  // the path could not be looked at (a folder on the way that cannot be
  // searched, say), which is not the same as nothing being there, "refusal":
  // why it may not be watched, {"reason", "advice"} (core::folder_refusal), or
  // null, "readError": why an existing folder's entries cannot be listed
  // ("opendir(/a/b): Permission denied"), else null}. No message. Throws CallFailed for a
  // folder_path that is not a string.
  core::Json folder_info(const core::Json& folder_path);

  // What load_state answers, with the version of the state file it comes
  // from (after the pruning save, when there was one), for a later
  // save_state_if_unchanged, and what the load found: {"state": ...,
  // "version": "...", "status": "ok" | "absent" | "unreadable" | "locked",
  // "reason" and "path" (the state file's) for "unreadable" and "locked",
  // and "canStartAnew" for "unreadable": whether start_anew has a file to
  // keep aside, "unavailableFolders": [{"path", "notFound", "reason"}] for
  // the watched folders that cannot be used now, when "state" is an
  // object}. Throws CallFailed like load_state.
  core::Json load_state_versioned();

  // Saves `state_json` (a string holding the whole document) like
  // save_state, but only when the state file is still at `base_version`, as
  // one step under the exclusive lock, so that nothing another process saved
  // since that version was read is overwritten. Answers {"saved": true,
  // "version": V}; {"saved": false, "changed": true, "state": D, "version":
  // V} when the file changed meanwhile (D is the document as it is on disk,
  // null for none; nothing is written); {"saved": false, "changed": false}
  // when the text is not JSON ("Error parsing save state in API: {error}"),
  // and with "status" ("unreadable", "locked" or "unwritable"), "reason"
  // and "path" when the file could not be read or written. A state file that
  // cannot be read is never replaced, even at the version that was read.
  core::Json save_state_if_unchanged(const core::Json& state_json, const core::Json& base_version);

  // confirm_deletions with a choice: `mode` "delete" deletes the entries as
  // confirm_deletions does, "trash" moves them to the Trash (the same checks;
  // outcome "trashed", failures print "Failed to move to Trash {path}:
  // {error}"). Every entry acted on is recorded in the history with rule
  // "confirmed". [] after "Error parsing confirmed entries in API: {error}"
  // for another mode.
  core::Json confirm_deletions_to(const core::Json& folder_path, const core::Json& entries_json,
                                  const core::Json& mode);

  // The history (core/store/history.h): every entry, oldest first. No message.
  core::Json read_history();

  // The items in a Trash that came from a watched folder and that the
  // history does not show there (core::unrecorded_trash_items): {"path",
  // "folder", "deletedAt", "trash": {"files", "info"}} each, which put_back
  // and put_back_all take as they take a history entry. No message.
  // The history's records of the items it shows still in the Trash,
  // newest first (core::trashed_items): what put_back takes.
  core::Json read_trashed();

  core::Json read_unrecorded_trash();

  // Puts back the item that `entry_json` (a string holding a history entry
  // with outcome "trashed") names by its "path" and "trash"."files", as the
  // history recorded it (core::put_back_entries): moved back to its original
  // path through the gate, its folder reached from the watched folder
  // without following links, never to the place of Quillmere's own files,
  // and recorded as "restored". Answers {"path", "outcome", "reason"}: "restored";
  // "occupied" when anything stands at the original path ("something now
  // stands at {path}; nothing was put back"; nothing is moved); "failed"
  // (an item the history does not show in the Trash, among others). Failures
  // print "Failed to put back {path}: {reason}". null after "Error parsing
  // history entry in API: {error}".
  core::Json put_back(const core::Json& entry_json);

  // put_back for each history entry of `entries_json` (a string holding an
  // array of them), in order, each answered as put_back answers it; the
  // items put back are recorded under one run. [] after "Error parsing
  // history entries in API: {error}".
  core::Json put_back_all(const core::Json& entries_json);

  // Scans like run_rules and acts on nothing, whatever the actions say
  // ("delete" included): the records as core::preview_records gives them,
  // with size and age. The same messages, neutral answers ([]) and failures
  // as run_rules, the gate's refusal included. Also lists the entries the
  // folder leaves alone ("held": "leftAlone", "pattern") and the downloads
  // still being written that a rule would select ("held": "downloading").
  core::Json preview_rules(const core::Json& folder_path, const core::Json& rules_json);

  // run_rules from a measuring scan: the same actions, messages, history
  // records, neutral answers ("[]") and failures, and the same one-line JSON
  // text, each record also carrying "size" and "ageDate" as preview_rules
  // gives them (core::run_measures), read by the scan before any action (a
  // deleted or trashed entry's size is what it took).
  std::string run_rules_measured(const core::Json& folder_path, const core::Json& rules_json);

  // run_rules_measured with its records as the rows of one table
  // (core::RecordForm::kTable), which the window reads several times
  // faster; "[]" where run_rules_measured answers it.
  std::string run_rules_table(const core::Json& folder_path, const core::Json& rules_json);

  // preview_rules written as run_rules_table writes a run (core::preview_as_table):
  // each row's status "preview", "ageDate" the local time its age counts
  // from. "[]" where preview_rules answers [].
  std::string preview_rules_table(const core::Json& folder_path, const core::Json& rules_json);

  // Starts anew after the state file could not be read: keeps the
  // unreadable file aside (core::keep_unreadable_state_aside), so that the
  // next save makes a new one. {"keptAs": its new path, "status": "absent"}
  // ("The state file that could not be read is kept as {path}");
  // {"keptAs": null, "status": "ok"} when it can be read now (nothing is
  // moved) or "absent" when there is none; {"keptAs": null, "status":
  // "unreadable" or "locked", "reason", "path"} after "Failed to keep the
  // state file aside: {error}".
  core::Json start_anew();

  // confirm_deletions_to recorded in the history under `run`: null for a new
  // run, or the id an earlier call answered, so that one confirmation sent
  // in batches is one run. Answers {"run": the run's id, "outcomes": what
  // confirm_deletions_to answers}. {"run": null, "outcomes": []} after
  // "Error parsing confirmed entries in API: {error}" for a run that is
  // neither null nor a run id (core::is_run_id).
  core::Json confirm_deletions_in_run(const core::Json& folder_path, const core::Json& entries_json,
                                      const core::Json& mode, const core::Json& run);

  // What the background run of the watched folder `folder_path` would do
  // now, changing nothing (scheduler::preview_background_run). A path that
  // is not a string fails the call.
  core::Json preview_background_run(const core::Json& folder_path);

 private:
  // Every confirmation: its entries recorded under the run id `run`.
  core::Json confirm_entries(const core::Json& folder_path, const core::Json& entries_json,
                             const core::Json& mode, const std::string& run);

  Window* _window = nullptr;
};

}  // namespace quillmere

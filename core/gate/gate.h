// The gate: every removal or move of the user's entries, whoever asks for
// it (Run now, the background agent, a confirmation, put back,
// delete_items, quillmere-bridge), passes through here, and nothing else in
// the program calls the removal functions. It opens on the state document
// and enforces, whatever the caller checked before:
//  - the watched folder may be watched at all (folder_refusal);
//  - the entry lies inside it, reached one folder at a time without
//    following links or crossing a mount (removal.h);
//  - it is not a watched folder, not one of the program's own files, and
//    not a folder that holds either (ProtectedEntries);
//  - it is still the entry that was judged or listed (its identity);
//  - what was done is recorded in the history before it is answered.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/fs/entry_identity.h"
#include "core/fs/platform.h"
#include "core/fs/protected_entries.h"
#include "core/fs/removal.h"

namespace quillmere::core {

// How an entry is taken: deleted for good, or moved to the Trash.
enum class Disposal { kDelete, kTrash };

// One entry to take.
struct GateRequest {
  const std::string& root;        // the watched folder
  std::string_view relative;      // the entry: plain names below it, joined by "/"
  const std::string& path;        // the entry as records and messages name it
  bool folder;                    // taken for a folder (a link goes as a link either way)
  const EntryIdentity* expected;  // the entry that was judged or listed
  Disposal disposal;
  const std::string& run;  // the history's run id
  const Json& rule;        // the history's "rule": the rule's name, or "confirmed"
  // A run's entry that is gone since the scan counts as a failure (and is
  // recorded as one), as an action that did not happen.
  bool gone_is_failure = false;
};

// What the gate did with one entry.
struct GateOutcome {
  // kDone: deleted or moved to the Trash; kChanged: another entry stands
  // there than the one expected, left alone; kGone: nothing stood there.
  Removal removal = Removal::kFailed;
  std::string error;                  // why it failed, or changed
  std::optional<std::uint64_t> size;  // bytes taken, when removed and known
  TrashedItem item;                   // where a trashed entry went
};

class Gate {
 public:
  // Opens on the document in the state file, read once. No state file: no
  // other watched folders. A file that cannot be read, is locked or holds a
  // document of the wrong shape: the gate is closed (closed() says why) and
  // takes nothing, since it cannot tell which folders are watched.
  static Gate open();
  // Opens on a document already read (the background tick's).
  static Gate for_document(Json doc);

  // The document it opened on (null for none).
  const Json& document() const { return document_; }
  // Why the gate is closed (the document could not be read), or "".
  const std::string& closed() const { return closed_; }
  // The program's own files and the document's watched folders.
  const ProtectedEntries& protect() const { return protect_; }

  // Why nothing may be taken in the watched folder `root`, as one line
  // ("Quillmere does not clean /home/mara: it is your home folder, ..."),
  // or nullopt when things may. Judged once per folder.
  std::optional<std::string> refusal(const std::string& root);

  // Takes the entry of `request` if the gate lets it, and records in the
  // history what became of it: a removal or move, and a failure to make
  // one; not an entry that changed or was gone (unless gone_is_failure),
  // nor a folder the gate refuses (kFailed, not recorded). Nothing is taken
  // unrecorded: before its first action the gate makes sure the history can
  // take a record, and before each deletion that it has room for the
  // deletion's whole record; once a record could not be written (a full
  // disk, a lock held elsewhere) it stops: a move whose record failed is
  // moved back where it was (its record left out whole), a deletion is not
  // begun, and every later request fails with stopped()'s reason,
  // untouched.
  GateOutcome take(const GateRequest& request);

  // Why the gate stopped taking anything (the history could not take a
  // record), or "".
  const std::string& stopped() const { return stopped_; }

  // Moves the trashed `item` back to the entry `relative` of `root` (path
  // `path`) as put_back_below does, never to the place of the program's own
  // files, and records it as "restored" under `run` with `rule` and `size`
  // (the trashed entry's). Once the gate has stopped (see take()), nothing
  // is put back: kFailed with stopped()'s reason. The folder need not be watched any more, and a
  // refused folder takes it back too: putting back removes nothing.
  PutBack put_back(const std::string& root, std::string_view relative, const std::string& path,
                   const TrashedItem& item, const std::string& run, const Json& rule,
                   const Json& size, std::string* error);

 private:
  Gate() = default;
  // Stops the gate: the history could not take a record (`why`).
  void stop_for(const std::string& why);

  Json document_;
  std::string closed_;   // why nothing may be taken; "" when the gate is open
  std::string stopped_;  // why nothing more is taken; "" while records are written
  bool history_checked_ = false;
  ProtectedEntries protect_;
  std::map<std::string, std::optional<std::string>> refusals_;
};

}  // namespace quillmere::core

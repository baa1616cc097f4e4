// Match actions: acting on the match records of a scan.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/evaluate.h"
#include "core/json.h"
#include "core/platform.h"

namespace quillmere::core {

using OnDeleted = std::function<void(const std::string& path)>;
using OnFailed = std::function<void(const std::string& path, const std::string& error)>;
// Every action taken on disk, whatever became of it, for the history.
struct Acted {
  const std::string& path;
  const Json& rule;            // the rule's name
  const char* status;          // "deleted", "trashed" or "failed"
  const TrashedItem* trashed;  // where a trashed entry went, else null
  const std::string& error;    // why it failed
  // Bytes deleted or moved (remove_below, trash_below); nullopt for a
  // failure or a size that could not be read.
  std::optional<std::uint64_t> size;
};
using OnActed = std::function<void(const Acted& acted)>;

// One result record {path, name, type, rule, action, status} per match of a
// scan of the watched folder `root`, in order. "delete" removes the entry at
// once, reached from `root` by its relative "name" without following links
// (remove_below: a link goes as a link, a "folder" with everything in it),
// and sets "deleted" or "failed", calling on_deleted or on_failed; a record
// whose path is not `root` joined with its name fails. "confirm_delete" gives
// "pending", "keep" "keep", anything else "listed". "trash" moves the entry
// to the Trash the same way (trash_below) and sets "trashed" or "failed",
// calling on_failed for a failure. on_acted, when given, hears of every
// entry deleted, trashed or failed, after the other callbacks. A failure never stops the
// other matches.
JsonArray apply_match_actions(const std::string& root, const JsonArray& matches,
                              const OnDeleted& on_deleted, const OnFailed& on_failed,
                              const OnActed& on_acted = nullptr);

// The same for the compact matches of scan_folder(root, ...), written
// straight into one line of JSON text, exactly as
// Json(results).dump_escaping_bytes(JsonStyle::kLine) would write the
// results, without a JSON value per record. Takes the matches over and lets
// each go once it is written, so that many results take little memory.
// With `facts` (a measuring scan's, one per match), each record also
// carries run_measures' "size" and "ageDate", read before the action (a
// deleted entry's size is what it took).
std::string apply_match_actions_as_text(const std::string& root, std::vector<Match> matches,
                                        const OnDeleted& on_deleted, const OnFailed& on_failed,
                                        const OnActed& on_acted = nullptr,
                                        const std::vector<EntryFacts>* facts = nullptr);

}  // namespace quillmere::core

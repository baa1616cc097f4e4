/*
 * Stands between a request to remove an entry and the calls that trash or delete it. A gate is
 * built from the state document, which open() loads and for_document() takes ready made; either
 * leaves a reason in closed_ when the watched folders cannot be told. take() asks refusal() first
 * and goes no further if it gets a reason. take() and put_back() both hand protect_, filled while
 * the gate is built, to the functions that move entries.
 */
#include "core/gate.h"

#include <cerrno>
#include <utility>

#include "core/folder_refusal.h"
#include "core/history.h"
#include "core/output.h"
#include "core/state_document.h"
#include "core/state_file.h"

namespace quillmere::core {
namespace {

// The document the gate opens on: the one place where it reads the state
// file. No file means no document; a file that cannot be had (unreadable,
// locked) means that the watched folders cannot be told, and *why says so
// (the load has printed its own message).
bool read_gate_document(Json* doc, std::string* why) {
  *doc = nullptr;
  if (!state_file_exists()) return true;
  *doc = load_state();
  // The file was found just above, so a null document here is taken as a failed load and not as
  // having no state.
  if (!doc->is_null()) return true;
  *why =
      "the state file could not be read, so Quillmere cannot tell which folders you watch and "
      "removes nothing";
  return false;
}

}  // namespace

Gate Gate::open() {
  Json doc;
  std::string why;
  if (!read_gate_document(&doc, &why)) {
    Gate gate;
    // Needed even on a closed gate, because put_back() hands protect_ on without asking closed_.
    gate.protect_ = ProtectedEntries::own_files();
    gate.closed_ = std::move(why);
    return gate;
  }
  return for_document(std::move(doc));
}

Gate Gate::for_document(Json doc) {
  Gate gate;
  gate.protect_ = ProtectedEntries::own_files();
  gate.document_ = std::move(doc);
  std::string error;
  if (!gate.document_.is_empty_value() && !check_document_shape(gate.document_, &error)) {
    gate.closed_ = "the state file is of the wrong shape (" + error +
                   "), so Quillmere cannot tell which folders you watch and removes nothing";
    return gate;
  }
  for (const Json& folder : gate.document_["folders"].array_items()) {
    const Json& path = folder["path"];
    // A path that is not a string, is empty or holds a NUL is passed over; a C string call would
    // end such a path at the NUL and mean another folder.
    if (path.is_string() && !path.string_value().empty() &&
        path.string_value().find('\0') == std::string::npos) {
      gate.protect_.add_watched(path.string_value());
    }
  }
  return gate;
}

std::optional<std::string> Gate::refusal(const std::string& root) {
  if (!closed_.empty()) return closed_;
  // The answer for a root is worked out once per gate, and "no refusal" is kept too, so a folder
  // that changes later gets the same answer from this gate.
  auto known = refusals_.find(root);
  if (known != refusals_.end()) return known->second;
  std::optional<std::string> why;
  if (root.empty() || root.find('\0') != std::string::npos) {
    why = "not a folder: " + Json(root).dump();
  } else if (std::optional<Refusal> refused = folder_refusal(root)) {
    why = refusal_text(root, *refused);
  }
  refusals_.emplace(root, why);
  return why;
}

GateOutcome Gate::take(const GateRequest& request) {
  GateOutcome outcome;
  // A refused request returns before any history record is made; its reason is only in
  // outcome.error.
  if (std::optional<std::string> why = refusal(request.root)) {
    outcome.error = std::move(*why);
    return outcome;
  }
  const bool trash = request.disposal == Disposal::kTrash;
  outcome.removal =
      trash ? trash_below(request.root, request.relative, request.folder, request.expected,
                          &outcome.item, &outcome.error, &outcome.size, &protect_)
            : remove_below(request.root, request.relative, request.folder, request.expected,
                           &outcome.error, &outcome.size, &protect_);
  // Must come before the records below: a missing entry that counts as a failure becomes kFailed
  // with an ENOENT text and is then recorded as "failed". Without gone_is_failure, kGone goes back
  // to the caller unrecorded.
  if (outcome.removal == Removal::kGone && request.gone_is_failure) {
    outcome.removal = Removal::kFailed;
    outcome.error = system_error(trash ? "rename" : "unlinkat", request.path, ENOENT);
  }
  if (outcome.removal == Removal::kRemoved) {
    record_action(request.run, request.root, request.path, request.rule,
                  trash ? "trashed" : "deleted", size_value(outcome.size),
                  trash ? &outcome.item : nullptr, "", request.expected);
  } else if (outcome.removal == Removal::kFailed) {
    record_action(request.run, request.root, request.path, request.rule, "failed", nullptr, nullptr,
                  outcome.error, request.expected);
  }
  return outcome;
}

PutBack Gate::put_back(const std::string& root, std::string_view relative, const std::string& path,
                       const TrashedItem& item, const std::string& run, const Json& rule,
                       const Json& size, std::string* error) {
  PutBack result = put_back_below(root, relative, item, error, &protect_);
  if (result == PutBack::kPutBack) record_action(run, root, path, rule, "restored", size, &item);
  return result;
}

}  // namespace quillmere::core

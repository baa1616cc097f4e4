#include "core/gate/gate.h"

#include <cerrno>
#include <utility>

#include "core/base/output.h"
#include "core/gate/folder_refusal.h"
#include "core/store/history.h"
#include "core/store/state_document.h"
#include "core/store/state_file.h"

namespace quillmere::core {
namespace {

// The document the gate opens on: the one place where it reads the state
// file. No file means no document; a file that cannot be had (unreadable,
// locked, or a path that cannot be reached) means that the watched folders
// cannot be told, and *why says so (the load has printed its own message).
bool read_gate_document(Json* doc, std::string* why) {
  *doc = nullptr;
  StateStatus status;
  if (state_file_exists()) {
    *doc = load_state(&status);
  } else {
    status = status_of_missing_state_file();
  }
  if (!status.failed()) return true;
  *why = status.code() == StateStatus::Code::kLocked
             ? "the state file is locked by another process, so Quillmere cannot tell which "
               "folders you watch and removes nothing"
             : "the state file could not be read, so Quillmere cannot tell which folders you "
               "watch and removes nothing";
  return false;
}

}  // namespace

Gate Gate::open() {
  Json doc;
  std::string why;
  if (!read_gate_document(&doc, &why)) {
    Gate gate;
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
    if (path.is_string() && !path.string_value().empty() &&
        path.string_value().find('\0') == std::string::npos) {
      gate.protect_.add_watched(path.string_value());
    }
  }
  return gate;
}

std::optional<std::string> Gate::refusal(const std::string& root) {
  if (!closed_.empty()) return closed_;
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

void Gate::stop_for(const std::string& why) {
  stopped_ = "not done: the history could not take a record (" + why +
             "), so nothing more is moved or deleted";
}

GateOutcome Gate::take(const GateRequest& request) {
  GateOutcome outcome;
  if (std::optional<std::string> why = refusal(request.root)) {
    outcome.error = std::move(*why);
    return outcome;
  }
  if (!history_checked_ && stopped_.empty()) {
    history_checked_ = true;
    std::string why;
    if (!history_can_record(&why)) stop_for(why);
  }
  const bool trash = request.disposal == Disposal::kTrash;
  // A deletion cannot be moved back: its record must have room before it.
  if (std::string why;
      stopped_.empty() && !trash &&
      !history_can_record(&why, deletion_record_bytes(request.run, request.root, request.path,
                                                      request.rule, request.expected))) {
    stop_for(why);
  }
  if (!stopped_.empty()) {
    outcome.error = stopped_;
    return outcome;
  }
  outcome.removal =
      trash ? trash_below(request.root, request.relative, request.folder, request.expected,
                          &outcome.item, &outcome.error, &outcome.size, &protect_)
            : remove_below(request.root, request.relative, request.folder, request.expected,
                           &outcome.error, &outcome.size, &protect_);
  if (outcome.removal == Removal::kGone && request.gone_is_failure) {
    outcome.removal = Removal::kFailed;
    outcome.error = system_error(trash ? "rename" : "unlinkat", request.path, ENOENT);
  }
  std::string why;
  if (outcome.removal == Removal::kDone) {
    if (record_action(request.run, request.root, request.path, request.rule,
                      trash ? "trashed" : "deleted", size_value(outcome.size),
                      trash ? &outcome.item : nullptr, "", request.expected, &why)) {
      return outcome;
    }
    stop_for(why);
    // A move the history does not show goes back where it was, so that
    // nothing in the Trash lacks its record; a deletion cannot.
    std::string back_error;
    if (trash && put_back_below(request.root, request.relative, outcome.item, &back_error,
                                &protect_) == PutBack::kPutBack) {
      outcome.removal = Removal::kFailed;
      outcome.error = stopped_;
    } else if (trash) {
      print_line("Moved to the Trash without a record: " + request.path + " (" + back_error + ")");
    }
  } else if (outcome.removal == Removal::kFailed) {
    if (!record_action(request.run, request.root, request.path, request.rule, "failed", nullptr,
                       nullptr, outcome.error, request.expected, &why)) {
      stop_for(why);
    }
  }
  return outcome;
}

PutBack Gate::put_back(const std::string& root, std::string_view relative, const std::string& path,
                       const TrashedItem& item, const std::string& run, const Json& rule,
                       const Json& size, std::string* error) {
  if (!history_checked_ && stopped_.empty()) {
    history_checked_ = true;
    std::string why;
    if (!history_can_record(&why)) stop_for(why);
  }
  if (!stopped_.empty()) {
    *error = stopped_;
    return PutBack::kFailed;
  }
  PutBack result = put_back_below(root, relative, item, error, &protect_);
  std::string why;
  if (result == PutBack::kPutBack &&
      !record_action(run, root, path, rule, "restored", size, &item, "", nullptr, &why)) {
    stop_for(why);
  }
  return result;
}

}  // namespace quillmere::core

#include "core/confirm.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/evaluate.h"
#include "core/history.h"
#include "core/output.h"
#include "core/paths.h"
#include "core/state_document.h"
#include "core/unicode.h"

namespace quillmere::core {
namespace {

Json outcome(const Json& path, const char* what, const std::string& reason) {
  return JsonObject{{"path", path}, {"outcome", what}, {"reason", reason}};
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Judges one confirmed entry again and takes it if it is still what was listed.
Json confirm_one(Gate& gate, const std::string& run, const std::string& folder, const Json& entry,
                 EntryJudge& judge, Disposal disposal) {
  const Json& listed_path = entry["path"];
  if (!entry.is_object() || !listed_path.is_string() || !entry["name"].is_string()) {
    return outcome(listed_path, "failed", "not a listed entry");
  }
  std::string path = restore_escaped_bytes(listed_path.string_value());
  std::string name = restore_escaped_bytes(entry["name"].string_value());
  const bool trash = disposal == Disposal::kTrash;
  auto failed = [&](const std::string& reason) {
    print_line((trash ? "Failed to move to Trash " : "Failed to delete ") + path + ": " + reason);
    return outcome(listed_path, "failed", reason);
  };
  if (path != join_path(folder, name) || has_nul(path)) {
    return failed("not an entry inside the watched folder " + folder);
  }
  // U+FFFD stands where a name that is not UTF-8 had bytes no text can
  // hold; another entry may really carry that name.
  if (path.find("\xEF\xBF\xBD") != std::string::npos) {
    return failed(
        "its name is not valid text as listed, so it cannot be told apart from "
        "another; run the folder again to confirm it");
  }
  if (entry["action"] != Json("confirm_delete")) {
    return failed("its rule does not ask before deleting");
  }
  // Records written before they carried an identity are judged again only.
  std::optional<EntryIdentity> listed;
  if (const Json* identity = entry.find("identity"); identity != nullptr && !identity->is_null()) {
    listed = identity_from_text(identity->string_value());
    if (!listed) return failed("not a listed entry: its identity is not one a run writes");
  }
  Judgement judgement = judge.judge(name);
  switch (judgement.kind) {
    case Judgement::Kind::kGone:
      return outcome(listed_path, "gone", "it was already gone");
    case Judgement::Kind::kFailed:
    case Judgement::Kind::kProtected:
      return failed(judgement.error);
    case Judgement::Kind::kNotSelected:
      return outcome(listed_path, "changed", "changed since it was listed");
    case Judgement::Kind::kSelected:
      break;
  }
  const Json& now = judgement.record;
  if (now["rule"] != entry["rule"] || now["type"] != entry["type"] ||
      now["action"] != entry["action"] || (listed && *listed != judgement.identity)) {
    return outcome(listed_path, "changed", "changed since it was listed");
  }
  static const Json kConfirmed("confirmed");
  GateOutcome taken = gate.take({
      .root = folder,
      .relative = name,
      .path = path,
      .folder = now["type"] == Json("folder"),
      .expected = &judgement.identity,
      .disposal = disposal,
      .run = run,
      .rule = kConfirmed,
  });
  switch (taken.removal) {
    case Removal::kRemoved:
      return outcome(listed_path, trash ? "trashed" : "deleted", "");
    case Removal::kGone:
      return outcome(listed_path, "gone", "it was already gone");
    case Removal::kChanged:
      return outcome(listed_path, "changed", "changed since it was listed");
    case Removal::kFailed:
      break;
  }
  return failed(taken.error);
}

}  // namespace

JsonArray confirm_entries(const std::string& folder, const JsonArray& entries, Disposal disposal,
                          const std::string& run) {
  Gate gate = Gate::open();
  // Only entries of a folder the user watches, judged by that folder's rules.
  std::optional<std::string> refusal = gate.refusal(folder);
  const Json* watched = nullptr;
  for (const Json& entry : gate.document()["folders"].array_items()) {
    if (entry["path"].is_string() && entry["path"].string_value() == folder) watched = &entry;
  }
  if (!refusal && watched == nullptr) refusal = folder + " is not a watched folder";
  JsonArray rules;
  if (!refusal) {
    std::string error;
    if (std::optional<JsonArray> chosen = rules_to_run(gate.document(), *watched, &error)) {
      rules = std::move(*chosen);
    } else {
      refusal = error;
    }
  }

  Json rule_list(std::move(rules));
  EntryJudge judge(folder, rule_list, &gate.protect());
  JsonArray outcomes;
  outcomes.reserve(entries.size());
  for (const Json& entry : entries) {
    if (refusal) {
      print_line((disposal == Disposal::kTrash ? "Failed to move to Trash " : "Failed to delete ") +
                 entry["path"].dump() + ": " + *refusal);
      outcomes.push_back(outcome(entry["path"], "failed", *refusal));
      continue;
    }
    outcomes.push_back(confirm_one(gate, run, folder, entry, judge, disposal));
  }
  sync_history();
  return outcomes;
}

namespace {

// A history entry's path members as the page names them again: bytes that
// are not UTF-8 come back from their \udcXX escapes.
std::string history_text(const Json& value) {
  return value.is_string() ? restore_escaped_bytes(value.string_value()) : "";
}

// A history entry's whole number, as written (an inode may not fit a
// double); 0 when there is none.
std::uint64_t history_number(const Json& value) {
  std::uint64_t number = 0;
  const std::string& text = value.number_text();
  std::from_chars(text.data(), text.data() + text.size(), number);
  return number;
}

// The items the history shows moved to the Trash and not put back since,
// each by its original path and its place in the Trash: the history entry
// that moved it.
using InTrash = std::map<std::pair<std::string, std::string>, const Json*>;

std::pair<std::string, std::string> trash_key(const Json& entry) {
  return {history_text(entry["path"]), history_text(entry["trash"]["files"])};
}

InTrash items_in_trash(const JsonArray& history) {
  InTrash items;
  for (const Json& entry : history) {
    if (!entry.is_object()) continue;
    if (entry["outcome"] == Json("trashed")) items[trash_key(entry)] = &entry;
    if (entry["outcome"] == Json("restored")) items.erase(trash_key(entry));
  }
  return items;
}

// Puts back the item the page's copy of a history entry names, recording it
// under `run`; answers {"path", "outcome", "reason"}.
Json put_back_one(Gate& gate, const std::string& run, InTrash& in_trash, const Json& given) {
  const Json& listed_path = given["path"];
  auto answer = [&](const char* what, const std::string& reason) {
    if (!reason.empty()) print_line("Failed to put back " + listed_path.dump() + ": " + reason);
    return Json(JsonObject{{"path", listed_path}, {"outcome", what}, {"reason", reason}});
  };
  // Only an item the history says was moved to the Trash, and not yet put
  // back: the page's copy of the entry only names it.
  auto found = given.is_object() ? in_trash.find(trash_key(given)) : in_trash.end();
  if (found == in_trash.end()) return answer("failed", "not an item in the Trash by the history");
  const Json& trashed = *found->second;
  std::string folder = history_text(trashed["folder"]);
  std::string path = history_text(trashed["path"]);
  TrashedItem item{history_text(trashed["trash"]["files"]), history_text(trashed["trash"]["info"]),
                   history_number(trashed["trash"]["device"]),
                   history_number(trashed["trash"]["inode"])};
  if (folder.empty() || !path.starts_with(join_path(folder, ""))) {
    return answer("failed", "not an entry inside the watched folder " + folder);
  }
  std::string relative = path.substr(join_path(folder, "").size());
  std::string error;
  switch (
      gate.put_back(folder, relative, path, item, run, trashed["rule"], trashed["size"], &error)) {
    case PutBack::kPutBack:
      in_trash.erase(found);
      return answer("restored", "");
    case PutBack::kOccupied:
      return answer("occupied", error);
    case PutBack::kFailed:
      break;
  }
  return answer("failed", error);
}

}  // namespace

JsonArray put_back_entries(const JsonArray& entries) {
  Gate gate = Gate::open();
  JsonArray history = read_history();
  InTrash in_trash = items_in_trash(history);
  std::string run = new_run_id();
  JsonArray answers;
  for (const Json& given : entries) answers.push_back(put_back_one(gate, run, in_trash, given));
  sync_history();
  return answers;
}

bool delete_confirmed_path(Gate& gate, const std::string& run, const std::string& path) {
  // Nothing can stand at a path that holds a NUL byte, or at none.
  if (path.empty() || has_nul(path)) return true;
  auto refuse = [&path](const std::string& reason) {
    print_line("Failed to delete " + path + ": " + reason);
    return false;
  };
  // A relative path would be taken against the working folder of the
  // process, which is no folder the user chose.
  if (!path.starts_with('/')) return refuse("not an absolute path");
  // The innermost watched folder that holds it, by the path as written: a
  // confirmation names its entries the same way.
  const std::string* folder = nullptr;
  for (const Json& entry : gate.document()["folders"].array_items()) {
    const Json& watched = entry["path"];
    if (!watched.is_string() || watched.string_value().empty()) continue;
    const std::string& candidate = watched.string_value();
    if (path.size() > join_path(candidate, "").size() &&
        path.starts_with(join_path(candidate, "")) &&
        (folder == nullptr || candidate.size() > folder->size())) {
      folder = &candidate;
    }
  }
  if (!gate.closed().empty()) return refuse(gate.closed());
  if (folder == nullptr) return refuse("not inside a folder you watch; nothing was removed");
  if (std::optional<std::string> why = gate.refusal(*folder)) return refuse(*why);
  std::string relative = path.substr(join_path(*folder, "").size());
  std::string error;
  EntryStatus found;
  switch (look_below(*folder, relative, &found, &error)) {
    case Removal::kGone:
      return true;
    case Removal::kFailed:
      return refuse(error);
    case Removal::kChanged:
    case Removal::kRemoved:
      break;
  }
  static const Json kConfirmed("confirmed");
  GateOutcome taken = gate.take({
      .root = *folder,
      .relative = relative,
      .path = path,
      .folder = S_ISDIR(found.status.st_mode),
      .expected = &found.identity,
      .disposal = Disposal::kDelete,
      .run = run,
      .rule = kConfirmed,
  });
  switch (taken.removal) {
    case Removal::kRemoved:
    case Removal::kGone:
      return true;
    case Removal::kChanged:
      return refuse("another entry took its place while it was being deleted; it was left alone");
    case Removal::kFailed:
      break;
  }
  return refuse(taken.error);
}

}  // namespace quillmere::core

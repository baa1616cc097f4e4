#include "core/gate/confirm.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "core/base/output.h"
#include "core/base/unicode.h"
#include "core/fs/paths.h"
#include "core/gate/run.h"
#include "core/rules/entry_judge.h"
#include "core/rules/scan.h"
#include "core/store/history.h"
#include "core/store/state_document.h"

namespace quillmere::core {
namespace {

Json outcome(const Json& path, const char* what, const std::string& reason) {
  return JsonObject{{"path", path}, {"outcome", what}, {"reason", reason}};
}

bool has_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// A path given by the page as messages name it: as it is, like every other
// path in them (JSON text only for what is not a path at all).
std::string message_path(const Json& path) {
  return path.is_string() ? restore_escaped_bytes(path.string_value()) : path.dump();
}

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
      // Why a scan would not offer it now, when there is more to say.
      return outcome(listed_path, "changed",
                     judgement.error.empty() ? "changed since it was listed"
                                             : "changed since it was listed: " + judgement.error);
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
    case Removal::kDone:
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

  // The places the folder leaves alone and its download guard, as its runs
  // follow them.
  std::optional<FolderScan> scan;
  if (!refusal) {
    std::string problem;
    scan = folder_scan_of(gate.document(), folder, &problem);
    if (!scan) refusal = problem;
  }

  Json rule_list(std::move(rules));
  EntryJudge judge(folder, rule_list, &gate.protect(), scan ? &*scan : nullptr);
  JsonArray outcomes;
  outcomes.reserve(entries.size());
  for (const Json& entry : entries) {
    if (refusal) {
      print_line((disposal == Disposal::kTrash ? "Failed to move to Trash " : "Failed to delete ") +
                 message_path(entry["path"]) + ": " + *refusal);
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

// The items the history shows moved to the Trash and not put back since:
// by the "id" of the record that moved each, and, for the page's copies of
// records written before records had one, by the original path and the
// place in the Trash (the newest such record).
using TrashKey = std::pair<std::string, std::string>;
struct InTrash {
  std::map<std::string, const Json*> by_id;
  std::map<TrashKey, const Json*> by_place;
};

TrashKey trash_key(const Json& entry) {
  return {history_text(entry["path"]), history_text(entry["trash"]["files"])};
}

std::string record_id(const Json& entry) {
  const Json* id = entry.find("id");
  return id != nullptr && id->is_string() ? id->string_value() : "";
}

InTrash items_in_trash(const JsonArray& history) {
  InTrash items;
  for (const Json& entry : history) {
    if (!entry.is_object()) continue;
    if (entry["outcome"] == Json("trashed")) {
      items.by_place[trash_key(entry)] = &entry;
      if (std::string id = record_id(entry); !id.empty()) items.by_id[id] = &entry;
    }
    if (entry["outcome"] == Json("restored")) {
      // A restore names the record that moved its item; an older one, only
      // the place. It counts only when that item is in fact no longer in
      // the Trash: the history is a file that any process can write to.
      const Json* restores = entry.find("restores");
      auto placed = items.by_place.find(trash_key(entry));
      const Json* restored = nullptr;
      if (restores != nullptr && restores->is_string()) {
        auto named = items.by_id.find(restores->string_value());
        if (named != items.by_id.end()) restored = named->second;
      } else if (placed != items.by_place.end()) {
        restored = placed->second;
      }
      if (restored != nullptr && trashed_item_present(trashed_item_of(*restored))) continue;
      if (restores != nullptr && restores->is_string()) {
        items.by_id.erase(restores->string_value());
        if (placed != items.by_place.end() &&
            record_id(*placed->second) == restores->string_value()) {
          items.by_place.erase(placed);
        }
      } else if (placed != items.by_place.end()) {
        items.by_id.erase(record_id(*placed->second));
        items.by_place.erase(placed);
      }
    }
  }
  return items;
}

// The history's record that moved the item the page's copy `given` names:
// by its "id" when it has one (and then only at the same place), else by
// place; null when there is none in the Trash.
const Json* find_in_trash(const InTrash& in_trash, const Json& given) {
  if (!given.is_object()) return nullptr;
  if (std::string id = record_id(given); !id.empty()) {
    auto found = in_trash.by_id.find(id);
    if (found == in_trash.by_id.end() || trash_key(*found->second) != trash_key(given)) {
      return nullptr;
    }
    return found->second;
  }
  auto found = in_trash.by_place.find(trash_key(given));
  return found == in_trash.by_place.end() ? nullptr : found->second;
}

void forget(InTrash& in_trash, const Json& trashed) {
  in_trash.by_id.erase(record_id(trashed));
  auto placed = in_trash.by_place.find(trash_key(trashed));
  if (placed != in_trash.by_place.end() && placed->second == &trashed) {
    in_trash.by_place.erase(placed);
  }
}

// The watched folders of the gate's document.
std::vector<std::string> watched_folders(const Gate& gate) {
  std::vector<std::string> roots;
  for (const Json& folder : gate.document()["folders"].array_items()) {
    if (folder["path"].is_string()) roots.push_back(folder["path"].string_value());
  }
  return roots;
}

// The Trash's records of items from watched folders that `in_trash` (the
// history's) does not hold.
std::vector<TrashRecord> unrecorded(const Gate& gate, const InTrash& in_trash) {
  std::set<std::string> recorded;
  for (const auto& [key, entry] : in_trash.by_place) recorded.insert(key.second);
  for (const auto& [id, entry] : in_trash.by_id) {
    recorded.insert(history_text((*entry)["trash"]["files"]));
  }
  std::vector<TrashRecord> records = trash_records_from(watched_folders(gate));
  std::erase_if(records, [&](const TrashRecord& r) { return recorded.contains(r.item.files); });
  return records;
}

// Puts back the item the page's copy of a history entry names, recording it
// under `run`; answers {"path", "outcome", "reason"}. `untold` holds the
// Trash's records of items the history does not show, read when first
// needed.
Json put_back_one(Gate& gate, const std::string& run, InTrash& in_trash, const Json& given,
                  std::optional<std::vector<TrashRecord>>& untold) {
  const Json& listed_path = given["path"];
  auto answer = [&](const char* what, const std::string& reason) {
    if (!reason.empty()) {
      print_line("Failed to put back " + message_path(listed_path) + ": " + reason);
    }
    return Json(JsonObject{{"path", listed_path}, {"outcome", what}, {"reason", reason}});
  };
  // Puts `item` back to `path` inside the watched `folder` through the gate
  // and answers the outcome; `restored` forgets the item once it is back.
  auto put_back = [&](const std::string& folder, const std::string& path, const TrashedItem& item,
                      const Json& rule, const Json& size, auto restored) {
    std::string error;
    std::string relative = path.substr(join_path(folder, "").size());
    switch (gate.put_back(folder, relative, path, item, run, rule, size, &error)) {
      case PutBack::kPutBack:
        restored();
        return answer("restored", "");
      case PutBack::kOccupied:
        return answer("occupied", error);
      case PutBack::kFailed:
        break;
    }
    return answer("failed", error);
  };
  // Only an item the history says was moved to the Trash, and not yet put
  // back: the page's copy of the entry only names it.
  const Json* found = find_in_trash(in_trash, given);
  if (found == nullptr && given.is_object() && given.find("id") == nullptr) {
    // An item the history does not show: taken as the Trash records it.
    if (!untold) untold = unrecorded(gate, in_trash);
    auto [path, files] = trash_key(given);
    for (auto record = untold->begin(); record != untold->end(); ++record) {
      if (record->path != path || record->item.files != files) continue;
      static const Json kNoRule;
      return put_back(record->folder, path, record->item, kNoRule, kNoRule,
                      [&] { untold->erase(record); });
    }
  }
  if (found == nullptr) return answer("failed", "not an item in the Trash by the history");
  const Json& trashed = *found;
  std::string folder = history_text(trashed["folder"]);
  std::string path = history_text(trashed["path"]);
  TrashedItem item = trashed_item_of(trashed);
  if (folder.empty() || !path.starts_with(join_path(folder, ""))) {
    return answer("failed", "not an entry inside the watched folder " + folder);
  }
  return put_back(folder, path, item, trashed["rule"], trashed["size"],
                  [&] { forget(in_trash, trashed); });
}

}  // namespace

JsonArray put_back_entries(const JsonArray& entries) {
  Gate gate = Gate::open();
  JsonArray history = read_trash_history();
  InTrash in_trash = items_in_trash(history);
  std::string run = new_run_id();
  JsonArray answers;
  std::optional<std::vector<TrashRecord>> untold;
  for (const Json& given : entries) {
    answers.push_back(put_back_one(gate, run, in_trash, given, untold));
  }
  sync_history();
  return answers;
}

JsonArray trashed_items() {
  JsonArray history = read_trash_history();
  InTrash in_trash = items_in_trash(history);
  std::vector<const Json*> items;
  for (const auto& [place, entry] : in_trash.by_place) items.push_back(entry);
  // Newest first: the later in the history, the newer.
  std::sort(items.begin(), items.end(), std::greater<const Json*>());
  JsonArray answer;
  answer.reserve(items.size());
  for (const Json* entry : items) answer.push_back(*entry);
  return answer;
}

JsonArray unrecorded_trash_items() {
  Gate gate = Gate::open();
  JsonArray items;
  for (TrashRecord& record : unrecorded(gate, items_in_trash(read_trash_history()))) {
    items.push_back(JsonObject{{"path", std::move(record.path)},
                               {"folder", std::move(record.folder)},
                               {"deletedAt", std::move(record.deleted)},
                               {"trash", JsonObject{{"files", std::move(record.item.files)},
                                                    {"info", std::move(record.item.info)}}}});
  }
  return items;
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
  // What the folder leaves alone is never deleted, whoever names it.
  std::optional<FolderScan> scan = folder_scan_of(gate.document(), *folder, &error);
  if (!scan) return refuse(error);
  if (int pattern = scan->settings.leave_alone.holding(relative); pattern >= 0) {
    return refuse("it is in a place left alone (\"" +
                  scan->settings.leave_alone.pattern(static_cast<std::size_t>(pattern)) +
                  "\"); nothing was removed");
  }
  EntryStatus found;
  switch (look_below(*folder, relative, &found, &error)) {
    case Removal::kGone:
      return true;
    case Removal::kFailed:
      return refuse(error);
    case Removal::kChanged:
    case Removal::kDone:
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
    case Removal::kDone:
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

#include "core/gate/run.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "core/base/output.h"
#include "core/rules/preview.h"
#include "core/store/history.h"

namespace quillmere::core {
namespace {

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.string_value() == text;
}

// Acts on one match as its rule's action says and answers its status.
// A failure's reason goes to *reason.
const char* act(Gate& gate, const std::string& root, const Json& action, const Json& rule_name,
                const Match& match, const std::string& run, Runner runner, std::string* reason) {
  if (match.held == Held::kDownloading) {
    *reason = "it is still being downloaded (changed within the last 24 hours)";
    return "downloading";
  }
  if (is_text(action, "confirm_delete")) return "pending";
  if (is_text(action, "keep")) return "keep";
  const bool trash = is_text(action, "trash");
  if (!trash && !is_text(action, "delete")) return "listed";
  // An entry whose status the scan could not read is taken for no entry at
  // all: whatever stands there now was never judged.
  static const EntryIdentity kUnknown{};
  GateOutcome outcome = gate.take({
      .root = root,
      .relative = std::string_view(match.path).substr(match.name_start),
      .path = match.path,
      .folder = match.folder,
      .expected = match.identity ? &*match.identity : &kUnknown,
      .disposal = trash ? Disposal::kTrash : Disposal::kDelete,
      .run = run,
      .rule = rule_name,
      .gone_is_failure = true,
  });
  const bool background = runner == Runner::kBackground;
  switch (outcome.removal) {
    case Removal::kDone:
      if (background) {
        print_timed_line((trash ? "Background moved to Trash: " : "Background deleted: ") +
                         match.path);
      }
      return trash ? "trashed" : "deleted";
    case Removal::kChanged:
      return "changed";
    case Removal::kGone:
    case Removal::kFailed:
      break;
  }
  if (background) {
    print_timed_line(
        (trash ? "Background could not move to Trash " : "Background deletion error for ") +
        match.path + ": " + outcome.error);
  } else {
    print_line((trash ? "Could not move to Trash " : "Error directly deleting ") + match.path +
               ": " + outcome.error);
  }
  *reason = std::move(outcome.error);
  return "failed";
}

// Appends the identity of `match`'s entry as a JSON value.
void append_identity(const Match& match, std::string* text) {
  if (match.identity) {
    *text += '"';
    *text += identity_text(*match.identity);
    *text += '"';
  } else {
    *text += "null";
  }
}

// Appends the result record of `match` to `text` as an object: the one
// place a run's record is written (append_row writes the same members).
void append_record(const Match& match, const Json& action, const char* status,
                   const JsonObject& measured, const std::string& reason, std::string* text) {
  std::string_view name = std::string_view(match.path).substr(match.name_start);
  *text += "{\"path\": ";
  append_json_string(match.path, text);
  *text += ", \"name\": ";
  append_json_string(name, text);
  *text += match.folder ? ", \"type\": \"folder\", \"rule\": " : ", \"type\": \"file\", \"rule\": ";
  *text += (*match.rule)["name"].dump_escaping_bytes();
  *text += ", \"action\": ";
  *text += action.dump_escaping_bytes();
  *text += ", \"status\": \"";
  *text += status;
  *text += '"';
  for (const JsonMember& member : measured) {
    *text += ", ";
    append_json_string(member.first, text);
    *text += ": ";
    *text += member.second.dump_escaping_bytes();
  }
  *text += ", \"identity\": ";
  append_identity(match, text);
  if (!reason.empty()) {
    *text += ", \"reason\": ";
    append_json_string(reason, text);
  }
  *text += '}';
}

// A key that orders names nearly as a person sorts them, compared as
// bytes: small and capital ASCII letters alike, runs of digits by their
// value ("file9" before "file10"), anything else by its bytes. A run of
// digits is written as '0', its length and its digits without leading
// zeros, so that a longer number comes later.
std::string name_order_key(std::string_view name) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string key;
  key.reserve(name.size() + 8);
  for (std::size_t i = 0; i < name.size();) {
    char c = name[i];
    if (!digit(c)) {
      key += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
      ++i;
      continue;
    }
    while (i + 1 < name.size() && name[i] == '0' && digit(name[i + 1])) ++i;
    std::size_t end = i;
    while (end < name.size() && digit(name[end])) ++end;
    key += '0';
    key += static_cast<char>('0' + std::min<std::size_t>(end - i, 200));
    key.append(name.substr(i, end - i));
    i = end;
  }
  return key;
}

// The rows of a table of records (RecordForm::kTable), written in the
// order of their names (name_order_key), so that the page finds
// them nearly in its own order: its base, and the rules its rows name by
// their place, before the rows.
class TableWriter {
 public:
  explicit TableWriter(std::string base) : base_(std::move(base)) {}

  // Adds the row of the record append_record would write.
  void add_row(const Match& match, const Json& action, const char* status,
               const JsonObject& measured, const std::string& reason) {
    std::string_view name = std::string_view(match.path).substr(match.name_start);
    std::string text = "[";
    append_json_string(name, &text);
    text += match.folder ? ",1," : ",0,";
    text += std::to_string(rule_place(match.rule, action));
    text += ',';
    std::size_t place = status_place(status);
    downloading_ = downloading_ || place + 1 == std::size(kRunStatuses);
    text += std::to_string(place);
    text += ',';
    for (const char* member : {"size", "ageDate"}) {
      text += measured_value(measured, member);
      text += ',';
    }
    append_identity(match, &text);
    bool own_path = std::string_view(match.path).substr(0, match.name_start) != base_;
    if (!reason.empty() || own_path) {
      text += ',';
      if (reason.empty()) {
        text += "null";
      } else {
        append_json_string(reason, &text);
      }
    }
    if (own_path) {
      text += ',';
      append_json_string(match.path, &text);
    }
    text += ']';
    rows_.push_back({name_order_key(name), std::move(text)});
  }

  // The table's text; its rows are let go.
  std::string take_text() {
    std::vector<std::size_t> order(rows_.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [this](std::size_t a, std::size_t b) { return rows_[a].key < rows_[b].key; });
    std::size_t size = 200;
    for (const Row& row : rows_) size += row.text.size() + 2;
    std::string text;
    text.reserve(size);
    text += "{\"base\": ";
    append_json_string(base_, &text);
    text += ", \"statuses\": [";
    // "downloading" is named only by a table that holds such a row, so that
    // every other table reads as it always has.
    std::size_t named = std::size(kRunStatuses) - (downloading_ ? 0 : 1);
    for (std::size_t i = 0; i < named; ++i) {
      if (i > 0) text += ", ";
      append_json_string(kRunStatuses[i], &text);
    }
    text += "], \"rules\": [";
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      if (i > 0) text += ", ";
      text += "{\"name\": ";
      text += (*rules_[i].first)["name"].dump_escaping_bytes();
      text += ", \"action\": ";
      text += rules_[i].second->dump_escaping_bytes();
      text += '}';
    }
    text += "], \"count\": ";
    text += std::to_string(order.size());
    text += ", \"rows\": [";
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i > 0) text += ", ";
      text += rows_[order[i]].text;
      std::string().swap(rows_[order[i]].text);
    }
    text += "]}";
    rows_.clear();
    return text;
  }

 private:
  struct Row {
    std::string key;  // name_order_key of its name
    std::string text;
  };

  std::size_t rule_place(const Json* rule, const Json& action) {
    for (std::size_t i = 0; i < rules_.size(); ++i) {
      if (rules_[i].first == rule) return i;
    }
    rules_.emplace_back(rule, &action);
    return rules_.size() - 1;
  }

  static std::string measured_value(const JsonObject& measured, std::string_view name) {
    for (const JsonMember& member : measured) {
      if (member.first == name) return member.second.dump_escaping_bytes();
    }
    return "null";
  }

  static std::size_t status_place(std::string_view status) {
    for (std::size_t place = 0; place < std::size(kRunStatuses); ++place) {
      if (status == kRunStatuses[place]) return place;
    }
    return 6;  // "failed"
  }

  std::string base_;
  bool downloading_ = false;  // a row has the last status, "downloading"
  std::vector<Row> rows_;
  std::vector<std::pair<const Json*, const Json*>> rules_;  // each rule and its action
};

}  // namespace

std::optional<FolderScan> folder_scan_of(const Json& document, const std::string& folder,
                                         std::string* problem) {
  FolderScan scan;
  for (const Json& entry : document["folders"].array_items()) {
    if (!entry["path"].is_string() || entry["path"].string_value() != folder) continue;
    std::optional<FolderSettings> settings = folder_settings(entry, problem);
    if (!settings) return std::nullopt;
    scan.settings = std::move(*settings);
    break;
  }
  return scan;
}

std::string act_on_matches(Gate& gate, const std::string& folder, std::vector<Match> matches,
                           const std::vector<EntryFacts>* facts, const std::string& run,
                           Runner runner, RecordForm form) {
  const bool table = form == RecordForm::kTable;
  TableWriter rows(matches.empty() ? std::string()
                                   : matches.front().path.substr(0, matches.front().name_start));
  std::string text = "[";
  // A record is about the size of its path twice over, plus its members.
  if (!matches.empty() && !table) {
    text.reserve(matches.size() *
                 (2 * matches.front().path.size() + (facts != nullptr ? 200 : 150)));
  }
  static const Json kList("list");
  for (std::size_t i = 0; i < matches.size(); ++i) {
    // Each match is let go once written, so the text grows into its room.
    Match match = std::move(matches[i]);
    // As the scan read the entry, before any action.
    JsonObject measures;
    if (facts != nullptr) measures = run_measures(i < facts->size() ? (*facts)[i] : EntryFacts{});
    const Json* found = match.rule->find("action");
    const Json& action = found != nullptr ? *found : kList;
    std::string reason;
    const char* status =
        act(gate, folder, action, (*match.rule)["name"], match, run, runner, &reason);
    if (table) {
      rows.add_row(match, action, status, measures, reason);
      continue;
    }
    if (i > 0) text += ", ";
    append_record(match, action, status, measures, reason, &text);
  }
  if (table) {
    text = rows.take_text();
  } else {
    text += ']';
  }
  sync_history();
  return text;
}

std::string run_rules_as_text(Gate& gate, const std::string& folder, const Json& rules,
                              const std::string& run, Runner runner, bool measured,
                              RecordForm form) {
  if (gate.refusal(folder)) return "[]";
  std::string problem;
  std::optional<FolderScan> scan = folder_scan_of(gate.document(), folder, &problem);
  if (!scan) {
    print_line("Error evaluating folder " + folder + ": " + problem);
    return "[]";
  }
  scan->report_downloading = runner == Runner::kPage;
  std::vector<EntryFacts> facts;
  std::vector<Match> matches =
      scan_folder(folder, rules, nullptr, measured ? &facts : nullptr, &gate.protect(), &*scan);
  return act_on_matches(gate, folder, std::move(matches), measured ? &facts : nullptr, run, runner,
                        form);
}

JsonArray run_rules_for_report(Gate& gate, const std::string& folder, const Json& rules,
                               const std::string& run) {
  std::string text = run_rules_as_text(gate, folder, rules, run, Runner::kBackground, false);
  // Read back, then written as the state file can hold it.
  std::string error;
  Json records = Json::parse(Json::parse(text, &error).dump(), &error);
  if (!records.is_array()) return {};
  return std::move(records.array_items_mutable());
}

}  // namespace quillmere::core

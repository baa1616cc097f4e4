#include "core/gate/run.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "core/base/output.h"
#include "core/fs/paths.h"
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
    append_identity_text(*match.identity, text);
    *text += '"';
  } else {
    *text += "null";
  }
}

// A rule of a run as its records name it: its action, and the JSON text of
// its name and its action, written once for all its records.
struct RuleText {
  const Json* rule;
  const Json* action;
  std::string name_text;
  std::string action_text;
};

// The RuleText of each rule met, looked up by the rule.
class RuleTexts {
 public:
  const RuleText& of(const Json* rule) {
    for (const RuleText& known : rules_) {
      if (known.rule == rule) return known;
    }
    static const Json kList("list");
    const Json* found = rule->find("action");
    const Json* action = found != nullptr ? found : &kList;
    rules_.push_back(
        {rule, action, (*rule)["name"].dump_escaping_bytes(), action->dump_escaping_bytes()});
    return rules_.back();
  }

 private:
  std::deque<RuleText> rules_;  // a few; deque keeps each in its place
};

// Appends the result record of `match` to `text` as an object: the one
// place a run's record is written (append_row writes the same members).
void append_record(const Match& match, const RuleText& rule, const char* status,
                   const JsonObject& measured, const std::string& reason, std::string* text) {
  std::string_view name = std::string_view(match.path).substr(match.name_start);
  *text += "{\"path\": ";
  append_json_string(match.path, text);
  *text += ", \"name\": ";
  append_json_string(name, text);
  *text += match.folder ? ", \"type\": \"folder\", \"rule\": " : ", \"type\": \"file\", \"rule\": ";
  *text += rule.name_text;
  *text += ", \"action\": ";
  *text += rule.action_text;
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
  explicit TableWriter(std::string base, std::span<const char* const> statuses = kRunStatuses)
      : base_(std::move(base)),
        statuses_(statuses),
        run_statuses_(statuses.data() == std::data(kRunStatuses)) {}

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
    downloading_ = downloading_ || (run_statuses_ && place + 1 == std::size(kRunStatuses));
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

  // The table's text, with the folders the scan could not read when there
  // are any; its rows are let go.
  std::string take_text(const std::vector<UnreadFolder>* unread) {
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
    // A run's table names "downloading" only when a row has it, so that
    // every other table reads as it always has.
    std::size_t named = statuses_.size() - (run_statuses_ && !downloading_ ? 1 : 0);
    for (std::size_t i = 0; i < named; ++i) {
      if (i > 0) text += ", ";
      append_json_string(statuses_[i], &text);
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
    text += ']';
    if (unread != nullptr && !unread->empty()) {
      text += ", \"unreadable\": [";
      for (const UnreadFolder& folder : *unread) {
        if (&folder != &unread->front()) text += ", ";
        text += "{\"path\": ";
        append_json_string(folder.path, &text);
        text += ", \"reason\": ";
        append_json_string(folder.reason, &text);
        text += '}';
      }
      text += ']';
    }
    text += ", \"count\": ";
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

  // A status the table does not name counts as its last but one for a
  // run ("failed"), as its only one for a preview.
  std::size_t status_place(std::string_view status) const {
    for (std::size_t place = 0; place < statuses_.size(); ++place) {
      if (status == statuses_[place]) return place;
    }
    return run_statuses_ ? std::size(kRunStatuses) - 2 : 0;
  }

  std::string base_;
  std::span<const char* const> statuses_;
  bool run_statuses_;         // statuses_ are kRunStatuses
  bool downloading_ = false;  // a row has the last of them, "downloading"
  std::vector<Row> rows_;
  std::vector<std::pair<const Json*, const Json*>> rules_;  // each rule and its action
};

// Acts on each match of a run in turn and writes its record, in the form
// asked for.
class RecordWriter {
 public:
  // `base`: the folder's path as the records' names follow it; `count`
  // records whose paths hold `path_bytes` bytes together.
  RecordWriter(Gate& gate, const std::string& folder, const std::vector<EntryFacts>* facts,
               const std::string& run, Runner runner, RecordForm form, std::string base,
               std::size_t count, std::size_t path_bytes)
      : gate_(gate),
        folder_(folder),
        facts_(facts),
        run_(run),
        runner_(runner),
        table_(form == RecordForm::kTable),
        rows_(std::move(base)) {
    text_ = "[";
    // A record is about the size of its path twice over, plus its members;
    // room asked for and never written costs no memory.
    if (!table_ && count > 0) {
      text_.reserve(2 * path_bytes + count * (facts != nullptr ? 250 : 200));
    }
  }

  // Acts on `match`, the run's match number `index`, and writes its record.
  void add(const Match& match, std::size_t index) {
    // As the scan read the entry, before any action.
    JsonObject measures;
    if (facts_ != nullptr) {
      measures = run_measures(index < facts_->size() ? (*facts_)[index] : EntryFacts{});
    }
    const RuleText& rule = rules_.of(match.rule);
    std::string reason;
    const char* status =
        act(gate_, folder_, *rule.action, (*match.rule)["name"], match, run_, runner_, &reason);
    if (table_) {
      rows_.add_row(match, *rule.action, status, measures, reason);
      return;
    }
    if (index > 0) text_ += ", ";
    append_record(match, rule, status, measures, reason, &text_);
  }

  // The answer's text, a table holding the `unread` folders; the history
  // is synced.
  std::string finish(const std::vector<UnreadFolder>* unread) {
    if (table_) {
      text_ = rows_.take_text(unread);
    } else {
      text_ += ']';
    }
    sync_history();
    return std::move(text_);
  }

 private:
  Gate& gate_;
  const std::string& folder_;
  const std::vector<EntryFacts>* facts_;
  const std::string& run_;
  Runner runner_;
  bool table_;
  TableWriter rows_;
  RuleTexts rules_;
  std::string text_;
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
                           Runner runner, RecordForm form,
                           const std::vector<UnreadFolder>* unread) {
  std::size_t path_bytes = 0;
  for (const Match& match : matches) path_bytes += match.path.size();
  RecordWriter writer(
      gate, folder, facts, run, runner, form,
      matches.empty() ? std::string() : matches.front().path.substr(0, matches.front().name_start),
      matches.size(), path_bytes);
  for (std::size_t i = 0; i < matches.size(); ++i) {
    // Each match is let go once written.
    Match match = std::move(matches[i]);
    writer.add(match, i);
  }
  return writer.finish(unread);
}

std::string act_on_matches(Gate& gate, const std::string& folder, const Json& rules,
                           MatchList matches, const std::vector<EntryFacts>* facts,
                           const std::string& run, Runner runner, RecordForm form,
                           const std::vector<UnreadFolder>* unread) {
  std::string base = join_path(folder, "");
  RecordWriter writer(gate, folder, facts, run, runner, form,
                      matches.empty() ? std::string() : base, matches.size(), matches.path_bytes());
  // One match at a time, its path's room used again; each block of the list
  // goes back to the system once its records are written, so the text grows
  // into the room it leaves.
  Match match{std::string(), base.size(), nullptr, false, std::nullopt};
  std::size_t index = 0;
  const JsonArray& rule_list = rules.array_items();
  matches.drain([&](const MatchEntry& entry) {
    match.path.assign(entry.path);
    // A place left alone has no rule; a run never asks for them.
    match.rule = entry.held == Held::kLeftAlone ? &kNoRuleJson
                                                : &rule_list[static_cast<std::size_t>(entry.rule)];
    match.folder = entry.folder;
    match.identity = entry.identity;
    match.held = entry.held;
    writer.add(match, index++);
  });
  return writer.finish(unread);
}

std::string run_rules_as_text(Gate& gate, const std::string& folder, const Json& rules,
                              const std::string& run, Runner runner, bool measured, RecordForm form,
                              std::vector<UnreadFolder>* unread) {
  if (gate.refusal(folder)) return "[]";
  std::string problem;
  std::optional<FolderScan> scan = folder_scan_of(gate.document(), folder, &problem);
  if (!scan) {
    print_line("Error evaluating folder " + folder + ": " + problem);
    return "[]";
  }
  scan->report_downloading = runner == Runner::kPage;
  std::vector<EntryFacts> facts;
  ScanStats stats;
  MatchList matches = scan_folder_compact(folder, rules, &stats, measured ? &facts : nullptr,
                                          &gate.protect(), &*scan);
  std::string text = act_on_matches(gate, folder, rules, std::move(matches),
                                    measured ? &facts : nullptr, run, runner, form, &stats.unread);
  if (unread != nullptr) *unread = std::move(stats.unread);
  return text;
}

std::string preview_as_table(Gate& gate, const std::string& folder, const Json& rules) {
  if (gate.refusal(folder)) return "[]";
  std::string problem;
  std::optional<FolderScan> scan = folder_scan_of(gate.document(), folder, &problem);
  if (!scan) {
    print_line("Error evaluating folder " + folder + ": " + problem);
    return "[]";
  }
  std::vector<EntryFacts> facts;
  ScanStats stats;
  std::vector<Match> matches = scan_folder(folder, rules, &stats, &facts, &gate.protect(), &*scan);
  static const char* const kPreviewStatuses[] = {"preview"};
  static const Json kList("list");
  TableWriter rows(
      matches.empty() ? std::string() : matches.front().path.substr(0, matches.front().name_start),
      kPreviewStatuses);
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const Json* action = matches[i].rule->find("action");
    rows.add_row(matches[i], action != nullptr ? *action : kList, "preview",
                 run_measures(i < facts.size() ? facts[i] : EntryFacts{}), std::string());
  }
  return rows.take_text(&stats.unread);
}

JsonArray run_rules_for_report(Gate& gate, const std::string& folder, const Json& rules,
                               const std::string& run, bool measured,
                               std::vector<UnreadFolder>* unread) {
  std::string text = run_rules_as_text(gate, folder, rules, run, Runner::kBackground, measured,
                                       RecordForm::kObjects, unread);
  // Read back, then written as the state file can hold it.
  std::string error;
  Json records = Json::parse(Json::parse(text, &error).dump(), &error);
  if (!records.is_array()) return {};
  return std::move(records.array_items_mutable());
}

}  // namespace quillmere::core

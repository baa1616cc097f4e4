#include "core/gate/run.h"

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

// Appends the result record of `match` to `text`: the one place a run's
// record is written.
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
  if (match.identity) {
    *text += '"';
    *text += identity_text(*match.identity);
    *text += '"';
  } else {
    *text += "null";
  }
  if (!reason.empty()) {
    *text += ", \"reason\": ";
    append_json_string(reason, text);
  }
  *text += '}';
}

}  // namespace

std::string act_on_matches(Gate& gate, const std::string& folder, std::vector<Match> matches,
                           const std::vector<EntryFacts>* facts, const std::string& run,
                           Runner runner) {
  std::string text = "[";
  // A record is about the size of its path twice over, plus its members.
  if (!matches.empty()) {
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
    if (i > 0) text += ", ";
    append_record(match, action, status, measures, reason, &text);
  }
  text += ']';
  sync_history();
  return text;
}

std::string run_rules_as_text(Gate& gate, const std::string& folder, const Json& rules,
                              const std::string& run, Runner runner, bool measured) {
  if (gate.refusal(folder)) return "[]";
  std::vector<EntryFacts> facts;
  std::vector<Match> matches =
      scan_folder(folder, rules, nullptr, measured ? &facts : nullptr, &gate.protect());
  return act_on_matches(gate, folder, std::move(matches), measured ? &facts : nullptr, run, runner);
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

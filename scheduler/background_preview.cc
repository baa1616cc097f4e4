/*
 * Works out, without acting, what a background run of one folder would do, as a chain of checks
 * that ends at the first reason to skip. The gate, the saved list, the ticked rules, the look at
 * the folder and the gate's refusal come in that order. Once rules are found, the later reasons
 * still carry their names; only the last step asks for records.
 */
#include "scheduler/background_preview.h"

#include <optional>
#include <string>
#include <utility>

#include "core/gate/gate.h"
#include "core/rules/preview.h"
#include "core/store/state_document.h"

namespace quillmere::scheduler {
namespace {

using core::Json;
using core::JsonArray;
using core::JsonObject;

// An empty `skipped` becomes null, so a reason passed here has to be non-empty to count as one.
Json answer(JsonArray rules, JsonArray records, const std::string& skipped) {
  return JsonObject{{"rules", Json(std::move(rules))},
                    {"records", Json(std::move(records))},
                    {"skipped", skipped.empty() ? Json(nullptr) : Json(skipped)}};
}

}  // namespace

Json preview_background_run(const std::string& folder) {
  // The document the agent would read, once; the gate opens on it.
  core::Gate gate = core::Gate::open();
  if (!gate.closed().empty()) return answer({}, {}, gate.closed());
  const Json& doc = gate.document();
  const Json* entry = nullptr;
  for (const Json& candidate : doc["folders"].array_items()) {
    const Json& path = candidate["path"];
    if (path.is_string() && path.string_value() == folder) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) return answer({}, {}, "the folder is not in the saved list");

  std::string error;
  std::optional<JsonArray> rules = core::rules_to_run(doc, *entry, &error);
  if (!rules) return answer({}, {}, error);
  JsonArray names;
  // Copied out now, because the rules themselves are moved into `rule_list` further down, while
  // the names go into the later answers.
  for (const Json& rule : *rules) names.push_back(rule["name"]);
  if (rules->empty()) return answer({}, {}, "no rule is ticked for it");

  core::FolderLook look = core::look_at_folder(folder);
  if (look.kind == core::FolderLook::Kind::kNotFound) {
    return answer(std::move(names), {}, "the folder was not found");
  }
  if (look.kind == core::FolderLook::Kind::kFailed) {
    return answer(std::move(names), {}, "the folder could not be looked at (" + look.reason + ")");
  }
  if (std::optional<std::string> why = gate.refusal(folder)) {
    return answer(std::move(names), {}, *why);
  }
  Json rule_list(std::move(*rules));
  JsonArray records = core::preview_folder(folder, rule_list, nullptr, &gate.protect());
  return answer(std::move(names), std::move(records), "");
}

}  // namespace quillmere::scheduler

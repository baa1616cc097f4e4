/*
 * Carries out the action that a rule asks for on each match of a scan and reports what became of
 * it. Both public functions hand every match to act(), which picks the branch by the action's
 * text, removes or trashes the entry below the root, and calls on_deleted or on_failed before
 * on_acted. One function returns the results as JSON values, the other writes the same members
 * directly as text. Matches are handled in order, and a failure ends only its own match.
 */
#include "core/actions.h"

#include <cerrno>
#include <string>
#include <utility>

#include "core/output.h"
#include "core/paths.h"
#include "core/preview.h"
#include "core/removal.h"

namespace quillmere::core {
namespace {

// Exact and case-sensitive: "Delete" or the number 1 matches nothing and so ends as "listed".
bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.string_value() == text;
}

// Acts on one match and answers its status.
const char* act(const std::string& root, const Json& action, const Json& rule,
                const std::string& path, std::string_view name, bool folder, bool well_formed,
                const OnDeleted& on_deleted, const OnFailed& on_failed, const OnActed& on_acted) {
  // These answers return before the disk is touched, so no callback hears of them.
  if (is_text(action, "confirm_delete")) return "pending";
  if (is_text(action, "keep")) return "keep";
  bool trash = is_text(action, "trash");
  if (!trash && !is_text(action, "delete")) return "listed";
  std::string error;
  Removal removal = Removal::kFailed;
  TrashedItem item;
  std::optional<std::uint64_t> size;
  // The path is what gets reported and the name is what gets removed, so both must mean the same
  // entry. With root "/w" and name "a", a path "/w/b" fails here and nothing is removed.
  if (!well_formed || path != join_path(root, name)) {
    error = path + ": not an entry inside the watched folder " + root;
  } else {
    removal = trash ? trash_below(root, name, folder, nullptr, &item, &error, &size)
                    : remove_below(root, name, folder, nullptr, &error, &size);
    // Gone since the scan: the removal did not happen.
    if (removal == Removal::kGone)
      error = system_error(trash ? "rename" : "unlinkat", path, ENOENT);
  }
  const char* status = "failed";
  if (removal == Removal::kRemoved && trash) {
    status = "trashed";
  } else if (removal == Removal::kRemoved) {
    // An empty std::function throws when called, hence the test before each callback.
    if (on_deleted) on_deleted(path);
    status = "deleted";
  } else if (on_failed) {
    on_failed(path, error);
  }
  bool trashed = removal == Removal::kRemoved && trash;
  if (on_acted) {
    // Acted holds references and a pointer to locals of this call, so a callback must copy what it
    // wants to keep.
    on_acted(Acted{path, rule, status, trashed ? &item : nullptr, error,
                   removal == Removal::kRemoved ? size : std::nullopt});
  }
  return status;
}

}  // namespace

JsonArray apply_match_actions(const std::string& root, const JsonArray& matches,
                              const OnDeleted& on_deleted, const OnFailed& on_failed,
                              const OnActed& on_acted) {
  JsonArray results;
  results.reserve(matches.size());
  for (const Json& match : matches) {
    const Json& action = match["action"];
    const char* status = act(root, action, match["rule"], match["path"].string_value(),
                             match["name"].string_value(), is_text(match["type"], "folder"),
                             match["path"].is_string() && match["name"].is_string(), on_deleted,
                             on_failed, on_acted);
    results.emplace_back(JsonObject{
        {"path", match["path"]},
        {"name", match["name"]},
        {"type", match["type"]},
        {"rule", match["rule"]},
        {"action", action},
        {"status", status},
    });
  }
  return results;
}

std::string apply_match_actions_as_text(const std::string& root, std::vector<Match> matches,
                                        const OnDeleted& on_deleted, const OnFailed& on_failed,
                                        const OnActed& on_acted,
                                        const std::vector<EntryFacts>* facts) {
  std::string text = "[";
  // A record is about the size of its path twice over, plus its members.
  if (!matches.empty()) {
    // An estimate from the first path only: 1000 matches with a 60-byte path and no facts reserve
    // 1000 * (120 + 100) = 220000 bytes. Longer records just make the string grow.
    text.reserve(matches.size() *
                 (2 * matches.front().path.size() + (facts != nullptr ? 150 : 100)));
  }
  static const Json kList("list");
  for (std::size_t i = 0; i < matches.size(); ++i) {
    // Each match is let go once written, so the text grows into its room.
    Match match = std::move(matches[i]);
    // As the scan read the entry, before any action.
    JsonObject measured;
    if (facts != nullptr) {
      // A facts list shorter than the matches gives default facts instead of a read past its end.
      measured = run_measures(i < facts->size() ? (*facts)[i] : EntryFacts{});
    }
    // A view into match.path, so the path must stay unchanged until the record is written.
    std::string_view name = std::string_view(match.path).substr(match.name_start);
    // A rule without an action is written as "list", while an explicit null stays null; both end
    // as "listed".
    const Json* found = match.rule->find("action");
    const Json& action = found != nullptr ? *found : kList;
    const char* status = act(root, action, (*match.rule)["name"], match.path, name, match.folder,
                             true, on_deleted, on_failed, on_acted);
    if (i > 0) text += ", ";
    text += "{\"path\": ";
    append_json_string(match.path, &text);
    text += ", \"name\": ";
    append_json_string(name, &text);
    text +=
        match.folder ? ", \"type\": \"folder\", \"rule\": " : ", \"type\": \"file\", \"rule\": ";
    text += (*match.rule)["name"].dump_escaping_bytes();
    text += ", \"action\": ";
    text += action.dump_escaping_bytes();
    text += ", \"status\": \"";
    text += status;
    text += '"';
    // Empty without facts, so the record then ends after its status.
    for (const JsonMember& member : measured) {
      text += ", ";
      append_json_string(member.first, &text);
      text += ": ";
      text += member.second.dump_escaping_bytes();
    }
    text += '}';
  }
  text += ']';
  return text;
}

}  // namespace quillmere::core

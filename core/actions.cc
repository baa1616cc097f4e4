#include "core/actions.h"

#include <string>
#include <utility>

#include "core/removal.h"

namespace quillmere::core {
namespace {

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.string_value() == text;
}

}  // namespace

JsonArray apply_match_actions(const JsonArray& matches, const OnDeleted& on_deleted,
                              const OnFailed& on_failed) {
  JsonArray results;
  results.reserve(matches.size());
  for (const Json& match : matches) {
    const Json& action = match["action"];
    const char* status = "listed";
    if (is_text(action, "delete")) {
      const std::string& path = match["path"].string_value();
      // The type found by the scan decides; the entry is not examined again.
      bool folder = is_text(match["type"], "folder");
      std::string error;
      if (folder ? remove_tree(path, &error) : remove_entry(path, &error)) {
        status = "deleted";
        if (on_deleted) on_deleted(path);
      } else {
        status = "failed";
        if (on_failed) on_failed(path, error);
      }
    } else if (is_text(action, "confirm_delete")) {
      status = "pending";
    } else if (is_text(action, "keep")) {
      status = "keep";
    }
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

}  // namespace quillmere::core

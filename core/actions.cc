#include "core/actions.h"

#include <cerrno>
#include <string>
#include <utility>

#include "core/output.h"
#include "core/paths.h"
#include "core/removal.h"

namespace quillmere::core {
namespace {

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.string_value() == text;
}

}  // namespace

JsonArray apply_match_actions(const std::string& root, const JsonArray& matches,
                              const OnDeleted& on_deleted, const OnFailed& on_failed) {
  JsonArray results;
  results.reserve(matches.size());
  for (const Json& match : matches) {
    const Json& action = match["action"];
    const char* status = "listed";
    if (is_text(action, "delete")) {
      const std::string& path = match["path"].string_value();
      const std::string& name = match["name"].string_value();
      bool folder = is_text(match["type"], "folder");
      std::string error;
      Removal removal = Removal::kFailed;
      if (!match["path"].is_string() || !match["name"].is_string() ||
          path != join_path(root, name)) {
        error = path + ": not an entry inside the watched folder " + root;
      } else {
        removal = remove_below(root, name, folder, nullptr, &error);
        // Gone since the scan: the removal did not happen.
        if (removal == Removal::kGone) error = system_error("unlinkat", path, ENOENT);
      }
      if (removal == Removal::kRemoved) {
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

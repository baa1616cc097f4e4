// Match actions: acting on the match records of a scan.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"

namespace quillmere::core {

using OnDeleted = std::function<void(const std::string& path)>;
using OnFailed = std::function<void(const std::string& path, const std::string& error)>;

// One result record {path, name, type, rule, action, status} per match, in
// order. "delete" removes the entry at once (a "folder" with remove_tree, a
// "file" with remove_entry) and sets "deleted" or "failed", calling
// on_deleted or on_failed; "confirm_delete" gives "pending", "keep" "keep",
// anything else "listed". A failure never stops the other matches.
JsonArray apply_match_actions(const JsonArray& matches, const OnDeleted& on_deleted,
                              const OnFailed& on_failed);

}  // namespace quillmere::core

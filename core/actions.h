// Match actions: acting on the match records of a scan.
#pragma once

#include <functional>
#include <string>

#include "core/json.h"

namespace quillmere::core {

using OnDeleted = std::function<void(const std::string& path)>;
using OnFailed = std::function<void(const std::string& path, const std::string& error)>;

// One result record {path, name, type, rule, action, status} per match of a
// scan of the watched folder `root`, in order. "delete" removes the entry at
// once, reached from `root` by its relative "name" without following links
// (remove_below: a link goes as a link, a "folder" with everything in it),
// and sets "deleted" or "failed", calling on_deleted or on_failed; a record
// whose path is not `root` joined with its name fails. "confirm_delete" gives
// "pending", "keep" "keep", anything else "listed". A failure never stops
// the other matches.
JsonArray apply_match_actions(const std::string& root, const JsonArray& matches,
                              const OnDeleted& on_deleted, const OnFailed& on_failed);

}  // namespace quillmere::core

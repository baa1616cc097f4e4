// Whether one file-system entry satisfies one rule.
//
// A rule is a JSON object with the optional members namePattern (a glob for
// the entry's own name), timeValue and timeUnit (a minimum age) and action.
// Both tests read the file system and the clock afresh on every call and
// print nothing. They fail, instead of answering, for a rule whose
// namePattern is present, not empty and not a string, or whose timeValue is
// present and not a number (the age step fails only for names that passed).
#pragma once

#include <optional>
#include <string>

#include "core/json.h"

namespace quillmere::core {

// The entry alone: name, then age. nullopt with *error on failure.
std::optional<bool> check_item_matches(const std::string& item_path, const Json& rule,
                                       std::string* error);

// The entry and, for a directory (a link to one included), every non-hidden
// entry that a top-down walk reaches below it. Failures inside the walk yield
// false; a failure of the entry's own test is passed on as nullopt.
std::optional<bool> item_matches_rule_fully(const std::string& item_path, const Json& rule,
                                            std::string* error);

}  // namespace quillmere::core

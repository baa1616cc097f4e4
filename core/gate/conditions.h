// Conditions that cannot be read are refused where they are given: a rule's
// size or kind, a watched folder's places to leave alone. One that the state
// file already holds stays as the user left it (its rule then selects
// nothing, its folder is not scanned, until it is mended).
#pragma once

#include <optional>
#include <string>

#include "core/base/json.h"

namespace quillmere::core {

// Why a rule of `rules` (an array of rules given to a run) cannot be read:
// the first such rule and member, e.g. "rules[2] (\"Big files\"): sizeValue
// is negative"; nullopt when every one can (or `rules` is no array).
std::optional<std::string> rules_condition_problem(const Json& rules);

// Why the document `given` cannot be saved over `stored` (the document in
// the state file, null for none): the first rule or folder entry whose
// conditions cannot be read and that `stored` does not hold as it is (a rule
// of the same name with the same sizeValue, sizeUnit and appliesTo; a folder
// of the same path with the same leaveAlone), e.g. "folders[0]
// (\"/home/mara/Downloads\"): leaveAlone[1] \"/tmp\": it is absolute; ...".
std::optional<std::string> given_condition_problem(const Json& given, const Json& stored);

}  // namespace quillmere::core

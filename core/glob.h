// Glob patterns for rule names: "*", "?" and bracket expressions with "!"
// negation, matched against a whole name, code point by code point. The
// backslash has no special meaning and nothing can be quoted; no character of
// the name is special ("." and "/" need no explicit match).
#pragma once

#include <string_view>

namespace quillmere::core {

// Whether `pattern` matches all of `name`. Both are taken as they are (the
// caller lower-cases them). Runs in O(|pattern| * |name|) at worst.
bool glob_match(std::u32string_view pattern, std::u32string_view name);

}  // namespace quillmere::core

// Unicode text helpers for name matching.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::core {

// Code points of UTF-8 text. A byte that does not start or continue a valid
// sequence becomes U+DC80 + byte (as Python's "surrogateescape" does), so any
// name can be matched and nothing throws.
std::u32string decode_utf8(std::string_view text);

// The whole string lower-cased by the full Unicode lower-case mapping with
// its context rules (final sigma, dotted capital I); no case folding, no
// normalisation. Code points that stand for invalid bytes stay as they are.
std::u32string to_lower(std::u32string_view text);

}  // namespace quillmere::core

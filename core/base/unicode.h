// Unicode text helpers for name matching.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere::core {

// Length of the valid UTF-8 sequence at the start of `s` (0 when invalid),
// with its code point in *code_point, and in *prefix the length of its
// longest valid beginning (at least 1): the "maximal subpart" that a decoder
// reports as one error. `s` must not be empty.
std::size_t decode_utf8_sequence(std::string_view s, char32_t* code_point, std::size_t* prefix);

// Code points of UTF-8 text. A byte that does not start or continue a valid
// sequence becomes U+DC80 + byte (as Python's "surrogateescape" does), so any
// name can be matched and nothing throws.
std::u32string decode_utf8(std::string_view text);

// Text as read from JSON in which escapes \udc80 to \udcff (kept by the reader
// as lone surrogates) stand for the bytes 0x80 to 0xFF of a name that is not
// UTF-8: those bytes again. Valid UTF-8 never holds a surrogate, so nothing
// else changes.
std::string restore_escaped_bytes(std::string_view text);

// The whole string lower-cased by the full Unicode lower-case mapping with
// its context rules (final sigma, dotted capital I); no case folding, no
// normalisation. Code points that stand for invalid bytes stay as they are.
std::u32string to_lower(std::u32string_view text);

// The generalised UTF-8 form of a surrogate code point (ED A0..BF 80..BF),
// which the JSON reader makes for a lone surrogate escape.
bool is_encoded_surrogate(std::string_view s);

// Appends `c` as UTF-8; a surrogate in the generalised form.
void append_utf8(char32_t c, std::string* out);

// Characters in valid UTF-8 text: every byte that does not continue a sequence.
std::size_t count_characters(std::string_view s);

// Whether `text` is UTF-8; otherwise false with *error describing the first
// bad bytes the way a strict decoder does, e.g. "'utf-8' codec can't decode
// byte 0xff in position 3: invalid start byte".
bool check_utf8(std::string_view text, std::string* error);

}  // namespace quillmere::core

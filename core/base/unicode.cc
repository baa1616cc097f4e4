#include "core/base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <cstdio>

namespace quillmere::core {
namespace {

bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// Lower-cases a run of code points that holds no surrogate and nothing
// beyond U+10FFFF, and appends it to `out`.
void append_lower(std::u32string_view run, std::u32string* out) {
  if (run.empty()) return;
  std::u16string source;
  source.reserve(run.size() * 2);
  for (char32_t c : run) {
    if (c <= 0xFFFF) {
      source.push_back(static_cast<char16_t>(c));
    } else {
      source.push_back(static_cast<char16_t>(U16_LEAD(c)));
      source.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  // Lower-casing grows a string by a small factor at most ("İ" becomes two
  // code points); the second attempt gets the exact size ICU asks for.
  std::u16string lower(source.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length =
        u_strToLower(reinterpret_cast<UChar*>(lower.data()), static_cast<int32_t>(lower.size()),
                     reinterpret_cast<const UChar*>(source.data()),
                     static_cast<int32_t>(source.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lower.assign(static_cast<std::size_t>(length), u'\0');
      continue;
    }
    if (U_FAILURE(status)) break;
    lower.resize(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < lower.size();) {
      UChar32 c;
      U16_NEXT(lower.data(), i, lower.size(), c);
      out->push_back(static_cast<char32_t>(c));
    }
    return;
  }
  // ICU failed (out of memory, say): keep the text as it is rather than fail a match.
  out->append(run);
}

}  // namespace

std::size_t decode_utf8_sequence(std::string_view s, char32_t* code_point, std::size_t* prefix) {
  auto b0 = static_cast<unsigned char>(s[0]);
  *prefix = 1;
  if (b0 < 0x80) {
    *code_point = b0;
    return 1;
  }
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  char32_t value;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    value = b0 & 0x0F;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    value = b0 & 0x07;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if (i >= s.size()) return 0;
    auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return 0;
    value = (value << 6) | (b & 0x3F);
    *prefix = i + 1;
  }
  *code_point = value;
  return length;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t code_point;
    std::size_t prefix;
    std::size_t length = decode_utf8_sequence(text.substr(i), &code_point, &prefix);
    if (length != 0) {
      out.push_back(code_point);
      i += length;
    } else {
      // Each byte of a bad sequence stands for itself; the bytes after the
      // first are tried again as the start of a sequence.
      out.push_back(0xDC00 + static_cast<unsigned char>(text[i]));
      ++i;
    }
  }
  return out;
}

std::u32string to_lower(std::u32string_view text) {
  // ICU works on UTF-16, where surrogates (the stand-ins for invalid bytes
  // among them) could pair up or be taken apart; they have no case, so they
  // are kept out of the runs handed to ICU. Neither are they cased or
  // case-ignorable, so cutting the text at them changes no context rule.
  std::u32string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !is_surrogate(text[i]) && text[i] <= 0x10FFFF) continue;
    append_lower(text.substr(start, i - start), &out);
    if (i < text.size()) out.push_back(text[i]);
    start = i + 1;
  }
  return out;
}

std::string restore_escaped_bytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // U+DC80..U+DCFF in the reader's generalised UTF-8: ED B2 80 .. ED B3 BF.
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    if (byte(i) == 0xED && i + 2 < text.size() && (byte(i + 1) == 0xB2 || byte(i + 1) == 0xB3) &&
        (byte(i + 2) & 0xC0) == 0x80) {
      bytes.push_back(static_cast<char>(((byte(i + 1) & 0x01) << 6 | (byte(i + 2) & 0x3F)) | 0x80));
      i += 2;
      continue;
    }
    bytes.push_back(text[i]);
  }
  return bytes;
}

bool is_encoded_surrogate(std::string_view s) {
  return s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xED &&
         static_cast<unsigned char>(s[1]) >= 0xA0 && static_cast<unsigned char>(s[1]) <= 0xBF &&
         static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0xBF;
}

void append_utf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // Surrogates too, in the generalised form that the writers refuse.
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::size_t count_characters(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

bool check_utf8(std::string_view text, std::string* error) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Runs of ASCII are the common case.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t c;
    std::size_t prefix;
    std::string_view rest = text.substr(i);
    std::size_t n = decode_utf8_sequence(rest, &c, &prefix);
    if (n != 0) {
      i += n;
      continue;
    }
    auto first = static_cast<unsigned char>(text[i]);
    const char* reason = "invalid continuation byte";
    if (first < 0xC2 || first > 0xF4) {
      reason = "invalid start byte";
    } else if (i + prefix == text.size()) {
      reason = "unexpected end of data";
    }
    char buffer[160];
    if (prefix == 1) {
      std::snprintf(buffer, sizeof buffer,
                    "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", first, i, reason);
    } else {
      std::snprintf(buffer, sizeof buffer,
                    "'utf-8' codec can't decode bytes in position %zu-%zu: %s", i, i + prefix - 1,
                    reason);
    }
    *error = buffer;
    return false;
  }
  return true;
}

}  // namespace quillmere::core

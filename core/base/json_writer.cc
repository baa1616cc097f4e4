// Writing values as JSON text: the state file's indented form and the
// one-line form of the page's answers.
#include <cstdio>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/base/unicode.h"

namespace quillmere::core {
namespace {

// ---------------------------------------------------------------------------
// Writers

// What a writer does with text that is not valid UTF-8.
enum class Invalid { kRefuse, kReplace, kEscape };

// Appends the JSON text of one value tree to a string the caller owns. write() walks the tree and
// hands member names and string values to write_string(), which treats bad bytes as Invalid says.
// Under kRefuse it ends in refuse(), whose false climbs back through the recursion, leaving in
// *out_ what was written before.
class Writer {
 public:
  Writer(JsonStyle style, Invalid invalid, std::string* out, std::string* error)
      : style_(style), invalid_(invalid), out_(out), error_(error) {}

  bool write(const Json& value, int level);
  bool write_string(std::string_view s);

 private:
  void new_line(int level) {
    out_->push_back('\n');
    out_->append(static_cast<std::size_t>(level) * 4, ' ');
  }
  bool refuse(std::string_view s, std::size_t at);

  JsonStyle style_;
  Invalid invalid_;
  std::string* out_;
  std::string* error_;
};

// level is the depth of the value itself: its children start their lines at level + 1, and its
// closing bracket returns to level.
bool Writer::write(const Json& value, int level) {
  switch (value.type()) {
    case Json::Type::kNull:
      out_->append("null");
      return true;
    case Json::Type::kBool:
      out_->append(value.bool_value() ? "true" : "false");
      return true;
    case Json::Type::kNumber:
      out_->append(value.number_text());
      return true;
    case Json::Type::kString:
      return write_string(value.string_value());
    case Json::Type::kArray: {
      const JsonArray& items = value.array_items();
      // Handled apart because the indented path below would put a line feed between the brackets.
      if (items.empty()) {
        out_->append("[]");
        return true;
      }
      out_->push_back('[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out_->push_back(',');
        if (style_ == JsonStyle::kIndented) {
          new_line(level + 1);
        } else if (i > 0) {
          out_->push_back(' ');
        }
        if (!write(items[i], level + 1)) return false;
      }
      if (style_ == JsonStyle::kIndented) new_line(level);
      out_->push_back(']');
      return true;
    }
    case Json::Type::kObject: {
      const JsonObject& members = value.object_items();
      if (members.empty()) {
        out_->append("{}");
        return true;
      }
      out_->push_back('{');
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out_->push_back(',');
        if (style_ == JsonStyle::kIndented) {
          new_line(level + 1);
        } else if (i > 0) {
          out_->push_back(' ');
        }
        // Names take the same route as string values, so a bad byte in a name also makes a
        // refusing dump fail.
        if (!write_string(members[i].first)) return false;
        out_->append(": ");
        if (!write(members[i].second, level + 1)) return false;
      }
      if (style_ == JsonStyle::kIndented) new_line(level);
      out_->push_back('}');
      return true;
    }
  }
  return true;
}

// Each pass of the loop consumes a run of plain bytes, one sequence or bad unit that starts at
// 0x80 or above, or one character to escape.
bool Writer::write_string(std::string_view s) {
  out_->push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain printable ASCII, by far the most of any path, goes in runs.
    std::size_t run = i;
    while (run < s.size()) {
      auto c = static_cast<unsigned char>(s[run]);
      // 0x7F counts as plain: JSON demands escapes for the quote, the backslash and bytes below
      // 0x20.
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
      ++run;
    }
    if (run > i) {
      out_->append(s, i, run - i);
      i = run;
      continue;
    }
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      char32_t c;
      std::size_t prefix;
      std::size_t n = decode_utf8_sequence(std::string_view(s).substr(i), &c, &prefix);
      if (n == 0) {
        if (invalid_ == Invalid::kRefuse) return refuse(s, i);
        // The decoder rejects an encoded surrogate just as it does a stray byte, so the two are
        // told apart here: the first is one unit of three bytes, the second goes byte by byte.
        bool surrogate = is_encoded_surrogate(std::string_view(s).substr(i));
        if (invalid_ == Invalid::kReplace) {
          // One U+FFFD per unit: a cut-off E2 82 gives two, the surrogate ED A0 80 gives one.
          out_->append("\xEF\xBF\xBD");
        } else {
          // A lone surrogate as its own escape, an invalid byte b as \udc<b>.
          unsigned unit = surrogate
                              ? 0xD000 | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                                    (static_cast<unsigned char>(s[i + 2]) & 0x3F)
                              : 0xDC00 + b;
          // ED A0 80 gives 0xD000 | 0x20 << 6 | 0 = 0xD800, and the byte 0xFF gives 0xDCFF. The
          // unit has four hex digits, so the escape and its terminator take seven chars.
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", unit);
          out_->append(escape);
        }
        i += surrogate ? 3 : 1;
        continue;
      }
      out_->append(s, i, n);
      i += n;
      continue;
    }
    switch (b) {
      case '"':
        out_->append("\\\"");
        break;
      case '\\':
        out_->append("\\\\");
        break;
      case '\b':
        out_->append("\\b");
        break;
      case '\f':
        out_->append("\\f");
        break;
      case '\n':
        out_->append("\\n");
        break;
      case '\r':
        out_->append("\\r");
        break;
      case '\t':
        out_->append("\\t");
        break;
      default:
        if (b < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", b);
          out_->append(escape);
        } else {
          out_->push_back(static_cast<char>(b));
        }
    }
    ++i;
  }
  out_->push_back('"');
  return true;
}

// Describes the characters that cannot be encoded, starting at s[at], the way
// a strict encoder does: an invalid byte b counts as the surrogate U+DC00+b
// (the form a name with such bytes takes in a Python-like system), a lone
// surrogate as itself; a run of them is reported together.
bool Writer::refuse(std::string_view s, std::size_t at) {
  // Counts characters of the output so far, not of s: for an array whose first string is an "a"
  // and then a bad byte, *out_ holds a bracket, a quote and the "a", so the position is 3.
  std::size_t position = count_characters(*out_);
  std::size_t count = 0;
  char32_t first = 0;
  std::size_t i = at;
  while (i < s.size()) {
    char32_t c;
    std::size_t prefix;
    if (static_cast<unsigned char>(s[i]) < 0x80 ||
        decode_utf8_sequence(s.substr(i), &c, &prefix) != 0)
      break;
    char32_t unit;
    if (is_encoded_surrogate(s.substr(i))) {
      unit = 0xD000 | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
             (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      i += 3;
    } else {
      unit = 0xDC00 + static_cast<unsigned char>(s[i]);
      i += 1;
    }
    // The caller stops at a bad unit, so count reaches at least 1 and the end of the reported
    // range cannot fall before its start.
    if (count++ == 0) first = unit;
  }
  if (error_ != nullptr) {
    char buffer[160];
    if (count == 1) {
      std::snprintf(buffer, sizeof buffer,
                    "'utf-8' codec can't encode character '\\u%04x' in position %zu: "
                    "surrogates not allowed",
                    static_cast<unsigned>(first), position);
    } else {
      std::snprintf(buffer, sizeof buffer,
                    "'utf-8' codec can't encode characters in position %zu-%zu: "
                    "surrogates not allowed",
                    position, position + count - 1);
    }
    *error_ = buffer;
  }
  return false;
}

}  // namespace

// Clearing *out first makes the position in an error count from the start of this document. On
// false, *out keeps the text before the bad unit.
bool Json::dump(JsonStyle style, std::string* out, std::string* error) const {
  out->clear();
  return Writer(style, Invalid::kRefuse, out, error).write(*this, 0);
}

// kReplace never reaches refuse(), so the result of write() can be ignored and the error pointer
// may be null.
std::string Json::dump(JsonStyle style) const {
  std::string out;
  Writer(style, Invalid::kReplace, &out, nullptr).write(*this, 0);
  return out;
}

// Appends without clearing, so the text can become part of a larger one; the style has no effect
// on write_string().
void append_json_string(std::string_view text, std::string* out) {
  Writer(JsonStyle::kLine, Invalid::kEscape, out, nullptr).write_string(text);
}

std::string Json::dump_escaping_bytes(JsonStyle style) const {
  std::string out;
  Writer(style, Invalid::kEscape, &out, nullptr).write(*this, 0);
  return out;
}

}  // namespace quillmere::core

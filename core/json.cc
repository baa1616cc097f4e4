/*
 * Turns JSON text into Json values and back, keeping a number's own text beside its double so that
 * it can be written out unchanged. Reading goes through Parser, which first checks the whole text
 * as UTF-8 and then walks it once, with open containers on an explicit stack instead of the call
 * stack. Writing goes through Writer, which recurses over the value and appends to a string the
 * caller owns; its Invalid mode decides whether bytes that are not UTF-8 are refused, replaced or
 * escaped. Both sides share one convention for lone surrogates: the reader stores them as three
 * bytes starting with ED, and the writers recognise that form. The accessors of Json never fail on
 * a wrong type but give a neutral value, except the two mutable ones, which need the right type.
 */
#include "core/json.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <unordered_map>

#include "core/unicode.h"

namespace quillmere::core {
namespace {

// ---------------------------------------------------------------------------
// UTF-8

// The generalised UTF-8 form of a surrogate code point (ED A0..BF 80..BF),
// which the reader makes for a lone surrogate escape.
bool is_encoded_surrogate(std::string_view s) {
  // The length test must come first, as the other tests index up to s[2]. ED followed by A0..BF is
  // what separates U+D800..U+DFFF from the ordinary characters U+D000..U+D7FF, whose second byte
  // is 80..9F.
  return s.size() >= 3 && static_cast<unsigned char>(s[0]) == 0xED &&
         static_cast<unsigned char>(s[1]) >= 0xA0 && static_cast<unsigned char>(s[1]) <= 0xBF &&
         static_cast<unsigned char>(s[2]) >= 0x80 && static_cast<unsigned char>(s[2]) <= 0xBF;
}

// Packs six bits into each continuation byte and the rest into the lead byte. U+00E9 gives C3 A9:
// 0xE9 >> 6 is 3, so C0 | 3, then 80 | 29. The caller must pass at most U+10FFFF, since nothing
// here checks the upper bound.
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

// Characters in valid UTF-8 text: every byte that does not continue a sequence.
std::size_t count_characters(std::string_view s) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx, so masking with C0 leaves 80 for them alone; the
  // comparison adds 1 for each other byte.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Checks that `text` is UTF-8; otherwise describes the first bad bytes the way
// a strict decoder does.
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
    // A result of 0 means that no valid sequence starts here; `prefix` is then taken as the number
    // of bytes to report as bad.
    std::size_t n = decode_utf8_sequence(rest, &c, &prefix);
    if (n != 0) {
      i += n;
      continue;
    }
    auto first = static_cast<unsigned char>(text[i]);
    const char* reason = "invalid continuation byte";
    // C0 and C1 could only start overlong forms, and F5 and above would pass U+10FFFF, so none of
    // them can start a sequence. The test for truncated text comes after this one, so that a bad
    // start byte at the very end is still called a bad start byte.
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
      // The range is inclusive, hence the - 1: two bad bytes from offset 5 are reported as 5-6.
      // Offsets are in bytes here, unlike the character positions in the other parse errors.
      std::snprintf(buffer, sizeof buffer,
                    "'utf-8' codec can't decode bytes in position %zu-%zu: %s", i, i + prefix - 1,
                    reason);
    }
    *error = buffer;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Numbers

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The double that a JSON number text stands for, independent of the C locale
// (a toolkit may have set one with a decimal comma).
double number_text_value(const std::string& text) {
  // These three words are settled before strtod, so the result does not depend on how it spells
  // them.
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  std::string local = text;
  // strtod expects the decimal point of the current locale. Under one with a comma, "1.5" would
  // stop at the dot and give 1, so the dot is swapped in a copy; the text kept in the Json is not
  // touched.
  const char* point = std::localeconv()->decimal_point;
  if (point != nullptr && point[0] != '.' && point[0] != '\0') {
    std::size_t dot = local.find('.');
    if (dot != std::string::npos) local.replace(dot, 1, point);
  }
  // strtod gives ±inf on overflow and 0 on underflow, as wanted.
  return std::strtod(local.c_str(), nullptr);
}

// The shortest text that reads back as `value`, shaped like Python's repr of
// a float: fixed notation for exponents from -4 to 15, otherwise an exponent
// with a sign and at least two digits; never an integer form.
std::string double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  // Without a precision, to_chars gives the fewest digits that read back exactly. The scientific
  // form is only raw material: its digits and exponent are taken apart below and laid out anew.
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
  std::string text;
  if (sci.front() == '-') {
    text = "-";
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus sign, so a '+' is stepped over; otherwise "1e+20"
  // would leave the exponent at 0.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  // For 1234.5 the scientific form is 1.2345e+03, so the digits are 12345, the exponent 3 and the
  // point 4: four digits go before the decimal point.
  int point = exponent + 1;  // digits = 0.DDDD x 10^point
  int count = static_cast<int>(digits.size());
  // These bounds on `point` are the exponents -4 to 15 shifted by one. 0.0001 has point -3 and
  // stays fixed, 0.00001 has point -4 and becomes 1e-05; 1e15 is written out in full, 1e16 becomes
  // 1e+16.
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      text += "0.";
      text.append(static_cast<std::size_t>(-point), '0');
      text += digits;
    } else if (point >= count) {
      // Whole numbers are padded with zeros up to the point: 100.0 has the digit 1 and point 3, so
      // two zeros follow. The ".0" keeps the text from looking like an integer, which is_integer()
      // judges by the text.
      text += digits;
      text.append(static_cast<std::size_t>(point - count), '0');
      text += ".0";
    } else {
      text += digits.substr(0, static_cast<std::size_t>(point));
      text += '.';
      text += digits.substr(static_cast<std::size_t>(point));
    }
  } else {
    // A single digit gets no decimal point, so 1e20 gives 1e+20 while 1.5e20 gives 1.5e+20.
    text += digits[0];
    if (count > 1) {
      text += '.';
      text += digits.substr(1);
    }
    char tail[16];
    std::snprintf(tail, sizeof tail, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    text += tail;
  }
  return text;
}

// 32 bytes are ample: the longest 64-bit value takes 20 characters, sign included. No terminator
// is written, so the string is built from the pointer range.
template <class Integer>
std::string integer_text(Integer value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// ---------------------------------------------------------------------------
// Reader

class Parser {
 public:
  // Keeps only a view, so the text must outlive the parser. The position is never wound back to
  // the start, which makes a parser good for one parse() call.
  explicit Parser(std::string_view text) : s_(text) {}

  Json parse(std::string* error);

 private:
  // An array or object whose elements are being read.
  struct Frame {
    // Owned by the frame until its closing bracket is read; then it is moved out and becomes the
    // value handed to the frame below.
    Json container;
    std::string name;  // the member being read
    // Positions of the members by name, made once an object grows large, so
    // that repeated names stay cheap to find.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  // Returns false so that a reader can end with `return fail(...)`. `at` is a byte offset; parse()
  // turns it into line, column and character once, when the failure reaches it.
  bool fail(std::string message, std::size_t at) {
    message_ = std::move(message);
    at_ = at;
    return false;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // The '\0' given at the end of the text equals none of the characters that callers compare with,
  // so running out of text takes the same error path as a wrong character.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }
  bool starts_with(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }
  void skip_space() {
    while (!at_end() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool read_value(std::vector<Frame>* stack, Json* value);
  bool read_scalar(Json* value);
  bool read_number(Json* value);
  bool read_string(std::string* out);
  bool read_hex4(std::size_t at, char32_t* value) const;
  bool read_member_name(Frame* frame);
  static void add_member(Frame* frame, Json value);

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string message_;
  std::size_t at_ = 0;
};

Json Parser::parse(std::string* error) {
  std::string utf8_error;
  // Must come before the rest: read_string() copies bytes of 80 and above unchecked, and the
  // positions in error messages are right only for valid UTF-8.
  if (!check_utf8(s_, &utf8_error)) {
    if (error != nullptr) *error = utf8_error;
    return Json();
  }
  std::vector<Frame> stack;
  Json value;
  bool ok;
  // A byte order mark is refused, not skipped, and is tested before white space because it only
  // counts at the very start.
  if (starts_with("\xEF\xBB\xBF")) {
    ok = fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
  } else {
    skip_space();
    ok = read_value(&stack, &value);
    if (ok) {
      skip_space();
      // Only one value may stand in the text. "01" ends up here too: read_number() takes the 0
      // alone, and the 1 left over is reported at char 1.
      if (!at_end()) ok = fail("Extra data", pos_);
    }
  }
  if (!ok) {
    if (error != nullptr) {
      std::string_view before = s_.substr(0, at_);
      std::size_t line_start = before.rfind('\n');
      std::size_t line = 1;
      for (char c : before) line += c == '\n';
      std::size_t column = line_start == std::string_view::npos
                               ? count_characters(before) + 1
                               : count_characters(before.substr(line_start + 1)) + 1;
      char buffer[64];
      std::snprintf(buffer, sizeof buffer, ": line %zu column %zu (char %zu)", line, column,
                    count_characters(before));
      *error = message_ + buffer;
    }
    return Json();
  }
  // Clearing the error is how success is told: for_each_entry in the history takes an empty error
  // to mean a parsed line. The returned value cannot tell, since null is also what a failure
  // gives.
  if (error != nullptr) error->clear();
  return value;
}

// Reads one value, containers without recursion: `stack` holds the open ones.
bool Parser::read_value(std::vector<Frame>* stack, Json* result) {
  // The outer loop starts one value, the inner one hands finished values upwards. In "[1,[2]]" the
  // 1 goes into the outer array and the comma leads back here; "[" pushes a second frame, 2 goes
  // into it, and the two closing brackets are then both handled in the inner loop without coming
  // back.
  for (;;) {
    // Start a value at pos_ (after white space).
    Json value;
    char c = peek();
    if (c == '[' || c == '{') {
      // The stack holds the containers already open, so exactly kMaxDepth may be open at once. The
      // test precedes the look for a closing bracket, so an empty container one level too deep is
      // refused as well.
      if (stack->size() >= static_cast<std::size_t>(Json::kMaxDepth)) {
        return fail("Nesting deeper than " + std::to_string(Json::kMaxDepth) + " levels", pos_);
      }
      ++pos_;
      skip_space();
      if (c == '[') {
        // A closing bracket is accepted here only straight after the opening one. After a comma
        // the loop demands another value or name, which is why "[1,]" fails.
        if (peek() != ']') {
          stack->push_back(Frame{Json(JsonArray{}), {}, nullptr});
          continue;
        }
        ++pos_;
        value = Json(JsonArray{});
      } else {
        if (peek() != '}') {
          // The frame has to be pushed first, as the member name is stored in it and waits there
          // until its value is complete, however deeply that value nests.
          stack->push_back(Frame{Json(JsonObject{}), {}, nullptr});
          if (!read_member_name(&stack->back())) return false;
          skip_space();
          continue;
        }
        ++pos_;
        value = Json(JsonObject{});
      }
    } else if (!read_scalar(&value)) {
      return false;
    }

    // Hand the finished value to its container; close containers that end here.
    for (;;) {
      // No open container is left, so this is the outermost value; what follows it in the text is
      // for parse() to judge.
      if (stack->empty()) {
        *result = std::move(value);
        return true;
      }
      Frame& top = stack->back();
      bool is_array = top.container.is_array();
      if (is_array) {
        top.container.array_items_mutable().push_back(std::move(value));
      } else {
        add_member(&top, std::move(value));
      }
      skip_space();
      char close = is_array ? ']' : '}';
      if (peek() == close) {
        ++pos_;
        // The container is moved out before pop_back() destroys its frame; `top` dangles after
        // that and must not be used. The next round treats the container as the finished value.
        value = std::move(top.container);
        stack->pop_back();
        continue;
      }
      if (peek() != ',') return fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_space();
      // An object needs its next name before the outer loop may read a value; an array goes
      // straight on to the value.
      if (!is_array && !read_member_name(&top)) return false;
      skip_space();
      break;
    }
  }
}

bool Parser::read_member_name(Frame* frame) {
  if (peek() != '"') {
    return fail("Expecting property name enclosed in double quotes", pos_);
  }
  // read_string() appends, and add_member() may have moved from this string or left the previous
  // name in it, so it has to be emptied first.
  frame->name.clear();
  if (!read_string(&frame->name)) return false;
  skip_space();
  if (peek() != ':') return fail("Expecting ':' delimiter", pos_);
  ++pos_;
  return true;
}

// A repeated name keeps its first place and takes its last value: {"a": 1, "b": 2, "a": 3} gives a
// = 3, then b = 2.
void Parser::add_member(Frame* frame, Json value) {
  // Up to this many members a plain scan does; beyond it, scanning for each new name would make a
  // large object quadratic to read.
  constexpr std::size_t kIndexFrom = 16;
  JsonObject& members = frame->container.object_items_mutable();
  if (frame->index == nullptr) {
    for (JsonMember& member : members) {
      if (member.first == frame->name) {
        member.second = std::move(value);
        return;
      }
    }
    members.emplace_back(std::move(frame->name), std::move(value));
    // Members grow one at a time, so equality is met exactly once. The new member is already in
    // place and gets indexed with the others.
    if (members.size() == kIndexFrom) {
      frame->index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) frame->index->emplace(members[i].first, i);
    }
    return;
  }
  // members.size() is the position the new member will take, so this must run before emplace_back.
  // The index gets its own copy of the name, which leaves frame->name free to be moved below.
  // Positions stay right because members are never removed or reordered during parsing.
  auto [it, added] = frame->index->try_emplace(frame->name, members.size());
  if (added) {
    members.emplace_back(std::move(frame->name), std::move(value));
  } else {
    members[it->second].second = std::move(value);
  }
}

// Words match in exact case. A letter that starts none of them falls through to read_number(),
// which reports "Expecting value" at the same place; so does a minus sign not followed by
// Infinity, which may start a number.
bool Parser::read_scalar(Json* value) {
  if (at_end()) return fail("Expecting value", pos_);
  switch (s_[pos_]) {
    case '"': {
      std::string text;
      if (!read_string(&text)) return false;
      *value = Json(std::move(text));
      return true;
    }
    case 'n':
      // What follows the word is not looked at. In "nullx" the x is left over, and the caller
      // reports it as extra data or a missing delimiter.
      if (starts_with("null")) {
        pos_ += 4;
        *value = Json();
        return true;
      }
      break;
    case 't':
      if (starts_with("true")) {
        pos_ += 4;
        *value = Json(true);
        return true;
      }
      break;
    case 'f':
      if (starts_with("false")) {
        pos_ += 5;
        *value = Json(false);
        return true;
      }
      break;
    // NaN and the infinities are not standard JSON, but are read because the writers produce these
    // same words for such doubles.
    case 'N':
      if (starts_with("NaN")) {
        pos_ += 3;
        *value = Json::number_from_text("NaN");
        return true;
      }
      break;
    case 'I':
      if (starts_with("Infinity")) {
        pos_ += 8;
        *value = Json::number_from_text("Infinity");
        return true;
      }
      break;
    case '-':
      if (starts_with("-Infinity")) {
        pos_ += 9;
        *value = Json::number_from_text("-Infinity");
        return true;
      }
      break;
    default:
      break;
  }
  return read_number(value);
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? ; a "." or exponent without
// digits is not part of the number (and is then left over as extra data).
bool Parser::read_number(Json* value) {
  std::size_t start = pos_;
  std::size_t i = pos_;
  if (i < s_.size() && s_[i] == '-') ++i;
  // A leading zero stands alone, so "012" is read as 0 with "12" left over.
  if (i < s_.size() && s_[i] == '0') {
    ++i;
  } else if (i < s_.size() && s_[i] >= '1' && s_[i] <= '9') {
    while (i < s_.size() && is_digit(s_[i])) ++i;
  } else {
    return fail("Expecting value", start);
  }
  // Both the point and a digit after it must be there before either is taken; "1." gives 1 and
  // leaves the point.
  if (i + 1 < s_.size() && s_[i] == '.' && is_digit(s_[i + 1])) {
    i += 2;
    while (i < s_.size() && is_digit(s_[i])) ++i;
  }
  if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
    // The exponent is tried with a separate index, and `i` moves only once a digit is found: "1e+"
    // gives 1 and leaves "e+".
    std::size_t j = i + 1;
    if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
    if (j < s_.size() && is_digit(s_[j])) {
      while (j < s_.size() && is_digit(s_[j])) ++j;
      i = j;
    }
  }
  // The exact text goes into the value, so 1.50 or an integer too long for a double is written
  // back as it was read.
  pos_ = i;
  *value = Json::number_from_text(std::string(s_.substr(start, i - start)));
  return true;
}

// Does no bounds check: the caller makes sure that at + 4 is within the text. Each digit shifts
// the earlier ones up four bits, so "00e9" gives 0xE9. `value` is left unset on failure.
bool Parser::read_hex4(std::size_t at, char32_t* value) const {
  char32_t v = 0;
  for (std::size_t i = at; i < at + 4; ++i) {
    char c = s_[i];
    v <<= 4;
    if (c >= '0' && c <= '9') {
      v |= static_cast<char32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<char32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<char32_t>(c - 'A' + 10);
    } else {
      return false;
    }
  }
  *value = v;
  return true;
}

// Reads a string starting at the quotation mark at pos_.
bool Parser::read_string(std::string* out) {
  std::size_t begin = pos_;
  std::size_t i = pos_ + 1;
  for (;;) {
    // Ordinary characters are copied as a run instead of one by one. Bytes of 80 and above pass as
    // they are, the whole text having been checked as UTF-8.
    std::size_t run = i;
    while (i < s_.size() && s_[i] != '"' && s_[i] != '\\' &&
           static_cast<unsigned char>(s_[i]) >= 0x20) {
      ++i;
    }
    out->append(s_.substr(run, i - run));
    // Reported at the opening quotation mark, since the end of the text says little about which
    // string was left open.
    if (i >= s_.size()) return fail("Unterminated string starting at", begin);
    char c = s_[i];
    if (c == '"') {
      pos_ = i + 1;
      return true;
    }
    // The run stops only at a quote, a backslash or a byte below 0x20, so this is a raw control
    // character; even a line feed must be written as an escape.
    if (c != '\\') return fail("Invalid control character at", i);
    if (i + 1 >= s_.size()) return fail("Unterminated string starting at", begin);
    char escape = s_[i + 1];
    if (escape != 'u') {
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out->push_back(escape);
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        default:
          return fail("Invalid \\escape", i);
      }
      i += 2;
      continue;
    }
    // \uXXXX: four hex digits, and there must be room for a closing quote.
    std::size_t u = i + 1;
    char32_t code;
    // With `u` at the letter, the digits are u + 1 to u + 4 and the closing quote can be at u + 5
    // at the earliest. The bounds test must come first, as read_hex4() relies on it.
    if (u + 5 >= s_.size() || !read_hex4(u + 1, &code)) {
      return fail("Invalid \\uXXXX escape", u);
    }
    i = u + 5;
    // i + 6 leaves room for a second escape and a closing quote. With less room the high surrogate
    // is kept alone, and the next round reports the cut-off escape.
    if (code >= 0xD800 && code <= 0xDBFF && i + 6 < s_.size() && s_[i] == '\\' &&
        s_[i + 1] == 'u') {
      char32_t low;
      if (!read_hex4(i + 2, &low)) return fail("Invalid \\uXXXX escape", i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        i += 6;
      }
      // Otherwise the high surrogate stays alone and the next escape is read as usual.
    }
    append_utf8(code, out);
  }
}

// ---------------------------------------------------------------------------
// Writers

// What a writer does with text that is not valid UTF-8.
enum class Invalid { kRefuse, kReplace, kEscape };

class Writer {
 public:
  // Both pointers are borrowed. `out` is appended to, never cleared, and `error` may be null when
  // the caller wants no message.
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

bool Writer::write(const Json& value, int level) {
  switch (value.type()) {
    case Json::Type::kNull:
      out_->append("null");
      return true;
    case Json::Type::kBool:
      out_->append(value.bool_value() ? "true" : "false");
      return true;
    case Json::Type::kNumber:
      // The kept text is written, not the double, so no digits are lost between reading and
      // writing.
      out_->append(value.number_text());
      return true;
    case Json::Type::kString:
      return write_string(value.string_value());
    case Json::Type::kArray: {
      const JsonArray& items = value.array_items();
      if (items.empty()) {
        out_->append("[]");
        return true;
      }
      out_->push_back('[');
      for (std::size_t i = 0; i < items.size(); ++i) {
        // The comma comes before the line break or space, so no line ends in a trailing space.
        if (i > 0) out_->push_back(',');
        if (style_ == JsonStyle::kIndented) {
          new_line(level + 1);
        } else if (i > 0) {
          out_->push_back(' ');
        }
        // Recurses once per nesting level, unlike the reader. A refusal deep inside ends the whole
        // write at once and leaves the part written so far in *out_.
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
        // Names go through the same function as string values, so they are escaped, replaced or
        // refused by the same rules.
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

bool Writer::write_string(std::string_view s) {
  out_->push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain printable ASCII, by far the most of any path, goes in runs.
    std::size_t run = i;
    // Stops at whatever needs a closer look: control characters, non-ASCII bytes, quotes and
    // backslashes. The code after the run therefore meets only those.
    while (run < s.size()) {
      auto c = static_cast<unsigned char>(s[run]);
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
        bool surrogate = is_encoded_surrogate(std::string_view(s).substr(i));
        // One U+FFFD stands for a whole three-byte surrogate, or for a single invalid byte.
        if (invalid_ == Invalid::kReplace) {
          out_->append("\xEF\xBF\xBD");
        } else {
          // A lone surrogate as its own escape, an invalid byte b as \udc<b>.
          unsigned unit = surrogate ? 0xD000 | ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) |
                                          (static_cast<unsigned char>(s[i + 2]) & 0x3F)
                                    : 0xDC00 + b;
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", unit);
          out_->append(escape);
        }
        // An invalid byte moves on by one only, so the byte after it gets its own chance to start
        // a valid character.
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
  // The position is counted in the JSON written so far, not in the string: dumping the two bytes
  // "a" and FF reports position 2, after the opening quote and the a. Counting works because a
  // refusing writer has let only valid UTF-8 into *out_.
  std::size_t position = count_characters(*out_);
  std::size_t count = 0;
  char32_t first = 0;
  std::size_t i = at;
  while (i < s.size()) {
    char32_t c;
    std::size_t prefix;
    if (static_cast<unsigned char>(s[i]) < 0x80 || decode_utf8_sequence(s.substr(i), &c, &prefix) != 0)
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
    // Only the first unit is kept, as the message names the character only when it stands alone; a
    // longer run is given as a range.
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

const Json& null_json() {
  // Made once and never destroyed, so references handed out for missing members stay valid even
  // while other statics are being destroyed at exit.
  static const Json* const value = new Json();
  return *value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Json

Json::Json(int value) : value_(Number{integer_text(value), static_cast<double>(value)}) {}
Json::Json(unsigned value) : value_(Number{integer_text(value), static_cast<double>(value)}) {}
Json::Json(long value) : value_(Number{integer_text(value), static_cast<double>(value)}) {}
// The text is exact even where the double has to round: 9007199254740993 keeps its last digit in
// number_text() but becomes 9007199254740992 in number_value().
Json::Json(unsigned long value) : value_(Number{integer_text(value), static_cast<double>(value)}) {}
Json::Json(long long value) : value_(Number{integer_text(value), static_cast<double>(value)}) {}
Json::Json(unsigned long long value)
    : value_(Number{integer_text(value), static_cast<double>(value)}) {}
// The text always shows that it came from a double: 1.0 is written "1.0" and so does not count as
// an integer.
Json::Json(double value) : value_(Number{double_text(value), value}) {}

// The text is not checked against the number grammar, so it must already be a number as
// read_number() accepts it, or one of the three special words. The double is worked out before the
// text is moved away.
Json Json::number_from_text(std::string text) {
  Json json;
  double value = number_text_value(text);
  json.value_ = Number{std::move(text), value};
  return json;
}

bool Json::bool_value() const {
  const bool* b = std::get_if<bool>(&value_);
  return b != nullptr && *b;
}

double Json::number_value() const {
  const Number* n = std::get_if<Number>(&value_);
  return n != nullptr ? n->value : 0;
}

const std::string& Json::number_text() const {
  static const std::string* const empty = new std::string();
  const Number* n = std::get_if<Number>(&value_);
  return n != nullptr ? n->text : *empty;
}

// Goes by the written form, not the value: "1.0" and "1e3" are not integers. The digit test rules
// out NaN and the infinities, which contain none of the characters searched for at the end.
bool Json::is_integer() const {
  const Number* n = std::get_if<Number>(&value_);
  if (n == nullptr) return false;
  const std::string& t = n->text;
  if (t.empty() || !(is_digit(t[0]) || (t[0] == '-' && t.size() > 1 && is_digit(t[1])))) {
    return false;
  }
  return t.find_first_of(".eE") == std::string::npos;
}

const std::string& Json::string_value() const {
  static const std::string* const empty = new std::string();
  const std::string* s = std::get_if<std::string>(&value_);
  return s != nullptr ? *s : *empty;
}

const JsonArray& Json::array_items() const {
  static const JsonArray* const empty = new JsonArray();
  const JsonArray* a = std::get_if<JsonArray>(&value_);
  return a != nullptr ? *a : *empty;
}

const JsonObject& Json::object_items() const {
  static const JsonObject* const empty = new JsonObject();
  const JsonObject* o = std::get_if<JsonObject>(&value_);
  return o != nullptr ? *o : *empty;
}

// std::get throws std::bad_variant_access when the value is not an array, so check the type first;
// the same holds for objects in the next method.
JsonArray& Json::array_items_mutable() { return std::get<JsonArray>(value_); }

JsonObject& Json::object_items_mutable() { return std::get<JsonObject>(value_); }

// Gives the shared null when the member is missing or this is not an object, so lookups can be
// chained without checks. find() is the way to tell a missing member from one that is null.
const Json& Json::operator[](std::string_view name) const {
  const Json* member = find(name);
  return member != nullptr ? *member : null_json();
}

const Json& Json::operator[](std::size_t index) const {
  const JsonArray* a = std::get_if<JsonArray>(&value_);
  return a != nullptr && index < a->size() ? (*a)[index] : null_json();
}

const Json* Json::find(std::string_view name) const {
  const JsonObject* o = std::get_if<JsonObject>(&value_);
  if (o == nullptr) return nullptr;
  // A linear search, as the index the parser builds for large objects is not kept.
  for (const JsonMember& member : *o) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

Json* Json::find(std::string_view name) {
  // Casting const away is allowed here because this overload is only called on a non-const object.
  return const_cast<Json*>(static_cast<const Json*>(this)->find(name));
}

void Json::set(std::string_view name, Json value) {
  // Whatever this held before is dropped if it was not an object. An existing member then keeps
  // its place, and a new one goes to the end.
  if (!is_object()) value_ = JsonObject{};
  if (Json* member = find(name)) {
    *member = std::move(value);
    return;
  }
  std::get<JsonObject>(value_).emplace_back(std::string(name), std::move(value));
}

bool Json::is_empty_value() const {
  switch (type()) {
    case Type::kNull:
      return true;
    case Type::kBool:
      return !bool_value();
    case Type::kNumber:
      // Minus zero counts as empty; NaN does not, since it compares unequal to 0.
      return number_value() == 0;
    case Type::kString:
      return string_value().empty();
    case Type::kArray:
      return array_items().empty();
    case Type::kObject:
      return object_items().empty();
  }
  return false;
}

bool Json::operator==(const Json& other) const { return value_ == other.value_; }

Json Json::parse(std::string_view text, std::string* error) { return Parser(text).parse(error); }

bool Json::dump(JsonStyle style, std::string* out, std::string* error) const {
  out->clear();
  // When this gives false, *out holds the text up to the refused character and is not valid JSON.
  return Writer(style, Invalid::kRefuse, out, error).write(*this, 0);
}

std::string Json::dump(JsonStyle style) const {
  std::string out;
  // The result can be ignored, as a writer that replaces never refuses; for the same reason no
  // error string is passed.
  Writer(style, Invalid::kReplace, &out, nullptr).write(*this, 0);
  return out;
}

void append_json_string(std::string_view text, std::string* out) {
  // Adds to *out without clearing it, quotation marks included, so a caller can build a larger
  // text piece by piece.
  Writer(JsonStyle::kLine, Invalid::kEscape, out, nullptr).write_string(text);
}

std::string Json::dump_escaping_bytes(JsonStyle style) const {
  std::string out;
  // Line feeds inside strings come out as \n, so in the single-line style the result holds no raw
  // line break; a file of one entry per line depends on that.
  Writer(style, Invalid::kEscape, &out, nullptr).write(*this, 0);
  return out;
}

// The article is part of the text, so that it can be put straight into a sentence.
std::string describe_type(const Json& value) {
  switch (value.type()) {
    case Json::Type::kNull:
      return "null";
    case Json::Type::kBool:
      return "a boolean";
    case Json::Type::kNumber:
      return "a number";
    case Json::Type::kString:
      return "a string";
    case Json::Type::kArray:
      return "an array";
    case Json::Type::kObject:
      return "an object";
  }
  return "a value";
}

}  // namespace quillmere::core

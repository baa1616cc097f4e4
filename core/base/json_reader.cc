// Reading JSON text into values: the state file's format and the page's
// arguments, without recursion.
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/unicode.h"

namespace quillmere::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ---------------------------------------------------------------------------
// Reader

class Parser {
 public:
  // The parser keeps only a view, so the text must outlive it.
  explicit Parser(std::string_view text) : s_(text) {}

  Json parse(std::string* error);

 private:
  // An array or object whose elements are being read.
  struct Frame {
    Json container;
    std::string name;  // the member being read
    // Positions of the members by name, made once an object grows large, so
    // that repeated names stay cheap to find.
    std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
  };

  // Returns false so that callers can report and leave in one statement. The position is a byte
  // offset into the text; parse turns it into line, column and character numbers.
  bool fail(std::string message, std::size_t at) {
    message_ = std::move(message);
    at_ = at;
    return false;
  }
  bool at_end() const { return pos_ >= s_.size(); }
  // The end of the text reads as a NUL character, which matches none of the delimiters the callers
  // compare with, so they need no bounds check of their own. A real NUL byte looks the same;
  // read_scalar tells the two apart with at_end.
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
  // The whole text is checked first, so read_string can copy raw bytes unexamined. This message
  // carries its own position and wins over a syntax error earlier in the text.
  if (!check_utf8(s_, &utf8_error)) {
    if (error != nullptr) *error = utf8_error;
    return Json();
  }
  std::vector<Frame> stack;
  Json value;
  bool ok;
  // The byte-order mark is valid UTF-8 and so passes the check above; it has to be refused by name
  // here.
  if (starts_with("\xEF\xBB\xBF")) {
    ok = fail("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
  } else {
    skip_space();
    ok = read_value(&stack, &value);
    if (ok) {
      skip_space();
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
  if (error != nullptr) error->clear();
  return value;
}

// Reads one value, containers without recursion: `stack` holds the open ones.
bool Parser::read_value(std::vector<Frame>* stack, Json* result) {
  // Each turn reads the start of one value. An opened container that is not empty goes on the
  // stack and the next turn reads its first element; a finished value goes to the inner loop.
  for (;;) {
    // Start a value at pos_ (after white space).
    Json value;
    char c = peek();
    if (c == '[' || c == '{') {
      // This also counts an empty container, though it is not pushed: with kMaxDepth containers
      // open, even "[]" is refused.
      if (stack->size() >= static_cast<std::size_t>(Json::kMaxDepth)) {
        return fail("Nesting deeper than " + std::to_string(Json::kMaxDepth) + " levels", pos_);
      }
      ++pos_;
      skip_space();
      if (c == '[') {
        if (peek() != ']') {
          stack->push_back(Frame{Json(JsonArray{}), {}, nullptr});
          continue;
        }
        ++pos_;
        value = Json(JsonArray{});
      } else {
        if (peek() != '}') {
          stack->push_back(Frame{Json(JsonObject{}), {}, nullptr});
          // An object needs its first name before the value, because add_member later takes the
          // name from the frame.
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
      if (stack->empty()) {
        *result = std::move(value);
        return true;
      }
      // This reference dies with pop_back below, so the container is moved out first and the next
      // turn fetches the new top.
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
        // The closed container becomes the finished value itself and goes round again, so "]]]"
        // closes three levels in this loop.
        value = std::move(top.container);
        stack->pop_back();
        continue;
      }
      if (peek() != ',') return fail("Expecting ',' delimiter", pos_);
      ++pos_;
      skip_space();
      // A name must follow the comma, so {"a":1,} fails here. In [1,] the outer loop fails
      // instead, as "]" starts no value.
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
  // read_string appends, and after a repeated member the old name is still here, so it must be
  // emptied.
  frame->name.clear();
  if (!read_string(&frame->name)) return false;
  skip_space();
  if (peek() != ':') return fail("Expecting ':' delimiter", pos_);
  ++pos_;
  return true;
}

// A repeated name keeps its first place and takes the later value: {"a": 1, "b": 2, "a": 3}
// becomes a=3, b=2. Small objects are searched one by one, larger ones through the index.
void Parser::add_member(Frame* frame, Json value) {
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
    // Members arrive one at a time and a repeated name adds none, so the size meets this number
    // exactly once. Stored positions stay right because members are only appended or replaced in
    // place.
    if (members.size() == kIndexFrom) {
      frame->index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
      for (std::size_t i = 0; i < members.size(); ++i) frame->index->emplace(members[i].first, i);
    }
    return;
  }
  // The size before appending is the position the new member will get. The index copies the name,
  // so it can still be moved into the member below.
  auto [it, added] = frame->index->try_emplace(frame->name, members.size());
  if (added) {
    members.emplace_back(std::move(frame->name), std::move(value));
  } else {
    members[it->second].second = std::move(value);
  }
}

// Words are matched as prefixes: "truex" yields true and leaves "x" for parse to report as extra
// data. A word that does not match, such as "nul", falls through to read_number, which fails with
// "Expecting value" at the same place.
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
  // A leading zero stands alone, so "01" reads as 0 and leaves "1" over.
  if (i < s_.size() && s_[i] == '0') {
    ++i;
  } else if (i < s_.size() && s_[i] >= '1' && s_[i] <= '9') {
    while (i < s_.size() && is_digit(s_[i])) ++i;
  } else {
    return fail("Expecting value", start);
  }
  if (i + 1 < s_.size() && s_[i] == '.' && is_digit(s_[i + 1])) {
    i += 2;
    while (i < s_.size() && is_digit(s_[i])) ++i;
  }
  if (i < s_.size() && (s_[i] == 'e' || s_[i] == 'E')) {
    // The exponent is tried with a second index and accepted only once a digit is seen. For "1e+"
    // the number stays "1" and the rest is left at char 1.
    std::size_t j = i + 1;
    if (j < s_.size() && (s_[j] == '+' || s_[j] == '-')) ++j;
    if (j < s_.size() && is_digit(s_[j])) {
      while (j < s_.size() && is_digit(s_[j])) ++j;
      i = j;
    }
  }
  // The value is made from the exact spelling, so "1E+02" and "-12.50" can be written back
  // unchanged.
  pos_ = i;
  *value = Json::number_from_text(std::string(s_.substr(start, i - start)));
  return true;
}

// The caller must make sure that four bytes exist from this position on. On failure the output is
// left untouched. "20ac" builds up as 0x2, 0x20, 0x20A, 0x20AC.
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
  // Kept so that an unterminated string is reported at its opening quote, not at the end of the
  // text.
  std::size_t begin = pos_;
  std::size_t i = pos_ + 1;
  for (;;) {
    std::size_t run = i;
    // Ordinary bytes are gathered into one append. Without the unsigned cast, bytes from 0x80 up
    // would be negative where char is signed and pass for control characters.
    while (i < s_.size() && s_[i] != '"' && s_[i] != '\\' &&
           static_cast<unsigned char>(s_[i]) >= 0x20) {
      ++i;
    }
    out->append(s_.substr(run, i - run));
    if (i >= s_.size()) return fail("Unterminated string starting at", begin);
    char c = s_[i];
    if (c == '"') {
      pos_ = i + 1;
      return true;
    }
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
    // The length test comes first and keeps read_hex4 inside the text. Both failures are reported
    // at the "u", not at the backslash.
    if (u + 5 >= s_.size() || !read_hex4(u + 1, &code)) {
      return fail("Invalid \\uXXXX escape", u);
    }
    i = u + 5;
    // If the text is too short for a second escape, the next turn of the loop reports it.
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

}  // namespace

// Failure returns a null value, just as the text "null" does, so only the error string tells them
// apart. The error pointer may be null.
Json Json::parse(std::string_view text, std::string* error) { return Parser(text).parse(error); }

}  // namespace quillmere::core

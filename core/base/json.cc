/*
 * Holds a JSON value as a variant and gives access to it by type. A number carries both its text,
 * which decides equality and integer form, and a double worked out from it or given with it.
 * Reading a value as the wrong type yields a shared neutral value, not an error, so lookups can be
 * chained through missing members; only the mutable accessors insist on the type. Member access by
 * name goes through find(), which set() also uses to replace or append.
 */
#include "core/base/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>

// The value type. Reading is in json_reader.cc, writing in json_writer.cc.

namespace quillmere::core {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The double that a JSON number text stands for. from_chars reads the same
// whatever the C locale (a toolkit may have set one with a decimal comma).
double number_text_value(const std::string& text) {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  const char* begin = text.data();
  const char* end = begin + text.size();
  bool negative = begin != end && *begin == '-';
  double value = 0;
  // The sign is left out here and put back at the end, so the range handling below deals with
  // magnitudes only and "-1e999" becomes -Infinity.
  std::errc error = std::from_chars(begin + negative, end, value).ec;
  if (error == std::errc::result_out_of_range) {
    // Beyond the range of a double: an infinity when the number is large, a
    // zero when it is small, as a reader of JSON numbers expects.
    std::string_view digits(begin + negative, static_cast<std::size_t>(end - begin - negative));
    std::size_t e = digits.find_first_of("eE");
    long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view power = digits.substr(e + 1);
      // from_chars takes a minus sign but refuses a plus.
      if (!power.empty() && power.front() == '+') power.remove_prefix(1);
      // An exponent too long for a long is replaced by half the limit, so that adding the
      // magnitude below cannot overflow.
      if (std::from_chars(power.data(), power.data() + power.size(), exponent).ec != std::errc()) {
        exponent = power.starts_with('-') ? std::numeric_limits<long>::min() / 2
                                          : std::numeric_limits<long>::max() / 2;
      }
      digits = digits.substr(0, e);
    }
    // Where the first significant digit stands relative to the point.
    std::size_t point = digits.find('.');
    std::string_view whole = digits.substr(0, point);
    std::size_t first = whole.find_first_not_of('0');
    // The power of ten just above the digits. "123e400" has magnitude 3, and 3 + 400 is positive,
    // so infinity; "0.001e-400" has -2, and -2 - 400 is negative, so zero.
    long magnitude = 0;
    if (first != std::string_view::npos) {
      magnitude = static_cast<long>(whole.size() - first);
    } else if (point != std::string_view::npos) {
      std::string_view fraction = digits.substr(point + 1);
      std::size_t nonzero = fraction.find_first_not_of('0');
      magnitude = nonzero == std::string_view::npos ? 0 : -static_cast<long>(nonzero);
    }
    value = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

// The shortest text that reads back as `value`, shaped like Python's repr of
// a float: fixed notation for exponents from -4 to 15, otherwise an exponent
// with a sign and at least two digits; never an integer form.
std::string double_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  // Without a precision, to_chars gives the fewest digits that read back the same. 1234.5 comes as
  // "1.2345e+03": digits "12345", exponent 3, point 4, hence "1234.5".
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
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exponent);
  int point = exponent + 1;  // digits = 0.DDDD x 10^point
  int count = static_cast<int>(digits.size());
  // At the edges, 0.0001 has point -3 and 1e15 has point 16, both fixed; 0.00001 with point -4 and
  // 1e16 with point 17 take an exponent.
  if (point > -4 && point <= 16) {
    if (point <= 0) {
      text += "0.";
      // For 0.0001 this adds three zeros before the digit "1".
      text.append(static_cast<std::size_t>(-point), '0');
      text += digits;
    } else if (point >= count) {
      text += digits;
      // 1500.0 has digits "15" and point 4, so two zeros follow, then ".0" to keep it a
      // non-integer.
      text.append(static_cast<std::size_t>(point - count), '0');
      text += ".0";
    } else {
      text += digits.substr(0, static_cast<std::size_t>(point));
      text += '.';
      text += digits.substr(static_cast<std::size_t>(point));
    }
  } else {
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

// The longest 64-bit integers take 20 characters, so the buffer has room. to_chars writes no
// terminator, hence the end pointer.
template <class Integer>
std::string integer_text(Integer value) {
  char buffer[32];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// Never deleted, so references to it stay valid even while statics are destroyed at exit. The
// shared empty values below work the same way.
const Json& null_json() {
  static const Json* const value = new Json();
  return *value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Json

Json::Json(int value) : value_(Number{integer_text(value), static_cast<double>(value)}) {}
Json::Json(unsigned value) : value_(Number{integer_text(value), static_cast<double>(value)}) {}
Json::Json(long value) : value_(Number{integer_text(value), static_cast<double>(value)}) {}
Json::Json(unsigned long value) : value_(Number{integer_text(value), static_cast<double>(value)}) {}
// The text keeps all digits where the double rounds: 9007199254740993 has the value
// 9007199254740992.
Json::Json(long long value) : value_(Number{integer_text(value), static_cast<double>(value)}) {}
Json::Json(unsigned long long value)
    : value_(Number{integer_text(value), static_cast<double>(value)}) {}
Json::Json(double value) : value_(Number{double_text(value), value}) {}

Json Json::number_from_text(std::string text) {
  Json json;
  // Must come before the text is moved into the number.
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

bool Json::is_integer() const {
  const Number* n = std::get_if<Number>(&value_);
  if (n == nullptr) return false;
  const std::string& t = n->text;
  // Turns away the bare words, "-Infinity" by its second character. "1e3" passes here but fails
  // the test below, although its value is whole.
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

// std::get throws std::bad_variant_access when the value has another type.
JsonArray& Json::array_items_mutable() { return std::get<JsonArray>(value_); }

JsonObject& Json::object_items_mutable() { return std::get<JsonObject>(value_); }

// An absent member and one that is null look the same here; find() tells them apart.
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
  // A linear search in insertion order, so its cost grows with the number of members.
  for (const JsonMember& member : *o) {
    if (member.first == name) return &member.second;
  }
  return nullptr;
}

Json* Json::find(std::string_view name) {
  return const_cast<Json*>(static_cast<const Json*>(this)->find(name));
}

void Json::set(std::string_view name, Json value) {
  if (!is_object()) value_ = JsonObject{};
  if (Json* member = find(name)) {
    *member = std::move(value);
    return;
  }
  // Appending may move the members, so references and pointers into this object do not outlast it.
  std::get<JsonObject>(value_).emplace_back(std::string(name), std::move(value));
}

bool Json::is_empty_value() const {
  switch (type()) {
    case Type::kNull:
      return true;
    case Type::kBool:
      return !bool_value();
    case Type::kNumber:
      // Compares the double, so "-0.0" and an underflowing "1e-999" are empty too, while NaN is
      // not.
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

// Numbers compare by text, so 1 and 1.0 differ and NaN equals NaN.
bool Json::operator==(const Json& other) const { return value_ == other.value_; }

// Goes by the stored type, so NaN and Infinity are "a number" as well.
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

// JSON values, and the reader and writers for the state file and the page.
//
// The value type follows json11's interface, with storage of our own for two
// reasons that the state file needs:
//  - objects keep their members in insertion order (a vector of name/value
//    pairs), so members that the back end does not know survive a load and a
//    save unchanged and in place;
//  - numbers keep their source text, so an integer of any length is written
//    back digit for digit, and NaN, Infinity and -Infinity round-trip as the
//    bare words that reading accepts.
// Strings hold UTF-8 bytes. A lone surrogate escape ("\ud800") is kept in its
// generalised UTF-8 form; the writers refuse it, like any other invalid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillmere::core {

class Json;
using JsonArray = std::vector<Json>;
using JsonMember = std::pair<std::string, Json>;
using JsonObject = std::vector<JsonMember>;

// How a value is written.
enum class JsonStyle {
  // The state file: 4 spaces per level, one element or member per line,
  // "[]" and "{}" for empty containers, no final line break.
  kIndented,
  // One line: ", " between elements and members, ": " after member names.
  kLine,
};

class Json {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  Json() noexcept = default;  // null
  Json(std::nullptr_t) noexcept {}
  Json(bool value) : value_(value) {}
  Json(int value);
  Json(unsigned value);
  Json(long value);
  Json(unsigned long value);
  Json(long long value);
  Json(unsigned long long value);
  // Written in the shortest form that reads back the same, with a ".0" or an
  // exponent so that it stays a non-integer ("1.0", "1e+16", "0.0001").
  Json(double value);
  Json(std::string value) : value_(std::move(value)) {}
  Json(std::string_view value) : value_(std::string(value)) {}
  Json(const char* value) : value_(std::string(value)) {}
  Json(JsonArray values) : value_(std::move(values)) {}
  Json(JsonObject members) : value_(std::move(members)) {}
  // Any constructor from another pointer type would be a bug (it would become a bool).
  Json(const void*) = delete;

  // A number from its JSON text, kept as given ("12", "-0.5e3", "NaN", "-Infinity").
  // The caller guarantees that the text is a valid JSON number or one of the bare words.
  static Json number_from_text(std::string text);

  Type type() const { return static_cast<Type>(value_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // Accessors with neutral defaults for values of another type.
  bool bool_value() const;                 // false unless a true boolean
  double number_value() const;             // 0 unless a number; NaN and ±inf for the bare words
  const std::string& number_text() const;  // "" unless a number
  // True for a number written without fraction or exponent (an integer of any length).
  bool is_integer() const;
  const std::string& string_value() const;  // "" unless a string
  const JsonArray& array_items() const;     // empty unless an array
  const JsonObject& object_items() const;   // empty unless an object

  // Mutable access; the value must already have that type.
  JsonArray& array_items_mutable();
  JsonObject& object_items_mutable();

  // Object members by name: the member, or null when absent or not an object.
  const Json& operator[](std::string_view name) const;
  // Array elements by index: the element, or null when out of range or not an array.
  const Json& operator[](std::size_t index) const;
  // The member's value, or nullptr when absent or this is not an object.
  const Json* find(std::string_view name) const;
  Json* find(std::string_view name);
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Replaces a member's value in its place, or appends it as the last member.
  // Turns a non-object into an empty object first.
  void set(std::string_view name, Json value);

  // The "empty value" test: null, false, any number equal to 0, "", [] and {}.
  bool is_empty_value() const;
  // Python's truth: everything that is not an empty value (NaN counts as true).
  bool is_truthy() const { return !is_empty_value(); }

  // Structural equality; numbers compare by their text, objects by members in order.
  bool operator==(const Json& other) const;

  // Reads one JSON value as the state file format says: white space around it,
  // NaN/Infinity/-Infinity as numbers, no byte-order mark, valid UTF-8 only,
  // no unescaped control characters in strings, nothing after the value, and
  // a repeated member takes the later value in the place of the first. Nesting
  // deeper than kMaxDepth fails. On failure returns null and sets *error to a
  // description with the position, e.g. "Expecting value: line 1 column 1 (char 0)"
  // (positions count characters, not bytes); on success clears *error.
  // Uses no recursion, so hostile nesting cannot exhaust the stack.
  static Json parse(std::string_view text, std::string* error);
  static constexpr int kMaxDepth = 1000;

  // Writes the value. Returns false with *error set when a string (or member
  // name) is not valid UTF-8 (a lone surrogate included), e.g. "'utf-8' codec
  // can't encode character '\ud800' in position 7: surrogates not allowed";
  // *out is then unspecified.
  bool dump(JsonStyle style, std::string* out, std::string* error) const;
  // As above for values known to be valid; invalid UTF-8 is written as U+FFFD.
  std::string dump(JsonStyle style = JsonStyle::kLine) const;
  // As above, but an invalid byte b is written as the escape \udc<b> (a lone
  // surrogate as its own escape), so that a name that is not UTF-8 comes
  // back byte for byte through restore_escaped_bytes() once read again.
  std::string dump_escaping_bytes(JsonStyle style = JsonStyle::kLine) const;

 private:
  struct Number {
    std::string text;
    double value = 0;  // read once from the text
    bool operator==(const Number& other) const { return text == other.text; }
  };
  std::variant<std::nullptr_t, bool, Number, std::string, JsonArray, JsonObject> value_;
};

// Appends `text` as a JSON string, as dump_escaping_bytes() writes strings.
void append_json_string(std::string_view text, std::string* out);

// A value's type as a message names it: "null", "a boolean", "a number",
// "a string", "an array" or "an object".
std::string describe_type(const Json& value);

}  // namespace quillmere::core

/*
 * Checks Json from both ends: text read into values or refused with an exact message, values
 * written out as exact bytes, and the accessors, set and comparison in between. Many tests run a
 * table of cases through one loop and label a failure with the case's name or text. Accepted text
 * is largely judged by writing the value back, so a change to the writer can make reading tests
 * fail as well. Messages are compared whole, positions included. One test switches the numeric
 * locale of the process and has to put it back.
 */
#include "core/base/json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

std::string repeat(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// ---------------------------------------------------------------------------
// Reading

TEST(JsonParse, AcceptsEachKindOfValue) {
  // The value is judged only by its one-line form, which shows kind, member order and number
  // spelling together. It differs from the input where the writer has its own spelling: white
  // space, "\/" and escapes of printable characters.
  struct Case {
    const char* name;
    std::string text;
    std::string line;  // the value written back on one line
  };
  const Case kCases[] = {
      {"null", "null", "null"},
      {"true", "true", "true"},
      {"false with white space around", " \t\r\n false \n", "false"},
      {"zero", "0", "0"},
      {"negative zero", "-0", "-0"},
      {"fraction", "-12.50", "-12.50"},
      {"exponent", "1E+02", "1E+02"},
      {"small exponent", "2.5e-3", "2.5e-3"},
      {"25-digit integer", "1234567890123456789012345", "1234567890123456789012345"},
      {"NaN", "NaN", "NaN"},
      {"Infinity", "Infinity", "Infinity"},
      {"-Infinity", "-Infinity", "-Infinity"},
      {"overflowing number keeps its text", "1E400", "1E400"},
      {"empty string", "\"\"", "\"\""},
      {"simple escapes", R"("\" \\ \/ \b \f \n \r \t")", R"("\" \\ / \b \f \n \r \t")"},
      {"unicode escapes", R"("\u0041\u00e9\u00E9\u20ac")", "\"A\xC3\xA9\xC3\xA9\xE2\x82\xAC\""},
      {"surrogate pair escape", R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"upper-case surrogate pair", R"("\uD834\uDD1E")", "\"\xF0\x9D\x84\x9E\""},
      {"escaped control characters", R"("\u0000\u001f")", R"("\u0000\u001f")"},
      {"raw UTF-8 and DEL", "\"\xC3\xBC\x7F\xE2\x80\xA8\xF0\x9F\x98\x80\"",
       "\"\xC3\xBC\x7F\xE2\x80\xA8\xF0\x9F\x98\x80\""},
      {"empty containers", "[ [ ] , { } ]", "[[], {}]"},
      {"nested", R"({"a": [1, {"b": null}], "c": {}})", R"({"a": [1, {"b": null}], "c": {}})"},
      {"members keep their order", R"({"z": 1, "a": 2, "m": 3})", R"({"z": 1, "a": 2, "m": 3})"},
      {"repeated member: later value, first place", R"({"a": 1, "b": 2, "a": 3})",
       R"({"a": 3, "b": 2})"},
      {"repeated member in a large object",
       "{" +
           [] {
             // Forty members take the object past the sixteen at which the reader starts its name
             // index. The two repeats then cover both ways into that index: k3 is entered when it
             // is built, k39 is added afterwards.
             std::string members;
             for (int i = 0; i < 40; ++i)
               members += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
             return members;
           }() +
           "\"k3\": \"again\", \"k39\": true}",
       "{" +
           [] {
             // Each name is expected once, in its first place, with the later value for k3 and
             // k39. The comma goes before each member but the first, as nothing follows the last
             // one here.
             std::string members;
             for (int i = 0; i < 40; ++i) {
               if (i > 0) members += ", ";
               members += "\"k" + std::to_string(i) + "\": ";
               members += i == 3 ? "\"again\"" : i == 39 ? "true" : std::to_string(i);
             }
             return members;
           }() +
           "}"},
      {"member names with escapes", R"({"a\nb": 1, "a\u000ab": 2})", R"({"a\nb": 2})"},
      {"NUL byte escaped inside a string", R"(["a\u0000b"])", R"(["a\u0000b"])"},
  };
  for (const Case& c : kCases) {
    // Starting from a non-empty text shows that a successful parse clears the error.
    std::string error = "stale";
    Json value = Json::parse(c.text, &error);
    EXPECT_EQ(error, "") << c.name;
    EXPECT_EQ(value.dump(JsonStyle::kLine), c.line) << c.name;
  }
}

// Lines and columns count from 1 and chars from 0. Faults in the UTF-8 itself have another form,
// with byte positions and no line or column.
TEST(JsonParse, RejectsWithPositionedMessages) {
  struct Case {
    const char* name;
    // A std::string rather than a pointer, because the case with a raw NUL byte needs an explicit
    // length; a C string would end at that byte.
    std::string text;
    std::string error;
  };
  const Case kCases[] = {
      {"empty text", "", "Expecting value: line 1 column 1 (char 0)"},
      {"only white space", " \n ", "Expecting value: line 2 column 2 (char 3)"},
      {"byte-order mark", "\xEF\xBB\xBF{}",
       "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"invalid start byte", "[\"a\xFF\"]",
       "'utf-8' codec can't decode byte 0xff in position 3: invalid start byte"},
      {"truncated sequence inside a string", "\"\xE2\x82\" ",
       "'utf-8' codec can't decode bytes in position 1-2: invalid continuation byte"},
      {"truncated sequence at the end", "1 \xF0\x9F\x98",
       "'utf-8' codec can't decode bytes in position 2-4: unexpected end of data"},
      {"encoded surrogate", "\"\xED\xA0\x80\"",
       "'utf-8' codec can't decode byte 0xed in position 1: invalid continuation byte"},
      {"overlong encoding", "\"\xC0\xAF\"",
       "'utf-8' codec can't decode byte 0xc0 in position 1: invalid start byte"},
      {"invalid UTF-8 after the value", "{} \x80",
       "'utf-8' codec can't decode byte 0x80 in position 3: invalid start byte"},
      {"raw tab in a string", "\"a\tb\"", "Invalid control character at: line 1 column 3 (char 2)"},
      {"raw line feed in a string", "[\"a\nb\"]",
       "Invalid control character at: line 1 column 4 (char 3)"},
      {"raw NUL in a string", std::string("\"a\0\"", 4),
       "Invalid control character at: line 1 column 3 (char 2)"},
      {"trailing value", "1 2", "Extra data: line 1 column 3 (char 2)"},
      {"trailing word", "truex", "Extra data: line 1 column 5 (char 4)"},
      {"trailing data on a later line", "[1]\n x", "Extra data: line 2 column 2 (char 5)"},
      {"positions count characters", "\"\xC3\xBC\xC3\xBC\" x",
       "Extra data: line 1 column 6 (char 5)"},
      {"leading zero", "01", "Extra data: line 1 column 2 (char 1)"},
      {"point without digits", "1.", "Extra data: line 1 column 2 (char 1)"},
      {"exponent without digits", "1e+", "Extra data: line 1 column 2 (char 1)"},
      {"lone minus", "-", "Expecting value: line 1 column 1 (char 0)"},
      {"plus sign", "+1", "Expecting value: line 1 column 1 (char 0)"},
      {"fraction without integer part", ".5", "Expecting value: line 1 column 1 (char 0)"},
      {"-NaN", "-NaN", "Expecting value: line 1 column 1 (char 0)"},
      {"lower-case nan", "nan", "Expecting value: line 1 column 1 (char 0)"},
      {"truncated word", "nul", "Expecting value: line 1 column 1 (char 0)"},
      {"single quotes", "'a'", "Expecting value: line 1 column 1 (char 0)"},
      {"unclosed array", "[", "Expecting value: line 1 column 2 (char 1)"},
      {"trailing comma in array", "[1,]", "Expecting value: line 1 column 4 (char 3)"},
      {"missing comma", "[1 2]", "Expecting ',' delimiter: line 1 column 4 (char 3)"},
      {"unclosed object", "{",
       "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"trailing comma in object", "{\"a\":1,}",
       "Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"unquoted name", "{a:1}",
       "Expecting property name enclosed in double quotes: line 1 column 2 (char 1)"},
      {"missing colon", "{\"a\" 1}", "Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"missing member value", "{\"a\":", "Expecting value: line 1 column 6 (char 5)"},
      {"missing comma after member", "{\"a\":1",
       "Expecting ',' delimiter: line 1 column 7 (char 6)"},
      {"unterminated string", "\"abc", "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"backslash at the end", "\"a\\",
       "Unterminated string starting at: line 1 column 1 (char 0)"},
      {"unknown escape", "\"\\x\"", "Invalid \\escape: line 1 column 2 (char 1)"},
      {"short unicode escape", "\"\\u12\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"bad hex digit", "\"\\u12g4\"", "Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"bad second half of a pair", "\"\\ud800\\u12g4\"",
       "Invalid \\uXXXX escape: line 1 column 9 (char 8)"},
      {"nesting one level too deep", repeat("[", 1001) + repeat("]", 1001),
       "Nesting deeper than 1000 levels: line 1 column 1001 (char 1000)"},
      {"deep objects", repeat("{\"a\":", 1001) + "1" + repeat("}", 1001),
       "Nesting deeper than 1000 levels: line 1 column 5001 (char 5000)"},
      {"hostile nesting", repeat("[", 1000000),
       "Nesting deeper than 1000 levels: line 1 column 1001 (char 1000)"},
  };
  for (const Case& c : kCases) {
    std::string error;
    Json value = Json::parse(c.text, &error);
    EXPECT_EQ(error, c.error) << c.name;
    // A failed parse must not hand out the part that was read before the error.
    EXPECT_TRUE(value.is_null()) << c.name;
  }
}

// A number has two sides: number_text is the spelling as read, number_value the double it stands
// for. Whether it is an integer depends on the spelling: "1.0" and "1e2" are not, while a
// 401-digit number is, though its double is infinite.
TEST(JsonParse, NumbersKeepTextAndValue) {
  struct Case {
    const char* text;
    double value;
    bool integer;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // 10 to the power 400 is beyond the largest double, about 1.8e308, and the number below it, 10
  // to the power -401, is under the smallest, about 5e-324. The table keeps pointers into both
  // strings, so they must outlive it.
  const std::string big = "1" + std::string(400, '0');
  const std::string tiny = "0." + std::string(400, '0') + "1";
  // Digits and exponent have to be weighed together: 123.4e307 is 1.234e309 and overflows,
  // 0.001e312 is 1e309 and does too, and 0.0000000001e-320 is 1e-330 and becomes zero. The
  // exponents with many digits must end the same way, as infinity or zero.
  const Case kCases[] = {
      {big.c_str(), inf, true},
      {tiny.c_str(), 0, false},
      {"0", 0, true},
      {"-0", 0, true},
      {"42", 42, true},
      {"1234567890123456789012345", 1234567890123456789012345.0, true},
      {"1.5", 1.5, false},
      {"1.0", 1, false},
      {"1e2", 100, false},
      {"-2.5E-1", -0.25, false},
      {"1E400", inf, false},
      {"-1e400", -inf, false},
      {"1e-400", 0, false},
      {"-1e-400", 0, false},
      {"0.0000000001e-320", 0, false},
      {"123.4e307", inf, false},
      {"0.001e312", inf, false},
      {"1e99999999999999999999", inf, false},
      {"1e-99999999999999999999", 0, false},
      {"Infinity", inf, false},
      {"-Infinity", -inf, false},
  };
  for (const Case& c : kCases) {
    std::string error;
    Json value = Json::parse(c.text, &error);
    ASSERT_TRUE(value.is_number()) << c.text << ": " << error;
    EXPECT_EQ(value.number_text(), c.text) << c.text;
    // The comparison is exact. Negative zero equals zero, which is why "-0" and "-1e-400" can be
    // listed with 0.
    EXPECT_EQ(value.number_value(), c.value) << c.text;
    EXPECT_EQ(value.is_integer(), c.integer) << c.text;
  }
  // NaN does not equal itself as a double, so it cannot go through the table's comparison.
  EXPECT_TRUE(std::isnan(Json::parse("NaN", nullptr).number_value()));
  EXPECT_FALSE(Json::parse("NaN", nullptr).is_integer());
}

// A toolkit may switch the C library to the user's locale, whose decimal
// separator can be a comma; number values must not change with it.
TEST(JsonParse, NumberValueIgnoresTheDecimalCommaOfALocale) {
  // A null locale only asks for the current setting. The answer is copied because later setlocale
  // calls may overwrite the returned text.
  std::string restore = std::setlocale(LC_NUMERIC, nullptr);
  bool have = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr ||
              std::setlocale(LC_NUMERIC, "de_DE") != nullptr;
  test::TempTree tree;
  if (!have) {
    // Make a locale that has only a decimal comma (glibc reads it from LOCPATH).
    tree.file("comma.src", 0,
              "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\ngrouping -1\n"
              "END LC_NUMERIC\n");
    // Only LC_NUMERIC is defined, and -c lets localedef write its output in spite of warnings. The
    // paths are quoted for the shell, and the output is thrown away.
    std::string command = "localedef -c -i '" + tree.path("comma.src") + "' -f ANSI_X3.4-1968 '" +
                          tree.path("comma") + "' >/dev/null 2>&1";
    // The exit status decides nothing; whether setlocale can load the result does.
    [[maybe_unused]] int status = std::system(command.c_str());
    // The old value is copied before setenv can invalidate the pointer. Later the pointer is only
    // compared with null, to tell an unset variable from an empty one.
    const char* saved_path = std::getenv("LOCPATH");
    std::string saved = saved_path != nullptr ? saved_path : "";
    // The variable has to be in place while setlocale looks for the locale. It is put back right
    // after, and the loaded locale stays in force.
    setenv("LOCPATH", tree.root().c_str(), 1);
    have = std::setlocale(LC_NUMERIC, "comma") != nullptr;
    if (saved_path != nullptr) {
      setenv("LOCPATH", saved.c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
  }
  // A failed setlocale leaves the locale as it was, so there is nothing to restore before
  // skipping.
  if (!have) GTEST_SKIP() << "no locale with a decimal comma is installed and localedef made none";
  // Copied while the comma locale is active, to prove below that the numbers were really read
  // under it.
  std::string point = std::localeconv()->decimal_point;
  double value = Json::parse("2.5", nullptr).number_value();
  double big = Json::parse("-1.25e3", nullptr).number_value();
  // The locale is put back before the checks, so that they and later tests run under the original
  // one.
  std::setlocale(LC_NUMERIC, restore.c_str());
  EXPECT_EQ(point, ",");
  // A conversion that followed the locale, as strtod does, would stop at the point and give 2.
  EXPECT_EQ(value, 2.5);
  EXPECT_EQ(big, -1250);
}

// The reader accepts half a surrogate pair when it is written as an escape and holds it as three
// bytes. The same bytes raw in the input are refused, as the rejection table shows. Such a value
// can therefore be read, yet the strict writer must turn it down.
TEST(JsonParse, LoneSurrogateEscapesAreKeptAndRefusedByTheWriter) {
  struct Case {
    const char* name;
    const char* text;
    std::string bytes;  // the string as held
    std::string error;  // of the strict writer, one-line form
  };
  const Case kCases[] = {
      {"high alone", R"("a\ud800")", "a\xED\xA0\x80",
       "'utf-8' codec can't encode character '\\ud800' in position 2: surrogates not allowed"},
      {"low alone", R"("\udc00b")",
       "\xED\xB0\x80"
       "b",
       "'utf-8' codec can't encode character '\\udc00' in position 1: surrogates not allowed"},
      {"high before a non-surrogate escape", R"("\ud800\u0041")",
       "\xED\xA0\x80"
       "A",
       "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed"},
      {"two in the wrong order", R"("xy\udc00\ud800")", "xy\xED\xB0\x80\xED\xA0\x80",
       "'utf-8' codec can't encode characters in position 3-4: surrogates not allowed"},
      {"high at the very end", R"("\ud800")", "\xED\xA0\x80",
       "'utf-8' codec can't encode character '\\ud800' in position 1: surrogates not allowed"},
  };
  for (const Case& c : kCases) {
    std::string error;
    Json value = Json::parse(c.text, &error);
    ASSERT_EQ(error, "") << c.name;
    EXPECT_EQ(value.string_value(), c.bytes) << c.name;
    std::string out;
    EXPECT_FALSE(value.dump(JsonStyle::kLine, &out, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    // The forgiving writer puts one replacement character in its place.
    EXPECT_NE(value.dump().find("\xEF\xBF\xBD"), std::string::npos) << c.name;
  }
}

TEST(JsonParse, DepthLimitValuesCopyCompareWriteAndDestroy) {
  // This is exactly the deepest nesting the reader accepts, one level less than the rejected case.
  // Copying, comparing, writing and, at the end of the test, destroying the values must all cope
  // with it.
  std::string text = repeat("[", Json::kMaxDepth) + repeat("]", Json::kMaxDepth);
  std::string error;
  Json value = Json::parse(text, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(value.dump(), text);
  Json copy = value;
  EXPECT_TRUE(copy == value);
  std::string indented;
  ASSERT_TRUE(copy.dump(JsonStyle::kIndented, &indented, &error));
  // Reading back the indented form must give the same value, since white space between tokens is
  // not kept.
  EXPECT_TRUE(Json::parse(indented, &error) == value);

  // One wrapper fewer than the limit, because the innermost {} counts as a level too.
  std::string objects =
      repeat("{\"a\": ", Json::kMaxDepth - 1) + "{}" + repeat("}", Json::kMaxDepth - 1);
  Json nested = Json::parse(objects, &error);
  ASSERT_EQ(error, "");
  EXPECT_EQ(nested.dump(), objects);
}

// ---------------------------------------------------------------------------
// Writing

Json sample() {
  // Mixes nested, empty and flat containers with several kinds of scalar. The exact bytes of both
  // written forms are spelled out in the next test, so a change here needs a change there.
  return Json(JsonObject{
      {"folders", JsonArray{Json(JsonObject{{"path", "/Users/a/Downloads"},
                                            {"rules", JsonArray{"Old", "Big"}},
                                            {"backgroundActive", true}})}},
      {"rules", JsonArray{}},
      {"meta", JsonObject{}},
      {"n", JsonArray{Json(1), Json(2.5), Json(), Json(false)}},
  });
}

// The indented form uses four spaces a level and the line form a space after each comma; both put
// a space after the colon. Empty containers stay [] and {} in either form.
TEST(JsonDump, ExactBytesOfBothForms) {
  struct Case {
    const char* name;
    Json value;
    std::string indented;
    std::string line;
  };
  const Case kCases[] = {
      {"null", Json(), "null", "null"},
      {"empty array", Json(JsonArray{}), "[]", "[]"},
      {"empty object", Json(JsonObject{}), "{}", "{}"},
      {"flat array", Json(JsonArray{1, "a", true}), "[\n    1,\n    \"a\",\n    true\n]",
       "[1, \"a\", true]"},
      {"nested document", sample(),
       "{\n"
       "    \"folders\": [\n"
       "        {\n"
       "            \"path\": \"/Users/a/Downloads\",\n"
       "            \"rules\": [\n"
       "                \"Old\",\n"
       "                \"Big\"\n"
       "            ],\n"
       "            \"backgroundActive\": true\n"
       "        }\n"
       "    ],\n"
       "    \"rules\": [],\n"
       "    \"meta\": {},\n"
       "    \"n\": [\n"
       "        1,\n"
       "        2.5,\n"
       "        null,\n"
       "        false\n"
       "    ]\n"
       "}",
       R"({"folders": [{"path": "/Users/a/Downloads", "rules": ["Old", "Big"], "backgroundActive": true}], )"
       R"("rules": [], "meta": {}, "n": [1, 2.5, null, false]})"},
      {"empty containers nested", Json(JsonArray{JsonArray{}, JsonObject{{"x", JsonArray{}}}}),
       "[\n    [],\n    {\n        \"x\": []\n    }\n]", R"([[], {"x": []}])"},
      {"escapes in names and values", Json(JsonObject{{"q\"b\\", "\b\f\n\r\t"}}),
       "{\n    \"q\\\"b\\\\\": \"\\b\\f\\n\\r\\t\"\n}", R"({"q\"b\\": "\b\f\n\r\t"})"},
      {"other control characters in lower-case hex", Json(std::string("\x00\x01\x1b\x1f", 4)),
       R"("\u0000\u0001\u001b\u001f")", R"("\u0000\u0001\u001b\u001f")"},
      {"solidus, DEL, U+2028, U+2029 as they are", Json("/\x7F\xE2\x80\xA8\xE2\x80\xA9"),
       "\"/\x7F\xE2\x80\xA8\xE2\x80\xA9\"", "\"/\x7F\xE2\x80\xA8\xE2\x80\xA9\""},
      {"non-ASCII and four-byte characters",
       Json("Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80 \xE6\x97\xA5"),
       "\"Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80 \xE6\x97\xA5\"",
       "\"Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80 \xE6\x97\xA5\""},
      {"25-digit integer", Json::number_from_text("9999999999999999999999999"),
       "9999999999999999999999999", "9999999999999999999999999"},
      {"bare words", Json(JsonArray{Json(std::nan("")), Json(HUGE_VAL), Json(-HUGE_VAL)}),
       "[\n    NaN,\n    Infinity,\n    -Infinity\n]", "[NaN, Infinity, -Infinity]"},
  };
  for (const Case& c : kCases) {
    std::string out, error;
    EXPECT_TRUE(c.value.dump(JsonStyle::kIndented, &out, &error)) << c.name << ": " << error;
    EXPECT_EQ(out, c.indented) << c.name;
    // The same string is passed again without being emptied, so dump must replace its content
    // rather than append.
    EXPECT_TRUE(c.value.dump(JsonStyle::kLine, &out, &error)) << c.name << ": " << error;
    EXPECT_EQ(out, c.line) << c.name;
    // The form that returns the text must agree with the one that reports errors.
    EXPECT_EQ(c.value.dump(JsonStyle::kIndented), c.indented) << c.name;
  }
}

TEST(JsonDump, NumbersFromMachineValues) {
  struct Case {
    Json value;
    const char* text;
  };
  // The lowest 64-bit value is written as a subtraction because 9223372036854775808 does not fit a
  // signed long long before the minus applies. The last two doubles are the smallest positive and
  // the largest finite one.
  const Case kCases[] = {
      {Json(0), "0"},
      {Json(-7), "-7"},
      {Json(18446744073709551615ULL), "18446744073709551615"},
      {Json(-9223372036854775807LL - 1), "-9223372036854775808"},
      {Json(1.0), "1.0"},
      {Json(-0.0), "-0.0"},
      {Json(0.1), "0.1"},
      {Json(123.456), "123.456"},
      {Json(1e15), "1000000000000000.0"},
      {Json(1e16), "1e+16"},
      {Json(0.0001), "0.0001"},
      {Json(1e-5), "1e-05"},
      {Json(1.5e-7), "1.5e-07"},
      {Json(1e100), "1e+100"},
      {Json(5e-324), "5e-324"},
      {Json(1.7976931348623157e308), "1.7976931348623157e+308"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.value.dump(), c.text) << c.text;
    double d = c.value.number_value();
    // Writing and reading back must give the identical double, not just a close one.
    EXPECT_EQ(Json::parse(c.value.dump(), nullptr).number_value(), d) << c.text;
  }
  // These need many digits to survive the trip; 0.1 + 0.2, for one, is 0.30000000000000004. A
  // double does not count as an integer even when it has no fraction, as with 6.02214076e23.
  for (double d : {0.1 + 0.2, 1.0 / 3, 2.0 / 3 * 1e-300, 6.02214076e23, -1e-7}) {
    EXPECT_EQ(Json::parse(Json(d).dump(), nullptr).number_value(), d) << Json(d).dump();
    EXPECT_FALSE(Json(d).is_integer()) << Json(d).dump();
  }
}

// The reader refuses such bytes, so they can only come from strings built in code.
TEST(JsonDump, InvalidUtf8InStringsIsRefused) {
  struct Case {
    const char* name;
    Json value;
    std::string error;
    std::string forgiving;
  };
  const Case kCases[] = {
      {"stray byte in a value", Json(JsonArray{"ab\xFF"}),
       "'utf-8' codec can't encode character '\\udcff' in position 4: surrogates not allowed",
       "[\"ab\xEF\xBF\xBD\"]"},
      {"stray bytes in a member name", Json(JsonObject{{"\xC3\xBC\xC3", 1}}),
       "'utf-8' codec can't encode character '\\udcc3' in position 3: surrogates not allowed",
       "{\"\xC3\xBC\xEF\xBF\xBD\": 1}"},
      {"a run of bad bytes", Json("\x80\x81"),
       "'utf-8' codec can't encode characters in position 1-2: surrogates not allowed",
       "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const Case& c : kCases) {
    std::string out, error;
    EXPECT_FALSE(c.value.dump(JsonStyle::kLine, &out, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(c.value.dump(), c.forgiving) << c.name;
  }
}

// Equality compares the spelling of numbers, so 2.50, -0 and 1E400 must come through both styles
// unchanged, and NaN can be compared as well.
TEST(JsonDump, RoundTrip) {
  const char* const kTexts[] = {
      R"({"a": [1, 2.50, -0, 1E400, NaN, -Infinity], "b": {"c": {}}, "d": []})",
      "[\"\\u0000 \\\" \\\\ \\/ \xF0\x9F\x98\x80 \\ud83d\\ude00 \xE2\x80\xA8\"]",
      "1234567890123456789012345678901234567890",
      R"({"": "", "\u00e9": "\u00c9"})",
  };
  for (const char* text : kTexts) {
    std::string error;
    Json value = Json::parse(text, &error);
    // Without a good first value the comparisons below would mean nothing, so the test stops here.
    ASSERT_EQ(error, "") << text;
    for (JsonStyle style : {JsonStyle::kIndented, JsonStyle::kLine}) {
      std::string out;
      ASSERT_TRUE(value.dump(style, &out, &error)) << text;
      EXPECT_TRUE(Json::parse(out, &error) == value) << text << " -> " << out;
    }
  }
  // Does the same for a value built in code, whose numbers were spelled by the writer and not by a
  // text.
  EXPECT_TRUE(Json::parse(sample().dump(JsonStyle::kIndented), nullptr) == sample());
}

// ---------------------------------------------------------------------------
// Access

TEST(JsonValue, EmptyValues) {
  struct Case {
    const char* text;
    bool empty;
  };
  // Numbers are judged by their double, so 1e-400 is empty because it underflows to zero, while
  // NaN is not empty. Strings are judged by length alone: " " and "0" are not empty. A container
  // with one element is not empty, even if that element is.
  const Case kCases[] = {
      {"null", true},      {"false", true}, {"true", false},      {"0", true},      {"-0", true},
      {"0.0", true},       {"0e5", true},   {"1", false},         {"1e-400", true}, {"NaN", false},
      {"Infinity", false}, {"\"\"", true},  {"\" \"", false},     {"\"0\"", false}, {"[]", true},
      {"[0]", false},      {"{}", true},    {"{\"a\":0}", false},
  };
  for (const Case& c : kCases) {
    Json value = Json::parse(c.text, nullptr);
    EXPECT_EQ(value.is_empty_value(), c.empty) << c.text;
    // The two questions must be exact opposites for each case.
    EXPECT_EQ(value.is_truthy(), !c.empty) << c.text;
  }
}

// Asking for the wrong kind, a missing member or an index past the end gives a neutral value
// instead of failing, so lookups can be chained without checks.
TEST(JsonValue, AccessorsGiveNeutralDefaults) {
  Json value = Json::parse(R"({"s": "x", "n": 3, "a": [true], "o": {"k": null}})", nullptr);
  EXPECT_EQ(value["s"].string_value(), "x");
  EXPECT_EQ(value["n"].number_value(), 3);
  EXPECT_TRUE(value["a"][0].bool_value());
  EXPECT_TRUE(value["a"][1].is_null());
  EXPECT_TRUE(value["missing"].is_null());
  // A member that holds null and a missing one look alike through the brackets; only has tells
  // them apart.
  EXPECT_TRUE(value["o"].has("k"));
  EXPECT_TRUE(value["o"]["k"].is_null());
  EXPECT_FALSE(value["o"].has("x"));
  EXPECT_EQ(value["s"].number_value(), 0);
  EXPECT_EQ(value["n"].string_value(), "");
  EXPECT_EQ(value["n"].number_text(), "3");
  EXPECT_TRUE(value["s"].array_items().empty());
  EXPECT_TRUE(value["s"].object_items().empty());
  EXPECT_FALSE(value["n"].bool_value());
  EXPECT_TRUE(value["s"]["x"].is_null());
  EXPECT_TRUE(value["s"][0].is_null());
  // find reports a miss as a null pointer, also on a value that is not an object, so its result
  // needs a check before use.
  EXPECT_EQ(value.find("nope"), nullptr);
  EXPECT_EQ(Json("x").find("x"), nullptr);
}

TEST(JsonValue, SetReplacesInPlaceOrAppends) {
  Json value = Json::parse(R"({"a": 1, "b": 2})", nullptr);
  // An existing name keeps its place, so the order of the written members does not change; a new
  // name goes to the end.
  value.set("a", "one");
  value.set("c", JsonArray{});
  EXPECT_EQ(value.dump(), R"({"a": "one", "b": 2, "c": []})");
  // The pointer from find leads into the value itself, so the change shows in the next dump. The
  // old number is lost.
  value.find("b")->set("inner", true);  // a number turns into an object
  EXPECT_EQ(value.dump(), R"({"a": "one", "b": {"inner": true}, "c": []})");
  value.object_items_mutable().pop_back();
  EXPECT_EQ(value.dump(), R"({"a": "one", "b": {"inner": true}})");
}

TEST(JsonValue, EqualityIsStructural) {
  Json a = Json::parse(R"({"x": [1, "s", null], "y": {}})", nullptr);
  // The same document built from C++ values must equal the one read from text, so the integer 1
  // has to be held with the spelling "1".
  Json b = Json(JsonObject{{"x", JsonArray{1, "s", nullptr}}, {"y", JsonObject{}}});
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == Json::parse(R"({"y": {}, "x": [1, "s", null]})", nullptr));  // order counts
  EXPECT_FALSE(Json::parse("1.0", nullptr) == Json::parse("1", nullptr));        // text counts
  // Unlike two NaN doubles, two NaN values are equal.
  EXPECT_TRUE(Json::parse("NaN", nullptr) == Json::parse("NaN", nullptr));
  // Different kinds are unequal even where their contents seem to match: true is not 1, and an
  // empty string is not null.
  EXPECT_FALSE(Json(true) == Json(1));
  EXPECT_FALSE(Json("") == Json());
}

}  // namespace
}  // namespace quillmere::core

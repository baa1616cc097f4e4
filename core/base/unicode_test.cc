#include "core/base/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::core {
namespace {

// Code points as "U+0041 U+00E9" for readable failures.
std::string show(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    // The longest piece is a space, "U+", eight hex digits and the terminator, 12 chars in all.
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%sU+%04X", out.empty() ? "" : " ",
                  static_cast<unsigned>(c));
    out += buffer;
  }
  return out;
}

TEST(DecodeUtf8, ValidTextAndStandInsForBadBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::u32string code_points;
  };
  const Case kCases[] = {
      {"ASCII", "abc", U"abc"},
      {"empty", "", U""},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       U"\u00E9\u20AC\U0001F600"},
      {"NUL kept", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
      {"stray byte",
       "a\xFF"
       "b",
       U"a\xDCFF"
       "b"},
      {"continuation byte alone", "\x80", U"\xDC80"},
      {"truncated sequence",
       "\xE2\x82"
       "A",
       U"\xDCE2\xDC82"
       "A"},
      {"truncated at the end", "x\xF0\x9F\x98", U"x\xDCF0\xDC9F\xDC98"},
      {"overlong form", "\xC0\xAF", U"\xDCC0\xDCAF"},
      {"encoded surrogate", "\xED\xA0\x80", U"\xDCED\xDCA0\xDC80"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", U"\xDCF4\xDC90\xDC80\xDC80"},
      {"good sequence right after a bad byte", "\xC3\xC3\xA9", U"\xDCC3\u00E9"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(show(decode_utf8(c.bytes)), show(c.code_points)) << c.name;
  }
}

TEST(ToLower, FullMappingWithContext) {
  struct Case {
    const char* name;
    std::u32string text;
    std::u32string lower;
  };
  // The sigma rows depend on the neighbours: U+03A3 becomes U+03C2 at the end of a word and U+03C3
  // elsewhere. U+D83D and U+DE00 would form U+1F600 if they reached ICU side by side in UTF-16, so
  // that row shows they are kept out of its runs.
  const Case kCases[] = {
      {"ASCII", U"Report-2024.PDF", U"report-2024.pdf"},
      {"one-to-one letters", U"\u00C0\u00C9\u00CE\u00D5\u00DC\u0178\u0141",
       U"\u00E0\u00E9\u00EE\u00F5\u00FC\u00FF\u0142"},
      {"Cyrillic and Greek", U"\u0416\u0401 \u0391\u0392\u0393",
       U"\u0436\u0451 \u03B1\u03B2\u03B3"},
      {"final sigma", U"\u039F\u0394\u039F\u03A3", U"\u03BF\u03B4\u03BF\u03C2"},
      {"sigma before a letter", U"\u03A3\u0391", U"\u03C3\u03B1"},
      {"sigma in each word", U"\u0391\u03A3 \u0392\u03A3_TXT", U"\u03B1\u03C2 \u03B2\u03C2_txt"},
      // A full stop is case-ignorable: the letters after it keep the sigma medial.
      {"sigma before a full stop and letters", U"\u0391\u03A3.TXT", U"\u03B1\u03C3.txt"},
      {"sigma before a final full stop", U"\u0391\u03A3.", U"\u03B1\u03C2."},
      {"sigma alone", U"\u03A3", U"\u03C3"},
      {"dotted capital I", U"\u0130STANBUL", U"i\u0307stanbul"},
      {"dotless capital I stays I", U"I", U"i"},
      {"titlecase digraph", U"\u01C5", U"\u01C6"},
      {"Kelvin and Ohm signs", U"\u212A\u2126", U"k\u03C9"},
      {"capital sharp s", U"\u1E9E", U"\u00DF"},
      {"no case folding", U"stra\u00DFe", U"stra\u00DFe"},
      {"beyond U+FFFF", U"\U00010400\U0001F600", U"\U00010428\U0001F600"},
      {"no normalisation", U"E\u0301", U"e\u0301"},
      {"bad-byte stand-ins kept",
       U"A\xDCFF"
       "B",
       U"a\xDCFF"
       "b"},
      {"stand-in after sigma ends the word", U"\u0391\u03A3\xDC80", U"\u03B1\u03C2\xDC80"},
      {"surrogates never pair up", U"\xD83D\xDE00X", U"\xD83D\xDE00x"},
      {"out-of-range value kept", std::u32string{U'A', char32_t{0x110000}},
       std::u32string{U'a', char32_t{0x110000}}},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(show(to_lower(c.text)), show(c.lower)) << c.name;
  }
}

TEST(ToLower, InvalidNamesLowerCaseAroundTheirBadBytes) {
  // C3 89 decodes to U+00C9 and is lowered to U+00E9. The lone C9 is followed by a full stop, not
  // a continuation byte, so it becomes U+DCC9 and stays, while the letters on both sides are
  // lowered.
  EXPECT_EQ(show(to_lower(decode_utf8("\xC3\x89T\xC9.LOG"))), show(U"\u00E9t\xDCC9.log"));
}

}  // namespace
}  // namespace quillmere::core

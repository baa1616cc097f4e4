/*
 * Checks the glob matcher mainly with tables of pattern, name and expected answer. A row goes
 * through check() to match(), which decodes both strings and calls glob_match(), so each row
 * compiles its pattern afresh. Two tests stand outside the tables: one matches several names with
 * a single GlobPattern, the other feeds in long generated patterns that must still finish. The
 * tests share no state, so their order does not matter.
 */
#include "core/rules/glob.h"

#include <gtest/gtest.h>

#include <string>

#include "core/base/unicode.h"

namespace quillmere::core {
namespace {

// The matcher works on code points, so both sides are decoded first; on raw bytes "?" could not
// take a four-byte emoji. Nothing is lower-cased here, so the rows are case-sensitive.
bool match(std::string_view pattern, std::string_view name) {
  return glob_match(decode_utf8(pattern), decode_utf8(name));
}

struct Case {
  const char* pattern;
  const char* name;
  bool matches;
};

// EXPECT_EQ records a failure and goes on, so one bad row does not hide those after it. The
// message names the pair because the reported line is the same for every row.
void check(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    EXPECT_EQ(match(c->pattern, c->name), c->matches)
        << "pattern \"" << c->pattern << "\" name \"" << c->name << "\"";
  }
}

// For "a*b*c" on "abbbc" the "a" and "c" are pinned to the ends and "b" takes index 1, its
// leftmost fit. For "a*a" on "a" the two ends need two characters and may not share the only one.
TEST(Glob, StarsAndQuestionMarks) {
  const Case kCases[] = {
      {"", "", true},
      {"", "a", false},
      {"abc", "abc", true},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"*", "", true},
      {"*", ".hidden", true},
      {"*.pdf", "report.pdf", true},
      {"*.pdf", "report.pdf.bak", false},
      {"*.pdf", ".pdf", true},
      {"a*b", "ab", true},
      {"a*b", "a\nb", true},
      {"a*b", "a/x/b", true},
      {"a**b", "ab", true},
      {"***", "anything", true},
      {"a*b*c", "abbbc", true},
      {"a*b*c", "acb", false},
      {"*a*b*", "xxaxxbxx", true},
      {"*a*b*", "xxbxxaxx", false},
      {"*ab", "aab", true},
      {"*aab", "ab", false},
      {"a*a", "a", false},
      {"?", "", false},
      {"?", "\n", true},
      {"?", "\xF0\x9F\x98\x80", true},  // one code point
      {"??", "\xC3\xA9", false},
      {"a?c", "a/c", true},
      {"?*?", "ab", true},
      {"?*?", "a", false},
      {"\\*", "\\abc", true},  // the backslash is an ordinary character
      {"\\*", "*", false},
      {"a\\?", "a\\b", true},
      {".*", "x.y", false},
      {"[.]*", ".bashrc", true},
  };
  check(std::begin(kCases), std::end(kCases));
}

// A set takes exactly one character, so even a negated one fails on an empty name. Only "!"
// negates: in "[^a]*" the caret is a plain member. The range from "~" to U+00E9 is stored in two
// pieces, 0x7E and 0x7F in the bitmap and the rest as a range, and the rows probe both.
TEST(Glob, BracketExpressions) {
  const Case kCases[] = {
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[abc]", "", false},
      {"[abc]", "ab", false},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[!abc]", "d", true},
      {"[!abc]", "a", false},
      {"[!abc]", "", false},
      {"[!a]*", "bcd", true},
      {"[!a]*", "^bc", true},
      {"[!a]*", "abc", false},
      {"[!a]*", "a", false},
      {"[!a]*", "", false},
      {"[^a]*", "^bc", true},
      {"[^a]*", "abc", true},
      {"[^a]*", "bcd", false},
      {"[a!]", "!", true},
      {"[!!]", "!", false},
      {"[!!]", "a", true},
      {"[]]", "]", true},
      {"[]a]", "a", true},
      {"[!]]", "]", false},
      {"[!]]", "a", true},
      {"[!]a]", "b", true},
      {"[!]a]", "a", false},
      {"[]-a]", "^", true},  // a range from "]" to "a"
      {"[]-a]", "b", false},
      {"[[]", "[", true},
      {"[\\]", "\\", true},
      {"[\\]", "]", false},
      {"[*]", "*", true},
      {"[*]", "a", false},
      {"[?]", "?", true},
      {"[?]", "a", false},
      {"[\xCE\xB1-\xCF\x89]", "\xCE\xBB", true},  // Greek small letters
      {"[\xCE\xB1-\xCF\x89]", "a", false},
      {"[~-\xC3\xA9]", "\x7F", true},  // a range across the end of ASCII
      {"[~-\xC3\xA9]", "\xC3\xA9", true},
      {"[~-\xC3\xA9]", "}", false},
      {"[!\xC3\xA9]", "\xC3\xA8", true},
      {"[!\xC3\xA9]", "\xC3\xA9", false},
      {"[ab][cd]", "bc", true},
      {"[ab][cd]", "bb", false},
      {"*[0-9]", "report7", true},
      {"*[0-9]", "report", false},
  };
  check(std::begin(kCases), std::end(kCases));
}

// In "[a-c--e]" the scan takes "a-c", moves on to the "-" at index 4 of the list and joins its
// neighbours, "-" (0x2D) and "e" (0x65); "0" and "d" lie between them.
TEST(Glob, HyphensAndBackwardsRanges) {
  const Case kCases[] = {
      {"[-a]", "-", true},  // first
      {"[-a]", "a", true},
      {"[-a]", "b", false},
      {"[!-a]", "-", false},
      {"[!-a]", "b", true},
      {"[a-]", "-", true},  // last
      {"[a-]", "a", true},
      {"[a-]", "b", false},
      {"[-]", "-", true},
      {"[--]", "-", true},     // first and last
      {"[a-c-e]", "a", true},  // right after a range
      {"[a-c-e]", "b", true},
      {"[a-c-e]", "c", true},
      {"[a-c-e]", "-", true},
      {"[a-c-e]", "e", true},
      {"[a-c-e]", "d", false},
      {"[a-c--e]", "0", true},  // the character after a range may start the next one: "-" to "e"
      {"[a-c--e]", "d", true},
      {"[a-c--e]", "f", false},
      {"[a--]", "a", false},  // a range from "a" down to "-": nothing
      {"[a--]", "-", false},
      {"[a--]", "b", false},
      {"[z-a]", "z", false},
      {"[z-a]", "a", false},
      {"[z-a]", "m", false},
      {"[z-a]", "-", false},
      {"[!z-a]", "z", true},
      {"[!z-a]", "-", true},
      {"[!z-a]", "\n", true},
      {"[!z-a]", "", false},
      {"[!z-a]", "ab", false},
      {"[z-ax]", "x", true},
      {"[z-ax]", "z", false},
      {"[z-a!]", "!", true},  // still a member after the range is gone
      {"[z-a!]", "b", false},
      {"[a-a]", "a", true},
      {"[a-a]", "b", false},
  };
  check(std::begin(kCases), std::end(kCases));
}

// In "[!]" the "]" counts as a member, so nothing closes the set and the pattern falls back to
// three literals. After such a "[" the rest keeps its meaning: the star in "[*" still matches
// "abc".
TEST(Glob, UnclosedAndEmptyBrackets) {
  const Case kCases[] = {
      {"foo[bar", "foo[bar", true},
      {"foo[bar", "foob", false},
      {"foo[bar", "foobar", false},
      {"[", "[", true},
      {"[", "", false},
      {"[*", "[abc", true},
      {"[*", "abc", false},
      {"[!", "[!", true},
      {"[]", "[]", true},
      {"[]", "]", false},
      {"[]", "", false},
      {"[!]", "[!]", true},
      {"[!]", "a", false},
      {"[]a", "[]a", true},
      {"[][]", "[", true},  // the first "]" is a member; the set closes at the last
      {"[][]", "]", true},
      {"[][]", "[]", false},
      {"[][]", "", false},
      {"[!][]", "a", true},
      {"[!][]", "[", false},
      {"a[]b]", "a]", true},
      {"a[]b]", "a]b]", false},
      {"[]b]", "b", true},
      {"x[a-", "x[a-", true},
      {"[a]]", "a]", true},
      {"[a]]", "a", false},
  };
  check(std::begin(kCases), std::end(kCases));
}

TEST(Glob, CompiledPatternServesManyNames) {
  GlobPattern pattern(decode_utf8("*.[tl]og"));
  EXPECT_TRUE(pattern.matches(decode_utf8("a.log")));
  EXPECT_TRUE(pattern.matches(decode_utf8(".tog")));
  EXPECT_FALSE(pattern.matches(decode_utf8("a.dog")));
  EXPECT_FALSE(pattern.matches(decode_utf8("log")));
}

// No time limit is asserted; a matcher that backtracked over the stars would show up as a test
// that does not end.
TEST(Glob, HostilePatternsFinish) {
  std::u32string name(100000, U'a');
  std::u32string stars;
  for (int i = 0; i < 2000; ++i) stars += U"*a";
  // The final "b" is compared with the name's last "a" before any middle piece is placed, so this
  // one ends early. The next pattern ends in a star, so all 2000 "a" pieces are placed before the
  // search for "b" runs out.
  EXPECT_FALSE(glob_match(stars + U"*b", name));
  EXPECT_FALSE(glob_match(stars + U"*b*", name));
  // 101 tokens are tried at 99,900 places and each try fails only on its last token, about ten
  // million comparisons.
  EXPECT_FALSE(glob_match(U"*" + std::u32string(100, U'a') + U"b*", name));
  EXPECT_TRUE(glob_match(stars + U"*", name));
  EXPECT_FALSE(glob_match(std::u32string(50000, U'*') + U"b", name));
  EXPECT_TRUE(glob_match(U"*" + std::u32string(5000, U'?') + U"*", name));
  std::u32string sets;
  for (int i = 0; i < 500; ++i) sets += U"*[!b]";
  EXPECT_FALSE(glob_match(sets + U"b", name));
}

}  // namespace
}  // namespace quillmere::core

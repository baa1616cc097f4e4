// Glob patterns for rule names: "*", "?" and bracket expressions with "!"
// negation, matched against a whole name, code point by code point. The
// backslash has no special meaning and nothing can be quoted; no character of
// the name is special ("." and "/" need no explicit match).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::core {

// A pattern read once and matched against many names.
class GlobPattern {
 public:
  // Any text is a pattern: a "[" without its closing "]" stands for itself.
  explicit GlobPattern(std::u32string_view pattern);

  // Whether the pattern matches all of `name`. Runs in O(|pattern| * |name|)
  // at worst, however many stars the pattern holds.
  bool matches(std::u32string_view name) const;

 private:
  enum class Kind : std::uint8_t { kLiteral, kAny, kStar, kSet };
  struct Token {
    Kind kind;
    char32_t literal = 0;  // kLiteral
    std::size_t set = 0;   // kSet: index into sets_
  };
  struct CharSet {
    bool negated = false;
    std::uint64_t ascii[2] = {0, 0};                    // members below U+0080
    std::vector<std::pair<char32_t, char32_t>> ranges;  // the others, inclusive
    bool contains(char32_t c) const;
  };

  void compile_set(std::u32string_view members, bool negated);
  bool token_matches(const Token& token, char32_t c) const;
  // Whether the star-free tokens [begin, end) match `name` exactly at `at`.
  bool segment_matches(std::size_t begin, std::size_t end, std::u32string_view name,
                       std::size_t at) const;

  std::vector<Token> tokens_;
  std::vector<CharSet> sets_;
};

// Whether `pattern` matches all of `name`. Both are taken as they are (the
// caller lower-cases them). Runs in O(|pattern| * |name|) at worst.
bool glob_match(std::u32string_view pattern, std::u32string_view name);

}  // namespace quillmere::core

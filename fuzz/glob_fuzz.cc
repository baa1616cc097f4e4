// Splits the input at its first NUL byte into a pattern and a name, lower-cases
// both as a rule does, and matches them. The result must agree with a plain
// dynamic-programming matcher over the same rules, and nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/unicode.h"
#include "core/rules/glob.h"

namespace {

// The bracket expression starting at pattern[i] == '[': whether it closes,
// where it ends (one past its "]"), and whether it holds `c`. Written
// independently of the matcher, straight from the rules.
bool bracket(std::u32string_view p, std::size_t i, char32_t c, std::size_t* end, bool* holds) {
  std::size_t j = i + 1;
  bool negated = j < p.size() && p[j] == U'!';
  if (negated) ++j;
  std::size_t first = j;
  std::size_t close = j;
  if (close < p.size() && p[close] == U']') ++close;
  while (close < p.size() && p[close] != U']') ++close;
  if (close >= p.size()) return false;
  std::u32string_view list = p.substr(first, close - first);
  bool member = false;
  std::size_t k = 0;
  while (k < list.size()) {
    // A "-" at k + 1 is never first; it joins a range unless it is last.
    if (k + 2 < list.size() && list[k + 1] == U'-') {
      if (list[k] <= c && c <= list[k + 2]) member = true;
      k += 3;  // the character after the range's end may start a new range
      continue;
    }
    if (list[k] == c) member = true;
    ++k;
  }
  *end = close + 1;
  *holds = member != negated;
  return true;
}

bool reference(std::u32string_view p, std::u32string_view n) {
  // can[i][j]: p[i..] matches n[j..].
  std::vector<std::vector<char>> can(p.size() + 1, std::vector<char>(n.size() + 1, 0));
  can[p.size()][n.size()] = 1;
  for (std::size_t i = p.size(); i-- > 0;) {
    for (std::size_t j = n.size() + 1; j-- > 0;) {
      bool ok = false;
      if (p[i] == U'*') {
        ok = can[i + 1][j] || (j < n.size() && can[i][j + 1]);
      } else if (j < n.size()) {
        std::size_t end = i + 1;
        bool holds = false;
        if (p[i] == U'?') {
          holds = true;
        } else if (p[i] == U'[' && bracket(p, i, n[j], &end, &holds)) {
          // holds and end set
        } else {
          holds = p[i] == n[j];
        }
        ok = holds && can[end][j + 1];
      }
      can[i][j] = ok;
    }
  }
  return can[0][0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.find('\0');
  std::string_view pattern_text = input.substr(0, split);
  std::string_view name_text = split == std::string_view::npos ? "" : input.substr(split + 1);
  std::u32string pattern = quillmere::core::to_lower(quillmere::core::decode_utf8(pattern_text));
  std::u32string name = quillmere::core::to_lower(quillmere::core::decode_utf8(name_text));
  bool matched = quillmere::core::glob_match(pattern, name);
  if (pattern.size() <= 64 && name.size() <= 256 && matched != reference(pattern, name))
    std::abort();
  return 0;
}

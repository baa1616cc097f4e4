#include "core/rules/glob.h"

#include <algorithm>

namespace quillmere::core {

GlobPattern::GlobPattern(std::u32string_view pattern) {
  std::size_t i = 0;
  const std::size_t n = pattern.size();
  while (i < n) {
    char32_t c = pattern[i++];
    if (c == U'*') {
      // Consecutive stars act as one.
      if (tokens_.empty() || tokens_.back().kind != Kind::kStar) tokens_.push_back({Kind::kStar});
    } else if (c == U'?') {
      tokens_.push_back({Kind::kAny});
    } else if (c == U'[') {
      // The list runs to the next "]", except that a "]" right after "[" or
      // "[!" belongs to it.
      std::size_t j = i;
      if (j < n && pattern[j] == U'!') ++j;
      if (j < n && pattern[j] == U']') ++j;
      while (j < n && pattern[j] != U']') ++j;
      if (j >= n) {
        // Never closed: a plain "[", and matching goes on right after it.
        tokens_.push_back({Kind::kLiteral, U'['});
        continue;
      }
      bool negated = pattern[i] == U'!';
      std::size_t start = i + (negated ? 1 : 0);
      compile_set(pattern.substr(start, j - start), negated);
      i = j + 1;
    } else {
      tokens_.push_back({Kind::kLiteral, c});
    }
  }
}

// `list` is never empty: a "]" at its start is a member.
void GlobPattern::compile_set(std::u32string_view list, bool negated) {
  CharSet set;
  set.negated = negated;
  auto add = [&set](char32_t low, char32_t high) {
    for (; low <= high && low < 0x80; ++low) set.ascii[low >> 6] |= std::uint64_t{1} << (low & 63);
    if (low <= high) set.ranges.emplace_back(low, high);
  };
  // A "-" joins a range unless it is first or last, or is the end of a range
  // or the character right after one. The ends of a backwards range are not
  // members either; the range holds nothing.
  std::vector<bool> in_range(list.size(), false);
  for (std::size_t q = 1; q + 1 < list.size();) {
    if (list[q] != U'-') {
      ++q;
      continue;
    }
    in_range[q - 1] = in_range[q] = in_range[q + 1] = true;
    if (list[q - 1] <= list[q + 1]) add(list[q - 1], list[q + 1]);
    q += 3;
  }
  for (std::size_t k = 0; k < list.size(); ++k) {
    if (!in_range[k]) add(list[k], list[k]);
  }
  sets_.push_back(std::move(set));
  tokens_.push_back({Kind::kSet, 0, sets_.size() - 1});
}

bool GlobPattern::CharSet::contains(char32_t c) const {
  bool member;
  if (c < 0x80) {
    member = (ascii[c >> 6] >> (c & 63)) & 1;
  } else {
    member = std::any_of(ranges.begin(), ranges.end(),
                         [c](const auto& r) { return c >= r.first && c <= r.second; });
  }
  // An empty set matches nothing; negated, it matches any one character.
  return member != negated;
}

bool GlobPattern::token_matches(const Token& token, char32_t c) const {
  switch (token.kind) {
    case Kind::kLiteral:
      return c == token.literal;
    case Kind::kAny:
      return true;
    case Kind::kSet:
      return sets_[token.set].contains(c);
    case Kind::kStar:
      break;
  }
  return false;
}

bool GlobPattern::segment_matches(std::size_t begin, std::size_t end, std::u32string_view name,
                                  std::size_t at) const {
  for (std::size_t t = begin; t < end; ++t, ++at) {
    if (!token_matches(tokens_[t], name[at])) return false;
  }
  return true;
}

// Every token but the star takes exactly one character, so the pieces between
// stars can be placed greedily: the part before the first star at the start,
// the part after the last star at the end, and each piece in between at the
// leftmost place after the previous one. No backtracking is needed.
bool GlobPattern::matches(std::u32string_view name) const {
  const std::size_t count = tokens_.size();
  std::size_t first_star = 0;
  while (first_star < count && tokens_[first_star].kind != Kind::kStar) ++first_star;
  if (first_star == count) {
    return name.size() == count && segment_matches(0, count, name, 0);
  }
  std::size_t last_star = count - 1;
  while (tokens_[last_star].kind != Kind::kStar) --last_star;

  const std::size_t head = first_star;
  const std::size_t tail = count - last_star - 1;
  if (name.size() < head + tail) return false;
  if (!segment_matches(0, first_star, name, 0)) return false;
  const std::size_t limit = name.size() - tail;  // where the tail begins
  if (!segment_matches(last_star + 1, count, name, limit)) return false;

  std::size_t pos = head;
  std::size_t t = first_star + 1;
  while (t < last_star) {
    std::size_t end = t;
    while (tokens_[end].kind != Kind::kStar) ++end;
    const std::size_t length = end - t;
    bool found = false;
    for (; pos + length <= limit; ++pos) {
      if (segment_matches(t, end, name, pos)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
    pos += length;
    t = end + 1;
  }
  return true;
}

bool glob_match(std::u32string_view pattern, std::u32string_view name) {
  return GlobPattern(pattern).matches(name);
}

}  // namespace quillmere::core

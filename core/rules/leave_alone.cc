/*
 * Reads a folder's settings and decides which paths under it are left alone. folder_settings()
 * checks each pattern with leave_alone_pattern_problem() before it builds a LeaveAlone, which
 * splits the patterns into lower-cased parts. Matching then goes one folder level at a time:
 * root() gives the starting state, and visit() tests a name against it and yields the state for
 * the folder below. holding() runs that walk over a whole relative path.
 */
#include "core/rules/leave_alone.h"

#include <algorithm>

#include "core/base/unicode.h"
#include "core/rules/rules.h"

namespace quillmere::core {
namespace {

// Each pass drops the sequence just decoded, so the loop moves forward; a length of 0 marks bytes
// that do not decode.
bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    char32_t code_point = 0;
    std::size_t prefix = 0;
    std::size_t length = decode_utf8_sequence(text, &code_point, &prefix);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace

std::optional<std::string> leave_alone_pattern_problem(std::string_view pattern) {
  if (pattern.empty()) return "it is empty";
  if (!is_valid_utf8(pattern)) return "it is not valid UTF-8 text";
  if (pattern.find('\0') != std::string_view::npos) return "it holds a NUL character";
  // Tested ahead of the loop, which would otherwise report "/a" as an empty folder name.
  if (pattern.front() == '/') return "it is absolute; write it relative to the watched folder";
  std::size_t start = 0;
  // The "<=" gives a trailing slash its own empty part: for "a/" the second pass starts at 2, the
  // size, and is refused. Without that slash, start ends one past the size and the loop stops.
  while (start <= pattern.size()) {
    std::size_t end = std::min(pattern.find('/', start), pattern.size());
    std::string_view part = pattern.substr(start, end - start);
    if (part.empty()) return "it holds an empty folder name (two slashes, or one at its end)";
    if (part == ".") return "it holds \".\" as a folder";
    if (part == "..") return "it holds \"..\" as a folder";
    start = end + 1;
  }
  return std::nullopt;
}

LeaveAlone::LeaveAlone(const std::vector<std::string>& patterns) {
  for (const std::string& text : patterns) {
    // The text is kept as written for pattern(); only the parts are lower-cased.
    Pattern pattern{text, {}};
    std::u32string lowered = to_lower(decode_utf8(text));
    std::size_t start = 0;
    while (start <= lowered.size()) {
      std::size_t end = std::min(lowered.find(U'/', start), lowered.size());
      Part part;
      part.text = lowered.substr(start, end - start);
      part.any_folders = part.text == U"**";
      part.literal = part.text.find_first_of(U"*?[") == std::u32string::npos;
      if (!part.any_folders && !part.literal) part.glob.emplace(part.text);
      // "**/**" is "**".
      if (!(part.any_folders && !pattern.parts.empty() && pattern.parts.back().any_folders)) {
        pattern.parts.push_back(std::move(part));
      }
      start = end + 1;
    }
    patterns_.push_back(std::move(pattern));
  }
}

void LeaveAlone::add(State* state, std::uint32_t p, std::uint32_t i) const {
  const std::vector<Part>& parts = patterns_[p].parts;
  while (i < parts.size()) {
    std::pair<std::uint32_t, std::uint32_t> at{p, i};
    if (std::find(state->begin(), state->end(), at) == state->end()) state->push_back(at);
    // "**" may stand for no folder at all: the part after it applies here too.
    if (!parts[i].any_folders) return;
    ++i;
  }
}

LeaveAlone::State LeaveAlone::root() const {
  State state;
  for (std::uint32_t p = 0; p < patterns_.size(); ++p) add(&state, p, 0);
  return state;
}

bool LeaveAlone::part_matches(const Part& part, std::u32string_view name) const {
  if (part.any_folders) return true;
  if (part.literal) return part.text == name;
  return part.glob->matches(name);
}

int LeaveAlone::visit(const State& state, std::u32string_view lowered, State* inside) const {
  int found = -1;
  if (inside != nullptr) inside->clear();
  for (auto [p, i] : state) {
    const std::vector<Part>& parts = patterns_[p].parts;
    const Part& part = parts[i];
    if (!part_matches(part, lowered)) continue;
    const bool last = i + 1 == parts.size();
    // A last "**" leaves alone everything below the folder it stands in.
    if (last) {
      // When several patterns match, the lowest index is reported, whatever the order of the
      // state.
      if (found < 0 || static_cast<int>(p) < found) found = static_cast<int>(p);
      continue;
    }
    if (inside == nullptr) continue;
    // "**" may take in this folder and still stand for more below it, so it stays in the state.
    if (part.any_folders) add(inside, p, i);
    add(inside, p, i + 1);
  }
  return found;
}

int LeaveAlone::holding(std::string_view relative) const {
  State state = root();
  State inside;
  while (!state.empty() && !relative.empty()) {
    std::size_t end = std::min(relative.find('/'), relative.size());
    std::u32string lowered;
    lower_name(relative.substr(0, end), &lowered);
    if (int found = visit(state, lowered, &inside); found >= 0) return found;
    state.swap(inside);
    relative.remove_prefix(std::min(end + 1, relative.size()));
  }
  return -1;
}

std::optional<FolderSettings> folder_settings(const Json& folder, std::string* problem) {
  FolderSettings settings;
  if (!folder.is_object()) return settings;
  const Json* guard = folder.find("guardDownloads");
  // Only a literal false turns the guard off; a missing member or one of another type leaves it
  // on.
  settings.guard_downloads = !(guard != nullptr && guard->is_bool() && !guard->bool_value());
  const Json* list = folder.find("leaveAlone");
  if (list == nullptr || list->is_null()) return settings;
  if (!list->is_array()) {
    *problem = std::string("leaveAlone is ") + describe_type(*list) + ", not an array";
    return std::nullopt;
  }
  std::vector<std::string> patterns;
  const JsonArray& items = list->array_items();
  for (std::size_t i = 0; i < items.size(); ++i) {
    std::string place = "leaveAlone[" + std::to_string(i) + "]";
    if (!items[i].is_string()) {
      *problem = place + " is " + describe_type(items[i]) + ", not a pattern";
      return std::nullopt;
    }
    // The reader keeps \udcXX escapes as surrogates, which are no UTF-8.
    const std::string& text = items[i].string_value();
    if (std::optional<std::string> why = leave_alone_pattern_problem(text)) {
      *problem = place + " " + items[i].dump(JsonStyle::kLine) + ": " + *why;
      return std::nullopt;
    }
    patterns.push_back(text);
  }
  // The constructor checks nothing itself, so it is reached only once every item has passed.
  settings.leave_alone = LeaveAlone(patterns);
  return settings;
}

}  // namespace quillmere::core

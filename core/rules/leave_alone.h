// The places a watched folder's entry leaves alone: patterns of paths
// relative to the watched folder ("node_modules", "Projects/*/keep",
// "**/*.photoslibrary"). Each "/"-separated part is a glob as rule names use
// it (lower-cased, "*" never crossing a "/"); a part "**" stands for any
// number of folders, none included. An entry whose path a pattern matches
// is never judged, entered or removed, and a folder holding one never goes
// whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/rules/glob.h"

namespace quillmere::core {

// Why `pattern` cannot be a place to leave alone ("it is absolute", "it
// holds \"..\" as a folder"...), or nullopt when it can.
std::optional<std::string> leave_alone_pattern_problem(std::string_view pattern);

class LeaveAlone {
 public:
  LeaveAlone() = default;
  // Patterns that leave_alone_pattern_problem() accepts.
  explicit LeaveAlone(const std::vector<std::string>& patterns);

  bool empty() const { return patterns_.empty(); }
  const std::string& pattern(std::size_t index) const { return patterns_[index].text; }

  // Where the patterns stand in one folder: the parts each could match next.
  using State = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // pattern, part
  // The watched folder's own state.
  State root() const;
  // Whether an entry named `lowered` (lower_name()) in a folder whose state
  // is `state` is left alone: the first pattern that leaves it alone, or -1.
  // With `inside`, also the state of the folder it is, when it is one.
  int visit(const State& state, std::u32string_view lowered, State* inside) const;
  // The first pattern that leaves alone `relative` (plain names joined by
  // "/") or a folder on its way, or -1.
  int holding(std::string_view relative) const;

 private:
  struct Part {
    bool any_folders = false;  // "**"
    bool literal = false;      // no glob character: compared as text
    std::u32string text;
    std::optional<GlobPattern> glob;
  };
  struct Pattern {
    std::string text;
    std::vector<Part> parts;
  };
  // Adds (p, i) to `state`, and what "**" at i allows at once.
  void add(State* state, std::uint32_t p, std::uint32_t i) const;
  bool part_matches(const Part& part, std::u32string_view name) const;

  std::vector<Pattern> patterns_;
};

// A watched folder's own settings for its runs: the places it leaves alone
// ("leaveAlone", an array of patterns) and whether downloads still being
// written are guarded (on unless "guardDownloads" is false).
struct FolderSettings {
  LeaveAlone leave_alone;
  bool guard_downloads = true;
};

// The settings of the folder entry `folder` (a FolderEntry; null for none),
// or nullopt with *problem naming the member when a value cannot be read
// ("leaveAlone[2] \"../x\": it holds \"..\" as a folder").
std::optional<FolderSettings> folder_settings(const Json& folder, std::string* problem);

}  // namespace quillmere::core

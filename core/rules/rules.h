// Whether one file-system entry satisfies one rule.
//
// A rule is a JSON object with the optional members namePattern (a glob for
// the entry's own name), timeValue and timeUnit (a minimum age), sizeValue
// and sizeUnit (a minimum size), appliesTo (files, folders or both) and
// action.
// A rule is tested in two steps, each read once per rule, the caller
// supplying the entry's name, status and the clock. A step fails, instead of
// answering, for a rule whose namePattern is present, not empty and not a
// string, or whose timeValue is present and not a number (the age step fails
// only for names that passed), and for a rule that is not an object at all.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/clock.h"
#include "core/base/json.h"
#include "core/rules/glob.h"

namespace quillmere::core {

// kPending: the size step of a folder, whose size is known only once the
// scan has looked at everything in it. kStop: the rule holds a condition
// that cannot be read; it selects nothing, and no later rule is tried on
// the entry (a condition that cannot be read never widens what is taken).
enum class Verdict : std::uint8_t { kNo, kYes, kFailed, kPending, kStop };

// What an entry is to a rule's appliesTo: a link counts as a link, never
// as what it leads to.
enum class EntryKind : std::uint8_t { kFile, kFolder, kLink };

// Why a rule's sizeValue, sizeUnit or appliesTo cannot be read, naming the
// member ("sizeValue is negative"); nullopt when they can (or are absent).
std::optional<std::string> rule_condition_problem(const Json& rule);

class CompiledRule {
 public:
  // `rule` must outlive this object.
  explicit CompiledRule(const Json& rule);

  const Json& rule() const { return *rule_; }
  bool has_pattern() const { return pattern_.has_value(); }
  // Whether the age step reads the entry's status (timeValue present and not null).
  bool has_age() const { return has_age_; }
  // Whether the rule has a size condition (sizeValue present and not null).
  bool has_size() const { return has_size_; }
  // Whether the rule judges the entry itself beyond its name and age (size
  // or kind), or cannot be read at all: what a folder holds then does not
  // decide alone whether it goes whole.
  bool has_own_conditions() const { return has_size_ || kind_ != Kind::kBoth || stopped_; }

  // The name step on the entry's name as lower_name() gives it: kYes when
  // there is no name condition or the pattern matches.
  Verdict name_step(std::u32string_view lowered_name) const;
  // The age step for an entry whose name passed: `time` is its creation time
  // (nullopt when its status can't be read), `now` the current time, both in
  // seconds since the epoch. Strictly younger than the threshold is kNo.
  Verdict age_step(std::optional<double> time, double now) const;
  // The steps on the entry itself, for an entry whose name and age passed:
  // its kind, and its size in bytes (a folder's: everything in it).
  bool kind_step(EntryKind kind) const;
  bool size_step(std::uint64_t bytes) const { return !has_size_ || bytes >= min_bytes_; }
  // What a kFailed of either step means, e.g. "namePattern is not a string".
  const std::string& failure() const { return failure_; }
  // Why the rule selects nothing (a kStop), e.g. "sizeUnit \"TB\" is not kB, MB or GB".
  const std::string& problem() const { return problem_; }

 private:
  const Json* rule_;
  std::optional<GlobPattern> pattern_;
  bool name_failed_ = false;
  bool has_age_ = false;
  bool age_failed_ = false;
  double threshold_ = 0;
  std::string failure_;
  enum class Kind : std::uint8_t { kBoth, kFiles, kFolders };
  Kind kind_ = Kind::kBoth;
  bool has_size_ = false;
  bool stopped_ = false;
  std::uint64_t min_bytes_ = 0;
  std::string problem_;
};

// The entry's own name lower-cased by the full Unicode mapping, into *out.
void lower_name(std::string_view name, std::u32string* out);

// The time the age step uses for a status read by the caller: the creation time.
double entry_time(const struct stat& status);

// Seconds in one unit of the rule's timeUnit (days when it has none).
double seconds_per_unit(const Json& rule);

// The least number of bytes the rule's size condition asks for: sizeValue
// times its sizeUnit ("kB" 1000, "MB" 1000000, "GB" 1000000000, bytes when
// absent), rounded up; nullopt with *problem when it cannot be read
// (negative, not a finite number, above 2^63 bytes, an unknown unit), and
// 0 when there is no condition.
std::optional<std::uint64_t> rule_min_bytes(const Json& rule, std::string* problem);

}  // namespace quillmere::core

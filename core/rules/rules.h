// Whether one file-system entry satisfies one rule.
//
// A rule is a JSON object with the optional members namePattern (a glob for
// the entry's own name), timeValue and timeUnit (a minimum age) and action.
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

enum class Verdict : std::uint8_t { kNo, kYes, kFailed };

class CompiledRule {
 public:
  // `rule` must outlive this object.
  explicit CompiledRule(const Json& rule);

  const Json& rule() const { return *rule_; }
  bool has_pattern() const { return pattern_.has_value(); }
  // Whether the age step reads the entry's status (timeValue present and not null).
  bool has_age() const { return has_age_; }

  // The name step on the entry's name as lower_name() gives it: kYes when
  // there is no name condition or the pattern matches.
  Verdict name_step(std::u32string_view lowered_name) const;
  // The age step for an entry whose name passed: `time` is its creation time
  // (nullopt when its status can't be read), `now` the current time, both in
  // seconds since the epoch. Strictly younger than the threshold is kNo.
  Verdict age_step(std::optional<double> time, double now) const;
  // What a kFailed of either step means, e.g. "namePattern is not a string".
  const std::string& failure() const { return failure_; }

 private:
  const Json* rule_;
  std::optional<GlobPattern> pattern_;
  bool name_failed_ = false;
  bool has_age_ = false;
  bool age_failed_ = false;
  double threshold_ = 0;
  std::string failure_;
};

// The entry's own name lower-cased by the full Unicode mapping, into *out.
void lower_name(std::string_view name, std::u32string* out);

// The time the age step uses for a status read by the caller: the creation time.
double entry_time(const struct stat& status);

// Seconds in one unit of the rule's timeUnit (days when it has none).
double seconds_per_unit(const Json& rule);

}  // namespace quillmere::core

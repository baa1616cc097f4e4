/*
 * Reads a JSON rule once into a CompiledRule, then judges entries by name, age, kind and size from
 * the stored result. What the constructor can't read it keeps as flags and messages, which the
 * name and age steps report later as kFailed or kStop. Callers take name_step first, then
 * age_step, then the entry's own conditions, since each step assumes that the one before it
 * passed.
 */
#include "core/rules/rules.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>

#include "core/base/clock.h"
#include "core/base/output.h"
#include "core/base/unicode.h"
#include "core/fs/platform.h"

namespace quillmere::core {
CompiledRule::CompiledRule(const Json& rule) : rule_(&rule) {
  if (!rule.is_object()) {
    name_failed_ = true;
    failure_ = "rule is not an object";
    return;
  }
  const Json* pattern = rule.find("namePattern");
  // Any empty value (null, false, 0, "", [], {}) sets no name condition.
  if (pattern != nullptr && pattern->is_truthy()) {
    if (pattern->is_string()) {
      // Lowered once here, as lower_name lowers the entry's name, so that "*.LOG" matches
      // "app.log".
      pattern_.emplace(to_lower(decode_utf8(pattern->string_value())));
    } else {
      name_failed_ = true;
      failure_ = "namePattern is not a string";
    }
  }
  const Json* value = rule.find("timeValue");
  if (value != nullptr && !value->is_null()) {
    has_age_ = true;
    double amount = 0;
    if (value->is_number()) {
      amount = value->number_value();
      // NaN and the infinities make every comparison false, which would let
      // fresh entries through: such a rule is not read at all.
      if (!std::isfinite(amount)) {
        age_failed_ = true;
        // A name failure keeps its message, because name_step reports it before the age is looked
        // at.
        if (!name_failed_) failure_ = "timeValue is not a finite number";
      }
    } else if (value->is_bool()) {
      amount = value->bool_value() ? 1 : 0;
    } else {
      age_failed_ = true;
      if (!name_failed_) failure_ = "timeValue is not a number";
    }
    // In seconds: 2 with "hours" gives 7200. After an age failure the value means nothing, and
    // age_step returns before comparing with it.
    threshold_ = amount * seconds_per_unit(rule);
  }
  // Must run before size and kind are stored: once it finds no problem, rule_min_bytes is known to
  // succeed below, so the fallback of 0 can't turn an unreadable size into no minimum.
  if (std::optional<std::string> problem = rule_condition_problem(rule)) {
    stopped_ = true;
    problem_ = std::move(*problem);
    return;
  }
  const Json* size = rule.find("sizeValue");
  if (size != nullptr && !size->is_null()) {
    has_size_ = true;
    std::string ignored;
    min_bytes_ = rule_min_bytes(rule, &ignored).value_or(0);
  }
  const Json* kind = rule.find("appliesTo");
  if (kind != nullptr && kind->is_string()) {
    if (kind->string_value() == "files") kind_ = Kind::kFiles;
    if (kind->string_value() == "folders") kind_ = Kind::kFolders;
  }
}

bool CompiledRule::kind_step(EntryKind kind) const {
  switch (kind_) {
    case Kind::kBoth:
      return true;
    case Kind::kFiles:
      // A link passes a files rule, even when it leads to a folder.
      return kind != EntryKind::kFolder;
    case Kind::kFolders:
      return kind == EntryKind::kFolder;
  }
  return false;
}

std::optional<std::uint64_t> rule_min_bytes(const Json& rule, std::string* problem) {
  const Json* value = rule.find("sizeValue");
  if (value == nullptr || value->is_null()) return 0;
  if (!value->is_number()) {
    *problem = std::string("sizeValue is ") + describe_type(*value) + ", not a number";
    return std::nullopt;
  }
  double amount = value->number_value();
  if (!std::isfinite(amount)) {
    *problem = "sizeValue is not a finite number";
    return std::nullopt;
  }
  if (amount < 0) {
    *problem = "sizeValue is negative";
    return std::nullopt;
  }
  double unit = 1;
  if (const Json* name = rule.find("sizeUnit"); name != nullptr) {
    // A sizeUnit that is present but not a string, null included, becomes empty text and is
    // refused below; only an absent one means bytes.
    const std::string text = name->is_string() ? name->string_value() : std::string();
    if (text == "kB") {
      unit = 1e3;
    } else if (text == "MB") {
      unit = 1e6;
    } else if (text == "GB") {
      unit = 1e9;
    } else if (text != "B") {
      *problem = "sizeUnit " + name->dump(JsonStyle::kLine) + " is not kB, MB or GB";
      return std::nullopt;
    }
  }
  // Exact for whole numbers of bytes up to 2^53; a fraction of a byte asks
  // for the whole byte.
  long double bytes = std::ceil(static_cast<long double>(amount) * unit);
  // 1.5 kB arrives here as 1500, and 0.5 B as 1. The limit is checked before the cast because
  // converting a value too large for the integer type is undefined; 2^63 itself still fits.
  if (bytes > 0x1p63L) {
    *problem = "sizeValue is more than 2^63 bytes";
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(bytes);
}

std::optional<std::string> rule_condition_problem(const Json& rule) {
  if (!rule.is_object()) return std::nullopt;
  std::string problem;
  // The size is judged first, so a rule with two bad members reports the size. sizeUnit is looked
  // at only when there is a sizeValue.
  if (!rule_min_bytes(rule, &problem)) return problem;
  const Json* kind = rule.find("appliesTo");
  if (kind != nullptr && !kind->is_null()) {
    const std::string text = kind->is_string() ? kind->string_value() : std::string();
    if (text != "files" && text != "folders" && text != "both") {
      return "appliesTo " + kind->dump(JsonStyle::kLine) + " is not files, folders or both";
    }
  }
  return std::nullopt;
}

Verdict CompiledRule::name_step(std::u32string_view lowered_name) const {
  // A failure outranks a stop: a rule with both a bad namePattern and a bad sizeValue answers
  // kFailed.
  if (name_failed_) return Verdict::kFailed;
  if (stopped_) return Verdict::kStop;
  if (pattern_ && !pattern_->matches(lowered_name)) return Verdict::kNo;
  return Verdict::kYes;
}

Verdict CompiledRule::age_step(std::optional<double> time, double now) const {
  if (!has_age_) return Verdict::kYes;
  // An entry whose status can't be read is too young for any age, whatever
  // type timeValue has: its time is looked for before the threshold.
  if (!time) return Verdict::kNo;
  if (age_failed_) return Verdict::kFailed;
  // With a threshold of 86400, an age of 86399 seconds is kNo and 86400 is kYes. A future time
  // gives a negative age, which a threshold of 0 refuses.
  return now - *time < threshold_ ? Verdict::kNo : Verdict::kYes;
}

void lower_name(std::string_view name, std::u32string* out) {
  out->clear();
  bool ascii = true;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (!ascii) {
    *out = to_lower(decode_utf8(name));
    return;
  }
  // Plain ASCII has no context rules: A-Z map to a-z and nothing else changes.
  out->reserve(name.size());
  for (char c : name) {
    out->push_back(static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
}

double entry_time(const struct stat& status) { return creation_time(status); }

double seconds_per_unit(const Json& rule) {
  const Json* unit = rule.find("timeUnit");
  if (unit == nullptr) return 86400;
  // Compared exactly: "Days", null or a number count in seconds.
  const std::string& name = unit->is_string() ? unit->string_value() : std::string();
  if (name == "minutes") return 60;
  if (name == "hours") return 3600;
  if (name == "days") return 86400;
  if (name == "weeks") return 604800;
  // A month is a fixed 30 days: 30 * 86400 = 2592000.
  if (name == "months") return 2592000;
  return 1;
}

}  // namespace quillmere::core

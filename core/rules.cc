#include "core/rules.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "core/clock.h"
#include "core/dir_listing.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/unicode.h"

namespace quillmere::core {
namespace {

// The time the age step compares: the creation time (the modification time
// where the system records none); nullopt when the status can't be read.
std::optional<double> read_entry_time(const std::string& path) {
  struct stat status;
  // A status that can't be read has no modification time either: one read
  // serves both.
  if (::stat(path.c_str(), &status) == 0) return entry_time(status);
  return std::nullopt;
}

std::optional<bool> check_compiled(const std::string& item_path, const CompiledRule& rule,
                                   std::string* error) {
  std::u32string lowered;
  if (rule.has_pattern()) lower_name(base_name(item_path), &lowered);
  Verdict verdict = rule.name_step(lowered);
  if (verdict == Verdict::kYes && rule.has_age()) {
    std::optional<double> time = read_entry_time(item_path);
    verdict = rule.age_step(time, now_seconds());
  }
  if (verdict == Verdict::kFailed) {
    *error = rule.failure();
    return std::nullopt;
  }
  return verdict == Verdict::kYes;
}

// Whether `path` names a directory, following links.
bool is_directory(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

}  // namespace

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
        if (!name_failed_) failure_ = "timeValue is not a finite number";
      }
    } else if (value->is_bool()) {
      amount = value->bool_value() ? 1 : 0;
    } else {
      age_failed_ = true;
      if (!name_failed_) failure_ = "timeValue is not a number";
    }
    threshold_ = amount * seconds_per_unit(rule);
  }
}

Verdict CompiledRule::name_step(std::u32string_view lowered_name) const {
  if (name_failed_) return Verdict::kFailed;
  if (pattern_ && !pattern_->matches(lowered_name)) return Verdict::kNo;
  return Verdict::kYes;
}

Verdict CompiledRule::age_step(std::optional<double> time, double now) const {
  if (!has_age_) return Verdict::kYes;
  // An entry whose status can't be read is too young for any age, whatever
  // type timeValue has: its time is looked for before the threshold.
  if (!time) return Verdict::kNo;
  if (age_failed_) return Verdict::kFailed;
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
  if (name == "months") return 2592000;
  return 1;
}

std::optional<bool> check_item_matches(const std::string& item_path, const Json& rule,
                                       std::string* error) {
  return check_compiled(item_path, CompiledRule(rule), error);
}

std::optional<bool> item_matches_rule_fully(const std::string& item_path, const Json& rule,
                                            std::string* error) {
  CompiledRule compiled(rule);
  std::optional<bool> own = check_compiled(item_path, compiled, error);
  if (!own || !*own) return own;
  if (!is_directory(item_path)) return true;

  // Top-down: a directory's names are tested before anything below them.
  std::vector<std::string> pending = {item_path};
  while (!pending.empty()) {
    std::string top = std::move(pending.back());
    pending.pop_back();
    DirListing listing;
    std::string ignored;
    int fd = open_directory(AT_FDCWD, top.c_str());
    // A folder that can't be listed is passed over: nothing in it is tested.
    if (fd < 0 || !listing.read(fd, top, &ignored)) continue;
    listing.close();

    std::vector<std::string> dirs;
    std::vector<std::string> others;
    std::vector<std::string> descend;
    for (const DirListing::Name& entry : listing.names()) {
      std::string path = join_path(top, entry.name);
      bool dir = false;
      bool link = entry.type == DT_LNK;
      if (entry.type == DT_DIR) {
        dir = true;
      } else if (entry.type == DT_LNK || entry.type == DT_UNKNOWN) {
        dir = is_directory(path);
        struct stat own_status;
        link = link || (::lstat(path.c_str(), &own_status) == 0 && S_ISLNK(own_status.st_mode));
      }
      if (dir && !link) descend.push_back(path);
      if (is_hidden_name(entry.name)) continue;
      (dir ? dirs : others).push_back(std::move(path));
    }
    for (const std::vector<std::string>* group : {&dirs, &others}) {
      for (const std::string& path : *group) {
        std::string failure;
        std::optional<bool> result = check_compiled(path, compiled, &failure);
        // A failure inside the walk counts as a mismatch.
        if (!result || !*result) return false;
      }
    }
    for (auto it = descend.rbegin(); it != descend.rend(); ++it) pending.push_back(std::move(*it));
  }
  return true;
}

}  // namespace quillmere::core

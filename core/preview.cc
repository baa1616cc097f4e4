/*
 * Turns the matches of a folder scan into JSON preview records, pairing each match with the facts
 * at the same index, so both lists must keep one order.
 */
#include "core/preview.h"

#include <chrono>

#include "core/output.h"
#include "core/platform.h"
#include "core/rules.h"

namespace quillmere::core {

JsonArray preview_records(const std::vector<Match>& matches, const std::vector<EntryFacts>& facts) {
  JsonArray records;
  records.reserve(matches.size());
  // Read once, so ages in all the records are measured from the same instant.
  double now = now_seconds();
  for (std::size_t i = 0; i < matches.size(); ++i) {
    const Match& match = matches[i];
    Json record = match_record(match);
    record.set("status", "preview");
    // A missing index gives default facts; the reference keeps the temporary alive through this
    // iteration.
    const EntryFacts& read = i < facts.size() ? facts[i] : EntryFacts{};
    if (!read.known) {
      record.set("size", nullptr);
      record.set("ageFrom", nullptr);
      record.set("ageDate", nullptr);
      records.push_back(std::move(record));
      continue;
    }
    record.set("size", static_cast<double>(read.size));
    record.set("ageFrom", has_creation_time() ? "creation" : "modification");
    // The cast drops any fraction finer than the clock's tick.
    auto point = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(read.time)));
    record.set("ageDate", format_local_time(point, "%Y-%m-%dT%H:%M:%S"));
    if (match.rule->find("timeValue") != nullptr) {
      // With 86400 seconds per unit, an entry 172800 seconds old gets age 2.
      record.set("age", (now - read.time) / seconds_per_unit(*match.rule));
    }
    records.push_back(std::move(record));
  }
  return records;
}

JsonArray preview_folder(const std::string& root, const Json& rules, ScanStats* stats) {
  std::vector<EntryFacts> facts;
  std::vector<Match> matches = scan_folder(root, rules, stats, &facts);
  return preview_records(matches, facts);
}

}  // namespace quillmere::core

/*
 * Turns the matches of a scan into JSON records showing what a run would select, without acting on
 * them. preview_folder scans first, then hands matches and measured facts to preview_records,
 * which pairs the two vectors by index and extends each match's record. run_measures uses the same
 * helpers, so sizes and dates read alike in both kinds of record.
 */
#include "core/rules/preview.h"

#include <chrono>

#include "core/base/output.h"
#include "core/fs/platform.h"
#include "core/rules/rules.h"

namespace quillmere::core {
namespace {

// The local time the entry's age counts from, as "YYYY-MM-DDThh:mm:ss".
std::string age_date(const EntryFacts& facts) {
  auto point = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(facts.time)));
  return format_local_time(point, "%Y-%m-%dT%H:%M:%S");
}

Json size_of(const EntryFacts& facts) { return Json(static_cast<unsigned long long>(facts.size)); }

// The members "size", "ageFrom", "ageDate" and "age" of a preview record.
JsonObject measured_members(const Match& match, const EntryFacts& facts, double now) {
  if (!facts.known) return {{"size", nullptr}, {"ageFrom", nullptr}, {"ageDate", nullptr}};
  JsonObject members{
      {"size", size_of(facts)},
      {"ageFrom", has_creation_time() ? "creation" : "modification"},
      {"ageDate", age_date(facts)},
  };
  if (match.rule->find("timeValue") != nullptr) {
    // An entry 10800 seconds old under a rule in hours gives 3; a time in the future gives a
    // negative age.
    members.emplace_back("age", (now - facts.time) / seconds_per_unit(*match.rule));
  }
  return members;
}

}  // namespace

JsonObject run_measures(const EntryFacts& facts) {
  if (!facts.known) return {{"size", nullptr}, {"ageDate", nullptr}};
  return {{"size", size_of(facts)}, {"ageDate", age_date(facts)}};
}

JsonArray preview_records(const std::vector<Match>& matches, const std::vector<EntryFacts>& facts) {
  JsonArray records;
  records.reserve(matches.size());
  // Read once, so that the ages in all the records count to the same moment.
  double now = now_seconds();
  for (std::size_t i = 0; i < matches.size(); ++i) {
    Json record = match_record(matches[i]);
    record.set("status", "preview");
    // Where facts run out before matches, a default EntryFacts is used instead of reading past the
    // end. The returned object lives for the whole loop, so its values can be moved out.
    for (JsonMember& member :
         measured_members(matches[i], i < facts.size() ? facts[i] : EntryFacts{}, now)) {
      record.set(member.first, std::move(member.second));
    }
    const std::optional<EntryIdentity>& identity = matches[i].identity;
    record.set("identity", identity ? Json(identity_text(*identity)) : Json(nullptr));
    if (matches[i].held == Held::kDownloading) record.set("held", "downloading");
    if (matches[i].held == Held::kLeftAlone) {
      record.set("held", "leftAlone");
      // Dereferenced without a check: a match held as kLeftAlone must carry its pattern.
      record.set("pattern", *matches[i].pattern);
    }
    records.push_back(std::move(record));
  }
  return records;
}

JsonArray preview_folder(const std::string& root, const Json& rules, ScanStats* stats,
                         const ProtectedEntries* protect, const FolderScan* folder) {
  std::vector<EntryFacts> facts;
  std::vector<Match> matches = scan_folder(root, rules, stats, &facts, protect, folder);
  return preview_records(matches, facts);
}

}  // namespace quillmere::core

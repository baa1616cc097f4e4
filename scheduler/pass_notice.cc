/*
 * Turns a pass's result records into at most one notification. Records are first summed into a
 * FolderTally per folder; pass_notice() then merges the tallies into one line per outcome, and
 * PassNotices::tell() shows the result. Folders keep the order of the tallies given, which decides
 * the names listed, the failure reason quoted and the folder offered for review. The one state
 * held between passes is whether a missing notification service has already been reported.
 */
#include "scheduler/pass_notice.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/base/output.h"
#include "core/fs/paths.h"

namespace quillmere::scheduler {
namespace {

std::string count_text(std::size_t count) {
  return std::to_string(count) + (count == 1 ? " entry" : " entries");
}

// "Downloads", "Downloads and Screenshots", "A, B and C", "A, B and 3 other folders".
std::string folder_names(const std::vector<const FolderTally*>& folders) {
  std::vector<std::string> names;
  for (const FolderTally* folder : folders) {
    std::string name = core::base_name(folder->path);
    names.push_back(name.empty() ? folder->path : name);
  }
  constexpr std::size_t kNamed = 3;
  // Up to three names are listed in full; from four on, two stay and the rest become a count. Five
  // folders give others = 5 - 2 = 3, so "A, B and 3 other folders". The count is at least 2, so
  // the plural always fits, and it is taken before the resize drops the names.
  if (names.size() > kNamed) {
    std::size_t others = names.size() - (kNamed - 1);
    names.resize(kNamed - 1);
    names.push_back(std::to_string(others) + " other folders");
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

// A total of zero means that no size is known, so nothing is appended.
std::string with_size(std::string line, std::uint64_t bytes) {
  if (bytes > 0) line += " \xC2\xB7 " + size_text(bytes);
  return line;
}

}  // namespace

FolderTally tally_records(const std::string& path, const core::JsonArray& records) {
  FolderTally tally;
  tally.path = path;
  for (const core::Json& record : records) {
    const std::string& status = record["status"].string_value();
    const core::Json& size = record["size"];
    // A missing, non-numeric or negative size counts as 0; converting a negative double to an
    // unsigned integer would be undefined. The entry itself is still counted.
    std::uint64_t bytes = size.is_number() && size.number_value() > 0
                              ? static_cast<std::uint64_t>(size.number_value())
                              : 0;
    if (status == "pending") {
      ++tally.waiting;
      tally.waiting_bytes += bytes;
    } else if (status == "trashed") {
      ++tally.trashed;
      tally.trashed_bytes += bytes;
    } else if (status == "deleted") {
      ++tally.deleted;
      tally.deleted_bytes += bytes;
    } else if (status == "failed") {
      // The count before the increment is tested, so the first failure's reason stays even when a
      // later one differs.
      if (tally.failed++ == 0) tally.failure = record["reason"].string_value();
    }
  }
  return tally;
}

std::string size_text(std::uint64_t bytes) {
  if (bytes == 1) return "1 byte";
  static const char* const kUnits[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  // Stops at PB whatever the value, which keeps `unit` inside kUnits. 1500 is divided once, giving
  // 1.5 and KB; 999 is not divided and is printed from the integer below.
  while (value >= 1000 && unit + 1 < std::size(kUnits)) {
    value /= 1000;
    ++unit;
  }
  if (unit == 0) return std::to_string(bytes) + " bytes";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  std::string number = text;
  if (number.ends_with(".0")) number.resize(number.size() - 2);
  return number + " " + kUnits[unit];
}

std::optional<core::Notice> pass_notice(const std::vector<FolderTally>& tallies) {
  std::vector<const FolderTally*> failed, waiting, trashed, deleted;
  std::size_t waiting_count = 0, trashed_count = 0, deleted_count = 0;
  std::uint64_t waiting_bytes = 0, trashed_bytes = 0, deleted_bytes = 0;
  for (const FolderTally& tally : tallies) {
    if (tally.failed > 0) failed.push_back(&tally);
    if (tally.waiting > 0) {
      waiting.push_back(&tally);
      waiting_count += tally.waiting;
      waiting_bytes += tally.waiting_bytes;
    }
    if (tally.trashed > 0) {
      trashed.push_back(&tally);
      trashed_count += tally.trashed;
      trashed_bytes += tally.trashed_bytes;
    }
    if (tally.deleted > 0) {
      deleted.push_back(&tally);
      deleted_count += tally.deleted;
      deleted_bytes += tally.deleted_bytes;
    }
  }
  // The order of the blocks below is the order of the lines, and the first line made becomes the
  // summary: a failure, when there is one, leads.
  std::vector<std::string> lines;
  if (!failed.empty()) {
    std::string reason =
        failed.front()->failure.empty() ? "an entry could not be taken" : failed.front()->failure;
    lines.push_back("Background run failed in " + folder_names(failed) + ": " + reason);
  }
  if (!waiting.empty()) {
    lines.push_back(with_size(count_text(waiting_count) + " in " + folder_names(waiting) +
                                  (waiting_count == 1 ? " waits for you" : " wait for you"),
                              waiting_bytes));
  }
  if (!trashed.empty()) {
    lines.push_back(with_size(
        "Moved " + count_text(trashed_count) + " to the Trash in " + folder_names(trashed),
        trashed_bytes));
  }
  if (!deleted.empty()) {
    lines.push_back(with_size(
        "Deleted " + count_text(deleted_count) + " in " + folder_names(deleted), deleted_bytes));
  }
  if (lines.empty()) return std::nullopt;

  core::Notice notice;
  notice.summary = lines.front();
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (i > 1) notice.body += '\n';
    notice.body += lines[i];
  }
  // Waiting entries outrank a failure here, unlike in the lines, so a notice can open with a
  // failure and still review another folder. At least one line exists by now, so when the first
  // three lists are empty `deleted` has a folder and front() is valid.
  const FolderTally* review = !waiting.empty()   ? waiting.front()
                              : !failed.empty()  ? failed.front()
                              : !trashed.empty() ? trashed.front()
                                                 : deleted.front();
  notice.review = review->path;
  return notice;
}

void PassNotices::tell(const std::vector<FolderTally>& tallies) {
  std::optional<core::Notice> notice = pass_notice(tallies);
  if (!notice) return;
  std::string error;
  switch (notifier_.show(*notice, &error)) {
    case core::NoticeResult::kShown:
      said_no_service_ = false;
      return;
    case core::NoticeResult::kNoService:
      // The flag stays set until a notice is shown again, so a missing service costs one line
      // rather than one per pass; a kFailed result leaves it as it was.
      if (said_no_service_) return;
      said_no_service_ = true;
      core::print_timed_line("Background runs are not announced: " + error + ".");
      return;
    case core::NoticeResult::kFailed:
      core::print_timed_line("Could not announce the background run: " + error + ".");
      return;
  }
}

}  // namespace quillmere::scheduler

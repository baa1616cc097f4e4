// What a background pass tells the user: one notification per pass, when it
// held entries for confirmation, moved or deleted anything, or failed, and
// none when nothing happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/base/json.h"
#include "core/fs/notifier.h"

namespace quillmere::scheduler {

// What a pass did in one folder, from its result records.
struct FolderTally {
  std::string path{};
  std::size_t waiting = 0;  // held for the user's confirmation ("pending")
  std::size_t trashed = 0;
  std::size_t deleted = 0;
  std::size_t failed = 0;
  std::uint64_t waiting_bytes = 0;
  std::uint64_t trashed_bytes = 0;
  std::uint64_t deleted_bytes = 0;
  std::string failure{};  // the first failure's reason
};

// Counts the records of a run of `path` by status, with their "size" where
// a measured run gave one.
FolderTally tally_records(const std::string& path, const core::JsonArray& records);

// A size as the page writes it, in powers of 1000: "512 bytes", "1.2 GB".
std::string size_text(std::uint64_t bytes);

// The notification for a pass's folders, or nullopt when none held, moved,
// deleted or failed anything. Its summary is the first of these lines, the
// body the others, each naming the folders by their names:
//   "Background run failed in Projects: {reason}"
//   "3 entries in Downloads wait for you · 1.2 GB"
//   "Moved 12 entries to the Trash in Downloads and Screenshots · 3.4 GB"
//   "Deleted 2 entries in Downloads · 20 KB"
// ("· size" left out when no size is known). "Review" opens the first
// folder with entries waiting, else the first that failed, else the first
// that acted.
std::optional<core::Notice> pass_notice(const std::vector<FolderTally>& tallies);

// Shows each pass's notification through `notifier`, and says in the
// agent's output when it cannot: that no notification service answers,
// once until one answers again; any other failure each time.
class PassNotices {
 public:
  explicit PassNotices(core::Notifier& notifier) : notifier_(notifier) {}
  // After a pass: its notification, when it has one.
  void tell(const std::vector<FolderTally>& tallies);

 private:
  core::Notifier& notifier_;
  bool said_no_service_ = false;
};

}  // namespace quillmere::scheduler

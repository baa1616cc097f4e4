// Downloads still being written: an entry named as an unfinished download
// ("*.part", "*.crdownload", "*.download", "*.partial", "*.opdownload",
// "*.!qB", letter case aside) or one with an aria2 control file
// ("NAME.aria2") beside it, changed within the last 24 hours. Such an entry
// is never taken, and a folder holding one never goes whole; one untouched
// for longer is an abandoned download, judged as any other entry.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/fs/dir_listing.h"

namespace quillmere::core {

inline constexpr double kDownloadQuietSeconds = 24 * 60 * 60;

// Whether `name` is named as an unfinished download.
bool has_download_name(std::string_view name);

// The names in one folder listing that have an aria2 control file beside
// them; empty (and nothing allocated) when there is none.
class Aria2Names {
 public:
  void read(const std::vector<DirName>& names);
  bool holds(const std::string& name) const { return !names_.empty() && names_.count(name) != 0; }

 private:
  std::unordered_set<std::string> names_;
};

// When the entry was last written (its modification time; a rename does
// not count), a link's own: seconds since the epoch.
double last_change(const struct stat& own_status);

}  // namespace quillmere::core

#include "core/preview.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "core/output.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/rules.h"
#include "core/unique_fd.h"

namespace quillmere::core {
namespace {

// The total size of everything in the folder open as `fd` (taken over),
// hidden entries included; links count as links, never followed, and
// folders on another device are left out.
std::uint64_t folder_size(UniqueFd fd, dev_t device) {
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return 0;
  int dir_fd = fd.release();
  std::uint64_t total = 0;
  while (const dirent* entry = ::readdir(listing)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status;
    if (::fstatat(dir_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (status.st_dev != device) continue;
    total += static_cast<std::uint64_t>(status.st_size);
    if (S_ISDIR(status.st_mode)) {
      UniqueFd child(
          ::openat(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.valid()) total += folder_size(std::move(child), device);
    }
  }
  ::closedir(listing);
  return total;
}

}  // namespace

JsonArray preview_records(const std::vector<Match>& matches) {
  JsonArray records;
  records.reserve(matches.size());
  double now = now_seconds();
  for (const Match& match : matches) {
    Json record = match_record(match);
    record.set("status", "preview");
    struct stat own;
    if (::lstat(match.path.c_str(), &own) != 0) {
      record.set("size", nullptr);
      record.set("ageFrom", nullptr);
      record.set("ageDate", nullptr);
      records.push_back(std::move(record));
      continue;
    }
    std::uint64_t size = static_cast<std::uint64_t>(own.st_size);
    if (S_ISDIR(own.st_mode)) {
      UniqueFd fd(::open(match.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.valid()) size += folder_size(std::move(fd), own.st_dev);
    }
    record.set("size", static_cast<double>(size));
    // A link's age follows the link, as the scan takes it.
    struct stat aged = own;
    if (S_ISLNK(own.st_mode)) ::stat(match.path.c_str(), &aged);
    double time = entry_time(aged);
    record.set("ageFrom", has_creation_time() ? "creation" : "modification");
    auto point = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(time)));
    record.set("ageDate", format_local_time(point, "%Y-%m-%dT%H:%M:%S"));
    if (match.rule->find("timeValue") != nullptr) {
      record.set("age", (now - time) / seconds_per_unit(*match.rule));
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace quillmere::core

#include "core/rules/downloads.h"

#include <algorithm>
#include <ctime>

namespace quillmere::core {
namespace {

bool ends_with_ignoring_case(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  std::string_view end = name.substr(name.size() - suffix.size());
  return std::equal(end.begin(), end.end(), suffix.begin(), [](char a, char b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

constexpr std::string_view kAria2 = ".aria2";

}  // namespace

bool has_download_name(std::string_view name) {
  for (std::string_view suffix :
       {".part", ".crdownload", ".download", ".partial", ".opdownload", ".!qb"}) {
    // A name that is nothing but the suffix is a hidden entry, not a download.
    if (name.size() > suffix.size() && ends_with_ignoring_case(name, suffix)) return true;
  }
  return false;
}

void Aria2Names::read(const std::vector<DirName>& names) {
  names_.clear();
  for (const DirName& entry : names) {
    const std::string& name = entry.name;
    if (name.size() > kAria2.size() && name.ends_with(kAria2)) {
      names_.insert(name.substr(0, name.size() - kAria2.size()));
    }
  }
}

double last_change(const struct stat& own_status) {
#ifdef __APPLE__
  const struct timespec& time = own_status.st_mtimespec;
#else
  const struct timespec& time = own_status.st_mtim;
#endif
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

}  // namespace quillmere::core

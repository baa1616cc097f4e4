#include "core/rules/downloads.h"

#include <ctime>

namespace quillmere::core {
namespace {

constexpr std::string_view kAria2 = ".aria2";

}  // namespace

bool has_download_name(std::string_view name) {
  // The scan asks this of every entry: only a name whose extension has the
  // length of one of the download extensions is compared.
  std::size_t dot = name.rfind('.');
  // A name that is nothing but the extension is a hidden entry, not a download.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view extension = name.substr(dot);
  std::size_t length = extension.size();
  if (length != 4 && length != 5 && length != 8 && length != 9 && length != 11) return false;
  char lowered[11];
  for (std::size_t i = 0; i < length; ++i) {
    char c = extension[i];
    lowered[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view text(lowered, length);
  for (std::string_view known :
       {".part", ".crdownload", ".download", ".partial", ".opdownload", ".!qb"}) {
    if (text == known) return true;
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

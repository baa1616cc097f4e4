// The part of the platform layer that every POSIX system shares.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/output.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/platform_internal.h"

namespace quillmere::core {
namespace {

double seconds_of(const timespec& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// Linux names the field st_mtim, macOS st_mtimespec.
template <class Status>
double modification_seconds(const Status& status) {
  if constexpr (requires { status.st_mtim; }) {
    return seconds_of(status.st_mtim);
  } else {
    return seconds_of(status.st_mtimespec);
  }
}

bool is_executable_file(const std::string& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The first executable file named `name` along PATH, the way a shell found it
// ("" when there is none). An empty element of PATH stands for the current folder.
std::string find_on_path(std::string_view name) {
  const char* variable = std::getenv("PATH");
  std::string_view search = variable != nullptr ? variable : "/usr/bin:/bin";
  for (;;) {
    std::size_t colon = search.find(':');
    std::string_view dir = search.substr(0, colon);
    std::string candidate = join_path(dir.empty() ? "." : dir, name);
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) return "";
    search.remove_prefix(colon + 1);
  }
}

std::optional<Desktop>& chosen_desktop() {
  static std::optional<Desktop> chosen;
  return chosen;
}

std::string& stored_executable_path() {
  static std::string path;
  return path;
}

}  // namespace

double modification_time(const struct stat& status) { return modification_seconds(status); }

Desktop desktop() { return chosen_desktop().value_or(platform_internal::native_desktop()); }

void set_desktop_for_testing(Desktop chosen) { chosen_desktop() = chosen; }

void set_up_executable(const char* argv0) {
  std::string path;
  if (argv0 != nullptr && *argv0 != '\0') {
    std::string_view given = argv0;
    path = given.find('/') != std::string_view::npos ? std::string(given) : find_on_path(given);
  }
  if (path.empty()) path = platform_internal::system_executable_path();
  if (!path.empty()) path = absolute_normal_path(path);
  stored_executable_path() = path;
  platform_internal::remember_executable(path);
}

const std::string& executable_path() {
  std::string& path = stored_executable_path();
  if (path.empty()) {
    path = platform_internal::system_executable_path();
    if (!path.empty()) path = absolute_normal_path(path);
  }
  return path;
}

bool platform_internal::plain_fsync(int fd, std::string* error) {
  int result;
  do {
    result = ::fsync(fd);
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  *error = "fsync: " + errno_text(errno);
  return false;
}

bool is_trashed_item(const TrashedItem& item, const EntryIdentity& now) {
  if (item.identity.stamp_kind == 'b' && now.stamp_kind == 'b') return now == item.identity;
  if (item.identity.stamp_kind != 0 &&
      (now.device != item.identity.device || now.inode != item.identity.inode)) {
    return false;
  }
  return item.inode == 0 || (now.device == item.device && now.inode == item.inode);
}

bool has_trashed_identity(const TrashedItem& item) {
  return item.inode != 0 || item.identity.stamp_kind != 0;
}

bool trashed_item_present(const TrashedItem& item) {
  EntryStatus now;
  return !item.files.empty() && item.files.find('\0') == std::string::npos &&
         read_entry_status(AT_FDCWD, item.files.c_str(), false, &now) &&
         is_trashed_item(item, now.identity);
}

}  // namespace quillmere::core

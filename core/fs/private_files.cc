#include "core/fs/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base/output.h"
#include "core/base/unique_fd.h"
#include "core/fs/dir_listing.h"

namespace quillmere::core {
namespace {

constexpr mode_t kOthers = 077;

// Tightens the entry `name` of the folder open as `dir_fd` (AT_FDCWD and a
// path for one named whole). Whether it changed.
bool tighten(int dir_fd, const std::string& name) {
  struct stat status {};
  if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return false;
  if ((status.st_mode & kOthers) == 0) return false;
  UniqueFd fd(
      ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0) return false;
  if (!S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode)) return false;
  return ::fchmod(fd.get(), status.st_mode & 07777 & ~kOthers) == 0;
}

}  // namespace

std::vector<std::string> make_own_files_private(const UserPaths& paths) {
  std::vector<std::string> changed;
  auto take = [&](const std::string& path) {
    if (!path.empty() && tighten(AT_FDCWD, path)) changed.push_back(path);
  };
  take(paths.support_dir);
  UniqueFd folder(
      ::open(paths.support_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (folder.valid()) {
    std::string ignored;
    list_names(
        folder.get(), paths.support_dir,
        [&](const DirName& entry) {
          struct stat status {};
          if (::fstatat(folder.get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
              S_ISREG(status.st_mode) && tighten(folder.get(), entry.name)) {
            changed.push_back(join_path(paths.support_dir, entry.name));
          }
          return true;
        },
        &ignored);
  }
  take(paths.own_logs_dir);
  take(paths.web_data_dir);
  take(paths.web_cache_dir);
  for (const std::string* log :
       {&paths.out_log, &paths.err_log, &paths.old_out_log, &paths.old_err_log}) {
    take(*log);
  }
  return changed;
}

void tighten_own_files() {
  std::vector<std::string> changed = make_own_files_private(user_paths());
  if (changed.empty()) return;
  std::string list;
  for (const std::string& path : changed) list += (list.empty() ? "" : ", ") + path;
  print_line("Made Quillmere's files readable by you alone: " + list);
}

}  // namespace quillmere::core

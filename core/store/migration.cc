#include "core/store/migration.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "core/base/output.h"
#include "core/fs/file_util.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"

namespace quillmere::core {

void move_old_state_folder() {
  const UserPaths& paths = user_paths();
  const std::string& from = paths.old_support_dir;
  const std::string& to = paths.support_dir;
  if (from.empty()) return;
  const std::string failed = "Failed to move the state folder from " + from + " to " + to + ": ";

  struct stat status;
  if (::lstat(from.c_str(), &status) != 0) {
    if (errno != ENOENT && errno != ENOTDIR)
      print_line(failed + system_error("lstat", from, errno));
    return;
  }
  // A link is left alone: moved elsewhere, a relative one would lead astray.
  if (!S_ISDIR(status.st_mode)) {
    print_line(failed + "it is not a folder");
    return;
  }
  const std::string left =
      "Left the old state folder " + from + " as it is: " + to + " exists already.";
  if (::lstat(to.c_str(), &status) == 0) {
    print_line(left);
    return;
  }
  std::string error;
  if (!make_dirs(dir_name(to), /*exist_ok=*/true, &error)) {
    print_line(failed + error);
    return;
  }
  if (!rename_no_replace(from, to)) {
    int rename_error = errno;
    // Another process of ours moved it a moment ago.
    if (rename_error == ENOENT) return;
    print_line(rename_error == EEXIST ? left : failed + system_error("rename", from, rename_error));
    return;
  }
  // Errors here are ignored on purpose: the move is done, only its
  // durability after a power loss is less certain.
  sync_folder(dir_name(to), &error);
  sync_folder(dir_name(from), &error);
  print_line("Moved the state folder from " + from + " to " + to + ".");
}

}  // namespace quillmere::core

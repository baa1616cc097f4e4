// Moving to the Trash on macOS: the system's own call, which picks the right
// Trash for the item's volume, names it uniquely and tells where it went.
// Built only on macOS.
#import <Foundation/Foundation.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/param.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/base/output.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"

namespace quillmere::core {

TrashMove move_to_trash(int parent_fd, const std::string& name, const std::string&,
                        std::string_view, const struct stat& seen, TrashedItem* item,
                        std::string* error) {
  // The system call takes a path: the parent's path as the open folder
  // stands now, so no link on the way in is followed.
  char parent[MAXPATHLEN];
  if (::fcntl(parent_fd, F_GETPATH, parent) != 0) {
    *error = "fcntl(F_GETPATH): " + errno_text(errno);
    return TrashMove::kFailed;
  }
  std::string path = join_path(parent, name);
  @autoreleasepool {
    NSURL* url = [NSURL fileURLWithFileSystemRepresentation:path.c_str()
                                                isDirectory:NO
                                              relativeToURL:nil];
    NSURL* moved = nil;
    NSError* failure = nil;
    if (![[NSFileManager defaultManager] trashItemAtURL:url
                                       resultingItemURL:&moved
                                                  error:&failure]) {
      *error = path + ": " + std::string(failure.localizedDescription.UTF8String);
      return TrashMove::kFailed;
    }
    item->files = moved.fileSystemRepresentation;
    item->info = "";
  }
  struct stat status;
  if (::lstat(item->files.c_str(), &status) == 0 &&
      (status.st_dev != seen.st_dev || status.st_ino != seen.st_ino)) {
    // Another entry was put in its place meanwhile: it goes back.
    ::renameatx_np(AT_FDCWD, item->files.c_str(), parent_fd, name.c_str(), RENAME_EXCL);
    return TrashMove::kChanged;
  }
  return TrashMove::kMoved;
}

TrashMove restore_from_trash(const TrashedItem& item, int parent_fd, const std::string& name,
                             std::string* error) {
  if (::renameatx_np(AT_FDCWD, item.files.c_str(), parent_fd, name.c_str(), RENAME_EXCL) == 0) {
    return TrashMove::kMoved;
  }
  int rename_error = errno;
  if (rename_error == EEXIST) return TrashMove::kChanged;
  if (rename_error == ENOENT) {
    *error = item.files + ": no longer in the Trash; nothing was put back";
    return TrashMove::kGone;
  }
  *error = system_error("rename", item.files, rename_error);
  return TrashMove::kFailed;
}

}  // namespace quillmere::core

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
#include "core/base/unique_fd.h"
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
                             const std::string& path, std::string* error) {
  auto refuse = [&](const std::string& why) {
    *error = item.files + ": not an item in the Trash (" + why + "); nothing was put back";
    return TrashMove::kFailed;
  };
  // Only an entry of the system's Trash folders of this user: ~/.Trash, or
  // a volume's .Trashes/$uid. The system keeps its records of them to
  // itself, so the history's record must tell which item it moved.
  const std::string stem = base_name(item.files);
  const std::string folder = dir_name(item.files);
  const std::string uid = std::to_string(::getuid());
  if (item.files.empty() || item.files != absolute_normal_path(item.files) || stem.empty() ||
      stem == "." || stem == ".." || !item.info.empty() ||
      (folder != join_path(home_dir(), ".Trash") &&
       (base_name(folder) != uid || base_name(dir_name(folder)) != ".Trashes"))) {
    return refuse("not an entry of your Trash");
  }
  if (!has_trashed_identity(item)) return refuse("its record tells not which item it is");
  UniqueFd trash(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat status;
  if (!trash.valid() || ::fstat(trash.get(), &status) != 0 || status.st_uid != ::getuid()) {
    return refuse(folder + " is not a folder of your own");
  }
  EntryStatus now;
  if (!read_entry_status(trash.get(), stem.c_str(), false, &now)) {
    if (errno == ENOENT) {
      *error = item.files + ": no longer in the Trash; nothing was put back";
      return TrashMove::kGone;
    }
    *error = system_error("stat", item.files, errno);
    return TrashMove::kFailed;
  }
  if (!is_trashed_item(item, now.identity)) {
    *error = "the item moved to the Trash from " + path +
             " is no longer there (another item stands in its place); nothing was put back";
    return TrashMove::kFailed;
  }
  if (::renameatx_np(trash.get(), stem.c_str(), parent_fd, name.c_str(), RENAME_EXCL) == 0) {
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

// Moving to the Trash on Linux, as the freedesktop.org Trash standard
// lays it out: the home Trash ($XDG_DATA_HOME/Trash) for entries on its disk,
// and for entries on another disk that disk's own Trash ($topdir/.Trash/$uid
// when an administrator made $topdir/.Trash a sticky folder, else
// $topdir/.Trash-$uid). Each item gets files/NAME and info/NAME.trashinfo;
// the name is reserved by creating the .trashinfo file first, exclusively,
// and the entry is then renamed in from its open parent folder. Nothing is
// ever copied: an entry that no Trash on its disk can take stays.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/file_util.h"
#include "core/output.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/unique_fd.h"

namespace quillmere::core {
namespace {

// Renames without replacing anything: fails with EEXIST when `to` exists.
int rename_exclusive(int from_dir, const char* from, int to_dir, const char* to) {
  int result = ::renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE);
  if (result == 0 || errno != EINVAL) return result;
  // A file system without RENAME_NOREPLACE: look first. Our own Trash and
  // the entry's parent are the only folders involved.
  struct stat status;
  if (::fstatat(to_dir, to, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(from_dir, from, to_dir, to);
}

// Creates the folder `path` and its missing parents with `mode`.
bool make_folders(const std::string& path, mode_t mode, std::string* error) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return true;
    *error = system_error("mkdir", path, ENOTDIR);
    return false;
  }
  if (path != "/" && !make_folders(dir_name(path), mode, error)) return false;
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    *error = system_error("mkdir", path, errno);
    return false;
  }
  return true;
}

// Opens (creating with 0700) the folder `name` of the folder open as `dir`,
// never through a link.
UniqueFd open_own_folder(int dir, const char* name, const std::string& path, std::string* error) {
  if (::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) {
    *error = system_error("mkdir", path, errno);
    return UniqueFd();
  }
  UniqueFd fd(open_folder_at(dir, name));
  if (!fd.valid()) *error = system_error("open", path, errno);
  return fd;
}

struct Trash {
  std::string path;
  UniqueFd files;
  UniqueFd info;
};

// Opens the Trash folder at `path` (created with 0700 when missing) with its
// files/ and info/. A disk's Trash must be the user's own real folder.
bool open_trash(const std::string& path, bool home, Trash* trash, std::string* error) {
  if (home && !make_folders(dir_name(path), 0700, error)) return false;
  UniqueFd parent(::open(dir_name(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    *error = system_error("open", dir_name(path), errno);
    return false;
  }
  std::string name = base_name(path);
  UniqueFd top = open_own_folder(parent.get(), name.c_str(), path, error);
  if (!top.valid()) return false;
  struct stat status;
  if (::fstat(top.get(), &status) != 0 || status.st_uid != ::getuid()) {
    *error = path + ": not the user's own folder";
    return false;
  }
  trash->path = path;
  trash->files = open_own_folder(top.get(), "files", join_path(path, "files"), error);
  if (!trash->files.valid()) return false;
  trash->info = open_own_folder(top.get(), "info", join_path(path, "info"), error);
  return trash->info.valid();
}

// The entry's name in the Trash at the n-th try: its own name, with ".n"
// after it from the second try on, cut where a character begins when its
// .trashinfo name would not fit in a file name (a name of 246 bytes or more
// would not). The .trashinfo keeps the whole original path.
std::string trash_name_for(const std::string& name, int n) {
  constexpr std::string_view kInfo = ".trashinfo";
  std::string suffix = n == 1 ? "" : "." + std::to_string(n);
  std::size_t room = NAME_MAX - kInfo.size() - suffix.size();
  std::size_t cut = name.size();
  if (cut > room) {
    // A character takes at most four bytes; a name that is not UTF-8 is cut
    // where it must be.
    cut = room;
    while (cut > room - 3 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    if ((static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) cut = room;
  }
  return name.substr(0, cut) + suffix;
}

// Moves the entry into `trash`, recording `original` as its Path.
// *cross_device when the Trash lies on another file system than the entry.
TrashMove move_into(const Trash& trash, int parent_fd, const std::string& name,
                    const std::string& original, const struct stat& seen, TrashedItem* item,
                    bool* cross_device, std::string* error) {
  *cross_device = false;
  std::string info_text = "[Trash Info]\nPath=" + percent_encoded(original) +
                          "\nDeletionDate=" + format_local_time(Clock::now(), "%Y-%m-%dT%H:%M:%S") +
                          "\n";
  for (int n = 1;; ++n) {
    std::string trash_name = trash_name_for(name, n);
    std::string info_name = trash_name + ".trashinfo";
    std::string info_path = join_path(trash.path, "info/" + info_name);
    UniqueFd info(::openat(trash.info.get(), info_name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!info.valid()) {
      if (errno == EEXIST && n < 100000) continue;
      *error = system_error("open", info_path, errno);
      return TrashMove::kFailed;
    }
    if (!write_all(info.get(), info_text, info_path, error) || !full_sync(info.get(), error)) {
      ::unlinkat(trash.info.get(), info_name.c_str(), 0);
      return TrashMove::kFailed;
    }
    info.reset();
    if (rename_exclusive(parent_fd, name.c_str(), trash.files.get(), trash_name.c_str()) != 0) {
      int rename_error = errno;
      ::unlinkat(trash.info.get(), info_name.c_str(), 0);
      if (rename_error == EEXIST) continue;
      if (rename_error == ENOENT) return TrashMove::kGone;
      *cross_device = rename_error == EXDEV;
      *error = system_error("rename", original, rename_error);
      return TrashMove::kFailed;
    }
    // Another entry put in its place between the look and the move (a link
    // for a folder, say) goes back where it was.
    struct stat moved;
    if (::fstatat(trash.files.get(), trash_name.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 &&
        (moved.st_dev != seen.st_dev || moved.st_ino != seen.st_ino)) {
      if (rename_exclusive(trash.files.get(), trash_name.c_str(), parent_fd, name.c_str()) == 0) {
        ::unlinkat(trash.info.get(), info_name.c_str(), 0);
      }
      return TrashMove::kChanged;
    }
    item->files = join_path(trash.path, "files/" + trash_name);
    item->info = info_path;
    return TrashMove::kMoved;
  }
}

std::string data_home() { return xdg_base_dirs().data; }

std::string real_path_of(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string result(real);
  std::free(real);
  return result;
}

}  // namespace

TrashMove move_to_trash(int parent_fd, const std::string& name, const std::string& root,
                        std::string_view relative, const struct stat& seen, TrashedItem* item,
                        std::string* error) {
  bool cross_device = false;
  std::string home_error;
  {
    Trash home;
    if (open_trash(join_path(data_home(), "Trash"), true, &home, &home_error)) {
      TrashMove moved =
          move_into(home, parent_fd, name, absolute_normal_path(join_path(root, relative)), seen,
                    item, &cross_device, &home_error);
      if (moved != TrashMove::kFailed || !cross_device) {
        *error = home_error;
        return moved;
      }
    }
  }

  // The disk's own Trash, at the top of the file system that holds the
  // watched folder; Path is relative to that top.
  std::string real_root = real_path_of(root);
  struct stat status;
  if (real_root.empty() || ::stat(real_root.c_str(), &status) != 0) {
    *error = system_error("realpath", root, errno);
    return TrashMove::kFailed;
  }
  std::string top = real_root;
  while (top != "/") {
    struct stat above;
    std::string up = dir_name(top);
    if (::stat(up.c_str(), &above) != 0 || above.st_dev != status.st_dev) break;
    top = std::move(up);
  }
  std::string original = join_path(real_root, relative).substr(top == "/" ? 1 : top.size() + 1);
  std::string uid = std::to_string(::getuid());
  std::string shared = join_path(top, ".Trash");
  std::string volume_error;
  std::string candidates[2];
  struct stat shared_status;
  if (::lstat(shared.c_str(), &shared_status) == 0 && S_ISDIR(shared_status.st_mode) &&
      (shared_status.st_mode & S_ISVTX) != 0) {
    candidates[0] = join_path(shared, uid);
  }
  candidates[1] = join_path(top, ".Trash-" + uid);
  for (const std::string& candidate : candidates) {
    if (candidate.empty()) continue;
    Trash trash;
    if (!open_trash(candidate, false, &trash, &volume_error)) continue;
    TrashMove moved =
        move_into(trash, parent_fd, name, original, seen, item, &cross_device, &volume_error);
    if (moved != TrashMove::kFailed || !cross_device) {
      *error = volume_error;
      return moved;
    }
  }
  *error = join_path(root, relative) + ": no Trash on that disk (" +
           (volume_error.empty() ? home_error : volume_error) + "); nothing was moved";
  return TrashMove::kFailed;
}

TrashMove restore_from_trash(const TrashedItem& item, int parent_fd, const std::string& name,
                             std::string* error) {
  UniqueFd files(::open(dir_name(item.files).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::string trash_name = base_name(item.files);
  if (!files.valid() ||
      rename_exclusive(files.get(), trash_name.c_str(), parent_fd, name.c_str()) != 0) {
    int rename_error = errno;
    if (rename_error == EEXIST) return TrashMove::kChanged;
    if (rename_error == ENOENT) {
      *error = item.files + ": no longer in the Trash; nothing was put back";
      return TrashMove::kGone;
    }
    *error = system_error("rename", item.files, rename_error);
    return TrashMove::kFailed;
  }
  if (!item.info.empty() && ::unlink(item.info.c_str()) != 0 && errno != ENOENT) {
    // The item is back; a .trashinfo left over only shows in a file manager.
    print_line("Failed to remove " + item.info + ": " + errno_text(errno));
  }
  return TrashMove::kMoved;
}

}  // namespace quillmere::core

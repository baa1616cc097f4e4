#include "core/removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/output.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/unique_fd.h"

namespace quillmere::core {
namespace {

// Opens the folder `name` inside the folder open at `parent`, never through a
// link: a link (or anything else that is not a folder) fails with ENOTDIR or ELOOP.
int open_folder_at(int parent, const char* name) {
  int fd;
  do {
    fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// One folder on the way down from the top to the one being emptied.
struct Level {
  struct stat status;      // to recognise the folder when it is reached again through ".."
  std::size_t path_size;   // length of its path text
  std::string child_name;  // the subfolder entered from it
  UniqueFd fd;             // kept open for the nearest levels only
};

// Descriptors kept open for the folders above the current one; further up
// the walk climbs back through ".." and checks it arrived where it came from.
// This bounds the descriptors used however deep the tree is.
constexpr std::size_t kHeldLevels = 32;

enum class Pass { kEmpty, kRemovedSome, kSubfolder, kFailed };

// Lists the folder open at `fd` once, removing every entry that is not a
// folder. Stops at the first folder found (its name in *subfolder) or the
// first error. kEmpty only when the listing held nothing at all: a listing
// that removed entries is repeated, since some systems skip entries of a
// folder that changes while it is being read.
Pass remove_files_in(int fd, const std::string& path, std::string* subfolder, std::string* error) {
  // fdopendir takes over the descriptor it is given, so it gets a copy; the
  // copy shares the read position, hence the rewind.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    *error = system_error("fcntl", path, errno);
    return Pass::kFailed;
  }
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    *error = system_error("fdopendir", path, errno);
    ::close(copy);
    return Pass::kFailed;
  }
  ::rewinddir(listing);

  Pass result = Pass::kEmpty;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) {
        *error = system_error("readdir", path, errno);
        result = Pass::kFailed;
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    result = Pass::kRemovedSome;

    bool is_folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status;
      if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        *error = system_error("fstatat", join_path(path, name), errno);
        result = Pass::kFailed;
        break;
      }
      is_folder = S_ISDIR(status.st_mode);
    }
    if (is_folder) {
      *subfolder = name;
      result = Pass::kSubfolder;
      break;
    }
    if (::unlinkat(fd, entry->d_name, 0) != 0 && errno != ENOENT) {
      *error = system_error("unlinkat", join_path(path, name), errno);
      result = Pass::kFailed;
      break;
    }
  }
  ::closedir(listing);
  return result;
}

// Splits `path` into the folder that holds its last component and that
// component, trailing "/" ignored. False when there is no component that
// could be removed ("/", "x/.", "x/..", "").
bool split_top(const std::string& path, std::string* parent, std::string* name) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  std::size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
  if (end == 0) return false;
  if (slash == std::string::npos) {
    *parent = ".";
    *name = path.substr(0, end);
  } else {
    *name = path.substr(slash + 1, end - slash - 1);
    std::size_t parent_end = slash;
    while (parent_end > 0 && path[parent_end - 1] == '/') --parent_end;
    *parent = parent_end == 0 ? "/" : path.substr(0, parent_end);
  }
  return *name != "." && *name != "..";
}

// Whether the folder open as `fd` lies on the file system `mount`; otherwise
// false with *error.
bool on_mount(int fd, const std::string& path, std::uint64_t mount, std::string* error) {
  std::optional<std::uint64_t> here = mount_identity(fd, "");
  if (!here) {
    *error = system_error("fstat", path, errno);
    return false;
  }
  if (*here != mount) {
    *error = path + ": on another file system than the watched folder; not removed";
    return false;
  }
  return true;
}

// Removes the folder `name` of the folder open as `parent` (`path` names it in
// messages) with everything in it, never through a link and never onto a
// file system other than `mount`.
bool remove_tree_in(int parent, const std::string& name, const std::string& path,
                    std::uint64_t mount, std::string* error) {
  UniqueFd current(open_folder_at(parent, name.c_str()));
  if (!current.valid()) {
    int open_error = errno;
    struct stat status;
    if ((open_error == ENOTDIR || open_error == ELOOP) &&
        ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(status.st_mode)) {
      *error = "remove_tree(" + path + "): Is a symbolic link";
    } else {
      *error = system_error("open", path, open_error);
    }
    return false;
  }

  std::string current_path = path;
  struct stat current_status;
  if (::fstat(current.get(), &current_status) != 0) {
    *error = system_error("fstat", current_path, errno);
    return false;
  }
  if (!on_mount(current.get(), current_path, mount, error)) return false;
  std::vector<Level> above;  // from the top down to the parent of `current`

  for (;;) {
    std::string subfolder;
    Pass pass = remove_files_in(current.get(), current_path, &subfolder, error);
    if (pass == Pass::kFailed) return false;
    if (pass == Pass::kRemovedSome) continue;

    if (pass == Pass::kSubfolder) {
      UniqueFd child(open_folder_at(current.get(), subfolder.c_str()));
      std::string child_path = join_path(current_path, subfolder);
      if (!child.valid()) {
        int open_error = errno;
        if (open_error == ENOENT) continue;  // gone meanwhile
        *error = system_error("openat", child_path, open_error);
        return false;
      }
      struct stat child_status;
      if (::fstat(child.get(), &child_status) != 0) {
        *error = system_error("fstat", child_path, errno);
        return false;
      }
      // A folder on which another file system is mounted is left whole,
      // before anything in it is touched.
      if (!on_mount(child.get(), child_path, mount, error)) return false;
      above.push_back({current_status, current_path.size(), subfolder, std::move(current)});
      if (above.size() > kHeldLevels) above[above.size() - 1 - kHeldLevels].fd.reset();
      current = std::move(child);
      current_status = child_status;
      current_path = std::move(child_path);
      continue;
    }

    // `current` is empty: climb to its parent and remove it there.
    if (above.empty()) break;
    Level& up = above.back();
    if (!up.fd.valid()) {
      UniqueFd parent_fd(open_folder_at(current.get(), ".."));
      if (!parent_fd.valid()) {
        *error = system_error("openat", join_path(current_path, ".."), errno);
        return false;
      }
      struct stat parent_status;
      if (::fstat(parent_fd.get(), &parent_status) != 0) {
        *error = system_error("fstat", join_path(current_path, ".."), errno);
        return false;
      }
      if (!same_file(parent_status, up.status)) {
        *error = "openat(" + join_path(current_path, "..") + "): The folder was moved away";
        return false;
      }
      up.fd = std::move(parent_fd);
    }
    std::string child_path = std::move(current_path);
    current = std::move(up.fd);
    current_status = up.status;
    current_path = child_path.substr(0, up.path_size);
    if (::unlinkat(current.get(), up.child_name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      *error = system_error("unlinkat", child_path, errno);
      return false;
    }
    above.pop_back();
  }

  current.reset();
  // The top having vanished meanwhile counts as a failure.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    *error = system_error("unlinkat", path, errno);
    return false;
  }
  return true;
}

}  // namespace

bool remove_tree(const std::string& path, std::string* error) {
  std::string parent_path;
  std::string top_name;
  if (path.empty()) {
    *error = system_error("open", path, ENOENT);
    return false;
  }
  if (!split_top(path, &parent_path, &top_name)) {
    *error = system_error("remove_tree", path, EINVAL);
    return false;
  }
  // The folders above the top are followed like any path; from the top down
  // nothing is.
  UniqueFd top_parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top_parent.valid()) {
    *error = system_error("open", parent_path, errno);
    return false;
  }
  std::optional<std::uint64_t> mount = mount_identity(top_parent.get(), top_name.c_str());
  if (!mount) {
    *error = system_error("open", path, errno);
    return false;
  }
  return remove_tree_in(top_parent.get(), top_name, path, *mount, error);
}

Removal remove_below(const std::string& root, std::string_view relative, bool folder,
                     const EntryIdentity* expected, std::string* error) {
  std::string path = join_path(root, relative);
  std::vector<std::string_view> parts;
  for (std::string_view rest = relative; !rest.empty();) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") {
      *error = path + ": not an entry inside the watched folder";
      return Removal::kFailed;
    }
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty() || relative.ends_with('/')) {
    *error = path + ": not an entry inside the watched folder";
    return Removal::kFailed;
  }

  // The watched folder itself may be reached through a link: the user chose it.
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    int open_error = errno;
    if (open_error == ENOENT) return Removal::kGone;
    *error = system_error("open", root, open_error);
    return Removal::kFailed;
  }
  std::optional<std::uint64_t> mount = mount_identity(dir.get(), "");
  if (!mount) {
    *error = system_error("fstat", root, errno);
    return Removal::kFailed;
  }
  std::string reached = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    reached = join_path(reached, name);
    UniqueFd next(open_folder_at(dir.get(), name.c_str()));
    if (!next.valid()) {
      int open_error = errno;
      if (open_error == ENOENT) return Removal::kGone;
      if (open_error == ELOOP || open_error == ENOTDIR) {
        *error = reached + ": no longer a folder (a link or a file stands there); nothing removed";
      } else {
        *error = system_error("openat", reached, open_error);
      }
      return Removal::kFailed;
    }
    if (!on_mount(next.get(), reached, *mount, error)) return Removal::kFailed;
    dir = std::move(next);
  }

  std::string name(parts.back());
  struct stat status;
  if (::fstatat(dir.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    int stat_error = errno;
    if (stat_error == ENOENT) return Removal::kGone;
    *error = system_error("fstatat", path, stat_error);
    return Removal::kFailed;
  }
  if (expected != nullptr &&
      (status.st_dev != expected->device || status.st_ino != expected->inode)) {
    *error = path + ": changed since it was listed";
    return Removal::kChanged;
  }
  bool is_dir = S_ISDIR(status.st_mode);
  if (S_ISLNK(status.st_mode)) {
    // A link goes as a link, whatever it points to.
  } else if (is_dir && !folder) {
    *error = system_error("unlinkat", path, EISDIR);
    return Removal::kFailed;
  } else if (!is_dir && folder) {
    *error = system_error("opendir", path, ENOTDIR);
    return Removal::kFailed;
  }
  if (is_dir) {
    return remove_tree_in(dir.get(), name, path, *mount, error) ? Removal::kRemoved
                                                                : Removal::kFailed;
  }
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
    int unlink_error = errno;
    if (unlink_error == ENOENT) return Removal::kGone;
    *error = system_error("unlinkat", path, unlink_error);
    return Removal::kFailed;
  }
  return Removal::kRemoved;
}

bool remove_entry(const std::string& path, std::string* error) {
  if (::unlink(path.c_str()) == 0) return true;
  int unlink_error = errno;
  // macOS answers EPERM for a folder; say what it is.
  struct stat status;
  if (unlink_error == EPERM && ::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    unlink_error = EISDIR;
  }
  *error = system_error("unlink", path, unlink_error);
  return false;
}

}  // namespace quillmere::core

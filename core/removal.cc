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

#include "core/file_util.h"
#include "core/output.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/unique_fd.h"

namespace quillmere::core {
namespace {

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
// folder that changes while it is being read. With `size`, adds the size of
// each entry removed (a link's own), its status read just before. With
// `protect`, an entry it protects (the folder's own status is `folder`)
// stops it before it is removed.
Pass remove_files_in(int fd, const std::string& path, const struct stat& folder,
                     const ProtectedEntries* protect, std::string* subfolder, std::uint64_t* size,
                     std::string* error) {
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
    struct stat status;
    bool known = false;
    if (entry->d_type == DT_UNKNOWN) {
      if (::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;  // gone meanwhile
        *error = system_error("fstatat", join_path(path, name), errno);
        result = Pass::kFailed;
        break;
      }
      is_folder = S_ISDIR(status.st_mode);
      known = true;
    }
    if (is_folder) {
      *subfolder = name;
      result = Pass::kSubfolder;
      break;
    }
    if (protect != nullptr && protect->kind_of(static_cast<std::uint64_t>(folder.st_dev),
                                               static_cast<std::uint64_t>(folder.st_ino),
                                               name) != ProtectedEntries::Kind::kNone) {
      *error = join_path(path, name) + ": one of Quillmere's own files; the removal stopped there";
      result = Pass::kFailed;
      break;
    }
    if (size != nullptr && !known) {
      known = ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (::unlinkat(fd, entry->d_name, 0) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      *error = system_error("unlinkat", join_path(path, name), errno);
      result = Pass::kFailed;
      break;
    }
    if (size != nullptr && known) *size += static_cast<std::uint64_t>(status.st_size);
  }
  ::closedir(listing);
  return result;
}

// How deep contents_size() goes, one descriptor and one frame per level.
constexpr int kSizeDepth = 512;

// The size of everything in the folder open as `fd` (taken over), hidden
// entries included: links count as links, and nothing on a mounted file
// system other than `mount` (mount_identity) counts, a bind mount of the
// same disk included. nullopt when a part of it can't be read or lies more
// than kSizeDepth folders down.
std::optional<std::uint64_t> contents_size(UniqueFd fd, std::uint64_t mount, int depth = 0) {
  if (depth >= kSizeDepth) return std::nullopt;
  DIR* listing = ::fdopendir(fd.get());
  if (listing == nullptr) return std::nullopt;
  int dir_fd = fd.release();
  std::uint64_t total = 0;
  bool read = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      read = errno == 0;
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    EntryStatus found;
    if (!read_entry_status(dir_fd, entry->d_name, false, &found)) {
      if (errno == ENOENT) continue;  // gone meanwhile
      read = false;
      break;
    }
    if (found.mount != mount) continue;
    total += static_cast<std::uint64_t>(found.status.st_size);
    if (!S_ISDIR(found.status.st_mode)) continue;
    UniqueFd child(open_folder_at(dir_fd, entry->d_name));
    if (!child.valid() && errno == ENOENT) continue;
    std::optional<std::uint64_t> below =
        child.valid() ? contents_size(std::move(child), mount, depth + 1) : std::nullopt;
    if (!below) {
      read = false;
      break;
    }
    total += *below;
  }
  ::closedir(listing);
  if (!read) return std::nullopt;
  return total;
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
// file system other than `mount`. With `size`, adds the size of everything
// removed, the folders' own included, as it goes. With `protect`, stops at
// an entry it protects, or a folder that holds one, before touching it.
bool remove_tree_in(int parent, const std::string& name, const std::string& path,
                    std::uint64_t mount, std::uint64_t* size, std::string* error,
                    const ProtectedEntries* protect = nullptr) {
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
  std::uint64_t folders_size = static_cast<std::uint64_t>(current_status.st_size);

  for (;;) {
    std::string subfolder;
    Pass pass = remove_files_in(current.get(), current_path, current_status, protect, &subfolder,
                                size, error);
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
      if (protect != nullptr) {
        std::string refusal = protect->refusal(current_status, subfolder, child_status);
        if (!refusal.empty()) {
          *error = child_path + ": " + refusal + "; the removal stopped there";
          return false;
        }
      }
      folders_size += static_cast<std::uint64_t>(child_status.st_size);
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
  if (size != nullptr) *size += folders_size;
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
  return remove_tree_in(top_parent.get(), top_name, path, *mount, nullptr, error);
}

namespace {

// The entry `relative` of the watched folder `root`, reached as remove_below
// describes: its parent folder open, its name, its status (a link not
// followed) and the file system of the watched folder.
struct Reached {
  UniqueFd parent;
  std::string name;
  std::string path;
  struct stat status;
  EntryIdentity identity;
  std::uint64_t entry_mount;  // the entry's own
  std::uint64_t mount;        // the watched folder's
};

// Splits `relative` into plain names; false when it is not one.
bool split_relative(std::string_view relative, std::vector<std::string_view>* parts) {
  for (std::string_view rest = relative; !rest.empty();) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    parts->push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return !parts->empty() && !relative.ends_with('/');
}

// Opens the folder that holds `relative` below `root`, one folder at a time
// without following links and without leaving the watched folder's file
// system. kRemoved here means "reached": *reached is filled in except for
// its status. `what` ends the message for a folder on the way that is no
// longer one ("nothing removed").
Removal reach_parent(const std::string& root, std::string_view relative, const char* what,
                     Reached* reached, std::string* error) {
  reached->path = join_path(root, relative);
  std::vector<std::string_view> parts;
  if (!split_relative(relative, &parts)) {
    *error = reached->path + ": not an entry inside the watched folder";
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
  std::string path = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name(parts[i]);
    path = join_path(path, name);
    UniqueFd next(open_folder_at(dir.get(), name.c_str()));
    if (!next.valid()) {
      int open_error = errno;
      if (open_error == ENOENT) return Removal::kGone;
      if (open_error == ELOOP || open_error == ENOTDIR) {
        *error = path + ": no longer a folder (a link or a file stands there); " + what;
      } else {
        *error = system_error("openat", path, open_error);
      }
      return Removal::kFailed;
    }
    if (!on_mount(next.get(), path, *mount, error)) return Removal::kFailed;
    dir = std::move(next);
  }
  reached->parent = std::move(dir);
  reached->name = std::string(parts.back());
  reached->mount = *mount;
  return Removal::kRemoved;
}

// reach_parent, then the entry's status (a link not followed).
Removal reach_status(const std::string& root, std::string_view relative, Reached* reached,
                     std::string* error) {
  Removal walk = reach_parent(root, relative, "nothing removed", reached, error);
  if (walk != Removal::kRemoved) return walk;
  EntryStatus found;
  if (!read_entry_status(reached->parent.get(), reached->name.c_str(), false, &found)) {
    int stat_error = errno;
    // No entry has a name longer than a name can be.
    if (stat_error == ENOENT || stat_error == ENAMETOOLONG) return Removal::kGone;
    *error = system_error("fstatat", reached->path, stat_error);
    return Removal::kFailed;
  }
  reached->status = found.status;
  reached->identity = found.identity;
  reached->entry_mount = found.mount;
  return Removal::kRemoved;
}

// reach_status, then the entry checked against `expected`, the kind
// (`folder`) the caller takes it for (a link passes as either kind) and
// what `protect` keeps whole.
Removal reach_entry(const std::string& root, std::string_view relative, bool folder,
                    const EntryIdentity* expected, const ProtectedEntries* protect,
                    Reached* reached, std::string* error) {
  Removal found = reach_status(root, relative, reached, error);
  if (found != Removal::kRemoved) return found;
  const std::string& path = reached->path;
  const struct stat& status = reached->status;
  if (expected != nullptr && reached->identity != *expected) {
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
  if (protect != nullptr) {
    struct stat parent;
    if (::fstat(reached->parent.get(), &parent) != 0) {
      *error = system_error("fstat", dir_name(path), errno);
      return Removal::kFailed;
    }
    std::string refusal = protect->refusal(parent, reached->name, status);
    if (!refusal.empty()) {
      *error = path + ": " + refusal + "; nothing was removed";
      return Removal::kFailed;
    }
  }
  return Removal::kRemoved;
}

}  // namespace

Removal remove_below(const std::string& root, std::string_view relative, bool folder,
                     const EntryIdentity* expected, std::string* error,
                     std::optional<std::uint64_t>* size, const ProtectedEntries* protect) {
  Reached reached;
  Removal found = reach_entry(root, relative, folder, expected, protect, &reached, error);
  if (found != Removal::kRemoved) return found;
  const std::string& path = reached.path;
  if (S_ISDIR(reached.status.st_mode)) {
    std::uint64_t removed = 0;
    if (!remove_tree_in(reached.parent.get(), reached.name, path, reached.mount,
                        size != nullptr ? &removed : nullptr, error, protect)) {
      return Removal::kFailed;
    }
    if (size != nullptr) *size = removed;
    return Removal::kRemoved;
  }
  if (::unlinkat(reached.parent.get(), reached.name.c_str(), 0) != 0) {
    int unlink_error = errno;
    if (unlink_error == ENOENT) return Removal::kGone;
    *error = system_error("unlinkat", path, unlink_error);
    return Removal::kFailed;
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(reached.status.st_size);
  return Removal::kRemoved;
}

Removal look_below(const std::string& root, std::string_view relative, EntryStatus* found,
                   std::string* error) {
  Reached reached;
  Removal result = reach_status(root, relative, &reached, error);
  if (result == Removal::kRemoved) *found = {reached.status, reached.identity, reached.entry_mount};
  return result;
}

Removal trash_below(const std::string& root, std::string_view relative, bool folder,
                    const EntryIdentity* expected, TrashedItem* item, std::string* error,
                    std::optional<std::uint64_t>* size, const ProtectedEntries* protect) {
  Reached reached;
  Removal found = reach_entry(root, relative, folder, expected, protect, &reached, error);
  if (found != Removal::kRemoved) return found;
  // A move walks nothing, so a folder's size takes a walk of its own.
  std::optional<std::uint64_t> measured = static_cast<std::uint64_t>(reached.status.st_size);
  if (size != nullptr && S_ISDIR(reached.status.st_mode)) {
    UniqueFd fd(open_folder_at(reached.parent.get(), reached.name.c_str()));
    struct stat status;
    std::optional<std::uint64_t> below;
    if (fd.valid() && ::fstat(fd.get(), &status) == 0 && same_file(status, reached.status)) {
      below = contents_size(std::move(fd), reached.mount);
    }
    measured = below ? std::optional(*measured + *below) : std::nullopt;
  }
  switch (move_to_trash(reached.parent.get(), reached.name, root, relative, reached.status, item,
                        error)) {
    case TrashMove::kMoved:
      if (size != nullptr) *size = measured;
      item->device = static_cast<std::uint64_t>(reached.status.st_dev);
      item->inode = static_cast<std::uint64_t>(reached.status.st_ino);
      return Removal::kRemoved;
    case TrashMove::kGone:
      return Removal::kGone;
    case TrashMove::kChanged:
      *error = reached.path + ": changed since it was listed";
      return Removal::kChanged;
    case TrashMove::kFailed:
      break;
  }
  return Removal::kFailed;
}

namespace {

// Whether the Trash's record of `item` (its .trashinfo, where there is one)
// still says it came from `path`: absolute, or relative to the top of the
// disk whose Trash holds it. An item with no record left says nothing
// against it.
bool trashed_from(const TrashedItem& item, const std::string& path) {
  if (item.info.empty()) return true;
  std::string ignored;
  std::optional<std::string> text = read_file(item.info, &ignored);
  if (!text) return true;
  std::size_t at = text->find("\nPath=");
  if (at == std::string::npos) return true;
  at += 6;
  std::size_t end = text->find('\n', at);
  std::optional<std::string> from = percent_decoded(
      std::string_view(*text).substr(at, end == std::string::npos ? end : end - at));
  if (!from) return false;
  return *from == path || (!from->starts_with('/') && path.ends_with("/" + *from));
}

}  // namespace

PutBack put_back_below(const std::string& root, std::string_view relative, const TrashedItem& item,
                       std::string* error, const ProtectedEntries* protect) {
  Reached reached;
  Removal walk = reach_parent(root, relative, "nothing was put back", &reached, error);
  if (walk == Removal::kGone) {
    *error = "the folder that held " + reached.path + " is gone; nothing was put back";
    return PutBack::kFailed;
  }
  if (walk != Removal::kRemoved) return PutBack::kFailed;
  struct stat status;
  if (::fstatat(reached.parent.get(), reached.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ||
      errno != ENOENT) {
    *error = "something now stands at " + reached.path + "; nothing was put back";
    return PutBack::kOccupied;
  }
  if (protect != nullptr && ::fstat(reached.parent.get(), &status) == 0 &&
      protect->kind_of(static_cast<std::uint64_t>(status.st_dev),
                       static_cast<std::uint64_t>(status.st_ino),
                       reached.name) == ProtectedEntries::Kind::kOwn) {
    *error = reached.path + " is the place of Quillmere's own files; nothing was put back";
    return PutBack::kFailed;
  }
  // The Trash may have been emptied since, and another item have come to
  // stand at the same place in it: that one stays where it is.
  if (!trashed_from(item, reached.path) ||
      (item.inode != 0 && ::lstat(item.files.c_str(), &status) == 0 &&
       (static_cast<std::uint64_t>(status.st_dev) != item.device ||
        static_cast<std::uint64_t>(status.st_ino) != item.inode))) {
    *error = "the item moved to the Trash from " + reached.path +
             " is no longer there (another item stands in its place); nothing was put back";
    return PutBack::kFailed;
  }
  switch (restore_from_trash(item, reached.parent.get(), reached.name, error)) {
    case TrashMove::kMoved:
      return PutBack::kPutBack;
    case TrashMove::kChanged:
      *error = "something now stands at " + reached.path + "; nothing was put back";
      return PutBack::kOccupied;
    case TrashMove::kGone:
    case TrashMove::kFailed:
      break;
  }
  return PutBack::kFailed;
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

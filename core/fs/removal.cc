#include "core/fs/removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/output.h"
#include "core/base/unique_fd.h"
#include "core/fs/dir_listing.h"
#include "core/fs/file_util.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/reach.h"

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
  Pass result = Pass::kEmpty;
  auto remove_one = [&](const DirName& entry) {
    result = Pass::kRemovedSome;
    const char* name = entry.name.c_str();
    bool is_folder = entry.type == DT_DIR;
    struct stat status;
    bool known = false;
    if (entry.type == DT_UNKNOWN) {
      if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;  // gone meanwhile
        *error = system_error("fstatat", join_path(path, entry.name), errno);
        result = Pass::kFailed;
        return false;
      }
      is_folder = S_ISDIR(status.st_mode);
      known = true;
    }
    if (is_folder) {
      *subfolder = entry.name;
      result = Pass::kSubfolder;
      return false;
    }
    // The status serves the size and tells a hard link to a protected file
    // by its identity.
    if ((size != nullptr || protect != nullptr) && !known) {
      known = ::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (protect != nullptr &&
        (protect->kind_of(static_cast<std::uint64_t>(folder.st_dev),
                          static_cast<std::uint64_t>(folder.st_ino),
                          entry.name) != ProtectedEntries::Kind::kNone ||
         (known && protect->kind_of_entry(static_cast<std::uint64_t>(status.st_dev),
                                          static_cast<std::uint64_t>(status.st_ino)) !=
                       ProtectedEntries::Kind::kNone))) {
      *error =
          join_path(path, entry.name) + ": one of Quillmere's own files; the removal stopped there";
      result = Pass::kFailed;
      return false;
    }
    if (::unlinkat(fd, name, 0) != 0) {
      if (errno == ENOENT) return true;  // gone meanwhile
      *error = system_error("unlinkat", join_path(path, entry.name), errno);
      result = Pass::kFailed;
      return false;
    }
    if (size != nullptr && known) *size += static_cast<std::uint64_t>(status.st_size);
    return true;
  };
  if (!list_names(fd, path, remove_one, error)) return Pass::kFailed;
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
  std::uint64_t total = 0;
  bool read = true;
  auto add = [&](const DirName& entry) {
    EntryStatus found;
    if (!read_entry_status(fd.get(), entry.name.c_str(), false, &found)) {
      if (errno == ENOENT) return true;  // gone meanwhile
      read = false;
      return false;
    }
    if (found.mount != mount) return true;
    total += static_cast<std::uint64_t>(found.status.st_size);
    if (!S_ISDIR(found.status.st_mode)) return true;
    UniqueFd child(open_folder_at(fd.get(), entry.name.c_str()));
    if (!child.valid() && errno == ENOENT) return true;
    std::optional<std::uint64_t> below =
        child.valid() ? contents_size(std::move(child), mount, depth + 1) : std::nullopt;
    if (below) total += *below;
    read = below.has_value();
    return read;
  };
  std::string ignored;
  if (!list_names(fd.get(), "", add, &ignored) || !read) return std::nullopt;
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

// A removal's way down: the folder being emptied, and the folders above it
// up to the top.
struct Descent {
  UniqueFd current;
  struct stat status;
  std::string path;
  std::vector<Level> above;        // from the top down to the parent of `current`
  std::uint64_t folders_size = 0;  // the folders' own entries, as they were entered
};

// Opens the top folder `name` of the folder open as `parent` into *down,
// refusing a link and a folder on another file system than `mount`.
bool open_top(int parent, const std::string& name, const std::string& path, std::uint64_t mount,
              Descent* down, std::string* error) {
  down->current = UniqueFd(open_folder_at(parent, name.c_str()));
  if (!down->current.valid()) {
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
  down->path = path;
  if (::fstat(down->current.get(), &down->status) != 0) {
    *error = system_error("fstat", path, errno);
    return false;
  }
  if (!on_mount(down->current.get(), path, mount, error)) return false;
  down->folders_size = static_cast<std::uint64_t>(down->status.st_size);
  return true;
}

// Goes down into the folder `subfolder` of the current one. A folder on
// which another file system is mounted, or that `protect` keeps whole, stops
// the removal before anything in it is touched. One that went meanwhile is
// passed over (true, nothing entered).
bool go_down(Descent& down, const std::string& subfolder, std::uint64_t mount,
             const ProtectedEntries* protect, std::string* error) {
  UniqueFd child(open_folder_at(down.current.get(), subfolder.c_str()));
  std::string child_path = join_path(down.path, subfolder);
  if (!child.valid()) {
    int open_error = errno;
    if (open_error == ENOENT) return true;  // gone meanwhile
    *error = system_error("openat", child_path, open_error);
    return false;
  }
  struct stat child_status;
  if (::fstat(child.get(), &child_status) != 0) {
    *error = system_error("fstat", child_path, errno);
    return false;
  }
  if (!on_mount(child.get(), child_path, mount, error)) return false;
  if (protect != nullptr) {
    std::string refusal = protect->refusal(down.status, subfolder, child_status);
    if (!refusal.empty()) {
      *error = child_path + ": " + refusal + "; the removal stopped there";
      return false;
    }
  }
  down.folders_size += static_cast<std::uint64_t>(child_status.st_size);
  down.above.push_back({down.status, down.path.size(), subfolder, std::move(down.current)});
  if (down.above.size() > kHeldLevels) down.above[down.above.size() - 1 - kHeldLevels].fd.reset();
  down.current = std::move(child);
  down.status = child_status;
  down.path = std::move(child_path);
  return true;
}

// The current folder is empty: climbs to its parent (through "..", checked
// to be the folder it came from, when that was let go) and removes it there.
bool go_up(Descent& down, std::string* error) {
  Level& up = down.above.back();
  if (!up.fd.valid()) {
    std::string parent_path = join_path(down.path, "..");
    UniqueFd parent_fd(open_folder_at(down.current.get(), ".."));
    if (!parent_fd.valid()) {
      *error = system_error("openat", parent_path, errno);
      return false;
    }
    struct stat parent_status;
    if (::fstat(parent_fd.get(), &parent_status) != 0) {
      *error = system_error("fstat", parent_path, errno);
      return false;
    }
    if (!same_file(parent_status, up.status)) {
      *error = "openat(" + parent_path + "): The folder was moved away";
      return false;
    }
    up.fd = std::move(parent_fd);
  }
  std::string child_path = std::move(down.path);
  down.current = std::move(up.fd);
  down.status = up.status;
  down.path = child_path.substr(0, up.path_size);
  if (::unlinkat(down.current.get(), up.child_name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    *error = system_error("unlinkat", child_path, errno);
    return false;
  }
  down.above.pop_back();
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
  Descent down;
  if (!open_top(parent, name, path, mount, &down, error)) return false;
  for (;;) {
    std::string subfolder;
    Pass pass = remove_files_in(down.current.get(), down.path, down.status, protect, &subfolder,
                                size, error);
    if (pass == Pass::kFailed) return false;
    if (pass == Pass::kRemovedSome) continue;
    if (pass == Pass::kSubfolder) {
      if (!go_down(down, subfolder, mount, protect, error)) return false;
      continue;
    }
    if (down.above.empty()) break;
    if (!go_up(down, error)) return false;
  }
  down.current.reset();
  // The top having vanished meanwhile counts as a failure.
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
    *error = system_error("unlinkat", path, errno);
    return false;
  }
  if (size != nullptr) *size += down.folders_size;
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
// describes: its parent folder open, its name and path, the file system of
// the watched folder, and its status (a link not followed).
struct Reached : ReachedParent {
  struct stat status;
  EntryIdentity identity;
  std::uint64_t entry_mount;  // the entry's own
};

// reach_parent (core/reach.h) into *reached, all but its status.
Removal reach_folder(const std::string& root, std::string_view relative, std::string_view what,
                     Reached* reached, std::string* error) {
  switch (reach_parent(root, relative, what, nullptr, reached, error)) {
    case Reach::kReached:
      return Removal::kDone;
    case Reach::kGone:
      return Removal::kGone;
    case Reach::kStopped:
    case Reach::kFailed:
      break;
  }
  return Removal::kFailed;
}

// reach_folder, then the entry's status (a link not followed).
Removal reach_status(const std::string& root, std::string_view relative, Reached* reached,
                     std::string* error) {
  Removal walk = reach_folder(root, relative, "nothing removed", reached, error);
  if (walk != Removal::kDone) return walk;
  EntryStatus found;
  if (!read_entry_status(reached->fd.get(), reached->name.c_str(), false, &found)) {
    int stat_error = errno;
    // No entry has a name longer than a name can be.
    if (stat_error == ENOENT || stat_error == ENAMETOOLONG) return Removal::kGone;
    *error = system_error("fstatat", reached->path, stat_error);
    return Removal::kFailed;
  }
  reached->status = found.status;
  reached->identity = found.identity;
  reached->entry_mount = found.mount;
  return Removal::kDone;
}

// reach_status, then the entry checked against `expected`, the kind
// (`folder`) the caller takes it for (a link passes as either kind) and
// what `protect` keeps whole.
Removal reach_entry(const std::string& root, std::string_view relative, bool folder,
                    const EntryIdentity* expected, const ProtectedEntries* protect,
                    Reached* reached, std::string* error) {
  Removal found = reach_status(root, relative, reached, error);
  if (found != Removal::kDone) return found;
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
    if (::fstat(reached->fd.get(), &parent) != 0) {
      *error = system_error("fstat", dir_name(path), errno);
      return Removal::kFailed;
    }
    std::string refusal = protect->refusal(parent, reached->name, status);
    if (!refusal.empty()) {
      *error = path + ": " + refusal + "; nothing was removed";
      return Removal::kFailed;
    }
  }
  return Removal::kDone;
}

}  // namespace

Removal remove_below(const std::string& root, std::string_view relative, bool folder,
                     const EntryIdentity* expected, std::string* error,
                     std::optional<std::uint64_t>* size, const ProtectedEntries* protect) {
  Reached reached;
  Removal found = reach_entry(root, relative, folder, expected, protect, &reached, error);
  if (found != Removal::kDone) return found;
  const std::string& path = reached.path;
  if (S_ISDIR(reached.status.st_mode)) {
    std::uint64_t removed = 0;
    if (!remove_tree_in(reached.fd.get(), reached.name, path, reached.mount,
                        size != nullptr ? &removed : nullptr, error, protect)) {
      return Removal::kFailed;
    }
    if (size != nullptr) *size = removed;
    return Removal::kDone;
  }
  if (::unlinkat(reached.fd.get(), reached.name.c_str(), 0) != 0) {
    int unlink_error = errno;
    if (unlink_error == ENOENT) return Removal::kGone;
    *error = system_error("unlinkat", path, unlink_error);
    return Removal::kFailed;
  }
  if (size != nullptr) *size = static_cast<std::uint64_t>(reached.status.st_size);
  return Removal::kDone;
}

Removal look_below(const std::string& root, std::string_view relative, EntryStatus* found,
                   std::string* error) {
  Reached reached;
  Removal result = reach_status(root, relative, &reached, error);
  if (result == Removal::kDone) *found = {reached.status, reached.identity, reached.entry_mount};
  return result;
}

Removal trash_below(const std::string& root, std::string_view relative, bool folder,
                    const EntryIdentity* expected, TrashedItem* item, std::string* error,
                    std::optional<std::uint64_t>* size, const ProtectedEntries* protect) {
  Reached reached;
  Removal found = reach_entry(root, relative, folder, expected, protect, &reached, error);
  if (found != Removal::kDone) return found;
  // A move walks nothing, so a folder's size takes a walk of its own.
  auto measured = static_cast<std::uint64_t>(reached.status.st_size);
  bool measurable = true;
  if (size != nullptr && S_ISDIR(reached.status.st_mode)) {
    UniqueFd fd(open_folder_at(reached.fd.get(), reached.name.c_str()));
    struct stat status;
    std::optional<std::uint64_t> below;
    if (fd.valid() && ::fstat(fd.get(), &status) == 0 && same_file(status, reached.status)) {
      below = contents_size(std::move(fd), reached.mount);
    }
    measurable = below.has_value();
    if (below) measured += *below;
  }
  switch (
      move_to_trash(reached.fd.get(), reached.name, root, relative, reached.status, item, error)) {
    case TrashMove::kMoved:
      if (size != nullptr) *size = measurable ? std::optional(measured) : std::nullopt;
      item->device = static_cast<std::uint64_t>(reached.status.st_dev);
      item->inode = static_cast<std::uint64_t>(reached.status.st_ino);
      item->identity = reached.identity;
      return Removal::kDone;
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

PutBack put_back_below(const std::string& root, std::string_view relative, const TrashedItem& item,
                       std::string* error, const ProtectedEntries* protect) {
  Reached reached;
  Removal walk = reach_folder(root, relative, "nothing was put back", &reached, error);
  if (walk == Removal::kGone) {
    *error = "the folder that held " + reached.path + " is gone; nothing was put back";
    return PutBack::kFailed;
  }
  if (walk != Removal::kDone) return PutBack::kFailed;
  struct stat status;
  if (::fstatat(reached.fd.get(), reached.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 ||
      errno != ENOENT) {
    *error = "something now stands at " + reached.path + "; nothing was put back";
    return PutBack::kOccupied;
  }
  if (protect != nullptr && ::fstat(reached.fd.get(), &status) == 0 &&
      protect->kind_of(static_cast<std::uint64_t>(status.st_dev),
                       static_cast<std::uint64_t>(status.st_ino),
                       reached.name) == ProtectedEntries::Kind::kOwn) {
    *error = reached.path + " is the place of Quillmere's own files; nothing was put back";
    return PutBack::kFailed;
  }
  // Only an item of the user's own Trash, the one its record moved there.
  switch (restore_from_trash(item, reached.fd.get(), reached.name, reached.path, error)) {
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

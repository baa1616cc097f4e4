// Moving to the Trash on Linux, as the freedesktop.org Trash standard
// lays it out: the home Trash ($XDG_DATA_HOME/Trash) for entries on its disk,
// and for entries on another disk that disk's own Trash ($topdir/.Trash/$uid
// when an administrator made $topdir/.Trash a sticky folder, else
// $topdir/.Trash-$uid). Each item gets files/NAME and info/NAME.trashinfo;
// the name is reserved by creating the .trashinfo file first, exclusively,
// and the entry is then renamed in from its open parent folder. Nothing is
// ever copied: an entry that no Trash on its disk can take stays. A Trash
// folder, its files/ and its info/ are used only when they are the user's
// own real folders (not links), and a disk's Trash folder only when nobody
// else can reach into it (0700): another user's folder would let that user
// read and take what is moved there.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/output.h"
#include "core/base/unique_fd.h"
#include "core/fs/file_util.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"

namespace quillmere::core {
namespace {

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

// How a folder of a Trash must be to be used.
enum class Privacy {
  kAny,      // the home Trash, inside the user's own home
  kPrivate,  // a disk's Trash folder: nobody else may reach into it (0700)
};

// Whether a Trash's folders are made when missing (a move) or only opened
// (a put back, a listing).
enum class Making { kCreate, kExisting };

// Opens (creating with 0700 when `making` says so) the folder `name` of the
// folder open as `dir`, as a folder of a Trash: never through a link, and
// only when it is the user's own (and, kPrivate, open to nobody else).
// Anything else is refused with its reason, so that nothing moved there can
// be read or taken by another user.
UniqueFd open_own_folder(int dir, const char* name, const std::string& path, Privacy privacy,
                         std::string* error, Making making = Making::kCreate) {
  if (making == Making::kCreate && ::mkdirat(dir, name, 0700) != 0 && errno != EEXIST) {
    *error = system_error("mkdir", path, errno);
    return UniqueFd();
  }
  UniqueFd fd(open_folder_at(dir, name));
  struct stat status;
  if (!fd.valid()) {
    int open_error = errno;
    if (::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode)) {
      *error = path + " is a link, not a folder of its own; that Trash is not used";
    } else {
      *error = system_error("open", path, open_error);
    }
    return UniqueFd();
  }
  if (::fstat(fd.get(), &status) != 0) {
    *error = system_error("fstat", path, errno);
    return UniqueFd();
  }
  if (status.st_uid != ::getuid()) {
    *error = path + " belongs to another user (uid " + std::to_string(status.st_uid) +
             "); that Trash is not used";
    return UniqueFd();
  }
  if (privacy == Privacy::kPrivate && (status.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    *error = path + " is open to other users (mode " + mode + ", not 0700); that Trash is not used";
    return UniqueFd();
  }
  return fd;
}

struct Trash {
  std::string path;
  UniqueFd files;
  UniqueFd info;
};

// Opens the Trash folder `name` of the folder open as `parent` (`path` in
// all), created with 0700 when missing, with its files/ and info/: each the
// user's own real folder, and a disk's Trash folder open to nobody else.
bool open_trash(int parent, const std::string& name, const std::string& path, Privacy privacy,
                Trash* trash, std::string* error, Making making = Making::kCreate) {
  UniqueFd top = open_own_folder(parent, name.c_str(), path, privacy, error, making);
  if (!top.valid()) return false;
  trash->path = path;
  trash->files =
      open_own_folder(top.get(), "files", join_path(path, "files"), Privacy::kAny, error, making);
  if (!trash->files.valid()) return false;
  trash->info =
      open_own_folder(top.get(), "info", join_path(path, "info"), Privacy::kAny, error, making);
  return trash->info.valid();
}

// The home Trash at `path`, its parents created when missing.
bool open_home_trash(const std::string& path, Trash* trash, std::string* error) {
  if (!make_folders(dir_name(path), 0700, error)) return false;
  UniqueFd parent(::open(dir_name(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    *error = system_error("open", dir_name(path), errno);
    return false;
  }
  return open_trash(parent.get(), base_name(path), path, Privacy::kAny, trash, error);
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
    if (rename_no_replace(parent_fd, name.c_str(), trash.files.get(), trash_name.c_str()) != 0) {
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
      if (rename_no_replace(trash.files.get(), trash_name.c_str(), parent_fd, name.c_str()) == 0) {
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

// The top of the file system (device `device`) that holds `real_path`.
std::string top_of_disk(const std::string& real_path, dev_t device) {
  std::string top = real_path;
  while (top != "/") {
    struct stat above;
    std::string up = dir_name(top);
    if (::stat(up.c_str(), &above) != 0 || above.st_dev != device) break;
    top = std::move(up);
  }
  return top;
}

// A .trashinfo text's "Key=" value in its first lines, or nullopt.
std::optional<std::string> info_value(const std::string& text, std::string_view key) {
  std::string wanted = "\n" + std::string(key) + "=";
  std::size_t at = text.find(wanted);
  if (at == std::string::npos) return std::nullopt;
  at += wanted.size();
  std::size_t end = text.find('\n', at);
  return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Whether `name` is one entry's own name: not "", "." or "..", no "/".
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// A Trash folder as the move to the Trash uses it: its path, the top of the
// disk its relative Paths start from, and how private it must be.
struct Place {
  std::string path;
  std::string top;
  Privacy privacy;
};

// Whether `path` is the top of the file system that holds it, named by its
// real path (as the move to the Trash finds a disk's top).
bool is_top_of_disk(const std::string& path) {
  struct stat status;
  return real_path_of(path) == path && ::stat(path.c_str(), &status) == 0 &&
         top_of_disk(path, status.st_dev) == path;
}

// The Trash folder at `path` when it is one the move to the Trash uses: the
// home Trash, or $topdir/.Trash/$uid or $topdir/.Trash-$uid at the top of a
// disk. nullopt for any other folder.
std::optional<Place> trash_place(const std::string& path) {
  // The home Trash as the move names it; a disk's by its top's real path.
  if (path == join_path(data_home(), "Trash")) return Place{path, "/", Privacy::kAny};
  if (path.empty() || path != absolute_normal_path(path)) return std::nullopt;
  const std::string uid = std::to_string(::getuid());
  std::string above = dir_name(path);
  std::string top;
  if (base_name(path) == ".Trash-" + uid) {
    top = above;
  } else if (base_name(path) == uid && base_name(above) == ".Trash") {
    top = dir_name(above);
  } else {
    return std::nullopt;
  }
  if (!is_top_of_disk(top)) return std::nullopt;
  return Place{path, top, Privacy::kPrivate};
}

// Opens the Trash folder of `place` as it stands, with its files/ and info/,
// as the move to the Trash would use them: each the user's own real folder,
// a disk's Trash folder open to nobody else and $topdir/.Trash a sticky
// folder, not a link. Nothing is created.
bool open_existing_trash(const Place& place, Trash* trash, std::string* error) {
  const std::string above = dir_name(place.path);
  const bool shared = place.privacy == Privacy::kPrivate && base_name(above) == ".Trash";
  UniqueFd parent(
      ::open(shared ? place.top.c_str() : above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) {
    *error = system_error("open", shared ? place.top : above, errno);
    return false;
  }
  if (shared) {
    UniqueFd sticky(open_folder_at(parent.get(), ".Trash"));
    struct stat status;
    if (!sticky.valid() || ::fstat(sticky.get(), &status) != 0 || (status.st_mode & S_ISVTX) == 0) {
      *error = above + " is not a sticky folder of its own; that Trash is not used";
      return false;
    }
    parent = std::move(sticky);
  }
  return open_trash(parent.get(), base_name(place.path), place.path, place.privacy, trash, error,
                    Making::kExisting);
}

enum class InfoRead { kRead, kAbsent, kRefused };

// Where the Trash's record of its item `name` (info/NAME.trashinfo) says the
// item came from: a regular file, opened without following a link and never
// waited on, whose Path is made of plain names, absolute or relative to the
// disk's `top`. kRead with *origin (absolute) and, when asked, *deleted
// (its DeletionDate, or ""); kAbsent when there is no record; kRefused with
// *why for anything else.
InfoRead read_origin(const Trash& trash, const std::string& top, const std::string& name,
                     std::string* origin, std::string* why, std::string* deleted = nullptr) {
  std::string path = join_path(trash.path, "info/" + name + ".trashinfo");
  bool absent = false;
  UniqueFd fd = open_regular_file(path, O_NOFOLLOW, nullptr, why, &absent);
  if (!fd.valid()) return absent ? InfoRead::kAbsent : InfoRead::kRefused;
  std::string text;
  if (!read_all(fd.get(), path, &text, why, 64 << 10)) return InfoRead::kRefused;
  std::optional<std::string> written = info_value(text, "Path");
  std::optional<std::string> decoded =
      written ? percent_decoded(*written) : std::optional<std::string>();
  if (!decoded || decoded->empty()) {
    *why = path + " names no place it came from";
    return InfoRead::kRefused;
  }
  std::string_view rest = *decoded;
  const bool absolute = rest.starts_with('/');
  if (absolute) rest.remove_prefix(1);
  for (;;) {
    std::size_t slash = rest.find('/');
    if (!plain_name(rest.substr(0, slash))) {
      *why = path + " names its place with \"..\", \".\" or an empty name";
      return InfoRead::kRefused;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  *origin = absolute ? *decoded : join_path(top, *decoded);
  if (deleted != nullptr) *deleted = info_value(text, "DeletionDate").value_or("");
  return InfoRead::kRead;
}

// Whether `origin` names the entry `name` of the folder open as `parent_fd`.
bool names_place(const std::string& origin, int parent_fd, const std::string& name) {
  struct stat named;
  struct stat parent;
  return base_name(origin) == name && ::stat(dir_name(origin).c_str(), &named) == 0 &&
         ::fstat(parent_fd, &parent) == 0 && named.st_dev == parent.st_dev &&
         named.st_ino == parent.st_ino;
}

}  // namespace

std::vector<TrashRecord> trash_records_from(const std::vector<std::string>& roots) {
  // Each root as written and where its links lead: a home Trash records the
  // path as the move named it, a disk's Trash its path below the disk's top.
  struct Root {
    std::string given;
    std::string written;
    std::string real;
  };
  std::vector<Root> known;
  // Each Trash folder once.
  std::vector<Place> places{{join_path(data_home(), "Trash"), "/", Privacy::kAny}};
  const std::string uid = std::to_string(::getuid());
  for (const std::string& root : roots) {
    if (root.empty() || root.find('\0') != std::string::npos) continue;
    std::string real = real_path_of(root);
    known.push_back({root, absolute_normal_path(root), real});
    struct stat status;
    if (real.empty() || ::stat(real.c_str(), &status) != 0) continue;
    std::string top = top_of_disk(real, status.st_dev);
    for (const std::string& trash :
         {join_path(top, ".Trash/" + uid), join_path(top, ".Trash-" + uid)}) {
      bool seen = false;
      for (const Place& place : places) seen = seen || place.path == trash;
      if (!seen) places.push_back({trash, top, Privacy::kPrivate});
    }
  }
  std::vector<TrashRecord> records;
  for (const Place& place : places) {
    // Only what put back takes (restore_from_trash): the same rule decides.
    std::optional<Place> checked = trash_place(place.path);
    Trash trash;
    std::string error;
    if (!checked || checked->top != place.top || !open_existing_trash(*checked, &trash, &error)) {
      continue;
    }
    std::string info_folder = join_path(place.path, "info");
    DIR* listing = ::opendir(info_folder.c_str());
    if (listing == nullptr) continue;
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(listing)) {
      std::string name = entry->d_name;
      if (name.size() > 10 && name.ends_with(".trashinfo")) names.push_back(std::move(name));
    }
    ::closedir(listing);
    for (const std::string& name : names) {
      std::string stem = name.substr(0, name.size() - 10);
      std::string original;
      std::string deleted;
      if (!plain_name(stem) ||
          read_origin(trash, place.top, stem, &original, &error, &deleted) != InfoRead::kRead) {
        continue;
      }
      // Inside which root, named as the root is written.
      const Root* inside = nullptr;
      std::string path;
      for (const Root& root : known) {
        for (const std::string* base : {&root.written, &root.real}) {
          if (inside == nullptr && !base->empty() && original.starts_with(join_path(*base, "")) &&
              original.size() > join_path(*base, "").size()) {
            inside = &root;
            path = join_path(root.given, original.substr(join_path(*base, "").size()));
          }
        }
      }
      if (inside == nullptr) continue;
      TrashRecord record;
      record.item.files = join_path(place.path, "files/" + stem);
      record.item.info = join_path(info_folder, name);
      struct stat status;
      if (::fstatat(trash.files.get(), stem.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      record.item.device = static_cast<std::uint64_t>(status.st_dev);
      record.item.inode = static_cast<std::uint64_t>(status.st_ino);
      record.folder = inside->given;
      record.path = std::move(path);
      record.deleted = std::move(deleted);
      records.push_back(std::move(record));
    }
  }
  return records;
}

TrashMove move_to_trash(int parent_fd, const std::string& name, const std::string& root,
                        std::string_view relative, const struct stat& seen, TrashedItem* item,
                        std::string* error) {
  bool cross_device = false;
  std::string home_error;
  {
    Trash home;
    if (open_home_trash(join_path(data_home(), "Trash"), &home, &home_error)) {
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
  std::string top = top_of_disk(real_root, status.st_dev);
  std::string original = join_path(real_root, relative).substr(top == "/" ? 1 : top.size() + 1);
  std::string uid = std::to_string(::getuid());
  std::string volume_error;
  UniqueFd top_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top_fd.valid()) volume_error = system_error("open", top, errno);
  // $topdir/.Trash/$uid when an administrator made $topdir/.Trash a sticky
  // folder (not a link); else, or when that one is refused, $topdir/.Trash-$uid.
  for (int candidate = 0; top_fd.valid() && candidate < 2; ++candidate) {
    Trash trash;
    std::string shared = join_path(top, ".Trash");
    if (candidate == 0) {
      UniqueFd shared_fd(open_folder_at(top_fd.get(), ".Trash"));
      struct stat shared_status;
      if (!shared_fd.valid() || ::fstat(shared_fd.get(), &shared_status) != 0 ||
          (shared_status.st_mode & S_ISVTX) == 0 ||
          !open_trash(shared_fd.get(), uid, join_path(shared, uid), Privacy::kPrivate, &trash,
                      &volume_error)) {
        continue;
      }
    } else if (!open_trash(top_fd.get(), ".Trash-" + uid, join_path(top, ".Trash-" + uid),
                           Privacy::kPrivate, &trash, &volume_error)) {
      continue;
    }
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
                             const std::string& path, std::string* error) {
  auto refuse = [&](const std::string& why) {
    *error = item.files + ": not an item in the Trash (" + why + "); nothing was put back";
    return TrashMove::kFailed;
  };
  // Only an entry of the files/ folder of a Trash of the user's own, with
  // its own record beside it in info/.
  const std::string stem = base_name(item.files);
  const std::string folder = dir_name(item.files);
  if (item.files.empty() || !item.files.starts_with('/') || !plain_name(stem) ||
      base_name(folder) != "files") {
    return refuse("not an entry of a Trash's files folder");
  }
  std::optional<Place> place = trash_place(dir_name(folder));
  if (!place) return refuse("not in your home Trash or a Trash of yours on its disk");
  if (item.info != join_path(place->path, "info/" + stem + ".trashinfo")) {
    return refuse("its record names another file than the Trash's own record of it");
  }
  Trash trash;
  std::string why;
  if (!open_existing_trash(*place, &trash, &why)) return refuse(why);
  EntryStatus now;
  if (!read_entry_status(trash.files.get(), stem.c_str(), false, &now)) {
    if (errno == ENOENT) {
      *error = item.files + ": no longer in the Trash; nothing was put back";
      return TrashMove::kGone;
    }
    *error = system_error("stat", item.files, errno);
    return TrashMove::kFailed;
  }
  // The Trash may have been emptied since, and another item have come to
  // stand at the same place in it: that one stays where it is.
  if (!is_trashed_item(item, now.identity)) {
    *error = "the item moved to the Trash from " + path +
             " is no longer there (another item stands in its place); nothing was put back";
    return TrashMove::kFailed;
  }
  // A record that does not tell which item it moved is trusted only as far
  // as the Trash's own record of the item says it came from that place.
  std::string origin;
  switch (read_origin(trash, place->top, stem, &origin, &why)) {
    case InfoRead::kRefused:
      return refuse(why);
    case InfoRead::kAbsent:
      if (!has_trashed_identity(item)) {
        return refuse("its record tells not which item it is, and the Trash keeps no record of it");
      }
      break;
    case InfoRead::kRead:
      if (!names_place(origin, parent_fd, name)) {
        return refuse("the Trash's record of it names another place than " + path);
      }
      break;
  }
  if (rename_no_replace(trash.files.get(), stem.c_str(), parent_fd, name.c_str()) != 0) {
    int rename_error = errno;
    if (rename_error == EEXIST) return TrashMove::kChanged;
    if (rename_error == ENOENT) {
      *error = item.files + ": no longer in the Trash; nothing was put back";
      return TrashMove::kGone;
    }
    *error = system_error("rename", item.files, rename_error);
    return TrashMove::kFailed;
  }
  if (::unlinkat(trash.info.get(), (stem + ".trashinfo").c_str(), 0) != 0 && errno != ENOENT) {
    // The item is back; a .trashinfo left over only shows in a file manager.
    print_line("Failed to remove " + item.info + ": " + errno_text(errno));
  }
  return TrashMove::kMoved;
}

}  // namespace quillmere::core

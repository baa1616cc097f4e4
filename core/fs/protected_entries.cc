#include "core/fs/protected_entries.h"

#include <fcntl.h>
#include <unistd.h>

#include "core/base/unique_fd.h"
#include "core/fs/dir_listing.h"
#include "core/fs/file_util.h"
#include "core/fs/paths.h"

namespace quillmere::core {
namespace {

// Deeper than any real tree; ".." of the top of the system is itself.
constexpr int kMostLevels = 4096;

// Far more entries than the state folder holds; a folder filled by someone
// else is not read further.
constexpr int kMostOwnEntries = 1024;

}  // namespace

ProtectedEntries ProtectedEntries::own_files() {
  ProtectedEntries own;
  const UserPaths& paths = user_paths();
  for (const std::string* path :
       {&paths.support_dir, &paths.agent_lock, &paths.plist_file, &paths.out_log, &paths.err_log,
        &paths.autostart_file, &paths.own_logs_dir}) {
    if (!path->empty()) own.add(*path, Kind::kOwn);
  }
  // The state file, the history and whatever else the state folder holds
  // are known by their identity too, so that a hard link to one (or the
  // folder reached through a bind mount) is not taken for another file.
  if (!paths.support_dir.empty()) own.add_own_contents(paths.support_dir);
  return own;
}

void ProtectedEntries::add_own_contents(const std::string& dir) {
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return;
  int count = 0;
  auto add_one = [&](const DirName& entry) {
    struct stat status;
    if (::fstatat(folder.get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      identities_.push_back({static_cast<std::uint64_t>(status.st_dev),
                             static_cast<std::uint64_t>(status.st_ino), Kind::kOwn, true});
      add_entry(status, Kind::kOwn);
    }
    return ++count < kMostOwnEntries;
  };
  std::string ignored;
  list_names(folder.get(), dir, add_one, &ignored);
}

void ProtectedEntries::add_entry(const struct stat& status, Kind kind) {
  Entry entry{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
              kind};
  for (Entry& known : entries_) {
    if (known.device == entry.device && known.inode == entry.inode) {
      // One's own file counts before a watched folder.
      if (kind == Kind::kOwn) known.kind = kind;
      return;
    }
  }
  entries_.push_back(entry);
}

void ProtectedEntries::add_watched(const std::string& path) { add(path, Kind::kWatched); }

void ProtectedEntries::add(const std::string& path, Kind kind) {
  std::vector<std::string> places{absolute_normal_path(path)};
  // Where links on the way lead, when they lead elsewhere.
  std::string real = resolved_path(places.front());
  if (real != places.front()) places.push_back(std::move(real));
  for (const std::string& place : places) {
    std::string parent = dir_name(place);
    std::string name = base_name(place);
    struct stat status;
    if (!name.empty() && ::stat(parent.c_str(), &status) == 0) {
      places_.push_back({static_cast<std::uint64_t>(status.st_dev),
                         static_cast<std::uint64_t>(status.st_ino), name, kind});
    }
    if (::lstat(place.c_str(), &status) == 0) {
      identities_.push_back({static_cast<std::uint64_t>(status.st_dev),
                             static_cast<std::uint64_t>(status.st_ino), kind, true});
      add_entry(status, kind);
    }
    // The folders above it, as they are on disk (through ".."), from the
    // nearest one that exists: a folder made there later lies below them.
    while (parent != "/" && ::stat(parent.c_str(), &status) != 0) parent = dir_name(parent);
    UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; folder.valid() && level < kMostLevels; ++level) {
      if (::fstat(folder.get(), &status) != 0) break;
      Identity above{static_cast<std::uint64_t>(status.st_dev),
                     static_cast<std::uint64_t>(status.st_ino), kind, false};
      bool met = false;
      for (const Identity& known : identities_) {
        met = met || (!known.itself && known.device == above.device && known.inode == above.inode &&
                      known.kind == kind);
      }
      if (met) break;  // the folders above it are known too
      identities_.push_back(above);
      UniqueFd up(open_folder_at(folder.get(), ".."));
      struct stat up_status;
      if (!up.valid() || ::fstat(up.get(), &up_status) != 0 ||
          (up_status.st_dev == status.st_dev && up_status.st_ino == status.st_ino)) {
        break;
      }
      folder = std::move(up);
    }
  }
}

ProtectedEntries::Kind ProtectedEntries::kind_of(std::uint64_t device, std::uint64_t inode,
                                                 std::string_view name) const {
  for (const Place& place : places_) {
    if (place.device == device && place.inode == inode && place.name == name) return place.kind;
  }
  return Kind::kNone;
}

std::string ProtectedEntries::refusal(const struct stat& parent, std::string_view name,
                                      const struct stat& entry) const {
  Kind kind = kind_of(static_cast<std::uint64_t>(parent.st_dev),
                      static_cast<std::uint64_t>(parent.st_ino), name);
  if (kind == Kind::kOwn) return "one of Quillmere's own files";
  if (kind == Kind::kWatched) return "a folder you watch";
  for (const Identity& known : identities_) {
    if (known.device != static_cast<std::uint64_t>(entry.st_dev) ||
        known.inode != static_cast<std::uint64_t>(entry.st_ino)) {
      continue;
    }
    if (known.itself) {
      return known.kind == Kind::kOwn ? "one of Quillmere's own files" : "a folder you watch";
    }
    return known.kind == Kind::kOwn ? "it holds Quillmere's own files"
                                    : "it holds a folder you watch";
  }
  return "";
}

}  // namespace quillmere::core

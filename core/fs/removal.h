// Safe removal. Folders are removed through directory descriptors opened
// without following links, each entry removed relative to its open parent, so
// a path component that is, or is swapped during the removal for, a symbolic
// link is never followed. Moving to the Trash and back reaches the entry the
// same way.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/platform.h"
#include "core/fs/protected_entries.h"

namespace quillmere::core {

// What a removal found.
enum class Removal {
  kDone,     // the entry was reached and what was asked is done
  kGone,     // nothing stood there any more
  kChanged,  // another entry stands there than the one expected
  kFailed,   // *error says why
};

// Removes the folder at `path` and everything in it, hidden entries included;
// links inside are removed as links. Refuses a `path` that is itself a
// symbolic link, and a path that names no removable entry ("/", or one
// ending in "." or ".."), before touching anything. Stops at the first error
// and leaves what was not yet removed; entries below that vanish meanwhile
// are passed over, but the folder itself having vanished is a failure. A
// folder inside on which another file system is mounted stops it before
// anything in that folder is touched. False with *error on failure, e.g.
// "unlinkat(/a/b/c): Permission denied".
bool remove_tree(const std::string& path, std::string* error);

// Removes the entry `relative` (plain names joined by "/") of the watched
// folder `root`, reaching it from `root` one folder at a time without
// following links: a folder on the way that is now a link or a file, or lies
// on another file system, fails and nothing is removed. A link is removed as
// a link, whatever it points to; a folder (`folder`) with everything in it as
// remove_tree() does, never crossing onto another file system; anything else
// as one entry. A "file" that is now a folder, or a "folder" that is now a
// file, fails and stays. With `expected`, an entry other than that one is
// kChanged and stays. With `size`, a removed entry's size in bytes: a
// folder's is everything removed with it, the folders' own entries and
// hidden ones included, summed as the removal goes; a link's is the link's.
// With `protect`, an entry it protects, or a folder that holds one, fails
// before anything is removed, and the removal of a folder stops at one it
// meets inside ("{path}: a folder you watch; nothing was removed").
Removal remove_below(const std::string& root, std::string_view relative, bool folder,
                     const EntryIdentity* expected, std::string* error,
                     std::optional<std::uint64_t>* size = nullptr,
                     const ProtectedEntries* protect = nullptr);

// Moves the entry `relative` of the watched folder `root` to the Trash
// (move_to_trash), reaching it and checking it exactly as remove_below does:
// the move happens from its parent folder, reached without following links;
// a link goes as the link. kChanged when it is not `expected` (or was
// swapped while it was moved). *item says where it went. With `size`, the
// moved entry's size as remove_below counts it, a folder's read by a walk
// of it just before the move (nullopt when a part of it can't be read or
// lies more than 512 folders down; nothing on another mount counts).
// `protect` as for remove_below.
Removal trash_below(const std::string& root, std::string_view relative, bool folder,
                    const EntryIdentity* expected, TrashedItem* item, std::string* error,
                    std::optional<std::uint64_t>* size = nullptr,
                    const ProtectedEntries* protect = nullptr);

// The status of the entry `relative` of the watched folder `root` (a link
// not followed), reached exactly as remove_below reaches it. kDone here
// means it was found.
Removal look_below(const std::string& root, std::string_view relative, EntryStatus* found,
                   std::string* error);

enum class PutBack {
  kPutBack,
  kOccupied,  // something stands at the original path; nothing was moved
  kFailed,    // *error says why
};

// Moves the trashed `item` back to the entry `relative` of the watched
// folder `root`, its parent reached without following links; never over
// anything ("something now stands at {path}; nothing was put back"). With
// `protect`, never to the place of an entry it protects.
PutBack put_back_below(const std::string& root, std::string_view relative, const TrashedItem& item,
                       std::string* error, const ProtectedEntries* protect = nullptr);

// Removes one directory entry that is not a directory: a file, or a link
// itself (never its target). False with *error on failure (a directory
// included).
bool remove_entry(const std::string& path, std::string* error);

}  // namespace quillmere::core

// What differs between macOS and Linux. Shared POSIX code is in
// platform_posix.cc, the differences in platform_darwin.cc and
// platform_linux.cc; CMake picks one. No other file tests the system.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/entry_identity.h"

namespace quillmere::core {

// Seconds since the epoch, with fractions.
double modification_time(const struct stat& status);
// The creation time: the birth time on macOS; Linux records none, so the
// modification time stands in.
double creation_time(const struct stat& status);

// Whether creation_time() is a real creation time (else the modification
// time standing in).
bool has_creation_time();

// Forces a file's data to stable storage (F_FULLFSYNC where it exists, else
// fsync). False with *error on failure.
bool full_sync(int fd, std::string* error);

// Which mounted file system holds the entry `name` of the folder open as
// `dir_fd` (the entry itself, a link not followed; "" for that folder). Linux:
// the mount id, so that a bind mount of a folder on the same disk counts as
// another file system; macOS: the device. nullopt with errno on failure.
std::optional<std::uint64_t> mount_identity(int dir_fd, const char* name);
// Renames the entry `from` of the folder open as `from_dir` to `to` in the
// folder open as `to_dir`, never over anything: fails with EEXIST when `to`
// exists. 0, or -1 with errno.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);
// An entry's status as one read gives it, with its identity and the
// mounted file system it lies on (mount_identity's number).
struct EntryStatus {
  struct stat status;
  EntryIdentity identity;
  std::uint64_t mount;
};
// Reads the status of the entry `name` of the folder open as `dir_fd` (""
// for that folder itself), following a link when `follow`. Linux: one statx
// call, with the birth time where the file system keeps one; macOS: one
// fstatat. False with errno on failure.
bool read_entry_status(int dir_fd, const char* name, bool follow, EntryStatus* out);

// The system's name as the page knows it: "macos" or "linux".
const char* platform_name();

// Whose conventions the program follows: where its files live (~/Library or
// the XDG base directories), what an installed build looks like (an
// application bundle, or <prefix>/bin with the page in <prefix>/share), and
// how the background agent is registered (launchd, or a systemd user service
// with an XDG autostart entry in its place where none answers).
enum class Desktop { kMacOS, kLinux };
// The running system's desktop, unless a test chose another.
Desktop desktop();
// For tests of one desktop's behaviour on the other system: every later
// desktop() answers `chosen`. Call set_up_user_paths() afterwards.
void set_desktop_for_testing(Desktop chosen);

// Renames `from` to `to` in one step, never over an existing entry (a folder
// included, even an empty one). False with errno (EEXIST when `to` exists).
bool rename_no_replace(const std::string& from, const std::string& to);

// Remembers the running executable's path as the process was started
// (argv[0], searched on PATH when it has no "/"), made absolute and normal by
// text, and anything else needed later to follow the executable itself.
// Call once at the start of main.
void set_up_executable(const char* argv0);
// That path; without set_up_executable, the system's own idea of it.
const std::string& executable_path();

// Where the running executable's file is now: its current path when it still
// exists (it may have moved with its folder), or nullopt when it was deleted.
// macOS: a descriptor opened at start, its path and link count; Linux: the
// kernel's link to the running executable.
std::optional<std::string> running_executable_location();

// Where an item moved to the Trash now is: its path in the Trash and, on
// Linux, its ".trashinfo" file ("" on macOS, where the system keeps that).
struct TrashedItem {
  std::string files;
  std::string info;
  // The item's identity when it was moved there (a move keeps it), so that
  // putting back never takes another item that came to stand at `files`
  // after the Trash was emptied. 0 when unknown.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The item's whole identity when it was moved (stamp_kind 0 when
  // unknown): with a birth time, it tells the item from a later one that
  // was given the same inode.
  EntryIdentity identity;
  // The id of the history record that moved it there ("" when unknown).
  std::string record;
};

enum class TrashMove {
  kMoved,
  kGone,     // nothing stood there any more
  kChanged,  // another entry stood there than the one expected
  kFailed,   // *error says why
};

// Moves the entry `name` of the folder open as `parent_fd` (the entry
// `relative` of the watched folder `root`; `seen` its status when it was
// reached) to the user's Trash as one entry: a link as the link, a folder
// with everything in it. Never copies: an entry the Trash cannot take by a
// rename on its own disk stays ("no Trash on that disk"). macOS: the
// system's own move to the Trash. Linux: the freedesktop.org Trash, the
// home Trash or the disk's own ".Trash-$uid", with a ".trashinfo" file per
// item.
TrashMove move_to_trash(int parent_fd, const std::string& name, const std::string& root,
                        std::string_view relative, const struct stat& seen, TrashedItem* item,
                        std::string* error);

// An item in a Trash, as the Trash's own record of it tells: moved there
// from `path`, inside the watched folder `folder`, at `deleted` (the
// record's local time, "YYYY-MM-DDThh:mm:ss", or "").
struct TrashRecord {
  std::string folder;
  std::string path;
  std::string deleted;
  TrashedItem item;
};

// The items in the user's Trash folders that were moved there from inside
// one of the folders `roots`, found through the Trash's own records. Linux:
// the home Trash and each root's disk Trash, each used only when it is the
// user's own folder (a disk's, open to nobody else), and only the items
// whose ".trashinfo" is a regular file with a Path inside a root and whose
// item is there. macOS: none (the system keeps its records to itself).
std::vector<TrashRecord> trash_records_from(const std::vector<std::string>& roots);

// Whether the entry whose identity is `now` is the item `item` moved to the
// Trash, as far as its record tells: by its birth time where both have one
// (a new item may be given a freed inode at once), else by device and
// inode (the move changed its status change time). A record that tells
// nothing of it says nothing against it.
bool is_trashed_item(const TrashedItem& item, const EntryIdentity& now);
// Whether the record tells which item it moved (device and inode, or its
// identity).
bool has_trashed_identity(const TrashedItem& item);
// Whether the item a record moved to the Trash still stands where the
// record says, the same item as far as is_trashed_item tells.
bool trashed_item_present(const TrashedItem& item);

// Moves the trashed `item` back as the entry `name` of the folder open as
// `parent_fd` (`path` as messages name it), never over anything that stands
// there (kChanged), and removes its ".trashinfo". Only an item of the
// user's own Trash is taken: Linux: an entry of the files/ folder of the
// home Trash or of a disk's Trash as move_to_trash uses them (the user's
// own real folders), its ".trashinfo" its own entry in the matching info/
// folder, a regular file (never followed or waited on) whose Path names
// that place; a record without the item's identity needs that
// ".trashinfo". macOS: an entry of the system's Trash folders whose record
// tells its identity. Anything else fails with "{files}: not an item in the
// Trash ({why}); nothing was put back", nothing moved or removed. The
// item's identity, when recorded, must match. kGone when the item is no
// longer in the Trash.
TrashMove restore_from_trash(const TrashedItem& item, int parent_fd, const std::string& name,
                             const std::string& path, std::string* error);

}  // namespace quillmere::core

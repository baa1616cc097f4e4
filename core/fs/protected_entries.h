// The entries that nothing takes whole, whoever asks: the program's own
// files (its state folder, which holds the state file, the history and
// their temporary files; its agent file, and on Linux its autostart entry;
// its logs, and their folder where it is its own) and the document's
// watched folders. Each is known by the folder that holds it and its name,
// so that a scan recognises it without reading its status; by its own
// identity (device and inode), so that it is known wherever it is reached
// from: a hard link, a bind mount, a second path; and by the folders above
// it, so that a folder that holds one is never taken whole either.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::core {

class ProtectedEntries {
 public:
  enum class Kind {
    kNone,
    kOwn,      // the program's own: never offered, never entered by a scan
    kWatched,  // a watched folder: never offered whole; a scan goes into it
  };

  // The program's own files, looked up now.
  static ProtectedEntries own_files();

  // Adds the watched folder at `path` (made absolute and normal by text),
  // and the folder it leads to when links stand on the way.
  void add_watched(const std::string& path);

  // What the entry `name` of the folder whose status gives `device` and
  // `inode` is.
  Kind kind_of(std::uint64_t device, std::uint64_t inode, std::string_view name) const;

  // What the entry whose own status (or, for a folder, the status read
  // through it) gives `device` and `inode` is by that identity alone,
  // wherever it was reached: one of the program's own files, a watched
  // folder, or kNone. A folder that merely holds one is kNone here.
  Kind kind_of_entry(std::uint64_t device, std::uint64_t inode) const {
    for (const Entry& entry : entries_) {
      if (entry.inode == inode && entry.device == device) return entry.kind;
    }
    return Kind::kNone;
  }

  // Why the entry `name` of the folder `parent` (the entry's own status
  // `entry`, a link not followed) may not be removed or moved whole: it is
  // protected, or it is a folder that held a protected entry when this set
  // was made. "" when it may.
  std::string refusal(const struct stat& parent, std::string_view name,
                      const struct stat& entry) const;

 private:
  void add(const std::string& path, Kind kind);
  // Adds the identity of each entry of the folder `dir` as one of the
  // program's own.
  void add_own_contents(const std::string& dir);
  void add_entry(const struct stat& status, Kind kind);

  struct Place {
    std::uint64_t device;
    std::uint64_t inode;
    std::string name;
    Kind kind;
  };
  struct Identity {
    std::uint64_t device;
    std::uint64_t inode;
    Kind kind;
    bool itself;  // the protected entry itself, not a folder above it
  };
  // The protected entries themselves, by identity: what every entry a scan
  // or a removal reads the status of is compared with.
  struct Entry {
    std::uint64_t device;
    std::uint64_t inode;
    Kind kind;
  };
  std::vector<Place> places_;
  std::vector<Identity> identities_;
  std::vector<Entry> entries_;
};

}  // namespace quillmere::core

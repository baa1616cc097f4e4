// Reaching an entry of a watched folder from the folder itself, one folder
// at a time, each opened relative to the one above it without following
// links and without leaving the watched folder's file system. Whatever
// judges, removes, moves or puts back an entry reaches it here.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/unique_fd.h"

namespace quillmere::core {

enum class Reach {
  kReached,
  kGone,     // the watched folder or a folder on the way is missing
  kStopped,  // `step` said no
  kFailed,   // *error says why
};

// The folder that holds the entry reached, open.
struct ReachedParent {
  UniqueFd fd;
  std::string name;         // the entry's name in it
  std::string path;         // the entry's path: root and relative joined
  std::uint64_t mount = 0;  // the watched folder's file system (mount_identity)
};

// Shown each name on the way, the entry's own name last, with the folder
// that holds it open as `dir_fd`, before anything below it is opened; false
// stops the walk.
using ReachStep = std::function<bool(int dir_fd, const std::string& name, bool last)>;

// Opens the folder that holds `relative` (plain names joined by "/") of the
// watched folder `root` into *reached. The watched folder itself may be
// reached through a link: the user chose it. kFailed with *error for a
// `relative` that is not plain names ("{path}: not an entry inside the
// watched folder"), a folder on the way that is now a link or a file
// ("{path}: no longer a folder (a link or a file stands there)", then "; "
// and `what` when it is not empty), or one on another file system.
// reached->path is set whatever the answer.
Reach reach_parent(const std::string& root, std::string_view relative, std::string_view what,
                   const ReachStep& step, ReachedParent* reached, std::string* error);

// Whether the folder open as `fd` lies on the file system `mount`; otherwise
// false with *error ("{path}: on another file system than the watched
// folder; not removed").
bool on_mount(int fd, const std::string& path, std::uint64_t mount, std::string* error);

}  // namespace quillmere::core

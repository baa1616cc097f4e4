// Safe removal. Folders are removed through directory descriptors opened
// without following links, each entry removed relative to its open parent, so
// a path component that is, or is swapped during the removal for, a symbolic
// link is never followed. Nothing goes to the Trash.
#pragma once

#include <string>

namespace quillmere::core {

// Removes the folder at `path` and everything in it, hidden entries included;
// links inside are removed as links. Refuses a `path` that is itself a
// symbolic link, and a path that names no removable entry ("/", or one
// ending in "." or ".."), before touching anything. Stops at the first error
// and leaves what was not yet removed; entries below that vanish meanwhile
// are passed over, but the folder itself having vanished is a failure. False
// with *error on failure, e.g. "unlinkat(/a/b/c): Permission denied".
bool remove_tree(const std::string& path, std::string* error);

// Removes one directory entry that is not a directory: a file, or a link
// itself (never its target). False with *error on failure (a directory
// included).
bool remove_entry(const std::string& path, std::string* error);

}  // namespace quillmere::core

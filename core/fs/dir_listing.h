// Listing a folder: every place that reads a directory's names reads them
// here, from a descriptor, in one go.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::core {

inline bool is_hidden_name(std::string_view name) { return name.starts_with('.'); }

struct DirName {
  std::string name;
  unsigned char type;  // the listing's DT_ type; DT_UNKNOWN where the file system gives none
};

// Hands each name but "." and ".." of the directory open as `fd` to `each`,
// in the order the system gives them, until `each` returns false; `fd` is
// left open and usable, and a later listing of it starts again from the top.
// False with *error such as "readdir(/a/b): Permission denied" when the
// listing fails (part-way, after some names were handed over).
bool list_names(int fd, std::string_view path, const std::function<bool(const DirName&)>& each,
                std::string* error);

// Reads all names but "." and ".." of the directory open as `fd`, in the
// order the system gives them, leaving `fd` open and usable. A listing that
// fails part-way fails as a whole: false with *error such as
// "readdir(/a/b): Permission denied".
bool read_names(int fd, std::string_view path, std::vector<DirName>* names, std::string* error);

}  // namespace quillmere::core

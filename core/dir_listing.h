// A directory's names read in one go, with the directory kept open so that
// its entries can be reached relative to it. Used by the rule engine only.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "core/output.h"

namespace quillmere::core {

// Opens a directory for listing (following a link), close-on-exec; -1 and errno on failure.
inline int open_directory(int at_fd, const char* path) {
  return ::openat(at_fd, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

inline bool is_hidden_name(std::string_view name) { return name.starts_with('.'); }

struct DirName {
  std::string name;
  unsigned char type;  // the listing's DT_ type; DT_UNKNOWN where the file system gives none
};

// Reads all names but "." and ".." of the directory open as `fd`, in the
// order the system gives them, leaving `fd` open and usable. A listing that
// fails part-way fails as a whole: false with *error such as
// "readdir(/a/b): Permission denied".
inline bool read_names(int fd, std::string_view path, std::vector<DirName>* names,
                       std::string* error) {
  names->clear();
  // fdopendir takes over the descriptor it is given, so it gets a copy; the
  // copy shares the read position, hence the rewind.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    *error = system_error("fcntl", path, errno);
    return false;
  }
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    int saved = errno;
    ::close(copy);
    *error = system_error("opendir", path, saved);
    return false;
  }
  ::rewinddir(dir);
  bool ok = true;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        *error = system_error("readdir", path, errno);
        names->clear();
        ok = false;
      }
      break;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    names->push_back({std::string(name), entry->d_type});
  }
  ::closedir(dir);
  return ok;
}

class DirListing {
 public:
  using Name = DirName;

  DirListing() = default;
  ~DirListing() { close(); }
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;

  // Takes over `fd`, an open directory, and reads all its names but "." and
  // "..", in the order the system gives them. A listing that fails part-way
  // fails as a whole: false with *error such as "readdir(/a/b): Permission denied".
  bool read(int fd, std::string_view path, std::string* error) {
    close();
    names_.clear();
    dir_ = ::fdopendir(fd);
    if (dir_ == nullptr) {
      int saved = errno;
      ::close(fd);
      *error = system_error("opendir", path, saved);
      return false;
    }
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir_);
      if (entry == nullptr) {
        if (errno == 0) return true;
        *error = system_error("readdir", path, errno);
        close();
        names_.clear();
        return false;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      names_.push_back({std::string(name), entry->d_type});
    }
  }

  const std::vector<Name>& names() const { return names_; }
  // The open directory, or -1 once closed.
  int fd() const { return dir_ != nullptr ? ::dirfd(dir_) : -1; }
  void close() {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = nullptr;
  }

 private:
  DIR* dir_ = nullptr;
  std::vector<Name> names_;
};

}  // namespace quillmere::core

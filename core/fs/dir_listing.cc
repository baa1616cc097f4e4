/*
 * Walks an open directory's stream and hands its entries one by one to a callback. The collecting
 * form is the same walk with a callback that stores every entry and never stops it.
 */
#include "core/fs/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/base/output.h"

namespace quillmere::core {

bool list_names(int fd, std::string_view path, const std::function<bool(const DirName&)>& each,
                std::string* error) {
  // fdopendir takes over the descriptor it is given, so it gets a copy; the
  // copy shares the read position, hence the rewind.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    *error = system_error("fcntl", path, errno);
    return false;
  }
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    // close may overwrite errno, so fdopendir's value is kept for the message.
    int saved = errno;
    ::close(copy);
    *error = system_error("opendir", path, saved);
    return false;
  }
  ::rewinddir(dir);
  bool ok = true;
  DirName name;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, and the
    // callback may have left a value there.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) {
        *error = system_error("readdir", path, errno);
        ok = false;
      }
      break;
    }
    std::string_view text = entry->d_name;
    if (text == "." || text == "..") continue;
    name.name.assign(text);
    name.type = entry->d_type;
    if (!each(name)) break;
  }
  ::closedir(dir);
  return ok;
}

bool read_names(int fd, std::string_view path, std::vector<DirName>* names, std::string* error) {
  names->clear();
  bool ok = list_names(
      fd, path,
      [names](const DirName& name) {
        names->push_back(name);
        return true;
      },
      error);
  // A partial list is dropped so that it cannot pass for a whole one.
  if (!ok) names->clear();
  return ok;
}

}  // namespace quillmere::core

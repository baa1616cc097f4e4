#include "core/fs/reach.h"

#include <fcntl.h>

#include <cerrno>
#include <optional>
#include <vector>

#include "core/base/output.h"
#include "core/fs/file_util.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"

namespace quillmere::core {
namespace {

// Splits `relative` into plain names; false when it is not one.
bool split_relative(std::string_view relative, std::vector<std::string>* parts) {
  for (std::string_view rest = relative; !rest.empty();) {
    std::size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    if (part.empty() || part == "." || part == "..") return false;
    parts->emplace_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return !parts->empty() && !relative.ends_with('/');
}

}  // namespace

bool on_mount(int fd, const std::string& path, std::uint64_t mount, std::string* error) {
  std::optional<std::uint64_t> here = mount_identity(fd, "");
  if (!here) {
    *error = system_error("fstat", path, errno);
    return false;
  }
  if (*here != mount) {
    *error = path + ": on another file system than the watched folder; not removed";
    return false;
  }
  return true;
}

Reach reach_parent(const std::string& root, std::string_view relative, std::string_view what,
                   const ReachStep& step, ReachedParent* reached, std::string* error) {
  reached->path = join_path(root, relative);
  std::vector<std::string> parts;
  if (!split_relative(relative, &parts)) {
    *error = reached->path + ": not an entry inside the watched folder";
    return Reach::kFailed;
  }
  UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    int open_error = errno;
    if (open_error == ENOENT) return Reach::kGone;
    *error = system_error("open", root, open_error);
    return Reach::kFailed;
  }
  std::optional<std::uint64_t> mount = mount_identity(dir.get(), "");
  if (!mount) {
    *error = system_error("fstat", root, errno);
    return Reach::kFailed;
  }
  std::string path = root;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    bool last = i + 1 == parts.size();
    if (step && !step(dir.get(), name, last)) return Reach::kStopped;
    if (last) break;
    path = join_path(path, name);
    UniqueFd next(open_folder_at(dir.get(), name.c_str()));
    if (!next.valid()) {
      int open_error = errno;
      if (open_error == ENOENT) return Reach::kGone;
      if (open_error == ELOOP || open_error == ENOTDIR) {
        *error = path + ": no longer a folder (a link or a file stands there)";
        if (!what.empty()) (*error += "; ").append(what);
      } else {
        *error = system_error("openat", path, open_error);
      }
      return Reach::kFailed;
    }
    if (!on_mount(next.get(), path, *mount, error)) return Reach::kFailed;
    dir = std::move(next);
  }
  reached->fd = std::move(dir);
  reached->name = parts.back();
  reached->mount = *mount;
  return Reach::kReached;
}

}  // namespace quillmere::core

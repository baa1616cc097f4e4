// A file descriptor that is closed on every path out of its scope.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

#include "core/base/output.h"

namespace quillmere::core {

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the result: some file systems report a failed
  // write only when the file is closed.
  bool close(std::string_view path, std::string* error) {
    int fd = release();
    // After EINTR the descriptor is gone all the same; nothing to retry.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
      *error = system_error("close", path, errno);
      return false;
    }
    return true;
  }

 private:
  int fd_;
};

}  // namespace quillmere::core

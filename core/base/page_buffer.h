// Memory taken from the system in whole pages and given back to it the
// moment it is let go. A large buffer that is let go while others grow
// then lowers the process's resident size at once, which memory from the
// allocator does not promise: a freed block may stay in its heap.
#pragma once

#include <cstddef>
#include <utility>

namespace quillmere::core {

class PageBuffer {
 public:
  PageBuffer() = default;
  // At least `size` bytes, rounded up to whole pages; throws std::bad_alloc
  // when the system has none to give.
  explicit PageBuffer(std::size_t size);
  ~PageBuffer() { reset(); }
  PageBuffer(PageBuffer&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Gives the pages back to the system.
  void reset();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quillmere::core

/*
 * Maps private anonymous pages and unmaps them again, keeping the rounded length because munmap
 * needs it.
 */
#include "core/base/page_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <new>

namespace quillmere::core {

PageBuffer::PageBuffer(std::size_t size) {
  static const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t rounded = (size + kPage - 1) / kPage * kPage;
  // mmap rejects a length of zero, so an empty request still gets one page.
  if (rounded == 0) rounded = kPage;
  void* pages =
      ::mmap(nullptr, rounded, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(pages);
  size_ = rounded;
}

void PageBuffer::reset() {
  if (data_ != nullptr) ::munmap(data_, size_);
  // Cleared so that a second reset() does nothing.
  data_ = nullptr;
  size_ = 0;
}

}  // namespace quillmere::core

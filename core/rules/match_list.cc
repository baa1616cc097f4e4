/*
 * Stores match entries packed one after another in large memory blocks, each as a fixed header
 * followed by the path's bytes. push_back() writes an entry and read() unpacks it from its
 * address, so the two must agree on the layout and the flag bits. truncate() goes back to an
 * earlier mark and keeps one block's memory for push_back() to use again.
 */
#include "core/rules/match_list.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

namespace quillmere::core {
namespace {

// A block's size unless one entry needs more.
constexpr std::size_t kBlockBytes = 256 * 1024;

// An entry: its header, then its path's bytes.
struct Header {
  std::uint64_t device;
  std::uint64_t inode;
  std::int64_t stamp;
  std::uint32_t path_size;
  std::int32_t rule;
  std::uint8_t flags;  // kFolder, kIdentity, and Held from kHeldShift on
  // Must stay the last field: kHeaderBytes is counted up to its end, and a field after it would
  // not be copied.
  char stamp_kind;
};
constexpr std::uint8_t kFolder = 1;
constexpr std::uint8_t kIdentity = 2;
constexpr int kHeldShift = 2;
// The header's bytes without the padding at its end.
constexpr std::size_t kHeaderBytes = offsetof(Header, stamp_kind) + 1;

}  // namespace

void MatchList::push_back(const MatchEntry& entry) {
  std::size_t size = kHeaderBytes + entry.path.size();
  // An entry never spans two blocks, so read() can view its path in one piece; the space left at a
  // block's end stays unused.
  if (blocks_.empty() || blocks_.back().memory.size() - blocks_.back().used < size) {
    Block block;
    if (spare_.size() >= size) {
      block.memory = std::move(spare_);
    } else {
      block.memory = PageBuffer(std::max(kBlockBytes, size));
    }
    blocks_.push_back(std::move(block));
  }
  Block& block = blocks_.back();
  Header header{};
  if (entry.identity) {
    header.device = entry.identity->device;
    header.inode = entry.identity->inode;
    header.stamp = entry.identity->stamp;
    header.stamp_kind = entry.identity->stamp_kind;
  }
  header.path_size = static_cast<std::uint32_t>(entry.path.size());
  header.rule = entry.rule;
  // A folder with an identity and a held value of 1 gives 1 | 2 | 4 = 7, and read() gets the 1
  // back as 7 >> 2.
  header.flags =
      static_cast<std::uint8_t>((entry.folder ? kFolder : 0) | (entry.identity ? kIdentity : 0) |
                                (static_cast<unsigned>(entry.held) << kHeldShift));
  char* at = block.memory.data() + block.used;
  // Entries follow one another without alignment, so headers are copied bytewise, here and in
  // read(), not accessed in place.
  std::memcpy(at, &header, kHeaderBytes);
  std::memcpy(at + kHeaderBytes, entry.path.data(), entry.path.size());
  block.used += size;
  ++count_;
  path_bytes_ += entry.path.size();
}

// The mark must come from this list at its present or a shorter length, as nothing here can bring
// entries back.
void MatchList::truncate(const Mark& mark) {
  while (blocks_.size() > mark.blocks) {
    // One block is kept for the entries that follow, the rest go back.
    if (blocks_.back().memory.size() >= kBlockBytes) spare_ = std::move(blocks_.back().memory);
    blocks_.pop_back();
  }
  if (!blocks_.empty()) blocks_.back().used = mark.used;
  count_ = mark.count;
  path_bytes_ = mark.path_bytes;
}

MatchEntry MatchList::read(const char* at, std::size_t* size) {
  Header header;
  std::memcpy(&header, at, kHeaderBytes);
  MatchEntry entry;
  entry.path = std::string_view(at + kHeaderBytes, header.path_size);
  entry.rule = header.rule;
  entry.folder = (header.flags & kFolder) != 0;
  entry.held = static_cast<Held>(header.flags >> kHeldShift);
  // The flag decides, not the values: without an identity the header holds zeros.
  if ((header.flags & kIdentity) != 0) {
    entry.identity = EntryIdentity{header.device, header.inode, header.stamp_kind, header.stamp};
  }
  *size = kHeaderBytes + header.path_size;
  return entry;
}

}  // namespace quillmere::core

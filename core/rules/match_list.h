// The entries a scan selects, kept compact: each entry's path, rule, kind and
// identity written one after another into blocks of whole pages, with no
// allocation of its own. A run of 100,000 records keeps them in about 80
// bytes each, and lets each block go back to the system once its records are
// written, so that the answer's text grows in the room they leave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/page_buffer.h"
#include "core/fs/entry_identity.h"

namespace quillmere::core {

// An entry the scan reports although nothing may take it, whatever the
// rules say.
enum class Held : std::uint8_t {
  kNo,
  kDownloading,  // a download still being written (downloads.h)
  kLeftAlone,    // a place the watched folder leaves alone (leave_alone.h)
};

// One entry of a MatchList, as it is read back; `path` lies in the list.
struct MatchEntry {
  std::string_view path;
  int rule = -1;  // its place in the rules scanned (the scan's own lines: -1;
                  // for Held::kLeftAlone, the place of the pattern that
                  // leaves it alone)
  bool folder = false;
  std::optional<EntryIdentity> identity;
  Held held = Held::kNo;
};

class MatchList {
 public:
  // How far the list went at one moment, to drop what came after it.
  struct Mark {
    std::size_t count = 0;
    std::size_t blocks = 0;
    std::size_t used = 0;  // of the last block
    std::size_t path_bytes = 0;
  };

  MatchList() = default;
  MatchList(MatchList&&) noexcept = default;
  MatchList& operator=(MatchList&&) noexcept = default;

  void push_back(const MatchEntry& entry);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The bytes of all the entries' paths together.
  std::size_t path_bytes() const { return path_bytes_; }

  Mark mark() const {
    return {count_, blocks_.size(), blocks_.empty() ? 0 : blocks_.back().used, path_bytes_};
  }
  // Drops every entry pushed since `mark` was taken.
  void truncate(const Mark& mark);

  // Calls visit(const MatchEntry&) for each entry in order.
  template <class Visit>
  void for_each(Visit visit) const {
    for (const Block& block : blocks_) visit_block(block, visit);
  }
  // for_each that lets each block go once its entries are visited, and
  // leaves the list empty.
  template <class Visit>
  void drain(Visit visit) {
    for (Block& block : blocks_) {
      visit_block(block, visit);
      block.memory.reset();
    }
    blocks_.clear();
    spare_.reset();
    count_ = 0;
    path_bytes_ = 0;
  }

 private:
  struct Block {
    PageBuffer memory;
    std::size_t used = 0;
  };

  // Reads the entry at `at`; the bytes it takes go to *size.
  static MatchEntry read(const char* at, std::size_t* size);

  template <class Visit>
  static void visit_block(const Block& block, Visit& visit) {
    for (std::size_t at = 0; at < block.used;) {
      std::size_t size = 0;
      MatchEntry entry = read(block.memory.data() + at, &size);
      at += size;
      visit(entry);
    }
  }

  std::vector<Block> blocks_;
  PageBuffer spare_;  // a block dropped by truncate, kept for the next
  std::size_t count_ = 0;
  std::size_t path_bytes_ = 0;
};

}  // namespace quillmere::core

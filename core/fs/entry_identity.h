// Which entry stood at a place when it was looked at, so that an action
// takes only the entry that was judged or listed. Device and inode alone
// are not enough: a file system may give a deleted entry's inode at once to
// the next one made, so the time the entry was made (its birth time where
// the platform gives one) tells them apart; where there is none, the time
// its status last changed stands in, which changes more often, so that an
// entry touched since counts as another ("changed since it was listed").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::core {

struct EntryIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  char stamp_kind = 0;     // 'b' a birth time, 'c' a status change time
  std::int64_t stamp = 0;  // nanoseconds since the epoch

  bool operator==(const EntryIdentity&) const = default;
};

// The identity as records carry it: "DEVICE-INODE-" and the stamp's kind
// and nanoseconds ("2049-1183415-b1718000000123456789"). Text, not numbers,
// so that the page's script carries a 64-bit inode unchanged.
std::string identity_text(const EntryIdentity& identity);
// identity_text appended to *text.
void append_identity_text(const EntryIdentity& identity, std::string* text);

// The identity of identity_text; nullopt for any other text.
std::optional<EntryIdentity> identity_from_text(std::string_view text);

}  // namespace quillmere::core

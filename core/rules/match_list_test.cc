#include "core/rules/match_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::core {
namespace {

// An entry as the test keeps it, its path owned.
struct Kept {
  std::string path;
  int rule;
  bool folder;
  std::optional<EntryIdentity> identity;
  Held held = Held::kNo;

  bool operator==(const Kept&) const = default;
};

std::vector<Kept> read_all(const MatchList& list) {
  std::vector<Kept> entries;
  list.for_each([&](const MatchEntry& entry) {
    entries.push_back(
        {std::string(entry.path), entry.rule, entry.folder, entry.identity, entry.held});
  });
  return entries;
}

std::string describe(const std::vector<Kept>& entries) {
  std::string text;
  for (const Kept& entry : entries) {
    text += "[" + std::to_string(entry.path.size()) + " bytes, rule " + std::to_string(entry.rule) +
            (entry.folder ? ", folder" : "") +
            (entry.identity ? ", " + identity_text(*entry.identity) : ", no identity") + ", held " +
            std::to_string(static_cast<int>(entry.held)) + "] ";
  }
  return text;
}

// Entries of every shape: paths empty, not UTF-8, with a zero byte, one
// longer than a block; identities absent, all zero, at the limits; held
// or not; enough of them to fill several blocks.
std::vector<Kept> sample_entries() {
  std::vector<Kept> entries = {
      {"", 0, false, std::nullopt},
      {"/w/bad\xff name", 3, true, EntryIdentity{0, 0, 0, 0}},
      {std::string("/w/zero\0byte", 12), -1, false, EntryIdentity{~0ULL, ~0ULL, 'c', INT64_MIN}},
      {"/w/" + std::string(300 * 1024, 'x'), 1, true, EntryIdentity{2049, 1183415, 'b', 17},
       Held::kDownloading},
  };
  for (int i = 0; i < 20000; ++i) {
    std::optional<EntryIdentity> identity;
    if (i % 3 != 0) {
      identity = EntryIdentity{static_cast<std::uint64_t>(i), static_cast<std::uint64_t>(i) * 7,
                               i % 2 == 0 ? 'b' : 'c', -i};
    }
    const Held kHeld[] = {Held::kNo, Held::kNo, Held::kDownloading, Held::kLeftAlone};
    entries.push_back({"/w/folder " + std::to_string(i / 100) + "/file " + std::to_string(i), i % 5,
                       i % 4 == 0, identity, kHeld[i % 7 % 4]});
  }
  return entries;
}

TEST(MatchList, GivesBackWhatWasPushedInOrder) {
  std::vector<Kept> entries = sample_entries();
  MatchList list;
  std::size_t path_bytes = 0;
  for (const Kept& entry : entries) {
    list.push_back({entry.path, entry.rule, entry.folder, entry.identity, entry.held});
    path_bytes += entry.path.size();
  }
  EXPECT_EQ(list.size(), entries.size());
  EXPECT_EQ(list.path_bytes(), path_bytes);
  std::vector<Kept> read = read_all(list);
  ASSERT_EQ(read.size(), entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ASSERT_EQ(read[i], entries[i]) << "entry " << i << ": " << describe({read[i], entries[i]});
  }

  std::vector<Kept> drained;
  list.drain([&](const MatchEntry& entry) {
    drained.push_back(
        {std::string(entry.path), entry.rule, entry.folder, entry.identity, entry.held});
  });
  EXPECT_TRUE(drained == entries) << "drained in another order or form";
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.path_bytes(), 0u);
  EXPECT_TRUE(read_all(list).empty());
}

// What a scan does as it goes: a mark where a folder begins, entries
// pushed, then the folder taken whole and its entries dropped again, in a
// block, across blocks, from the very start; the list goes on from there.
TEST(MatchList, TruncateDropsWhatCameAfterTheMark) {
  struct Case {
    const char* name;
    std::size_t before;  // entries pushed before the mark
    std::size_t after;   // pushed after it, then dropped
  };
  const Case kCases[] = {
      {"nothing before, nothing after", 0, 0},
      {"nothing before, a few after", 0, 5},
      {"within a block", 10, 20},
      {"a few thousand before, many after", 2600, 9000},
      {"more than a block before, across blocks after", 7000, 9000},
      {"dropped after nothing", 100, 0},
  };
  std::vector<Kept> entries = sample_entries();
  for (const Case& c : kCases) {
    MatchList list;
    std::vector<Kept> expected;
    std::size_t at = 4;  // past the odd ones, whose long path has a block of its own
    for (std::size_t i = 0; i < c.before; ++i, ++at) {
      list.push_back({entries[at].path, entries[at].rule, entries[at].folder, entries[at].identity,
                      entries[at].held});
      expected.push_back(entries[at]);
    }
    MatchList::Mark mark = list.mark();
    std::size_t path_bytes = list.path_bytes();
    for (std::size_t i = 0; i < c.after; ++i, ++at) {
      list.push_back({entries[at].path, entries[at].rule, entries[at].folder, entries[at].identity,
                      entries[at].held});
    }
    list.truncate(mark);
    EXPECT_EQ(list.size(), c.before) << c.name;
    EXPECT_EQ(list.path_bytes(), path_bytes) << c.name;
    EXPECT_TRUE(read_all(list) == expected) << c.name;
    // And on from there, the long entry among them.
    for (std::size_t i = 0; i < 4; ++i) {
      list.push_back({entries[i].path, entries[i].rule, entries[i].folder, entries[i].identity,
                      entries[i].held});
      expected.push_back(entries[i]);
    }
    for (std::size_t i = 0; i < 3000; ++i, ++at) {
      list.push_back({entries[at].path, entries[at].rule, entries[at].folder, entries[at].identity,
                      entries[at].held});
      expected.push_back(entries[at]);
    }
    EXPECT_EQ(list.size(), expected.size()) << c.name;
    EXPECT_TRUE(read_all(list) == expected) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::core

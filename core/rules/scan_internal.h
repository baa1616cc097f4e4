// Between the scan of a folder (scan.cc) and the judging of one entry
// (entry_judge.cc): the one engine both use. Nothing else includes this.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/base/unique_fd.h"
#include "core/fs/dir_listing.h"
#include "core/fs/entry_identity.h"
#include "core/fs/platform.h"
#include "core/fs/protected_entries.h"
#include "core/rules/match_list.h"
#include "core/rules/rules.h"
#include "core/rules/scan.h"

namespace quillmere::core {
struct Judgement;  // entry_judge.h
}  // namespace quillmere::core

namespace quillmere::core::scan_internal {

// Descriptors held open for the nearest folders of a stack; further up a
// folder is reached again through ".." of the one below it and checked to be
// the same. A scan and its walk use at most half of what the process may open.
std::size_t held_depth();

// "Error evaluating folder {dir_path}: {error}".
std::string failure_line(std::string_view dir_path, std::string_view error);

// The one rule that could still select a folder as a whole, as far as the
// entries met so far tell: its index, or one of these.
using Candidate = int;
constexpr Candidate kAnyRule = -1;  // nothing met yet
constexpr Candidate kNoRule = -2;   // nothing can

// A listed folder on one of the stacks.
struct Folder {
  std::string path;
  std::vector<DirName> names;
  std::size_t next = 0;  // the next name to look at
  UniqueFd fd;           // closed while the folder is far up the stack
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t mount = 0;  // the mounted file system it lies on
};

// A folder the scan entered, with what its parent needs to decide it.
struct ScanFolder : Folder {
  Candidate below = kNoRule;      // what could still select it as a whole
  bool failed = false;            // a failure ended its records
  std::vector<Verdict> verdicts;  // its own entry against each rule
  MatchList::Mark start;          // where its items begin
  // Measuring: the bytes of what lies in it on its own file system, as far
  // as they are read (only while it could still go whole), and its own
  // entry's facts.
  std::uint64_t bytes = 0;
  EntryFacts facts;
  std::optional<EntryIdentity> identity;  // its own entry's
};

struct EntryInfo {
  bool link = false;      // the entry itself is a symbolic link
  bool real_dir = false;  // a folder that is not a link
  bool dir = false;       // a folder after following links (its status was read)
  dev_t device = 0;       // of what the status read found
  ino_t inode = 0;
  std::uint64_t mount = 0;
  // The entry itself (a link not followed), when a status read told it.
  std::optional<EntryIdentity> identity;
  // Measuring: the entry itself as its own status (a link not followed)
  // tells it; facts.known when that could be read.
  EntryFacts facts;
  std::uint64_t own_mount = 0;
};

class Scanner {
 public:
  // A measuring scan (`measure`) also reads the facts of each record (its
  // size and the time its age is taken from), from the status reads the
  // scan makes anyway, one per entry (two for a link), hidden entries
  // included while their folder could still go whole.
  // `protect` (the program's own files when null) must outlive the scanner.
  Scanner(const Json& rules, ScanStats* stats, bool measure = false,
          const ProtectedEntries* protect = nullptr)
      : stats_(stats), measure_(measure) {
    if (protect == nullptr) owned_ = ProtectedEntries::own_files();
    protect_ = protect != nullptr ? protect : &*owned_;
    if (rules.is_array()) {
      for (const Json& rule : rules.array_items()) rules_.emplace_back(rule);
    } else {
      rules_failure_ = "rules are not a list";
    }
  }

  // Scans the folder open as `fd`: its records in scan order, its messages
  // printed.
  MatchList run(UniqueFd fd, const std::string& dir_path, const struct stat& status);
  // A measuring scan's facts, one per item that run() returned.
  std::vector<EntryFacts> take_facts() { return std::move(facts_); }
  const Json& rule(int index) const { return rules_[static_cast<std::size_t>(index)].rule(); }
  // The entry `name` of the folder open as `dir_fd`, judged as a scan
  // would judge it there, without entering it; path.substr(name_start) is
  // its record's "name".
  Judgement judge(int dir_fd, const std::string& path, std::size_t name_start,
                  const std::string& name);
  // What the entry `name` of the folder open as `dir_fd` is to `protect`.
  ProtectedEntries::Kind protection(int dir_fd, const std::string& name) const {
    struct stat status;
    if (::fstat(dir_fd, &status) != 0) return ProtectedEntries::Kind::kNone;
    return protect_->kind_of(status.st_dev, status.st_ino, name);
  }

 private:
  // Looks at the next entry of the top folder, entering a folder if it must.
  void scan_entry(ScanFolder& dir, const DirName& entry);
  // A hidden entry is never recorded, but what it is and holds still
  // narrows what could select `dir` as a whole.
  void count_hidden(ScanFolder& dir, const DirName& entry);
  // Enters the folder `entry` of `dir` as if it were going to be taken in
  // parts; finish_folder() decides once it has been looked at whole. One that
  // can't be read is settled at once.
  void begin_folder(ScanFolder& dir, const DirName& entry, const EntryInfo& info, Candidate own,
                    std::string path);
  // Settles an entry not entered: a file, a link (a link to a folder judged
  // by walking what it leads to, which never counts for `dir`), or a folder
  // met after a failure, walked only to tell what `dir` could still go under.
  void judge_unentered(ScanFolder& dir, const DirName& entry, EntryInfo& info, Candidate own,
                       std::string path);
  // The top folder has been looked at whole: its parent decides it.
  void finish_folder();
  // Reads the folder open as `fd` into `folder`, or records why not.
  bool enter(UniqueFd fd, const std::string& path, const EntryInfo& info, ScanFolder* folder);

  // Narrows `below` by everything in the folder open as `fd` (taken over),
  // hidden entries' contents included, without recording anything; stops
  // once nothing is left. With `bytes` (measuring), adds the size of what
  // lies in it on its own file system (whole only when it does not stop).
  Candidate walk(UniqueFd fd, const std::string& path, Candidate below,
                 std::uint64_t* bytes = nullptr);
  // Measuring: reads the status of the entry (a link not followed) into
  // info->facts, and its kind.
  void measure_entry(int dir_fd, const DirName& entry, EntryInfo* info);
  // Measuring: adds an entry of `dir` (its own status and `contents`, what
  // lies in it) to the bytes of `dir`, when it lies on the same mounted file
  // system (a bind mount of the same disk is another one).
  void count(ScanFolder& dir, const EntryInfo& info, std::uint64_t contents) const {
    if (measure_ && info.facts.known && info.own_mount == dir.mount) {
      dir.bytes += info.facts.size + contents;
    }
  }

  // The entry's type and its verdict for the first `limit` rules (the others
  // get kNo). The status of folders and links is read when `want_type`.
  void inspect(int dir_fd, const DirName& entry, std::size_t limit, bool want_type,
               std::vector<Verdict>* verdicts, EntryInfo* info);
  bool is_real_dir(int dir_fd, const DirName& entry);
  // How many rules need judging to tell whether `below` still holds.
  std::size_t rules_needed(Candidate below) const {
    return below >= 0 ? static_cast<std::size_t>(below) + 1 : rules_.size();
  }

  // The first rule the entry satisfies on its own, kNoRule when none does
  // or a rule fails before one does.
  static Candidate first_rule(const std::vector<Verdict>& verdicts);
  // Whether a rule fails before any rule holds for the entry.
  static bool fails_at_once(const std::vector<Verdict>& verdicts) {
    for (Verdict verdict : verdicts) {
      if (verdict != Verdict::kNo) return verdict == Verdict::kFailed;
    }
    return false;
  }
  // Why the entry fails: a rule that can't be read before any rule holds,
  // or a chosen rule without a name.
  std::optional<std::string_view> failure_of(const std::vector<Verdict>& verdicts,
                                             Candidate chosen) const;
  // Records the entry at `path` under `chosen`, dropping what was recorded
  // inside it since `start`, or reports its failure and ends the records of `dir`.
  void settle(ScanFolder& dir, const MatchList::Mark& start, const std::vector<Verdict>& verdicts,
              Candidate chosen, std::string path, bool folder, const EntryFacts& facts,
              const std::optional<EntryIdentity>& identity);

  bool reopen(Folder& folder, int child_fd);
  void hold(std::deque<ScanFolder>& stack);
  // A folder that could not be read: its message, and its place in
  // stats_->unread.
  void add_unread(std::string_view dir_path, std::string_view error) {
    stats_->unread.push_back({std::string(dir_path), std::string(error)});
    add_message(dir_path, error);
  }
  void add_message(std::string_view dir_path, std::string_view error) {
    std::string line = failure_line(dir_path, error);
    items_.push_back({line, -1, false, std::nullopt});
    if (measure_) facts_.emplace_back();
    messages_ = true;
  }
  void drop_items_from(const MatchList::Mark& start) {
    items_.truncate(start);
    if (measure_) facts_.resize(start.count);
  }

  std::vector<CompiledRule> rules_;
  std::optional<std::string> rules_failure_;
  std::optional<ProtectedEntries> owned_;
  const ProtectedEntries* protect_;
  ScanStats* stats_;
  bool measure_;
  std::vector<EntryFacts> facts_;  // measuring: one per item
  std::size_t held_depth_ = held_depth();
  std::deque<ScanFolder> stack_;
  // The records in scan order, and the messages among them (rule -1) while
  // the scan runs.
  MatchList items_;
  bool messages_ = false;
  std::vector<Verdict> verdicts_;
  std::u32string lowered_;
  EntryStatus own_;  // measuring: the last entry's own status
};

}  // namespace quillmere::core::scan_internal

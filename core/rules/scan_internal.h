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
#include "core/rules/downloads.h"
#include "core/rules/leave_alone.h"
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

// A rule chosen for an entry: its index, or kNoRule.
using Candidate = int;
constexpr Candidate kNoRule = -2;

// A set of rules by their index: the rules under which a folder could still
// go whole, as far as the entries met so far tell. Without conditions on
// the entry itself (size, kind) it holds one rule at most, the one every
// entry met so far satisfies first.
class RuleSet {
 public:
  static RuleSet one(Candidate rule) {
    RuleSet set;
    if (rule >= 0) set.add(static_cast<std::size_t>(rule));
    return set;
  }
  bool has(std::size_t rule) const {
    if (rule < 64) return (low_ >> rule) & 1U;
    std::size_t word = rule / 64 - 1;
    return word < high_.size() && ((high_[word] >> (rule % 64)) & 1U);
  }
  bool has(Candidate rule) const { return rule >= 0 && has(static_cast<std::size_t>(rule)); }
  void add(std::size_t rule) {
    if (rule < 64) {
      low_ |= std::uint64_t{1} << rule;
      return;
    }
    std::size_t word = rule / 64 - 1;
    if (high_.size() <= word) high_.resize(word + 1);
    high_[word] |= std::uint64_t{1} << (rule % 64);
  }
  bool empty() const {
    if (low_ != 0) return false;
    for (std::uint64_t word : high_) {
      if (word != 0) return false;
    }
    return true;
  }
  void clear() {
    low_ = 0;
    high_.clear();
  }
  void keep_only(const RuleSet& other) {
    low_ &= other.low_;
    if (high_.size() > other.high_.size()) high_.resize(other.high_.size());
    for (std::size_t i = 0; i < high_.size(); ++i) high_[i] &= other.high_[i];
  }
  void join(const RuleSet& other) {
    low_ |= other.low_;
    if (high_.size() < other.high_.size()) high_.resize(other.high_.size());
    for (std::size_t i = 0; i < other.high_.size(); ++i) high_[i] |= other.high_[i];
  }
  // One past the highest rule held; 0 when empty.
  std::size_t end() const {
    for (std::size_t i = high_.size(); i-- > 0;) {
      if (high_[i] != 0)
        return (i + 1) * 64 + 64 - static_cast<std::size_t>(__builtin_clzll(high_[i]));
    }
    return low_ == 0 ? 0 : 64 - static_cast<std::size_t>(__builtin_clzll(low_));
  }

 private:
  std::uint64_t low_ = 0;
  std::vector<std::uint64_t> high_;  // rules from 64 on
};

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
  RuleSet below;                  // what could still select it, or a folder
                                  // around it, as a whole
  bool failed = false;            // a failure ended its records
  std::vector<Verdict> verdicts;  // its own entry against each rule
  RuleSet named;                  // the rules its own name and age satisfy
  bool pending = false;           // a verdict waits for its size
  LeaveAlone::State alone;        // where the places left alone stand in it
  Aria2Names aria2;               // its names with an aria2 control file beside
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
  // With conditions on the entry itself: the rules its name and age satisfy.
  RuleSet named;
};

class Scanner {
 public:
  // A measuring scan (`measure`) also reads the facts of each record (its
  // size and the time its age is taken from), from the status reads the
  // scan makes anyway, one per entry (two for a link), hidden entries
  // included while their folder could still go whole.
  // `protect` (the program's own files when null) must outlive the scanner.
  // `options` (none when null) must outlive the scanner too.
  Scanner(const Json& rules, ScanStats* stats, bool measure = false,
          const ProtectedEntries* protect = nullptr, const FolderScan* options = nullptr)
      : stats_(stats), measure_(measure), options_(options != nullptr ? options : &kNoOptions) {
    if (protect == nullptr) owned_ = ProtectedEntries::own_files();
    protect_ = protect != nullptr ? protect : &*owned_;
    if (rules.is_array()) {
      for (const Json& rule : rules.array_items()) {
        rules_.emplace_back(rule);
        own_conditions_ = own_conditions_ || rules_.back().has_own_conditions();
        sizes_ = sizes_ || rules_.back().has_size();
      }
    } else {
      rules_failure_ = "rules are not a list";
    }
    // A folder's size is summed from the status reads of the one scan.
    measure_ = measure_ || sizes_;
    alone_ = &options_->settings.leave_alone;
    guard_ = options_->settings.guard_downloads;
    now_ = now_seconds();
  }

  // Scans the folder open as `fd`: its records in scan order, its messages
  // printed.
  MatchList run(UniqueFd fd, const std::string& dir_path, const struct stat& status);
  // A measuring scan's facts, one per item that run() returned.
  std::vector<EntryFacts> take_facts() { return std::move(facts_); }
  const Json& rule(int index) const { return rules_[static_cast<std::size_t>(index)].rule(); }
  const LeaveAlone& leave_alone() const { return *alone_; }
  // What an entry met in the folder at `alone` is to the places left alone:
  // the pattern that leaves it alone, or -1, with its own state (a folder's)
  // in alone_inside() until the next call.
  int left_alone(const LeaveAlone::State& alone, const std::string& name);
  const LeaveAlone::State& alone_inside() const { return alone_inside_; }
  // The entry `name` of the folder open as `dir_fd`, judged as a scan
  // would judge it there, without entering it; path.substr(name_start) is
  // its record's "name", `alone` where the places left alone stand in that
  // folder.
  Judgement judge(int dir_fd, const std::string& path, std::size_t name_start,
                  const std::string& name, const LeaveAlone::State& alone);
  // Whether the entry `name` of the folder open as `dir_fd` (whose aria2
  // control files `aria2` lists, when known) is a download still being
  // written, which is never taken; reads its status only when it is named
  // as one.
  bool still_downloading(int dir_fd, const std::string& name, const Aria2Names* aria2);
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
  void begin_folder(ScanFolder& dir, const DirName& entry, const EntryInfo& info,
                    const RuleSet& own, std::string path);
  // Settles an entry not entered: a file, a link (a link to a folder judged
  // by walking what it leads to, which never counts for `dir`), or a folder
  // met after a failure, walked only to tell what `dir` could still go under.
  void judge_unentered(ScanFolder& dir, const DirName& entry, EntryInfo& info, const RuleSet& own,
                       std::string path);
  // The top folder has been looked at whole: its parent decides it.
  void finish_folder();
  // Reads the folder open as `fd` into `folder`, or records why not.
  bool enter(UniqueFd fd, const std::string& path, const EntryInfo& info, ScanFolder* folder);

  // Narrows `below` by everything in the folder open as `fd` (taken over),
  // hidden entries' contents included, without recording anything; stops
  // once nothing is left. With `bytes` (measuring), adds the size of what
  // lies in it on its own file system (whole only when it does not stop).
  RuleSet walk(UniqueFd fd, const std::string& path, RuleSet below, const LeaveAlone::State& alone,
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
  // With conditions on the entry itself: its kind and size steps, for the
  // rules its name and age satisfy (noted in info->named).
  void judge_itself(std::vector<Verdict>* verdicts, EntryInfo* info) const;
  bool is_real_dir(int dir_fd, const DirName& entry);
  // How many rules need judging to tell whether `below` still holds.
  static std::size_t rules_needed(const RuleSet& below) { return below.end(); }

  // The first rule the entry satisfies on its own, kNoRule when none does,
  // or a rule fails or cannot be read before one does.
  static Candidate first_rule(const std::vector<Verdict>& verdicts);
  // The rules that could still be the first one the entry satisfies, while
  // a folder's size is not known.
  static RuleSet own_rules(const std::vector<Verdict>& verdicts);
  // The rules under which a folder holding the entry could go whole, as far
  // as the entry itself tells: those its name and age satisfy, up to the
  // first rule it satisfies on its own (which takes it). A size still to
  // come counts as not satisfied, which can only make more of them.
  RuleSet fits(const std::vector<Verdict>& verdicts, const RuleSet& named) const;
  // Settles the size steps of a folder's verdicts once its size is known.
  void settle_sizes(std::vector<Verdict>* verdicts, const EntryFacts& facts) const;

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
  // Records an entry that is held whatever the rules say, when asked.
  void add_held(const std::string& path, int rule, bool folder, Held held) {
    items_.push_back({path, rule, folder, std::nullopt, held});
    if (measure_) facts_.emplace_back();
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
  static inline const FolderScan kNoOptions{};
  const FolderScan* options_;
  const LeaveAlone* alone_;
  bool guard_ = true;
  bool own_conditions_ = false;  // a rule judges the entry itself (size, kind)
  bool sizes_ = false;           // a rule asks for a size
  double now_ = 0;
  LeaveAlone::State alone_inside_;
  std::u32string alone_name_;
};

}  // namespace quillmere::core::scan_internal

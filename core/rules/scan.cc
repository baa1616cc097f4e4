#include "core/rules/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/output.h"
#include "core/base/unique_fd.h"
#include "core/fs/dir_listing.h"
#include "core/fs/file_util.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/reach.h"
#include "core/rules/rules.h"

// How the scan decides, and why it stays linear in the size of the tree.
//
// Each entry, judged on its own (name and age), is decided by the first rule
// it satisfies. A folder goes as a whole under a rule only when that rule is
// the first one its own entry satisfies and also the first one that every
// non-hidden entry below it satisfies on its own; otherwise the scan goes in
// and judges the entries one by one. So a later rule never takes a folder
// whose contents an earlier rule (a "keep", say) speaks for.
//
// That makes "what could still select this folder" a single rule, or none:
// a folder is scanned as if it were going to be entered, and the same pass
// narrows that rule down. Each folder is listed once and each entry's status
// read once. When its parent then selects the folder, the records gathered
// inside it are dropped again; otherwise they stand, in their place. Hidden
// folders are never scanned but still count; they are walked for that alone,
// and the walk stops as soon as nothing could be selected any more.
//
// The scan never goes through a symbolic link. A link is one entry: its age
// follows the link, and a link to a folder goes as a whole when everything
// in that folder would, but nothing behind it is ever reported, and what lies
// behind it does not count for the folder around it. Below the scanned folder
// every folder is opened relative to its parent without following links, so
// a folder swapped for a link meanwhile is not entered either.
//
// The scan and the walks keep their own stacks instead of recursing, so any
// depth is scanned in the same memory a call stack could not give.

namespace quillmere::core {
namespace {

// Descriptors held open for the nearest folders of a stack; further up a
// folder is reached again through ".." of the one below it and checked to be
// the same. A scan and its walk use at most half of what the process may open.
std::size_t held_depth() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
  return static_cast<std::size_t>(std::clamp<rlim_t>(limit.rlim_cur / 4, 8, 1024));
}

constexpr std::string_view kNoName = "rule has no name";

std::string failure_line(std::string_view dir_path, std::string_view error) {
  std::string line = "Error evaluating folder ";
  line.append(dir_path);
  line += ": ";
  line.append(error);
  return line;
}

// The one rule that could still select a folder as a whole, as far as the
// entries met so far tell: its index, or one of these.
using Candidate = int;
constexpr Candidate kAnyRule = -1;  // nothing met yet
constexpr Candidate kNoRule = -2;   // nothing can

Candidate meet(Candidate a, Candidate b) {
  if (a == kAnyRule) return b;
  if (b == kAnyRule) return a;
  return a == b ? a : kNoRule;
}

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
  std::size_t start = 0;          // where its items begin
  // Measuring: the bytes of what lies in it on its own file system, as far
  // as they are read (only while it could still go whole), and its own
  // entry's facts.
  std::uint64_t bytes = 0;
  EntryFacts facts;
  std::optional<EntryIdentity> identity;  // its own entry's
};

// A record or a message, in scan order; records become JSON at the end.
struct Item {
  std::string text;  // the path, or the message line
  int rule = -1;     // the selecting rule; -1 for a message
  bool folder = false;
  std::optional<EntryIdentity> identity;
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

  // Scans the folder open as `fd`: its records (as items) in scan order,
  // its messages printed.
  std::vector<Item> run(UniqueFd fd, const std::string& dir_path, const struct stat& status);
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
  void settle(ScanFolder& dir, std::size_t start, const std::vector<Verdict>& verdicts,
              Candidate chosen, std::string path, bool folder, const EntryFacts& facts,
              const std::optional<EntryIdentity>& identity);

  bool reopen(Folder& folder, int child_fd);
  void hold(std::deque<ScanFolder>& stack);
  void add_message(std::string_view dir_path, std::string_view error) {
    items_.push_back({failure_line(dir_path, error), -1, false, std::nullopt});
    if (measure_) facts_.emplace_back();
  }
  void drop_items_from(std::size_t start) {
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(start), items_.end());
    if (measure_) facts_.resize(start);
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
  std::vector<Item> items_;
  std::vector<Verdict> verdicts_;
  std::u32string lowered_;
  EntryStatus own_;  // measuring: the last entry's own status
};

void Scanner::measure_entry(int dir_fd, const DirName& entry, EntryInfo* info) {
  ++stats_->status_reads;
  if (!read_entry_status(dir_fd, entry.name.c_str(), false, &own_)) return;
  const struct stat& status = own_.status;
  info->link = S_ISLNK(status.st_mode);
  info->real_dir = S_ISDIR(status.st_mode);
  info->own_mount = own_.mount;
  info->identity = own_.identity;
  info->facts = {true, static_cast<std::uint64_t>(status.st_size), entry_time(status)};
}

bool Scanner::is_real_dir(int dir_fd, const DirName& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  struct stat status;
  ++stats_->status_reads;
  return ::fstatat(dir_fd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISDIR(status.st_mode);
}

void Scanner::inspect(int dir_fd, const DirName& entry, std::size_t limit, bool want_type,
                      std::vector<Verdict>* verdicts, EntryInfo* info) {
  std::size_t count = rules_.size();
  bool pattern_needed = false;
  for (std::size_t r = 0; r < limit && !pattern_needed; ++r) {
    pattern_needed = rules_[r].has_pattern();
  }
  if (pattern_needed) lower_name(entry.name, &lowered_);
  bool time_needed = false;
  for (std::size_t r = 0; r < count; ++r) {
    Verdict verdict = r < limit ? rules_[r].name_step(lowered_) : Verdict::kNo;
    (*verdicts)[r] = verdict;
    time_needed = time_needed || (verdict == Verdict::kYes && rules_[r].has_age());
  }

  const char* name = entry.name.c_str();
  EntryStatus found;
  const struct stat& status = found.status;
  bool known = false;
  info->link = entry.type == DT_LNK;
  info->real_dir = entry.type == DT_DIR;
  if (measure_) {
    measure_entry(dir_fd, entry, info);
    // The entry's own status is the one to judge it by, unless it is a link.
    if (info->facts.known && !info->link) {
      found = own_;
      known = true;
    }
  } else if (entry.type == DT_UNKNOWN) {
    ++stats_->status_reads;
    if (read_entry_status(dir_fd, name, false, &found)) {
      info->link = S_ISLNK(status.st_mode);
      info->real_dir = S_ISDIR(status.st_mode);
      info->identity = found.identity;
      known = !info->link;
    }
  }
  if (!known && (time_needed || (want_type && (info->link || info->real_dir)))) {
    // A status that can't be read has no modification time either: one
    // read serves both.
    ++stats_->status_reads;
    known = read_entry_status(dir_fd, name, true, &found);
    // A link's age follows the link.
    if (known && measure_) info->facts.time = entry_time(status);
    // What a link leads to is not the entry itself.
    if (known && !info->link && !info->identity) info->identity = found.identity;
  }
  info->dir = known && S_ISDIR(status.st_mode);
  if (known) {
    info->device = status.st_dev;
    info->inode = status.st_ino;
    info->mount = found.mount;
  }
  if (!time_needed) return;
  std::optional<double> time;
  if (known) time = entry_time(status);
  double now = time ? now_seconds() : 0;
  for (std::size_t r = 0; r < count; ++r) {
    if ((*verdicts)[r] == Verdict::kYes) (*verdicts)[r] = rules_[r].age_step(time, now);
  }
}

Candidate Scanner::first_rule(const std::vector<Verdict>& verdicts) {
  for (std::size_t r = 0; r < verdicts.size(); ++r) {
    if (verdicts[r] == Verdict::kFailed) return kNoRule;
    if (verdicts[r] == Verdict::kYes) return static_cast<Candidate>(r);
  }
  return kNoRule;
}

// Reopens a folder whose descriptor was let go, through ".." of the folder
// below it, and checks that it is still the same folder.
bool Scanner::reopen(Folder& folder, int child_fd) {
  UniqueFd fd(open_folder_at(child_fd, ".."));
  struct stat status;
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || status.st_dev != folder.device ||
      status.st_ino != folder.inode) {
    return false;
  }
  folder.fd = std::move(fd);
  return true;
}

void Scanner::hold(std::deque<ScanFolder>& stack) {
  if (stack.size() > held_depth_) stack[stack.size() - 1 - held_depth_].fd.reset();
}

bool Scanner::enter(UniqueFd fd, const std::string& path, const EntryInfo& info,
                    ScanFolder* folder) {
  std::string error;
  if (!read_names(fd.get(), path, &folder->names, &error)) {
    add_message(path, error);
    return false;
  }
  folder->path = path;
  folder->fd = std::move(fd);
  // As its entry's status found it: should the folder have been swapped
  // since, climbing back through ".." finds a stranger and says so.
  folder->device = info.device;
  folder->inode = info.inode;
  folder->mount = info.mount;
  return true;
}

std::vector<Item> Scanner::run(UniqueFd fd, const std::string& dir_path,
                               const struct stat& status) {
  ScanFolder top;
  top.path = dir_path;
  std::string error;
  if (!read_names(fd.get(), dir_path, &top.names, &error)) {
    print_line(failure_line(dir_path, error));
    return {};
  }
  top.mount = mount_identity(fd.get(), "").value_or(0);
  top.fd = std::move(fd);
  top.device = status.st_dev;
  top.inode = status.st_ino;
  top.verdicts.assign(rules_.size(), Verdict::kNo);
  stack_.push_back(std::move(top));
  verdicts_.resize(rules_.size());

  while (!stack_.empty()) {
    ScanFolder& dir = stack_.back();
    if (dir.next == dir.names.size()) {
      finish_folder();
      continue;
    }
    const DirName& entry = dir.names[dir.next++];
    scan_entry(dir, entry);
  }

  // Messages are printed, and the records close up in place.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < items_.size(); ++i) {
    Item& item = items_[i];
    if (item.rule < 0) {
      print_line(item.text);
    } else {
      if (kept != i) {
        items_[kept] = std::move(item);
        if (measure_) facts_[kept] = facts_[i];
      }
      ++kept;
    }
  }
  items_.resize(kept);
  if (measure_) facts_.resize(kept);
  return std::move(items_);
}

Judgement Scanner::judge(int dir_fd, const std::string& path, std::size_t name_start,
                         const std::string& name) {
  Judgement judgement;
  auto look = [&] {
    EntryStatus own;
    if (read_entry_status(dir_fd, name.c_str(), false, &own)) return std::optional(own.identity);
    int stat_error = errno;
    judgement.kind = stat_error == ENOENT ? Judgement::Kind::kGone : Judgement::Kind::kFailed;
    judgement.error = system_error("fstatat", path, stat_error);
    return std::optional<EntryIdentity>();
  };
  std::optional<EntryIdentity> identity = look();
  if (!identity) return judgement;
  judgement.identity = *identity;
  if (rules_failure_) {
    judgement.error = *rules_failure_;
    return judgement;
  }
  verdicts_.resize(rules_.size());
  EntryInfo info;
  inspect(dir_fd, DirName{name, DT_UNKNOWN}, rules_.size(), true, &verdicts_, &info);
  Candidate chosen = first_rule(verdicts_);
  if (info.dir && chosen != kNoRule && !fails_at_once(verdicts_)) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (info.link ? 0 : O_NOFOLLOW);
    ++stats_->listings;
    UniqueFd target(::openat(dir_fd, name.c_str(), flags));
    if (target.valid()) chosen = walk(std::move(target), path, chosen);
  }
  if (std::optional<std::string_view> failure = failure_of(verdicts_, chosen)) {
    judgement.error = std::string(*failure);
    return judgement;
  }
  // Judged on another entry than the one looked at first, or on one that
  // went while it was judged: say what stands there now.
  if (chosen < 0 || info.identity != judgement.identity) {
    if (look()) judgement.kind = Judgement::Kind::kNotSelected;
    return judgement;
  }
  judgement.kind = Judgement::Kind::kSelected;
  judgement.record = match_record({path, name_start, &rule(chosen), info.dir, judgement.identity});
  return judgement;
}

void Scanner::scan_entry(ScanFolder& dir, const DirName& entry) {
  ProtectedEntries::Kind protection = protect_->kind_of(dir.device, dir.inode, entry.name);
  if (protection == ProtectedEntries::Kind::kOwn) {
    dir.below = kNoRule;
    return;
  }
  // A watched folder is judged entry by entry, never taken whole, and
  // neither is the folder that holds it.
  const bool never_whole = protection == ProtectedEntries::Kind::kWatched;
  if (never_whole) dir.below = kNoRule;
  if (is_hidden_name(entry.name)) {
    count_hidden(dir, entry);
    return;
  }
  if (rules_failure_) {
    if (!dir.failed) add_message(dir.path, *rules_failure_);
    dir.failed = true;
    dir.below = kNoRule;
    return;
  }
  // After a failure nothing more is recorded here, but what lies here still
  // counts for the folder.
  if (dir.failed && dir.below == kNoRule) return;

  EntryInfo info;
  inspect(dir.fd.get(), entry, dir.failed ? rules_needed(dir.below) : rules_.size(), true,
          &verdicts_, &info);
  std::string path = join_path(dir.path, entry.name);
  Candidate own = never_whole ? kNoRule : first_rule(verdicts_);
  if (!dir.failed && info.real_dir && info.dir && !fails_at_once(verdicts_)) {
    begin_folder(dir, entry, info, own, std::move(path));
  } else {
    judge_unentered(dir, entry, info, own, std::move(path));
  }
}

void Scanner::count_hidden(ScanFolder& dir, const DirName& entry) {
  if (dir.below == kNoRule) return;
  int dir_fd = dir.fd.get();
  EntryInfo info;
  bool real_dir;
  if (measure_) {
    measure_entry(dir_fd, entry, &info);
    real_dir = info.real_dir;
  } else {
    real_dir = is_real_dir(dir_fd, entry);
  }
  std::uint64_t contents = 0;
  if (real_dir) {
    ++stats_->listings;
    UniqueFd child(open_folder_at(dir_fd, entry.name.c_str()));
    // A folder that can't be opened is passed over: nothing in it counts.
    if (child.valid()) {
      dir.below = walk(std::move(child), join_path(dir.path, entry.name), dir.below,
                       measure_ ? &contents : nullptr);
    }
  }
  count(dir, info, contents);
}

void Scanner::begin_folder(ScanFolder& dir, const DirName& entry, const EntryInfo& info,
                           Candidate own, std::string path) {
  ++stats_->listings;
  UniqueFd child(open_folder_at(dir.fd.get(), entry.name.c_str()));
  ScanFolder folder;
  folder.verdicts = verdicts_;
  folder.below = own;
  folder.start = items_.size();
  folder.facts = info.facts;
  folder.identity = info.identity;
  if (!child.valid()) {
    int open_error = errno;
    // A folder that vanished, or became a link, meanwhile is not there to report.
    if (open_error == ENOENT || open_error == ENOTDIR || open_error == ELOOP) return;
    add_message(path, system_error("opendir", path, open_error));
  } else if (enter(std::move(child), path, info, &folder)) {
    stack_.push_back(std::move(folder));
    hold(stack_);
    return;
  }
  // Its contents can't be judged: it goes whole when its own entry does,
  // and otherwise the message stands.
  settle(dir, folder.start, folder.verdicts, own, std::move(path), true, info.facts, info.identity);
  count(dir, info, 0);
  dir.below = meet(dir.below, own);
}

void Scanner::judge_unentered(ScanFolder& dir, const DirName& entry, EntryInfo& info, Candidate own,
                              std::string path) {
  int dir_fd = dir.fd.get();
  Candidate chosen = own;
  Candidate start = dir.failed ? meet(dir.below, own) : own;
  // Measuring: what lies in a folder counts, never what lies behind a link.
  std::uint64_t contents = 0;
  if (info.dir && start != kNoRule) {
    ++stats_->listings;
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (info.link ? 0 : O_NOFOLLOW);
    UniqueFd target(::openat(dir_fd, entry.name.c_str(), flags));
    chosen = target.valid() ? walk(std::move(target), path, start,
                                   measure_ && !info.link ? &contents : nullptr)
                            : start;
  }
  if (!dir.failed) {
    EntryFacts facts = info.facts;
    facts.size += contents;
    // A record carries the identity of its entry: read now for one whose
    // status the judging did not need (a name rule), or a link, whose
    // status was read through it.
    if (chosen >= 0 && !info.identity) {
      EntryStatus own_status;
      ++stats_->status_reads;
      if (read_entry_status(dir_fd, entry.name.c_str(), false, &own_status)) {
        info.identity = own_status.identity;
      }
    }
    settle(dir, items_.size(), verdicts_, chosen, std::move(path), info.dir, facts, info.identity);
  }
  count(dir, info, contents);
  dir.below = meet(dir.below, info.link ? own : chosen);
}

std::optional<std::string_view> Scanner::failure_of(const std::vector<Verdict>& verdicts,
                                                    Candidate chosen) const {
  for (std::size_t r = 0; r < verdicts.size(); ++r) {
    if (verdicts[r] == Verdict::kFailed) return rules_[r].failure();
    if (verdicts[r] == Verdict::kYes) break;
  }
  if (chosen >= 0 && !rules_[static_cast<std::size_t>(chosen)].rule().has("name")) return kNoName;
  return std::nullopt;
}

void Scanner::settle(ScanFolder& dir, std::size_t start, const std::vector<Verdict>& verdicts,
                     Candidate chosen, std::string path, bool folder, const EntryFacts& facts,
                     const std::optional<EntryIdentity>& identity) {
  std::optional<std::string_view> failure = failure_of(verdicts, chosen);
  if (failure) {
    drop_items_from(start);
    add_message(dir.path, *failure);
    dir.failed = true;
  } else if (chosen >= 0) {
    // Everything inside goes with it, so its own records are dropped.
    drop_items_from(start);
    items_.push_back({std::move(path), chosen, folder, identity});
    if (measure_) facts_.push_back(facts);
  }
}

void Scanner::finish_folder() {
  ScanFolder done = std::move(stack_.back());
  stack_.pop_back();
  if (stack_.empty()) return;
  ScanFolder& parent = stack_.back();
  if (!parent.fd.valid() && !reopen(parent, done.fd.get())) {
    // The folder above moved away while the scan was below it.
    add_message(parent.path, system_error("openat", join_path(done.path, ".."), ENOENT));
    parent.failed = true;
    parent.below = kNoRule;
    parent.next = parent.names.size();
  }
  // What its contents allow: its own first rule, or nothing.
  Candidate chosen = done.below;
  if (measure_ && done.facts.known) {
    done.facts.size += done.bytes;
    // Its own entry was read from the parent: what lies in it counts there
    // when it lies on the same file system.
    if (done.mount == parent.mount) parent.bytes += done.facts.size;
  }
  settle(parent, done.start, done.verdicts, chosen, std::move(done.path), true, done.facts,
         done.identity);
  parent.below = meet(parent.below, chosen);
}

Candidate Scanner::walk(UniqueFd fd, const std::string& path, Candidate below,
                        std::uint64_t* bytes) {
  std::deque<ScanFolder> stack;
  std::vector<Verdict> verdicts(rules_.size());
  auto open = [&](UniqueFd folder_fd, std::string folder_path) {
    ScanFolder folder;
    EntryStatus found;
    std::string ignored;
    ++stats_->status_reads;
    // A folder that can't be listed is passed over: nothing in it counts.
    if (!read_entry_status(folder_fd.get(), "", false, &found) ||
        !read_names(folder_fd.get(), folder_path, &folder.names, &ignored)) {
      return;
    }
    folder.path = std::move(folder_path);
    folder.fd = std::move(folder_fd);
    folder.device = found.status.st_dev;
    folder.inode = found.status.st_ino;
    folder.mount = found.mount;
    stack.push_back(std::move(folder));
    hold(stack);
  };
  open(std::move(fd), path);
  while (!stack.empty() && below != kNoRule) {
    ScanFolder& dir = stack.back();
    if (dir.next == dir.names.size()) {
      ScanFolder done = std::move(dir);
      stack.pop_back();
      if (stack.empty()) {
        if (bytes != nullptr) *bytes += done.bytes;
        continue;
      }
      // A folder above that moved away can't be judged: nothing is selected.
      if (!stack.back().fd.valid() && !reopen(stack.back(), done.fd.get())) return kNoRule;
      if (done.mount == stack.back().mount) stack.back().bytes += done.bytes;
      continue;
    }
    const DirName& entry = dir.names[dir.next++];
    int dir_fd = dir.fd.get();
    if (protect_->kind_of(dir.device, dir.inode, entry.name) != ProtectedEntries::Kind::kNone) {
      return kNoRule;
    }
    bool descend = false;
    EntryInfo info;
    if (is_hidden_name(entry.name)) {
      if (bytes != nullptr) {
        measure_entry(dir_fd, entry, &info);
        descend = info.real_dir;
      } else {
        descend = is_real_dir(dir_fd, entry);
      }
    } else {
      inspect(dir_fd, entry, rules_needed(below), false, &verdicts, &info);
      below = meet(below, first_rule(verdicts));
      descend = below != kNoRule && info.real_dir;
    }
    if (bytes != nullptr) count(dir, info, 0);
    if (!descend) continue;
    ++stats_->listings;
    UniqueFd child(open_folder_at(dir_fd, entry.name.c_str()));
    std::string child_path = join_path(dir.path, entry.name);
    if (child.valid()) open(std::move(child), std::move(child_path));
  }
  return below;
}

}  // namespace

namespace {

// Opens the folder to scan and hands it to `scan`; nothing for a folder that
// does not exist or is not a directory.
template <typename Scan>
void scan_at(const std::string& dir_path, ScanStats* stats, Scan scan) {
  ScanStats unused;
  if (stats == nullptr) stats = &unused;
  struct stat status;
  ++stats->status_reads;
  if (::stat(dir_path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
  ++stats->listings;
  // The scanned folder itself may be reached through a link: the caller chose it.
  UniqueFd fd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    print_line(failure_line(dir_path, system_error("opendir", dir_path, errno)));
    return;
  }
  scan(std::move(fd), status, stats);
}

}  // namespace

std::vector<Match> scan_folder(const std::string& root, const Json& rules, ScanStats* stats,
                               std::vector<EntryFacts>* facts, const ProtectedEntries* protect) {
  std::vector<Match> matches;
  if (facts != nullptr) facts->clear();
  scan_at(root, stats, [&](UniqueFd fd, const struct stat& status, ScanStats* counted) {
    Scanner scanner(rules, counted, facts != nullptr, protect);
    std::vector<Item> items = scanner.run(std::move(fd), root, status);
    if (facts != nullptr) *facts = scanner.take_facts();
    std::size_t name_start = join_path(root, "").size();
    matches.reserve(items.size());
    for (Item& item : items) {
      matches.push_back(
          {std::move(item.text), name_start, &scanner.rule(item.rule), item.folder, item.identity});
    }
  });
  return matches;
}

Json match_record(const Match& match) {
  JsonObject members;
  members.reserve(5);
  members.emplace_back("path", Json(match.path));
  members.emplace_back("name", Json(match.path.substr(match.name_start)));
  members.emplace_back("type", Json(match.folder ? "folder" : "file"));
  members.emplace_back("rule", (*match.rule)["name"]);
  const Json* action = match.rule->find("action");
  members.emplace_back("action", action != nullptr ? *action : Json("list"));
  return Json(std::move(members));
}

struct EntryJudge::Scan {
  Scan(const Json& rules, const ProtectedEntries* protect)
      : scanner(rules, &stats, false, protect) {}
  ScanStats stats;
  Scanner scanner;
};

EntryJudge::EntryJudge(const std::string& root, const Json& rules, const ProtectedEntries* protect)
    : root_(root), scan_(std::make_unique<Scan>(rules, protect)) {}

EntryJudge::~EntryJudge() = default;

Judgement EntryJudge::judge(std::string_view relative) {
  Judgement judgement;
  Scanner& scanner = scan_->scanner;
  // A scan never offers hidden entries or the program's own files, nor
  // anything inside them, nor a watched folder whole.
  auto offered = [&](int dir_fd, const std::string& name, bool last) {
    ProtectedEntries::Kind protection = scanner.protection(dir_fd, name);
    if (is_hidden_name(name) || protection == ProtectedEntries::Kind::kOwn) {
      judgement.kind = Judgement::Kind::kNotSelected;
      return false;
    }
    if (last && protection == ProtectedEntries::Kind::kWatched) {
      judgement.kind = Judgement::Kind::kProtected;
      judgement.error =
          join_path(root_, relative) + ": a folder you watch; it is never deleted whole";
      return false;
    }
    return true;
  };
  ReachedParent reached;
  switch (reach_parent(root_, relative, "", offered, &reached, &judgement.error)) {
    case Reach::kReached:
      return scanner.judge(reached.fd.get(), reached.path, join_path(root_, "").size(),
                           reached.name);
    case Reach::kGone:
      judgement.kind = Judgement::Kind::kGone;
      break;
    case Reach::kFailed:
      judgement.kind = Judgement::Kind::kFailed;
      break;
    case Reach::kStopped:
      break;
  }
  return judgement;
}

}  // namespace quillmere::core

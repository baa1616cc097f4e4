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
#include "core/rules/rules.h"
#include "core/rules/scan_internal.h"

// How the scan decides, and why it stays linear in the size of the tree.
//
// Each entry, judged on its own (name, age, and its size and kind), is
// decided by the first rule it satisfies. A folder goes as a whole under a
// rule only when that rule is the first one its own entry satisfies and
// every non-hidden entry below it satisfies that rule's name and age while
// no earlier rule takes it on its own; otherwise the scan goes in and judges
// the entries one by one. So a later rule never takes a folder whose
// contents an earlier rule (a "keep", say) speaks for. Size and kind are
// judged on the entry itself only: a "folders larger than 1 GB" rule takes
// a large folder of small files.
//
// That makes "what could still select this folder" a small set of rules
// (one rule, or none, when no rule judges size or kind): a folder is scanned
// as if it were going to be entered, and the same pass narrows that set
// down. A folder's size is known once the scan has been through it: the
// size steps of its own entry wait until then, summed from the same status
// reads. Each folder is listed once and each entry's status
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

namespace quillmere::core::scan_internal {

std::size_t held_depth() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
  return static_cast<std::size_t>(std::clamp<rlim_t>(limit.rlim_cur / 4, 8, 1024));
}

std::string failure_line(std::string_view dir_path, std::string_view error) {
  std::string line = "Error evaluating folder ";
  line.append(dir_path);
  line += ": ";
  line.append(error);
  return line;
}

namespace {

constexpr std::string_view kNoName = "rule has no name";

bool has_pending(const std::vector<Verdict>& verdicts) {
  return std::find(verdicts.begin(), verdicts.end(), Verdict::kPending) != verdicts.end();
}

}  // namespace

int Scanner::left_alone(const LeaveAlone::State& alone, const std::string& name) {
  if (alone.empty()) {
    alone_inside_.clear();
    return -1;
  }
  lower_name(name, &alone_name_);
  return alone_->visit(alone, alone_name_, &alone_inside_);
}

bool Scanner::still_downloading(int dir_fd, const std::string& name, const Aria2Names* aria2) {
  if (!guard_) return false;
  bool named = has_download_name(name);
  if (!named && aria2 != nullptr) named = aria2->holds(name);
  struct stat status;
  if (!named && aria2 == nullptr) {
    ++stats_->status_reads;
    named = ::fstatat(dir_fd, (name + ".aria2").c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
  }
  if (!named) return false;
  ++stats_->status_reads;
  if (::fstatat(dir_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return now_ - last_change(status) < kDownloadQuietSeconds;
}

RuleSet Scanner::own_rules(const std::vector<Verdict>& verdicts) {
  RuleSet own;
  for (std::size_t r = 0; r < verdicts.size(); ++r) {
    Verdict verdict = verdicts[r];
    if (verdict == Verdict::kFailed || verdict == Verdict::kStop) break;
    if (verdict == Verdict::kYes || verdict == Verdict::kPending) own.add(r);
    if (verdict == Verdict::kYes) break;
  }
  return own;
}

RuleSet Scanner::fits(const std::vector<Verdict>& verdicts, const RuleSet& named) const {
  if (!own_conditions_) return RuleSet::one(first_rule(verdicts));
  RuleSet fit;
  for (std::size_t r = 0; r < verdicts.size(); ++r) {
    Verdict verdict = verdicts[r];
    if (verdict == Verdict::kFailed) return RuleSet();
    if (verdict == Verdict::kStop) break;
    if (named.has(r)) fit.add(r);
    if (verdict == Verdict::kYes) break;
  }
  return fit;
}

void Scanner::settle_sizes(std::vector<Verdict>* verdicts, const EntryFacts& facts) const {
  for (std::size_t r = 0; r < verdicts->size(); ++r) {
    if ((*verdicts)[r] != Verdict::kPending) continue;
    (*verdicts)[r] = facts.known && rules_[r].size_step(facts.size) ? Verdict::kYes : Verdict::kNo;
  }
}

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
  if (time_needed) {
    std::optional<double> time;
    if (known) time = entry_time(status);
    double now = time ? now_seconds() : 0;
    for (std::size_t r = 0; r < count; ++r) {
      if ((*verdicts)[r] == Verdict::kYes) (*verdicts)[r] = rules_[r].age_step(time, now);
    }
  }
  if (own_conditions_) judge_itself(verdicts, info);
}

void Scanner::judge_itself(std::vector<Verdict>* verdicts, EntryInfo* info) const {
  info->named.clear();
  EntryKind kind = info->link       ? EntryKind::kLink
                   : info->real_dir ? EntryKind::kFolder
                                    : EntryKind::kFile;
  for (std::size_t r = 0; r < verdicts->size(); ++r) {
    Verdict& verdict = (*verdicts)[r];
    if (verdict != Verdict::kYes) continue;
    info->named.add(r);
    const CompiledRule& rule = rules_[r];
    if (!rule.kind_step(kind)) {
      verdict = Verdict::kNo;
    } else if (rule.has_size()) {
      // A folder's size is what it holds: known once the scan is through it.
      if (kind == EntryKind::kFolder) {
        verdict = info->facts.known ? Verdict::kPending : Verdict::kNo;
      } else if (!info->facts.known || !rule.size_step(info->facts.size)) {
        verdict = Verdict::kNo;
      }
    }
  }
}

Candidate Scanner::first_rule(const std::vector<Verdict>& verdicts) {
  for (std::size_t r = 0; r < verdicts.size(); ++r) {
    if (verdicts[r] == Verdict::kFailed || verdicts[r] == Verdict::kStop) return kNoRule;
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
    add_unread(path, error);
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

MatchList Scanner::run(UniqueFd fd, const std::string& dir_path, const struct stat& status) {
  ScanFolder top;
  top.path = dir_path;
  std::string error;
  if (!read_names(fd.get(), dir_path, &top.names, &error)) {
    stats_->unread.push_back({dir_path, error});
    print_line(failure_line(dir_path, error));
    return {};
  }
  top.mount = mount_identity(fd.get(), "").value_or(0);
  top.alone = alone_->root();
  if (guard_) top.aria2.read(top.names);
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

  if (!messages_) return std::move(items_);
  // Messages are printed, and the records close up.
  MatchList records;
  std::size_t i = 0;
  items_.drain([&](const MatchEntry& item) {
    if (item.rule < 0) {
      print_line(item.path);
    } else {
      if (measure_) facts_[records.size()] = facts_[i];
      records.push_back(item);
    }
    ++i;
  });
  if (measure_) facts_.resize(records.size());
  return records;
}

void Scanner::scan_entry(ScanFolder& dir, const DirName& entry) {
  ProtectedEntries::Kind protection = protect_->kind_of(dir.device, dir.inode, entry.name);
  if (protection == ProtectedEntries::Kind::kOwn) {
    dir.below.clear();
    return;
  }
  // A watched folder is judged entry by entry, never taken whole, and
  // neither is the folder that holds it.
  bool never_whole = protection == ProtectedEntries::Kind::kWatched;
  if (never_whole) dir.below.clear();
  const bool hidden = is_hidden_name(entry.name);
  // A place left alone is neither judged nor entered, nor is a download
  // still being written taken; the folder holding either never goes whole.
  if (int pattern = left_alone(dir.alone, entry.name); pattern >= 0) {
    dir.below.clear();
    if (options_->report_left_alone && !hidden && !dir.failed) {
      add_held(join_path(dir.path, entry.name), pattern, is_real_dir(dir.fd.get(), entry),
               Held::kLeftAlone);
    }
    return;
  }
  if (still_downloading(dir.fd.get(), entry.name, &dir.aria2)) {
    dir.below.clear();
    if (options_->report_downloading && !hidden && !dir.failed && !rules_failure_) {
      EntryInfo info;
      inspect(dir.fd.get(), entry, rules_.size(), true, &verdicts_, &info);
      RuleSet own = own_rules(verdicts_);
      Candidate would = kNoRule;
      for (std::size_t r = 0; r < rules_.size() && would == kNoRule; ++r) {
        if (own.has(r)) would = static_cast<Candidate>(r);
      }
      if (would >= 0 && !failure_of(verdicts_, would)) {
        add_held(join_path(dir.path, entry.name), would, info.dir, Held::kDownloading);
      }
    }
    return;
  }
  if (hidden) {
    count_hidden(dir, entry);
    return;
  }
  if (rules_failure_) {
    if (!dir.failed) add_message(dir.path, *rules_failure_);
    dir.failed = true;
    dir.below.clear();
    return;
  }
  // After a failure nothing more is recorded here, but what lies here still
  // counts for the folder.
  if (dir.failed && dir.below.empty()) return;

  EntryInfo info;
  inspect(dir.fd.get(), entry, dir.failed ? rules_needed(dir.below) : rules_.size(), true,
          &verdicts_, &info);
  // The same protected entry reached by another path (a hard link, a bind
  // mount), told by the status just read.
  if (protection == ProtectedEntries::Kind::kNone && info.identity) {
    protection = protect_->kind_of_entry(info.identity->device, info.identity->inode);
    if (protection == ProtectedEntries::Kind::kOwn) {
      dir.below.clear();
      return;
    }
    never_whole = never_whole || protection == ProtectedEntries::Kind::kWatched;
    if (never_whole) dir.below.clear();
  }
  std::string path = join_path(dir.path, entry.name);
  RuleSet own = never_whole ? RuleSet() : own_rules(verdicts_);
  if (!dir.failed && info.real_dir && info.dir && !fails_at_once(verdicts_)) {
    begin_folder(dir, entry, info, own, std::move(path));
  } else {
    judge_unentered(dir, entry, info, own, std::move(path));
  }
}

void Scanner::count_hidden(ScanFolder& dir, const DirName& entry) {
  if (dir.below.empty()) return;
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
      dir.below = walk(std::move(child), join_path(dir.path, entry.name), dir.below, alone_inside_,
                       measure_ ? &contents : nullptr);
    }
  }
  count(dir, info, contents);
}

void Scanner::begin_folder(ScanFolder& dir, const DirName& entry, const EntryInfo& info,
                           const RuleSet& own, std::string path) {
  ++stats_->listings;
  UniqueFd child(open_folder_at(dir.fd.get(), entry.name.c_str()));
  ScanFolder folder;
  folder.verdicts = verdicts_;
  folder.named = info.named;
  folder.pending = sizes_ && has_pending(verdicts_);
  // What the folder around it could still go whole under, as far as its
  // own entry tells; it is looked at for these too.
  RuleSet alive = dir.below;
  alive.keep_only(fits(verdicts_, info.named));
  folder.below = own;
  folder.below.join(alive);
  folder.start = items_.mark();
  folder.facts = info.facts;
  folder.identity = info.identity;
  folder.alone = alone_inside_;
  if (!child.valid()) {
    int open_error = errno;
    // A folder that vanished, or became a link, meanwhile is not there to report.
    if (open_error == ENOENT || open_error == ENOTDIR || open_error == ELOOP) return;
    add_unread(path, system_error("opendir", path, open_error));
  } else if (enter(std::move(child), path, info, &folder)) {
    dir.below = std::move(alive);
    if (guard_) folder.aria2.read(folder.names);
    stack_.push_back(std::move(folder));
    hold(stack_);
    return;
  }
  // Its contents can't be judged: it goes whole when its own entry does,
  // and otherwise the message stands.
  settle_sizes(&folder.verdicts, info.facts);
  Candidate chosen = first_rule(folder.verdicts);
  if (!own.has(chosen)) chosen = kNoRule;
  settle(dir, folder.start, folder.verdicts, chosen, std::move(path), true, info.facts,
         info.identity);
  count(dir, info, 0);
  dir.below.keep_only(fits(folder.verdicts, folder.named));
}

void Scanner::judge_unentered(ScanFolder& dir, const DirName& entry, EntryInfo& info,
                              const RuleSet& own, std::string path) {
  int dir_fd = dir.fd.get();
  // What it is walked for: its own rules, and, unless it is a link (what lies
  // behind one never counts), those the folder around it could still go
  // whole under.
  RuleSet interest = dir.failed ? RuleSet() : own;
  if (!info.link) {
    RuleSet alive = dir.below;
    alive.keep_only(fits(verdicts_, info.named));
    interest.join(alive);
  }
  RuleSet inside = interest;  // a folder that can't be opened holds nothing
  // Measuring: what lies in a folder counts, never what lies behind a link.
  std::uint64_t contents = 0;
  if (info.dir && !interest.empty()) {
    ++stats_->listings;
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (info.link ? 0 : O_NOFOLLOW);
    UniqueFd target(::openat(dir_fd, entry.name.c_str(), flags));
    if (target.valid()) {
      inside = walk(std::move(target), path, interest, alone_inside_,
                    measure_ && !info.link ? &contents : nullptr);
    }
  }
  EntryFacts facts = info.facts;
  facts.size += contents;
  if (info.real_dir) settle_sizes(&verdicts_, facts);
  Candidate chosen = first_rule(verdicts_);
  if (!own.has(chosen) || (info.dir && !inside.has(chosen))) chosen = kNoRule;
  bool protected_entry = false;
  if (!dir.failed) {
    // A record carries the identity of its entry: read now for one whose
    // status the judging did not need (a name rule), or a link, whose
    // status was read through it.
    if (chosen >= 0 && !info.identity) {
      EntryStatus own_status;
      ++stats_->status_reads;
      if (read_entry_status(dir_fd, entry.name.c_str(), false, &own_status)) {
        info.identity = own_status.identity;
        // A hard link to one of the protected entries is that entry.
        if (protect_->kind_of_entry(info.identity->device, info.identity->inode) !=
            ProtectedEntries::Kind::kNone) {
          chosen = kNoRule;
          protected_entry = true;
        }
      }
    }
    settle(dir, items_.mark(), verdicts_, chosen, std::move(path), info.dir, facts, info.identity);
  }
  count(dir, info, contents);
  RuleSet fit = fits(verdicts_, info.named);
  if (info.dir && !info.link) fit.keep_only(inside);
  dir.below.keep_only(fit);
  // Nor does the folder holding a protected entry go whole.
  if (protected_entry) dir.below.clear();
}

std::optional<std::string_view> Scanner::failure_of(const std::vector<Verdict>& verdicts,
                                                    Candidate chosen) const {
  for (std::size_t r = 0; r < verdicts.size(); ++r) {
    if (verdicts[r] == Verdict::kFailed) return rules_[r].failure();
    if (verdicts[r] == Verdict::kYes || verdicts[r] == Verdict::kStop) break;
  }
  if (chosen >= 0 && !rules_[static_cast<std::size_t>(chosen)].rule().has("name")) return kNoName;
  return std::nullopt;
}

void Scanner::settle(ScanFolder& dir, const MatchList::Mark& start,
                     const std::vector<Verdict>& verdicts, Candidate chosen, std::string path,
                     bool folder, const EntryFacts& facts,
                     const std::optional<EntryIdentity>& identity) {
  std::optional<std::string_view> failure = failure_of(verdicts, chosen);
  if (failure) {
    drop_items_from(start);
    add_message(dir.path, *failure);
    dir.failed = true;
  } else if (chosen >= 0) {
    // Everything inside goes with it, so its own records are dropped.
    drop_items_from(start);
    items_.push_back({path, chosen, folder, identity});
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
    parent.below.clear();
    parent.next = parent.names.size();
  }
  if (measure_ && done.facts.known) {
    done.facts.size += done.bytes;
    // Its own entry was read from the parent: what lies in it counts there
    // when it lies on the same file system.
    if (done.mount == parent.mount) parent.bytes += done.facts.size;
  }
  if (done.pending) settle_sizes(&done.verdicts, done.facts);
  // What its contents allow: its own first rule, or nothing.
  Candidate chosen = first_rule(done.verdicts);
  if (!done.below.has(chosen)) chosen = kNoRule;
  settle(parent, done.start, done.verdicts, chosen, std::move(done.path), true, done.facts,
         done.identity);
  RuleSet fit = fits(done.verdicts, done.named);
  fit.keep_only(done.below);
  parent.below.keep_only(fit);
}

RuleSet Scanner::walk(UniqueFd fd, const std::string& path, RuleSet below,
                      const LeaveAlone::State& alone, std::uint64_t* bytes) {
  // Sizes are summed for the caller, and for the folders inside whose own
  // size a rule asks for.
  const bool sizing = measure_ && (bytes != nullptr || sizes_);
  std::deque<ScanFolder> stack;
  std::vector<Verdict> verdicts(rules_.size());
  auto open = [&](UniqueFd folder_fd, std::string folder_path,
                  LeaveAlone::State folder_alone) -> ScanFolder* {
    ScanFolder folder;
    EntryStatus found;
    std::string ignored;
    ++stats_->status_reads;
    // A folder that can't be listed is passed over: nothing in it counts.
    if (!read_entry_status(folder_fd.get(), "", false, &found) ||
        !read_names(folder_fd.get(), folder_path, &folder.names, &ignored)) {
      return nullptr;
    }
    folder.path = std::move(folder_path);
    folder.fd = std::move(folder_fd);
    folder.device = found.status.st_dev;
    folder.inode = found.status.st_ino;
    folder.mount = found.mount;
    folder.alone = std::move(folder_alone);
    if (guard_) folder.aria2.read(folder.names);
    stack.push_back(std::move(folder));
    hold(stack);
    return &stack.back();
  };
  open(std::move(fd), path, alone);
  while (!stack.empty() && !below.empty()) {
    ScanFolder& dir = stack.back();
    if (dir.next == dir.names.size()) {
      ScanFolder done = std::move(dir);
      stack.pop_back();
      if (stack.empty()) {
        if (bytes != nullptr) *bytes += done.bytes;
        continue;
      }
      // A folder above that moved away can't be judged: nothing is selected.
      if (!stack.back().fd.valid() && !reopen(stack.back(), done.fd.get())) return RuleSet();
      if (done.mount == stack.back().mount) stack.back().bytes += done.bytes;
      if (done.pending) {
        done.facts.size += done.bytes;
        settle_sizes(&done.verdicts, done.facts);
        below.keep_only(fits(done.verdicts, done.named));
      }
      continue;
    }
    const DirName& entry = dir.names[dir.next++];
    int dir_fd = dir.fd.get();
    if (protect_->kind_of(dir.device, dir.inode, entry.name) != ProtectedEntries::Kind::kNone ||
        left_alone(dir.alone, entry.name) >= 0 ||
        still_downloading(dir_fd, entry.name, &dir.aria2)) {
      return RuleSet();
    }
    bool descend = false;
    bool pending = false;
    EntryInfo info;
    if (is_hidden_name(entry.name)) {
      if (sizing) {
        measure_entry(dir_fd, entry, &info);
        descend = info.real_dir;
      } else {
        descend = is_real_dir(dir_fd, entry);
      }
    } else {
      inspect(dir_fd, entry, rules_needed(below), false, &verdicts, &info);
      below.keep_only(fits(verdicts, info.named));
      pending = sizes_ && info.real_dir && has_pending(verdicts);
      descend = !below.empty() && info.real_dir;
    }
    if (sizing) count(dir, info, 0);
    if (!descend) continue;
    ++stats_->listings;
    UniqueFd child(open_folder_at(dir_fd, entry.name.c_str()));
    std::string child_path = join_path(dir.path, entry.name);
    ScanFolder* opened =
        child.valid() ? open(std::move(child), std::move(child_path), alone_inside_) : nullptr;
    if (!pending) continue;
    if (opened != nullptr) {
      // Its own size steps wait until everything in it has been counted.
      opened->verdicts = verdicts;
      opened->named = info.named;
      opened->pending = true;
      opened->facts = info.facts;
    } else {
      settle_sizes(&verdicts, info.facts);
      below.keep_only(fits(verdicts, info.named));
    }
  }
  return below;
}

}  // namespace quillmere::core::scan_internal

namespace quillmere::core {
namespace {

using scan_internal::failure_line;
using scan_internal::Scanner;

// Opens the folder to scan and hands it to `scan`; nothing for a folder that
// does not exist or is not a directory.
template <typename Scan>
void scan_at(const std::string& dir_path, ScanStats* stats, Scan scan) {
  ScanStats unused;
  if (stats == nullptr) stats = &unused;
  struct stat status;
  ++stats->status_reads;
  auto unread = [&](const char* call, int error) {
    stats->unread.push_back({dir_path, system_error(call, dir_path, error)});
    print_line(failure_line(dir_path, stats->unread.back().reason));
  };
  if (::stat(dir_path.c_str(), &status) != 0) {
    // Nothing there is not a failure; a folder on the way that can't be searched is.
    int error = errno;
    if (error != ENOENT && error != ENOTDIR) unread("stat", error);
    return;
  }
  if (!S_ISDIR(status.st_mode)) return;
  ++stats->listings;
  // The scanned folder itself may be reached through a link: the caller chose it.
  UniqueFd fd(::open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    unread("opendir", errno);
    return;
  }
  scan(std::move(fd), status, stats);
}

}  // namespace

const Json kNoRuleJson = Json(JsonObject{});

MatchList scan_folder_compact(const std::string& root, const Json& rules, ScanStats* stats,
                              std::vector<EntryFacts>* facts, const ProtectedEntries* protect,
                              const FolderScan* folder) {
  MatchList matches;
  if (facts != nullptr) facts->clear();
  scan_at(root, stats, [&](UniqueFd fd, const struct stat& status, ScanStats* counted) {
    Scanner scanner(rules, counted, facts != nullptr, protect, folder);
    matches = scanner.run(std::move(fd), root, status);
    if (facts != nullptr) {
      *facts = scanner.take_facts();
      facts->resize(matches.size());
    }
  });
  return matches;
}

std::vector<Match> scan_folder(const std::string& root, const Json& rules, ScanStats* stats,
                               std::vector<EntryFacts>* facts, const ProtectedEntries* protect,
                               const FolderScan* folder) {
  MatchList list = scan_folder_compact(root, rules, stats, facts, protect, folder);
  std::vector<Match> matches;
  matches.reserve(list.size());
  std::size_t name_start = join_path(root, "").size();
  const JsonArray& rule_list = rules.array_items();
  list.drain([&](const MatchEntry& entry) {
    const auto place = static_cast<std::size_t>(entry.rule);
    if (entry.held == Held::kLeftAlone) {
      // Only a scan given the folder's settings reports a place left alone.
      const std::string* pattern =
          folder != nullptr ? &folder->settings.leave_alone.pattern(place) : nullptr;
      matches.push_back({std::string(entry.path), name_start, &kNoRuleJson, entry.folder,
                         std::nullopt, Held::kLeftAlone, pattern});
      return;
    }
    matches.push_back({std::string(entry.path), name_start, &rule_list[place], entry.folder,
                       entry.identity, entry.held});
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
  if (match.held == Held::kLeftAlone) {
    members.emplace_back("action", nullptr);
  } else {
    members.emplace_back("action", action != nullptr ? *action : Json("list"));
  }
  return Json(std::move(members));
}

}  // namespace quillmere::core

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

Candidate meet(Candidate a, Candidate b) {
  if (a == kAnyRule) return b;
  if (b == kAnyRule) return a;
  return a == b ? a : kNoRule;
}

}  // namespace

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
    dir.below = kNoRule;
    return;
  }
  // A watched folder is judged entry by entry, never taken whole, and
  // neither is the folder that holds it.
  bool never_whole = protection == ProtectedEntries::Kind::kWatched;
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
  // The same protected entry reached by another path (a hard link, a bind
  // mount), told by the status just read.
  if (protection == ProtectedEntries::Kind::kNone && info.identity) {
    protection = protect_->kind_of_entry(info.identity->device, info.identity->inode);
    if (protection == ProtectedEntries::Kind::kOwn) {
      dir.below = kNoRule;
      return;
    }
    never_whole = never_whole || protection == ProtectedEntries::Kind::kWatched;
    if (never_whole) dir.below = kNoRule;
  }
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
  folder.start = items_.mark();
  folder.facts = info.facts;
  folder.identity = info.identity;
  if (!child.valid()) {
    int open_error = errno;
    // A folder that vanished, or became a link, meanwhile is not there to report.
    if (open_error == ENOENT || open_error == ENOTDIR || open_error == ELOOP) return;
    add_unread(path, system_error("opendir", path, open_error));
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
        // A hard link to one of the protected entries is that entry.
        if (protect_->kind_of_entry(info.identity->device, info.identity->inode) !=
            ProtectedEntries::Kind::kNone) {
          chosen = kNoRule;
          own = kNoRule;
        }
      }
    }
    settle(dir, items_.mark(), verdicts_, chosen, std::move(path), info.dir, facts, info.identity);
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

MatchList scan_folder_compact(const std::string& root, const Json& rules, ScanStats* stats,
                              std::vector<EntryFacts>* facts, const ProtectedEntries* protect) {
  MatchList matches;
  if (facts != nullptr) facts->clear();
  scan_at(root, stats, [&](UniqueFd fd, const struct stat& status, ScanStats* counted) {
    Scanner scanner(rules, counted, facts != nullptr, protect);
    matches = scanner.run(std::move(fd), root, status);
    if (facts != nullptr) *facts = scanner.take_facts();
  });
  return matches;
}

std::vector<Match> scan_folder(const std::string& root, const Json& rules, ScanStats* stats,
                               std::vector<EntryFacts>* facts, const ProtectedEntries* protect) {
  MatchList list = scan_folder_compact(root, rules, stats, facts, protect);
  std::vector<Match> matches;
  matches.reserve(list.size());
  std::size_t name_start = join_path(root, "").size();
  const JsonArray& rule_list = rules.array_items();
  list.drain([&](const MatchEntry& entry) {
    matches.push_back({std::string(entry.path), name_start,
                       &rule_list[static_cast<std::size_t>(entry.rule)], entry.folder,
                       entry.identity});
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

}  // namespace quillmere::core

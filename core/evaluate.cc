#include "core/evaluate.h"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/dir_listing.h"
#include "core/output.h"
#include "core/paths.h"
#include "core/platform.h"
#include "core/rules.h"

// How the scan stays linear in the size of the tree.
//
// Whether a folder satisfies a rule fully depends on everything below it, and
// the scan goes into every folder that no rule selects, so asking the
// question afresh at each level would walk a deep entry once per level. Here
// each folder is listed once and each entry's status read once: a folder is
// scanned as if it were going to be entered, and the same pass works out for
// every rule whether everything below the folder satisfies it ("below").
// Its parent then decides: when a rule selects the folder, the records
// gathered inside it are dropped again (there are at most as many as the
// folder has entries, since everything inside then satisfies that rule);
// otherwise they stand, in their place.
//
// Hidden folders are never scanned but still count for "below"; they are
// walked for that alone, and the walk stops once no rule is left to satisfy.
//
// A link to a folder counts for "below" by its own entry only, so what lies
// behind it is needed only if the scan really reaches the link. It is kept as
// a pending item and settled once the whole tree is scanned and the folders
// around it are decided: its target is then scanned (unless it is a folder
// already being scanned higher up, whose "below" is known by then), the rules
// are tried on the link, and the target's records take the link's place.
// Messages wait in the items too, so everything comes out in scan order.

namespace quillmere::core {
namespace {

// How deep folders are reached through their parent's open descriptor;
// deeper down they are reached by path, so that a scan keeps at most a
// quarter of the descriptors the process may open.
int held_depth() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256;
  return static_cast<int>(std::clamp<rlim_t>(limit.rlim_cur / 4, 8, 1024));
}

constexpr std::string_view kNoName = "rule has no name";

std::string failure_line(std::string_view dir_path, std::string_view error) {
  std::string line = "Error evaluating folder ";
  line.append(dir_path);
  line += ": ";
  line.append(error);
  return line;
}

// A set of rules by their index.
class RuleBits {
 public:
  RuleBits() = default;
  RuleBits(std::size_t count, bool value) : words_((count + 63) / 64, value ? ~0ULL : 0) {
    if (value && count % 64 != 0) words_.back() = (1ULL << (count % 64)) - 1;
  }
  bool test(std::size_t i) const { return (words_[i / 64] >> (i % 64)) & 1; }
  void reset(std::size_t i) { words_[i / 64] &= ~(1ULL << (i % 64)); }
  void and_with(const RuleBits& other) {
    for (std::size_t i = 0; i < words_.size(); ++i) words_[i] &= other.words_[i];
  }
  bool none() const {
    for (std::uint64_t word : words_) {
      if (word != 0) return false;
    }
    return true;
  }

 private:
  std::vector<std::uint64_t> words_;
};

// A folder that the scan entered, with the folders that led to it.
struct ScanDir {
  std::string path;
  dev_t device;
  ino_t inode;
  std::shared_ptr<ScanDir> parent;
  RuleBits below;  // known once its own scan has ended
};

// A link to a folder, settled once the scan around it is decided.
struct PendingLink {
  std::string path;
  std::shared_ptr<ScanDir> parent;  // the folder that holds the link
  dev_t device;                     // of the target
  ino_t inode;
  std::vector<Verdict> verdicts;  // the link's own entry against each rule
  std::size_t end = 0;            // where the items of `parent` end
};

struct Message {
  std::string line;
};

using Item = std::variant<Json, Message, std::unique_ptr<PendingLink>>;

// The entries of one listed folder: relative to its open descriptor or, deep
// down, by path.
struct DirRef {
  int fd;
  const std::string& path;
};

struct EntryInfo {
  bool link = false;      // the entry itself is a symbolic link
  bool real_dir = false;  // a folder that is not a link: the full-match walk goes into it
  bool dir = false;       // a folder after following links (its status was read)
  int status_error = 0;   // why the status read that follows links failed
  dev_t device = 0;
  ino_t inode = 0;
};

struct Decision {
  const Json* rule = nullptr;
  std::optional<std::string_view> failure;
};

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty()) parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The record's "name": an entry's path relative to the root, worked out on
// both paths made absolute and normal by text, without resolving links.
class RelativeNames {
 public:
  RelativeNames(std::string_view dir_path, std::string_view root_path)
      : prefix_(join_path(dir_path, "").size()),
        dir_parts_(split_path(absolute_normal_path(dir_path))),
        root_parts_(split_path(absolute_normal_path(root_path))) {}

  // `path` is an entry below the scanned folder, as the scan formed it.
  std::string relative(std::string_view path) const {
    // Below the scanned folder the scan joins plain names only, so when that
    // folder is the root, the rest of the path is the answer already.
    if (dir_parts_ == root_parts_) return std::string(path.substr(prefix_));
    std::vector<std::string> parts = dir_parts_;
    for (std::string& part : split_path(path.substr(prefix_))) parts.push_back(std::move(part));
    std::size_t common = 0;
    while (common < parts.size() && common < root_parts_.size() &&
           parts[common] == root_parts_[common]) {
      ++common;
    }
    std::string name;
    auto add = [&name](std::string_view part) {
      if (!name.empty()) name += '/';
      name.append(part);
    };
    for (std::size_t i = common; i < root_parts_.size(); ++i) add("..");
    for (std::size_t i = common; i < parts.size(); ++i) add(parts[i]);
    return name.empty() ? "." : name;
  }

 private:
  std::size_t prefix_;
  std::vector<std::string> dir_parts_;
  std::vector<std::string> root_parts_;
};

class Scanner {
 public:
  Scanner(const Json& rules, const std::string& dir_path, const std::string& root_path,
          ScanStats* stats)
      : names_(dir_path, root_path), dir_path_(dir_path), stats_(stats) {
    if (rules.is_array()) {
      for (const Json& rule : rules.array_items()) rules_.emplace_back(rule);
    } else {
      rules_failure_ = "rules are not a list";
    }
  }

  JsonArray run(int fd, const struct stat& status) {
    auto top = std::make_shared<ScanDir>(
        ScanDir{dir_path_, status.st_dev, status.st_ino, nullptr, RuleBits()});
    scan(fd, top, 0);
    std::vector<Item> items = std::move(items_);
    items_.clear();
    JsonArray records;
    emit(items, &records);
    return records;
  }

 private:
  // Scans the folder open as `fd` (taken over), appending its items and
  // setting dir->below.
  void scan(int fd, const std::shared_ptr<ScanDir>& dir, int depth);
  // Scans a folder found in `parent` and returns its "below". Out of line,
  // like the other helpers of scan(), so that the recursion's frames stay small.
  [[gnu::noinline]] RuleBits enter_folder(int fd, const std::shared_ptr<ScanDir>& parent,
                                          const std::string& path, const EntryInfo& info,
                                          int depth);
  [[gnu::noinline]] void add_message(std::string_view dir_path, std::string_view error);
  [[gnu::noinline]] void drop_items_from(std::size_t start);
  [[gnu::noinline]] void add_pending_link(const std::string& path,
                                          const std::shared_ptr<ScanDir>& parent,
                                          const EntryInfo& info,
                                          const std::vector<Verdict>& verdicts);
  // "below" for the rules in `alive` (the others come back false) of the
  // folder open as `fd` (taken over), with nothing recorded.
  RuleBits walk(int fd, const std::string& path, RuleBits alive, int depth);
  RuleBits walk_into(const DirRef& at, const std::string& name, const RuleBits& alive, int depth);
  // The entry's type and its verdict for each rule (the rules in `alive`
  // only, when given; the others get kNo). With `want_type`, the status of
  // folders and links is read even when no rule needs their age.
  [[gnu::noinline]] void inspect(const DirRef& at, const DirListing::Name& entry,
                                 const RuleBits* alive, bool want_type,
                                 std::vector<Verdict>* verdicts, EntryInfo* info);
  bool is_real_dir(const DirRef& at, const DirListing::Name& entry);
  int read_status(const DirRef& at, const std::string& name, struct stat* status, bool follow);
  int open_at(const DirRef& at, const std::string& name);

  // The rule that selects an entry with these verdicts (for a folder, `below`
  // is what lies inside it): rules in order, the first one that holds wins.
  Decision decide(const std::vector<Verdict>& verdicts, const RuleBits* below) const;
  // Whether `dir` or a folder above it in this scan is that folder.
  static bool is_being_scanned(const ScanDir& dir, dev_t device, ino_t inode);
  // Whether the entry fails before any rule could select it.
  static bool fails_at_once(const std::vector<Verdict>& verdicts);
  // Whether some rule holds for the entry itself, so that what lies below a
  // folder could decide whether it is selected.
  static bool may_select(const std::vector<Verdict>& verdicts);
  [[gnu::noinline]] Json record(const std::string& path, bool folder, const Json& rule) const;

  // Prints and returns the items in order, settling pending links.
  void emit(std::vector<Item>& items, JsonArray* records);
  // A failure ends the scan of the link's folder.
  std::optional<std::string> settle(const PendingLink& link, JsonArray* records);

  std::vector<CompiledRule> rules_;
  std::optional<std::string> rules_failure_;
  RelativeNames names_;
  std::string dir_path_;
  ScanStats* stats_;
  int held_depth_ = held_depth();
  std::vector<Item> items_;
  std::u32string lowered_;
};

int Scanner::read_status(const DirRef& at, const std::string& name, struct stat* status,
                         bool follow) {
  ++stats_->status_reads;
  if (at.fd >= 0) return ::fstatat(at.fd, name.c_str(), status, follow ? 0 : AT_SYMLINK_NOFOLLOW);
  std::string path = join_path(at.path, name);
  return follow ? ::stat(path.c_str(), status) : ::lstat(path.c_str(), status);
}

int Scanner::open_at(const DirRef& at, const std::string& name) {
  ++stats_->listings;
  if (at.fd >= 0) return open_directory(at.fd, name.c_str());
  return open_directory(AT_FDCWD, join_path(at.path, name).c_str());
}

bool Scanner::is_real_dir(const DirRef& at, const DirListing::Name& entry) {
  if (entry.type != DT_UNKNOWN) return entry.type == DT_DIR;
  struct stat status;
  return read_status(at, entry.name, &status, false) == 0 && S_ISDIR(status.st_mode);
}

void Scanner::inspect(const DirRef& at, const DirListing::Name& entry, const RuleBits* alive,
                      bool want_type, std::vector<Verdict>* verdicts, EntryInfo* info) {
  std::size_t count = rules_.size();
  bool pattern_needed = false;
  for (std::size_t r = 0; r < count && !pattern_needed; ++r) {
    pattern_needed = (alive == nullptr || alive->test(r)) && rules_[r].has_pattern();
  }
  if (pattern_needed) lower_name(entry.name, &lowered_);
  bool time_needed = false;
  for (std::size_t r = 0; r < count; ++r) {
    Verdict verdict = Verdict::kNo;
    if (alive == nullptr || alive->test(r)) verdict = rules_[r].name_step(lowered_);
    (*verdicts)[r] = verdict;
    time_needed = time_needed || (verdict == Verdict::kYes && rules_[r].has_age());
  }

  struct stat status;
  bool known = false;
  bool fallback = false;
  info->link = entry.type == DT_LNK;
  info->real_dir = entry.type == DT_DIR;
  if (entry.type == DT_UNKNOWN && read_status(at, entry.name, &status, false) == 0) {
    info->link = S_ISLNK(status.st_mode);
    info->real_dir = S_ISDIR(status.st_mode);
    known = !info->link;
  }
  if (!known && (time_needed || (want_type && (info->link || info->real_dir)))) {
    if (read_status(at, entry.name, &status, true) == 0) {
      known = true;
    } else {
      info->status_error = errno;
      if (time_needed && read_status(at, entry.name, &status, true) == 0) {
        // The second try stands for reading the modification time alone.
        known = true;
        fallback = true;
      }
    }
  }
  info->dir = known && S_ISDIR(status.st_mode);
  if (known) {
    info->device = status.st_dev;
    info->inode = status.st_ino;
  }
  if (!time_needed) return;
  std::optional<double> time;
  if (known) time = fallback ? modification_time(status) : entry_time(status);
  double now = time ? now_seconds() : 0;
  for (std::size_t r = 0; r < count; ++r) {
    if ((*verdicts)[r] == Verdict::kYes) (*verdicts)[r] = rules_[r].age_step(time, now);
  }
}

void Scanner::scan(int fd, const std::shared_ptr<ScanDir>& dir, int depth) {
  std::size_t count = rules_.size();
  DirListing listing;
  std::string error;
  if (!listing.read(fd, dir->path, &error)) {
    add_message(dir->path, error);
    dir->below = RuleBits(count, true);
    return;
  }
  if (depth >= held_depth_) listing.close();
  DirRef at{listing.fd(), dir->path};

  RuleBits below(count, true);
  std::vector<Verdict> verdicts(count);
  bool failed = false;
  std::vector<std::size_t> links;  // this folder's pending links

  for (const DirListing::Name& entry : listing.names()) {
    if (is_hidden_name(entry.name)) {
      if (!below.none() && is_real_dir(at, entry)) {
        below.and_with(walk_into(at, entry.name, below, depth + 1));
      }
      continue;
    }
    if (rules_failure_) {
      add_message(dir->path, *rules_failure_);
      break;
    }
    EntryInfo info;
    inspect(at, entry, nullptr, true, &verdicts, &info);
    for (std::size_t r = 0; r < count; ++r) {
      if (verdicts[r] != Verdict::kYes) below.reset(r);
    }
    std::string path;  // formed only when needed
    auto full_path = [&]() -> const std::string& {
      if (path.empty()) path = join_path(dir->path, entry.name);
      return path;
    };
    std::size_t start = items_.size();

    RuleBits inside(count, true);
    if (info.real_dir) {
      // Deep down, a folder whose path has grown too long has no status to
      // read; when no rule can select it, it is entered all the same, so that
      // what can't be scanned below it is reported, not passed over.
      bool too_long = !info.dir && info.status_error == ENAMETOOLONG && !may_select(verdicts);
      // Scanned as if it were going to be entered, unless it can't be.
      bool enter = !failed && (info.dir || too_long) && !fails_at_once(verdicts);
      // A folder already being scanned higher up (this one was reached
      // through a link) is judged but not entered again; its "below" is not
      // known yet, so it is walked for that.
      bool again = enter && info.dir && is_being_scanned(*dir, info.device, info.inode);
      int child_fd = open_at(at, entry.name);
      if (child_fd < 0) {
        int open_error = errno;
        // A folder that vanished meanwhile is no longer there to report.
        if (enter && !again && open_error != ENOENT && open_error != ENOTDIR) {
          add_message(full_path(), system_error("opendir", full_path(), open_error));
        }
      } else if (again) {
        inside = walk(child_fd, full_path(), RuleBits(count, true), depth + 1);
      } else if (enter) {
        inside = enter_folder(child_fd, dir, full_path(), info, depth + 1);
      } else {
        inside = walk(child_fd, full_path(), below, depth + 1);
      }
      below.and_with(inside);
    }
    if (failed) continue;

    if (info.dir && info.link && !fails_at_once(verdicts)) {
      add_pending_link(full_path(), dir, info, verdicts);
      links.push_back(items_.size() - 1);
      continue;
    }
    Decision decision = decide(verdicts, info.dir ? &inside : nullptr);
    if (decision.failure) {
      drop_items_from(start);
      add_message(dir->path, *decision.failure);
      failed = true;
    } else if (decision.rule != nullptr) {
      drop_items_from(start);
      items_.push_back(record(full_path(), info.dir, *decision.rule));
    }
    // Otherwise a folder's own items stay where they are.
  }
  for (std::size_t index : links)
    std::get<std::unique_ptr<PendingLink>>(items_[index])->end = items_.size();
  dir->below = std::move(below);
}

RuleBits Scanner::enter_folder(int fd, const std::shared_ptr<ScanDir>& parent,
                               const std::string& path, const EntryInfo& info, int depth) {
  auto child =
      std::make_shared<ScanDir>(ScanDir{path, info.device, info.inode, parent, RuleBits()});
  scan(fd, child, depth);
  return child->below;
}

void Scanner::add_message(std::string_view dir_path, std::string_view error) {
  items_.emplace_back(Message{failure_line(dir_path, error)});
}

void Scanner::drop_items_from(std::size_t start) {
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(start), items_.end());
}

void Scanner::add_pending_link(const std::string& path, const std::shared_ptr<ScanDir>& parent,
                               const EntryInfo& info, const std::vector<Verdict>& verdicts) {
  items_.emplace_back(std::make_unique<PendingLink>(
      PendingLink{path, parent, info.device, info.inode, verdicts, 0}));
}

RuleBits Scanner::walk(int fd, const std::string& path, RuleBits alive, int depth) {
  DirListing listing;
  std::string ignored;
  // A folder that can't be listed is passed over: nothing in it is tested.
  if (!listing.read(fd, path, &ignored)) return alive;
  if (depth >= held_depth_) listing.close();
  DirRef at{listing.fd(), path};
  std::vector<Verdict> verdicts(rules_.size());
  for (const DirListing::Name& entry : listing.names()) {
    if (alive.none()) break;
    if (is_hidden_name(entry.name)) {
      if (is_real_dir(at, entry)) alive.and_with(walk_into(at, entry.name, alive, depth + 1));
      continue;
    }
    EntryInfo info;
    inspect(at, entry, &alive, false, &verdicts, &info);
    for (std::size_t r = 0; r < rules_.size(); ++r) {
      if (verdicts[r] != Verdict::kYes) alive.reset(r);
    }
    if (info.real_dir && !alive.none()) {
      alive.and_with(walk_into(at, entry.name, alive, depth + 1));
    }
  }
  return alive;
}

RuleBits Scanner::walk_into(const DirRef& at, const std::string& name, const RuleBits& alive,
                            int depth) {
  int fd = open_at(at, name);
  if (fd < 0) return alive;
  return walk(fd, join_path(at.path, name), alive, depth);
}

Decision Scanner::decide(const std::vector<Verdict>& verdicts, const RuleBits* below) const {
  for (std::size_t r = 0; r < rules_.size(); ++r) {
    if (verdicts[r] == Verdict::kFailed) return {nullptr, rules_[r].failure()};
    if (verdicts[r] == Verdict::kYes && (below == nullptr || below->test(r))) {
      const Json& rule = rules_[r].rule();
      if (!rule.has("name")) return {nullptr, kNoName};
      return {&rule, std::nullopt};
    }
  }
  return {};
}

bool Scanner::is_being_scanned(const ScanDir& dir, dev_t device, ino_t inode) {
  for (const ScanDir* above = &dir; above != nullptr; above = above->parent.get()) {
    if (above->device == device && above->inode == inode) return true;
  }
  return false;
}

bool Scanner::fails_at_once(const std::vector<Verdict>& verdicts) {
  for (Verdict verdict : verdicts) {
    if (verdict == Verdict::kFailed) return true;
    if (verdict == Verdict::kYes) return false;
  }
  return false;
}

bool Scanner::may_select(const std::vector<Verdict>& verdicts) {
  return std::find(verdicts.begin(), verdicts.end(), Verdict::kYes) != verdicts.end();
}

Json Scanner::record(const std::string& path, bool folder, const Json& rule) const {
  JsonObject members;
  members.reserve(5);
  members.emplace_back("path", Json(path));
  members.emplace_back("name", Json(names_.relative(path)));
  members.emplace_back("type", Json(folder ? "folder" : "file"));
  members.emplace_back("rule", rule["name"]);
  const Json* action = rule.find("action");
  members.emplace_back("action", action != nullptr ? *action : Json("list"));
  return Json(std::move(members));
}

void Scanner::emit(std::vector<Item>& items, JsonArray* records) {
  for (std::size_t i = 0; i < items.size();) {
    Item& item = items[i];
    if (Json* record = std::get_if<Json>(&item)) {
      records->push_back(std::move(*record));
      ++i;
    } else if (const Message* message = std::get_if<Message>(&item)) {
      print_line(message->line);
      ++i;
    } else {
      const PendingLink& link = *std::get<std::unique_ptr<PendingLink>>(item);
      std::optional<std::string> failure = settle(link, records);
      if (failure) {
        // The rest of the link's folder is not visited.
        print_line(failure_line(link.parent->path, *failure));
        i = link.end;
      } else {
        ++i;
      }
    }
  }
}

std::optional<std::string> Scanner::settle(const PendingLink& link, JsonArray* records) {
  // A folder already being scanned higher up is judged but not entered
  // again; its scan has ended by now, so its "below" is known.
  for (const ScanDir* above = link.parent.get(); above != nullptr; above = above->parent.get()) {
    if (above->device == link.device && above->inode == link.inode) {
      Decision decision = decide(link.verdicts, &above->below);
      if (decision.failure) return std::string(*decision.failure);
      if (decision.rule != nullptr) records->push_back(record(link.path, true, *decision.rule));
      return std::nullopt;
    }
  }

  ++stats_->listings;
  int fd = open_directory(AT_FDCWD, link.path.c_str());
  if (fd < 0) {
    int open_error = errno;
    RuleBits nothing_tested(rules_.size(), true);
    Decision decision = decide(link.verdicts, &nothing_tested);
    if (decision.failure) return std::string(*decision.failure);
    if (decision.rule != nullptr) {
      records->push_back(record(link.path, true, *decision.rule));
    } else if (open_error != ENOENT && open_error != ENOTDIR) {
      print_line(failure_line(link.path, system_error("opendir", link.path, open_error)));
    }
    return std::nullopt;
  }
  auto target = std::make_shared<ScanDir>(
      ScanDir{link.path, link.device, link.inode, link.parent, RuleBits()});
  // The folders above have all been listed by now, so descriptors start afresh.
  scan(fd, target, 0);
  std::vector<Item> inside = std::move(items_);
  items_.clear();
  Decision decision = decide(link.verdicts, &target->below);
  if (decision.failure) return std::string(*decision.failure);
  if (decision.rule != nullptr) {
    records->push_back(record(link.path, true, *decision.rule));
  } else {
    emit(inside, records);
  }
  return std::nullopt;
}

}  // namespace

JsonArray evaluate_directory(const std::string& dir_path, const std::string& root_path,
                             const Json& rules) {
  return evaluate_directory(dir_path, root_path, rules, nullptr);
}

JsonArray evaluate_directory(const std::string& dir_path, const std::string& root_path,
                             const Json& rules, ScanStats* stats) {
  ScanStats unused;
  if (stats == nullptr) stats = &unused;
  struct stat status;
  ++stats->status_reads;
  if (::stat(dir_path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return {};
  ++stats->listings;
  int fd = open_directory(AT_FDCWD, dir_path.c_str());
  if (fd < 0) {
    print_line(failure_line(dir_path, system_error("opendir", dir_path, errno)));
    return {};
  }
  Scanner scanner(rules, dir_path, root_path, stats);
  return scanner.run(fd, status);
}

}  // namespace quillmere::core

/*
 * Judges one entry by its path below the watched folder, the way a scan would decide it now.
 * EntryJudge::judge goes down from the root through reach_parent, refuses at each name what a scan
 * would not offer, and carries the left-alone state along. Scanner::judge then works from the open
 * parent folder: it notes the entry's identity, tests the rules, walks a folder's contents and
 * picks the first rule, provided it holds inside as well. The identity is compared again at the
 * end, so an entry swapped meanwhile is not selected.
 */
#include "core/rules/entry_judge.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/output.h"
#include "core/base/unique_fd.h"
#include "core/fs/dir_listing.h"
#include "core/fs/paths.h"
#include "core/fs/platform.h"
#include "core/fs/reach.h"
#include "core/rules/scan.h"
#include "core/rules/scan_internal.h"

namespace quillmere::core {
namespace scan_internal {

// The one member of the scanner that judges a single entry; the scan itself
// is in scan.cc.
Judgement Scanner::judge(int dir_fd, const std::string& path, std::size_t name_start,
                         const std::string& name, const LeaveAlone::State& alone) {
  Judgement judgement;
  auto look = [&] {
    EntryStatus own;
    if (read_entry_status(dir_fd, name.c_str(), false, &own)) return std::optional(own.identity);
    // Saved at once, since building the message could change errno.
    int stat_error = errno;
    judgement.kind = stat_error == ENOENT ? Judgement::Kind::kGone : Judgement::Kind::kFailed;
    judgement.error = system_error("fstatat", path, stat_error);
    return std::optional<EntryIdentity>();
  };
  std::optional<EntryIdentity> identity = look();
  if (!identity) return judgement;
  judgement.identity = *identity;
  // One of the protected entries reached by another path (a hard link, a
  // bind mount) is judged as that entry.
  switch (protect_->kind_of_entry(identity->device, identity->inode)) {
    case ProtectedEntries::Kind::kOwn:
      judgement.kind = Judgement::Kind::kNotSelected;
      return judgement;
    case ProtectedEntries::Kind::kWatched:
      judgement.kind = Judgement::Kind::kProtected;
      judgement.error = path + ": a folder you watch; it is never deleted whole";
      return judgement;
    case ProtectedEntries::Kind::kNone:
      break;
  }
  if (rules_failure_) {
    judgement.error = *rules_failure_;
    return judgement;
  }
  if (still_downloading(dir_fd, name, nullptr)) {
    judgement.kind = Judgement::Kind::kNotSelected;
    judgement.error = "it is still being downloaded (changed within the last 24 hours)";
    return judgement;
  }
  // Called for the state it leaves in alone_inside_; EntryJudge::judge has already refused a name
  // that matches a pattern. The state is copied because a later left_alone call sets that member
  // again.
  left_alone(alone, name);
  LeaveAlone::State inside_alone = alone_inside_;
  verdicts_.resize(rules_.size());
  EntryInfo info;
  inspect(dir_fd, DirName{name, DT_UNKNOWN}, rules_.size(), true, &verdicts_, &info);
  RuleSet own = own_rules(verdicts_);
  RuleSet inside = own;
  std::uint64_t contents = 0;
  if (info.dir && !own.empty() && !fails_at_once(verdicts_)) {
    // For an entry seen as a real folder, O_NOFOLLOW makes the open fail if a link has taken its
    // place, so the link's target is not listed instead.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (info.link ? 0 : O_NOFOLLOW);
    ++stats_->listings;
    UniqueFd target(::openat(dir_fd, name.c_str(), flags));
    if (target.valid()) {
      inside = walk(std::move(target), path, own, inside_alone,
                    measure_ && !info.link ? &contents : nullptr);
    }
  }
  EntryFacts facts = info.facts;
  facts.size += contents;
  // A real folder's size verdicts wait until the walk has added its contents to its own size.
  if (info.real_dir) settle_sizes(&verdicts_, facts);
  Candidate chosen = first_rule(verdicts_);
  // There is no falling back to a later rule: if the first rule is 0 and the contents allow only
  // rule 1, nothing is chosen.
  if (!own.has(chosen) || (info.dir && !inside.has(chosen))) chosen = kNoRule;
  if (std::optional<std::string_view> failure = failure_of(verdicts_, chosen)) {
    judgement.error = std::string(*failure);
    return judgement;
  }
  // Judged on another entry than the one looked at first, or on one that
  // went while it was judged: say what stands there now.
  if (chosen < 0 || info.identity != judgement.identity) {
    // When the entry is gone or unreadable, look() has already set the kind and error, so the kind
    // is set here only if it still stands.
    if (look()) judgement.kind = Judgement::Kind::kNotSelected;
    return judgement;
  }
  judgement.kind = Judgement::Kind::kSelected;
  judgement.record = match_record({path, name_start, &rule(chosen), info.dir, judgement.identity});
  return judgement;
}

}  // namespace scan_internal

using scan_internal::Scanner;

struct EntryJudge::Scan {
  Scan(const Json& rules, const ProtectedEntries* protect, const FolderScan* folder)
      : scanner(rules, &stats, false, protect, folder) {}
  // Declared before the scanner, which is given its address, so it is built first and destroyed
  // last.
  ScanStats stats;
  Scanner scanner;
};

EntryJudge::EntryJudge(const std::string& root, const Json& rules, const ProtectedEntries* protect,
                       const FolderScan* folder)
    : root_(root), scan_(std::make_unique<Scan>(rules, protect, folder)) {}

// Defined here because unique_ptr needs the complete Scan type to delete it.
EntryJudge::~EntryJudge() = default;

Judgement EntryJudge::judge(std::string_view relative) {
  Judgement judgement;
  Scanner& scanner = scan_->scanner;
  // Where the places left alone stand in the folder that holds the entry.
  LeaveAlone::State alone = scanner.leave_alone().root();
  LeaveAlone::State parent_alone;
  // A scan never offers hidden entries or the program's own files, nor
  // anything inside them, nor a watched folder whole, nor a place left
  // alone or anything inside one.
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
    if (int pattern = scanner.left_alone(alone, name); pattern >= 0) {
      judgement.kind = Judgement::Kind::kNotSelected;
      judgement.error = "it is in a place left alone (\"" +
                        scanner.leave_alone().pattern(static_cast<std::size_t>(pattern)) + "\")";
      return false;
    }
    // The order matters: parent_alone keeps the state of the folder holding this name before alone
    // steps inside it. For a/b/c, once c has passed, parent_alone is the state inside a/b, which
    // Scanner::judge needs to apply c itself.
    parent_alone = std::move(alone);
    alone = scanner.alone_inside();
    return true;
  };
  ReachedParent reached;
  switch (reach_parent(root_, relative, "", offered, &reached, &judgement.error)) {
    case Reach::kReached:
      return scanner.judge(reached.fd.get(), reached.path, join_path(root_, "").size(),
                           reached.name, parent_alone);
    case Reach::kGone:
      judgement.kind = Judgement::Kind::kGone;
      break;
    case Reach::kFailed:
      judgement.kind = Judgement::Kind::kFailed;
      break;
    // The offered callback has already filled in the judgement.
    case Reach::kStopped:
      break;
  }
  return judgement;
}

}  // namespace quillmere::core

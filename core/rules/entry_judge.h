// The judging of one entry: how a scan would judge it now, without scanning
// the folder around it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/base/json.h"
#include "core/fs/entry_identity.h"
#include "core/fs/protected_entries.h"
#include "core/rules/scan.h"

namespace quillmere::core {

// How a scan of the watched folder `root` with `rules` would judge the entry
// `relative` (plain names joined by "/") now, the entry reached from `root`
// one folder at a time without following links.
struct Judgement {
  enum class Kind {
    kSelected,     // `record` is its match record
    kNotSelected,  // no rule would select it, or a scan would never offer it
    kProtected,    // a watched folder, never taken whole; `error` says so
    kGone,         // nothing stands there
    kFailed,       // `error` says why it can't be judged
  };
  Kind kind = Kind::kFailed;
  Json record;
  EntryIdentity identity{};  // the entry itself, a link not followed
  std::string error;
};

// Judges entries of one watched folder, one after another, as above: the
// rules are read, and the program's own files looked up, once for all of
// them. With `protect`, a scan with it judges (as scan_folder). `rules`
// and `protect` must outlive the judge.
class EntryJudge {
 public:
  // With `folder`, the watched folder's own settings apply as a scan with
  // them applies them: an entry in a place left alone, or a download still
  // being written, is kNotSelected with `error` saying why.
  EntryJudge(const std::string& root, const Json& rules, const ProtectedEntries* protect = nullptr,
             const FolderScan* folder = nullptr);
  ~EntryJudge();
  EntryJudge(const EntryJudge&) = delete;
  EntryJudge& operator=(const EntryJudge&) = delete;

  Judgement judge(std::string_view relative);

 private:
  struct Scan;
  std::string root_;
  std::unique_ptr<Scan> scan_;
};

}  // namespace quillmere::core

// Helpers shared by the tests: temporary trees with chosen ages, a temporary
// home folder, and captured standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/json.h"
#include "core/fs/platform.h"
#include "core/rules/scan.h"

namespace quillmere::test {

inline constexpr double kDay = 86400;

// A temporary folder removed with everything in it when the object goes.
// Entries are named by paths relative to the root; ages are in seconds
// before now and are applied to both the access and modification times.
class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& root() const { return root_; }
  std::string path(std::string_view relative) const;

  // Creates a file (and any missing parent folders) with `content`.
  void file(std::string_view relative, double age_seconds = 0, std::string_view content = "");
  // Creates a folder (and any missing parents).
  void dir(std::string_view relative, double age_seconds = 0);
  // Creates a symbolic link at `relative` pointing to `target` (taken as is).
  void link(std::string_view relative, std::string_view target);
  // Sets an entry's times to `age_seconds` ago (not following links).
  void age(std::string_view relative, double age_seconds);
  bool exists(std::string_view relative) const;  // without following links

 private:
  std::string root_;
};

// Points HOME at a fresh temporary folder for the object's lifetime, with
// the XDG base directories unset so that they follow it, and expands the
// per-user paths again; restores all of them afterwards.
class ScopedHome {
 public:
  ScopedHome();
  ~ScopedHome();
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;
  const std::string& path() const { return tree_.root(); }
  TempTree& tree() { return tree_; }

 private:
  TempTree tree_;
  std::string saved_;
  bool had_home_ = false;
  std::vector<std::pair<const char*, std::string>> saved_xdg_;
};

// Sets an environment variable for the object's lifetime (unsets it, with
// nullopt); restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Has the program follow `chosen`'s conventions (core::desktop()) for the
// object's lifetime, with the per-user paths expanded for it; restores the
// desktop before it and expands them again afterwards.
class ScopedDesktop {
 public:
  explicit ScopedDesktop(core::Desktop chosen);
  ~ScopedDesktop();
  ScopedDesktop(const ScopedDesktop&) = delete;
  ScopedDesktop& operator=(const ScopedDesktop&) = delete;

 private:
  core::Desktop saved_;
};

// Whole contents of a file ("" when it cannot be read).
std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view content);

// Runs `body` with standard output captured and returns what it printed.
template <class Body>
std::string capture_stdout(Body&& body);

std::string begin_capture();  // implementation details of capture_stdout
std::string end_capture();

template <class Body>
std::string capture_stdout(Body&& body) {
  begin_capture();
  body();
  return end_capture();
}

// The user and group that unprivileged children run as ("nobody").
inline constexpr unsigned kUnprivilegedId = 65534;

// Runs `body` in a forked child and returns the text it returned, passed back
// through a pipe ("child ended abnormally" when it crashed). With
// `unprivileged`, a child of root first drops to uid and gid kUnprivilegedId,
// so that permissions apply as they do to an ordinary user; a child of any
// other user keeps its identity.
std::string run_in_child(const std::function<std::string()>& body, bool unprivileged = false);
// Runs `body` in a forked child (run_in_child) with the folder `source`
// bind-mounted on the folder `target`, in a private mount namespace of its
// own so that nothing outside the test sees the mount; the mount goes when
// the child ends. "skip: ..." when the system allows no such mount.
std::string run_with_bind_mount(const std::string& source, const std::string& target,
                                const std::function<std::string()>& body);
// Gives `path` and everything below it (links themselves, not their targets)
// to kUnprivilegedId when running as root; does nothing otherwise.
void give_to_unprivileged(const std::string& path);

// Puts the stand-ins for launchctl, systemctl and open (tests/stand-ins) first on PATH
// and has them record their calls in a log file of their own; restores PATH
// and unsets the stand-ins' variables afterwards.
class ScopedStandIns {
 public:
  ScopedStandIns();
  ~ScopedStandIns();
  ScopedStandIns(const ScopedStandIns&) = delete;
  ScopedStandIns& operator=(const ScopedStandIns&) = delete;

  // The folder that holds the stand-ins.
  static std::string dir();
  // The calls made so far, one line each: the command's name and its
  // arguments separated by blanks ("launchctl load -w /h/x.plist\n").
  std::string calls() const;
  // What every later call writes on standard error, and its exit status.
  void set_stderr(const std::string& text);
  void set_status(int status);
  // How long every later call sleeps (in a child of its own) before it ends.
  void set_sleep(int seconds);
  // From now on the three above apply only to calls that have `argument`
  // among their arguments; the others succeed at once.
  void set_only_for(const std::string& argument);

 private:
  TempTree log_dir_;
  std::string saved_path_;
  bool had_path_ = false;
};

// One entry for build_tree: 'f' a file, 'd' a folder, 'l' a symbolic link to
// `target` (taken as is). `age` is in seconds before now; `mode`, when not -1,
// is applied last (give owner and others the same bits, so that it means the
// same to any ordinary user).
struct TreeEntry {
  std::string path;
  char kind;
  double age = 0;
  std::string target = "";
  int mode = -1;
};
// Makes the entries in order, then sets all their times (adding an entry to a
// folder renews the folder's time), then their modes, and finally opens the
// tree's root to everyone (0755) so that an unprivileged child can reach it.
void build_tree(TempTree& tree, const std::vector<TreeEntry>& entries);

// 2026-12-15 at hour:minute:second, local time (TZ as set).
std::chrono::system_clock::time_point local_time(int hour, int minute, int second);

// Sets TZ (and tzset) for the object's lifetime; restores it afterwards.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  std::optional<std::string> saved_;
};

// The JSON value of `text`, which the test expects to read (a failure to read
// it fails the test, naming the start of the text).
core::Json parse_json(std::string_view text);

// `text` with every `mark` replaced by `root` (temporary paths hold neither
// "@" nor "%").
std::string with_root(std::string_view text, const std::string& root, char mark = '@');

// ECMAScript regular expressions, compiled in test_util.cc alone: a file
// that uses std::regex itself takes several seconds longer to compile.
// Whether the whole of `text` matches `pattern`.
bool regex_matches(const std::string& text, const std::string& pattern);
// Whether some part of `text` matches `pattern`.
bool regex_finds(const std::string& text, const std::string& pattern);
// `text` without the parts that match `pattern`; with `multiline`, ^ also
// matches at the start of each line.
std::string regex_erase(const std::string& text, const std::string& pattern,
                        bool multiline = false);

// Where a program run with HOME at `home` (and no XDG variables) keeps the
// state file.
std::string state_file_for_home(const std::string& home);

// Names in the state file's folder other than the state file itself and the
// history beside it: what a save may have left behind.
std::vector<std::string> state_folder_leftovers();

// The names in folder `dir`, sorted ("." and ".." left out).
std::vector<std::string> names_in(const std::string& dir);

// The bytes of the entry at `path` and, for a folder, of everything below it,
// hidden entries included, as lstat tells them (links as links).
std::uint64_t tree_size(const std::string& path);

// Whether the entry at `path` satisfies `rule` on its own (name, then age),
// its status and the clock read afresh; nullopt with *error when the rule
// fails. What the scan decides for one entry, tried one path at a time.
std::optional<bool> check_item_matches(const std::string& path, const core::Json& rule,
                                       std::string* error);

// The match records ({path, name, type, rule, action}) of a scan of `root`,
// as the operations answer them.
core::JsonArray scan_records(const std::string& root, const core::Json& rules,
                             core::ScanStats* stats = nullptr);

// The records a run's table (core::RecordForm::kTable) holds, as the
// objects form writes them: with "size" and "ageDate" when `measured`.
core::JsonArray records_of_table(const core::Json& table, bool measured);

}  // namespace quillmere::test

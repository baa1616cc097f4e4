/*
 * Supplies the tests' surroundings: temporary trees, guards that change process-wide state and put
 * it back, child processes, and helpers that turn results into comparable values. The guards for
 * the home, the desktop and the environment save the old value first, then change it; those that
 * affect the user paths expand them again on both sides. They act on the whole process, so nested
 * guards must end in reverse order, as scopes do. Work that can't be undone, such as dropping
 * privileges or mounting, runs in a forked child that sends its text back through a pipe. The last
 * functions drive the rule and scan code and rebuild its records.
 */
#include "core/testing/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "core/fs/paths.h"
#include "core/rules/rules.h"
#include "core/store/history.h"

namespace quillmere::test {
namespace {

namespace fs = std::filesystem;

// The error code overload reports failure in `ec`, which is dropped, so this never throws for a
// folder that can't be made.
void make_parents(const std::string& path) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
}

// Shared by begin_capture() and end_capture(): a second begin before the end would overwrite both
// and lose the real output.
int captured_fd = -1;
int saved_stdout = -1;

}  // namespace

TempTree::TempTree() {
  std::string base = fs::temp_directory_path().string() + "/quillmere-test-XXXXXX";
  // The name is filled in within `base` itself, so root_ is set only after the folder exists.
  if (mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = base;
}

TempTree::~TempTree() {
  // Give back any permissions a test took away so that everything can go.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      // Done while the iterator still stands on the folder, before the increment that tries to
      // open it.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  ::chmod(root_.c_str(), 0700);
  // Folders that were unreadable were not walked above; retry after each pass.
  for (int pass = 0; pass < 8; ++pass) {
    fs::remove_all(root_, ec);
    // An error means something could not be removed; the walk below widens permissions one more
    // time before the next pass.
    if (!ec) break;
    for (auto it = fs::recursive_directory_iterator(
             root_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
}

std::string TempTree::path(std::string_view relative) const {
  if (relative.empty()) return root_;
  return core::join_path(root_, relative);
}

void TempTree::file(std::string_view relative, double age_seconds, std::string_view content) {
  std::string p = path(relative);
  make_parents(p);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  // The times are set only once the content has reached the file, since a later write would renew
  // them.
  out.close();
  age(relative, age_seconds);
}

void TempTree::dir(std::string_view relative, double age_seconds) {
  std::string p = path(relative);
  std::error_code ec;
  fs::create_directories(p, ec);
  age(relative, age_seconds);
}

void TempTree::link(std::string_view relative, std::string_view target) {
  std::string p = path(relative);
  make_parents(p);
  if (::symlink(std::string(target).c_str(), p.c_str()) != 0) {
    throw std::runtime_error("symlink failed: " + p);
  }
}

void TempTree::age(std::string_view relative, double age_seconds) {
  using namespace std::chrono;
  double now = duration<double>(system_clock::now().time_since_epoch()).count();
  double when = now - age_seconds;
  timespec ts{};
  // Splits the time into whole seconds and the rest: 1000.25 now with an age of 0.5 gives 999.75,
  // so 999 s and 750000000 ns.
  ts.tv_sec = static_cast<time_t>(std::floor(when));
  ts.tv_nsec = static_cast<long>((when - std::floor(when)) * 1e9);
  timespec times[2] = {ts, ts};
  ::utimensat(AT_FDCWD, path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool TempTree::exists(std::string_view relative) const {
  struct stat st {};
  // Any lstat failure counts as absent, including a parent folder that may not be searched.
  return ::lstat(path(relative).c_str(), &st) == 0;
}

namespace {

// The base directories that the per-user paths and the home Trash follow.
constexpr const char* kXdgVariables[] = {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME",
                                         "XDG_CACHE_HOME"};

}  // namespace

ScopedHome::ScopedHome() {
  if (const char* home = std::getenv("HOME")) {
    had_home_ = true;
    // had_home_ is kept apart from the text so that an empty HOME is restored as empty, not
    // removed.
    saved_ = home;
  }
  ::setenv("HOME", tree_.root().c_str(), 1);
  for (const char* variable : kXdgVariables) {
    // Only variables that were set are remembered; the value is copied before unsetenv can
    // invalidate it.
    if (const char* value = std::getenv(variable)) saved_xdg_.emplace_back(variable, value);
    ::unsetenv(variable);
  }
  core::set_up_user_paths();
}

ScopedHome::~ScopedHome() {
  if (had_home_) {
    ::setenv("HOME", saved_.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  // Clears all four first, so that one the test set itself does not outlive the guard, then puts
  // back those that existed.
  for (const char* variable : kXdgVariables) ::unsetenv(variable);
  for (const auto& [variable, value] : saved_xdg_) ::setenv(variable, value.c_str(), 1);
  core::set_up_user_paths();
}

// name_ keeps the pointer, not a copy, so the name must outlive the guard; a string literal does.
ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  if (const char* old = std::getenv(name)) saved_ = old;
  if (value) {
    ::setenv(name, value->c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_, saved_->c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

// The current desktop is read in the initializer, before the body replaces it.
ScopedDesktop::ScopedDesktop(core::Desktop chosen) : saved_(core::desktop()) {
  core::set_desktop_for_testing(chosen);
  core::set_up_user_paths();
}

ScopedDesktop::~ScopedDesktop() {
  core::set_desktop_for_testing(saved_);
  core::set_up_user_paths();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // With a file that could not be opened nothing is inserted, and the result is "".
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, std::string_view content) {
  make_parents(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string begin_capture() {
  // Earlier text still in stdio's buffer would otherwise end up in the capture.
  std::fflush(stdout);
  char name[] = "/tmp/quillmere-stdout-XXXXXX";
  // Unlinked at once, the file lives on through its descriptor and vanishes even if the test
  // crashes.
  captured_fd = ::mkstemp(name);
  ::unlink(name);
  saved_stdout = ::dup(STDOUT_FILENO);
  ::dup2(captured_fd, STDOUT_FILENO);
  return {};
}

std::string end_capture() {
  // Must come before descriptor 1 is restored, or the end of the captured text would go to the
  // real output.
  std::fflush(stdout);
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  std::string text;
  ::lseek(captured_fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(captured_fd, buffer, sizeof buffer)) > 0)
    text.append(buffer, static_cast<size_t>(n));
  ::close(captured_fd);
  return text;
}

std::string run_in_child(const std::function<std::string()>& body, bool unprivileged) {
  int ends[2];
  if (::pipe(ends) != 0) throw std::runtime_error("pipe failed");
  // The child inherits a copy of stdio's buffer, so text left in it would be printed twice.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(ends[0]);
    std::string text;
    // Groups go first and the user last: once the user id has changed, the process may no longer
    // change its groups. If a step fails, `body` is not run and the text says so.
    if (unprivileged && ::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 ||
         ::setresgid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0 ||
         ::setresuid(kUnprivilegedId, kUnprivilegedId, kUnprivilegedId) != 0)) {
      text = "could not drop privileges";
    } else {
      // Nothing may unwind into the copy of the test program.
      try {
        text = body();
      } catch (const std::exception& e) {
        text = std::string("exception: ") + e.what();
      } catch (...) {
        text = "exception";
      }
    }
    // write() may take only part of the text, so each round goes on from what has been sent.
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = ::write(ends[1], text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // _exit skips stdio's own flush and the exit handlers inherited from the test program, so the
    // child's output is flushed by hand.
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  // Reads to the end before waiting: a child with more text than the pipe holds blocks until it is
  // drained, and waiting first would hang both. The end comes only because this process closed its
  // own write end.
  while ((n = ::read(ends[0], buffer, sizeof buffer)) != 0) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(ends[0]);
  int status = 0;
  // Only an interrupted wait is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal has not exited, and its partial text is discarded.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child ended abnormally";
  return text;
}

std::string run_with_bind_mount(const std::string& source, const std::string& target,
                                const std::function<std::string()>& body) {
  return run_in_child([&] {
    // Needs a privilege that ordinary users usually lack; the reason is returned as text, so the
    // caller can skip the test.
    if (::unshare(CLONE_NEWNS) != 0) return std::string("skip: unshare: ") + std::strerror(errno);
    // Mounts are made private first, all the way down, since on a shared tree the bind mount would
    // spread to the parent's namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("skip: mount: ") + std::strerror(errno);
    }
    return body();
  });
}

void give_to_unprivileged(const std::string& path) {
  if (::geteuid() != 0) return;
  ::lchown(path.c_str(), kUnprivilegedId, kUnprivilegedId);
  std::error_code ec;
  // The iterator does not follow links to folders, so nothing outside the tree changes hands. For
  // a plain file it fails at once and the loop is skipped.
  for (auto it = fs::recursive_directory_iterator(path, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    ::lchown(it->path().c_str(), kUnprivilegedId, kUnprivilegedId);
  }
}

ScopedStandIns::ScopedStandIns() {
  if (const char* path = std::getenv("PATH")) {
    had_path_ = true;
    saved_path_ = path;
  }
  std::string path = dir();
  if (had_path_) path += ":" + saved_path_;
  ::setenv("PATH", path.c_str(), 1);
  ::setenv("QUILLMERE_STANDIN_LOG", log_dir_.path("calls.log").c_str(), 1);
  ::unsetenv("QUILLMERE_STANDIN_STDERR");
  ::unsetenv("QUILLMERE_STANDIN_STATUS");
  ::unsetenv("QUILLMERE_STANDIN_SLEEP");
  ::unsetenv("QUILLMERE_STANDIN_ONLY");
}

ScopedStandIns::~ScopedStandIns() {
  if (had_path_) {
    ::setenv("PATH", saved_path_.c_str(), 1);
  } else {
    ::unsetenv("PATH");
  }
  ::unsetenv("QUILLMERE_STANDIN_LOG");
  ::unsetenv("QUILLMERE_STANDIN_STDERR");
  ::unsetenv("QUILLMERE_STANDIN_STATUS");
  ::unsetenv("QUILLMERE_STANDIN_SLEEP");
  ::unsetenv("QUILLMERE_STANDIN_ONLY");
}

std::string ScopedStandIns::dir() { return QUILLMERE_STANDINS_DIR; }

// Before the first call there is no log file, which reads as "".
std::string ScopedStandIns::calls() const { return read_file(log_dir_.path("calls.log")); }

void ScopedStandIns::set_stderr(const std::string& text) {
  ::setenv("QUILLMERE_STANDIN_STDERR", text.c_str(), 1);
}

// Passed through the environment, so it reaches commands started after this call, not those
// already running.
void ScopedStandIns::set_status(int status) {
  ::setenv("QUILLMERE_STANDIN_STATUS", std::to_string(status).c_str(), 1);
}

void ScopedStandIns::set_sleep(int seconds) {
  ::setenv("QUILLMERE_STANDIN_SLEEP", std::to_string(seconds).c_str(), 1);
}

void ScopedStandIns::set_only_for(const std::string& argument) {
  ::setenv("QUILLMERE_STANDIN_ONLY", argument.c_str(), 1);
}

void build_tree(TempTree& tree, const std::vector<TreeEntry>& entries) {
  for (const TreeEntry& entry : entries) {
    if (entry.kind == 'f') tree.file(entry.path);
    if (entry.kind == 'd') tree.dir(entry.path);
    if (entry.kind == 'l') tree.link(entry.path, entry.target);
  }
  // A separate pass, because creating a later entry would renew the time of the folder it goes
  // into. Links are left out, so their `age` has no effect.
  for (const TreeEntry& entry : entries) {
    if (entry.kind != 'l') tree.age(entry.path, entry.age);
  }
  for (const TreeEntry& entry : entries) {
    // Modes wait until the end since a folder closed to its owner would block the passes above. 0
    // is a real mode here; only negative values mean none. chmod follows links, so a mode on a
    // link entry lands on its target.
    if (entry.mode >= 0) ::chmod(tree.path(entry.path).c_str(), static_cast<mode_t>(entry.mode));
  }
  ::chmod(tree.root().c_str(), 0755);
}

std::chrono::system_clock::time_point local_time(int hour, int minute, int second) {
  std::tm fields{};
  // tm counts years from 1900 and months from 0, so 126 and 11 mean December 2026.
  fields.tm_year = 2026 - 1900;
  fields.tm_mon = 11;
  fields.tm_mday = 15;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // -1 has mktime work out from the time zone whether daylight saving time applies.
  fields.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&fields));
}

// The C library may keep using the zone it read earlier, so tzset() has to follow each change of
// TZ, here and in the destructor.
ScopedTimeZone::ScopedTimeZone(const char* zone) {
  if (const char* current = std::getenv("TZ")) saved_ = current;
  ::setenv("TZ", zone, 1);
  ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
  if (saved_) {
    ::setenv("TZ", saved_->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

core::Json parse_json(std::string_view text) {
  std::string error;
  core::Json value = core::Json::parse(text, &error);
  // EXPECT rather than ASSERT: the failure is recorded, but the test goes on with whatever value
  // parse returned.
  EXPECT_EQ(error, "") << text.substr(0, 200);
  return value;
}

bool regex_matches(const std::string& text, const std::string& pattern) {
  return std::regex_match(text, std::regex(pattern));
}

bool regex_finds(const std::string& text, const std::string& pattern) {
  return std::regex_search(text, std::regex(pattern));
}

std::string regex_erase(const std::string& text, const std::string& pattern, bool multiline) {
  const auto flags =
      multiline ? std::regex::ECMAScript | std::regex::multiline : std::regex::ECMAScript;
  return std::regex_replace(text, std::regex(pattern, flags), "");
}

std::string with_root(std::string_view text, const std::string& root, char mark) {
  std::string out;
  // A single pass over `text`, so inserted roots are not searched again: "a@b@" with root "/t"
  // gives "a/tb/t".
  for (char c : text) {
    if (c == mark) {
      out += root;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  // A folder that can't be opened gives an empty list, the same as one with nothing in it.
  if (DIR* listing = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(listing)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
  }
  // readdir promises no order, so sorting makes the result comparable.
  std::sort(names.begin(), names.end());
  return names;
}

std::uint64_t tree_size(const std::string& path) {
  struct stat status;
  // An entry that is missing adds 0. As links are not followed, a link to a parent folder can't
  // make the recursion endless.
  if (::lstat(path.c_str(), &status) != 0) return 0;
  // A folder's own size counts as well: 4096 for the folder and 10 for a file in it give 4106.
  std::uint64_t total = static_cast<std::uint64_t>(status.st_size);
  if (S_ISDIR(status.st_mode)) {
    for (const std::string& name : names_in(path)) total += tree_size(core::join_path(path, name));
  }
  return total;
}

std::string state_file_for_home(const std::string& home) {
  std::string path;
  {
    // The inner block matters: both guards must have restored their variables before the paths are
    // expanded a second time, or this process would keep the other home's paths.
    ScopedEnv home_variable("HOME", home);
    ScopedEnv data("XDG_DATA_HOME", std::nullopt);
    core::set_up_user_paths();
    // Copied out, because the expansion after the block sets the user paths anew.
    path = core::user_paths().state_file;
  }
  core::set_up_user_paths();
  return path;
}

std::vector<std::string> state_folder_leftovers() {
  std::vector<std::string> names = names_in(core::user_paths().support_dir);
  // Compared by bare name, as names_in() returns no folders in front.
  std::erase(names, core::base_name(core::user_paths().state_file));
  std::erase(names, core::HISTORY_FILE_NAME);  // a file of its own beside it
  return names;
}

std::optional<bool> check_item_matches(const std::string& path, const core::Json& rule,
                                       std::string* error) {
  core::CompiledRule compiled(rule);
  std::u32string lowered;
  // Without a pattern the lowered name isn't needed, and name_step() gets an empty one.
  if (compiled.has_pattern()) core::lower_name(core::base_name(path), &lowered);
  core::Verdict verdict = compiled.name_step(lowered);
  // The age is checked only after the name has passed, so a name that does not match costs no
  // stat.
  if (verdict == core::Verdict::kYes && compiled.has_age()) {
    struct stat status;
    std::optional<double> time;
    // stat follows links, so a link is judged by its target's times; when it fails, age_step()
    // receives no time at all.
    if (::stat(path.c_str(), &status) == 0) time = core::entry_time(status);
    verdict = compiled.age_step(time, core::now_seconds());
  }
  // Either step can fail, so this comes after both.
  if (verdict == core::Verdict::kFailed) {
    *error = compiled.failure();
    return std::nullopt;
  }
  return verdict == core::Verdict::kYes;
}

core::JsonArray scan_records(const std::string& root, const core::Json& rules,
                             core::ScanStats* stats) {
  core::JsonArray records;
  for (const core::Match& match : core::scan_folder(root, rules, stats)) {
    records.push_back(core::match_record(match));
  }
  return records;
}

core::JsonArray records_of_table(const core::Json& table, bool measured) {
  core::JsonArray records;
  const std::string& base = table["base"].string_value();
  for (const core::Json& row : table["rows"].array_items()) {
    // Rows may be shorter than nine columns; one past the end reads as null, like an empty one.
    auto at = [&](std::size_t i) { return i < row.array_items().size() ? row[i] : core::Json(); };
    // Column 2 is an index into the table's rules, as column 3 is into its statuses, so each name
    // is stored once.
    const core::Json& rule = table["rules"][static_cast<std::size_t>(at(2).number_value())];
    core::Json record(core::JsonObject{
        {"path", at(8).is_null() ? core::Json(base + at(0).string_value()) : at(8)},
        {"name", at(0)},
        {"type", at(1).number_value() == 1 ? "folder" : "file"},
        {"rule", rule["name"]},
        {"action", rule["action"]},
        {"status", table["statuses"][static_cast<std::size_t>(at(3).number_value())]},
    });
    if (measured) {
      record.set("size", at(4));
      record.set("ageDate", at(5));
    }
    // Written even when null, unlike the reason, which is left out then.
    record.set("identity", at(6));
    if (!at(7).is_null()) record.set("reason", at(7));
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace quillmere::test

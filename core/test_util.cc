/*
 * Gives tests a throwaway folder tree, a HOME that points into one, and a way to collect what is
 * printed on standard output. Entries are named by relative paths, which path() puts below a root
 * made by mkdtemp; file() and dir() create the entry first and set its times last, through age().
 * The home guard owns such a tree and expands the user paths again after each change of HOME, on
 * the way in and on the way out. Capturing keeps its descriptors in file-wide variables, so
 * begin_capture() and end_capture() must be called in pairs, never nested.
 */
#include "core/test_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/paths.h"

namespace quillmere::test {
namespace {

namespace fs = std::filesystem;

void make_parents(const std::string& path) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
}

int captured_fd = -1;
int saved_stdout = -1;

}  // namespace

TempTree::TempTree() {
  // mkdtemp overwrites the six X's in place, so the template has to be a writable string of this
  // function's own.
  std::string base = fs::temp_directory_path().string() + "/quillmere-test-XXXXXX";
  if (mkdtemp(base.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = base;
}

TempTree::~TempTree() {
  // Give back any permissions a test took away so that everything can go.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      // The walk enters a folder only on the next increment, so the bits added here let it go
      // inside.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  ::chmod(root_.c_str(), 0700);
  // Folders that were unreadable were not walked above; retry after each pass.
  for (int pass = 0; pass < 8; ++pass) {
    fs::remove_all(root_, ec);
    if (!ec) break;
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      ::chmod(it->path().c_str(), 0700);
    }
  }
}

std::string TempTree::path(std::string_view relative) const {
  // The empty name stands for the root itself, so age("") and exists("") work on it.
  if (relative.empty()) return root_;
  return core::join_path(root_, relative);
}

void TempTree::file(std::string_view relative, double age_seconds, std::string_view content) {
  std::string p = path(relative);
  make_parents(p);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
  // Closed before age(): content still in the buffer would otherwise be written later and renew
  // the modification time.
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
  // floor, not truncation, keeps the nanoseconds positive even before 1970: -1.25 becomes -2 s and
  // 750000000 ns.
  ts.tv_sec = static_cast<time_t>(std::floor(when));
  ts.tv_nsec = static_cast<long>((when - std::floor(when)) * 1e9);
  timespec times[2] = {ts, ts};
  ::utimensat(AT_FDCWD, path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

bool TempTree::exists(std::string_view relative) const {
  // lstat looks at the link itself, so a link whose target is missing still exists.
  struct stat st {};
  return ::lstat(path(relative).c_str(), &st) == 0;
}

ScopedHome::ScopedHome() {
  if (const char* home = std::getenv("HOME")) {
    had_home_ = true;
    // Copied now, because the setenv below may invalidate the pointer getenv returned.
    saved_ = home;
  }
  ::setenv("HOME", tree_.root().c_str(), 1);
  core::set_up_user_paths();
}

ScopedHome::~ScopedHome() {
  if (had_home_) {
    ::setenv("HOME", saved_.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  core::set_up_user_paths();
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, std::string_view content) {
  make_parents(path);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string begin_capture() {
  // Text buffered so far belongs to the real output and must leave before the descriptor is
  // switched.
  std::fflush(stdout);
  char name[] = "/tmp/quillmere-stdout-XXXXXX";
  captured_fd = ::mkstemp(name);
  ::unlink(name);
  saved_stdout = ::dup(STDOUT_FILENO);
  ::dup2(captured_fd, STDOUT_FILENO);
  return {};
}

std::string end_capture() {
  // Pushes the last buffered text into the captured file while descriptor 1 still leads there.
  std::fflush(stdout);
  ::dup2(saved_stdout, STDOUT_FILENO);
  ::close(saved_stdout);
  std::string text;
  ::lseek(captured_fd, 0, SEEK_SET);
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(captured_fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  ::close(captured_fd);
  return text;
}

}  // namespace quillmere::test

#include "core/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <string_view>

#include "core/file_util.h"
#include "core/output.h"
#include "core/paths.h"
#include "core/state_file.h"
#include "core/unique_fd.h"

namespace quillmere::core {
namespace {

std::string utc_time(Clock::time_point t) {
  std::time_t seconds = Clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buffer;
}

// The whole file, from its start, whatever the descriptor's position.
bool read_from_start(int fd, const std::string& path, std::string* text, std::string* error) {
  text->clear();
  char buffer[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = system_error("read", path, errno);
      return false;
    }
    if (n == 0) return true;
    text->append(buffer, n);
    at += n;
  }
}

// The whole lines of `text` that hold an object, in order.
template <class Each>
void for_each_entry(std::string_view text, Each&& each) {
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    if (end == std::string_view::npos) break;  // torn: no line end yet
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    std::string error;
    Json entry = Json::parse(line, &error);
    if (error.empty() && entry.is_object()) each(line, std::move(entry));
  }
}

// Rewrites the history open (and locked) as `fd` with its newest entries of
// the last kHistoryDays days, at most half of kHistoryTrimBytes, so that
// trims stay rare.
bool trim(int fd, const std::string& path, std::string* error) {
  std::string text;
  if (!read_from_start(fd, path, &text, error)) return false;
  std::string cutoff = utc_time(Clock::now() - std::chrono::hours(24) * kHistoryDays);
  std::deque<std::string_view> kept;
  std::uint64_t bytes = 0;
  for_each_entry(text, [&](std::string_view line, Json entry) {
    const Json& time = entry["time"];
    if (!time.is_string() || time.string_value() < cutoff) return;
    kept.push_back(line);
    bytes += line.size() + 1;
    while (kept.size() > kHistoryEntries || bytes > kHistoryTrimBytes / 2) {
      bytes -= kept.front().size() + 1;
      kept.pop_front();
    }
  });
  std::string out;
  out.reserve(bytes);
  for (std::string_view line : kept) {
    out += line;
    out += '\n';
  }
  return write_file_atomically(path, out, error);
}

// The history as this process keeps it open between lines: opening it
// again for every line of a confirmation of thousands of entries would
// cost more than the line. A child made by fork opens its own (the lock
// belongs to the open file, which the parent's copy shares), and threads
// take turns (they share the one open file too).
struct OpenHistory {
  UniqueFd fd;
  pid_t owner = 0;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  off_t end = -1;  // where this process's last line ended, -1 if unknown
};
std::mutex history_mutex;
OpenHistory open_history;

bool names_the_open_file(const OpenHistory& open) {
  struct stat named;
  return ::stat(open.path.c_str(), &named) == 0 && named.st_dev == open.device &&
         named.st_ino == open.inode;
}

// Opens (or keeps) the history for appending and locks it, making sure the
// lock is on the file the path names now (a trim replaces it).
bool lock_open_history(const std::string& path, std::string* error) {
  OpenHistory& open = open_history;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!open.fd.valid() || open.owner != ::getpid() || open.path != path) {
      open.fd.reset();
      _ensure_state_dir_exists();
      UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
      struct stat status;
      if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
        *error = system_error(fd.valid() ? "fstat" : "open", path, errno);
        return false;
      }
      open.fd = std::move(fd);
      open.owner = ::getpid();
      open.path = path;
      open.device = status.st_dev;
      open.inode = status.st_ino;
      open.end = -1;
    }
    if (!wait_for_flock(open.fd.get(), LOCK_EX, path, error)) return false;
    if (names_the_open_file(open)) return true;
    // Replaced or removed meanwhile: open what is there now. The lock is
    // given up first, as closing would not give it up while a forked child
    // still holds a copy of the descriptor.
    ::flock(open.fd.get(), LOCK_UN);
    open.fd.reset();
  }
  *error = path + ": replaced again and again while waiting for it";
  return false;
}

// Lines written since the last sync, and when that was. A call that
// records many actions (a confirmation of thousands of entries) syncs at
// most every kSyncEvery and once at its end (sync_history), not once a line.
constexpr std::chrono::milliseconds kSyncEvery{250};
std::mutex sync_mutex;
bool unsynced = false;
std::chrono::steady_clock::time_point last_sync;

// Syncs `fd` when this process last synced the history kSyncEvery ago or
// more; otherwise leaves the line for a later sync.
bool sync_if_due(int fd, std::string* error) {
  std::lock_guard<std::mutex> lock(sync_mutex);
  auto now = std::chrono::steady_clock::now();
  if (now - last_sync < kSyncEvery) {
    unsynced = true;
    return true;
  }
  if (!full_sync(fd, error)) return false;
  unsynced = false;
  last_sync = now;
  return true;
}

bool append_line(const std::string& line, bool force_trim, std::string* error) {
  std::lock_guard<std::mutex> guard(history_mutex);
  std::string path = history_file();
  if (!lock_open_history(path, error)) return false;
  OpenHistory& open = open_history;
  // Unlocked on every way out; a trim replaces the file, so it is opened
  // afresh for the next line.
  bool replaced = false;
  struct Unlock {
    OpenHistory& open;
    bool& replaced;
    ~Unlock() {
      ::flock(open.fd.get(), LOCK_UN);
      if (replaced) open.fd.reset();
    }
  } unlock{open, replaced};
  int fd = open.fd.get();
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    *error = system_error("fstat", path, errno);
    return false;
  }
  if (!line.empty()) {
    // A line torn by a crash is ended, so that this one stands on its own.
    // The file ending where this process's last line did ends in a newline.
    std::string text;
    char last = '\n';
    if (status.st_size > 0 && status.st_size != open.end &&
        ::pread(fd, &last, 1, status.st_size - 1) != 1) {
      last = '\n';
    }
    if (last != '\n') text += '\n';
    text += line;
    text += '\n';
    open.end = -1;
    if (!write_all(fd, text, path, error) || !sync_if_due(fd, error)) return false;
    status.st_size += static_cast<off_t>(text.size());
    open.end = status.st_size;
  }
  if (force_trim || static_cast<std::uint64_t>(status.st_size) > kHistoryTrimBytes) {
    replaced = true;
    return trim(fd, path, error);
  }
  return true;
}

}  // namespace

std::string history_file() { return join_path(user_paths().support_dir, HISTORY_FILE_NAME); }

bool append_history(const Json& entry, std::string* error) {
  JsonObject line{{"time", utc_time(Clock::now())}};
  for (const auto& [key, value] : entry.object_items()) {
    if (key != "time") line.emplace_back(key, value);
  }
  return append_line(Json(std::move(line)).dump_escaping_bytes(), false, error);
}

void sync_history() {
  std::lock_guard<std::mutex> lock(sync_mutex);
  if (!unsynced) return;
  std::string path = history_file();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  std::string error;
  if (!fd.valid()) {
    error = system_error("open", path, errno);
  } else if (full_sync(fd.get(), &error)) {
    unsynced = false;
    last_sync = std::chrono::steady_clock::now();
    return;
  }
  print_line("Error recording history: " + error);
}

JsonArray read_history() {
  JsonArray entries;
  std::string path = history_file();
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return entries;
  std::string text;
  std::string error;
  if (!read_from_start(fd.get(), path, &text, &error)) {
    print_line("Error reading history: " + error);
    return entries;
  }
  for_each_entry(text, [&](std::string_view, Json entry) { entries.push_back(std::move(entry)); });
  return entries;
}

std::string new_run_id() {
  unsigned char random[6] = {};
  std::uint64_t bits = 0;
  if (::getentropy(random, sizeof random) != 0) {
    // No entropy to be had: the process and a count keep ids of one process apart.
    static std::atomic<std::uint64_t> count{0};
    bits = (static_cast<std::uint64_t>(::getpid()) << 24) ^ ++count ^
           static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  }
  for (unsigned char byte : random) bits = bits << 8 | byte;
  std::time_t seconds = Clock::to_time_t(Clock::now());
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char buffer[48];
  std::size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
  std::snprintf(buffer + n, sizeof buffer - n, "-%012llx",
                static_cast<unsigned long long>(bits & 0xffffffffffffULL));
  return buffer;
}

bool is_run_id(std::string_view text) {
  // "YYYYMMDDThhmmssZ-" and 12 lower-case hexadecimal digits.
  static constexpr std::string_view kForm = "99999999T999999Z-ffffffffffff";
  if (text.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    char c = text[i];
    bool fits = kForm[i] == '9'   ? c >= '0' && c <= '9'
                : kForm[i] == 'f' ? (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')
                                  : c == kForm[i];
    if (!fits) return false;
  }
  return true;
}

Json size_value(const std::optional<std::uint64_t>& size) {
  return size ? Json(static_cast<unsigned long long>(*size)) : Json(nullptr);
}

void record_action(const std::string& run, const std::string& folder, const std::string& path,
                   const Json& rule, const char* outcome, const Json& size,
                   const TrashedItem* trash, const std::string& reason,
                   const EntryIdentity* identity) {
  JsonObject entry{{"run", run},   {"folder", folder},   {"path", path},
                   {"rule", rule}, {"outcome", outcome}, {"size", size}};
  if (trash != nullptr) {
    JsonObject place{{"files", trash->files}, {"info", trash->info}};
    if (trash->inode != 0) {
      place.emplace_back("device", static_cast<unsigned long long>(trash->device));
      place.emplace_back("inode", static_cast<unsigned long long>(trash->inode));
    }
    entry.emplace_back("trash", std::move(place));
  }
  if (!reason.empty()) entry.emplace_back("reason", reason);
  if (identity != nullptr) entry.emplace_back("identity", identity_text(*identity));
  std::string error;
  if (!append_history(Json(std::move(entry)), &error)) {
    print_line("Error recording history: " + error);
  }
}

void record_report(const std::string& run, const std::string& folder, const Json& report) {
  std::string error;
  if (!append_history(Json(JsonObject{{"run", run}, {"folder", folder}, {"report", report}}),
                      &error)) {
    print_line("Error recording history: " + error);
  }
}

bool trim_history_for_testing(std::string* error) { return append_line("", true, error); }

}  // namespace quillmere::core

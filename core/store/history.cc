#include "core/store/history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/base/output.h"
#include "core/base/unicode.h"
#include "core/base/unique_fd.h"
#include "core/fs/file_util.h"
#include "core/fs/paths.h"
#include "core/store/state_file.h"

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

// Calls each(line) for the whole lines of the file open as `fd`, whose
// first `size` bytes are read, newest first, until each returns false. The
// file is read from its end, in blocks, and no further back than `limit`
// bytes; a last line without its line end (torn by a crash) is passed over.
// False with *error when reading fails.
template <class Each>
bool for_each_line_from_end(int fd, const std::string& path, off_t size, std::size_t limit,
                            Each&& each, std::string* error) {
  constexpr std::size_t kBlock = 1 << 16;
  const off_t floor =
      static_cast<std::uint64_t>(size) > limit ? size - static_cast<off_t>(limit) : 0;
  off_t start = size;
  // The bytes from `start` on not yet handed over: the beginning of the line
  // whose end has been read (or the torn tail of the file).
  std::string text;
  bool tail = true;  // `text` ends where the file does, not at a line end
  std::string block;
  for (;;) {
    for (std::size_t end = text.rfind('\n'); end != std::string::npos; end = text.rfind('\n')) {
      if (!tail && !each(std::string_view(text).substr(end + 1))) return true;
      tail = false;
      text.resize(end);
    }
    if (start == floor) {
      // The file's first line is whole; at the bound, what is left is a part.
      if (start == 0 && !tail && !text.empty()) each(std::string_view(text));
      return true;
    }
    // A block at least as long as what is gathered, so that a very long
    // line costs its length, not its square.
    std::size_t want = std::max(kBlock, text.size());
    off_t from = start - std::min<off_t>(static_cast<off_t>(want), start - floor);
    block.resize(static_cast<std::size_t>(start - from));
    for (std::size_t done = 0; done < block.size();) {
      ssize_t n =
          ::pread(fd, block.data() + done, block.size() - done, from + static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *error = system_error("read", path, errno);
        return false;
      }
      if (n == 0) {  // shorter than it was: read as far as it goes
        block.resize(done);
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    block += text;
    text.swap(block);
    start = from;
  }
}

// The entry a history line holds, or null for one that is not an object.
Json parse_entry(std::string_view line) {
  std::string error;
  Json entry = Json::parse(line, &error);
  if (!error.empty() || !entry.is_object()) return Json();
  return entry;
}

// Whether a history line may be a record of a move to the Trash or of a
// put back: a look at its text before parsing it.
bool may_be_trash_record(std::string_view line) {
  return line.find("trashed") != std::string_view::npos ||
         line.find("restored") != std::string_view::npos;
}

bool is_outcome(const Json& entry, const char* outcome) {
  return entry.is_object() && entry["outcome"] == Json(outcome);
}

// Calls each(line) for the whole lines of the regular file at `path`
// (never through a link), oldest first, no more than kHistoryReadLimit
// bytes of it. True when there is no file; false with *error when it cannot
// be read.
template <class Each>
bool for_each_line_of(const std::string& path, Each&& each, std::string* error) {
  bool absent = false;
  struct stat status;
  UniqueFd fd = open_regular_file(path, O_NOFOLLOW, &status, error, &absent);
  if (!fd.valid()) return absent;
  std::vector<std::string> lines;  // newest first
  if (!for_each_line_from_end(
          fd.get(), path, status.st_size, kHistoryReadLimit,
          [&](std::string_view line) {
            lines.emplace_back(line);
            return true;
          },
          error)) {
    return false;
  }
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) each(*line);
  return true;
}

// Keeps, in the file of kept records, the records of items still in the
// Trash among those it holds and `dropped` (lines a trim leaves out of the
// history, newest first): put back still needs them however old they are.
// Records whose item has left the Trash (put back, or the Trash emptied)
// are let go here.
bool keep_trash_records(const std::vector<std::string>& dropped, std::string* error) {
  const std::string path = history_kept_file();
  std::vector<std::string> candidates;
  bool absent = false;
  struct stat status;
  if (!for_each_line_of(
          path, [&](std::string_view line) { candidates.emplace_back(line); }, error)) {
    return false;
  }
  absent = ::lstat(path.c_str(), &status) != 0;
  candidates.insert(candidates.end(), dropped.rbegin(), dropped.rend());
  std::string out;
  std::vector<std::string> ids;
  for (const std::string& line : candidates) {
    Json entry = parse_entry(line);
    if (!is_outcome(entry, "trashed") || !trashed_item_present(trashed_item_of(entry))) continue;
    const Json& id = entry["id"];
    std::string key = id.is_string() ? id.string_value() : line;
    if (std::find(ids.begin(), ids.end(), key) != ids.end()) continue;
    ids.push_back(std::move(key));
    out += line;
    out += '\n';
  }
  if (out.empty() && absent) return true;
  return write_file_atomically(path, out, error);
}

// Rewrites the history open (and locked) as `fd` with its newest entries of
// the last kHistoryDays days, at most half of kHistoryTrimBytes, so that
// trims stay rare. The records of items still in the Trash that it leaves
// out go to the file of kept records first (keep_trash_records).
bool trim(int fd, const std::string& path, std::string* error) {
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    *error = system_error("fstat", path, errno);
    return false;
  }
  std::string cutoff = utc_time(Clock::now() - std::chrono::hours(24) * kHistoryDays);
  std::vector<std::string> kept;     // newest first
  std::vector<std::string> dropped;  // records of moves to the Trash left out, newest first
  std::uint64_t bytes = 0;
  bool full = false;
  bool read = for_each_line_from_end(
      fd, path, status.st_size, kHistoryReadLimit,
      [&](std::string_view line) {
        if (full && !may_be_trash_record(line)) return true;
        Json entry = parse_entry(line);
        const Json& time = entry["time"];
        if (!full && time.is_string() && time.string_value() >= cutoff) {
          if (kept.size() == kHistoryEntries || bytes + line.size() + 1 > kHistoryTrimBytes / 2) {
            full = true;
          } else {
            kept.emplace_back(line);
            bytes += line.size() + 1;
            return true;
          }
        }
        if (is_outcome(entry, "trashed")) dropped.emplace_back(line);
        return true;
      },
      error);
  if (!read || !keep_trash_records(dropped, error)) return false;
  std::string out;
  out.reserve(bytes);
  for (auto line = kept.rbegin(); line != kept.rend(); ++line) {
    out += *line;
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
// Set when a wait for the lock failed in the call under way (until its
// sync_history()): its later records try once without waiting, so that a
// lock held elsewhere costs one wait a call, not one a record.
bool lock_given_up = false;
std::size_t waits_given_up = 0;  // for tests

constexpr const char* kHistoryLocked = "the history is locked by another process";

bool names_the_open_file(const OpenHistory& open) {
  struct stat named;
  return ::stat(open.path.c_str(), &named) == 0 && named.st_dev == open.device &&
         named.st_ino == open.inode;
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

// Closes the open history, first syncing what this process appended to it
// since its last sync: once it is closed, nothing else would.
void close_open_history(OpenHistory& open) {
  if (open.fd.valid()) {
    std::lock_guard<std::mutex> lock(sync_mutex);
    std::string error;
    if (unsynced && !full_sync(open.fd.get(), &error)) {
      print_line("Error recording history: " + error);
    }
    unsynced = false;
  }
  open.fd.reset();
}

// Opens (or keeps) the history for appending and locks it, making sure the
// lock is on the file the path names now (a trim replaces it).
bool lock_open_history(const std::string& path, std::string* error) {
  OpenHistory& open = open_history;
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!open.fd.valid() || open.owner != ::getpid() || open.path != path) {
      close_open_history(open);
      _ensure_state_dir_exists();
      // Created, and appended to, only as a regular file of its own: never
      // through a link, never a FIFO that would take lines until it is full.
      struct stat status;
      UniqueFd fd =
          open_regular_file(path, O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW, &status, error);
      if (!fd.valid()) return false;
      open.fd = std::move(fd);
      open.owner = ::getpid();
      open.path = path;
      open.device = status.st_dev;
      open.inode = status.st_ino;
      open.end = -1;
    }
    LockWait locked = LockWait::kTimedOut;
    if (!lock_given_up) {
      locked = wait_for_flock(open.fd.get(), LOCK_EX, path, error);
    } else if (::flock(open.fd.get(), LOCK_EX | LOCK_NB) == 0) {
      locked = LockWait::kLocked;
    }
    if (locked == LockWait::kFailed) return false;
    if (locked == LockWait::kTimedOut) {
      if (!lock_given_up) ++waits_given_up;
      lock_given_up = true;
      *error = kHistoryLocked;
      return false;
    }
    if (names_the_open_file(open)) return true;
    // Replaced or removed meanwhile: open what is there now. The lock is
    // given up first, as closing would not give it up while a forked child
    // still holds a copy of the descriptor.
    ::flock(open.fd.get(), LOCK_UN);
    close_open_history(open);
  }
  *error = path + ": replaced again and again while waiting for it";
  return false;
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
    if (!write_all(fd, text, path, error) || !sync_if_due(fd, error)) {
      // Nothing of a line that could not be written and synced whole stays
      // (a full disk): a reader would take it for a record of what the
      // caller now undoes.
      if (::ftruncate(fd, status.st_size) != 0) {
        print_line("Error recording history: " + system_error("ftruncate", path, errno));
      }
      return false;
    }
    status.st_size += static_cast<off_t>(text.size());
    open.end = status.st_size;
  }
  if (force_trim || static_cast<std::uint64_t>(status.st_size) > kHistoryTrimBytes) {
    replaced = true;
    std::string trim_error;
    if (!trim(fd, path, &trim_error)) {
      if (line.empty()) {
        *error = std::move(trim_error);
        return false;
      }
      // The line is written: the history only stays longer until a trim
      // succeeds.
      print_line("Error trimming history: " + trim_error);
      return true;
    }
    // The lines are in the synced copy that replaced the file.
    std::lock_guard<std::mutex> lock(sync_mutex);
    unsynced = false;
    return true;
  }
  return true;
}

}  // namespace

std::string history_file() { return join_path(user_paths().support_dir, HISTORY_FILE_NAME); }

std::string history_kept_file() {
  return join_path(user_paths().support_dir, HISTORY_KEPT_FILE_NAME);
}

bool append_history(const Json& entry, std::string* error) {
  JsonObject line{{"time", utc_time(Clock::now())}};
  for (const auto& [key, value] : entry.object_items()) {
    if (key != "time") line.emplace_back(key, value);
  }
  return append_line(Json(std::move(line)).dump_escaping_bytes(), false, error);
}

void sync_history() {
  std::lock_guard<std::mutex> guard(history_mutex);
  lock_given_up = false;
  std::lock_guard<std::mutex> lock(sync_mutex);
  if (!unsynced) return;
  std::string error;
  OpenHistory& open = open_history;
  std::string path = history_file();
  // The file the lines went to, while it is open; else the file at the path
  // (closed after a trim that failed).
  UniqueFd reopened;
  int fd = open.fd.valid() ? open.fd.get() : -1;
  if (fd < 0) {
    reopened = open_regular_file(path, O_NOFOLLOW, nullptr, &error);
    fd = reopened.get();
  }
  if (fd >= 0 && full_sync(fd, &error)) {
    unsynced = false;
    last_sync = std::chrono::steady_clock::now();
    return;
  }
  print_line("Error recording history: " + error);
}

JsonArray read_history() {
  JsonArray entries;
  std::string path = history_file();
  std::string error;
  bool absent = false;
  struct stat status;
  UniqueFd fd = open_regular_file(path, O_NOFOLLOW, &status, &error, &absent);
  if (!fd.valid()) {
    if (!absent) print_line("Error reading history: " + error);
    return entries;
  }
  bool read = for_each_line_from_end(
      fd.get(), path, status.st_size, kHistoryReadLimit,
      [&](std::string_view line) {
        Json entry = parse_entry(line);
        if (entry.is_object()) entries.push_back(std::move(entry));
        return entries.size() < kHistoryEntries;
      },
      &error);
  if (!read) {
    print_line("Error reading history: " + error);
    return JsonArray{};
  }
  std::reverse(entries.begin(), entries.end());
  return entries;
}

JsonArray read_trash_history() {
  // The history first, then the kept records: a trim writes the kept
  // records before it replaces the history, so a record it moves meanwhile
  // is read at least once (twice does no harm).
  std::vector<Json> recent;
  std::string error;
  bool read = for_each_line_of(
      history_file(),
      [&](std::string_view line) {
        if (!may_be_trash_record(line)) return;
        Json entry = parse_entry(line);
        if (is_outcome(entry, "trashed") || is_outcome(entry, "restored")) {
          recent.push_back(std::move(entry));
        }
      },
      &error);
  JsonArray entries;
  if (read) {
    read = for_each_line_of(
        history_kept_file(),
        [&](std::string_view line) {
          Json entry = parse_entry(line);
          if (is_outcome(entry, "trashed")) entries.push_back(std::move(entry));
        },
        &error);
  }
  if (!read) {
    print_line("Error reading history: " + error);
    return JsonArray{};
  }
  entries.insert(entries.end(), std::make_move_iterator(recent.begin()),
                 std::make_move_iterator(recent.end()));
  return entries;
}

TrashedItem trashed_item_of(const Json& record) {
  auto text = [](const Json& value) {
    return value.is_string() ? restore_escaped_bytes(value.string_value()) : "";
  };
  auto number = [](const Json& value) {
    std::uint64_t n = 0;
    const std::string& digits = value.number_text();
    std::from_chars(digits.data(), digits.data() + digits.size(), n);
    return n;
  };
  const Json& place = record["trash"];
  TrashedItem item;
  item.files = text(place["files"]);
  item.info = text(place["info"]);
  item.device = number(place["device"]);
  item.inode = number(place["inode"]);
  if (place["identity"].is_string()) {
    if (std::optional<EntryIdentity> identity =
            identity_from_text(place["identity"].string_value())) {
      item.identity = *identity;
    }
  }
  if (record["id"].is_string()) item.record = record["id"].string_value();
  return item;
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

namespace {

JsonObject action_entry(const std::string& run, const std::string& folder, const std::string& path,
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
    if (trash->identity.stamp_kind != 0) {
      place.emplace_back("identity", identity_text(trash->identity));
    }
    entry.emplace_back("trash", std::move(place));
  }
  if (!reason.empty()) entry.emplace_back("reason", reason);
  if (identity != nullptr) entry.emplace_back("identity", identity_text(*identity));
  entry.emplace_back("id", new_run_id());
  if (trash != nullptr && !trash->record.empty() && std::string_view(outcome) == "restored") {
    entry.emplace_back("restores", trash->record);
  }
  return entry;
}

}  // namespace

bool record_action(const std::string& run, const std::string& folder, const std::string& path,
                   const Json& rule, const char* outcome, const Json& size,
                   const TrashedItem* trash, const std::string& reason,
                   const EntryIdentity* identity, std::string* error) {
  std::string why;
  if (append_history(
          Json(action_entry(run, folder, path, rule, outcome, size, trash, reason, identity)),
          &why)) {
    return true;
  }
  print_line("Error recording history: " + why);
  if (error != nullptr) *error = std::move(why);
  return false;
}

std::size_t deletion_record_bytes(const std::string& run, const std::string& folder,
                                  const std::string& path, const Json& rule,
                                  const EntryIdentity* identity) {
  // The largest size a record can hold; the time as append_history puts it.
  JsonObject line{{"time", utc_time(Clock::now())}};
  for (auto& member :
       action_entry(run, folder, path, rule, "deleted", Json(~0ULL), nullptr, "", identity)) {
    line.push_back(std::move(member));
  }
  return Json(std::move(line)).dump_escaping_bytes().size() + 2;
}

bool history_can_record(std::string* error, std::size_t room) {
  std::lock_guard<std::mutex> guard(history_mutex);
  const std::string path = history_file();
  if (!lock_open_history(path, error)) return false;
  const int fd = open_history.fd.get();
  bool fits = true;
  struct stat status;
  if (room > 0 && ::fstat(fd, &status) == 0) {
    // Room for `room` bytes, made and given back under the lock: a record
    // written next takes no more than the file held a moment ago.
    std::string blank(room, ' ');
    blank.back() = '\n';
    fits = write_all(fd, blank, path, error);
    if (::ftruncate(fd, status.st_size) != 0 && fits) {
      *error = system_error("ftruncate", path, errno);
      fits = false;
    }
  } else if (room > 0) {
    *error = system_error("fstat", path, errno);
    fits = false;
  }
  ::flock(fd, LOCK_UN);
  return fits;
}

bool record_report(const std::string& run, const std::string& folder, const Json& report) {
  std::string error;
  if (append_history(Json(JsonObject{{"run", run}, {"folder", folder}, {"report", report}}),
                     &error)) {
    return true;
  }
  print_line("Error recording history: " + error);
  return false;
}

bool trim_history_for_testing(std::string* error) { return append_line("", true, error); }

std::size_t history_lock_waits_given_up_for_testing() {
  std::lock_guard<std::mutex> guard(history_mutex);
  return waits_given_up;
}

}  // namespace quillmere::core

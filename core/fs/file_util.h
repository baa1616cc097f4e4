// Writing whole files safely: a temporary file beside the target, synced,
// then renamed over the target (or linked to it), and the folder synced, so
// that a reader sees the old content or the new one, never a part. The state
// file and the launch agent's property list are both written this way.
// Reading files Quillmere keeps: only a regular file is taken (a FIFO, a
// device, a socket or a folder in its place is refused without ever waiting
// on it), and never more than a given number of bytes.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/unique_fd.h"

namespace quillmere::core {

// What Quillmere's own files and folders are given when it makes them,
// whatever the umask: nobody else may read them.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// Temporary files left by a write that was killed are removed by a later
// write once they are this old and no live write holds them.
inline constexpr std::chrono::minutes kStaleTempAge{10};

// A temporary file ".{base}.XXXXXX" beside a target, removed when the object
// goes unless it was renamed into place (path cleared).
struct TempFile {
  UniqueFd fd;
  std::string path;

  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() { remove(); }
  void remove();
};

// Writes all of `text`; a write that makes no progress counts as a full disk.
bool write_all(int fd, std::string_view text, const std::string& path, std::string* error);

// Makes a rename or link in `dir` durable.
bool sync_folder(const std::string& dir, std::string* error);

// Writes `text` to a new temporary file beside `target` (with `mode` when
// given, else kPrivateFileMode), synced and closed. First removes
// the stale temporary files of earlier writes to `target`.
bool write_synced_temp(const std::string& target, std::string_view text, const mode_t* mode,
                       TempFile* temp, std::string* error);

// Replaces `path` by a file holding `text`, as above (with `mode` when
// given, else kPrivateFileMode). False with *error.
bool write_file_atomically(const std::string& path, std::string_view text, std::string* error,
                           const mode_t* mode = nullptr);

// Removes from `dir` the files named ".{base}.XXXXXX" (six letters or
// digits) that were last written more than kStaleTempAge ago and that no
// live write holds. Returns how many went; failures are passed over.
int remove_stale_temp_files(const std::string& dir, const std::string& base);

// Opens the folder `name` inside the folder open as `dir_fd`, never through
// a link: a link (or anything else that is not a folder) fails with ENOTDIR
// or ELOOP. -1 with errno on failure.
int open_folder_at(int dir_fd, const char* name);

// What read_file reads at most unless told otherwise.
inline constexpr std::size_t kDefaultReadLimit = std::size_t{64} << 20;
inline constexpr std::size_t kNoReadLimit = static_cast<std::size_t>(-1);

// Reads what is left of the open file `fd` into *text (appending), at most
// `limit` bytes. False with *error, e.g. "read(/a/b): Input/output error", or
// "/a/b holds more than 64 MB; it is not read" past the limit.
bool read_all(int fd, const std::string& path, std::string* text, std::string* error,
              std::size_t limit = kNoReadLimit);

// True for a regular file's status; otherwise false with *error, e.g.
// "/a/b is a FIFO, not a regular file; it is left alone".
bool check_regular_file(const std::string& path, const struct stat& status, std::string* error);

// Opens `path` with `flags` (read-only unless they say otherwise; O_CREAT
// makes a missing file with mode 0600) when it is a regular file, following a
// link unless O_NOFOLLOW is given: anything else is refused as
// check_regular_file says, before it is opened when that can be told then,
// and a FIFO is never waited on. *status (when given) gets the file's
// status. An invalid descriptor with *error on failure; *absent (when given)
// tells whether nothing was at the path.
UniqueFd open_regular_file(const std::string& path, int flags, struct stat* status,
                           std::string* error, bool* absent = nullptr);

// Opens the log at `path` for appending (open_regular_file with O_NOFOLLOW:
// never through a link, never waiting on a FIFO), made with
// kPrivateFileMode when missing. An invalid descriptor with *error.
UniqueFd open_log_file(const std::string& path, std::string* error);

// The content of the regular file at `path` (open_regular_file), at most
// `limit` bytes; nullopt with *error (*absent as above).
std::optional<std::string> read_file(const std::string& path, std::string* error,
                                     std::size_t limit = kDefaultReadLimit, bool* absent = nullptr);

// The path with every link resolved, or nullopt when it cannot be resolved
// (nothing there, a folder on the way that cannot be searched, a NUL byte).
std::optional<std::string> real_path(const std::string& path);

// `path` with the links resolved in the part of it that exists, the rest as
// written (made absolute and normal by text): a folder need not exist yet
// to be recognised.
std::string resolved_path(const std::string& path);

// Creates the folder `dir` with any missing parents, each new one with
// kPrivateFolderMode (as the XDG base directories ask of the folders they
// name). A `dir` that exists already is fine when `exist_ok`, else a failure
// ("mkdir(dir): File exists"). False with *error.
bool make_dirs(const std::string& dir, bool exist_ok, std::string* error);

}  // namespace quillmere::core

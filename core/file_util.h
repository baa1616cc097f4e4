// Writing whole files safely: a temporary file beside the target, synced,
// then renamed over the target (or linked to it), and the folder synced, so
// that a reader sees the old content or the new one, never a part. The state
// file and the launch agent's property list are both written this way.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/unique_fd.h"

namespace quillmere::core {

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
// given, else the mode a new file gets), synced and closed. First removes
// the stale temporary files of earlier writes to `target`.
bool write_synced_temp(const std::string& target, std::string_view text, const mode_t* mode,
                       TempFile* temp, std::string* error);

// Replaces `path` by a file holding `text`, as above. False with *error.
bool write_file_atomically(const std::string& path, std::string_view text, std::string* error);

// Removes from `dir` the files named ".{base}.XXXXXX" (six letters or
// digits) that were last written more than kStaleTempAge ago and that no
// live write holds. Returns how many went; failures are passed over.
int remove_stale_temp_files(const std::string& dir, const std::string& base);

// Opens the folder `name` inside the folder open as `dir_fd`, never through
// a link: a link (or anything else that is not a folder) fails with ENOTDIR
// or ELOOP. -1 with errno on failure.
int open_folder_at(int dir_fd, const char* name);

// Reads what is left of the open file `fd` into *text (appending). False
// with *error, e.g. "read(/a/b): Input/output error".
bool read_all(int fd, const std::string& path, std::string* text, std::string* error);

// The whole content of the file at `path`; nullopt with *error.
std::optional<std::string> read_file(const std::string& path, std::string* error);

// The path with every link resolved, or nullopt when it cannot be resolved
// (nothing there, a folder on the way that cannot be searched, a NUL byte).
std::optional<std::string> real_path(const std::string& path);

// `path` with the links resolved in the part of it that exists, the rest as
// written (made absolute and normal by text): a folder need not exist yet
// to be recognised.
std::string resolved_path(const std::string& path);

// Creates the folder `dir` with any missing parents. A `dir` that exists
// already is fine when `exist_ok`, else a failure ("mkdir(dir): File
// exists"). False with *error.
bool make_dirs(const std::string& dir, bool exist_ok, std::string* error);

}  // namespace quillmere::core

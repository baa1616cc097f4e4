// What differs between macOS and Linux. Shared POSIX code is in
// platform_posix.cc, the differences in platform_darwin.cc and
// platform_linux.cc; CMake picks one. No other file tests the system.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere::core {

// Seconds since the epoch, with fractions.
double modification_time(const struct stat& status);
// The creation time: the birth time on macOS; Linux records none, so the
// modification time stands in.
double creation_time(const struct stat& status);

// Forces a file's data to stable storage (F_FULLFSYNC where it exists, else
// fsync). False with *error on failure.
bool full_sync(int fd, std::string* error);

// Which mounted file system holds the entry `name` of the folder open as
// `dir_fd` (the entry itself, a link not followed; "" for that folder). Linux:
// the mount id, so that a bind mount of a folder on the same disk counts as
// another file system; macOS: the device. nullopt with errno on failure.
std::optional<std::uint64_t> mount_identity(int dir_fd, const char* name);
// The system's name as the page knows it: "macos" or "linux".
const char* platform_name();

// Remembers the running executable's path as the process was started
// (argv[0], searched on PATH when it has no "/"), made absolute and normal by
// text, and anything else needed later to follow the executable itself.
// Call once at the start of main.
void set_up_executable(const char* argv0);
// That path; without set_up_executable, the system's own idea of it.
const std::string& executable_path();

// Where the running executable's file is now: its current path when it still
// exists (it may have moved with its folder), or nullopt when it was deleted.
// macOS: a descriptor opened at start, its path and link count; Linux: the
// kernel's link to the running executable.
std::optional<std::string> running_executable_location();

}  // namespace quillmere::core

// All printing goes through here: messages are lines on standard output,
// each flushed at once (the background log is written by a process that
// never ends), and local times are formatted in one place.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace quillmere::core {

using Clock = std::chrono::system_clock;

// Makes standard output line-buffered; call once at the start of a program.
void init_output();

// Prints `line` and a line feed on standard output and flushes.
void print_line(std::string_view line);

// Prints "[{time}] " + line, {time} being `now` in local time in ISO 8601
// extended form ("2026-12-15T10:30:05.123456", no microseconds when they are
// zero, no zone). Only the background loop's own messages use this.
void print_timed_line(std::string_view line);
void print_timed_line(std::string_view line, Clock::time_point now);

// "2026-12-15T10:30:05.123456" as above.
std::string iso_local_time(Clock::time_point t);

// strftime of `t` in local time, e.g. format_local_time(t, "%Y-%m-%d %H:%M:00").
std::string format_local_time(Clock::time_point t, const char* format);

// The description of an errno value, e.g. "Permission denied".
std::string errno_text(int error_number);

// "{what}({path}): {errno text}", the house form of a failed system call.
std::string system_error(std::string_view what, std::string_view path, int error_number);

}  // namespace quillmere::core

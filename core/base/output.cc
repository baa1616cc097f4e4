/*
 * Writes flushed lines to standard output and builds the time and error strings used in messages.
 * A timed line is first joined into one string and then goes through print_line() like any other.
 * Its time comes from format_local_time(), which supplies whole seconds, with the microseconds
 * added by iso_local_time().
 */
#include "core/base/output.h"

#include <cstdio>
#include <ctime>
#include <system_error>

namespace quillmere::core {

void init_output() { std::setvbuf(stdout, nullptr, _IOLBF, 0); }

void print_line(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void print_timed_line(std::string_view line) { print_timed_line(line, Clock::now()); }

void print_timed_line(std::string_view line, Clock::time_point now) {
  std::string text = "[" + iso_local_time(now) + "] ";
  text.append(line);
  print_line(text);
}

std::string format_local_time(Clock::time_point t, const char* format) {
  std::time_t seconds = Clock::to_time_t(t);
  // to_time_t may round; floor it so that the date and the fraction agree.
  if (Clock::from_time_t(seconds) > t) --seconds;
  std::tm local{};
  localtime_r(&seconds, &local);
  char buffer[128];
  // strftime returns 0 when the result does not fit, so too long a text comes back empty.
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

std::string iso_local_time(Clock::time_point t) {
  std::string text = format_local_time(t, "%Y-%m-%dT%H:%M:%S");
  auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch());
  long long micros = since_epoch.count() % 1000000;
  // Before the epoch the remainder is negative: -1.5 s leaves -500000, which becomes 500000 to go
  // with the seconds floored to -2.
  if (micros < 0) micros += 1000000;
  if (micros != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lld", micros);
    text += fraction;
  }
  return text;
}

std::string errno_text(int error_number) { return std::generic_category().message(error_number); }

std::string system_error(std::string_view what, std::string_view path, int error_number) {
  std::string text(what);
  text += "(";
  text.append(path);
  text += "): ";
  text += errno_text(error_number);
  return text;
}

}  // namespace quillmere::core

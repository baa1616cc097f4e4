/*
 * Checks the time formatting, the printed lines and the error texts against exact strings. Tests
 * that depend on local time share a fixture that fixes the zone to UTC before each one and puts
 * the old zone back afterwards. They pass fixed time points rather than read the clock, so the
 * expected text does not change from run to run.
 */
#include "core/base/output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "core/testing/test_util.h"

namespace quillmere::core {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Sets TZ for the test's lifetime and restores it afterwards.
class OutputTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before use_zone() runs, because setenv may invalidate the pointer
    // getenv returned. An empty optional records that TZ was not set.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    use_zone("UTC");
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void use_zone(const char* zone) {
    setenv("TZ", zone, 1);
    // localtime_r need not reread TZ by itself, so the change is made to take effect here.
    tzset();
  }
  // nanos is added to secs even when secs is negative: at(-2, 500000000) is 1.5 seconds before the
  // epoch. The cast is needed where the clock's tick is coarser than a nanosecond.
  static Clock::time_point at(long long secs, long long nanos = 0) {
    return Clock::time_point(
        std::chrono::duration_cast<Clock::duration>(seconds(secs) + nanoseconds(nanos)));
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(OutputTime, IsoLocalTime) {
  struct Case {
    const char* name;
    Clock::time_point t;
    const char* text;
  };
  const long long k2026 = 1797330605;  // 2026-12-15T10:30:05Z
  const Case kCases[] = {
      {"whole second: no fraction", at(k2026), "2026-12-15T10:30:05"},
      {"six digits of microseconds", at(k2026, 123456000), "2026-12-15T10:30:05.123456"},
      {"leading zeros kept", at(k2026, 1000), "2026-12-15T10:30:05.000001"},
      {"trailing zeros kept", at(k2026, 500000000), "2026-12-15T10:30:05.500000"},
      {"nanoseconds dropped", at(k2026, 999999999), "2026-12-15T10:30:05.999999"},
      {"below a microsecond counts as zero", at(k2026, 999), "2026-12-15T10:30:05"},
      {"epoch", at(0), "1970-01-01T00:00:00"},
      {"before the epoch", at(-2, 500000000), "1969-12-31T23:59:58.500000"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(iso_local_time(c.t), c.text) << c.name;
  }
}

TEST_F(OutputTime, FollowsTheLocalZone) {
  // POSIX zone strings count hours west of UTC as positive, hence the minus sign for an eastern
  // zone.
  use_zone("XYZ-02:00");  // two hours east of UTC, no daylight saving
  EXPECT_EQ(iso_local_time(at(1797330605, 250000000)), "2026-12-15T12:30:05.250000");
  EXPECT_EQ(format_local_time(at(1797330605), "%Y-%m-%d %H:%M:00"), "2026-12-15 12:30:00");
}

TEST_F(OutputTime, FormatLocalTime) {
  struct Case {
    const char* format;
    const char* text;
  };
  const Case kCases[] = {
      {"%Y-%m-%d %H:%M:00", "2026-12-15 10:30:00"},
      {"%H:%M:%S", "10:30:05"},
      {"", ""},
  };
  // The fraction never rounds the seconds up.
  for (const Case& c : kCases) {
    EXPECT_EQ(format_local_time(at(1797330605, 999999999), c.format), c.text) << c.format;
  }
}

TEST_F(OutputTime, TimedLineHasThePrefix) {
  std::string printed =
      test::capture_stdout([&] { print_timed_line("Tick", at(1797330605, 42000)); });
  EXPECT_EQ(printed, "[2026-12-15T10:30:05.000042] Tick\n");
  printed = test::capture_stdout([] { print_line("plain"); });
  EXPECT_EQ(printed, "plain\n");
}

TEST(Output, SystemErrorText) {
  EXPECT_EQ(system_error("stat", "/a/b", ENOENT), "stat(/a/b): No such file or directory");
  EXPECT_EQ(errno_text(EACCES), "Permission denied");
}

}  // namespace
}  // namespace quillmere::core

// The clock and the one way to wait.
#pragma once

namespace quillmere::core {

// The current time in seconds since the epoch, with fractions.
double now_seconds();

// Sleeps `seconds` whole, also when a signal interrupts the sleep.
void sleep_seconds(int seconds);

}  // namespace quillmere::core

// The process's one clock for time-outs and intervals: CLOCK_MONOTONIC, which setting the date
// does not move.
#pragma once

#include <cstdint>

// Milliseconds since an arbitrary fixed point (the system's start); never goes back. Whole
// milliseconds, the nanoseconds below them cut off.
int64_t monotonic_ms();

// Whole seconds of the same clock, the fraction cut off: monotonic_ms() / 1000.
int64_t monotonic_seconds();

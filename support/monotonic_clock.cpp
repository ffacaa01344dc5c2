// The monotonic clock, read with clock_gettime.
#include "support/monotonic_clock.h"

#include <ctime>

namespace {

timespec monotonic_now()
{
    timespec now;
    // CLOCK_MONOTONIC with a valid pointer cannot fail on Linux.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

} // namespace

int64_t monotonic_ms()
{
    timespec now = monotonic_now();
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int64_t monotonic_seconds() { return int64_t(monotonic_now().tv_sec); }

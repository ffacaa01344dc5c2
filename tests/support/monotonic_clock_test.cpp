// The monotonic clock: each unit against CLOCK_MONOTONIC read around it, and never going back.
#include "support/monotonic_clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace {

// CLOCK_MONOTONIC read directly, in units of 1/`per_second` of a second, cut down.
int64_t system_clock_in(int64_t per_second)
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * per_second + now.tv_nsec / (1000000000 / per_second);
}

} // namespace

TEST(MonotonicClock, EachUnitLiesBetweenReadingsAroundItAndNeverGoesBack)
{
    struct {
        const char *name;
        int64_t (*read)();
        int64_t per_second;
    } cases[] = {
        {"monotonic_ms", monotonic_ms, 1000},
        {"monotonic_seconds", monotonic_seconds, 1},
    };
    for (const auto &c : cases) {
        int64_t last = c.read();
        for (int i = 0; i < 100000; i++) {
            int64_t before = system_clock_in(c.per_second);
            int64_t now = c.read();
            int64_t after = system_clock_in(c.per_second);
            ASSERT_LE(before, now) << c.name;
            ASSERT_LE(now, after) << c.name;
            ASSERT_GE(now, last) << c.name;
            last = now;
        }
    }
}

TEST(MonotonicClock, SecondsAreTheMillisecondsCutDown)
{
    for (int i = 0; i < 1000; i++) {
        int64_t ms_before = monotonic_ms();
        int64_t seconds = monotonic_seconds();
        int64_t ms_after = monotonic_ms();
        ASSERT_LE(ms_before / 1000, seconds);
        ASSERT_LE(seconds, ms_after / 1000);
    }
}

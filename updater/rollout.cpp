// The rollout number: kept as a release serial is kept (digits and a line feed), drawn when none.
#include "updater/rollout.h"

#include "updater/release_trust.h"

#include <cerrno>
#include <cstdint>
#include <sys/random.h>

namespace {

// A uniform number below rollout_number_range, or -1 when the random source fails.
int draw_number()
{
    // Values from the top, incomplete run of rollout_number_range are drawn again, so that
    // every number is equally likely.
    constexpr uint32_t limit = UINT32_MAX - UINT32_MAX % rollout_number_range;
    for (int attempt = 0; attempt < 100; attempt++) {
        uint32_t value = 0;
        ssize_t got = getrandom(&value, sizeof value, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got != ssize_t(sizeof value))
            return -1;
        if (value < limit)
            return int(value % rollout_number_range);
    }
    return -1;
}

} // namespace

int rollout_number_get(const char *path, int *number, rollout_number_source *source)
{
    int64_t kept = 0;
    int loaded = release_serial_load(path, &kept);
    if (loaded == 1 && kept < rollout_number_range) {
        *number = int(kept);
        *source = rollout_number_source::kept;
        return 1;
    }
    int drawn = draw_number();
    if (drawn < 0)
        return 0;
    *number = drawn;
    if (!release_serial_store(path, drawn))
        *source = rollout_number_source::drawn_not_saved;
    else
        *source = loaded == 0 ? rollout_number_source::drawn : rollout_number_source::drawn_damaged;
    return 1;
}

bool rollout_takes(int number, int percent)
{
    return number < percent * (rollout_number_range / 100);
}

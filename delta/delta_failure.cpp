// The texts of the refusal codes.
#include "delta/delta_failure.h"

#include <cstddef>
#include <zstd.h>
#include <zstd_errors.h>

const char *delta_failure_text(delta_failure failure)
{
    static const char *const texts[] = {
#define DELTA_FAILURE_TEXT(name, text) text,
        DELTA_FAILURES(DELTA_FAILURE_TEXT)
#undef DELTA_FAILURE_TEXT
    };
    size_t index = size_t(failure);
    if (index >= sizeof texts / sizeof texts[0])
        return "is damaged";
    return texts[index];
}

delta_failure delta_failure_of_zstd(size_t zstd_result)
{
    switch (ZSTD_getErrorCode(zstd_result)) {
    case ZSTD_error_frameParameter_windowTooLarge:
        return DELTA_WINDOW_TOO_LARGE;
    case ZSTD_error_memory_allocation:
        return DELTA_NO_MEMORY;
    default:
        return DELTA_DAMAGED;
    }
}

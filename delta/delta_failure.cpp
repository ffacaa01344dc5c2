// The texts of the refusal codes.
#include "delta/delta_failure.h"

#include <cstddef>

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

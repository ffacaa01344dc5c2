// Fuzzes the zstd inflater: the first byte sets the size of the pieces fed, the next two the
// expected size, the rest is the compressed input. Whatever the input, nothing past the expected
// size is written, and only a whole, checksummed frame of exactly that size is accepted.
#include "delta/zstd_inflater.h"
#include "fuzz/fuzz_input.h"
#include "support/debug_log.h"

#include <algorithm>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3)
        return 0;
    report_error_disable();
    size_t piece = size_t(data[0]) + 1;
    uint64_t expected = uint64_t(data[1]) << 8 | data[2];
    char *buffer = nullptr;
    size_t written = 0;
    FILE *out = open_memstream(&buffer, &written);
    fuzz_check(out != nullptr);
    int finished = 0;
    {
        delta_zstd_inflater inflater;
        int ok = inflater.start(out, expected);
        for (size_t at = 3; ok && at < size; at += piece)
            ok = inflater.feed(data + at, std::min(piece, size - at));
        finished = ok && inflater.finish();
        fuzz_check(finished || inflater.failure() != DELTA_NO_FAILURE);
    }
    fclose(out);
    fuzz_check(written <= expected);
    fuzz_check(!finished || written == expected);
    free(buffer);
    return 0;
}

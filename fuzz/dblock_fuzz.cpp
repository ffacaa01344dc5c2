// Reads floating-point number blocks line after line from arbitrary bytes: every call stays within
// its twelve slots, zeroes the ones it did not fill, and the reading always comes to an end.
#include "fuzz/fuzz_input.h"
#include "support/debug_log.h"
#include "support/line_reader.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    report_error_disable();
    fuzz_stream input(data, size);
    FILE *stream = input.get();
    if (!stream)
        return 0;
    // Exactly sized, so that a write past the twelfth slot is caught.
    double *values = static_cast<double *>(malloc(sizeof(double) * fget_block_max));
    for (size_t calls = 0; calls <= size + 1; calls++) {
        for (int i = 0; i < fget_block_max; i++)
            values[i] = 12345.0;
        long before = ftell(stream);
        int count = fget_dblock(stream, values);
        fuzz_check(count >= 0 && count <= fget_block_max);
        for (int i = count; i < fget_block_max; i++)
            fuzz_check(values[i] == 0.0);
        if (feof(stream))
            break;
        // Text that is no number stays in the stream: step over one byte of it.
        if (ftell(stream) == before && fgetc(stream) == EOF)
            break;
        fuzz_check(calls < size + 1); // every call consumed something
    }
    free(values);
    return 0;
}

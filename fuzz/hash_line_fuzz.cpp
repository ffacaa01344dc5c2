// Reads '#' lines one after another from arbitrary bytes and checks each against what the reader
// promises: everything up to the next '#' skipped, the rest of that line kept (at most 16383
// bytes), the line end consumed; 0 once no '#' is left.
#include "fuzz/fuzz_input.h"
#include "support/debug_log.h"
#include "support/line_reader.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    report_error_disable();
    fuzz_stream input(data, size);
    if (!input.get())
        return 0;
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    // Exactly sized, so that a write past the buffer is caught.
    char *buffer = static_cast<char *>(malloc(hash_line_buffer_size));
    size_t at = 0;
    for (;;) {
        int result = fget_hash_line(input.get(), buffer);
        size_t hash = bytes.find('#', at);
        if (hash == std::string::npos) {
            fuzz_check(result == 0);
            break;
        }
        size_t end = bytes.find_first_of("\n\r", hash + 1);
        if (end == std::string::npos)
            end = bytes.size();
        std::string expected = bytes.substr(hash + 1, end - hash - 1);
        if (expected.size() > size_t(hash_line_buffer_size - 1))
            expected.resize(hash_line_buffer_size - 1);
        at = end < bytes.size() ? end + 1 : end;
        fuzz_check(result == int(expected.size()) + 1);
        fuzz_check(std::string(buffer, size_t(result - 1)) == expected &&
                   buffer[result - 1] == '\0');
        fuzz_check(ftell(input.get()) == long(at));
    }
    free(buffer);
    return 0;
}

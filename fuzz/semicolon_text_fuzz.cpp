// Reads semicolon-ended texts one after another from arbitrary bytes and checks each against what
// the reader promises: one byte dropped, the text up to a semicolon, the end or 3999 bytes, then
// one more byte dropped.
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
    char *buffer = static_cast<char *>(malloc(semicolon_text_buffer_size));
    size_t at = 0; // where the expected reading stands
    for (;;) {
        int result = fget_semicolon_text(input.get(), buffer);
        if (at >= bytes.size()) {
            fuzz_check(result == 0);
            break;
        }
        const size_t most = semicolon_text_buffer_size - 1;
        size_t start = ++at; // the dropped byte
        while (at < bytes.size() && bytes[at] != ';' && at - start < most)
            at++;
        std::string expected = bytes.substr(start, at - start);
        if (at < bytes.size() && at - start < most)
            at++; // the semicolon
        if (at < bytes.size())
            at++; // and one more byte dropped
        fuzz_check(result == int(expected.size()) + 1);
        fuzz_check(std::string(buffer, size_t(result - 1)) == expected &&
                   buffer[result - 1] == '\0');
        fuzz_check(ftell(input.get()) == long(at));
    }
    free(buffer);
    return 0;
}

// Reads tilde-ended texts one after another from arbitrary bytes and checks each against what the
// reader promises: "~X" (an upper-case letter) and "~~" kept, any other tilde ends the text with
// the byte after it, and reading stops once more than 3989 bytes are stored.
#include "fuzz/fuzz_input.h"
#include "support/debug_log.h"
#include "support/line_reader.h"

#include <string>

namespace {

constexpr size_t stop_length = 3989;

bool continues_text(char c) { return (c >= 'A' && c <= 'Z') || c == '~'; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    report_error_disable();
    fuzz_stream input(data, size);
    if (!input.get())
        return 0;
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    // Exactly sized, so that a write past the buffer is caught.
    char *buffer = static_cast<char *>(malloc(tilde_text_buffer_size));
    size_t at = 0;
    for (;;) {
        int result = fget_tilde_text(input.get(), buffer);
        if (at >= bytes.size()) {
            fuzz_check(result == 0);
            break;
        }
        std::string expected;
        while (at < bytes.size() && expected.size() <= stop_length) {
            char c = bytes[at++];
            if (c != '~') {
                expected += c;
                continue;
            }
            if (at >= bytes.size())
                break;
            char after = bytes[at++];
            if (!continues_text(after))
                break;
            expected += c;
            expected += after;
        }
        fuzz_check(result == int(expected.size()) + 1);
        fuzz_check(expected.size() < size_t(tilde_text_buffer_size));
        fuzz_check(std::string(buffer, size_t(result - 1)) == expected &&
                   buffer[result - 1] == '\0');
        fuzz_check(ftell(input.get()) == long(at));
    }
    free(buffer);
    return 0;
}

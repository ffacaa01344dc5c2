// Feeds arbitrary bytes as a compressed manifest body, in pieces, through the fetch's data
// callback, and checks what it keeps: a count that matches the list, records with a safe name
// and a hash, nothing at all after a failure.
#include "updater/remote_manifest_fetch.h"

#include "support/debug_log.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    report_error_disable();
    // First byte: the piece size (1 to 256); second: whether the length counts as announced.
    size_t piece = size_t(data[0]) + 1;
    bool announced = data[1] & 1;
    std::vector<char> body(data + 2, data + size);

    http_fetch_remote_manifest_data fetch;
    if (!fetch.start_fetch())
        abort();
    int total = announced ? int(body.size()) : -1;
    int received = 0;
    int downloaded = 1;
    for (size_t at = 0; at < body.size(); at += piece) {
        size_t n = body.size() - at < piece ? body.size() - at : piece;
        if (!fetch.download_data_callback(body.data() + at, int(n))) {
            downloaded = 0;
            break;
        }
        received += int(n);
        fetch.download_progress_callback(received, total);
    }
    int result = fetch.finish_fetch(downloaded);

    int count = 0;
    for (manifest_record *r = fetch.first_record(); r; r = r->link) {
        if (!r->hash || !manifest_name_is_safe(r->name))
            abort();
        count++;
    }
    if (count != fetch.record_count())
        abort();
    if (result < 0 ? count != 0 : result != count)
        abort();
    report_error_enable();
    return 0;
}

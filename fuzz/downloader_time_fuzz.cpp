// Fuzz target for the downloader's time handling: the input is a server's answer spread over
// time (tests/common/clocked_socket.h plays it on a stepped clock), under one of a few sets of
// bounds. Whatever arrives when, a download must end, and no later than its bounds allow: the
// head's deadline while no head is in, and one window per window's minimum of bytes received,
// plus the window in which it failed or ended.
//
// Input: byte 0 picks the bounds and the stall limit, byte 1 whether the peer closes at the end
// of the script; then steps of a 16-bit little-endian delay in milliseconds, a length byte and
// that many bytes.
#include "fuzz_input.h"
#include "net/http_downloader.h"
#include "support/debug_log.h"
#include "tests/common/clocked_socket.h"

#include <algorithm>

namespace {

struct bounds {
    request_limits limits;
    int stall_limit_ms;
};

const bounds bound_sets[] = {
    {{}, tavi_http_downloader::default_stall_limit_ms},
    {{}, 3000},
    {{2000, 1000, 100}, tavi_http_downloader::default_stall_limit_ms},
    {{20000, 2000, 1}, 5000},
    {{500, 60000, 10240}, 1000},
};

struct received {
    long long bytes = 0;
};

int take_body(void *data, const char *, int count)
{
    static_cast<received *>(data)->bytes += count;
    return 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    log_level = 0; // failures are expected; keep the run quiet
    report_error_set_mask(~0u);
    if (size < 2)
        return 0;
    const bounds &b = bound_sets[data[0] % (sizeof bound_sets / sizeof bound_sets[0])];
    auto end =
        data[1] & 1 ? test_util::clocked_socket::closes : test_util::clocked_socket::stays_silent;
    std::vector<test_util::clocked_step> script;
    for (size_t at = 2; at + 3 <= size;) {
        int64_t delay = data[at] | data[at + 1] << 8;
        size_t length = data[at + 2];
        at += 3;
        if (length > size - at)
            length = size - at;
        script.push_back({delay, std::string(reinterpret_cast<const char *>(data + at), length)});
        at += length;
    }

    test_util::clocked_socket peer(script, end);
    received body;
    tavi_http_downloader d;
    d.clock = test_util::clocked_socket::now;
    d.limits = b.limits;
    d.stall_limit_ms = b.stall_limit_ms;
    fuzz_check(d.set_connection("127.0.0.1", 80, 0) == 1);
    d.data_callback = take_body;
    d.callback_data = &body;
    int64_t start = test_util::clocked_socket::now();
    int result = d.download("h", "/f");
    int64_t took = test_util::clocked_socket::now() - start;

    fuzz_check(result == 0 || result == 1);
    fuzz_check(took >= 0);
    fuzz_check(d.socket.state == TCP_STATE_UNCONNECTED);
    // Each window that passed brought its minimum; the last one may have ended early.
    long long windows = b.limits.window_min_bytes > 0
                            ? peer.bytes_read() / b.limits.window_min_bytes + 1
                            : took / b.limits.window_ms + 1;
    fuzz_check(took <= windows * b.limits.window_ms);
    // A peer that sends nothing and stays: the first bound to pass ends the download, exactly.
    if (peer.bytes_read() == 0 && end == test_util::clocked_socket::stays_silent)
        fuzz_check(took == std::min({b.limits.head_ms, b.limits.window_ms, b.stall_limit_ms}));
    if (result == 1)
        fuzz_check(d.problem == DOWNLOAD_NO_PROBLEM && body.bytes == d.received_bytes);
    else
        fuzz_check(d.problem != DOWNLOAD_NO_PROBLEM);
    return 0;
}

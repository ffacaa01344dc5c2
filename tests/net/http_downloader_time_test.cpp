// The downloader's time bounds with time as the input: a scripted peer and a stepped clock
// (tests/common/clocked_socket.h) play servers that trickle for minutes in an instant, under the
// downloader's own default bounds. Each row says how the download ends, its report, and at which
// moment of the clock it ended.
#include "net/http_downloader.h"

#include "tests/common/clocked_socket.h"
#include "tests/common/log_capture.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using test_util::clocked_socket;
using test_util::clocked_step;

const std::string ok_head = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n";

// Each byte of `text` as a step of its own, `every_ms` apart (the first at once).
std::vector<clocked_step> trickle(const std::string &text, int64_t every_ms)
{
    std::vector<clocked_step> steps;
    for (size_t i = 0; i < text.size(); i++)
        steps.push_back({i == 0 ? 0 : every_ms, text.substr(i, 1)});
    return steps;
}

// The head at once, then `total` body bytes in pieces of `piece` every `every_ms`.
std::vector<clocked_step> paced_body(int total, int piece, int64_t every_ms)
{
    std::vector<clocked_step> steps = {
        {0, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\n\r\n"}};
    for (int sent = 0; sent < total; sent += piece)
        steps.push_back({every_ms, std::string(size_t(std::min(piece, total - sent)), 'b')});
    return steps;
}

const char *head_late = "Error in tavi_http_downloader::download(), no answer within 10 seconds, "
                        "giving up.";
const char *too_slow = "Error in tavi_http_downloader::download(), fewer than 10240 bytes in 10 "
                       "seconds, giving up.";

struct timed_case {
    const char *name;
    std::vector<clocked_step> script;
    clocked_socket::ending end;
    int result;
    std::vector<std::string> reports;
    int64_t ends_at_ms; // clock time from the start of download()
};

std::vector<timed_case> cases()
{
    std::string body_then_trickle = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
    std::vector<clocked_step> manifest_trickle = {{0, body_then_trickle}};
    for (int i = 0; i < 100; i++)
        manifest_trickle.push_back({20000, "x"});
    std::vector<clocked_step> slow_head_then_trickle = trickle(ok_head, 200);
    for (int i = 0; i < 100; i++)
        slow_head_then_trickle.push_back({1000, "x"});
    return {
        // A server that never answers: cut at the head's deadline, not after the 30 s stall.
        {"silent", {}, clocked_socket::stays_silent, 0, {head_late}, 10000},
        // A byte every 20 s in the status line: each byte would reset a stall clock for ever.
        {"status_line_trickle",
         trickle(ok_head, 20000),
         clocked_socket::stays_silent,
         0,
         {head_late},
         10000},
        // The head at once, then a body byte every 20 s: cut where the first window ends.
        {"body_trickle", manifest_trickle, clocked_socket::stays_silent, 0, {too_slow}, 10000},
        // A head that takes 8.4 s and a body that trickles after it: the first window still ends
        // 10 s after the request began.
        {"slow_head_then_trickle",
         slow_head_then_trickle,
         clocked_socket::stays_silent,
         0,
         {too_slow},
         10000},
        // 1 MiB at 20 KiB/s: 51 s, never cut.
        {"link_20_KiB_per_s", paced_body(1 << 20, 2048, 100), clocked_socket::closes, 1, {}, 51200},
        // 100 KiB at 2 KiB/s: 50 s, never cut.
        {"link_2_KiB_per_s",
         paced_body(100 * 1024, 1024, 500),
         clocked_socket::closes,
         1,
         {},
         50000},
    };
}

int count_body(void *, const char *, int) { return 1; }

class DownloaderTime : public ::testing::TestWithParam<timed_case> {};

TEST_P(DownloaderTime, EndsWhereItsBoundsSay)
{
    const timed_case &c = GetParam();
    clocked_socket peer(c.script, c.end);
    test_util::log_capture log;
    tavi_http_downloader d;
    d.clock = clocked_socket::now;
    ASSERT_EQ(d.set_connection("127.0.0.1", 80, 0), 1);
    d.data_callback = count_body;
    int64_t start = clocked_socket::now();
    EXPECT_EQ(d.download("h", "/f"), c.result);
    EXPECT_EQ(clocked_socket::now() - start, c.ends_at_ms);
    EXPECT_EQ(log.lines(), c.reports);
    EXPECT_EQ(peer.written().rfind("GET /f HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(d.problem, c.result ? DOWNLOAD_NO_PROBLEM : DOWNLOAD_CONNECTION_LOST);
}

std::string case_name(const ::testing::TestParamInfo<timed_case> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(ClockedPeer, DownloaderTime, ::testing::ValuesIn(cases()), case_name);

} // namespace

namespace {

// The rate limit against a peer that has the whole body ready at once: only the limit's pacing
// takes time. 4 MiB at 512 KiB/s is 8 s (less the tenth of a second the bucket holds at the
// start); the floor raises a limit of 1 KiB/s to 16 KiB/s; without a limit no time passes.
TEST(DownloaderRateLimit, ReadsArePacedToTheLimit)
{
    struct rate_case {
        const char *name;
        int limit; // bytes per second
        int body;
        int64_t least_ms, most_ms;
    } cases[] = {
        {"4_MiB_at_512_KiB_per_s", 512 * 1024, 4 << 20, 7200, 8800},
        {"1_MiB_at_100_KiB_per_s", 100 * 1024, 1 << 20, 9216, 11264},
        {"below_the_floor", 1024, 160 * 1024, 9000, 11000},
        {"no_limit", 0, 4 << 20, 0, 0},
    };
    for (const rate_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<clocked_step> script = {
            {0, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(c.body) + "\r\n\r\n" +
                    std::string(size_t(c.body), 'b')}};
        clocked_socket peer(script, clocked_socket::closes);
        tavi_http_downloader d;
        d.clock = clocked_socket::now;
        d.pace_sleep = clocked_socket::sleep;
        d.rate_limit_bytes_per_s = c.limit;
        ASSERT_EQ(d.set_connection("127.0.0.1", 80, 0), 1);
        d.data_callback = count_body;
        int64_t start = clocked_socket::now();
        EXPECT_EQ(d.download("h", "/f"), 1);
        int64_t took = clocked_socket::now() - start;
        EXPECT_GE(took, c.least_ms);
        EXPECT_LE(took, c.most_ms);
        EXPECT_EQ(d.received_bytes, c.body);
    }
}

} // namespace

// A download through a link that breaks every 16 MiB: 256 MiB from the scripted server on
// loopback, which honours Range and closes each answer after 16 MiB, taken by the downloader (its
// retries resume each break) beside curl -C - --retry 10 run in a loop until the file is whole.
// Reports the body bytes the server sent and the time of each, and curl's figures over ours
// (1.0 or more: no more bytes, no slower than curl).
#include "bench/bench_server.h"
#include "net/http_downloader.h"
#include "support/debug_log.h"
#include "tests/common/scripted_server.h"

#include <csignal>
#include <sys/stat.h>

namespace {

constexpr long long file_bytes = 256ll << 20;
constexpr int break_kib = 16 * 1024;

// The server's plan: a break after every 16 MiB, fifteen times; the sixteenth answer is whole.
std::vector<std::string> broken_link()
{
    std::string plan;
    for (long long at = break_kib * 1024ll; at < file_bytes; at += break_kib * 1024ll)
        plan += (plan.empty() ? "" : ",") + std::string("break:") + std::to_string(break_kib);
    return {"--plan", plan};
}

struct result {
    double seconds;
    long long sent;
};

} // namespace

int main()
{
    bench::enter_private_network();
    signal(SIGPIPE, SIG_IGN);
    // Each break is reported; fifteen of them say nothing the figures do not.
    report_error_set_mask(REPORT_RUNTIME | REPORT_FORMAT);
    test_util::temp_dir out;
    std::string body(size_t(file_bytes), '\0');
    for (size_t i = 0; i < body.size(); i += 4096)
        body[i] = char(i / 4096);
    std::string file = out / "download";
    const int connections = int(file_bytes / (break_kib * 1024ll)) + 4;

    auto ours = [&]() -> result {
        unlink(file.c_str());
        test_util::scripted_server server("ranges", body, 0, connections, broken_link());
        double seconds = bench::timed([&] {
            tavi_http_downloader d;
            d.max_idle_retries = 5;
            if (!d.set_connection("127.0.0.1", server.port(), 0) ||
                !d.download("127.0.0.1", "/file", file.c_str()) ||
                bench::file_size(file) != file_bytes) {
                fprintf(stderr, "bench: download failed\n");
                exit(1);
            }
        });
        return {seconds, server.sent_body_bytes()};
    };
    auto curl = [&]() -> result {
        unlink(file.c_str());
        test_util::scripted_server server("ranges", body, 0, connections, broken_link());
        std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/file";
        double seconds = bench::timed([&] {
            for (int run = 0; bench::file_size(file) != file_bytes; run++) {
                if (run == connections) {
                    fprintf(stderr, "bench: curl did not finish\n");
                    exit(1);
                }
                (void)test_util::run({"curl", "-s", "-C", "-", "--retry", "10", "-o", file, url});
            }
        });
        return {seconds, server.sent_body_bytes()};
    };

    result mine = ours(), theirs = curl();
    printf("%-10s %12s %14s\n", "", "seconds", "body bytes");
    printf("%-10s %12.2f %14lld\n", "downloader", mine.seconds, mine.sent);
    printf("%-10s %12.2f %14lld\n", "curl", theirs.seconds, theirs.sent);
    printf("curl/ours: time %.2f, bytes %.3f\n", theirs.seconds / mine.seconds,
           double(theirs.sent) / double(mine.sent));
    return 0;
}

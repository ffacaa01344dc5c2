// The downloader beside curl: 64 MiB and 1 GiB from nginx on loopback into a file, the two
// interleaved round by round, and which of them goes first alternating too, so that neither
// always meets the cache the other left. Reports the medians and curl's time over ours (1.0 or
// more: at least as fast as curl).
#include "bench/bench_server.h"
#include "net/http_downloader.h"
#include "support/debug_log.h"

#include <csignal>
#include <sys/stat.h>

namespace {

} // namespace

int main()
{
    bench::enter_private_network();
    signal(SIGPIPE, SIG_IGN);
    test_util::temp_dir www, out;
    struct size_case {
        const char *name;
        long long bytes;
        int rounds;
    } cases[] = {{"64MiB", 64ll << 20, 9}, {"1GiB", 1ll << 30, 5}};
    for (const auto &c : cases)
        bench::write_big_file(www / c.name, c.bytes);
    test_util::nginx_server nginx(www.path());
    bench::start(nginx);
    std::string file = out / "download";

    printf("%-8s %12s %12s %8s\n", "size", "downloader", "curl", "curl/ours");
    for (const auto &c : cases) {
        std::string path = std::string("/") + c.name;
        std::string url = "http://127.0.0.1/" + std::string(c.name);
        auto run_ours = [&] {
            return bench::timed([&] {
                tavi_http_downloader d;
                if (!d.set_connection("127.0.0.1", 80, 0) ||
                    !d.download("127.0.0.1", path.c_str(), file.c_str()) ||
                    bench::file_size(file) != c.bytes) {
                    fprintf(stderr, "bench: download failed\n");
                    exit(1);
                }
            });
        };
        auto run_curl = [&] {
            return bench::timed([&] {
                test_util::run_result r = test_util::run({"curl", "-s", "-o", file, url});
                if (r.status != 0 || bench::file_size(file) != c.bytes) {
                    fprintf(stderr, "bench: curl failed: %s\n", r.err.c_str());
                    exit(1);
                }
            });
        };
        std::vector<double> ours, curl;
        for (int round = 0; round < c.rounds; round++) {
            if (round % 2 == 0) {
                ours.push_back(run_ours());
                curl.push_back(run_curl());
            } else {
                curl.push_back(run_curl());
                ours.push_back(run_ours());
            }
        }
        double o = bench::median(ours), k = bench::median(curl);
        printf("%-8s %10.3f s %10.3f s %8.2f\n", c.name, o, k, k / o);
    }
    return 0;
}

// The remote manifest fetch beside `curl -s URL | gzip -dc > /dev/null`: a gzip -9 manifest of
// 1,000,000 lines from nginx on loopback, fetched, inflated and parsed, the two interleaved.
// Reports the medians, the pipeline's time over ours (1.0 or more: at least as fast), and the
// fetch's peak memory growth beside the heap its records hold.
#include "bench/bench_server.h"
#include "support/debug_log.h"
#include "tests/common/forked_call.h"
#include "tests/common/manifest_header.h"
#include "updater/remote_manifest_fetch.h"
#include "tests/common/site_url.h"

#include <csignal>
#include <cstring>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char *host = "updates.bench.example";
constexpr int records = 1000000;

struct fetch_result {
    double seconds;
    long rss_growth_kib;  // peak resident set during the fetch, over the start
    long heap_in_use_kib; // what the records hold on the heap afterwards
    int count;
};

// One fetch in a fresh child process, so that each round starts from the same memory.
fetch_result fetch_in_child()
{
    test_util::forked_result child = test_util::run_forked([] {
        fetch_result r{};
        long before_rss = bench::current_rss_kib();
        size_t before_heap = mallinfo2().uordblks;
        http_fetch_remote_manifest_data fetch;
        r.seconds = bench::timed([&] {
            r.count =
                fetch.fetch(test_util::site_url(host, ""), "/downloads/pelter_v3/manifest.gz");
        });
        r.rss_growth_kib = bench::peak_rss_kib() - before_rss;
        r.heap_in_use_kib = long((mallinfo2().uordblks - before_heap) / 1024);
        return std::string(reinterpret_cast<const char *>(&r), sizeof r);
    });
    fetch_result r{};
    if (child.status != 0 || child.output.size() != sizeof r)
        r.count = -1;
    else
        memcpy(&r, child.output.data(), sizeof r);
    return r;
}

} // namespace

int main()
{
    bench::enter_private_network({host});
    signal(SIGPIPE, SIG_IGN);
    report_error_disable();
    test_util::temp_dir www;
    std::string folder = www.path() + "/downloads/pelter_v3";
    test_util::run({"mkdir", "-p", folder});
    {
        std::string text = folder + "/manifest";
        FILE *f = fopen(text.c_str(), "w");
        fputs(test_util::manifest_header.c_str(), f);
        unsigned state = 7;
        for (int i = 0; i < records; i++) {
            unsigned h[8];
            for (auto &w : h)
                w = state = state * 1664525u + 1013904223u;
            fprintf(f, "%08x%08x%08x%08x%08x%08x%08x%08x %10d data/pack_%07d.bin\n", h[0], h[1],
                    h[2], h[3], h[4], h[5], h[6], h[7], int(state % 100000000u), i);
        }
        fclose(f);
        if (test_util::run({"gzip", "-9", "-n", text}, {}).status != 0)
            exit(2);
        rename((text + ".gz").c_str(), (folder + "/manifest.gz").c_str());
    }
    test_util::nginx_server nginx(www.path());
    bench::start(nginx);
    std::string url = std::string("http://127.0.0.1/downloads/pelter_v3/manifest.gz");

    std::vector<double> ours, pipeline;
    fetch_result last{};
    for (int round = 0; round < 5; round++) {
        last = fetch_in_child();
        if (last.count != records) {
            fprintf(stderr, "bench: fetch gave %d records\n", last.count);
            return 1;
        }
        ours.push_back(last.seconds);
        pipeline.push_back(bench::timed([&] {
            if (test_util::run({"sh", "-c", "curl -s " + url + " | gzip -dc > /dev/null"}).status !=
                0)
                exit(1);
        }));
    }
    double o = bench::median(ours), p = bench::median(pipeline);
    printf("1,000,000-line manifest: fetch %.3f s, curl | gzip -dc %.3f s, ratio %.2f\n", o, p,
           p / o);
    printf("fetch memory: peak growth %ld KiB, records on the heap %ld KiB, ratio %.2f\n",
           last.rss_growth_kib, last.heap_in_use_kib,
           double(last.rss_growth_kib) / double(last.heap_in_use_kib));
    return 0;
}

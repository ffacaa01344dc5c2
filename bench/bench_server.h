// What the network benchmarks share: a private network namespace with nginx on 127.0.0.1:80, big
// files made quickly, a clock, the median of a few timed rounds, and the process's memory.
#pragma once

#include "tests/common/nginx_server.h"
#include "tests/common/private_network.h"
#include "tests/common/test_util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace bench {

using test_util::now_seconds;

inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The process's peak resident set so far, and its resident set now, in KiB.
inline long peak_rss_kib()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

inline long current_rss_kib()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Seconds `work` takes.
template <class F> double timed(F work)
{
    double start = now_seconds();
    work();
    return now_seconds() - start;
}

// Enters a private network namespace (root only) so that nginx may listen on port 80 and the
// names in `hosts` lead to it; exits with a message when that is not possible.
inline void enter_private_network(const std::vector<std::string> &hosts = {})
{
    std::string error = test_util::enter_private_network();
    if (error.empty())
        error = test_util::map_names_to_loopback(hosts);
    if (!error.empty()) {
        fprintf(stderr, "bench: needs root for a private network namespace: %s\n", error.c_str());
        exit(2);
    }
}

// Writes `bytes` bytes of incompressible data to `path`: one random MiB, repeated with a
// counter so that no two MiB are equal.
inline void write_big_file(const std::string &path, long long bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) {
        perror(path.c_str());
        exit(2);
    }
    std::vector<unsigned char> block(1 << 20);
    unsigned state = 12345;
    for (auto &b : block) {
        state = state * 1103515245u + 12345u;
        b = static_cast<unsigned char>(state >> 16);
    }
    for (long long done = 0, n = 0; done < bytes; n++) {
        block[0] = static_cast<unsigned char>(n);
        block[1] = static_cast<unsigned char>(n >> 8);
        size_t size = static_cast<size_t>(std::min<long long>(bytes - done, block.size()));
        if (fwrite(block.data(), 1, size, f) != size) {
            perror(path.c_str());
            exit(2);
        }
        done += static_cast<long long>(size);
    }
    fclose(f);
}

// nginx serving `root` on 127.0.0.1:80, or exit.
inline void start(test_util::nginx_server &server)
{
    std::string error = server.start();
    if (!error.empty()) {
        fprintf(stderr, "bench: %s\n", error.c_str());
        exit(2);
    }
}

} // namespace bench

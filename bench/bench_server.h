// What the network benchmarks share: a private network namespace with nginx on 127.0.0.1:80, big
// files made quickly, a clock, the median of a few timed rounds, and the process's memory.
#pragma once

#include "tests/common/nginx_server.h"
#include "tests/common/private_network.h"
#include "tests/common/test_util.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// The size of a file, or -1 when there is none.
inline long long file_size(const std::string &path)
{
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_size : -1;
}

// Whether two files hold the same bytes.
inline bool same_file(const std::string &a, const std::string &b)
{
    return test_util::run({"cmp", "-s", a, b}).status == 0;
}

// The one-minute load average now.
inline double load_average()
{
    double load[3] = {};
    getloadavg(load, 3);
    return load[0];
}

// The sizes of a pair of releases.
struct pair_sizes {
    long long old_size, new_size;
};

// The heading of a run over a pair of releases: their sizes, the rounds and the load average at
// the start. Ends the benchmark, saying how to fetch them, when either file is missing.
inline pair_sizes announce_pair(const std::string &label, const std::string &old_path,
                                const std::string &new_path, int rounds)
{
    long long old_size = file_size(old_path), new_size = file_size(new_path);
    if (old_size < 0 || new_size < 0) {
        fprintf(stderr, "bench: %s or %s is missing: run ./scripts/delta-data --bench\n",
                old_path.c_str(), new_path.c_str());
        exit(2);
    }
    printf("\n%s: %lld -> %lld bytes, %d round(s), load average at start %.2f\n", label.c_str(),
           old_size, new_size, rounds, load_average());
    fflush(stdout);
    return {old_size, new_size};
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

// A child process as a benchmark measures it: wall time to its exit, peak resident memory (its
// waited-for children included, from wait4), and with `watch`, the seconds until that file existed.
struct measured {
    double seconds = 0;
    double peak_mib = 0;
    double cpu_seconds = 0; // user + system time of the child, all its threads
    double in_place = -1;
    bool ok = false; // it exited with status 0
};
struct child_options {
    std::vector<std::string> env; // "NAME=value" added to the environment
    std::string cwd;
    std::string watch;       // a file looked for every 2 ms while the child runs
    bool quiet = false;      // its standard error discarded too (its output always is)
    bool any_status = false; // a status other than 0 is not reported
};

// Runs argv as a child process; says so on standard error when it does not exit with 0 (unless
// `any_status`).
inline measured run_child(const std::vector<std::string> &argv, const child_options &options = {})
{
    std::vector<char *> args;
    for (const auto &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    double start = now_seconds();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        if (options.quiet)
            dup2(null, 2);
        for (const auto &e : options.env)
            putenv(const_cast<char *>(e.c_str()));
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    measured m;
    while (wait4(pid, &status, options.watch.empty() ? 0 : WNOHANG, &usage) == 0) {
        if (m.in_place < 0 && access(options.watch.c_str(), F_OK) == 0)
            m.in_place = now_seconds() - start;
        usleep(2000);
    }
    m.seconds = now_seconds() - start;
    m.peak_mib = usage.ru_maxrss / 1024.0;
    m.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (!m.ok && !options.any_status)
        fprintf(stderr, "bench: %s failed (status %d)\n", argv[0].c_str(), status);
    return m;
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

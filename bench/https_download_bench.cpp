// The downloader over HTTPS beside curl: 1 GiB from nginx on loopback into a file, verified
// against an authority the bench makes, nginx offering one protocol and one cipher so that both
// clients use the same. The two are interleaved round by round, which of them goes first
// alternating too. Reports the medians and curl's time over ours (1.0 or more: at least as fast
// as curl).
#include "bench/bench_server.h"
#include "net/http_downloader.h"
#include "net/http_url.h"
#include "support/debug_log.h"
#include "tests/common/ssl_peer.h"

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

const std::string host = "bench.morvelle.example";
// TLS 1.3 with AES-128-GCM: what a current CDN and both clients choose first.
const char *protocol = "TLSv1.3";
const char *cipher = "TLS_AES_128_GCM_SHA256";

// Processor seconds (user and system) of this process, or of its waited-for children.
double cpu_seconds(int who)
{
    struct rusage usage;
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 5;
    bench::enter_private_network({host});
    signal(SIGPIPE, SIG_IGN);
    test_util::temp_dir www, out, keys;
    if (!test_util::make_certificate_authority(keys.path(), "ca", "Bench CA") ||
        !test_util::issue_certificate(keys.path(), "server", "ca", "DNS:" + host, 2)) {
        fprintf(stderr, "bench: openssl could not make the certificates\n");
        return 2;
    }
    // The verifying context reads the trust store named here at its first use.
    setenv("SSL_CERT_FILE", (keys / "ca.crt").c_str(), 1);
    setenv("SSL_CERT_DIR", keys.path().c_str(), 1);
    const long long bytes = 1ll << 30;
    bench::write_big_file(www / "1GiB", bytes);
    std::string tls = "    listen 127.0.0.1:443 ssl;\n"
                      "    ssl_certificate " +
                      (keys / "server.crt") +
                      ";\n"
                      "    ssl_certificate_key " +
                      (keys / "server.key") +
                      ";\n"
                      "    ssl_protocols " +
                      protocol +
                      ";\n"
                      "    ssl_conf_command Ciphersuites " +
                      cipher +
                      ";\n"
                      "    add_header X-Tls \"$ssl_protocol $ssl_cipher\";\n";
    test_util::nginx_server nginx(www.path(), 80, tls);
    bench::start(nginx);
    std::string file = out / "download";
    std::string url_text = "https://" + host + "/1GiB";
    http_url url;
    if (!http_url_parse(url_text.c_str(), &url, nullptr))
        return 2;

    // What curl and nginx agreed on.
    test_util::run_result head = test_util::run(
        {"curl", "-s", "-I", "--cacert", keys / "ca.crt", "--tls13-ciphers", cipher, url_text});
    size_t at = head.out.find("X-Tls: ");
    printf("TLS: %s\n", at == std::string::npos
                            ? "(not seen)"
                            : head.out.substr(at + 7, head.out.find('\r', at) - at - 7).c_str());

    // The processor time of the last run of each.
    double ours_cpu = 0, curl_cpu = 0;
    auto run_ours = [&] {
        double before = cpu_seconds(RUSAGE_SELF);
        return bench::timed([&] {
            tavi_http_downloader d;
            if (!d.set_connection(url) || !d.download(url.host_header, url.path, file.c_str()) ||
                bench::file_size(file) != bytes) {
                fprintf(stderr, "bench: download failed\n");
                exit(1);
            }
            ours_cpu = cpu_seconds(RUSAGE_SELF) - before;
        });
    };
    auto run_curl = [&] {
        double before = cpu_seconds(RUSAGE_CHILDREN);
        return bench::timed([&] {
            test_util::run_result r =
                test_util::run({"curl", "-s", "--cacert", keys / "ca.crt", "--tlsv1.3",
                                "--tls13-ciphers", cipher, "-o", file, url_text});
            if (r.status != 0 || bench::file_size(file) != bytes) {
                fprintf(stderr, "bench: curl failed: %s\n", r.err.c_str());
                exit(1);
            }
            curl_cpu = cpu_seconds(RUSAGE_CHILDREN) - before;
        });
    };
    std::vector<double> ours, curl, ratios, ours_cpus, curl_cpus;
    printf("%-6s %12s %12s %10s %22s\n", "round", "downloader", "curl", "curl/ours",
           "processor: ours, curl");
    for (int round = 0; round < rounds; round++) {
        double o, k;
        if (round % 2 == 0) {
            o = run_ours();
            k = run_curl();
        } else {
            k = run_curl();
            o = run_ours();
        }
        ours.push_back(o);
        curl.push_back(k);
        ratios.push_back(k / o);
        ours_cpus.push_back(ours_cpu);
        curl_cpus.push_back(curl_cpu);
        printf("%-6d %10.3f s %10.3f s %10.2f %10.3f s %8.3f s\n", round + 1, o, k, k / o, ours_cpu,
               curl_cpu);
    }
    double o = bench::median(ours), k = bench::median(curl);
    printf("median %10.3f s %10.3f s %10.2f (%.0f MB/s against %.0f MB/s; median of the round "
           "ratios %.2f)\n",
           o, k, k / o, bytes / o / 1e6, bytes / k / 1e6, bench::median(ratios));
    printf("processor time, medians: ours %.3f s, curl %.3f s\n", bench::median(ours_cpus),
           bench::median(curl_cpus));
    return 0;
}

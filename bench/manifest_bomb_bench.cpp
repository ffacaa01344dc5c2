// Two 1 MB gzip bombs fed to the remote manifest fetch: one that inflates to millions of valid
// records, one to many more short ones. Each is fetched in a fresh child process; reports the
// result, the time, the peak memory growth and the inflated bytes. The bound on the manifest
// must keep both far below the unbounded figures (hundreds of MiB, seconds to a minute).
#include "bench/bench_server.h"
#include "support/debug_log.h"
#include "tests/common/forked_call.h"
#include "updater/remote_manifest_fetch.h"

#include <cstring>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

namespace {

constexpr size_t bomb_size = 1000000;

// gzip of `line` repeated until the compressed bytes reach about `size`; *lines counts them.
std::string bomb(const std::string &line, size_t size, long long *lines)
{
    z_stream stream = {};
    if (deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        exit(2);
    std::string block;
    while (block.size() < (1 << 20))
        block += line;
    std::string out;
    unsigned char buffer[1 << 16];
    *lines = 0;
    int result = Z_OK;
    while (result != Z_STREAM_END) {
        bool last = out.size() >= size;
        if (!last) {
            stream.next_in = reinterpret_cast<Bytef *>(&block[0]);
            stream.avail_in = uInt(block.size());
            *lines += (long long)(block.size() / line.size());
        }
        do {
            stream.next_out = buffer;
            stream.avail_out = sizeof buffer;
            result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
            out.append(reinterpret_cast<char *>(buffer), sizeof buffer - stream.avail_out);
        } while (stream.avail_in > 0 || stream.avail_out == 0);
    }
    deflateEnd(&stream);
    return out;
}

struct bomb_result {
    double seconds;
    long rss_growth_kib;
    int result;
};

// The body fed to the fetch's steps in 16 KiB blocks, as the downloader would hand them over.
bomb_result fetch_in_child(const std::string &body)
{
    test_util::forked_result child = test_util::run_forked(
        [&] {
            report_error_disable();
            bomb_result r{};
            long before = bench::current_rss_kib();
            r.seconds = bench::timed([&] {
                http_fetch_remote_manifest_data fetch;
                if (!fetch.start_fetch())
                    exit(2);
                int ok = 1;
                for (size_t at = 0; ok && at < body.size(); at += 16384) {
                    int length = int(body.size() - at < 16384 ? body.size() - at : 16384);
                    ok = fetch.download_data_callback(body.data() + at, length);
                }
                r.result = fetch.finish_fetch(ok);
            });
            r.rss_growth_kib = bench::peak_rss_kib() - before;
            return std::string(reinterpret_cast<const char *>(&r), sizeof r);
        },
        600);
    bomb_result r{};
    if (child.status != 0 || child.output.size() != sizeof r)
        r.result = -2;
    else
        memcpy(&r, child.output.data(), sizeof r);
    return r;
}

} // namespace

int main()
{
    std::string hash(64, 'a');
    std::string valid = hash + " " + "     12345 " + "data/client_1.bin\n";
    std::string shortline = "0123456789 1 a\n";
    const struct {
        const char *what;
        std::string line;
    } bombs[] = {{"valid records", valid}, {"short records", shortline}};
    for (const auto &b : bombs) {
        long long lines = 0;
        std::string body = bomb(b.line, bomb_size, &lines);
        bomb_result r = fetch_in_child(body);
        printf("%s: %zu-byte gzip of %lld lines (%.0f MiB inflated): fetch gave %d in %.2f s, "
               "peak memory growth %ld MiB\n",
               b.what, body.size(), lines, double(lines) * double(b.line.size()) / (1 << 20),
               r.result, r.seconds, r.rss_growth_kib / 1024);
    }
    return 0;
}

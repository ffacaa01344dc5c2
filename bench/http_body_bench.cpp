// Response body bytes through the HTTP processor in 8 KiB blocks, beside memcpy of the same
// blocks, interleaved in one run. The body callback copies each run into a sink as an owner
// writing a file would, so the processor's own cost is what the ratio shows above 1.
#include "net/http_data_processor.h"
#include "support/debug_log.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int block_size = 8192;
using clock_type = std::chrono::steady_clock;

struct sink {
    char buffer[block_size];
    long bytes = 0;
};

int take_body(tavi_http_data_processor_oline *, void *user_data, const char *bytes, int count)
{
    sink &s = *static_cast<sink *>(user_data);
    memcpy(s.buffer, bytes, size_t(count));
    benchmark::DoNotOptimize(s.buffer);
    s.bytes += count;
    return 1;
}

int done(tavi_http_data_processor_oline *, void *) { return 1; }

// The wire bytes of one response: the head, then the body either by length or in chunks of
// `chunk` bytes.
std::string response(const std::string &body, bool chunked, size_t chunk)
{
    std::string wire = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n";
    if (!chunked) {
        wire += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        return wire;
    }
    wire += "Transfer-Encoding: chunked\r\n\r\n";
    char size_line[32];
    for (size_t at = 0; at < body.size(); at += chunk) {
        size_t n = std::min(chunk, body.size() - at);
        snprintf(size_line, sizeof size_line, "%zx\r\n", n);
        wire += size_line + body.substr(at, n) + "\r\n";
    }
    return wire + "0\r\n\r\n";
}

// Seconds to feed `wire` after its head, in blocks, to a client processor.
double processor_pass(const std::string &wire, size_t head, sink &s)
{
    tavi_http_data_processor_oline p;
    p.user_data = &s;
    p.message_received_callback = done;
    p.message_complete_callback = done;
    p.content_data_received_callback = take_body;
    if (!p.start_http_GET("h", "/") || p.process_all_data(wire.data(), int(head)) != 1)
        abort();
    auto start = clock_type::now();
    for (size_t at = head; at < wire.size(); at += block_size) {
        int n = int(std::min(size_t(block_size), wire.size() - at));
        if (p.process_all_data(wire.data() + at, n) != 1)
            abort();
    }
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Seconds to memcpy the same blocks into the same sink.
double memcpy_pass(const std::string &wire, size_t head, sink &s)
{
    auto start = clock_type::now();
    for (size_t at = head; at < wire.size(); at += block_size) {
        size_t n = std::min(size_t(block_size), wire.size() - at);
        memcpy(s.buffer, wire.data() + at, n);
        benchmark::DoNotOptimize(s.buffer);
        s.bytes += long(n);
    }
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// range(0): body MiB; range(1): 1 for a chunked body (8000-byte chunks, so that size lines fall
// anywhere in the blocks).
void BM_body_beside_memcpy(benchmark::State &state)
{
    report_error_disable();
    std::string body(size_t(state.range(0)) << 20, '\0');
    for (size_t i = 0; i < body.size(); i++)
        body[i] = char(i * 131 + (i >> 9));
    bool chunked = state.range(1) != 0;
    std::string wire = response(body, chunked, 8000);
    size_t head = wire.find("\r\n\r\n") + 4;
    sink s;
    std::vector<double> processor_times, memcpy_times, ratios;
    bool processor_first = true;
    for (auto _ : state) {
        double p_time, m_time;
        if (processor_first) {
            p_time = processor_pass(wire, head, s);
            m_time = memcpy_pass(wire, head, s);
        } else {
            m_time = memcpy_pass(wire, head, s);
            p_time = processor_pass(wire, head, s);
        }
        processor_first = !processor_first;
        processor_times.push_back(p_time);
        memcpy_times.push_back(m_time);
        ratios.push_back(p_time / m_time);
    }
    double wire_gb = double(wire.size() - head) / 1e9;
    state.counters["processor_GBps"] = wire_gb / median(processor_times);
    state.counters["memcpy_GBps"] = wire_gb / median(memcpy_times);
    state.counters["ratio"] = median(ratios);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

} // namespace

BENCHMARK(BM_body_beside_memcpy)
    ->ArgsProduct({{1, 64}, {0, 1}})
    ->ArgNames({"MiB", "chunked"})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2);

BENCHMARK_MAIN();

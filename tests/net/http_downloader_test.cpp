// The downloader against real servers on loopback, each test in a private network namespace:
// nginx (length, chunked and close-delimited bodies), python's http.server, and a scripted server
// that misbehaves on cue, one case per row (a few rows add a fault on this side: a failing socket
// write, a digest that refuses bytes).
#include "net/http_downloader.h"

#include "net/sha256_digest.h"
#include "tests/common/log_capture.h"
#include "tests/common/nginx_server.h"
#include "tests/common/private_network.h"
#include "tests/common/scripted_server.h"
#include "tests/common/socket_faults.h"
#include "tests/common/test_util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using test_util::file_exists;
using test_util::read_file;
using test_util::write_file;

// Deterministic bytes from a seeded mt19937, so the scripted server and the test build the same
// body from the same seed and size. Each byte is the generator's low 8 bits, so every byte value,
// including zero, can appear.
std::string random_bytes(size_t count, unsigned seed)
{
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (auto &b : bytes)
        b = char(random() & 0xFF);
    return bytes;
}

// The state that the progress and data callbacks share through the downloader's callback_data
// pointer. aim and run_row point that pointer at one transfer, which then outlives the download.
struct transfer {
    // One (received, total) pair per progress call, in call order, for progress_covers to check.
    std::vector<std::pair<int, int>> progress;
    std::string body; // data-callback mode
    // Returned by collect_body after every block. 1 lets the transfer go on;
    // DataCallbackSayingNoAbortsTheTransfer sets 0 to make the download stop and fail.
    int callback_result = 1;
};

// The void pointer is whatever callback_data holds, and every test in this file sets it to a
// transfer, so the cast holds.
void record_progress(void *data, int received, int total)
{
    static_cast<transfer *>(data)->progress.emplace_back(received, total);
}

// Masks report categories (report_error_set_mask) for its lifetime.
class report_mask {
public:
    // The destructor sets the mask to 0 rather than restoring an earlier one. Two report_mask
    // objects alive at once would therefore leave nothing masked when the inner one ends.
    explicit report_mask(uint32_t categories) { report_error_set_mask(categories); }
    ~report_mask() { report_error_set_mask(0); }
    // Copying is deleted so that only one destructor clears the mask.
    report_mask(const report_mask &) = delete;
    report_mask &operator=(const report_mask &) = delete;
};

// Appends exactly count bytes, so zero bytes inside a body are kept.
int collect_body(void *data, const char *bytes, int count)
{
    auto *t = static_cast<transfer *>(data);
    t->body.append(bytes, size_t(count));
    return t->callback_result;
}

class HttpDownloader : public ::testing::Test {
protected:
    // Each test gets its own network namespace, so fixed ports such as 80, 8000, 1 and 9 on
    // loopback are free and nothing else listens on them.
    void SetUp() override
    {
        std::string error = test_util::enter_private_network();
        ASSERT_EQ(error, "");
        // With SIGPIPE ignored, a write to a socket the peer has closed returns an error to the
        // downloader instead of killing the test process.
        signal(SIGPIPE, SIG_IGN);
    }

    // A downloader aimed at 127.0.0.1:`port` that records its progress calls in `t`.
    static void aim(tavi_http_downloader &d, int port, transfer &t)
    {
        // A fatal assertion inside this helper returns only from aim, not from the calling test.
        ASSERT_EQ(d.set_connection("127.0.0.1", port, 0), 1);
        d.progress_callback = record_progress;
        d.callback_data = &t;
    }

    // A fresh directory for each test; `dir_ / name` yields the path string that destination files
    // are made from.
    test_util::temp_dir dir_;
};

// Progress calls of a whole body of `size` bytes announced as `total`: (0, total) first, then
// rising counts ending at (size, total).
::testing::AssertionResult progress_covers(const std::vector<std::pair<int, int>> &calls, int size,
                                           int total)
{
    // Any real body produces at least the opening (0, total) call and a closing one, so fewer than
    // two calls already fails.
    if (calls.size() < 2)
        return ::testing::AssertionFailure() << calls.size() << " progress calls";
    // For a 20000-byte body sent with a length, this needs (0, 20000) first and (20000, 20000)
    // last. For a chunked body the same checks use total -1.
    if (calls.front() != std::make_pair(0, total) || calls.back() != std::make_pair(size, total))
        return ::testing::AssertionFailure()
               << "first (" << calls.front().first << ", " << calls.front().second << "), last ("
               << calls.back().first << ", " << calls.back().second << ")";
    // Each count must be strictly greater than the one before it, so a repeated count fails. Every
    // call must also carry the same total.
    for (size_t i = 1; i < calls.size(); i++)
        if (calls[i].first <= calls[i - 1].first || calls[i].second != total)
            return ::testing::AssertionFailure() << "call " << i << " does not rise";
    return ::testing::AssertionSuccess();
}

// ---- the scripted server, one row per misbehaviour --------------------------------------------

// What a row leaves in the destination file, which held "old contents" before.
// file_prefix: the body's first bytes, no more than the row's expected size.
enum file_state { file_untouched, file_is_body, file_absent, file_empty, file_prefix };

// A fault a row adds on this side of the connection.
enum class injected {
    nothing,
    request_write_fails, // the socket's write of the request fails (ECONNRESET)
    spent_digest,        // body_digest is a digest already finished: adding bytes to it fails
};

// One scripted-server case with everything the test expects from it in file mode and in
// data-callback mode. Rows fill the fields in declaration order and give the trailing fields only
// where they need them.
struct misbehaviour {
    const char *name; // the row; also the scripted server's case unless server_case is set
    // The size of the random body (seed 7) that the server is handed for this row.
    size_t body_size;
    // download()'s return value: 1 for success, 0 for failure.
    int result;
    // Whole log lines in order ("{file}" stands for the destination's name); empty: none at all.
    std::vector<std::string> file_mode_reports;
    // Checked instead of file_mode_reports when the row runs with a data callback.
    std::vector<std::string> callback_mode_reports;
    // Checked only in file mode; in callback mode the file must keep "old contents".
    file_state file_after;
    int announced;          // Content-Length seen by progress calls on success: -2 = body size
    int stall_limit_ms = 0; // a lowered stall limit; 0 keeps the downloader's own
    // The download takes at least this long: it waited out its stall limit, or it went on
    // moving for longer than that limit.
    double lasts_at_least_s = 0;
    injected fault = injected::nothing;
    const char *server_case = nullptr;
    int expect_body_size = -1;  // the downloader's expect_body_size
    request_limits limits = {}; // the downloader's limits
};

// Failure messages show a row by its name.
void PrintTo(const misbehaviour &m, std::ostream *out) { *out << m.name; }

// The closing report that follows a refusal or an abort inside a callback, as in the not_found and
// digest_fails rows.
const char *fetch_failed = "Error in tavi_http_downloader::download(), http data fetch failed.";
const char *closed_early = "Error in tavi_http_downloader::download(), connection closed before "
                           "the response was complete.";
const char *ended_inside = "Warning in tavi_http_data_processor_oline::end_of_input(), "
                           "connection ended inside a message.";
const char *status_refused_file = "Warning in tavi_http_downloader::callback_message_received(), "
                                  "download failed for file '{file}'.  Aborting download.";
const char *status_refused_callback = "Warning in tavi_http_downloader::callback_message_"
                                      "received(), download failed in callback mode.";

// The rows that wait for the stall limit use one of a second, which is what the report then names.
const char *stalled = "Error in tavi_http_downloader::download(), nothing moved for 1 seconds, "
                      "giving up.";
const char *write_failed = "Error in tavi_http_downloader::download(), blocking write failed.";
const char *digest_failed = "Error in tavi_http_downloader::callback_content_data_received(), "
                            "unable to digest the data.  Bailing.";
const char *head_late = "Error in tavi_http_downloader::download(), no answer within 1 seconds, "
                        "giving up.";
const char *announced_other = "Error in tavi_http_downloader::callback_message_received(), the "
                              "answer announces 20000 bytes where 19999 were expected.  Aborting "
                              "download.";
const char *beyond_expected = "Error in tavi_http_downloader::callback_content_data_received(), "
                              "body longer than the 12000 bytes expected.  Aborting download.";

// Field order: name, body size, result, file-mode reports, callback-mode reports, file state,
// announced, stall limit, minimum duration, fault, server case, expected size, limits. For
// example, "drip" is 12 bytes and succeeds. It uses a 1000 ms stall limit and must last at least
// 3.0 s, and it has no fault.
const misbehaviour misbehaviours[] = {
    {"length", 20000, 1, {}, {}, file_is_body, -2},
    {"not_found",
     100,
     0,
     {status_refused_file, fetch_failed},
     {status_refused_callback, fetch_failed},
     file_untouched,
     0},
    {"server_error",
     100,
     0,
     {status_refused_file, fetch_failed},
     {status_refused_callback, fetch_failed},
     file_untouched,
     0},
    {"moved",
     100,
     0,
     {status_refused_file, fetch_failed},
     {status_refused_callback, fetch_failed},
     file_untouched,
     0},
    {"continue_then_ok",
     100,
     0,
     {status_refused_file, fetch_failed},
     {status_refused_callback, fetch_failed},
     file_untouched,
     0},
    {"close_mid_body",
     20000,
     0,
     {ended_inside, closed_early},
     {ended_inside, closed_early},
     file_absent,
     0},
    {"close_before_body",
     20000,
     0,
     {ended_inside, closed_early},
     {ended_inside, closed_early},
     file_absent,
     0},
    {"reset_mid_body",
     20000,
     0,
     {"Error in tavi_http_downloader::download(), blocking read failed, unknown file state.  "
      "Deleting file."},
     {"Error in tavi_http_downloader::download(), blocking read failed, not all bytes read."},
     file_absent,
     0},
    {"no_length", 20000, 1, {}, {}, file_is_body, -1},
    {"chunked", 20000, 1, {}, {}, file_is_body, -1},
    {"chunked_cut",
     20000,
     0,
     {ended_inside, closed_early},
     {ended_inside, closed_early},
     file_absent,
     0},
    {"bad_chunk_size", 100, 0, {fetch_failed}, {fetch_failed}, file_empty, 0},
    {"overflowing_chunk_size", 100, 0, {fetch_failed}, {fetch_failed}, file_empty, 0},
    // A byte every 100 ms, about 7 s in all: a slow transfer that keeps moving outlasts its
    // stall limit many times over and is not cut.
    {"drip", 12, 1, {}, {}, file_is_body, -2, 1000, 3.0},
    {"silent", 100, 0, {stalled}, {stalled}, file_untouched, 0, 1000, 1.0},
    // Every announced byte arrives (the length is announced beside chunked coding), then the
    // connection is reset where the last chunk belongs: the file is kept as it is.
    {"chunked_with_length_then_reset",
     20000,
     0,
     {"Error in tavi_http_downloader::download(), blocking read failed but file seems ok.  "
      "Keeping file."},
     {"Error in tavi_http_downloader::download(), blocking read failed but all data received."},
     file_is_body,
     0},
    {"request_write_fails",
     100,
     0,
     {write_failed},
     {write_failed},
     file_untouched,
     0,
     0,
     0,
     injected::request_write_fails,
     "length"},
    {"digest_fails",
     20000,
     0,
     {digest_failed, fetch_failed},
     {digest_failed, fetch_failed},
     file_empty,
     0,
     0,
     0,
     injected::spent_digest,
     "length"},
    // The body's size known beforehand: an answer of another length is refused before the file
    // is opened; a body without a length stops before its first byte past that size.
    {"length_as_expected",
     20000,
     1,
     {},
     {},
     file_is_body,
     -2,
     0,
     0,
     injected::nothing,
     "length",
     20000},
    {"length_other_than_expected",
     20000,
     0,
     {announced_other, fetch_failed},
     {announced_other, fetch_failed},
     file_untouched,
     0,
     0,
     0,
     injected::nothing,
     "length",
     19999},
    {"close_delimited_beyond_expected",
     20000,
     0,
     {beyond_expected, fetch_failed},
     {beyond_expected, fetch_failed},
     file_prefix,
     0,
     0,
     0,
     injected::nothing,
     "no_length",
     12000},
    {"chunked_beyond_expected",
     20000,
     0,
     {beyond_expected, fetch_failed},
     {beyond_expected, fetch_failed},
     file_prefix,
     0,
     0,
     0,
     injected::nothing,
     "chunked",
     12000},
    // A byte every 100 ms keeps the stall clock from running out, but not the head's deadline.
    {"drip_head_late",
     12,
     0,
     {head_late},
     {head_late},
     file_untouched,
     0,
     0,
     0.99, // the clock counts whole milliseconds
     injected::nothing,
     "drip",
     -1,
     {1000, 60000, 0}},
};

// A linear search by name. An unknown name records a non-fatal failure and returns the first row,
// so the caller still holds a reference to a real element.
const misbehaviour &row(const std::string &name)
{
    for (const auto &m : misbehaviours)
        if (name == m.name)
            return m;
    ADD_FAILURE() << "no row " << name;
    return misbehaviours[0];
}

// One run of a row against a fresh scripted server.
struct row_run {
    // Rebuilt from the row's size and seed 7, which gives the same bytes the server was given.
    std::string body; // what the server had to send
    // Starts at -1, which download() never returns, so a run that stops before calling download()
    // cannot pass as a result of 0 or 1.
    int result = -1;
    std::vector<std::string> reports;
    transfer t;
    // Measured around download() alone, so server start-up and file setup don't count toward
    // lasts_at_least_s.
    double seconds = 0;   // download() alone
    std::string requests; // what the server received
};

// Runs row `m` in file mode into `file` (which holds "old contents" before) or in data-callback
// mode, with the row's stall limit and injected fault.
void run_row(const misbehaviour &m, bool file_mode, const std::string &file, row_run &run)
{
    // The same seed for every row and both modes, so the file-mode and callback-mode runs of a row
    // see identical bodies.
    run.body = random_bytes(m.body_size, 7);
    // Rows that add a local fault reuse an ordinary server case, such as "length", through
    // server_case.
    test_util::scripted_server server(m.server_case ? m.server_case : m.name, run.body);
    ASSERT_NE(server.port(), 0);
    // The file is seeded even in callback mode, so that mode can check the file was never touched.
    ASSERT_TRUE(write_file(file, "old contents"));

    // The capture starts before the downloader exists, so every report it files, including any
    // made during destruction, ends up in run.reports.
    test_util::log_capture log;
    // Declared outside the block so that it outlives the downloader that points at it through
    // body_digest.
    sha256_digest spent;
    // An optional, so that socket faults are installed only for the request_write_fails row. The
    // test releases them itself once download() returns.
    std::optional<test_util::socket_faults> faults;
    {
        // The inner block ends the downloader's life before the log and the server's requests are
        // read.
        tavi_http_downloader d;
        ASSERT_EQ(d.set_connection("127.0.0.1", server.port(), 0), 1);
        d.progress_callback = record_progress;
        d.callback_data = &run.t;
        // A stall limit of 0 in the row means the downloader's default stays in force.
        if (m.stall_limit_ms)
            d.stall_limit_ms = m.stall_limit_ms;
        d.expect_body_size = m.expect_body_size;
        d.limits = m.limits;
        // finish() closes the digest, so the downloader's first attempt to add body bytes to it
        // fails and produces digest_failed.
        if (m.fault == injected::spent_digest) {
            unsigned char value[sha256_length];
            ASSERT_TRUE(spent.finish(value));
            d.body_digest = &spent;
        }
        if (m.fault == injected::request_write_fails) {
            faults.emplace();
            // The write of the request fails with ECONNRESET, so the server receives nothing; the
            // test then expects an empty request log.
            faults->fail(test_util::socket_call::write, 1, ECONNRESET);
        }
        auto start = std::chrono::steady_clock::now();
        if (file_mode) {
            run.result = d.download("127.0.0.1", "/file", file.c_str());
        } else {
            d.data_callback = collect_body;
            run.result = d.download("127.0.0.1", "/file");
        }
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        run.seconds = took.count();
        if (faults) {
            EXPECT_EQ(faults->calls(test_util::socket_call::write), 1); // not tried again
            faults.reset();
        }
        // Whatever the outcome, a finished download must leave the socket unconnected and no
        // destination file open.
        EXPECT_EQ(d.socket.state, TCP_STATE_UNCONNECTED);
        EXPECT_EQ(d.destination_file, nullptr);
    }
    run.reports = log.lines();
    run.requests = server.requests();
}

// Replaces only the first "{file}"; 6 is that marker's length. "download failed for file '{file}'"
// becomes the same line with the temp path in its place.
std::string with_file(std::string line, const std::string &file)
{
    size_t at = line.find("{file}");
    if (at != std::string::npos)
        line.replace(at, 6, file);
    return line;
}

// Each parameter pairs a row with a mode: true for file mode, false for callback mode.
class Misbehaviour : public HttpDownloader,
                     public ::testing::WithParamInterface<std::tuple<misbehaviour, bool>> {};

TEST_P(Misbehaviour, GivesItsResultReportsAndFile)
{
    const misbehaviour &m = std::get<0>(GetParam());
    bool file_mode = std::get<1>(GetParam());
    std::string file = dir_ / "download.tmp";
    row_run run;
    ASSERT_NO_FATAL_FAILURE(run_row(m, file_mode, file, run));
    const std::string &body = run.body;
    const transfer &t = run.t;

    EXPECT_EQ(run.result, m.result);
    std::vector<std::string> expected;
    // The report list is chosen by mode, because status refusals and read failures are worded
    // differently for each mode.
    for (const auto &line : file_mode ? m.file_mode_reports : m.callback_mode_reports)
        expected.push_back(with_file(line, file));
    EXPECT_EQ(run.reports, expected);
    // Every row except the write-failure one must have sent exactly this request. That row's
    // request never arrived, so the server logged nothing.
    EXPECT_EQ(run.requests, m.fault == injected::request_write_fails
                                ? ""
                                : "GET /file HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n"
                                  "Accept-Encoding: identity\r\nConnection: close\r\n\r\n");

    if (file_mode) {
        switch (m.file_after) {
        case file_untouched:
            EXPECT_EQ(read_file(file), "old contents");
            break;
        case file_is_body:
            EXPECT_EQ(read_file(file), body);
            break;
        case file_absent:
            EXPECT_FALSE(file_exists(file));
            break;
        case file_empty:
            EXPECT_TRUE(file_exists(file));
            EXPECT_EQ(read_file(file), "");
            break;
        // With expect_body_size 12000 the file may hold up to 12000 bytes, and whatever it holds
        // must equal the body's first bytes.
        case file_prefix: {
            std::string written = read_file(file);
            EXPECT_LE(written.size(), size_t(m.expect_body_size));
            EXPECT_EQ(body.compare(0, written.size(), written), 0);
            break;
        }
        }
    } else {
        // Callback mode never writes to the destination, whatever the row does.
        EXPECT_EQ(read_file(file), "old contents");
        // Only a successful row is compared in full; a failed one may have handed over part of the
        // body.
        if (m.result == 1) {
            EXPECT_EQ(t.body, body);
        }
        if (m.file_after == file_prefix) {
            EXPECT_LE(t.body.size(), size_t(m.expect_body_size));
            EXPECT_EQ(body.compare(0, t.body.size(), t.body), 0);
        }
    }
    if (m.result == 1) {
        // An announced value of -2 stands for the body's own size; -1 passes through as the total
        // for the chunked and no_length rows.
        int total = m.announced == -2 ? int(body.size()) : m.announced;
        EXPECT_TRUE(progress_covers(t.progress, int(body.size()), total));
    }
    // Most rows leave lasts_at_least_s at 0, so this check only binds the drip, silent and
    // drip_head_late rows.
    EXPECT_GE(run.seconds, m.lasts_at_least_s);
}

// Builds test names such as "drip_to_file" and "silent_to_callback".
std::string row_name(const ::testing::TestParamInfo<std::tuple<misbehaviour, bool>> &info)
{
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) ? "_to_file" : "_to_callback");
}

// Combine runs every row twice, once in each mode, with a copy of the row as the parameter.
INSTANTIATE_TEST_SUITE_P(ScriptedServer, Misbehaviour,
                         ::testing::Combine(::testing::ValuesIn(misbehaviours), ::testing::Bool()),
                         row_name);

// The rows above show every report; here each is seen to be filed under its category: with one
// category masked, exactly the reports filed under it alone go missing.
TEST_F(HttpDownloader, ReportsCarryTheirCategories)
{
    // The expected reports come from the row table; these cases add only each report's category,
    // in the same order.
    struct {
        const char *row;
        bool file_mode;
        std::vector<uint32_t> categories; // of the row's reports, in order
    } cases[] = {
        {"not_found", true, {REPORT_RUNTIME, REPORT_RUNTIME}},
        {"close_mid_body", false, {REPORT_FORMAT, REPORT_RUNTIME}},
        {"reset_mid_body", true, {REPORT_RUNTIME}},
        {"chunked_with_length_then_reset", true, {REPORT_RUNTIME}},
        {"chunked_with_length_then_reset", false, {REPORT_RUNTIME}},
        {"request_write_fails", false, {REPORT_RUNTIME}},
        {"digest_fails", true, {REPORT_RUNTIME, REPORT_RUNTIME}},
        {"silent", false, {REPORT_RUNTIME}},
    };
    std::string file = dir_ / "download.tmp";
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.row) + (c.file_mode ? " to file" : " to callback"));
        const misbehaviour &m = row(c.row);
        const auto &reports = c.file_mode ? m.file_mode_reports : m.callback_mode_reports;
        // The two lists must have the same length, because the categories are indexed by report
        // position below.
        ASSERT_EQ(reports.size(), c.categories.size());
        // For example, not_found's {RUNTIME, RUNTIME} gives one masked run that expects no lines.
        // close_mid_body's {FORMAT, RUNTIME} gives two runs: with FORMAT masked only closed_early
        // remains, and with RUNTIME masked only ended_inside remains.
        std::vector<uint32_t> distinct;
        for (uint32_t category : c.categories)
            if (std::find(distinct.begin(), distinct.end(), category) == distinct.end())
                distinct.push_back(category);
        for (uint32_t masked : distinct) {
            std::vector<std::string> expected;
            for (size_t i = 0; i < reports.size(); i++)
                if (c.categories[i] != masked)
                    expected.push_back(with_file(reports[i], file));
            row_run run;
            {
                // The mask covers only this run. Its destructor clears the mask before the next
                // category is tried.
                report_mask mask(masked);
                // Each masked run starts a fresh scripted server and rewrites the file, so runs
                // don't affect one another.
                ASSERT_NO_FATAL_FAILURE(run_row(m, c.file_mode, file, run));
            }
            EXPECT_EQ(run.result, m.result);
            EXPECT_EQ(run.reports, expected) << "category " << masked << " masked";
        }
    }
}

// ---- the request, refusals and repeated use ---------------------------------------------------

TEST_F(HttpDownloader, SendsOneGetByteForByte)
{
    test_util::scripted_server server("length", "x");
    ASSERT_NE(server.port(), 0);
    transfer t;
    tavi_http_downloader d;
    aim(d, server.port(), t);
    d.data_callback = collect_body;
    ASSERT_EQ(d.download("updates.example", "downloads/a b\xc3\xa9.txt"), 1);
    EXPECT_EQ(server.requests(), "GET downloads/a%20b%c3%a9.txt HTTP/1.1\r\n"
                                 "Host: updates.example\r\n"
                                 "Content-Length: 0\r\n"
                                 "Accept-Encoding: identity\r\n"
                                 "Connection: close\r\n"
                                 "\r\n");
}

TEST_F(HttpDownloader, RefusedConnectionLeavesTheFileAlone)
{
    std::string file = dir_ / "target";
    ASSERT_TRUE(write_file(file, "keep"));
    test_util::log_capture log;
    transfer t;
    tavi_http_downloader d;
    aim(d, 9, t); // nothing listens on the discard port in a fresh namespace
    EXPECT_EQ(d.download("127.0.0.1", "/", file.c_str()), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "Error in tavi_http_downloader::download(), connect failed."});
    // The socket keeps the error from the failed connect attempt.
    EXPECT_EQ(d.socket.last_write_error, -40);
    EXPECT_EQ(read_file(file), "keep");
    // No answer ever began, so no progress call was made, not even the opening (0, total) one.
    EXPECT_TRUE(t.progress.empty());

    // Filed under REPORT_CONNECTION alone: masking that category silences it.
    log.clear();
    // The mask stays in force until the end of the test, when its destructor clears it.
    report_mask mask(REPORT_CONNECTION);
    EXPECT_EQ(d.download("127.0.0.1", "/", file.c_str()), 0);
    EXPECT_EQ(log.text(), "");
}

TEST_F(HttpDownloader, MisuseIsRefusedBeforeConnecting)
{
    test_util::scripted_server server("length", "x");
    ASSERT_NE(server.port(), 0);
    struct {
        const char *host;
        const char *path;
        const char *destination;
        bool callback;
        const char *report;
    } cases[] = {
        {nullptr, "/", "f", false, "Error in tavi_http_downloader::download(), NULL host."},
        {"h", nullptr, "f", false, "Error in tavi_http_downloader::download(), NULL path."},
        {"h", "/", nullptr, false,
         "Error in tavi_http_downloader::download(), NULL destination file name."},
        {"h", "/", "f", true,
         "Error in tavi_http_downloader::download(), attempt to do file based download after "
         "setting data callback."},
    };
    // Each case gets a fresh downloader aimed at a live server. The empty request log at the end
    // shows that none of these cases connected.
    for (const auto &c : cases) {
        test_util::log_capture log;
        transfer t;
        tavi_http_downloader d;
        aim(d, server.port(), t);
        // The last case asks for a file download on a downloader that already has a data callback;
        // that combination is refused as misuse.
        if (c.callback)
            d.data_callback = collect_body;
        EXPECT_EQ(d.download(c.host, c.path, c.destination), 0);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.report});
        // Filed under REPORT_MISUSE alone: masking that category silences it.
        log.clear();
        // The mask is created once per case and cleared when the loop body ends.
        report_mask mask(REPORT_MISUSE);
        EXPECT_EQ(d.download(c.host, c.path, c.destination), 0);
        EXPECT_EQ(log.text(), "");
    }
    test_util::log_capture log;
    tavi_http_downloader d;
    // set_connection with a null host fails. download() then fails again, because it has neither a
    // destination file nor a data callback.
    EXPECT_EQ(d.set_connection(nullptr, 80, 0), 0);
    EXPECT_EQ(d.download("h", "/"), 0);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "Error in tavi_http_downloader::set_connection(), NULL host name.",
                  "Error in tavi_http_downloader::download(), NULL destination file name and NULL "
                  "download data callback."}));
    log.clear();
    {
        report_mask mask(REPORT_MISUSE);
        EXPECT_EQ(d.set_connection(nullptr, 80, 0), 0);
        EXPECT_EQ(d.download("h", "/"), 0);
    }
    EXPECT_EQ(log.text(), "");
    // A name that never resolved leaves no address: nothing is connected to, not even this
    // machine through the zero address.
    log.clear();
    tavi_http_downloader unresolved;
    std::string file = dir_ / "never";
    // Names under .invalid are reserved never to resolve, so set_connection fails here without any
    // network access.
    EXPECT_EQ(unresolved.set_connection("no-such-host.invalid", 80, 0), 0);
    {
        test_util::socket_faults faults;
        EXPECT_EQ(unresolved.download("no-such-host.invalid", "/", file.c_str()), 0);
        // Counts connect calls while the faults object is alive, without making any call fail.
        // Zero means no connection was attempted at all.
        EXPECT_EQ(faults.calls(test_util::socket_call::connect), 0);
    }
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{
                  "Error in tavi_http_downloader::download(), no server address set."});
    EXPECT_FALSE(file_exists(file));
    EXPECT_EQ(server.requests(), "");
}

// A failed set_connection must keep the address list from the last successful call: exactly one
// IPv4 entry, 127.0.0.7.
TEST_F(HttpDownloader, UnresolvableHostLeavesTheAddressAlone)
{
    tavi_http_downloader d;
    ASSERT_EQ(d.set_connection("127.0.0.7", 81, 0), 1);
    EXPECT_EQ(d.set_connection("no-such-host.invalid", 80, 0), 0);
    ASSERT_EQ(d.address_count, 1);
    EXPECT_EQ(d.addresses[0].any.sa_family, AF_INET);
    // inet_addr returns the address in network byte order, which is how s_addr stores it.
    EXPECT_EQ(d.addresses[0].v4.sin_addr.s_addr, inet_addr("127.0.0.7"));
}

// A zero-length body still creates the file and truncates the old bytes, but no progress call is
// made. By contrast, progress_covers expects two calls for any body that has bytes.
TEST_F(HttpDownloader, EmptyBodyMakesAnEmptyFileWithoutProgress)
{
    test_util::scripted_server server("length", "");
    ASSERT_NE(server.port(), 0);
    std::string file = dir_ / "empty";
    ASSERT_TRUE(write_file(file, "old"));
    transfer t;
    tavi_http_downloader d;
    aim(d, server.port(), t);
    EXPECT_EQ(d.download("127.0.0.1", "/", file.c_str()), 1);
    EXPECT_TRUE(file_exists(file));
    EXPECT_EQ(read_file(file), "");
    EXPECT_TRUE(t.progress.empty());
}

TEST_F(HttpDownloader, SecondDownloadTakesTheDataCallbackSetInBetween)
{
    std::string body = random_bytes(5000, 3);
    test_util::scripted_server server("length", body, 0, 2);
    ASSERT_NE(server.port(), 0);
    std::string file = dir_ / "first";
    transfer t;
    tavi_http_downloader d;
    aim(d, server.port(), t);
    ASSERT_EQ(d.download("127.0.0.1", "/a", file.c_str()), 1);
    // The first file is removed, so the later file_exists check shows that the callback download
    // did not recreate it.
    test_util::remove_tree(file);
    d.data_callback = collect_body;
    ASSERT_EQ(d.download("127.0.0.1", "/b"), 1);
    EXPECT_EQ(t.body, body);
    EXPECT_FALSE(file_exists(file));
    // The file name from the first download is still held after a callback-mode download.
    EXPECT_STREQ(d.destination_file_name.c_str(), file.c_str());
}

TEST_F(HttpDownloader, ADownloaderUsedAgainCountsOnlyItsNewAnswer)
{
    // A second download that breaks before any answer must not take the first one's counts
    // for a complete body.
    std::string body = random_bytes(5000, 4);
    test_util::scripted_server server("length", body, 0, 2);
    ASSERT_NE(server.port(), 0);
    std::string file = dir_ / "kept";
    transfer t;
    tavi_http_downloader d;
    aim(d, server.port(), t);
    ASSERT_EQ(d.download("127.0.0.1", "/a", file.c_str()), 1);
    ASSERT_EQ(read_file(file), body);

    test_util::log_capture log;
    {
        test_util::socket_faults faults;
        // The first read fails with ECONNRESET before any byte of the second answer arrives.
        faults.fail(test_util::socket_call::read, 1, ECONNRESET);
        EXPECT_EQ(d.download("127.0.0.1", "/b", file.c_str()), 0);
    }
    // Although the first download counted 5000 of 5000 bytes, the second one starts from 0
    // received and an unknown total of -1.
    EXPECT_EQ(d.received_bytes, 0);
    EXPECT_EQ(d.total_bytes, -1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Error in tavi_http_downloader::download(), blocking read failed, "
                               "unknown file state.  Deleting file."}));
    // The answer never began: the file of the first download is left as it was.
    EXPECT_EQ(read_file(file), body);
}

TEST_F(HttpDownloader, DataCallbackSayingNoAbortsTheTransfer)
{
    test_util::scripted_server server("length", random_bytes(30000, 5));
    ASSERT_NE(server.port(), 0);
    test_util::log_capture log;
    transfer t;
    // The first block handed over is answered with 0, so the download stops there.
    t.callback_result = 0;
    tavi_http_downloader d;
    aim(d, server.port(), t);
    d.data_callback = collect_body;
    EXPECT_EQ(d.download("127.0.0.1", "/"), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{fetch_failed});
    // At most one block reached the callback before it refused.
    EXPECT_LE(t.body.size(), size_t(tavi_http_downloader::block_size));
    EXPECT_EQ(d.socket.state, TCP_STATE_UNCONNECTED);
}

// ---- retries: a file that honours Range and If-Range, broken on cue -------------------------

int forget_body(void *data)
{
    // Used as restart_callback: when an answer starts over from byte 0, the bytes already taken
    // are thrown away so the new answer doesn't append to them.
    static_cast<transfer *>(data)->body.clear();
    return 1;
}

// A global, because retry_sleep receives only the milliseconds and no data pointer; each case
// clears it first.
std::vector<int> recorded_waits;
// Records each wait instead of sleeping, so a case with waits of 1, 2, 4, 8 and 16 s runs at once.
void record_wait(int milliseconds) { recorded_waits.push_back(milliseconds); }

// The Range line of every request in `log` ("" for a request without one), and whether each
// Range came with the If-Range `validator`.
std::vector<std::string> ranges_asked(const std::string &log, const std::string &validator)
{
    std::vector<std::string> ranges;
    // Each "GET " starts a request, and the request is cut at its blank line. If no blank line is
    // found, find returns npos and substr takes the rest of the log.
    for (size_t at = log.find("GET "); at != std::string::npos; at = log.find("GET ", at + 1)) {
        std::string request = log.substr(at, log.find("\r\n\r\n", at) - at);
        size_t range = request.find("\r\nRange: ");
        if (range == std::string::npos) {
            ranges.push_back("");
            continue;
        }
        // 9 is the length of "\r\nRange: ". For "Range: bytes=16384-" the value is "bytes=16384-",
        // which gains " (no If-Range)" unless the If-Range line carries the expected validator.
        std::string value = request.substr(range + 9, request.find("\r\n", range + 9) - range - 9);
        bool conditional = request.find("\r\nIf-Range: " + validator + "\r\n") != std::string::npos;
        ranges.push_back(conditional ? value : value + " (no If-Range)");
    }
    return ranges;
}

struct resume_case {
    const char *name;
    // Steps are consumed one per connection; a connection past the end of the plan gets the whole
    // answer.
    std::vector<const char *> plan; // the server's step for each connection
    const char *validator;          // "etag", "last-modified" or "none"
    int result;
    std::vector<std::string> ranges; // asked for by each request, in order
    // Whole seconds; the recorded milliseconds may run up to 10% over these.
    std::vector<int> waits_s;        // the retry waits, in whole seconds
    int sent_kib;                    // body bytes the server sent over all answers
    const char *file_after;          // "v1", "v2" or "" (absent)
};

TEST_F(HttpDownloader, BrokenBodiesAreResumedWhereTheyStopped)
{
    // Both versions are 65536 bytes, so the resume offsets 16384, 32768 and 49152 fall on 16 KiB
    // boundaries.
    const std::string v1 = random_bytes(64 * 1024, 31), v2 = random_bytes(64 * 1024, 32);
    const std::string r16 = "bytes=16384-", r32 = "bytes=32768-", r48 = "bytes=49152-";
    // In break_every_16_kib each of four requests moves 16 KiB, so no wait is needed and 64 KiB is
    // sent in all. In bytes_moved_start_the_count_afresh the waits go 1 (drop), 1 (drop after a
    // break moved bytes), 1 (same again), then 2 for the second drop in a row.
    const resume_case cases[] = {
        {"whole", {}, "etag", 1, {""}, {}, 64, "v1"},
        {"break_every_16_kib",
         {"break:16", "break:16", "break:16"},
         "etag",
         1,
         {"", r16, r32, r48},
         {},
         64,
         "v1"},
        {"reset", {"reset:16"}, "etag", 1, {"", r16}, {}, 64, "v1"},
        {"stall", {"stall:16"}, "etag", 1, {"", r16}, {}, 64, "v1"},
        {"last_modified_validator", {"break:16"}, "last-modified", 1, {"", r16}, {}, 64, "v1"},
        {"no_validator_starts_over", {"break:16"}, "none", 1, {"", ""}, {}, 80, "v1"},
        {"closed_before_any_byte", {"drop", "drop"}, "etag", 1, {"", "", ""}, {1, 2}, 64, "v1"},
        {"bytes_moved_start_the_count_afresh",
         {"drop", "break:16", "drop", "break:16", "drop", "drop"},
         "etag",
         1,
         {"", "", r16, r16, r32, r32, r32},
         {1, 1, 1, 2},
         64,
         "v1"},
        {"file_changed_between_attempts",
         {"break:16", "change"},
         "etag",
         1,
         {"", r16},
         {},
         80,
         "v2"},
        {"whole_file_for_a_range", {"break:16", "full200"}, "etag", 1, {"", r16}, {}, 80, "v1"},
        {"range_refused", {"break:16", "416"}, "etag", 1, {"", r16, ""}, {}, 80, "v1"},
        {"wrong_content_range", {"break:16", "badrange"}, "etag", 1, {"", r16, ""}, {}, 128, "v1"},
        {"starts_over_only_once",
         {"break:16", "416", "break:16", "416"},
         "etag",
         0,
         {"", r16, "", r16},
         {1},
         32,
         ""},
        {"not_found_is_final", {"404"}, "etag", 0, {""}, {}, 0, "old"},
        {"not_found_after_a_break", {"break:16", "404"}, "etag", 0, {"", r16}, {}, 16, ""},
        {"breaking_at_the_same_place_is_no_progress",
         {"break:16", "break:16", "break:16", "break:16", "break:16", "break:16", "break:16"},
         "none",
         0,
         {"", "", "", "", "", "", ""},
         {1, 2, 4, 8, 16},
         112,
         ""},
        {"five_retries_without_progress",
         {"break:16", "drop", "drop", "drop", "drop", "drop", "drop"},
         "etag",
         0,
         {"", r16, r16, r16, r16, r16, r16},
         {1, 2, 4, 8, 16},
         16,
         ""},
    };
    std::string second = dir_ / "v2";
    ASSERT_TRUE(write_file(second, v2));
    // Into a file, and to a data callback that holds what it took (the rest is handed on after
    // it; an answer from byte 0 again has it thrown away first).
    for (bool to_callback : {false, true})
        for (const resume_case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (to_callback ? " (data callback)" : " (file)"));
            std::string plan;
            for (const char *step : c.plan)
                plan += (plan.empty() ? "" : ",") + std::string(step);
            // The expected request count is passed to the server, and v2 is offered as the body
            // that the "change" step switches to.
            test_util::scripted_server server(
                "ranges", v1, 0, int(c.ranges.size()),
                {"--plan", plan, "--body2", second, "--validator", c.validator});
            ASSERT_NE(server.port(), 0);
            std::string destination = dir_ / c.name;
            ASSERT_TRUE(write_file(destination, "old contents"));
            tavi_http_downloader d;
            transfer t;
            aim(d, server.port(), t);
            // Five idle retries is the limit that the longest wait lists, 1, 2, 4, 8 and 16 s,
            // reach.
            d.max_idle_retries = 5;
            d.retry_sleep = record_wait;
            // A one-second stall limit makes the "stall" step end quickly and then resume from 16
            // KiB.
            d.stall_limit_ms = 1000;
            if (to_callback) {
                d.data_callback = collect_body;
                d.restart_callback = forget_body;
            }
            recorded_waits.clear();
            // Retries file reports in all three categories; masking them keeps the log quiet, and
            // the mask is cleared again at the end of each case.
            report_mask quiet(REPORT_RUNTIME | REPORT_CONNECTION | REPORT_FORMAT);

            EXPECT_EQ(to_callback ? d.download("files.test", "/pelter")
                                  : d.download("files.test", "/pelter", destination.c_str()),
                      c.result);
            // With ETags the If-Range value is the quoted tag; the other modes expect a date
            // value. The "none" rows ask for no Range at all, so they never use it.
            std::string validator =
                std::string(c.validator) == "etag" ? "\"v1\"" : "Tue, 01 Dec 2026 10:00:00 GMT";
            EXPECT_EQ(ranges_asked(server.requests(), validator), c.ranges);
            ASSERT_EQ(recorded_waits.size(), c.waits_s.size());
            for (size_t i = 0; i < c.waits_s.size(); i++) {
                // A wait of 2 s must be recorded as between 2000 and 2200 ms.
                EXPECT_GE(recorded_waits[i], c.waits_s[i] * 1000) << "wait " << i;
                EXPECT_LE(recorded_waits[i], c.waits_s[i] * 1100) << "wait " << i;
            }
            // Every request after the first counts as one retry, so seven requests give 6 retries.
            EXPECT_EQ(d.retries, int(c.ranges.size()) - 1);
            // For example, no_validator_starts_over sends 16 KiB, then the whole 64 KiB again: 80
            // KiB, or 81920 bytes.
            EXPECT_EQ(server.sent_body_bytes(), c.sent_kib * 1024LL);
            // Bytes the downloader counted off the wire can never exceed what the server sent,
            // even across retries.
            EXPECT_LE(d.wire_body_bytes, server.sent_body_bytes());
            std::string file_after = c.file_after;
            if (to_callback) {
                if (c.result) {
                    std::string expected = file_after == "v1" ? v1 : v2;
                    EXPECT_TRUE(t.body == expected)
                        << t.body.size() << " bytes taken, not the " << file_after;
                }
                EXPECT_EQ(read_file(destination), "old contents");
            } else if (file_after.empty()) {
                EXPECT_FALSE(file_exists(destination));
            } else {
                // "old" means the first answer was a final refusal, so the file keeps the contents
                // it started with.
                std::string expected = file_after == "v1"   ? v1
                                       : file_after == "v2" ? v2
                                                            : "old contents";
                std::string found = read_file(destination);
                EXPECT_TRUE(found == expected) << found.size() << " bytes, not the " << file_after;
            }
            if (c.result) {
                // After any number of resumes, a success counts the whole 65536 bytes, and the
                // last progress call reports the whole file.
                EXPECT_EQ(d.received_bytes, 64 * 1024);
                ASSERT_FALSE(t.progress.empty());
                EXPECT_EQ(t.progress.back(), std::make_pair(64 * 1024, 64 * 1024));
            }
        }
}

TEST_F(HttpDownloader, NothingListeningIsRetriedFiveTimesWithGrowingWaits)
{
    tavi_http_downloader d;
    transfer t;
    // Every connect is refused, so each attempt fails and is counted against max_idle_retries.
    aim(d, 1, t); // nothing listens on port 1 of this namespace's loopback
    d.max_idle_retries = 5;
    d.retry_sleep = record_wait;
    recorded_waits.clear();
    report_mask quiet(REPORT_RUNTIME | REPORT_CONNECTION);
    std::string destination = dir_ / "file";
    EXPECT_EQ(d.download("files.test", "/pelter", destination.c_str()), 0);
    EXPECT_EQ(d.problem, DOWNLOAD_UNREACHABLE);
    EXPECT_EQ(d.retries, 5);
    ASSERT_EQ(recorded_waits.size(), 5u);
    for (size_t i = 0; i < 5; i++) {
        // The waits double from one second: 1000, 2000, 4000, 8000 and 16000 ms, each allowed up
        // to 10% more, for example 1100 << 4 = 17600.
        EXPECT_GE(recorded_waits[i], 1000 << i);
        EXPECT_LE(recorded_waits[i], 1100 << i);
    }
    // No answer ever arrived, so the destination file was never created.
    EXPECT_FALSE(file_exists(destination));
}

TEST_F(HttpDownloader, UnwritableDestinationIsReported)
{
    test_util::scripted_server server("length", "body");
    ASSERT_NE(server.port(), 0);
    // The parent directory doesn't exist, so opening the file fails once the answer's head has
    // been accepted.
    std::string file = dir_ / "no-such-dir/file";
    test_util::log_capture log;
    transfer t;
    tavi_http_downloader d;
    aim(d, server.port(), t);
    EXPECT_EQ(d.download("127.0.0.1", "/", file.c_str()), 0);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  "Warning in tavi_http_downloader::callback_message_received(), unable to open "
                  "output file '" +
                      file + "'.  Aborting download.",
                  fetch_failed}));
}

TEST_F(HttpDownloader, FullDiskFailsTheDownload)
{
    test_util::scripted_server server("length", random_bytes(100000, 9));
    ASSERT_NE(server.port(), 0);
    test_util::log_capture log;
    transfer t;
    tavi_http_downloader d;
    aim(d, server.port(), t);
    // Writes to /dev/full fail with ENOSPC on Linux, so the first block written to disk fails.
    EXPECT_EQ(d.download("127.0.0.1", "/", "/dev/full"), 0);
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u);
    // Only the end of the report is matched, because the start of that line is not checked here.
    EXPECT_NE(lines[0].find("unable to write all data to disk.  Bailing."), std::string::npos);
    EXPECT_EQ(lines[1], fetch_failed);
}

// ---- real web servers ----------------------------------------------------------------------

class RealServers : public HttpDownloader {
protected:
    // The base SetUp runs first, so the files are written inside the test's private namespace
    // setup.
    void SetUp() override
    {
        HttpDownloader::SetUp();
        ASSERT_TRUE(test_util::write_file(www_ / "big.bin", big_));
        ASSERT_TRUE(test_util::write_file(www_ / "empty.bin", ""));
        ASSERT_TRUE(test_util::write_file(www_ / "a b.txt", "spaced name\n"));
    }

    // Writes to the same "out" file each time and returns its contents. A failed download returns
    // "<failed>", which no file in www_ holds.
    std::string fetch_to_file(int port, const std::string &path, transfer &t)
    {
        std::string file = dir_ / "out";
        tavi_http_downloader d;
        aim(d, port, t);
        int result = d.download("127.0.0.1", path.c_str(), file.c_str());
        return result == 1 ? read_file(file) : "<failed>";
    }

    test_util::temp_dir www_;
    // 3 MiB plus 17 bytes, 3145745 in all, from seed 11.
    std::string big_ = random_bytes(3 * 1024 * 1024 + 17, 11);
};

TEST_F(RealServers, NginxWithLengthChunksAndClose)
{
    // The same folder three ways: static files carry a length; server-side includes drop it,
    // and then the body is chunked, or, with chunking off, ends with the connection.
    test_util::nginx_server nginx(www_.path(), 80,
                                  "location /chunked/ { alias " + www_.path() +
                                      "/; ssi on; ssi_types *; }\n"
                                      "location /close/ { alias " +
                                      www_.path() +
                                      "/; ssi on; ssi_types *; chunked_transfer_encoding off; }\n");
    ASSERT_EQ(nginx.start(), "");
    struct {
        const char *path;
        int announced;
    } ways[] = {{"/big.bin", int(big_.size())}, {"/chunked/big.bin", -1}, {"/close/big.bin", -1}};
    for (const auto &way : ways) {
        transfer t;
        EXPECT_EQ(fetch_to_file(80, way.path, t), big_) << way.path;
        EXPECT_TRUE(progress_covers(t.progress, int(big_.size()), way.announced)) << way.path;
    }
    transfer t;
    // The name with a space reaches nginx as /a%20b.txt, which the access-log check below
    // confirms.
    EXPECT_EQ(fetch_to_file(80, "/a b.txt", t), "spaced name\n");
    EXPECT_EQ(fetch_to_file(80, "/empty.bin", t), "");
    // A 404 from nginx makes the download fail.
    EXPECT_EQ(fetch_to_file(80, "/missing.bin", t), "<failed>");
    // Polled rather than checked once, because nginx may write the log line after the client
    // already has its answer. "spaced name\n" is 12 bytes, hence the "200 12" in the line.
    EXPECT_TRUE(test_util::wait_until(
        [&] {
            return test_util::count_lines(nginx.access_log(),
                                          "\"GET /a%20b.txt HTTP/1.1\" 200 12") == 1;
        },
        5))
        << nginx.access_log();
}

TEST_F(RealServers, PythonHttpServer)
{
    test_util::run_options options;
    options.cwd = www_.path();
    test_util::child_process python({"python3", "-m", "http.server", "8000", "--bind", "127.0.0.1"},
                                    options);
    // Waits until http.server is listening, since the child process starts asynchronously.
    ASSERT_TRUE(test_util::wait_for_port(8000, 20));
    transfer t;
    EXPECT_EQ(fetch_to_file(8000, "/big.bin", t), big_);
    EXPECT_TRUE(progress_covers(t.progress, int(big_.size()), int(big_.size())));
    // The path is already escaped and succeeds, so "%20" reaches the server as an escape and is
    // not escaped a second time.
    EXPECT_EQ(fetch_to_file(8000, "/a%20b.txt", t), "spaced name\n");
}

TEST_F(RealServers, RedirectsAreFollowedOnlyWhenSwitchedOn)
{
    test_util::nginx_server nginx(www_.path(), 80,
                                  "absolute_redirect off;\n"
                                  "location = /moved { return 302 /big.bin; }\n"
                                  "location = /chain/a { return 307 b; }\n"
                                  "location = /chain/b { return 308 ../big.bin; }\n"
                                  "location = /loop { return 301 /loop; }\n");
    ASSERT_EQ(nginx.start(), "");
    const struct {
        int follow;
        const char *path;
        bool whole;    // the file then holds big.bin, else it is left as it was
        int redirects; // followed
    } cases[] = {
        {0, "/moved", false, 0}, {1, "/moved", true, 1},   {1, "/chain/a", true, 2},
        {1, "/loop", false, 10}, {0, "/big.bin", true, 0},
    };
    const std::string file = dir_ / "out";
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.follow ? " followed" : " not followed"));
        // The follow setting is process-wide, not per downloader, so it is reset to 0 after the
        // loop.
        set_http_follow_redirects(c.follow);
        ASSERT_TRUE(write_file(file, "before"));
        transfer t;
        tavi_http_downloader d;
        aim(d, 80, t);
        sha256_digest digest;
        d.body_digest = &digest;
        // For /chain/a the relative "b" resolves to /chain/b, and "../big.bin" from there resolves
        // to /big.bin: two redirects.
        int result = d.download("127.0.0.1", c.path, file.c_str());
        EXPECT_EQ(result, c.whole ? 1 : 0);
        EXPECT_EQ(d.redirects, c.redirects);
        if (c.whole) {
            EXPECT_TRUE(read_file(file) == big_);
            EXPECT_TRUE(progress_covers(t.progress, int(big_.size()), int(big_.size())));
            EXPECT_EQ(d.wire_body_bytes, (long long)big_.size());
            if (c.redirects > 0) {
                // After redirects, final_url holds the absolute URL of the answer that supplied
                // the body.
                EXPECT_EQ(std::string(d.final_url.text), "http://127.0.0.1/big.bin");
            }
        } else {
            EXPECT_EQ(read_file(file), "before");
            // A redirect that isn't followed, or one past the limit, is recorded as
            // DOWNLOAD_REFUSED, and no progress call is made.
            EXPECT_EQ(d.problem, DOWNLOAD_REFUSED);
            EXPECT_TRUE(t.progress.empty());
        }
    }
    set_http_follow_redirects(0);
    // Every hop asked once; the loop's eleventh answer is the one refused.
    auto loops = [&] {
        int count = 0;
        for (const std::string &line : test_util::lines_of(nginx.access_log()))
            count += line.rfind("\"GET /loop HTTP/1.1\" 301 ", 0) == 0;
        return count;
    };
    // One first request plus ten followed redirects makes 11 requests for /loop.
    EXPECT_TRUE(test_util::wait_until([&] { return loops() == 11; }, 5)) << nginx.access_log();
}

} // namespace

TEST(HttpUserAgent, OnlyPrintableTextsOfBoundedLengthAreTaken)
{
    const struct {
        const char *text;
        int taken;
    } cases[] = {
        {"morvelle-launcher/1.096-g64-rc4 (Linux)", 1},
        {"", 1},
        {"a\r\nX-Injected: 1", 0},
        {"tab\there", 0},
        {"del\x7f", 0},
        {"\xc3\xa9", 0},
        {nullptr, 0},
    };
    for (const auto &c : cases) {
        // Each case starts from "before", so a refused text is seen to leave the previous agent in
        // place.
        ASSERT_EQ(set_http_user_agent("before"), 1);
        // Carriage returns, line feeds, tabs, DEL, bytes above 0x7E and null are all refused;
        // empty text is taken.
        EXPECT_EQ(set_http_user_agent(c.text), c.taken) << (c.text ? c.text : "(null)");
        EXPECT_STREQ(http_user_agent(), c.taken ? c.text : "before");
    }
    // Exactly http_user_agent_max_length characters are taken; one more is refused, and the
    // longest value stays.
    std::string longest(http_user_agent_max_length, 'a');
    EXPECT_EQ(set_http_user_agent(longest.c_str()), 1);
    EXPECT_EQ(set_http_user_agent((longest + "a").c_str()), 0);
    EXPECT_EQ(http_user_agent(), longest);
    // The test ends with an empty agent.
    ASSERT_EQ(set_http_user_agent(""), 1);
}

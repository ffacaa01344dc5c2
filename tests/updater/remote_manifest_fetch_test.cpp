// The remote manifest fetch on port 80 of a private network namespace, where the update host's
// name leads to loopback: a real nginx serving a manifest made by gzip -9, and the scripted
// server for bodies that are damaged, cut, padded or oddly framed.
#include "updater/remote_manifest_fetch.h"

#include "tests/common/compressed_text.h"
#include "tests/common/log_capture.h"
#include "tests/common/manifest_header.h"
#include "tests/common/nginx_server.h"
#include "tests/common/private_network.h"
#include "tests/common/scripted_server.h"
#include "tests/common/site_url.h"
#include "tests/common/test_util.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

const char *host = "updates.fetch-test.example";
const char *manifest_path = "/downloads/pelter_v3/manifest_linux64_executables.txt.gz";
const char *fetch_failed = "Error in tavi_http_downloader::download(), http data fetch failed.";

const std::string &header = test_util::manifest_header;
using test_util::deflated;
using test_util::repeated;

std::string record_line(int i)
{
    char line[128];
    snprintf(line, sizeof line, "%040x %10d client_%06d\n", i * 2654435761u, i * 7, i);
    return line;
}

// `count` records after the header.
std::string manifest_text(int count)
{
    std::string text = header;
    for (int i = 0; i < count; i++)
        text += record_line(i);
    return text;
}

// `text` compressed by the gzip command, as a studio would make it.
std::string gzipped(const std::string &text)
{
    test_util::temp_dir dir;
    std::string plain = dir / "manifest";
    EXPECT_TRUE(test_util::write_file(plain, text));
    test_util::run_result r = test_util::run({"gzip", "-9", "-n", "-c", plain});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The records as "hash size name" lines, the way the fetch holds them.
std::vector<std::string> fetched_lines(const http_fetch_remote_manifest_data &fetch)
{
    std::vector<std::string> lines;
    for (manifest_record *r = fetch.first_record(); r; r = r->link)
        lines.push_back(std::string(r->hash) + " " + std::to_string(r->size) + " " + r->name);
    return lines;
}

// The same for the records the local manifest reader finds in `text`.
std::vector<std::string> parsed_lines(const std::string &text)
{
    test_util::temp_dir dir;
    EXPECT_TRUE(test_util::write_file(dir / "m", text));
    fenu_file_manifest manifest;
    EXPECT_GE(manifest.load_file((dir / "m").c_str()), 0);
    std::vector<std::string> lines;
    for (manifest_record *r = manifest.first_record(); r; r = r->link)
        lines.push_back(std::string(r->hash) + " " + std::to_string(r->size) + " " + r->name);
    return lines;
}

class RemoteManifestFetch : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(test_util::enter_private_network(), "");
        ASSERT_EQ(test_util::map_names_to_loopback({host}), "");
        signal(SIGPIPE, SIG_IGN);
    }
};

TEST_F(RemoteManifestFetch, ReadsWhatNginxServes)
{
    // 20000 records inflate to far more than one 64 KiB round.
    std::string small = manifest_text(3), large = manifest_text(20000);
    test_util::temp_dir www;
    ASSERT_TRUE(test_util::write_file(www / "small.gz", gzipped(small)));
    ASSERT_TRUE(test_util::write_file(www / "large.gz", gzipped(large)));
    test_util::nginx_server nginx(www.path());
    ASSERT_EQ(nginx.start(), "");

    struct progress {
        int calls = 0;
        int last_received = -1;
    } seen;
    http_fetch_remote_manifest_data fetch;
    fetch.set_progress_callback(&seen, [](void *user, int received, int) {
        auto *p = static_cast<progress *>(user);
        p->calls++;
        p->last_received = received;
    });
    ASSERT_EQ(fetch.fetch(test_util::site_url(host, ""), "/small.gz"), 3);
    EXPECT_EQ(fetched_lines(fetch), parsed_lines(small));
    ASSERT_EQ(fetch.fetch(test_util::site_url(host, ""), "/large.gz"), 20000);
    EXPECT_EQ(fetch.record_count(), 20000);
    EXPECT_EQ(fetched_lines(fetch), parsed_lines(large));
    EXPECT_EQ(seen.last_received, int(gzipped(large).size()));
    EXPECT_GT(seen.calls, 4);
    EXPECT_EQ(fetch.fetch(test_util::site_url(host, ""), "/missing.gz"), -1);
    EXPECT_EQ(fetch.first_record(), nullptr);
}

struct body_case {
    const char *name;
    const char *framing; // the scripted server's case
    std::string body;
    int result;
    std::vector<std::string> reports;
    std::vector<std::string> lines; // expected records (result >= 0)
};

std::vector<body_case> body_cases()
{
    std::string three = manifest_text(3);
    std::string no_feed = three.substr(0, three.size() - 1);
    std::string whole = gzipped(three);
    std::string bad_last = three + "zz 12 broken\n";
    std::string bad_last_no_feed = three + "zz 12 broken";
    std::vector<std::string> three_lines = parsed_lines(three);
    std::vector<std::string> syntax = {
        "Syntax error in downloaded data - bad or missing hash field for line:", "zz 12 broken"};
    std::vector<std::string> syntax_then_failed = syntax;
    syntax_then_failed.push_back(fetch_failed);
    return {
        {"whole", "length", whole, 3, {}, three_lines},
        {"chunked", "chunked", whole, 3, {}, three_lines},
        {"without_length", "no_length", whole, 3, {}, three_lines},
        {"not_gzip",
         "length",
         three,
         -1,
         {"Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip inflate "
          "failed?",
          fetch_failed},
         {}},
        {"gzip_cut_short",
         "length",
         whole.substr(0, whole.size() - 8),
         -1,
         {"Error in http_fetch_remote_manifest_data::fetch(), compressed manifest ends before the "
          "end of its stream."},
         {}},
        {"gzip_then_junk", "length", whole + "junk after the stream\n", 3, {}, three_lines},
        {"last_line_syntax_error", "length", gzipped(bad_last), -1, syntax_then_failed, {}},
        {"last_line_syntax_error_without_feed",
         "length",
         gzipped(bad_last_no_feed),
         -1,
         syntax,
         {}},
        {"last_line_syntax_error_without_feed_or_length",
         "no_length",
         gzipped(bad_last_no_feed),
         -1,
         syntax,
         {}},
        {"last_line_without_feed", "length", gzipped(no_feed), 3, {}, three_lines},
        {"last_line_without_feed_or_length", "no_length", gzipped(no_feed), 3, {}, three_lines},
        {"comments_only", "length", gzipped(header + "# nothing yet\n"), 0, {}, {}},
        {"not_found",
         "not_found",
         whole,
         -1,
         {"Warning in tavi_http_downloader::callback_message_received(), download failed in "
          "callback mode.",
          fetch_failed},
         {}},
    };
}

TEST_F(RemoteManifestFetch, EachBodyGivesItsRecordsOrFails)
{
    for (const body_case &c : body_cases()) {
        SCOPED_TRACE(c.name);
        test_util::scripted_server server(c.framing, c.body, 80);
        ASSERT_EQ(server.port(), 80);
        test_util::log_capture log;
        http_fetch_remote_manifest_data fetch;
        EXPECT_EQ(fetch.fetch(test_util::site_url(host, ""), manifest_path), c.result);
        EXPECT_EQ(log.lines(), c.reports);
        EXPECT_EQ(fetched_lines(fetch), c.lines);
        if (c.result < 0) {
            EXPECT_EQ(fetch.record_count(), 0);
        }
        EXPECT_EQ(server.requests(),
                  std::string("GET ") + manifest_path + " HTTP/1.1\r\nHost: " + host +
                      "\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\nConnection: "
                      "close\r\n\r\n");
    }
}

TEST_F(RemoteManifestFetch, OverlongLineIsParsedFromItsFirst5999Characters)
{
    std::string name(7000, 'n');
    std::string text =
        header + record_line(1) + "0123456789abcdef 42 " + name + "\n" + record_line(2);
    test_util::scripted_server server("length", gzipped(text), 80);
    ASSERT_EQ(server.port(), 80);
    http_fetch_remote_manifest_data fetch;
    ASSERT_EQ(fetch.fetch(test_util::site_url(host, ""), manifest_path), 3);
    manifest_record *r = fetch.first_record()->link;
    EXPECT_EQ(std::string(r->name), std::string(5999 - 20, 'n'));
    EXPECT_EQ(r->size, 42);
}

TEST_F(RemoteManifestFetch, HeldBodyIsInflatedOnlyWhenAsked)
{
    const std::string good = manifest_text(3), bad = manifest_text(3) + "zz 12 broken\n";
    for (const std::string &text : {good, bad}) {
        test_util::scripted_server server("length", gzipped(text), 80);
        ASSERT_EQ(server.port(), 80);
        http_fetch_remote_manifest_data fetch;
        fetch.set_hold_compressed(1);
        test_util::log_capture log;
        EXPECT_EQ(fetch.fetch(test_util::site_url(host, ""), manifest_path), 0);
        EXPECT_EQ(fetch.first_record(), nullptr);
        EXPECT_EQ(log.lines(), std::vector<std::string>{}) << "nothing was parsed yet";
        if (text == good) {
            EXPECT_EQ(fetch.inflate_held(), 3);
            EXPECT_EQ(fetched_lines(fetch), parsed_lines(good));
        } else {
            EXPECT_EQ(fetch.inflate_held(), -1);
            EXPECT_EQ(log.lines(),
                      (std::vector<std::string>{"Syntax error in downloaded data - bad or missing "
                                                "hash field for line:",
                                                "zz 12 broken"}));
        }
        EXPECT_EQ(fetch.inflate_held(), -1) << "the held body is read once";
    }
}

TEST_F(RemoteManifestFetch, UnresolvableHostFailsWithoutConnecting)
{
    test_util::log_capture log;
    http_fetch_remote_manifest_data fetch;
    EXPECT_EQ(fetch.fetch(test_util::site_url("no-such-host.invalid", ""), manifest_path), -1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "Error in http_fetch_remote_manifest_data::fetch(), unable to "
                               "resolve the server's host name."});
}

// ---- the manifest's bounds, fed to the fetch's steps without a server ------------------------

// The body handed over in 16 KiB blocks, as a transfer would; fetch()'s result.
int fed(http_fetch_remote_manifest_data &fetch, const std::string &body)
{
    EXPECT_EQ(fetch.start_fetch(), 1);
    int ok = 1;
    for (size_t at = 0; ok && at < body.size(); at += 16384)
        ok = fetch.download_data_callback(body.data() + at,
                                          int(std::min<size_t>(16384, body.size() - at)));
    return fetch.finish_fetch(ok);
}

TEST(RemoteManifestBounds, RecordsUpToTheBoundAreTakenOneMoreRefusesTheManifest)
{
    const int32_t bound = http_fetch_remote_manifest_data::max_records;
    const std::string line = "0123456789 1 a\n";
    http_fetch_remote_manifest_data fetch;
    {
        test_util::log_capture log;
        EXPECT_EQ(fed(fetch, deflated(header + repeated(line, size_t(bound)))), bound);
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
    }
    test_util::log_capture log;
    EXPECT_EQ(fed(fetch, deflated(header + repeated(line, size_t(bound) + 1))), -1);
    EXPECT_EQ(fetch.first_record(), nullptr);
    EXPECT_EQ(fetch.record_count(), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "Error in http_fetch_remote_manifest_data::fetch(), manifest lists "
                               "more than 1000000 records, refused."});
}

TEST(RemoteManifestBounds, InflatingPastTheBoundRefusesTheManifestAtOnce)
{
    const int64_t bound = http_fetch_remote_manifest_data::max_inflated_bytes;
    // Comment lines: no records, only text.
    const std::string comment = "# " + std::string(125, 'c') + "\n";
    std::string body = deflated(repeated(comment, size_t(bound / 128) + 1) + "0123456789 1 a\n");
    http_fetch_remote_manifest_data fetch;
    test_util::log_capture log;
    EXPECT_EQ(fed(fetch, body), -1);
    EXPECT_EQ(fetch.record_count(), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "Error in http_fetch_remote_manifest_data::fetch(), manifest "
                               "inflates to more than 134217728 bytes, refused."});
    // Exactly the bound inflates whole.
    EXPECT_EQ(fed(fetch, deflated(repeated(comment, size_t(bound / 128)))), 0);
}

} // namespace

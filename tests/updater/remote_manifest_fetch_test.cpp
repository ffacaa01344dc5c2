// The remote manifest fetch on port 80 of a private network namespace, where the update host's
// name leads to loopback: a real nginx serving a manifest made by gzip -9, and the scripted
// server for bodies that are damaged, cut, padded or oddly framed.
#include "updater/remote_manifest_fetch.h"

#include "tests/common/log_capture.h"
#include "tests/common/manifest_header.h"
#include "tests/common/nginx_server.h"
#include "tests/common/private_network.h"
#include "tests/common/scripted_server.h"
#include "tests/common/site_url.h"
#include "tests/common/test_util.h"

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

TEST_F(RemoteManifestFetch, UnresolvableHostFailsWithoutConnecting)
{
    test_util::log_capture log;
    http_fetch_remote_manifest_data fetch;
    EXPECT_EQ(fetch.fetch(test_util::site_url("no-such-host.invalid", ""), manifest_path), -1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "Error in http_fetch_remote_manifest_data::fetch(), unable to "
                               "resolve the server's host name."});
}

} // namespace

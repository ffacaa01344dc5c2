// Outgoing HTTP messages byte for byte: request heads (path encoding, credentials, cookies,
// version and closing), request bodies plain and chunked, and every server-side response.
#include "net/http_data_processor.h"

#include "tests/common/http_recorder.h"
#include "tests/common/log_capture.h"

#include <functional>
#include <gtest/gtest.h>
#include <string>

namespace {

using processor = tavi_http_data_processor_oline;

// Hands `bytes` to the receive side, so that a response knows the request it answers.
void receive(processor &p, const std::string &bytes)
{
    ASSERT_EQ(p.process_all_data(bytes.data(), int(bytes.size())), 1);
}

struct head_case {
    const char *name;
    std::function<int(processor &, test_util::http_recorder &)> act;
    int result;
    std::string bytes; // everything read_output gives afterwards
};

std::string request_lines(const std::string &first, const std::string &middle,
                          const std::string &host = "h")
{
    return first + "\r\nHost: " + host + "\r\n" + middle + "\r\n";
}

const std::string get_tail = "Content-Length: 0\r\nAccept-Encoding: identity\r\n";

void run_cases(const std::vector<head_case> &cases)
{
    for (const head_case &c : cases) {
        SCOPED_TRACE(c.name);
        processor p;
        test_util::http_recorder recorder;
        recorder.attach(p);
        EXPECT_EQ(c.act(p, recorder), c.result);
        EXPECT_EQ(test_util::drain_output(p), c.bytes);
    }
}

} // namespace

TEST(HttpHeads, Requests)
{
    run_cases({
        {"GET with a null path",
         [](processor &p, auto &) { return p.start_http_GET("h", nullptr); }, 1,
         request_lines("GET / HTTP/1.1", get_tail)},
        {"GET with an empty path", [](processor &p, auto &) { return p.start_http_GET("h", ""); },
         1, request_lines("GET / HTTP/1.1", get_tail)},
        {"GET closing",
         [](processor &p, auto &) {
             p.send_close = 1;
             return p.start_http_GET("h", nullptr);
         },
         1, request_lines("GET / HTTP/1.1", get_tail + "Connection: close\r\n")},
        {"the downloader's GET",
         [](processor &p, auto &) {
             p.send_close = 1;
             return p.start_http_GET("updates.morvelle.example",
                                     "/downloads/pelter_v3/manifest_linux64_executables.txt.gz");
         },
         1,
         "GET /downloads/pelter_v3/manifest_linux64_executables.txt.gz HTTP/1.1\r\n"
         "Host: updates.morvelle.example\r\n"
         "Content-Length: 0\r\n"
         "Accept-Encoding: identity\r\n"
         "Connection: close\r\n"
         "\r\n"},
        {"a User-Agent after the Host line",
         [](processor &p, auto &) {
             p.send_close = 1;
             p.user_agent = "morvelle-launcher/1.096-g64-rc4";
             return p.start_http_GET("h", "/m.gz");
         },
         1,
         request_lines("GET /m.gz HTTP/1.1", "User-Agent: morvelle-launcher/1.096-g64-rc4\r\n" +
                                                 get_tail + "Connection: close\r\n")},
        {"an empty User-Agent sends none",
         [](processor &p, auto &) {
             p.user_agent = "";
             return p.start_http_GET("h", "/");
         },
         1, request_lines("GET / HTTP/1.1", get_tail)},
        {"GET path encoding",
         [](processor &p, auto &) {
             return p.start_http_GET("h", "dir/a b.txt?%41=\xc3\xa9\x01\t\x7f~!\"#");
         },
         1, request_lines("GET dir/a%20b.txt?%41=%c3%a9%01%09%7f~!\"# HTTP/1.1", get_tail)},
        {"POST and HEAD paths unchanged",
         [](processor &p, auto &) { return p.start_http_HEAD("h", "a b\xc3\xa9"); }, 1,
         request_lines("HEAD a b\xc3\xa9 HTTP/1.1", get_tail)},
        {"POST without body",
         [](processor &p, auto &) { return p.start_http_POST("h", "x y", 1, 0); }, 1,
         request_lines("POST x y HTTP/1.1",
                       "Content-Type: text/plain; charset=utf-8\r\n" + get_tail)},
        {"null host", [](processor &p, auto &) { return p.start_http_GET(nullptr, "/"); }, 1,
         request_lines("GET / HTTP/1.1", get_tail, "(null)")},
        {"HTTP/1.0",
         [](processor &p, auto &) {
             p.use_http10 = 1;
             return p.start_http_HEAD("h", "/x");
         },
         1, request_lines("HEAD /x HTTP/1.0", get_tail + "Connection: close\r\n")},
        {"Basic authorization",
         [](processor &p, auto &) {
             EXPECT_EQ(p.set_basic_authenticaion_credentials("Aladdin", "open sesame"), 1);
             return p.start_http_GET("h", "/");
         },
         1,
         request_lines("GET / HTTP/1.1",
                       "Content-Length: 0\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
                       "Accept-Encoding: identity\r\n")},
        {"user without password",
         [](processor &p, auto &) {
             EXPECT_EQ(p.set_basic_authenticaion_credentials("u", nullptr), 1);
             return p.start_http_GET("h", "/");
         },
         1,
         request_lines("GET / HTTP/1.1", "Content-Length: 0\r\nAuthorization: Basic dTo=\r\n"
                                         "Accept-Encoding: identity\r\n")},
        {"password without user",
         [](processor &p, auto &) {
             EXPECT_EQ(p.set_basic_authenticaion_credentials(nullptr, "p"), 1);
             return p.start_http_GET("h", "/");
         },
         1,
         request_lines("GET / HTTP/1.1", "Content-Length: 0\r\nAuthorization: Basic OnA=\r\n"
                                         "Accept-Encoding: identity\r\n")},
        {"expect continue",
         [](processor &p, auto &) {
             p.expect_continue = 1;
             return p.start_http_GET("h", "/");
         },
         1, request_lines("GET / HTTP/1.1", get_tail + "Expect: 100-continue\r\n")},
        {"cookies, newest first",
         [](processor &p, auto &) {
             EXPECT_EQ(p.set_cookie_prefix("p"), 1);
             p.add_outgoing_cookie("k", "v", "d", 300, 1);
             p.add_outgoing_cookie("e", "", "", 0, 0);
             return p.start_http_GET("h", "/");
         },
         1,
         request_lines(
             "GET / HTTP/1.1",
             get_tail + "Set-Cookie: pe=; Domain=; Path=/; Max-Age=0; HttpOnly\r\n"
                        "Set-Cookie: pk=v; Domain=d; Path=/; Max-Age=300; HttpOnly; Secure\r\n")},
        {"expired cookie",
         [](processor &p, auto &) {
             p.add_outgoing_cookie("sid", "v", "d", 300, 1);
             p.expire_outgoing_cookie("SID", "d2");
             return p.start_http_GET("h", "/");
         },
         1,
         request_lines("GET / HTTP/1.1",
                       get_tail + "Set-Cookie: sid=; Domain=d2; Path=/; Max-Age=0; HttpOnly\r\n")},
        {"POST body by length",
         [](processor &p, test_util::http_recorder &r) {
             r.tx_data = "0123456789";
             r.tx_step = 3;
             return p.start_http_POST("h", "/f", 13, 10);
         },
         1,
         request_lines("POST /f HTTP/1.1", "Content-Type: application/json; charset=utf-8\r\n"
                                           "Content-Length: 10\r\nAccept-Encoding: identity\r\n") +
             "0123456789"},
        {"POST body chunked",
         [](processor &p, test_util::http_recorder &r) {
             p.allow_chunked = 1;
             r.tx_data = "0123456789";
             return p.start_http_POST("h", "/f", 5, 10);
         },
         1,
         request_lines("POST /f HTTP/1.1",
                       "Content-Type: binary/unknown; charset=utf-8\r\n"
                       "Transfer-Encoding: chunked\r\nAccept-Encoding: identity\r\n") +
             "a\r\n0123456789\r\n0\r\n\r\n"},
        {"POST chunked of unknown length",
         [](processor &p, test_util::http_recorder &r) {
             p.allow_chunked = 1;
             r.tx_data = std::string(20000, 'z');
             return p.start_http_POST("h", "/f", 14, -1);
         },
         1,
         request_lines("POST /f HTTP/1.1",
                       "Content-Type: application/octet-stream; charset=utf-8\r\n"
                       "Transfer-Encoding: chunked\r\nAccept-Encoding: identity\r\n") +
             "2000\r\n" + std::string(8192, 'z') + "\r\n2000\r\n" + std::string(8192, 'z') +
             "\r\ne20\r\n" + std::string(3616, 'z') + "\r\n0\r\n\r\n"},
    });
}

TEST(HttpHeads, Responses)
{
    const std::string request11 = "GET / HTTP/1.1\r\n\r\n";
    const std::string request10 = "GET / HTTP/1.0\r\n\r\n";
    auto after = [](const std::string &request, std::function<int(processor &)> act) {
        return [request, act](processor &p, test_util::http_recorder &) {
            receive(p, request);
            return act(p);
        };
    };
    run_cases({
        {"400 with null text",
         after(request11, [](processor &p) { return p.send_response_400(nullptr); }), 1,
         "HTTP/1.1 400 Bad request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"400 as the receive side sends it",
         after(request11, [](processor &p) { return p.send_response_400("Bad Request"); }), 1,
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"301", after(request11, [](processor &p) { return p.send_response_301("/new"); }), 1,
         "HTTP/1.1 301 Moved Permanently\r\nLocation: /new\r\nContent-Length: 0\r\n\r\n"},
        {"301 null", after(request11, [](processor &p) { return p.send_response_301(nullptr); }), 1,
         "HTTP/1.1 301 Moved Permanently\r\nLocation: (null)\r\nContent-Length: 0\r\n\r\n"},
        {"413", after(request11, [](processor &p) { return p.send_response_413(""); }), 1,
         "HTTP/1.1 413 Content Body Too Large\r\nContent-Length: 0\r\n\r\n"},
        {"413 text", after(request11, [](processor &p) { return p.send_response_413("Big"); }), 1,
         "HTTP/1.1 413 Big\r\nContent-Length: 0\r\n\r\n"},
        {"415", after(request11, [](processor &p) { return p.send_response_415(nullptr); }), 1,
         "HTTP/1.1 415 Content Body in Unsupported Format\r\nContent-Length: 0\r\n\r\n"},
        {"501", after(request11, [](processor &p) { return p.send_response_501(); }), 1,
         "HTTP/1.1 501 Unimplemented\r\nContent-Length: 0\r\n\r\n"},
        {"100", after(request11, [](processor &p) { return p.send_response_100(); }), 1,
         "HTTP/1.1 100 continue\r\nContent-Length: 0\r\n\r\n"},
        {"100 to an HTTP/1.0 peer",
         after(request10,
               [](processor &p) {
                   int result = p.send_response_100();
                   EXPECT_EQ(p.close_after_output(), 1);
                   return result;
               }),
         1, "HTTP/1.1 100 continue\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"response with a body",
         [&](processor &p, test_util::http_recorder &r) {
             receive(p, request11);
             r.tx_data = "hello";
             return p.send_response(200, 2, 5, "OK");
         },
         1,
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 5\r\n\r\n"
         "hello"},
        {"unassigned content type, empty body",
         after(request11, [](processor &p) { return p.send_response(404, 5, 0, "Not Found"); }), 1,
         "HTTP/1.1 404 Not Found\r\nContent-Type: binary/unknown; charset=utf-8\r\n"
         "Content-Length: 0\r\n\r\n"},
        {"null reason",
         after(request11, [](processor &p) { return p.send_response(200, 1, 0, nullptr); }), 1,
         "HTTP/1.1 200 (null)\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 0\r\n\r\n"},
        {"answer to HEAD: the length line, no body",
         [](processor &p, test_util::http_recorder &r) {
             receive(p, "HEAD /x HTTP/1.1\r\n\r\n");
             r.tx_data = std::string(100, 'b');
             int result = p.send_response(200, 1, 100, "OK");
             EXPECT_EQ(r.tx_calls, 0);
             return result;
         },
         1,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Length: 100\r\n\r\n"},
        {"unknown length without chunking closes",
         [&](processor &p, test_util::http_recorder &r) {
             receive(p, request11);
             r.tx_data = "abc";
             return p.send_response(200, 1, -1, "OK");
         },
         1,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\nabc"},
        {"unknown length chunked",
         [&](processor &p, test_util::http_recorder &r) {
             receive(p, request11);
             p.allow_chunked = 1;
             r.tx_data = "abcdefghijklmnopq";
             r.tx_step = 16;
             return p.send_response(200, 1, -1, "OK");
         },
         1,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "10\r\nabcdefghijklmnop\r\n1\r\nq\r\n0\r\n\r\n"},
        {"chunking is not used towards an HTTP/1.0 peer",
         [&](processor &p, test_util::http_recorder &r) {
             receive(p, request10);
             p.allow_chunked = 1;
             r.tx_data = "abc";
             return p.send_response(200, 1, 3, "OK");
         },
         1,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
         "Connection: close\r\n\r\nabc"},
        {"use_http10 with a cookie",
         [&](processor &p, test_util::http_recorder &) {
             receive(p, request11);
             p.use_http10 = 1;
             p.add_outgoing_cookie("s", "1", "example", 60, 0);
             return p.send_response(302, 1, 0, "Found");
         },
         1,
         "HTTP/1.0 302 Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n"
         "Connection: close\r\nSet-Cookie: s=1; Domain=example; Path=/; Max-Age=60; HttpOnly\r\n"
         "\r\n"},
    });
}

TEST(HttpHeads, CredentialsThatDoNotFitAreCut)
{
    test_util::log_capture log;
    processor p;
    std::string long_name(64, 'n');
    EXPECT_EQ(p.set_basic_authenticaion_credentials(long_name.c_str(), "pw"), 0);
    EXPECT_EQ(std::string(p.user_name()), std::string(63, 'n'));
    EXPECT_STREQ(p.password(), "pw");
    EXPECT_EQ(log.text(), "Error in tavi_http_data_processor_oline::set_basic_authenticaion_"
                          "credentials() - incoming string '" +
                              long_name + "' too long.\n");
    // 63 characters fit; setting again empties both first.
    EXPECT_EQ(p.set_basic_authenticaion_credentials(std::string(63, 'u').c_str(), nullptr), 1);
    EXPECT_STREQ(p.password(), "");
    EXPECT_EQ(p.set_basic_authenticaion_credentials(nullptr, nullptr), 1);
    EXPECT_STREQ(p.user_name(), "");
    // Without credentials no Authorization line goes out.
    ASSERT_EQ(p.start_http_GET("h", "/"), 1);
    EXPECT_EQ(test_util::drain_output(p).find("Authorization"), std::string::npos);
}

TEST(HttpHeads, HeadThatDoesNotFitIsRefused)
{
    // A cut head would lose its end, so the peer would take what follows for header lines.
    test_util::log_capture log;
    processor p;
    std::string path(5990, 'p');
    EXPECT_EQ(p.start_http_GET("h", path.c_str()), 0);
    EXPECT_EQ(log.text(), "Error in tavi_http_data_processor_oline, head of 'start_http_GET' too "
                          "long.\n");
    EXPECT_EQ(p.output_queue().get_data_length(), 0);
    EXPECT_EQ(p.is_client(), 0);
    EXPECT_STREQ(p.method(), "");
    // The largest head that fits goes out whole.
    int fits = fixed_string::max_length - 1 - int(request_lines("GET  HTTP/1.1", get_tail).size());
    EXPECT_EQ(p.start_http_GET("h", std::string(size_t(fits), 'p').c_str()), 1);
    std::string sent = test_util::drain_output(p);
    EXPECT_EQ(sent.size(), size_t(fixed_string::max_length - 1));
    EXPECT_EQ(sent.substr(sent.size() - 4), "\r\n\r\n");
}

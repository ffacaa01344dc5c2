// The HTTP receive side: a table of responses and requests, each fed whole, split at every byte
// offset and one byte at a time, which must all give the same callbacks, fields, results, reports
// and answers; then the single rules (versions, content types, the end of the input).
#include "net/http_data_processor.h"

#include "tests/common/http_recorder.h"
#include "tests/common/log_capture.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using processor = tavi_http_data_processor_oline;

enum class side { client_get, client_head, client_closing, server };

struct message_case {
    const char *name;
    side role;
    std::string bytes;
    bool end_input;     // call end_of_input after the bytes
    std::string result; // "1", "0", "-1", and " eoi=N" when the input is ended
    std::string shape;  // events: R received, B body, C complete, X close
    std::string body;   // every body byte
    std::string fields; // must appear in the events (the received fields), or ""
    std::string output; // what the processor answered (server side)
    std::string report; // must appear in the log, or "" for an empty log
};

struct outcome {
    std::string result, events, body, state, output, log;
    bool operator==(const outcome &o) const
    {
        return result == o.result && events == o.events && body == o.body && state == o.state &&
               output == o.output && log == o.log;
    }
};

std::string state_of(const processor &p)
{
    return test_util::http_recorder::fields(p) + " failed=" + std::to_string(p.failed()) +
           " finished=" + std::to_string(p.finished()) +
           " in_header=" + std::to_string(p.in_header()) +
           " count=" + std::to_string(p.header_line_count()) +
           " chunk_state=" + std::to_string(p.chunk_state()) +
           " remaining=" + std::to_string(p.chunk_remaining()) +
           " received=" + std::to_string(p.body_received()) + " first='" + p.first_line().c_str() +
           "'";
}

outcome run(const message_case &c, const std::vector<std::string> &pieces,
            test_util::log_capture &log)
{
    processor p;
    test_util::http_recorder recorder;
    recorder.attach(p);
    if (c.role == side::client_closing)
        p.send_close = 1;
    if (c.role == side::client_head) {
        EXPECT_EQ(p.start_http_HEAD("h", "/"), 1);
    } else if (c.role != side::server) {
        EXPECT_EQ(p.start_http_GET("h", "/"), 1);
    }
    test_util::drain_output(p);
    log.clear();

    outcome o;
    int result = 1;
    for (const std::string &piece : pieces) {
        result = p.process_all_data(piece.data(), int(piece.size()));
        if (result != 1)
            break;
    }
    o.result = std::to_string(result);
    if (c.end_input && result == 1)
        o.result += " eoi=" + std::to_string(p.end_of_input());
    o.output = test_util::drain_output(p);
    o.events = recorder.events();
    o.body = recorder.body();
    o.state = state_of(p);
    o.log = log.text();
    return o;
}

std::string shape_of(const std::string &events)
{
    std::string shape;
    for (const std::string &line : test_util::lines_of(events)) {
        char kind = line.empty() ? '?' : line[0];
        shape += kind == 'r' ? "R" : kind == 'b' ? "B" : kind == 'c' && line[1] == 'o' ? "C" : "X";
    }
    return shape;
}

const std::string alphabet = "abcdefghijklmnopqrstuvwxyz";
const std::string ok_head = "HTTP/1.1 200 OK\r\n";
const std::string chunked_head = ok_head + "Transfer-Encoding: chunked\r\n\r\n";
const std::string continue_answer = "HTTP/1.1 100 continue\r\nContent-Length: 0\r\n\r\n";
const std::string bad_request_answer =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string repeated(const std::string &line, int times)
{
    std::string text;
    for (int i = 0; i < times; i++)
        text += line;
    return text;
}

std::string filler_lines(int count) { return repeated("X-Filler: a\r\n", count); }

const std::string oversized_head = "Warning in tavi_http_data_processor_oline::process_data(), "
                                   "header section of more than 65536 bytes or 200 lines.\n";

std::vector<message_case> cases()
{
    return {
        // ---- responses -------------------------------------------------------------------
        {"length", side::client_get, ok_head + "Content-Length: 5\r\n\r\nhello", false, "1", "RBC",
         "hello", "status=200 reason='OK' version=11", "", ""},
        {"length, then the next response", side::client_get,
         ok_head + "Content-Length: 5\r\n\r\nhello" +
             "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc",
         false, "1", "RBCRBC", "helloabc", "status=404 reason='Not Found'", "", ""},
        {"response says close", side::client_get,
         ok_head + "Content-Length: 2\r\nConnection: close\r\n\r\nok", false, "1", "RBCX", "ok", "",
         "", ""},
        {"request said close", side::client_closing, ok_head + "Content-Length: 2\r\n\r\nok", false,
         "1", "RBCX", "ok", "", "", ""},
        {"bytes after a response that closes are ignored", side::client_closing,
         ok_head + "Content-Length: 3\r\n\r\nhello\r\nHTTP/1.1 200 OK\r\n", true, "1 eoi=1", "RBCX",
         "hel", "", "", ""},
        {"bytes after a response that keeps the connection are the next message", side::client_get,
         ok_head + "Content-Length: 3\r\n\r\nhello\r\n", false, "-1", "RBC", "hel", "", "", ""},
        {"chunked", side::client_get,
         chunked_head + "5\r\nhello\r\n1a;x=y\r\n" + alphabet + "\r\n0\r\n\r\n", false, "1", "RBC",
         "hello" + alphabet, "chunked=1 te='chunked'", "", ""},
        {"chunked with trailer, then the next response", side::client_get,
         chunked_head + "3\r\nabc\r\n0\r\nExpires: never\r\nX-Check: 1\r\n\r\n" +
             "HTTP/1.1 204 No Content\r\n\r\n",
         false, "1", "RBCRC", "abc", "status=204", "", ""},
        {"chunked ending at the 0 line alone", side::client_get,
         chunked_head + "3\r\nabc\r\n0\r\nHTTP/1.1 204 No Content\r\n\r\n", false, "1", "RBCRC",
         "abc", "status=204", "", ""},
        {"chunk sizes with zeros, capitals and 0x", side::client_get,
         chunked_head + "0000A\r\n0123456789\r\n0x3\r\nxyz\r\n000\r\n\r\n", false, "1", "RBC",
         "0123456789xyz", "", "", ""},
        {"largest chunk size", side::client_get, chunked_head + "7fffffff\r\nabc", false, "1", "RB",
         "abc", "", "", ""},
        {"until the connection ends", side::client_get,
         "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\n\r\nabcdef", true, "1 eoi=1", "RBC",
         "abcdef",
         "version=10 method='' host='' path='' query='' length=-1 chunked=0 te='' "
         "type=2",
         "", ""},
        {"empty body until the connection ends", side::client_get, "HTTP/1.0 200 OK\r\n\r\n", true,
         "1 eoi=1", "RC", "", "in_body=1", "", ""},
        {"interim 100", side::client_get,
         "HTTP/1.1 100 Continue\r\n\r\n" + ok_head + "Content-Length: 2\r\n\r\nok", false, "1",
         "RCRBC", "ok", "status=100", "", ""},
        {"interim 100 does not close", side::client_closing,
         "HTTP/1.1 100 Continue\r\n\r\n" + ok_head + "Content-Length: 2\r\n\r\nok", false, "1",
         "RCRBCX", "ok", "", "", ""},
        {"204 and 304 have no body", side::client_get,
         "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n"
         "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n" +
             ok_head + "Content-Length: 1\r\n\r\nz",
         false, "1", "RCRCRBC", "z", "status=304", "", ""},
        {"answer to HEAD", side::client_head, ok_head + "Content-Length: 100\r\n\r\n", false, "1",
         "RC", "", "length=100", "", ""},
        {"7000-character header line", side::client_get,
         ok_head + "X-Long: " + std::string(7000, 'a') + "\r\nContent-Length: 2\r\n\r\nok", false,
         "1", "RBC", "ok", "length=2", "", ""},
        {"cut Content-Length line", side::client_get,
         ok_head + "Content-Length: " + std::string(6000, '0') + "5\r\n\r\nhello", false, "-1", "",
         "", "", "", "got bad content length, line: Content-Length: 0000"},
        {"cut Transfer-Encoding line", side::client_get,
         ok_head + "Transfer-Encoding: " + std::string(5990, 'x') + ", chunked\r\n" +
             "Content-Length: 3\r\n\r\nabc",
         false, "1", "RBC", "abc", "chunked=0 te=''", "", "got bad transfer encoding line: "},
        {"status line without reason", side::client_get, "HTTP/1.1 200\r\n\r\n", false, "-1", "",
         "", "", "",
         "Warning in tavi_http_data_processor_oline::header_line_parse(), failed to parse "
         "response line 'HTTP/1.1 200'.\n"},
        {"status not a number", side::client_get, "HTTP/1.1 OK fine\r\n\r\n", false, "-1", "", "",
         "", "", "failed to parse response line 'HTTP/1.1 OK fine'."},
        {"chunk size not a number", side::client_get, chunked_head + "zz\r\nhello\r\n", false, "-1",
         "R", "", "", "", ""},
        {"chunk size of 32 bits", side::client_get, chunked_head + "ffffffff\r\nhello\r\n", false,
         "-1", "R", "", "", "", ""},
        {"chunk size that would wrap", side::client_get, chunked_head + "100000000\r\nhello\r\n",
         false, "-1", "R", "", "", "", ""},
        {"negative chunk size", side::client_get, chunked_head + "-5\r\nhello\r\n", false, "-1",
         "R", "", "", "", ""},
        {"bad chunk end", side::client_get, chunked_head + "5\r\nhelloX\r\n0\r\n\r\n", false, "-1",
         "RB", "hello", "", "", ""},
        {"two different lengths", side::client_get,
         ok_head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", false, "-1", "", "", "",
         "", "got bad content length, line: Content-Length: 6\n"},
        {"equal lengths repeated", side::client_get,
         ok_head + "Content-Length: 2\r\ncontent-length: 2\r\n\r\nok", false, "1", "RBC", "ok", "",
         "", ""},
        {"negative length", side::client_get, ok_head + "Content-Length: -1\r\n\r\n", false, "-1",
         "", "", "", "", "got bad content length, line: Content-Length: -1\n"},
        {"length of 2 GiB", side::client_get, ok_head + "Content-Length: 2147483648\r\n\r\n", false,
         "-1", "", "", "", "", "got bad content length"},
        {"empty lines before the first message", side::client_get,
         "\r\n\n\r\n" + ok_head + "Content-Length: 1\r\n\r\nx", false, "1", "RBC", "x", "", "", ""},
        {"bare line feeds", side::client_get, "HTTP/1.1 200 OK\nContent-Length: 2\n\nok", false,
         "1", "RBC", "ok", "", "", ""},
        {"lower-case names; a name without a blank is ignored", side::client_get,
         ok_head + "content-type: Application/JSON; charset=x\r\nContent-Length:5\r\n\r\n"
                   "hello world",
         true, "1 eoi=1", "RBC", "hello world", "length=-1 chunked=0 te='' type=13", "", ""},
        {"gzip, chunked is not chunked", side::client_get,
         ok_head + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello", true, "1 eoi=1", "RBC",
         "5\r\nhello", "chunked=0 te='gzip  chunked'", "", ""},
        {"other coding with a zero length", side::client_get,
         ok_head + "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n" + ok_head +
             "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 204 None\r\n\r\n",
         true, "1 eoi=1", "RCRBCRC", "ok", "", "", ""},
        {"identity coding with a length", side::client_get,
         ok_head + "Transfer-Encoding: identity\r\nContent-Length: 1\r\n\r\nq", false, "1", "RBC",
         "q", "", "", ""},
        {"questionable Connection word", side::client_get,
         ok_head + "Connection: keep-alive, Upgrade\r\nContent-Length: 0\r\n\r\n", false, "1", "RC",
         "", "", "",
         "Warning in tavi_http_data_processor_oline::header_line_parse(), got questionable "
         "Connection: line: Connection: keep-alive, Upgrade\n"},
        {"a request where a response belongs", side::client_get, "GET / HTTP/1.1\r\n\r\n", false,
         "-1", "", "", "", "", ""},
        {"body cut short", side::client_get, ok_head + "Content-Length: 10\r\n\r\nabc", true,
         "1 eoi=0", "RB", "abc", "", "",
         "Warning in tavi_http_data_processor_oline::end_of_input(), connection ended inside a "
         "message.\n"},
        {"chunked body cut short", side::client_get, chunked_head + "5\r\nhel", true, "1 eoi=0",
         "RB", "hel", "", "", "connection ended inside a message."},
        {"bad chunk end at the end of the input", side::client_get,
         chunked_head + "3\r\nabc\r\nX\n", true, "1 eoi=0", "RB", "abc", "", "",
         "connection ended inside a message."},
        {"header section cut short", side::client_get, ok_head + "Content-Len", true, "1 eoi=0", "",
         "", "", "", "connection ended inside a message."},
        {"input ends right after a bare line feed", side::client_get,
         "HTTP/1.0 200 OK\nContent-Length: 0\n\n", true, "1 eoi=1", "RC", "", "length=0", "", ""},
        {"HTTP/2.0 and HTTP/0.9 status lines", side::client_get,
         "HTTP/2.0 200 OK\r\nContent-Length: 0\r\n\r\nHTTP/0.9 200 OK\r\nContent-Length: 0\r\n\r\n",
         false, "1", "RCRC", "", "version=0", "", ""},

        // ---- requests --------------------------------------------------------------------
        {"GET with a query", side::server, "GET /a/b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", false, "1",
         "RC", "", "status=0 reason='' version=11 method='GET' host='h' path='a/b' query='x=1'", "",
         ""},
        {"absolute URI", side::server, "GET http://h/x HTTP/1.0\r\nHost: h\r\n\r\n", false, "1",
         "RC", "", "version=10 method='GET' host='h' path='x' query=''", "", ""},
        {"Host contradicting the URI", side::server,
         "GET http://h/x HTTP/1.0\r\nHost: other\r\n\r\nGET / HTTP/1.1\r\n\r\n", false, "0", "X",
         "", "", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", ""},
        {"POST over HTTP/1.1 is told to continue", side::server,
         "POST /up HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", false, "1", "RBC", "abcd",
         "method='POST' host='' path='up'", continue_answer, ""},
        {"POST over HTTP/1.0 is not", side::server,
         "POST /up HTTP/1.0\r\nContent-Length: 4\r\n\r\nabcd", false, "1", "RBC", "abcd", "", "",
         ""},
        {"chunked POST, then a GET", side::server,
         "POST /up HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"
         "GET /next HTTP/1.1\r\n\r\n",
         false, "1", "RBCRC", "abc", "path='next'", continue_answer, ""},
        {"GET expecting 100", side::server, "GET / HTTP/1.1\r\nExpect: 100-continue\r\n\r\n", false,
         "1", "RC", "", "continue=1", continue_answer, ""},
        {"bad request line", side::server, "GARBAGE\r\n\r\nGET / HTTP/1.1\r\n\r\n", false, "0", "X",
         "", "", bad_request_answer, ""},
        {"request line without version", side::server, "GET /\r\n\r\n", false, "0", "X", "", "",
         bad_request_answer, ""},
        {"bad Expect", side::server, "GET / HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", false, "0", "X",
         "", "", bad_request_answer, "got bad Expect: line: Expect: 200-ok\n"},
        {"empty Host", side::server, "GET / HTTP/1.1\r\nHost:\r\n\r\n", false, "0", "X", "", "",
         bad_request_answer, "got empty host line 'Host:'.\n"},
        {"a response where a request belongs", side::server, ok_head + "\r\n", false, "-1", "", "",
         "", "", ""},
        {"request asks to close", side::server, "GET / HTTP/1.1\r\nConnection: close\r\n\r\n",
         false, "1", "RCX", "", "", "", ""},
        // ---- the header section's bounds ---------------------------------------------------
        {"as many header lines as allowed", side::client_get,
         ok_head + filler_lines(http_header_line_limit - 2) + "Content-Length: 2\r\n\r\nok", false,
         "1", "RBC", "ok", "status=200", "", ""},
        {"one header line too many", side::client_get,
         ok_head + filler_lines(http_header_line_limit - 1) + "Content-Length: 2\r\n\r\nok", false,
         "-1", "", "", "", "", oversized_head},
        {"endless Connection lines", side::client_get,
         ok_head + repeated("Connection: x\r\n", http_header_line_limit), false, "-1", "", "", "",
         "", oversized_head},
        {"a request of too many header lines", side::server,
         "GET / HTTP/1.1\r\n" + filler_lines(http_header_line_limit), false, "0", "X", "", "",
         bad_request_answer, oversized_head},
        {"version words", side::server,
         "GET /a HTTP/0.9\r\n\r\nGET /b HTTP/2.0\r\n\r\nGET /c FTP/1.0\r\n\r\n", false, "1",
         "RCRCRC", "", "version=20 method='GET' host='' path='c'", "",
         "Warning in tavi_http_data_processor_oline::try_extract_http_version_number(), got bad "
         "http version 'FTP/1.0'.\n"},
    };
}

} // namespace

TEST(HttpReceive, SplitAnywhereGivesTheSameExchange)
{
    test_util::log_capture log;
    for (const message_case &c : cases()) {
        SCOPED_TRACE(c.name);
        outcome whole = run(c, {c.bytes}, log);
        EXPECT_EQ(whole.result, c.result);
        EXPECT_EQ(shape_of(whole.events), c.shape) << whole.events;
        if (!c.fields.empty()) {
            EXPECT_NE(whole.events.find(c.fields), std::string::npos) << whole.events;
        }
        EXPECT_EQ(whole.output, c.output);
        if (c.report.empty()) {
            EXPECT_EQ(whole.log, "");
        } else {
            EXPECT_NE(whole.log.find(c.report), std::string::npos) << whole.log;
        }
        EXPECT_EQ(whole.body, c.body);

        for (size_t at = 1; at < c.bytes.size(); at++) {
            outcome split = run(c, {c.bytes.substr(0, at), c.bytes.substr(at)}, log);
            if (!(split == whole)) {
                ADD_FAILURE() << "split at " << at << ": result " << split.result << "\n"
                              << split.events << split.state << "\n"
                              << split.log << "\nwhole: " << whole.result << "\n"
                              << whole.events << whole.state << "\n"
                              << whole.log;
                break;
            }
        }
        std::vector<std::string> bytes;
        for (char b : c.bytes)
            bytes.emplace_back(1, b);
        outcome single = run(c, bytes, log);
        EXPECT_TRUE(single == whole) << "one byte at a time: " << single.result << "\n"
                                     << single.events << single.state;
    }
}

namespace {

int feed(processor &p, const std::string &bytes)
{
    return p.process_all_data(bytes.data(), int(bytes.size()));
}

// A processor that has sent a GET and waits for the response, its events going to `recorder`.
void start_get(processor &p, test_util::http_recorder &recorder)
{
    recorder.attach(p);
    ASSERT_EQ(p.start_http_GET("h", "/"), 1);
    test_util::drain_output(p);
}

} // namespace

TEST(HttpReceive, RefusingOrMissingCallbacksFailTheExchange)
{
    const std::string response = ok_head + "Content-Length: 5\r\n\r\nhello";
    struct {
        const char *name;
        int received, body, complete;
        bool detach_body;
        std::string shape;
    } cases[] = {
        {"received refused", 0, 1, 1, false, "R"},
        {"body refused", 1, 0, 1, false, "RB"},
        {"complete refused", 1, 1, 0, false, "RBC"},
        {"no body callback", 1, 1, 1, true, "R"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        processor p;
        test_util::http_recorder recorder;
        recorder.attach(p);
        recorder.received_result = c.received;
        recorder.body_result = c.body;
        recorder.complete_result = c.complete;
        if (c.detach_body)
            p.content_data_received_callback = nullptr;
        ASSERT_EQ(p.start_http_GET("h", "/"), 1);
        test_util::drain_output(p);
        EXPECT_EQ(feed(p, response), -1);
        EXPECT_EQ(p.failed(), 1);
        EXPECT_EQ(shape_of(recorder.events()), c.shape);
        // Sticky: nothing more is taken, nothing is sent, nothing new can start.
        EXPECT_EQ(feed(p, response), -1);
        char buffer[16];
        EXPECT_EQ(p.read_output(buffer, int(sizeof buffer)), -1);
        EXPECT_EQ(p.start_http_GET("h", "/"), 0);
        EXPECT_EQ(p.end_of_input(), 1);
        EXPECT_EQ(shape_of(recorder.events()), c.shape);
    }

    // Without any callbacks the first header section already fails.
    processor bare;
    ASSERT_EQ(bare.start_http_GET("h", "/"), 1);
    EXPECT_EQ(feed(bare, response), -1);
    EXPECT_EQ(bare.failed(), 1);
}

TEST(HttpReceive, CountsBelowOneAreRefused)
{
    processor p;
    EXPECT_EQ(p.process_all_data("x", 0), -1);
    EXPECT_EQ(p.process_all_data("x", -3), -1);
    EXPECT_EQ(p.process_all_data(nullptr, 3), -1);
    EXPECT_EQ(p.process_data("x", 0), -1);
    EXPECT_EQ(p.failed(), 0);
}

TEST(HttpReceive, HeaderLineResults)
{
    test_util::log_capture log;
    struct {
        const char *line;
        int result;
        const char *report; // the text after "header_line_parse(), ", or null
    } cases[] = {
        {"Content-Length: 12", 0, nullptr},
        {"Content-Length: +12", 0, nullptr},
        {"Content-Length: 13", 1, "got bad content length, line: Content-Length: 13"},
        {"Content-Length:", 1, "got bad content length, line: Content-Length:"},
        {"Content-Length: x", 1, "got bad content length, line: Content-Length: x"},
        {"Content-Type:", 2, "got bad content type line: Content-Type:"},
        {"Content-Type: text/plain", 0, nullptr},
        {"Connection:", 2, "got bad Connection: line: Connection:"},
        {"Connection: TE, close;keep-alive", 0, nullptr},
        {"Connection: a b", 0, "got questionable Connection: line: Connection: a b"},
        {"Expect:", 2, "got bad Expect: line: Expect:"},
        {"Expect: x, 100-Continue;q=1", 0, nullptr},
        {"Transfer-Encoding:", 2, "got bad transfer encoding line: Transfer-Encoding:"},
        {"Transfer-Encoding: Chunked", 0, nullptr},
        {"Host:", 2, nullptr},
        {"Host: a", 0, nullptr},
        {"host: a", 0, nullptr},
        {"Host: b", 2, nullptr},
        {"Cookie:", 0, nullptr},
        {"Set-Cookie: a=1", 0, nullptr},
        {"X-Anything", 0, nullptr},
    };
    processor p;
    ASSERT_EQ(p.header_line_parse("GET / HTTP/1.1"), 0);
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        log.clear();
        EXPECT_EQ(p.header_line_parse(c.line), c.result);
        std::string expected;
        if (c.report) {
            expected = "Warning in tavi_http_data_processor_oline::header_line_parse(), ";
            expected += c.report;
            expected += "\n";
        }
        if (std::string(c.line) == "Host:")
            expected = "Warning in tavi_http_data_processor_oline::header_line_parse(), got empty "
                       "host line 'Host:'.\n";
        if (std::string(c.line) == "Connection: a b")
            expected += expected; // once per questionable word
        EXPECT_EQ(log.text(), expected);
    }
    EXPECT_EQ(p.content_length(), 12);
    EXPECT_EQ(p.content_type_code(), HTTP_CONTENT_TEXT_PLAIN);
    EXPECT_EQ(p.close_after_output(), 1);
    EXPECT_EQ(p.continue_expected(), 1);
    EXPECT_EQ(p.rx_chunked(), 1);
    EXPECT_STREQ(p.transfer_encoding(), "Chunked");
    EXPECT_STREQ(p.host(), "a");
}

TEST(HttpReceive, VersionWords)
{
    test_util::log_capture log;
    struct {
        const char *text;
        int code;
    } cases[] = {
        {"HTTP/1.0", 10}, {"http/1.1", 11}, {"HTTP/2.0", 20},  {"HTTP/2", 20},
        {"HTTP/1.2", 20}, {"HTTP/0.9", 0},  {"HTTP/0.5", 0},   {"HTTP/0", 20},
        {"HTTP/x", 20},   {"HTTP/", 20},    {"HTTP/1.0x", 20}, {"HTTP/.5", 0},
    };
    processor p;
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(p.try_extract_http_version_number(c.text), c.code);
    }
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(p.try_extract_http_version_number("FTP/1.0"), 20);
    EXPECT_EQ(log.text(), "Warning in tavi_http_data_processor_oline::try_extract_http_version_"
                          "number(), got bad http version 'FTP/1.0'.\n");
}

TEST(HttpReceive, ContentTypes)
{
    struct {
        const char *value;
        int code;
    } cases[] = {
        {"text/plain", 1},
        {"TEXT/HTML; charset=utf-8", 2},
        {"application/x-www-form-urlencoded", 10},
        {"application/xml\tq", 11},
        {"application/rss+xml", 12},
        {"application/json;x", 13},
        {"application/octet-stream", 14},
        {"application/jsonx", 99},
        {"text", 99},
        {"", 99},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(classify_content_type(c.value), c.code);
    }
    EXPECT_STREQ(content_type_name(14), "application/octet-stream");
    for (int code : {0, 3, 9, 15, 99, -1})
        EXPECT_STREQ(content_type_name(code), "binary/unknown");
}

TEST(HttpReceive, BadRequestIsAnsweredThenEverythingIsSwallowed)
{
    test_util::log_capture log;
    processor p;
    test_util::http_recorder recorder;
    recorder.attach(p);
    EXPECT_EQ(feed(p, "BAD\r\n"), 0);
    EXPECT_EQ(p.finished(), 1);
    EXPECT_EQ(p.close_after_output(), 1);
    EXPECT_EQ(feed(p, "GET / HTTP/1.1\r\n\r\n"), 0);
    EXPECT_EQ(p.process_data("abc", 3), 3);
    EXPECT_EQ(recorder.received_count, 0);
    char buffer[200];
    int n = p.read_output(buffer, int(sizeof buffer));
    EXPECT_EQ(std::string(buffer, size_t(n > 0 ? n : 0)), bad_request_answer);
    EXPECT_EQ(recorder.close_count, 0);
    // Drained: the connection is closed, and the processor is done for good.
    EXPECT_EQ(p.read_output(buffer, int(sizeof buffer)), 0);
    EXPECT_EQ(recorder.close_count, 1);
    EXPECT_EQ(p.failed(), 1);
    EXPECT_EQ(p.read_output(buffer, int(sizeof buffer)), -1);
    EXPECT_EQ(feed(p, "x"), -1);
    EXPECT_EQ(log.text(), "");
}

TEST(HttpReceive, CloseWaitsForTheAnswerToAClosingRequest)
{
    // "Connection: close" is read before the request's header section has ended. The server
    // drains its output between blocks: the connection must stay open until it has answered.
    processor p;
    test_util::http_recorder recorder;
    recorder.attach(p);
    recorder.tx_data = "bye";
    ASSERT_EQ(feed(p, "GET / HTTP/1.1\r\nConnection: close\r\n"), 1);
    EXPECT_EQ(p.close_after_output(), 1);
    EXPECT_EQ(p.send_close, 1);
    EXPECT_EQ(test_util::drain_output(p), "");
    EXPECT_EQ(recorder.close_count, 0);
    ASSERT_EQ(feed(p, "\r\n"), 1);
    EXPECT_EQ(recorder.complete_count, 1);
    ASSERT_EQ(p.send_response(200, 1, 3, "OK"), 1);
    EXPECT_EQ(test_util::drain_output(p),
              "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 3\r\n"
              "Connection: close\r\n\r\nbye");
    EXPECT_EQ(recorder.close_count, 1);
    EXPECT_EQ(p.close_after_output(), 0);
    EXPECT_EQ(p.send_close, 0);
}

TEST(HttpReceive, ResetMessageClearsThePerMessageFields)
{
    processor p;
    test_util::http_recorder recorder;
    recorder.attach(p);
    p.allow_chunked = 1;
    ASSERT_EQ(feed(p, "POST http://h/p?q=1 HTTP/1.0\r\nTransfer-Encoding: chunked\r\n"
                      "Content-Type: text/html\r\nExpect: 100-continue\r\nContent-Length: 3\r\n"),
              1);
    p.reset_message();
    EXPECT_EQ(state_of(p),
              "status=0 reason='' version=20 method='' host='' path='' query='' length=-1 "
              "chunked=0 te='' type=0 continue=0 in_body=0 failed=0 finished=0 in_header=0 "
              "count=0 chunk_state=0 remaining=0 received=0 first=''");
    EXPECT_EQ(p.allow_chunked, 1);
    EXPECT_EQ(p.message_received_callback != nullptr, true);
    // The next line starts a new message.
    ASSERT_EQ(feed(p, "GET /x HTTP/1.1\r\n\r\n"), 1);
    EXPECT_EQ(recorder.complete_count, 1);
    EXPECT_STREQ(p.path(), "x");
}

TEST(HttpReceive, BodyUntilCloseOf2GiBFailsClearly)
{
    test_util::log_capture log;
    processor p;
    test_util::http_recorder recorder;
    ASSERT_NO_FATAL_FAILURE(start_get(p, recorder));
    recorder.keep_body = false;
    ASSERT_EQ(feed(p, "HTTP/1.0 200 OK\r\n\r\n"), 1);
    // The body callback gets pointers into the block: one block serves every call.
    const int block = 64 << 20;
    std::string bytes(size_t(block), 'b');
    int result = 1;
    long delivered = 0;
    for (int i = 0; i < 40 && result == 1; i++) {
        result = p.process_all_data(bytes.data(), block);
        if (result == 1)
            delivered += block;
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(delivered, 2147483648L - block);
    EXPECT_EQ(p.body_received(), 2147483647 - (block - 1));
    EXPECT_EQ(p.failed(), 1);
    EXPECT_EQ(recorder.complete_count, 0);
    EXPECT_EQ(log.text(), "Error in tavi_http_data_processor_oline::process_data(), body of 2 GiB "
                          "or more.\n");
}

// The byte bound, fed in 1 KiB pieces: a head of exactly the bound is taken, one byte more fails
// in the piece that passes it, with nothing after it read; the same holds for an endless line,
// for trailer lines and for a chunk-size line.
TEST(HttpReceive, HeaderSectionsEndAtTheirByteBound)
{
    const std::string end = "Content-Length: 2\r\n\r\nok";
    auto padded = [&](size_t total) {
        std::string pad = "X-Pad: ";
        size_t fixed = ok_head.size() + pad.size() + 2 + end.size() - 2;
        return ok_head + pad + std::string(total - fixed, 'p') + "\r\n" + end;
    };
    struct {
        const char *name;
        std::string bytes;
        int result;
        size_t pieces_taken; // 1 KiB pieces that gave 1 before the result
    } cases[] = {
        {"head of exactly the bound", padded(http_header_section_limit), 1, 65},
        {"head one byte over", padded(http_header_section_limit + 1), -1, 64},
        {"one endless line", ok_head + std::string(200000, 'a'), -1, 64},
        {"endless trailer", chunked_head + "2\r\nok\r\n0\r\n" + repeated("X-T: 1\r\n", 20000), -1,
         64},
        {"endless chunk extension", chunked_head + "2\r\nok\r\n1;" + std::string(200000, 'e'), -1,
         64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_util::log_capture log;
        processor p;
        test_util::http_recorder recorder;
        ASSERT_NO_FATAL_FAILURE(start_get(p, recorder));
        log.clear();
        size_t taken = 0;
        int result = 1;
        for (size_t at = 0; at < c.bytes.size() && result == 1; at += 1024) {
            result = p.process_all_data(c.bytes.data() + at,
                                        int(std::min<size_t>(1024, c.bytes.size() - at)));
            if (result == 1)
                taken++;
        }
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(taken, c.pieces_taken);
        EXPECT_EQ(log.text(), c.result == 1 ? "" : oversized_head);
    }
}

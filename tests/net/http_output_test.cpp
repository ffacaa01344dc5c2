// The HTTP processor's outgoing side beyond the heads: when it is busy, how the body callback is
// asked, what read_output gives and when it closes, and what a processor gives back on destruction.
#include "net/http_data_processor.h"

#include "tests/common/address_limit.h"
#include "tests/common/forked_call.h"
#include "tests/common/http_recorder.h"
#include "tests/common/log_capture.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/mman.h>

namespace {

using processor = tavi_http_data_processor_oline;

int feed(processor &p, const std::string &bytes)
{
    return p.process_all_data(bytes.data(), int(bytes.size()));
}

std::string busy_report(const char *operation)
{
    return std::string("Error in tavi_http_data_processor_oline, attempt to '") + operation +
           "' without completing previous message.\n";
}

} // namespace

TEST(HttpOutput, ClosingRequestWaitsForItsResponse)
{
    test_util::log_capture log;
    processor p;
    test_util::http_recorder recorder;
    recorder.attach(p);
    p.send_close = 1;
    ASSERT_EQ(p.start_http_GET("h", "/a"), 1);
    EXPECT_EQ(p.close_after_input(), 1);
    test_util::drain_output(p);
    // Busy without a report until the response has completed and the close path has run.
    EXPECT_EQ(p.start_http_GET("h", "/b"), 0);
    EXPECT_EQ(p.start_http_HEAD("h", "/b"), 0);
    EXPECT_EQ(p.send_response_501(), 0);
    EXPECT_EQ(p.output_queue().get_data_length(), 0);
    ASSERT_EQ(feed(p, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"), 1);
    EXPECT_EQ(recorder.close_count, 1);
    EXPECT_EQ(p.close_after_input(), 0);
    EXPECT_EQ(p.send_close, 0);
    EXPECT_EQ(p.start_http_GET("h", "/b"), 1);
    EXPECT_EQ(test_util::drain_output(p).substr(0, 20), "GET /b HTTP/1.1\r\nHos");
    EXPECT_EQ(log.text(), "");
}

TEST(HttpOutput, BodyCallbackResults)
{
    struct {
        const char *name;
        int length; // POST body length
        bool chunked;
        std::string data; // what the callback has
        int step;         // bytes per call at most
        int end_result;   // what it returns once the data is out
        int start_result;
        int read_result;  // read_output after draining the head
        int remaining;    // tx_remaining afterwards
        std::string body; // the bytes queued after the head
    } cases[] = {
        {"known length", 10, false, "0123456789", 4, -1, 1, 0, 0, "0123456789"},
        {"ends early", 10, false, "", 4, -1, 0, -1, 10, ""},
        {"ends early after some bytes", 10, false, "0123", 4, -1, 0, -1, 6, "0123"},
        {"fails", 10, false, "01", 1, -2, 0, -1, 8, "01"},
        {"nothing for now", 10, false, "012", 3, 0, 1, 0, 7, "012"},
        {"unknown length", -1, false, "abc", 2, -1, 1, 0, 0, "abc"},
        {"chunked", 5, true, "hello", 2, -1, 1, 0, 0, "2\r\nhe\r\n2\r\nll\r\n1\r\no\r\n0\r\n\r\n"},
        {"chunked, ended by the callback", -1, true, "abc", 8, -1, 1, 0, 0,
         "3\r\nabc\r\n0\r\n\r\n"},
        {"no body", 0, false, "unused", 1, -1, 1, 0, 0, ""},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_util::log_capture log;
        processor p;
        test_util::http_recorder recorder;
        recorder.attach(p);
        recorder.tx_data = c.data;
        recorder.tx_step = c.step;
        recorder.tx_end_result = c.end_result;
        p.allow_chunked = c.chunked;
        EXPECT_EQ(p.start_http_POST("h", "/", 1, c.length), c.start_result);
        EXPECT_EQ(p.tx_remaining(), c.remaining);
        char buffer[8192];
        int n = p.read_output(buffer, int(sizeof buffer));
        if (c.read_result < 0) {
            // A body that failed leaves the head queued and every read_output at -1.
            EXPECT_EQ(n, -1);
            EXPECT_EQ(p.read_output(buffer, int(sizeof buffer)), -1);
            EXPECT_EQ(p.failed(), 0);
            continue;
        }
        std::string out(buffer, size_t(n > 0 ? n : 0));
        out += test_util::drain_output(p);
        size_t head_end = out.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos);
        EXPECT_EQ(out.substr(head_end + 4), c.body);
        EXPECT_EQ(p.read_output(buffer, int(sizeof buffer)), c.read_result);
        if (c.length == 0) {
            EXPECT_EQ(recorder.tx_calls, 0);
        }
        EXPECT_EQ(log.text(), "");
    }
}

TEST(HttpOutput, CallbackIsOfferedWhatRemains)
{
    struct {
        int length;
        int offered;
    } cases[] = {{1, 1}, {10, 10}, {8191, 8191}, {8192, 8192}, {20000, 8192}, {-1, 8192}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.length);
        processor p;
        test_util::http_recorder recorder;
        recorder.attach(p);
        recorder.tx_end_result = 0; // nothing yet
        ASSERT_EQ(p.start_http_POST("h", "/", 1, c.length), 1);
        EXPECT_EQ(recorder.tx_calls, 1);
        EXPECT_EQ(recorder.last_tx_capacity, c.offered);
    }
}

TEST(HttpOutput, PendingBodyMakesTheProcessorBusy)
{
    test_util::log_capture log;
    processor p;
    test_util::http_recorder recorder;
    recorder.attach(p);
    recorder.tx_data = "abc";
    recorder.tx_end_result = 0; // more later
    ASSERT_EQ(p.start_http_POST("h", "/", 1, 10), 1);
    std::string head_and_body = test_util::drain_output(p);
    EXPECT_EQ(p.tx_remaining(), 7);
    for (const char *operation :
         {"start_http_GET", "start_http_POST", "start_http_HEAD", "send_response",
          "send_response_100", "send_response_301", "send_response_400", "send_response_413",
          "send_response_415", "send_response_501"}) {
        SCOPED_TRACE(operation);
        log.clear();
        std::string name = operation;
        int result = name == "start_http_GET"      ? p.start_http_GET("h", "/")
                     : name == "start_http_POST"   ? p.start_http_POST("h", "/", 1, 1)
                     : name == "start_http_HEAD"   ? p.start_http_HEAD("h", "/")
                     : name == "send_response"     ? p.send_response(200, 1, 1, "OK")
                     : name == "send_response_100" ? p.send_response_100()
                     : name == "send_response_301" ? p.send_response_301("/")
                     : name == "send_response_400" ? p.send_response_400(nullptr)
                     : name == "send_response_413" ? p.send_response_413(nullptr)
                     : name == "send_response_415" ? p.send_response_415(nullptr)
                                                   : p.send_response_501();
        EXPECT_EQ(result, 0);
        EXPECT_EQ(log.text(), busy_report(operation));
    }
    EXPECT_EQ(p.send_close, 0); // the refused 400 changed nothing
    EXPECT_EQ(p.output_queue().get_data_length(), 0);
    // The rest of the body comes on later reads.
    recorder.tx_data += "defghij";
    recorder.tx_end_result = -1;
    EXPECT_EQ(test_util::drain_output(p), "defghij");
    EXPECT_EQ(p.tx_remaining(), 0);
    EXPECT_EQ(p.start_http_GET("h", "/"), 1);
}

TEST(HttpOutput, BodyOfUnknownLengthKeepsTheProcessorBusyUntilItEnds)
{
    test_util::log_capture log;
    processor p;
    test_util::http_recorder recorder;
    recorder.attach(p);
    ASSERT_EQ(feed(p, "GET / HTTP/1.1\r\n\r\n"), 1);
    recorder.tx_data = "stream";
    recorder.tx_end_result = 0;
    ASSERT_EQ(p.send_response(200, 1, -1, "OK"), 1);
    EXPECT_EQ(p.tx_remaining(), -1);
    EXPECT_EQ(p.close_after_output(), 1);
    // A second head would land inside the body.
    EXPECT_EQ(p.send_response(200, 1, 0, "OK"), 0);
    EXPECT_EQ(log.text(), busy_report("send_response"));
    test_util::drain_output(p);
    EXPECT_EQ(recorder.close_count, 0); // the body is not over yet
    recorder.tx_end_result = -1;
    char buffer[64];
    EXPECT_EQ(p.read_output(buffer, int(sizeof buffer)), 0);
    EXPECT_EQ(p.tx_remaining(), 0);
    EXPECT_EQ(recorder.close_count, 1);
}

TEST(HttpOutput, MisbehavingBodyCallbacks)
{
    test_util::log_capture log;
    {
        processor p; // no callback at all
        EXPECT_EQ(p.start_http_POST("h", "/", 1, 5), 0);
        EXPECT_EQ(log.text(), "Error in tavi_http_data_processor_oline::fill_content_body(), tx "
                              "callback function was NULL.\n");
        char buffer[16];
        EXPECT_EQ(p.read_output(buffer, int(sizeof buffer)), -1);
        EXPECT_EQ(p.fill_content_body(), 0);
    }
    log.clear();
    {
        processor p;
        p.content_body_get_tx_data_callback = [](processor *, void *, char *, int capacity) {
            return capacity + 1;
        };
        EXPECT_EQ(p.start_http_POST("h", "/", 1, 5), 0);
        EXPECT_EQ(log.text(), "Error in tavi_http_data_processor_oline::fill_content_body(), tx "
                              "callback gave more bytes than it was offered.\n");
        EXPECT_EQ(p.tx_remaining(), 5);
    }
}

TEST(HttpOutput, ReadOutput)
{
    processor p;
    test_util::http_recorder recorder;
    recorder.attach(p);
    ASSERT_EQ(p.start_http_GET("h", "/"), 1);
    int queued = p.output_queue().get_data_length();
    char buffer[8];
    EXPECT_EQ(p.read_output(buffer, 0), -1);
    EXPECT_EQ(p.read_output(buffer, -1), -1);
    EXPECT_EQ(p.read_output(nullptr, 8), -1);
    EXPECT_EQ(p.output_queue().get_data_length(), queued);
    EXPECT_EQ(p.read_output(buffer, 3), 3);
    EXPECT_EQ(std::string(buffer, 3), "GET");
    EXPECT_EQ(p.output_queue().get_data_length(), queued - 3);
    test_util::drain_output(p);
    EXPECT_EQ(p.read_output(buffer, 8), 0);
    EXPECT_EQ(recorder.close_count, 0);
}

TEST(HttpOutput, EndOfInputAddsNoSecondChunkEnd)
{
    processor p;
    test_util::http_recorder recorder;
    recorder.attach(p);
    p.allow_chunked = 1;
    recorder.tx_data = "x";
    ASSERT_EQ(p.start_http_POST("h", "/", 1, 1), 1);
    std::string sent = test_util::drain_output(p);
    EXPECT_EQ(sent.substr(sent.size() - 13), "\r\n1\r\nx\r\n0\r\n\r\n");
    EXPECT_EQ(p.end_of_input(), 1);
    EXPECT_EQ(p.output_queue().get_data_length(), 0);
}

TEST(HttpOutput, NotifyCloseAndDeliveries)
{
    processor p;
    EXPECT_EQ(p.deliver_content_data("x", 1), 0);
    EXPECT_EQ(p.deliver_message_complete(), 0);
    p.notify_close(); // no callback: nothing to call
    test_util::http_recorder recorder;
    recorder.attach(p);
    EXPECT_EQ(p.deliver_content_data("xy", 2), 1);
    EXPECT_EQ(recorder.body(), "xy");
    EXPECT_EQ(p.deliver_message_complete(), 1);
    p.send_close = 1;
    ASSERT_EQ(p.start_http_GET("h", "/"), 1);
    ASSERT_EQ(feed(p, "HTTP/1.1 200 OK\r\n"), 1);
    EXPECT_EQ(p.in_header(), 1);
    p.notify_close();
    EXPECT_EQ(recorder.close_count, 1);
    EXPECT_EQ(p.close_after_input(), 0);
    EXPECT_EQ(p.send_close, 0);
    EXPECT_EQ(p.in_header(), 0);
}

TEST(HttpOutput, DestructionGivesEverythingBack)
{
    int32_t pool_before = private_socket_queue_buffer::pool_size();
    int32_t allocated_before = private_socket_queue_buffer::allocated_count();
    {
        processor p;
        test_util::http_recorder recorder;
        recorder.attach(p);
        recorder.tx_data = std::string(50000, 'q');
        p.add_outgoing_cookie("a", "1", "d", 1, 0);
        p.add_received_cookie("b", "2");
        ASSERT_EQ(p.start_http_POST("h", "/", 14, 50000), 1);
        EXPECT_GT(p.output_queue().buffer_count(), 12);
    }
    // Every chunk the queue held, new or reused, is in the pool again (the cookie records go
    // back to the heap: the sanitizer build checks that none leaks).
    int32_t made = private_socket_queue_buffer::allocated_count() - allocated_before;
    EXPECT_EQ(private_socket_queue_buffer::pool_size(), pool_before + made);
}

TEST(HttpOutput, OutputQueueThatCannotGrowFailsTheExchange)
{
    if (!test_util::address_limit_supported)
        GTEST_SKIP() << "the sanitizer's allocator does not let malloc fail";
    auto result = test_util::run_forked([] {
        test_util::log_capture log;
        processor p;
        test_util::http_recorder recorder;
        recorder.attach(p);
        recorder.tx_data = std::string(size_t(64) << 20, 'q');
        // Address space given back afterwards so that the checks can allocate.
        const size_t ballast_size = 8 << 20;
        void *ballast =
            mmap(nullptr, ballast_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (ballast == MAP_FAILED || !test_util::limit_address_space(1024 * 1024))
            return std::string("no limit");
        int started = p.start_http_POST("h", "/", 14, int(recorder.tx_data.size()));
        munmap(ballast, ballast_size);
        char buffer[16];
        return "started=" + std::to_string(started) + " failed=" + std::to_string(p.failed()) +
               " read=" + std::to_string(p.read_output(buffer, int(sizeof buffer))) +
               " next=" + std::to_string(p.start_http_GET("h", "/")) + "\n" + log.text();
    });
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "started=0 failed=1 read=-1 next=0\n"
                             "Error in tavi_socket_data_queue::try_create_new_buffer(), memory "
                             "allocation fail in private_socket_queue_buffer::get_buffer().\n");
}

// Records what an HTTP processor calls back, as one text, so that tests can compare whole
// exchanges; and feeds it outgoing body bytes from a string.
#pragma once

#include "net/http_data_processor.h"

#include <string>

namespace test_util {

class http_recorder {
public:
    // Installs the five callbacks on `processor`, with this recorder as user data.
    void attach(tavi_http_data_processor_oline &processor)
    {
        processor.user_data = this;
        processor.message_received_callback = on_received;
        processor.content_data_received_callback = on_body;
        processor.message_complete_callback = on_complete;
        processor.close_callback = on_close;
        processor.content_body_get_tx_data_callback = on_tx;
    }

    // One line per event: "received <fields>", "body <count>" (for runs that follow each other,
    // joined), "complete", "close". body() holds every body byte in order.
    std::string events() const { return events_ + flushed_body(); }
    const std::string &body() const { return body_; }
    int received_count = 0;
    int complete_count = 0;
    int close_count = 0;
    int body_calls = 0;
    bool keep_body = true; // false: count body bytes without keeping them

    // What the callbacks return: 0 makes the processor fail.
    int received_result = 1;
    int body_result = 1;
    int complete_result = 1;

    // Outgoing body: handed out at most `tx_step` bytes at a time, then -1 (or tx_end_result).
    std::string tx_data;
    int tx_step = 1 << 20;
    int tx_end_result = -1;
    int tx_calls = 0;
    int last_tx_capacity = 0;

    // The received fields as one line, as the message_received callback sees them.
    static std::string fields(const tavi_http_data_processor_oline &p)
    {
        return "status=" + std::to_string(p.status_code()) + " reason='" + p.reason() +
               "' version=" + std::to_string(p.version_code()) + " method='" + p.request_method() +
               "' host='" + p.host() + "' path='" + p.path() + "' query='" + p.query() +
               "' length=" + std::to_string(p.content_length()) +
               " chunked=" + std::to_string(p.rx_chunked()) + " te='" + p.transfer_encoding() +
               "' type=" + std::to_string(p.content_type_code()) +
               " continue=" + std::to_string(p.continue_expected()) +
               " in_body=" + std::to_string(p.in_body());
    }

private:
    std::string flushed_body() const
    {
        return pending_ == 0 ? "" : "body " + std::to_string(pending_) + "\n";
    }
    void event(const std::string &line)
    {
        events_ += flushed_body();
        pending_ = 0;
        events_ += line + "\n";
    }

    static http_recorder &of(void *user_data) { return *static_cast<http_recorder *>(user_data); }
    static int on_received(tavi_http_data_processor_oline *p, void *user_data)
    {
        http_recorder &r = of(user_data);
        r.received_count++;
        r.event("received " + fields(*p));
        return r.received_result;
    }
    static int on_body(tavi_http_data_processor_oline *, void *user_data, const char *bytes,
                       int count)
    {
        http_recorder &r = of(user_data);
        r.body_calls++;
        if (count <= 0) { // never expected: shows up as an event of its own
            r.event("empty body call " + std::to_string(count));
            return r.body_result;
        }
        r.pending_ += count;
        if (r.keep_body)
            r.body_.append(bytes, size_t(count));
        return r.body_result;
    }
    static int on_complete(tavi_http_data_processor_oline *, void *user_data)
    {
        http_recorder &r = of(user_data);
        r.complete_count++;
        r.event("complete");
        return r.complete_result;
    }
    static void on_close(tavi_http_data_processor_oline *, void *user_data)
    {
        http_recorder &r = of(user_data);
        r.close_count++;
        r.event("close");
    }
    static int on_tx(tavi_http_data_processor_oline *, void *user_data, char *buffer, int capacity)
    {
        http_recorder &r = of(user_data);
        r.tx_calls++;
        r.last_tx_capacity = capacity;
        if (r.tx_sent_ >= r.tx_data.size())
            return r.tx_end_result;
        size_t n = r.tx_data.size() - r.tx_sent_;
        if (n > size_t(capacity))
            n = size_t(capacity);
        if (n > size_t(r.tx_step))
            n = size_t(r.tx_step);
        r.tx_data.copy(buffer, n, r.tx_sent_);
        r.tx_sent_ += n;
        return int(n);
    }

    std::string events_;
    long pending_ = 0;
    std::string body_;
    size_t tx_sent_ = 0;
};

// Everything the processor has queued for sending, taken out with read_output.
inline std::string drain_output(tavi_http_data_processor_oline &processor)
{
    std::string out;
    char buffer[1000];
    for (int rounds = 0; rounds < 100000; rounds++) {
        int n = processor.read_output(buffer, int(sizeof buffer));
        if (n <= 0)
            break;
        out.append(buffer, size_t(n));
    }
    return out;
}

} // namespace test_util

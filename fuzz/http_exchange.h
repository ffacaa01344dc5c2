// Shared by the two HTTP processor fuzz targets: runs one input through a processor, in pieces of
// a size taken from the input, records every callback and checks the processor's promises on
// the way. A broken promise aborts.
#pragma once

#include "net/http_data_processor.h"
#include "support/debug_log.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace http_fuzz {

inline void check_at(bool condition, int line)
{
    if (!condition) {
        fprintf(stderr, "check failed at line %d\n", line);
        abort();
    }
}
#define check(condition) http_fuzz::check_at(condition, __LINE__)

// How a run is set up; taken from the first input byte.
struct setup {
    bool server;
    bool head;    // client: the request was HEAD
    bool closing; // client: the request said "Connection: close"
    bool answer;  // server: answer each complete request with a small response
    bool chunked; // server: allow_chunked for the answers
};

class exchange {
public:
    explicit exchange(const setup &s) : setup_(s)
    {
        p_.user_data = this;
        p_.message_received_callback = on_received;
        p_.content_data_received_callback = on_body;
        p_.message_complete_callback = on_complete;
        p_.close_callback = on_close;
        p_.content_body_get_tx_data_callback = on_tx;
        p_.allow_chunked = s.chunked;
        if (!s.server) {
            p_.send_close = s.closing;
            check(s.head ? p_.start_http_HEAD("h", "/") : p_.start_http_GET("h", "/"));
            drain();
            log_.clear();
        }
    }

    // Feeds `data` in pieces of `piece` bytes (the whole when 0) until a call gives other than 1;
    // then ends the input and takes the output. Returns what happened as text.
    std::string run(const uint8_t *data, size_t size, size_t piece)
    {
        int result = 1;
        size_t at = 0;
        while (at < size && result == 1) {
            size_t n = piece == 0 || size - at < piece ? size - at : piece;
            result = p_.process_all_data(reinterpret_cast<const char *>(data) + at, int(n));
            check(result == 1 || result == 0 || result == -1);
            check(result != 0 || p_.finished());
            check(result != 0 || setup_.server);
            at += n;
            check_state();
        }
        log_ += "result " + std::to_string(result) + "\n";
        if (p_.failed()) {
            check(p_.process_all_data("x", 1) == -1);
            char buffer[8];
            check(p_.read_output(buffer, int(sizeof buffer)) == -1);
        }
        if (result == 1) {
            int ended = p_.end_of_input();
            log_ += "end " + std::to_string(ended) + "\n";
            check(ended == 1 || p_.failed());
        }
        // Drained once at the end, so that the close that follows a drained answer comes at the
        // same point of both runs.
        drain();
        if (p_.finished())
            check(output_.compare(0, 13, "HTTP/1.1 400 ") == 0 ||
                  output_.find("HTTP/1.1 400 Bad Request\r\n") != std::string::npos);
        return log_ + "output " + output_ + "\n" + "body " + std::to_string(body_total_) + " " +
               std::to_string(body_hash_) + "\n";
    }

private:
    void check_state()
    {
        check(p_.chunk_remaining() >= 0);
        check(p_.body_received() >= 0);
        check(p_.header_line_count() >= 0);
        check(p_.line_buffer().size() <= fixed_string::max_length);
        check(strlen(p_.path()) < size_t(http_text_size));
        check(p_.path()[0] != '/');
        check(p_.content_length() >= -1);
    }

    void drain()
    {
        char buffer[700];
        for (int rounds = 0; rounds < 100000; rounds++) {
            int n = p_.read_output(buffer, int(sizeof buffer));
            if (n <= 0)
                return;
            output_.append(buffer, size_t(n));
        }
        check(false);
    }

    static exchange &of(void *user_data) { return *static_cast<exchange *>(user_data); }

    static int on_received(tavi_http_data_processor_oline *p, void *user_data)
    {
        exchange &e = of(user_data);
        check(!e.in_message_);
        check(setup_matches(e, *p));
        e.in_message_ = true;
        e.message_body_ = 0;
        e.log_ += "received " + std::to_string(p->status_code()) + " " +
                  std::to_string(p->content_length()) + " " + p->request_method() + " " +
                  p->path() + "\n";
        return 1;
    }
    static bool setup_matches(const exchange &e, const tavi_http_data_processor_oline &p)
    {
        return e.setup_.server ? p.status_code() == 0 : p.status_code() > 0;
    }
    static int on_body(tavi_http_data_processor_oline *p, void *user_data, const char *bytes,
                       int count)
    {
        exchange &e = of(user_data);
        check(e.in_message_ && p->in_body());
        check(bytes && count > 0);
        // Never more than the body still expected.
        if (p->rx_chunked())
            check(count <= p->chunk_remaining());
        else if (p->content_length() >= 0)
            check(long(p->body_received()) + count <= p->content_length());
        e.message_body_ += count;
        e.body_total_ += count;
        for (int i = 0; i < count; i++)
            e.body_hash_ = (e.body_hash_ ^ uint8_t(bytes[i])) * 1099511628211u;
        return 1;
    }
    static int on_complete(tavi_http_data_processor_oline *p, void *user_data)
    {
        exchange &e = of(user_data);
        check(e.in_message_);
        check(!p->in_body() && !p->in_header());
        if (!p->rx_chunked() && p->content_length() >= 0 && p->status_code() != 204 &&
            p->status_code() != 304 && !(p->status_code() >= 100 && p->status_code() < 200) &&
            strcmp(p->method(), "HEAD") != 0 && p->content_length() > 0)
            check(e.message_body_ == p->content_length() || e.message_body_ == 0);
        e.in_message_ = false;
        e.log_ += "complete " + std::to_string(e.message_body_) + "\n";
        if (e.setup_.server && e.setup_.answer) {
            e.tx_left_ = 5;
            int answered = p->send_response(200, HTTP_CONTENT_TEXT_PLAIN, 5, "OK");
            e.log_ += "answered " + std::to_string(answered) + "\n";
        }
        return 1;
    }
    static void on_close(tavi_http_data_processor_oline *, void *user_data)
    {
        of(user_data).log_ += "close\n";
    }
    static int on_tx(tavi_http_data_processor_oline *, void *user_data, char *buffer, int capacity)
    {
        exchange &e = of(user_data);
        check(capacity > 0 && capacity <= http_tx_block_size);
        if (e.tx_left_ == 0)
            return -1;
        int n = e.tx_left_ < capacity ? e.tx_left_ : capacity;
        memset(buffer, 'b', size_t(n));
        e.tx_left_ -= n;
        return n;
    }

    setup setup_;
    tavi_http_data_processor_oline p_;
    std::string log_;
    std::string output_;
    bool in_message_ = false;
    long message_body_ = 0;
    long body_total_ = 0;
    uint64_t body_hash_ = 14695981039346656037u;
    int tx_left_ = 0;
};

// The same input whole and in pieces must give the same exchange.
inline void run_both_ways(const uint8_t *data, size_t size, bool server)
{
    report_error_disable();
    if (size < 2)
        return;
    setup s;
    s.server = server;
    s.head = data[0] & 1;
    s.closing = data[0] & 2;
    s.answer = data[0] & 4;
    s.chunked = data[0] & 8;
    size_t piece = data[1] % 64;
    data += 2;
    size -= 2;
    exchange whole(s), pieces(s);
    std::string a = whole.run(data, size, 0);
    std::string b = pieces.run(data, size, piece);
    check(a == b);
}

} // namespace http_fuzz

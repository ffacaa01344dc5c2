// The HTTP processor's life cycle and outgoing side: request heads, the header lines every
// outgoing message carries, body transmission and the output queue.
#include "net/http_data_processor.h"

#include "support/base64.h"
#include "support/debug_log.h"

#include <cstdio>
#include <cstring>

namespace {

struct content_type_entry {
    int code;
    const char *name;
};

const content_type_entry content_types[] = {
    {HTTP_CONTENT_TEXT_PLAIN, "text/plain"},
    {HTTP_CONTENT_TEXT_HTML, "text/html"},
    {HTTP_CONTENT_FORM, "application/x-www-form-urlencoded"},
    {HTTP_CONTENT_XML, "application/xml"},
    {HTTP_CONTENT_RSS, "application/rss+xml"},
    {HTTP_CONTENT_JSON, "application/json"},
    {HTTP_CONTENT_OCTET_STREAM, "application/octet-stream"},
};

const char unknown_content_type[] = "binary/unknown";

void copy_credential(char *field, const char *text, int *fitted)
{
    field[0] = 0;
    if (!text)
        return;
    size_t length = strlen(text);
    if (length >= size_t(http_credential_size)) {
        report_errorf(REPORT_RUNTIME,
                      "Error in tavi_http_data_processor_oline::set_basic_authenticaion_"
                      "credentials() - incoming string '%s' too long.",
                      text);
        length = http_credential_size - 1;
        *fitted = 0;
    }
    memcpy(field, text, length);
    field[length] = 0;
}

} // namespace

const char *content_type_name(int code)
{
    for (const content_type_entry &entry : content_types)
        if (entry.code == code)
            return entry.name;
    return unknown_content_type;
}

int classify_content_type(const char *value)
{
    if (!value)
        return HTTP_CONTENT_UNRECOGNISED;
    size_t length = strcspn(value, " \t;");
    for (const content_type_entry &entry : content_types)
        if (strlen(entry.name) == length && strncasecmp(entry.name, value, length) == 0)
            return entry.code;
    return HTTP_CONTENT_UNRECOGNISED;
}

// ---- create / destroy --------------------------------------------------------------------------

tavi_http_data_processor_oline::tavi_http_data_processor_oline() { output_queue_.max_buffers = -1; }

tavi_http_data_processor_oline::~tavi_http_data_processor_oline()
{
    free_cookie_list(received_cookies_);
    received_cookies_ = nullptr;
    free_cookie_list(outgoing_cookies_);
    outgoing_cookies_ = nullptr;
    output_queue_.release_buffers();
}

int tavi_http_data_processor_oline::set_basic_authenticaion_credentials(const char *user,
                                                                        const char *pass)
{
    int fitted = 1;
    copy_credential(user_name_, user, &fitted);
    copy_credential(password_, pass, &fitted);
    return fitted;
}

// ---- outgoing heads ----------------------------------------------------------------------------

// Busy while the response to a "Connection: close" request is still to come, once failed, and
// while the body of the previous message is pending (of known or unknown length alike: a new head
// must not land in the middle of a body).
int tavi_http_data_processor_oline::is_busy(const char *operation)
{
    if (close_after_input_ || failed_)
        return 1;
    if (tx_remaining_ != 0) {
        report_errorf(REPORT_RUNTIME,
                      "Error in tavi_http_data_processor_oline, attempt to '%s' without "
                      "completing previous message.",
                      operation);
        return 1;
    }
    return 0;
}

namespace {

// A head that filled the whole buffer may have lost its end: sending it would let the peer read
// whatever follows (the body) as header lines.
int head_fits(const fixed_string &head, const char *operation)
{
    if (head.size() < fixed_string::max_length)
        return 1;
    report_errorf(REPORT_MISUSE, "Error in tavi_http_data_processor_oline, head of '%s' too long.",
                  operation);
    return 0;
}

} // namespace

// The length line, then the request's or the response's own lines. The flags that the lines
// promise (chunked body, closing) are only set here when the head is finally queued; see
// commit_common_headers.
void tavi_http_data_processor_oline::add_common_headers(fixed_string &head, bool request,
                                                        int body_length)
{
    pending_chunked_ = 0;
    pending_close_ = 0;
    if (body_length == 0) {
        head.append("Content-Length: 0\r\n");
    } else if (allow_chunked && version_code_ > 10 && !use_http10) {
        pending_chunked_ = 1;
        head.append("Transfer-Encoding: chunked\r\n");
    } else if (body_length > 0) {
        head.append("Content-Length: ");
        head.append_int(body_length);
        head.append("\r\n");
    }
    bool old_peer = version_code_ <= 10;
    if (request) {
        if (user_name_[0] || password_[0]) {
            fixed_string credentials(user_name_);
            credentials.append(":");
            credentials.append(password_);
            head.append("Authorization: Basic ");
            base64_encode(head, credentials.c_str(), credentials.size());
            head.append("\r\n");
        }
        head.append("Accept-Encoding: identity\r\n");
        if (expect_continue)
            head.append("Expect: 100-continue\r\n");
        if (send_close || old_peer || use_http10) {
            head.append("Connection: close\r\n");
            pending_close_ = 1;
        }
    } else if (send_close || old_peer || use_http10 || body_length < 0) {
        head.append("Connection: close\r\n");
        pending_close_ = 1;
    }
}

int tavi_http_data_processor_oline::queue_head(const fixed_string &head, const char *operation,
                                               bool request)
{
    if (!head_fits(head, operation))
        return 0;
    tx_chunked_ = pending_chunked_;
    if (pending_close_) {
        if (request)
            close_after_input_ = 1;
        else
            close_after_output_ = 1;
    }
    return queue_bytes(head.c_str(), head.size());
}

// A short add means the queue could not grow: what is queued is no longer a message.
int tavi_http_data_processor_oline::queue_bytes(const char *bytes, int count)
{
    if (output_queue_.add_bytes(bytes, count) == count)
        return 1;
    failed_ = 1;
    return 0;
}

int tavi_http_data_processor_oline::start_request(const char *operation, const char *word,
                                                  const char *host, const char *path,
                                                  bool encode_path, const char *content_type,
                                                  int body_length)
{
    if (is_busy(operation))
        return 0;
    if (body_length < 0)
        body_length = -1;
    fixed_string head(word);
    head.append(" ");
    if (!path || !*path) {
        head.append("/");
    } else if (encode_path) {
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(path); *p; p++) {
            if (*p >= 0x21 && *p <= 0x7e) {
                head.append(char(*p));
            } else {
                char escaped[4];
                snprintf(escaped, sizeof escaped, "%%%02x", *p);
                head.append(escaped);
            }
        }
    } else {
        head.append(path);
    }
    head.append(use_http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n");
    head.append("Host: ");
    head.append(host);
    head.append("\r\n");
    if (user_agent && *user_agent) {
        head.append("User-Agent: ");
        head.append(user_agent);
        head.append("\r\n");
    }
    if (extra_request_lines)
        head.append(extra_request_lines);
    if (content_type) {
        head.append("Content-Type: ");
        head.append(content_type);
        head.append("; charset=utf-8\r\n");
    }
    add_common_headers(head, true, body_length);
    add_cookie_lines(head);
    head.append("\r\n");
    if (!queue_head(head, operation, true))
        return 0;
    snprintf(method_, sizeof method_, "%s", word);
    is_client_ = 1;
    input_closed_ = 0;
    tx_remaining_ = body_length;
    return 1;
}

int tavi_http_data_processor_oline::start_http_GET(const char *host, const char *path)
{
    return start_request("start_http_GET", "GET", host, path, true, nullptr, 0);
}

int tavi_http_data_processor_oline::start_http_POST(const char *host, const char *path,
                                                    int content_type, int body_length)
{
    if (!start_request("start_http_POST", "POST", host, path, false,
                       content_type_name(content_type), body_length))
        return 0;
    return fill_content_body();
}

int tavi_http_data_processor_oline::start_http_HEAD(const char *host, const char *path)
{
    return start_request("start_http_HEAD", "HEAD", host, path, false, nullptr, 0);
}

// ---- bodies and output -------------------------------------------------------------------------

int tavi_http_data_processor_oline::fill_content_body()
{
    if (tx_remaining_ == 0)
        return 1;
    if (!content_body_get_tx_data_callback) {
        report_error("Error in tavi_http_data_processor_oline::fill_content_body(), tx callback "
                     "function was NULL.",
                     REPORT_RUNTIME);
        return 0;
    }
    char buffer[http_tx_block_size];
    while (true) {
        int capacity = tx_remaining_ >= 1 && tx_remaining_ < http_tx_block_size
                           ? tx_remaining_
                           : http_tx_block_size;
        int produced = content_body_get_tx_data_callback(this, user_data, buffer, capacity);
        if (produced < -1)
            return 0;
        if (produced == 0)
            return 1;
        if (produced == -1) {
            if (tx_chunked_) {
                tx_remaining_ = 0;
                return queue_bytes("0\r\n\r\n", 5);
            }
            if (tx_remaining_ > 0)
                return 0; // a body of known length ended early
            tx_remaining_ = 0;
            return 1;
        }
        if (produced > capacity) {
            report_error("Error in tavi_http_data_processor_oline::fill_content_body(), tx "
                         "callback gave more bytes than it was offered.",
                         REPORT_RUNTIME);
            return 0;
        }
        if (tx_chunked_) {
            char size_line[16];
            int length = snprintf(size_line, sizeof size_line, "%x\r\n", unsigned(produced));
            if (!queue_bytes(size_line, length))
                return 0;
        }
        if (!queue_bytes(buffer, produced))
            return 0;
        if (tx_remaining_ > 0)
            tx_remaining_ -= produced;
        if (tx_chunked_) {
            if (!queue_bytes("\r\n", 2))
                return 0;
            if (tx_remaining_ == 0)
                return queue_bytes("0\r\n\r\n", 5);
        } else if (tx_remaining_ == 0) {
            return 1;
        }
    }
}

void tavi_http_data_processor_oline::notify_close()
{
    if (close_callback)
        close_callback(this, user_data);
    close_after_output_ = 0;
    close_after_input_ = 0;
    send_close = 0;
    in_header_ = 0;
}

int tavi_http_data_processor_oline::read_output(char *buffer, int capacity)
{
    if (!buffer || capacity <= 0 || failed_)
        return -1;
    if (tx_remaining_ != 0 && !fill_content_body())
        return -1;
    if (in_body_ || !output_queue_.is_empty())
        return output_queue_.read_block(buffer, capacity);
    // Drained. The connection is not closed while the outgoing body still has bytes to come, nor
    // while a received message is in progress (a request whose "Connection: close" has been read
    // but whose header section has not ended): it must be answered first.
    if (tx_remaining_ != 0 || (in_header_ && !finished_))
        return 0;
    if (close_after_output_)
        notify_close();
    if (finished_)
        failed_ = 1;
    return 0;
}

int tavi_http_data_processor_oline::deliver_content_data(const char *bytes, int count)
{
    if (!content_data_received_callback)
        return 0;
    return content_data_received_callback(this, user_data, bytes, count);
}

int tavi_http_data_processor_oline::deliver_message_complete()
{
    if (!message_complete_callback)
        return 0;
    return message_complete_callback(this, user_data);
}

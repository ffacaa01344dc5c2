// An HTTP/1.0 and HTTP/1.1 message engine for one connection, client or server side, that never
// touches a socket: outgoing heads and bodies go into its output queue, from which the owner takes
// blocks with read_output(); received bytes are handed in with process_all_data() and come back
// as header fields and callbacks. Requests, the receive side, responses and cookies live in
// http_request.cpp, http_receive.cpp, http_response.cpp and http_cookie.cpp.
//
// THREADS: a processor belongs to one thread; its callbacks run on that thread from inside the
// call that triggers them. Its output queue draws on the process-wide, unlocked chunk pool of
// socket_data_queue.h, so every processor of a process must live on the same thread.
#pragma once

#include "net/http_cookie.h"
#include "net/http_url.h"
#include "net/socket_data_queue.h"
#include "support/fixed_string.h"

#include <cstddef>
#include <cstdint>

// ---- limits and codes --------------------------------------------------------------------------

// Text field sizes, terminator included. Longer input keeps its first size - 1 characters.
constexpr int http_word_size = 32;          // method, request_method, version_text
constexpr int http_text_size = 256;         // reason, host, path, query, transfer_encoding
constexpr int http_content_type_size = 64;  // content_type_text
constexpr int http_credential_size = 64;    // user_name, password
constexpr int http_cookie_prefix_size = 32; // cookie_prefix
// The body callback is offered at most this many bytes at a time.
constexpr int http_tx_block_size = 8192;
// A header section (first line to the empty line, line ends included), a trailer section or a
// chunk-size line that runs past this many bytes, or a header section of more lines than this,
// fails the message at once: real answers carry a few dozen lines and a few KiB (nginx refuses
// an upstream's head beyond 8 KiB), and a peer that sends endless short lines is cut off
// before it costs time, memory or log lines.
constexpr int http_header_section_limit = 65536;
constexpr int http_header_line_limit = 200;

// Content type codes; every unlisted code writes as "binary/unknown".
enum http_content_type : int {
    HTTP_CONTENT_TEXT_PLAIN = 1,    // "text/plain"
    HTTP_CONTENT_TEXT_HTML = 2,     // "text/html"
    HTTP_CONTENT_FORM = 10,         // "application/x-www-form-urlencoded"
    HTTP_CONTENT_XML = 11,          // "application/xml"
    HTTP_CONTENT_RSS = 12,          // "application/rss+xml"
    HTTP_CONTENT_JSON = 13,         // "application/json"
    HTTP_CONTENT_OCTET_STREAM = 14, // "application/octet-stream"
    HTTP_CONTENT_UNRECOGNISED = 99, // what the parser gives for any other type
};

// What header_line_parse() makes of one line.
enum http_header_result : int {
    HTTP_HEADER_ACCEPTED = 0, // taken, or ignored
    HTTP_HEADER_FATAL = 1,    // a bad first line or Content-Length: the message cannot be framed
    HTTP_HEADER_BAD = 2,      // a bad header line (only a warning on the client side)
};

// Where the receive side is in a chunked body (chunk_state()).
enum http_chunk_state : int {
    HTTP_CHUNK_NONE = 0, // no chunked body announced
    HTTP_CHUNK_SIZE = 1, // a chunk-size line comes next
    HTTP_CHUNK_DATA = 2, // inside a chunk's bytes; also after the last chunk
    HTTP_CHUNK_END = 3,  // the empty line that ends a chunk's bytes comes next
};

// The text of a content type code.
const char *content_type_name(int code);
// The code of a Content-Type value: its first token (up to a space, tab, ';' or the end) against
// the texts above, without regard to case; HTTP_CONTENT_UNRECOGNISED for anything else.
int classify_content_type(const char *value);

class tavi_http_data_processor_oline;

// A result of 0 from the first three aborts the exchange: the processor becomes `failed`.
typedef int (*http_event_callback)(tavi_http_data_processor_oline *processor, void *user_data);
typedef int (*http_body_callback)(tavi_http_data_processor_oline *processor, void *user_data,
                                  const char *bytes, int count);
// Fills up to `capacity` bytes of `buffer` with outgoing body bytes and returns how many; 0 for
// "nothing now, ask again", -1 at the end of the body, below -1 for a failure.
typedef int (*http_tx_callback)(tavi_http_data_processor_oline *processor, void *user_data,
                                char *buffer, int capacity);
typedef void (*http_close_callback)(tavi_http_data_processor_oline *processor, void *user_data);

class tavi_http_data_processor_oline {
public:
    // ---- settings: written by the owner before a message starts; all 0 in a new processor --

    int expect_continue = 0; // requests carry "Expect: 100-continue"
    int use_http10 = 0;      // "HTTP/1.0" in outgoing first lines, "Connection: close" always
    int allow_chunked = 0;   // bodies of non-zero length go chunked to peers newer than 1.0
    int send_close = 0;      // the next outgoing message carries "Connection: close"
    // Requests carry "User-Agent: <this>" after the Host line; null or "" for none. The text is
    // sent as it is: the owner keeps it free of control bytes and alive while requests start.
    const char *user_agent = nullptr;
    // Header lines, each ending in "\r\n", that requests carry after the User-Agent line; null
    // or "" for none. Kept alive and well-formed by the owner, as user_agent.
    const char *extra_request_lines = nullptr;

    // ---- callbacks: none in a new processor ----------------------------------------------

    void *user_data = nullptr;
    http_close_callback close_callback = nullptr;                 // close the connection now
    http_event_callback message_received_callback = nullptr;      // a header section is in
    http_event_callback message_complete_callback = nullptr;      // a message, body included
    http_body_callback content_data_received_callback = nullptr;  // received body bytes
    http_tx_callback content_body_get_tx_data_callback = nullptr; // produce outgoing body bytes

    // ---- create / destroy ------------------------------------------------------------------

    // Every flag, count and text empty or 0, except version_code 20 and content_length -1.
    tavi_http_data_processor_oline();
    // Frees both cookie lists and gives the output queue's chunks back to the pool.
    ~tavi_http_data_processor_oline();
    tavi_http_data_processor_oline(const tavi_http_data_processor_oline &) = delete;
    tavi_http_data_processor_oline &operator=(const tavi_http_data_processor_oline &) = delete;

    // ---- requests ----------------------------------------------------------------------------
    // Each start operation first checks that the processor is free: not while the last request's
    // "Connection: close" still waits for its response to complete, not once `failed`, and not
    // while body bytes are pending (reported, REPORT_RUNTIME). A busy processor returns 0 and
    // changes nothing. So does a head that would not fit in a fixed_string (reported,
    // REPORT_MISUSE): it would go out without its end. Otherwise the head goes into the output
    // queue and `is_client` is set.

    // Queues "GET <path> HTTP/1.1" and its header lines. Path bytes outside 0x21..0x7E are
    // written as "%" and two lower-case hex digits; a null or empty path is "/"; no slash is put
    // in front. A null host writes "(null)". 1 when queued, 0 when busy.
    int start_http_GET(const char *host, const char *path);
    // Queues "POST <path> ..." with the path unchanged and a Content-Type line, then pulls
    // `body_length` bytes (-1: until the body callback ends the body) through
    // fill_content_body(). 0 when busy; else fill_content_body()'s result.
    int start_http_POST(const char *host, const char *path, int content_type, int body_length);
    // Queues "HEAD <path> ..." with the path unchanged. 1 when queued, 0 when busy.
    int start_http_HEAD(const char *host, const char *path);

    // Both are emptied first; null counts as empty. A text of 64 characters or more is reported
    // (REPORT_RUNTIME) and stored cut to 63; the result is then 0, else 1. While either is set,
    // every request carries "Authorization: Basic ...".
    int set_basic_authenticaion_credentials(const char *user, const char *pass);

    // ---- responses (server side) -------------------------------------------------------------
    // Each checks that the processor is free and that its head fits, as the start operations
    // do, and queues the head. "Connection: close" is added, and the connection closed once the
    // output has drained, when send_close or use_http10 is set or the peer spoke HTTP/1.0 or
    // older.

    // "<version> <status> <reason>" (null reason: "(null)"), a Content-Type line and the length
    // line for `body_length` (0 none, -1 unknown: then "Connection: close" too), then pulls the
    // body through fill_content_body(), except for an answer to HEAD. 0 when busy; else
    // fill_content_body()'s result.
    int send_response(int status, int content_type, int body_length, const char *reason);
    int send_response_100();                     // "100 continue"
    int send_response_301(const char *location); // "301 Moved Permanently" and "Location:"
    int send_response_400(const char *text);     // "400 " + text or "Bad request"; closes
    int send_response_413(const char *text);     // "413 " + text or "Content Body Too Large"
    int send_response_415(const char *text);     // "415 " + text or "Content Body in ..."
    int send_response_501();                     // "501 Unimplemented"
    // The fixed answers return 1, or 0 when busy, and carry "Content-Length: 0".

    // ---- output ------------------------------------------------------------------------------

    // Moves pending body bytes from the body callback into the output queue. 1 when the body is
    // done or waits for more ("ask again"); 0 when there is no body callback (reported,
    // REPORT_RUNTIME), when it fails, when it returns more than it was offered, or when a body
    // of known length ends early. A chunked body ends with "0\r\n\r\n". When the output queue
    // cannot grow (out of memory, reported by the queue) the processor becomes `failed`; the same
    // holds for every head.
    int fill_content_body();
    // Copies up to `capacity` queued bytes into `buffer`: the count, 0 when there is nothing to
    // send now, -1 for a capacity below 1, once `failed`, or when fill_content_body() fails.
    // Finding the queue drained acts on the close flags (calls close_callback when the output
    // was to end the connection), unless body bytes are still to come or a received message is
    // still in progress.
    int read_output(char *buffer, int capacity);

    // ---- input -------------------------------------------------------------------------------

    // Feeds received bytes. Between messages empty lines, and the trailer lines after a last
    // chunk, are passed over; on the client side, once a response has completed an exchange that
    // was to close, further bytes are ignored until the next request. 1 when all bytes were
    // consumed; 0 when the processor is `finished` (a bad request was answered with 400: further
    // bytes are swallowed); -1 for a count below 1, once `failed`, on a fatal parse error (client
    // side: a bad status line or Content-Length, a request where a response belongs), when a
    // callback refuses, or at a bad chunk-size line or chunk end (these leave `failed` clear: the
    // owner gives the exchange up).
    int process_all_data(const char *bytes, int count);
    // One step of process_all_data(): the number of bytes consumed (0 to count), or -1.
    int process_data(const char *bytes, int count);
    // Parses one complete line (without its line end) of a header section: a first line while
    // `in_header` is clear (it clears the last message's fields first, as reset_message() does,
    // and opens the header section), a header field otherwise. An http_header_result: 0
    // accepted or ignored; 1 fatal (bad first line or Content-Length); 2 a bad header line.
    int header_line_parse(const char *line);
    // 10 for "HTTP/1.0", 11 for "HTTP/1.1", 0 below 1.0, 20 otherwise (also for a text that is
    // not "HTTP/...", which is reported, REPORT_FORMAT).
    int try_extract_http_version_number(const char *text);
    // The connection has ended. Completes a body that lasts until the connection ends (also an
    // empty one) and a header section whose last line end was the last byte. Returns 1 when
    // nothing was cut short; 0 when the input ended inside a message (a header section, a body
    // of known length or a chunked body), which is reported (REPORT_FORMAT) and sets `failed`.
    // Nothing happens once `failed` is set (result 1).
    int end_of_input();
    // Calls close_callback (when set) and clears close_after_output, close_after_input,
    // send_close and in_header.
    void notify_close();
    // Passes bytes to content_data_received_callback: its result, or 0 when none is set.
    int deliver_content_data(const char *bytes, int count);
    // message_complete_callback's result, or 0 when none is set.
    int deliver_message_complete();
    // Clears the per-message receive fields (first line, version, status, request fields,
    // lengths, chunk state, header count, in_header): the next line is read as a first line.
    // Settings, flags, callbacks, credentials, cookies, the line being assembled and the output
    // queue stay. The processor calls it itself only from header_line_parse(), at a first line.
    void reset_message();

    // ---- cookies -----------------------------------------------------------------------------

    // Null empties the prefix. 1 when stored; a prefix of 32 characters or more is reported
    // (REPORT_RUNTIME), leaves the prefix as it was and gives 0.
    int set_cookie_prefix(const char *prefix);
    // Finds the record of `key` in the list (first word, any case) or puts a new one at its
    // front, then sets value and domain (null empties them; a text that does not fit is
    // reported and leaves the field) and stores max_age and secure. A key that does not fit
    // leaves a new record with an empty key. When no record can be allocated that is reported
    // (REPORT_RESOURCE) and nothing is stored.
    void store_cookie(tavi_http_cookie **list, const char *key, const char *value,
                      const char *domain, int max_age, int secure);
    void add_outgoing_cookie(const char *key, const char *value, const char *domain, int max_age,
                             int secure);
    // Turns the outgoing record into a deletion notice: no value, Max-Age 0, not secure.
    void expire_outgoing_cookie(const char *key, const char *domain);
    void add_received_cookie(const char *key, const char *value);
    // The value of the matching record, or null.
    const char *find_received_cookie(const char *key) const;
    const char *find_outgoing_cookie(const char *key) const;
    // Unlinks and frees the first matching received record, if any.
    void remove_received_cookie(const char *key);
    // Stores the cookies of a received "Cookie:" value: tokens separated by runs of spaces and
    // ';', each "name=value" (the first '=' divides), names taken only when they start with
    // cookie_prefix (any case), which is taken off. Returns the number stored.
    int parse_cookie_header(const char *text);
    // Appends one "Set-Cookie: " line per outgoing record, newest first, to `head`.
    void add_cookie_lines(fixed_string &head) const;

    // ---- state, read-only ----------------------------------------------------------------------

    int failed() const { return failed_; }
    int finished() const { return finished_; }
    int is_client() const { return is_client_; }
    int tx_remaining() const { return tx_remaining_; }
    int close_after_output() const { return close_after_output_; }
    int close_after_input() const { return close_after_input_; }
    int tx_chunked() const { return tx_chunked_; }
    int rx_chunked() const { return rx_chunked_; }
    int chunk_state() const { return chunk_state_; } // an http_chunk_state
    int chunk_remaining() const { return chunk_remaining_; }
    int in_body() const { return in_body_; }
    int body_received() const { return body_received_; }
    const char *method() const { return method_; }
    const fixed_string &line_buffer() const { return line_buffer_; }
    int line_complete() const { return line_complete_; }
    int last_line_char() const { return last_line_char_; }
    const char *version_text() const { return version_text_; }
    int version_code() const { return version_code_; }
    int continue_expected() const { return continue_expected_; }
    const char *transfer_encoding() const { return transfer_encoding_; }
    const char *content_type_text() const { return content_type_text_; }
    int content_type_code() const { return content_type_code_; }
    int status_code() const { return status_code_; }
    const char *reason() const { return reason_; }
    const char *request_method() const { return request_method_; }
    const char *host() const { return host_; }
    const char *path() const { return path_; }
    const char *query() const { return query_; }
    int content_length() const { return content_length_; }
    // The received message's ETag, Last-Modified and Content-Range values; "" when absent.
    const char *etag() const { return etag_; }
    const char *last_modified() const { return last_modified_; }
    const char *content_range() const { return content_range_; }
    // The received message's Location value, "" when absent or longer than a URL may be.
    const char *location() const { return location_; }
    int header_line_count() const { return header_line_count_; }
    int in_header() const { return in_header_; }
    const fixed_string &first_line() const { return first_line_; }
    const char *user_name() const { return user_name_; }
    const char *password() const { return password_; }
    const char *cookie_prefix() const { return cookie_prefix_; }
    const tavi_http_cookie *received_cookies() const { return received_cookies_; }
    const tavi_http_cookie *outgoing_cookies() const { return outgoing_cookies_; }
    const tavi_socket_data_queue &output_queue() const { return output_queue_; }

private:
    // Outgoing side.
    int is_busy(const char *operation);
    void add_common_headers(fixed_string &head, bool request, int body_length);
    int queue_head(const fixed_string &head, const char *operation, bool request);
    int queue_bytes(const char *bytes, int count);
    int start_request(const char *operation, const char *word, const char *host, const char *path,
                      bool encode_path, const char *content_type, int body_length);
    int send_fixed_response(const char *operation, const char *status, const char *extra_name,
                            const char *extra_value, int close);
    // Receive side.
    int assemble_line(const char *bytes, int count);
    int handle_line(int used);
    int handle_chunk_line(int used);
    int end_header_section(int used);
    int complete_message();
    int body_expected() const;
    int headers_done();
    int deliver_body(const char *bytes, int run);
    // A section of lines ran past http_header_section_limit or http_header_line_limit:
    // reported; the client side fails (-1), the server side answers 400 and finishes (0).
    int refuse_oversized_head();
    int parse_first_line(const char *line);
    int parse_status_line(const char *line);
    int parse_request_line(const char *line);
    void take_request_target(const char *uri, size_t uri_length);
    int parse_header_field(const char *line);
    void clear_line();
    // The header fields the receive side acts on: one row each, a handler per field
    // (http_receive.cpp). A handler gets the whole line and its value (null when there is
    // none) and returns an http_header_result.
    struct header_field_row;
    static const header_field_row header_field_rows[];
    int take_content_length(const char *line, const char *value);
    int take_content_type(const char *line, const char *value);
    int take_connection(const char *line, const char *value);
    int take_expect(const char *line, const char *value);
    int take_transfer_encoding(const char *line, const char *value);
    int take_host(const char *line, const char *value);
    int take_cookie(const char *line, const char *value);
    int take_etag(const char *line, const char *value);
    int take_last_modified(const char *line, const char *value);
    int take_content_range(const char *line, const char *value);
    int take_location(const char *line, const char *value);

    int failed_ = 0;
    int finished_ = 0;
    int is_client_ = 0;
    int tx_remaining_ = 0;
    int close_after_output_ = 0;
    int close_after_input_ = 0;
    int tx_chunked_ = 0;
    int rx_chunked_ = 0;
    int chunk_state_ = HTTP_CHUNK_NONE;
    int chunk_remaining_ = 0;
    int in_body_ = 0;
    int body_received_ = 0;
    char method_[http_word_size] = {};
    fixed_string line_buffer_;
    int line_complete_ = 0;
    int last_line_char_ = 0;
    char version_text_[http_word_size] = {};
    int version_code_ = 20;
    int continue_expected_ = 0;
    char transfer_encoding_[http_text_size] = {};
    char content_type_text_[http_content_type_size] = {};
    char etag_[http_text_size] = {};
    char last_modified_[http_text_size] = {};
    char content_range_[http_text_size] = {};
    char location_[http_url_max_length + 1] = {};
    int content_type_code_ = 0;
    int status_code_ = 0;
    char reason_[http_text_size] = {};
    char request_method_[http_word_size] = {};
    char host_[http_text_size] = {};
    char path_[http_text_size] = {};
    char query_[http_text_size] = {};
    int content_length_ = -1;
    int header_line_count_ = 0;
    int in_header_ = 0;
    fixed_string first_line_;
    char user_name_[http_credential_size] = {};
    char password_[http_credential_size] = {};
    char cookie_prefix_[http_cookie_prefix_size] = {};
    tavi_http_cookie *received_cookies_ = nullptr;
    tavi_http_cookie *outgoing_cookies_ = nullptr;
    tavi_socket_data_queue output_queue_;

    // The line being assembled lost bytes past fixed_string::max_length.
    int line_cut_ = 0;
    // Bytes taken as lines since the last body byte or the last complete message.
    int head_bytes_ = 0;
    // What add_common_headers wrote, to be acted on once the head is queued.
    int pending_chunked_ = 0;
    int pending_close_ = 0;
    // Client side: a response has completed and closed the exchange ("Connection: close" from
    // either side); further received bytes are ignored until the next request starts.
    int input_closed_ = 0;
    // A chunked message has completed at its "0" line; its trailer lines and the empty line
    // that ends them are passed over until a line that opens the next message.
    int in_trailer_ = 0;
};

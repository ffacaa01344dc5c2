// The HTTP processor's receive side: line assembly, first lines and header fields, the decision
// about a body, bodies by length, by chunks or until the connection ends, and the callbacks.
#include "net/http_data_processor.h"

#include "support/char_class.h"
#include "support/debug_log.h"
#include "support/string_util.h"

#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// Copies the first word of `text` (up to a blank or the end) into `field`, cut to fit.
void copy_word(char *field, int size, const char *text)
{
    int length = 0;
    while (text[length] && !is_space_tab_or_line_feed(text[length]) && length < size - 1)
        length++;
    memcpy(field, text, size_t(length));
    field[length] = 0;
}

// Copies `length` bytes of `text` into `field`, cut to fit.
void copy_run(char *field, int size, const char *text, size_t length)
{
    if (length > size_t(size - 1))
        length = size_t(size - 1);
    memcpy(field, text, length);
    field[length] = 0;
}

void copy_text(char *field, int size, const char *text)
{
    copy_run(field, size, text, strlen(text));
}

// Reports a header section's line as "Warning in ...header_line_parse(), <what><line><after>".
void report_line(const char *what, const char *line, const char *after, uint32_t category)
{
    report_errorf(category,
                  "Warning in tavi_http_data_processor_oline::header_line_parse(), %s%s%s", what,
                  line, after);
}

// A chunk-size line: optional blanks, an optional "0x", hexadecimal digits; whatever follows the
// digits (chunk extensions) is ignored. A size that does not fit in 31 bits is no size: read
// into an int it would turn negative or wrap into an unrelated one.
bool parse_chunk_size(const char *line, int *size)
{
    while (is_space_or_tab(*line))
        line++;
    if (line[0] == '0' && (line[1] == 'x' || line[1] == 'X') && hex_digit_value(line[2]) >= 0)
        line += 2;
    if (hex_digit_value(*line) < 0)
        return false;
    int64_t value = 0;
    for (; hex_digit_value(*line) >= 0; line++) {
        value = value * 16 + hex_digit_value(*line);
        if (value > INT32_MAX)
            return false;
    }
    *size = int(value);
    return true;
}

// A version number after "HTTP/": digits, optionally a point and more digits. Locale-free.
double parse_version_number(const char *text)
{
    if (*text == '+')
        text++;
    double value = 0;
    for (; is_decimal_digit(*text); text++)
        value = value * 10 + (*text - '0');
    if (*text == '.') {
        double scale = 0.1;
        for (text++; is_decimal_digit(*text); text++, scale /= 10)
            value += (*text - '0') * scale;
    }
    return value;
}

} // namespace

// ---- lines -------------------------------------------------------------------------------------

// A line ends at CR LF, at LF CR, or at a lone CR or LF once the next byte shows that no partner
// follows; so a line end whose first byte is the last of a block waits for the next block.
int tavi_http_data_processor_oline::assemble_line(const char *bytes, int count)
{
    for (int i = 0; i < count; i++) {
        char byte = bytes[i];
        char previous = char(last_line_char_);
        if ((byte == '\n' && previous == '\r') || (byte == '\r' && previous == '\n')) {
            line_complete_ = 1;
            last_line_char_ = 0;
            return i + 1;
        }
        if (previous == '\r' || previous == '\n') {
            line_complete_ = 1;
            last_line_char_ = 0;
            return i;
        }
        if (byte != '\r' && byte != '\n') {
            if (line_buffer_.size() < fixed_string::max_length)
                line_buffer_.append(byte);
            else
                line_cut_ = 1;
        }
        last_line_char_ = static_cast<unsigned char>(byte);
    }
    return count;
}

void tavi_http_data_processor_oline::clear_line()
{
    line_buffer_.clear();
    line_complete_ = 0;
    line_cut_ = 0;
}

// ---- the steps ---------------------------------------------------------------------------------

int tavi_http_data_processor_oline::process_all_data(const char *bytes, int count)
{
    if (!bytes || count <= 0 || failed_)
        return -1;
    if (finished_)
        return 0;
    while (count > 0) {
        int used = process_data(bytes, count);
        if (used < 0)
            return -1;
        if (used == 0 && finished_)
            return 0;
        bytes += used;
        count -= used;
    }
    return 1;
}

int tavi_http_data_processor_oline::process_data(const char *bytes, int count)
{
    if (!bytes || count <= 0 || failed_)
        return -1;
    if (finished_ || input_closed_)
        return count;
    if (!in_body_ || (rx_chunked_ && chunk_state_ != HTTP_CHUNK_DATA)) {
        int used = assemble_line(bytes, count);
        head_bytes_ += used;
        if (head_bytes_ > http_header_section_limit)
            return refuse_oversized_head();
        if (!line_complete_)
            return used;
        return handle_line(used);
    }
    if (rx_chunked_) {
        int run = count < chunk_remaining_ ? count : chunk_remaining_;
        if (deliver_body(bytes, run) < 0)
            return -1;
        chunk_remaining_ -= run;
        if (chunk_remaining_ == 0) {
            chunk_state_ = HTTP_CHUNK_END;
            clear_line();
        }
        return run;
    }
    int run = count;
    if (content_length_ >= 0 && run > content_length_ - body_received_)
        run = content_length_ - body_received_;
    if (run > INT32_MAX - body_received_) {
        report_error("Error in tavi_http_data_processor_oline::process_data(), body of 2 GiB or "
                     "more.",
                     REPORT_FORMAT);
        failed_ = 1;
        return -1;
    }
    if (deliver_body(bytes, run) < 0)
        return -1;
    body_received_ += run;
    if (content_length_ < 0 || body_received_ < content_length_)
        return run;
    if (complete_message() < 0)
        return -1;
    return run;
}

int tavi_http_data_processor_oline::refuse_oversized_head()
{
    report_errorf(REPORT_FORMAT,
                  "Warning in tavi_http_data_processor_oline::process_data(), header section of "
                  "more than %d bytes or %d lines.",
                  http_header_section_limit, http_header_line_limit);
    if (is_client_ || !send_response_400("Bad Request")) {
        failed_ = 1;
        return -1;
    }
    close_after_output_ = 1;
    finished_ = 1;
    return 0;
}

int tavi_http_data_processor_oline::deliver_body(const char *bytes, int run)
{
    head_bytes_ = 0;
    if (!deliver_content_data(bytes, run)) {
        failed_ = 1;
        return -1;
    }
    return failed_ ? -1 : run;
}

// A complete line is in line_buffer_; `used` bytes of the current block went into it.
int tavi_http_data_processor_oline::handle_line(int used)
{
    const char *line = line_buffer_.c_str();
    if (in_body_)
        return handle_chunk_line(used);
    if (line_buffer_.empty()) {
        if (in_header_)
            return end_header_section(used);
        // Between messages empty lines are passed over: before a first message, and the ones
        // that end a trailer section or trail a message.
        in_trailer_ = 0;
        clear_line();
        return used;
    }
    if (in_trailer_) {
        // A trailer field names itself with a colon; anything else opens the next message.
        size_t name = strcspn(line, " \t");
        if (name > 0 && line[name - 1] == ':') {
            clear_line();
            return used;
        }
        in_trailer_ = 0;
    }
    header_line_count_++;
    // A first line starts the count afresh (header_line_parse).
    if (in_header_ && header_line_count_ > http_header_line_limit)
        return refuse_oversized_head();
    int result = header_line_parse(line);
    if (is_client_) {
        if (result == HTTP_HEADER_FATAL) {
            failed_ = 1;
            return -1;
        }
    } else if (result != HTTP_HEADER_ACCEPTED) {
        if (!send_response_400("Bad Request")) {
            failed_ = 1;
            return -1;
        }
        close_after_output_ = 1;
        finished_ = 1;
        return 0;
    }
    clear_line();
    return used;
}

// A line of a chunked body: the empty line after a chunk's bytes, or a chunk-size line.
int tavi_http_data_processor_oline::handle_chunk_line(int used)
{
    if (chunk_state_ == HTTP_CHUNK_END) {
        if (!line_buffer_.empty())
            return -1;
        chunk_state_ = HTTP_CHUNK_SIZE;
        clear_line();
        return used;
    }
    int size = 0;
    if (line_buffer_.empty() || !parse_chunk_size(line_buffer_.c_str(), &size))
        return -1;
    chunk_remaining_ = size;
    chunk_state_ = HTTP_CHUNK_DATA;
    if (size > 0) {
        clear_line();
        return used;
    }
    // The last chunk: the message is complete here; trailer lines may follow.
    int completed = complete_message();
    clear_line();
    if (completed < 0)
        return -1;
    in_trailer_ = 1;
    return used;
}

int tavi_http_data_processor_oline::end_header_section(int used)
{
    header_line_count_++;
    if (is_client_ ? status_code_ <= 0 : status_code_ > 0) {
        failed_ = 1;
        return -1;
    }
    if (body_expected()) {
        in_body_ = 1;
        body_received_ = 0;
        clear_line();
        last_line_char_ = 0;
    }
    if (!headers_done()) {
        failed_ = 1;
        return -1;
    }
    if (failed_)
        return 0;
    if (in_body_) {
        in_header_ = 0;
        clear_line();
        return used;
    }
    int completed = complete_message();
    clear_line();
    return completed < 0 ? -1 : used;
}

int tavi_http_data_processor_oline::body_expected() const
{
    if (status_code_ > 0) {
        if ((status_code_ >= 100 && status_code_ <= 199) || status_code_ == 204 ||
            status_code_ == 304)
            return 0;
        if (strcmp(method_, "HEAD") == 0)
            return 0;
    }
    // A coding other than chunked still frames the body by its length, when there is one: a
    // length of 0 means no body.
    if (version_code_ > 10 && transfer_encoding_[0] &&
        !word_in_list("identity", transfer_encoding_))
        return rx_chunked_ || content_length_ != 0;
    if (content_length_ > 0)
        return 1;
    if (content_length_ == 0)
        return 0;
    return status_code_ > 0;
}

int tavi_http_data_processor_oline::headers_done()
{
    if (status_code_ <= 0 && version_code_ > 10 && !use_http10 &&
        (continue_expected_ || word_in_list(request_method_, "PUT POST"))) {
        if (!send_response_100())
            return 0;
    }
    if (!message_received_callback)
        return 0;
    return message_received_callback(this, user_data);
}

// Returns 1, -1 when the callback refused or is missing (`failed` set), 0 when a callback set
// `failed` some other way.
int tavi_http_data_processor_oline::complete_message()
{
    in_header_ = 0;
    in_body_ = 0;
    head_bytes_ = 0;
    if (!deliver_message_complete()) {
        failed_ = 1;
        return -1;
    }
    if (failed_)
        return 0;
    if (close_after_input_ && !(status_code_ >= 100 && status_code_ <= 199)) {
        if (close_callback)
            close_callback(this, user_data);
        close_after_output_ = 0;
        close_after_input_ = 0;
        send_close = 0;
        // The exchange is over and the connection going: what else arrives belongs to no
        // message and must not fail the one that completed.
        if (is_client_)
            input_closed_ = 1;
    }
    return 1;
}

int tavi_http_data_processor_oline::end_of_input()
{
    if (failed_ || finished_ || input_closed_)
        return 1;
    // A line end that was the last byte had no partner to wait for.
    bool line_pending = !in_body_ || (rx_chunked_ && chunk_state_ != HTTP_CHUNK_DATA);
    bool broken = false;
    if (line_pending && (last_line_char_ == '\r' || last_line_char_ == '\n')) {
        line_complete_ = 1;
        last_line_char_ = 0;
        if (handle_line(0) < 0) {
            if (failed_)
                return 0;
            broken = true; // a bad chunk-size line or chunk end
        }
        if (finished_)
            return 1;
    }
    if (!broken && in_body_ && !rx_chunked_ && content_length_ < 0)
        return complete_message() > 0;
    bool partial_line = !line_buffer_.empty() && !in_trailer_;
    if (broken || in_header_ || in_body_ || partial_line) {
        report_error("Warning in tavi_http_data_processor_oline::end_of_input(), connection "
                     "ended inside a message.",
                     REPORT_FORMAT);
        failed_ = 1;
        return 0;
    }
    return 1;
}

// ---- first lines and header fields -------------------------------------------------------------

int tavi_http_data_processor_oline::header_line_parse(const char *line)
{
    if (!line)
        return HTTP_HEADER_FATAL;
    if (in_header_)
        return parse_header_field(line);
    reset_message();
    // The first line opens the header section and is its first line.
    header_line_count_ = 1;
    in_header_ = 1;
    return parse_first_line(line);
}

void tavi_http_data_processor_oline::reset_message()
{
    rx_chunked_ = 0;
    chunk_state_ = HTTP_CHUNK_NONE;
    chunk_remaining_ = 0;
    version_text_[0] = 0;
    version_code_ = 20;
    continue_expected_ = 0;
    transfer_encoding_[0] = 0;
    content_type_text_[0] = 0;
    etag_[0] = 0;
    last_modified_[0] = 0;
    content_range_[0] = 0;
    location_[0] = 0;
    content_type_code_ = 0;
    content_length_ = -1;
    status_code_ = 0;
    reason_[0] = 0;
    request_method_[0] = 0;
    host_[0] = 0;
    path_[0] = 0;
    query_[0] = 0;
    first_line_.clear();
    // No line of a message yet: the next line is read as a first line.
    header_line_count_ = 0;
    in_header_ = 0;
    in_trailer_ = 0;
}

int tavi_http_data_processor_oline::parse_first_line(const char *line)
{
    first_line_.assign(line);
    if (first_word_prefix("HTTP/", line))
        return parse_status_line(line);
    return parse_request_line(line);
}

// "HTTP/<version> <status> <reason>".
int tavi_http_data_processor_oline::parse_status_line(const char *line)
{
    copy_word(version_text_, http_word_size, line);
    version_code_ = try_extract_http_version_number(version_text_);
    const char *status = next_arg(line);
    const char *reason = status ? next_arg(status) : nullptr;
    int code = 0;
    if (!reason || !parse_int_text(status, &code) || code <= 0) {
        report_line("failed to parse response line '", line, "'.", REPORT_FORMAT);
        return HTTP_HEADER_FATAL;
    }
    status_code_ = code;
    copy_text(reason_, http_text_size, reason);
    return HTTP_HEADER_ACCEPTED;
}

// "<method> <target> <version>".
int tavi_http_data_processor_oline::parse_request_line(const char *line)
{
    const char *uri = next_arg(line);
    const char *version = uri ? next_arg(uri) : nullptr;
    if (!version)
        return HTTP_HEADER_FATAL;
    copy_word(request_method_, http_word_size, line);
    size_t uri_length = 0;
    while (!is_space_tab_or_line_feed(uri[uri_length]) && uri[uri_length])
        uri_length++;
    take_request_target(uri, uri_length);
    copy_word(version_text_, http_word_size, version);
    version_code_ = try_extract_http_version_number(version_text_);
    return HTTP_HEADER_ACCEPTED;
}

// Splits the target into host (of an absolute URI), path and query, leading slashes taken off.
void tavi_http_data_processor_oline::take_request_target(const char *uri, size_t uri_length)
{
    while (uri_length > 0 && *uri == '/') {
        uri++;
        uri_length--;
    }
    const char *question = static_cast<const char *>(memchr(uri, '?', uri_length));
    if (question) {
        copy_run(query_, http_text_size, question + 1, size_t(uri + uri_length - question - 1));
        uri_length = size_t(question - uri);
    }
    // An absolute URI: scheme "://" host, then the path after the next slash.
    const char *rest = uri;
    const char *end = uri + uri_length;
    const char *scheme_end = nullptr;
    for (const char *p = rest; p + 3 < end; p++)
        if (p[0] == ':' && p[1] == '/' && p[2] == '/') {
            scheme_end = p;
            break;
        }
    if (scheme_end) {
        const char *host = scheme_end + 3;
        const char *slash = static_cast<const char *>(memchr(host, '/', size_t(end - host)));
        const char *host_end = slash ? slash : end;
        copy_run(host_, http_text_size, host, size_t(host_end - host));
        rest = slash ? slash : end;
        while (rest < end && *rest == '/')
            rest++;
    }
    copy_run(path_, http_text_size, rest, size_t(end - rest));
}

int tavi_http_data_processor_oline::try_extract_http_version_number(const char *text)
{
    if (!text || !first_word_prefix("HTTP/", text)) {
        report_errorf(REPORT_FORMAT,
                      "Warning in tavi_http_data_processor_oline::try_extract_http_version_"
                      "number(), got bad http version '%s'.",
                      text ? text : "(null)");
        return 20;
    }
    const char *number = text + 5;
    if (first_word_equal(number, "1.0"))
        return 10;
    if (first_word_equal(number, "1.1"))
        return 11;
    double version = parse_version_number(number);
    if (version <= 0 || version + 0.000001 >= 1.0)
        return 20;
    return 0;
}

// ---- the header fields acted on -----------------------------------------------------------------

struct tavi_http_data_processor_oline::header_field_row {
    const char *name; // with its colon; matched as the line's first word, without regard to case
    int (tavi_http_data_processor_oline::*handler)(const char *line, const char *value);
};

const tavi_http_data_processor_oline::header_field_row
    tavi_http_data_processor_oline::header_field_rows[] = {
        {"Content-Length:", &tavi_http_data_processor_oline::take_content_length},
        {"Content-Type:", &tavi_http_data_processor_oline::take_content_type},
        {"Connection:", &tavi_http_data_processor_oline::take_connection},
        {"Expect:", &tavi_http_data_processor_oline::take_expect},
        {"Transfer-Encoding:", &tavi_http_data_processor_oline::take_transfer_encoding},
        {"Host:", &tavi_http_data_processor_oline::take_host},
        {"Cookie:", &tavi_http_data_processor_oline::take_cookie},
        {"ETag:", &tavi_http_data_processor_oline::take_etag},
        {"Last-Modified:", &tavi_http_data_processor_oline::take_last_modified},
        {"Content-Range:", &tavi_http_data_processor_oline::take_content_range},
        {"Location:", &tavi_http_data_processor_oline::take_location},
};

// Fields without a row are ignored.
int tavi_http_data_processor_oline::parse_header_field(const char *line)
{
    for (const header_field_row &row : header_field_rows)
        if (first_word_equal(line, row.name))
            return (this->*row.handler)(line, next_arg(line));
    return HTTP_HEADER_ACCEPTED;
}

int tavi_http_data_processor_oline::take_content_length(const char *line, const char *value)
{
    int length = -1;
    // A cut line may have lost digits; a second length that differs leaves the body's end in
    // doubt. Either way the message cannot be framed.
    if (line_cut_ || !value || !parse_int_text(value, &length) || length < 0 ||
        (content_length_ >= 0 && length != content_length_)) {
        report_line("got bad content length, line: ", line, "", REPORT_FORMAT);
        return HTTP_HEADER_FATAL;
    }
    content_length_ = length;
    return HTTP_HEADER_ACCEPTED;
}

int tavi_http_data_processor_oline::take_content_type(const char *line, const char *value)
{
    if (!value) {
        report_line("got bad content type line: ", line, "", REPORT_FORMAT);
        return HTTP_HEADER_BAD;
    }
    copy_text(content_type_text_, http_content_type_size, value);
    content_type_code_ = classify_content_type(value);
    return HTTP_HEADER_ACCEPTED;
}

int tavi_http_data_processor_oline::take_connection(const char *line, const char *value)
{
    if (!value) {
        report_line("got bad Connection: line: ", line, "", REPORT_FORMAT);
        return HTTP_HEADER_BAD;
    }
    fixed_string words(value);
    for (char *p = const_cast<char *>(words.c_str()); *p; p++)
        if (*p == ',' || *p == ';')
            *p = ' ';
    const char *word = words.c_str();
    while (is_space_tab_or_line_feed(*word))
        word++;
    for (; word && *word; word = next_arg(word)) {
        if (first_word_equal(word, "close")) {
            if (status_code_ > 0) {
                close_after_input_ = 1;
            } else {
                close_after_output_ = 1;
                send_close = 1;
            }
        } else if (!first_word_equal(word, "te") && !first_word_equal(word, "keep-alive")) {
            report_line("got questionable Connection: line: ", line, "", REPORT_CONNECTION);
        }
    }
    return HTTP_HEADER_ACCEPTED;
}

int tavi_http_data_processor_oline::take_expect(const char *line, const char *value)
{
    for (const char *word = value; word && *word; word = next_arg(word)) {
        size_t length = 0;
        while (word[length] && !is_space_tab_or_line_feed(word[length]) && word[length] != ';')
            length++;
        if (length == 12 && strncasecmp(word, "100-continue", 12) == 0) {
            continue_expected_ = 1;
            return HTTP_HEADER_ACCEPTED;
        }
    }
    report_line("got bad Expect: line: ", line, "", REPORT_FORMAT);
    return HTTP_HEADER_BAD;
}

int tavi_http_data_processor_oline::take_transfer_encoding(const char *line, const char *value)
{
    // A cut line may have lost the coding that frames the body.
    if (line_cut_ || !value) {
        report_line("got bad transfer encoding line: ", line, "", REPORT_FORMAT);
        return HTTP_HEADER_BAD;
    }
    copy_text(transfer_encoding_, http_text_size, value);
    for (char *p = transfer_encoding_; *p; p++)
        if (*p == ',' || *p == ';')
            *p = ' ';
    if (word_in_list(transfer_encoding_, "chunked")) {
        rx_chunked_ = 1;
        chunk_state_ = HTTP_CHUNK_SIZE;
    }
    return HTTP_HEADER_ACCEPTED;
}

// A validator or range cut to fit would no longer name what the server meant: kept only whole.
int tavi_http_data_processor_oline::take_etag(const char *, const char *value)
{
    if (!line_cut_ && value && strlen(value) < sizeof etag_)
        copy_text(etag_, http_text_size, value);
    return HTTP_HEADER_ACCEPTED;
}

int tavi_http_data_processor_oline::take_last_modified(const char *, const char *value)
{
    if (!line_cut_ && value && strlen(value) < sizeof last_modified_)
        copy_text(last_modified_, http_text_size, value);
    return HTTP_HEADER_ACCEPTED;
}

int tavi_http_data_processor_oline::take_content_range(const char *, const char *value)
{
    if (!line_cut_ && value && strlen(value) < sizeof content_range_)
        copy_text(content_range_, http_text_size, value);
    return HTTP_HEADER_ACCEPTED;
}

int tavi_http_data_processor_oline::take_location(const char *, const char *value)
{
    // Kept only whole: a URL cut to fit would lead elsewhere.
    size_t length = value ? strlen(value) : 0;
    while (length > 0 && (value[length - 1] == ' ' || value[length - 1] == '\t'))
        length--;
    if (!line_cut_ && value && length < sizeof location_)
        copy_run(location_, int(sizeof location_), value, length);
    return HTTP_HEADER_ACCEPTED;
}

int tavi_http_data_processor_oline::take_host(const char *line, const char *value)
{
    if (!value) {
        report_line("got empty host line '", line, "'.", REPORT_CONNECTION);
        return HTTP_HEADER_BAD;
    }
    char given[http_text_size];
    copy_text(given, http_text_size, value);
    // A second Host: line that names another host leaves the request's target in doubt.
    if (host_[0] && strcmp(host_, given) != 0)
        return HTTP_HEADER_BAD;
    memcpy(host_, given, sizeof host_);
    return HTTP_HEADER_ACCEPTED;
}

int tavi_http_data_processor_oline::take_cookie(const char *, const char *value)
{
    if (value)
        parse_cookie_header(value);
    return HTTP_HEADER_ACCEPTED;
}

// The HTTP processor's server-side answers: a general response with a body from the body
// callback, and the fixed answers a small server needs.
#include "net/http_data_processor.h"

#include "support/string_util.h"

namespace {

const char *version_word(int use_http10) { return use_http10 ? "HTTP/1.0" : "HTTP/1.1"; }

const char *text_or(const char *text, const char *fallback)
{
    return text && *text ? text : fallback;
}

} // namespace

int tavi_http_data_processor_oline::send_response(int status, int content_type, int body_length,
                                                  const char *reason)
{
    if (is_busy("send_response"))
        return 0;
    if (body_length < 0)
        body_length = -1;
    fixed_string head(version_word(use_http10));
    head.append(" ");
    head.append_int(status);
    head.append(" ");
    head.append(reason);
    head.append("\r\nContent-Type: ");
    head.append(content_type_name(content_type));
    head.append("; charset=utf-8\r\n");
    add_common_headers(head, false, body_length);
    add_cookie_lines(head);
    head.append("\r\n");
    if (!queue_head(head, "send_response", false))
        return 0;
    // The answer to HEAD announces the body's length but carries no body.
    tx_remaining_ = first_word_equal(request_method_, "HEAD") ? 0 : body_length;
    return fill_content_body();
}

int tavi_http_data_processor_oline::send_fixed_response(const char *operation, const char *status,
                                                        const char *extra_name,
                                                        const char *extra_value, int close)
{
    if (is_busy(operation))
        return 0;
    if (close)
        send_close = 1;
    fixed_string head(version_word(use_http10));
    head.append(status);
    head.append("\r\n");
    if (extra_name) {
        head.append(extra_name);
        head.append(extra_value);
        head.append("\r\n");
    }
    add_common_headers(head, false, 0);
    head.append("\r\n");
    return queue_head(head, operation, false);
}

int tavi_http_data_processor_oline::send_response_100()
{
    return send_fixed_response("send_response_100", " 100 continue", nullptr, nullptr, 0);
}

int tavi_http_data_processor_oline::send_response_301(const char *location)
{
    return send_fixed_response("send_response_301", " 301 Moved Permanently",
                               "Location: ", location, 0);
}

int tavi_http_data_processor_oline::send_response_400(const char *text)
{
    fixed_string status(" 400 ");
    status.append(text_or(text, "Bad request"));
    return send_fixed_response("send_response_400", status.c_str(), nullptr, nullptr, 1);
}

int tavi_http_data_processor_oline::send_response_413(const char *text)
{
    fixed_string status(" 413 ");
    status.append(text_or(text, "Content Body Too Large"));
    return send_fixed_response("send_response_413", status.c_str(), nullptr, nullptr, 0);
}

int tavi_http_data_processor_oline::send_response_415(const char *text)
{
    fixed_string status(" 415 ");
    status.append(text_or(text, "Content Body in Unsupported Format"));
    return send_fixed_response("send_response_415", status.c_str(), nullptr, nullptr, 0);
}

int tavi_http_data_processor_oline::send_response_501()
{
    return send_fixed_response("send_response_501", " 501 Unimplemented", nullptr, nullptr, 0);
}

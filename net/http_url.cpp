// URL parsing for the update site's addresses.
#include "net/http_url.h"

#include "support/char_class.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <strings.h>

namespace {

int refuse(const char **why, const char *reason)
{
    if (why)
        *why = reason;
    return 0;
}

bool is_name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_decimal_digit(c) || c == '-' ||
           c == '.' || c == '_';
}

// Copies `length` bytes of `from` into `to` of `capacity` bytes (terminator included). 0 when
// they do not fit.
bool copy_part(char *to, int capacity, const char *from, size_t length)
{
    if (length >= size_t(capacity))
        return false;
    memcpy(to, from, length);
    to[length] = '\0';
    return true;
}

} // namespace

int http_url_parse(const char *text, http_url *url, const char **why)
{
    if (!text)
        return refuse(why, "no URL");
    size_t length = strlen(text);
    if (length > size_t(http_url_max_length))
        return refuse(why, "the URL is too long");
    for (const char *p = text; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c > 0x7e)
            return refuse(why, "the URL holds a space, a control byte or a byte above ASCII");
        if (c == '?' || c == '#')
            return refuse(why, "the URL holds a query or fragment");
    }
    const char *rest;
    if (strncasecmp(text, "http://", 7) == 0) {
        url->use_ssl = 0;
        url->port = http_url_default_http_port;
        rest = text + 7;
    } else if (strncasecmp(text, "https://", 8) == 0) {
        url->use_ssl = 1;
        url->port = http_url_default_https_port;
        rest = text + 8;
    } else {
        return refuse(why, "the URL does not begin with http:// or https://");
    }
    memcpy(url->text, text, length + 1);

    const char *authority_end = strchr(rest, '/');
    if (!authority_end)
        authority_end = rest + strlen(rest);
    if (memchr(rest, '@', authority_end - rest))
        return refuse(why, "the URL holds a user name");
    const char *host_end;
    if (*rest == '[') {
        const char *close = static_cast<const char *>(memchr(rest, ']', authority_end - rest));
        if (!close)
            return refuse(why, "the IPv6 address has no closing bracket");
        if (!copy_part(url->host, sizeof url->host, rest + 1, close - rest - 1))
            return refuse(why, "the host name is too long");
        unsigned char address[16];
        if (inet_pton(AF_INET6, url->host, address) != 1)
            return refuse(why, "the text in brackets is not an IPv6 address");
        host_end = close + 1;
        if (host_end != authority_end && *host_end != ':')
            return refuse(why, "the IPv6 address is followed by something other than a port");
    } else {
        host_end = rest;
        while (host_end < authority_end && is_name_char(*host_end))
            host_end++;
        if (host_end != authority_end && *host_end != ':')
            return refuse(why, "the host name holds a byte a name cannot hold");
        if (host_end == rest)
            return refuse(why, "the URL names no host");
        if (!copy_part(url->host, sizeof url->host, rest, host_end - rest))
            return refuse(why, "the host name is too long");
    }
    if (host_end != authority_end) {
        const char *port_start = host_end + 1;
        long port = 0;
        for (const char *p = port_start; p < authority_end; p++) {
            if (!is_decimal_digit(*p))
                return refuse(why, "the port is not a number");
            port = port * 10 + (*p - '0');
            if (port > 65535)
                return refuse(why, "the port is not in 1 to 65535");
        }
        if (port_start != authority_end) {
            if (port == 0)
                return refuse(why, "the port is not in 1 to 65535");
            url->port = int(port);
        }
    }
    int default_port = url->use_ssl ? http_url_default_https_port : http_url_default_http_port;
    const char *open = *rest == '[' ? "[" : "";
    const char *close = *rest == '[' ? "]" : "";
    if (url->port == default_port)
        snprintf(url->host_header, sizeof url->host_header, "%s%s%s", open, url->host, close);
    else
        snprintf(url->host_header, sizeof url->host_header, "%s%s%s:%d", open, url->host, close,
                 url->port);
    memcpy(url->path, authority_end, strlen(authority_end) + 1);
    return 1;
}

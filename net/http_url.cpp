// URL parsing for the update site's addresses.
#include "net/http_url.h"

#include "support/char_class.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <string>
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

namespace {

// RFC 3986 section 5.2.4: "." and ".." segments out of an absolute path.
std::string remove_dot_segments(std::string in)
{
    std::string out;
    while (!in.empty()) {
        if (in.compare(0, 3, "../") == 0) {
            in.erase(0, 3);
        } else if (in.compare(0, 2, "./") == 0) {
            in.erase(0, 2);
        } else if (in.compare(0, 3, "/./") == 0) {
            in.erase(0, 2);
        } else if (in == "/.") {
            in = "/";
        } else if (in.compare(0, 4, "/../") == 0 || in == "/..") {
            in = in.size() == 3 ? std::string("/") : in.substr(3);
            size_t cut = out.rfind('/');
            out.erase(cut == std::string::npos ? 0 : cut);
        } else if (in == "." || in == "..") {
            in.clear();
        } else {
            size_t next = in.find('/', 1);
            if (next == std::string::npos)
                next = in.size();
            out.append(in, 0, next);
            in.erase(0, next);
        }
    }
    return out;
}

// "scheme:" at the start of a reference (RFC 3986 section 3.1), its length with the colon; else 0.
size_t scheme_length(const char *text)
{
    if (!((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')))
        return 0;
    size_t at = 1;
    while ((text[at] >= 'a' && text[at] <= 'z') || (text[at] >= 'A' && text[at] <= 'Z') ||
           is_decimal_digit(text[at]) || text[at] == '+' || text[at] == '-' || text[at] == '.')
        at++;
    return text[at] == ':' ? at + 1 : 0;
}

} // namespace

int http_url_resolve(const http_url &base, const char *reference, http_url *resolved,
                     const char **why)
{
    if (!reference)
        return refuse(why, "the reference is empty");
    std::string ref(reference, strcspn(reference, "#"));
    if (ref.empty())
        return refuse(why, "the reference is empty");
    if (ref.find('?') != std::string::npos)
        return refuse(why, "the URL holds a query or fragment");
    const char *scheme = base.use_ssl ? "https:" : "http:";
    std::string target;
    size_t scheme_end = scheme_length(ref.c_str());
    if (scheme_end > 0) {
        if (strncasecmp(ref.c_str(), "http:", scheme_end) != 0 &&
            strncasecmp(ref.c_str(), "https:", scheme_end) != 0)
            return refuse(why, "the reference names a scheme other than http or https");
        target = ref;
    } else if (ref.compare(0, 2, "//") == 0) {
        target = scheme + ref;
    } else {
        std::string path;
        if (ref[0] == '/') {
            path = ref;
        } else {
            const char *last = strrchr(base.path, '/');
            path = last ? std::string(base.path, last + 1 - base.path) : std::string("/");
            path += ref;
        }
        target = std::string(scheme) + "//" + base.host_header + remove_dot_segments(path);
    }
    // An absolute URL's path loses its dot segments too.
    size_t authority = target.find("//");
    size_t path_at =
        authority == std::string::npos ? std::string::npos : target.find('/', authority + 2);
    if (path_at != std::string::npos)
        target = target.substr(0, path_at) + remove_dot_segments(target.substr(path_at));
    return http_url_parse(target.c_str(), resolved, why);
}

// HTTP proxies: the environment's settings, the choice for a URL, the CONNECT exchange.
#include "net/http_proxy.h"

#include "net/tcp_socket.h"
#include "support/base64.h"
#include "support/char_class.h"
#include "support/debug_log.h"
#include "support/fixed_string.h"
#include "support/monotonic_clock.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <strings.h>

namespace {

// Empty until proxy_settings_load() fills it; process_proxy_settings() hands out this same object,
// so downloads see whatever the last load read.
proxy_settings process_settings;

// The default lookup: proxy_settings_read() puts it in place of a null `lookup`, and
// proxy_settings_load() always passes it.
const char *environment(const char *name) { return getenv(name); }

// The first of `names` that `lookup` gives a non-empty value for, its name in *which.
const char *first_set(const char *(*lookup)(const char *), const char *const *names, int count,
                      const char **which)
{
    // The order of `names` is their priority, and an empty value counts as unset: with
    // "https_proxy=" and HTTPS_PROXY set, the upper-case one is taken.
    for (int i = 0; i < count; i++) {
        const char *value = lookup(names[i]);
        if (value && *value) {
            *which = names[i];
            return value;
        }
    }
    return nullptr;
}

// Percent-decodes `length` bytes of `text` into `out` (size proxy_credentials_max_length + 1).
// False for a '%' without two hex digits, a decoded NUL byte or a result too long.
bool percent_decode(const char *text, size_t length, char *out)
{
    // `used` counts decoded bytes. Each "%XY" triplet yields one byte, so "a%40b" (5 bytes)
    // decodes to the 3 bytes "a@b".
    size_t used = 0;
    for (size_t i = 0; i < length; i++) {
        int c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // Both hex digits must lie inside `length`: "%4" (length 2) fails here, while "%41"
            // (length 3) passes and decodes to 'A' (4 * 16 + 1 = 65).
            if (i + 2 >= length)
                return false;
            int high = hex_digit_value(text[i + 1]);
            int low = hex_digit_value(text[i + 2]);
            if (high < 0 || low < 0)
                return false;
            c = high * 16 + low;
            i += 2;
        }
        // The size check comes before the store, so out[proxy_credentials_max_length] stays free
        // for the terminating NUL. A decoded NUL is refused because it would cut the C string
        // short.
        if (c == 0 || used == size_t(proxy_credentials_max_length))
            return false;
        out[used++] = char(c);
    }
    out[used] = '\0';
    return true;
}

// Keeps `why` by pointer, so only string literals are passed. The 0 lets proxy_server_parse()
// return its result directly.
int refuse(proxy_server *server, const char *why)
{
    server->unusable = why;
    return 0;
}

// Accepts only a bare address, with no brackets and no port. inet_pton fills 4 bytes for IPv4 and
// 16 for IPv6, which is why the caller compares 4 or 16 bytes by family.
bool is_ip_address(const char *text, unsigned char (&address)[16], int *family)
{
    if (inet_pton(AF_INET, text, address) == 1) {
        *family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text, address) == 1) {
        *family = AF_INET6;
        return true;
    }
    return false;
}

// One no_proxy entry (`entry`, `length` bytes) against the host and port.
bool entry_takes(const char *entry, size_t length, const char *host, int port)
{
    // A lone "*" takes every host on every port.
    if (length == 1 && entry[0] == '*')
        return true;
    // The name, and the port after it when there is one.
    const char *name = entry;
    size_t name_length = length;
    const char *port_text = nullptr;
    // Bracketed form such as "[::1]:8080": the name is what lies between the brackets. Anything
    // after ']' other than ":port" makes the entry match nothing.
    if (entry[0] == '[') {
        const char *close = static_cast<const char *>(memchr(entry, ']', length));
        if (!close)
            return false;
        name = entry + 1;
        name_length = size_t(close - name);
        // Bytes after ']': for "[::1]:8080" (length 10, ']' at index 4) that is 10 - 5 = 5, the
        // ":8080".
        size_t rest = length - size_t(close + 1 - entry);
        if (rest > 0) {
            if (close[1] != ':')
                return false;
            port_text = close + 2;
        }
    } else {
        // A single colon splits off a port: "example.org:8080" gives the name "example.org" (11
        // bytes) and the port text "8080".
        const char *colon = static_cast<const char *>(memchr(entry, ':', length));
        // Two colons or more: an IPv6 address without brackets, and no port.
        if (colon && !memchr(colon + 1, ':', length - size_t(colon + 1 - entry))) {
            name_length = size_t(colon - entry);
            port_text = colon + 1;
        }
    }
    if (port_text) {
        // One to five digits only, so `wanted` stays at most 99999 and cannot overflow. An entry
        // with a port takes only that exact port, while one without a port takes any.
        size_t digits = length - size_t(port_text - entry);
        int wanted = 0;
        if (digits == 0 || digits > 5)
            return false;
        for (size_t i = 0; i < digits; i++) {
            if (!is_decimal_digit(port_text[i]))
                return false;
            wanted = wanted * 10 + (port_text[i] - '0');
        }
        if (wanted != port)
            return false;
    }
    // Leading and trailing dots are dropped, so ".example.org" behaves like "example.org". That
    // form already takes subdomains through the suffix test below.
    while (name_length > 0 && name[0] == '.') {
        name++;
        name_length--;
    }
    while (name_length > 0 && name[name_length - 1] == '.')
        name_length--;
    // An empty name (for "." or ":80") or one longer than any host could be matches nothing.
    if (name_length == 0 || name_length > size_t(http_url_host_max_length))
        return false;
    char wanted_name[http_url_host_max_length + 1];
    memcpy(wanted_name, name, name_length);
    wanted_name[name_length] = '\0';

    // The host's own trailing dots go too, so "example.org." is taken by "example.org".
    size_t host_length = strlen(host);
    while (host_length > 0 && host[host_length - 1] == '.')
        host_length--;
    unsigned char host_address[16], entry_address[16];
    int host_family = 0, entry_family = 0;
    char host_name[http_url_host_max_length + 1];
    if (host_length > size_t(http_url_host_max_length))
        return false;
    memcpy(host_name, host, host_length);
    host_name[host_length] = '\0';
    // An IP host is compared only with an IP entry of the same family, byte for byte; a name entry
    // never takes it, and no suffix matching applies to addresses.
    if (is_ip_address(host_name, host_address, &host_family))
        return is_ip_address(wanted_name, entry_address, &entry_family) &&
               entry_family == host_family &&
               memcmp(host_address, entry_address, host_family == AF_INET ? 4 : 16) == 0;
    if (host_length == name_length)
        return strcasecmp(host_name, wanted_name) == 0;
    return host_length > name_length && host_name[host_length - name_length - 1] == '.' &&
           strcasecmp(host_name + host_length - name_length, wanted_name) == 0;
}

} // namespace

// ---- reading ---------------------------------------------------------------------------------

int proxy_server_parse(const char *text, proxy_server *server)
{
    // `variable` survives the reset because proxy_settings_read() sets it before parsing. Every
    // other field starts fresh, so a refused text leaves no host behind, only `unusable`.
    const char *variable = server->variable;
    *server = proxy_server{};
    server->variable = variable;
    if (!text || !*text)
        return refuse(server, "it is empty");
    const char *rest = text;
    const char *scheme_end = strstr(text, "://");
    if (scheme_end) {
        if (scheme_end - text != 4 || strncasecmp(text, "http", 4) != 0)
            return refuse(server, "only http:// proxies are supported");
        rest = scheme_end + 3;
    }
    // The authority ends at the first '/'; any path after it is ignored.
    size_t authority_length = strcspn(rest, "/");
    // The credentials end at the last '@': a password may hold one unencoded.
    const char *at = nullptr;
    for (const char *p = rest; p < rest + authority_length; p++)
        if (*p == '@')
            at = p;
    const char *host_port = at ? at + 1 : rest;
    // For "u:p@ss@proxy:3128/" the last '@' splits the text, so host_port is "proxy:3128" (10
    // bytes).
    size_t host_port_length = authority_length - size_t(host_port - rest);
    if (host_port_length == 0)
        return refuse(server, "it names no host");
    if (host_port_length > size_t(proxy_target_size) - 1)
        return refuse(server, "its host name is too long");

    // The host and port, as an update site's URL has them.
    char url_text[proxy_target_size + 16];
    // Wrapping the authority in an http URL lets http_url_parse() validate host and port the way
    // it does for any server URL.
    snprintf(url_text, sizeof url_text, "http://%.*s/", int(host_port_length), host_port);
    http_url url{};
    const char *why = nullptr;
    if (!http_url_parse(url_text, &url, &why))
        return refuse(server, "its host or port is malformed");
    // A port written out, else the proxies' own default.
    const char *last_colon = nullptr;
    for (const char *p = host_port; p < host_port + host_port_length; p++)
        if (*p == ':')
            last_colon = p;
    const char *bracket = static_cast<const char *>(memchr(host_port, ']', host_port_length));
    // A port counts as written only when the last colon follows any ']' and has a byte after it.
    // For "[::1]" the colon lies inside the brackets, so proxy_default_port is used.
    bool has_port = last_colon && (!bracket || last_colon > bracket) &&
                    last_colon + 1 < host_port + host_port_length;
    snprintf(server->host, sizeof server->host, "%s", url.host);
    server->port = has_port ? url.port : proxy_default_port;
    bool ipv6 = strchr(server->host, ':') != nullptr;
    snprintf(server->text, sizeof server->text, ipv6 ? "http://[%s]:%d" : "http://%s:%d",
             server->host, server->port);

    // The user runs up to the first ':' before the last '@' and the password is the rest, so
    // "u:p@ss@host" gives user "u" and password "p@ss". Without a colon the password is empty and
    // the credentials read "u:".
    if (at) {
        size_t info_length = size_t(at - rest);
        const char *colon = static_cast<const char *>(memchr(rest, ':', info_length));
        size_t user_length = colon ? size_t(colon - rest) : info_length;
        char user[proxy_credentials_max_length + 1], password[proxy_credentials_max_length + 1];
        password[0] = '\0';
        if (!percent_decode(rest, user_length, user) ||
            (colon && !percent_decode(colon + 1, info_length - user_length - 1, password)))
            return refuse(server, "its user name or password is malformed or too long");
        // Builds the Basic field "Basic " plus base64 of "user:password". When that does not fit
        // `authorization`, the whole setting is refused, so `authorization` is either complete or
        // empty.
        fixed_string credentials(user);
        credentials.append(':');
        credentials.append(password);
        fixed_string field("Basic ");
        (void)base64_encode_text(field, credentials.c_str());
        if (size_t(field.size()) >= sizeof server->authorization)
            return refuse(server, "its user name or password is malformed or too long");
        memcpy(server->authorization, field.c_str(), size_t(field.size()) + 1);
    }
    return 1;
}

void proxy_settings_read(proxy_settings *settings, const char *(*lookup)(const char *name))
{
    if (!lookup)
        lookup = environment;
    *settings = proxy_settings{};
    // http_proxy is read only in lower case; https_proxy and no_proxy accept both cases, lower
    // case first.
    static const char *const http_names[] = {"http_proxy"};
    static const char *const https_names[] = {"https_proxy", "HTTPS_PROXY"};
    static const char *const no_proxy_names[] = {"no_proxy", "NO_PROXY"};
    struct {
        proxy_server *server;
        const char *const *names;
        int count;
    } kinds[] = {{&settings->http, http_names, 1}, {&settings->https, https_names, 2}};
    for (auto &kind : kinds) {
        const char *variable = nullptr;
        const char *value = first_set(lookup, kind.names, kind.count, &variable);
        if (!value)
            continue;
        // `variable` is set even when parsing then fails, so proxy_for_url() still picks this
        // server and its `unusable` text reaches the report instead of a direct connection being
        // made.
        kind.server->variable = variable;
        (void)proxy_server_parse(value, kind.server);
    }
    const char *variable = nullptr;
    const char *list = first_set(lookup, no_proxy_names, 2, &variable);
    // A no_proxy list longer than proxy_no_proxy_max_length is not kept at all, so every host then
    // goes through the proxy.
    if (list && strlen(list) <= size_t(proxy_no_proxy_max_length))
        strcpy(settings->no_proxy, list);
    // HTTP_PROXY is only noted for the log line in proxy_settings_load(); it never selects a
    // proxy.
    const char *upper = lookup("HTTP_PROXY");
    settings->http_upper_ignored = upper && *upper;
}

// ---- choosing --------------------------------------------------------------------------------

bool proxy_bypassed(const char *list, const char *host, int port)
{
    // A null list or host bypasses nothing.
    if (!list || !host)
        return false;
    const char *p = list;
    while (*p) {
        while (*p == ',' || is_space_or_tab(*p))
            p++;
        size_t length = strcspn(p, ", \t");
        if (length > 0 && entry_takes(p, length, host, port))
            return true;
        p += length;
    }
    return false;
}

const proxy_server *proxy_for_url(const proxy_settings &settings, const http_url &url)
{
    // The URL's scheme picks the proxy. A null result means connect directly, either because no
    // variable was set or because no_proxy takes the host and port.
    const proxy_server &proxy = url.use_ssl ? settings.https : settings.http;
    if (!proxy.variable || proxy_bypassed(settings.no_proxy, url.host, url.port))
        return nullptr;
    return &proxy;
}

// ---- the process's settings ------------------------------------------------------------------

void proxy_settings_load()
{
    // Reads the real environment and then logs one line listing each proxy set, or why its setting
    // cannot be used. Call it before any download asks process_proxy_settings().
    proxy_settings_read(&process_settings, environment);
    fixed_string line;
    for (const proxy_server *proxy : {&process_settings.http, &process_settings.https}) {
        if (!proxy->variable)
            continue;
        // ", " separates the http and https parts after the first one.
        line.append(line.empty() ? "" : ", ");
        const char *scheme = proxy == &process_settings.http ? "http" : "https";
        if (proxy->unusable)
            line.append_format("%s cannot be used for %s:// URLs (%s)", proxy->variable, scheme,
                               proxy->unusable);
        else
            line.append_format("'%s'%s for %s:// URLs (%s)", proxy->text,
                               proxy->authorization[0] ? " with credentials" : "", scheme,
                               proxy->variable);
    }
    // The no_proxy list is named only when some proxy is set, since otherwise it changes nothing.
    if (!line.empty() && process_settings.no_proxy[0])
        line.append_format(", none for '%s' (no_proxy)", process_settings.no_proxy);
    if (!line.empty())
        log_at(1, "Using the proxies of the environment: %s.\n", line.c_str());
    if (process_settings.http_upper_ignored)
        log_at(1, "Not reading HTTP_PROXY: a web request can set it; http_proxy names a proxy "
                  "for http:// URLs.\n");
}

const proxy_settings &process_proxy_settings() { return process_settings; }

// ---- the tunnel ------------------------------------------------------------------------------

void proxy_tunnel_target(const http_url &url, char (&target)[proxy_target_size])
{
    // Used both as the CONNECT target and as its Host value. An IPv6 host is bracketed, e.g.
    // "[2001:db8::1]:443".
    bool ipv6 = strchr(url.host, ':') != nullptr;
    snprintf(target, sizeof target, ipv6 ? "[%s]:%d" : "%s:%d", url.host, url.port);
}

// Every test fails on a NUL byte, so a short head stops before any index past its end is read.
// "HTTP/1.1 200 Connection established" gives 200.
int proxy_answer_status(const char *head)
{
    if (!head || strncmp(head, "HTTP/1.", 7) != 0 || !is_decimal_digit(head[7]) || head[8] != ' ')
        return -1;
    for (int i = 9; i < 12; i++)
        if (!is_decimal_digit(head[i]))
            return -1;
    // The status must be followed by a space or a line end, so a four-digit "2000" is refused.
    if (head[12] != ' ' && head[12] != '\r' && head[12] != '\n')
        return -1;
    return (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
}

namespace {

void report_no_answer(const proxy_server &proxy, const char *target, const char *cause)
{
    report_errorf(REPORT_CONNECTION,
                  "Proxy '%s' gave no usable answer to the tunnel request for '%s': %s.",
                  proxy.text, target, cause);
}

} // namespace

int proxy_open_tunnel(tavi_tcp_socket &socket, const proxy_server &proxy, const char *target,
                      const char *user_agent, int timeout_ms)
{
    // One deadline covers the whole exchange. Each write and read waits only for the time left, so
    // a proxy that trickles bytes still fails after `timeout_ms` in total.
    long long deadline = monotonic_ms() + timeout_ms;
    fixed_string request;
    request.append_format("CONNECT %s HTTP/1.1\r\nHost: %s\r\n", target, target);
    if (user_agent && *user_agent)
        request.append_format("User-Agent: %s\r\n", user_agent);
    if (proxy.authorization[0])
        request.append_format("Proxy-Authorization: %s\r\n", proxy.authorization);
    request.append("\r\n");
    // A write that takes 0 bytes while time is left simply tries again; only a negative result or
    // an expired deadline ends the loop.
    for (int sent = 0; sent < request.size();) {
        long long left = deadline - monotonic_ms();
        int written = left > 0 ? socket.blocking_write(request.c_str() + sent,
                                                       request.size() - sent, int(left))
                               : 0;
        if (written < 0) {
            report_no_answer(proxy, target, "it closed the connection");
            return 0;
        }
        if (written == 0 && left <= 0) {
            report_no_answer(proxy, target, "it took no request in time");
            return 0;
        }
        sent += written;
    }
    // Up to the blank line after the head, and not a byte further: what follows belongs to the
    // TLS handshake.
    char head[proxy_answer_max_length + 1];
    // Reads one byte per call so that nothing past the head is taken from the socket. The head is
    // at most proxy_answer_max_length bytes, which bounds the number of calls.
    int length = 0;
    while (true) {
        // Only CR LF CR LF ends the head.
        if (length >= 4 && memcmp(head + length - 4, "\r\n\r\n", 4) == 0)
            break;
        if (length == proxy_answer_max_length) {
            report_no_answer(proxy, target, "its answer's head is too long");
            return 0;
        }
        long long left = deadline - monotonic_ms();
        int count = left > 0 ? socket.blocking_read(head + length, 1, int(left)) : 0;
        if (count < 0) {
            report_no_answer(proxy, target,
                             length == 0 ? "it closed the connection"
                                         : "it closed the connection within its answer");
            return 0;
        }
        // A read that returned 0 with time left loops again, so only the expired deadline reports
        // a timeout.
        if (count == 0 && deadline - monotonic_ms() <= 0) {
            report_errorf(REPORT_CONNECTION,
                          "Proxy '%s' did not answer the tunnel request for '%s' in time (%d ms).",
                          proxy.text, target, timeout_ms);
            return 0;
        }
        length += count;
    }
    // `length` never exceeds proxy_answer_max_length, so the NUL fits in the extra byte of `head`.
    head[length] = '\0';
    int status = proxy_answer_status(head);
    if (status < 0) {
        report_no_answer(proxy, target, "it is not an HTTP answer");
        return 0;
    }
    // Any 2xx opens the tunnel. Other statuses are explained by proxy_report_refusal(), e.g. 407
    // without credentials reads "it asks for credentials (407)".
    if (status < 200 || status > 299) {
        char what[proxy_target_size + 16];
        snprintf(what, sizeof what, "the tunnel to '%s'", target);
        proxy_report_refusal(proxy, what, status);
        return 0;
    }
    return 1;
}

// ---- reports ---------------------------------------------------------------------------------

void proxy_report_unreachable(const proxy_server &proxy, const char *cause)
{
    // A setting that could not be parsed is reported by its variable and reason; `cause` is then
    // left out because no connection was tried.
    if (proxy.unusable) {
        report_errorf(REPORT_CONNECTION, "The proxy setting %s cannot be used: %s.", proxy.variable,
                      proxy.unusable);
        return;
    }
    report_errorf(REPORT_CONNECTION, "Proxy '%s' (%s) cannot be reached: %s.", proxy.text,
                  proxy.variable, cause);
}

void proxy_report_refusal(const proxy_server &proxy, const char *what, int status)
{
    // 64 bytes hold the longest cause, "it did not take the credentials (407)".
    char cause[64];
    // Some proxies (tinyproxy) answer wrong credentials with a 401.
    if (status == 407 || status == 401)
        snprintf(cause, sizeof cause, "%s (%d)",
                 proxy.authorization[0] ? "it did not take the credentials"
                                        : "it asks for credentials",
                 status);
    else if (status == 502 || status == 504)
        snprintf(cause, sizeof cause, "it could not reach the server (%d)", status);
    else
        snprintf(cause, sizeof cause, "it answered %d", status);
    report_errorf(REPORT_CONNECTION, "Proxy '%s' refused %s: %s.", proxy.text, what, cause);
}

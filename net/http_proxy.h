// HTTP proxies as curl reads them from the environment, the proxy (or none) for a URL, and the
// CONNECT tunnel through one. http_proxy carries http:// URLs (requests in absolute form);
// https_proxy, else HTTPS_PROXY, carries https:// URLs through a tunnel; no_proxy, else
// NO_PROXY, names the hosts reached directly. The upper-case HTTP_PROXY is never read: a web
// server's CGI environment fills it from a request's "Proxy:" header.
#pragma once

#include "net/http_url.h"

class tavi_tcp_socket;

constexpr int proxy_default_port = 1080;          // a proxy URL without a port, as curl has it
constexpr int proxy_credentials_max_length = 255; // user name and password, each, decoded
constexpr int proxy_authorization_size = 700;     // "Basic " and the Base64 of "user:password"
constexpr int proxy_no_proxy_max_length = 4096;   // a longer no_proxy list is not used
constexpr int proxy_answer_max_length = 8192;     // the head of a proxy's answer to CONNECT
// "host:port", brackets around an IPv6 address: a CONNECT target.
constexpr int proxy_target_size = http_url_host_max_length + 9;

// One proxy of the environment. A proxy without `variable` is none.
struct proxy_server {
    const char *variable = nullptr;               // the variable it came from ("http_proxy", ...)
    const char *unusable = nullptr;               // why its value cannot be used, or null
    char host[http_url_host_max_length + 1] = ""; // name or address, IPv6 without brackets
    int port = 0;
    char text[proxy_target_size + 7] = ""; // "http://host:port" for log lines, no credentials
    char authorization[proxy_authorization_size] = ""; // "Basic ..." or "" without credentials
};

struct proxy_settings {
    proxy_server http;                                 // for http:// URLs
    proxy_server https;                                // for https:// URLs
    char no_proxy[proxy_no_proxy_max_length + 1] = ""; // as given; "" reaches no host directly
    bool http_upper_ignored = false;                   // HTTP_PROXY was set, and not read
};

// ---- reading ----

// Reads "[http://][user[:password]@]host[:port][/...]" (the scheme in any case, user and
// password percent-decoded, at most proxy_credentials_max_length bytes each; the port 1 to
// 65535, proxy_default_port when left out; what follows the first '/' ignored) into `server`,
// its variable kept. 1 when usable; 0 with server->unusable saying why (another scheme, a
// malformed host or port, bad credentials), its other fields then unspecified.
int proxy_server_parse(const char *text, proxy_server *server);

// Fills `settings` from the variables `lookup` gives (getenv for a null lookup): an unset or
// empty variable is none; an unusable value is kept as a proxy with `unusable` set (the requests
// it would carry fail rather than go past it); a no_proxy longer than proxy_no_proxy_max_length
// is left out.
void proxy_settings_read(proxy_settings *settings, const char *(*lookup)(const char *name));

// ---- choosing ----

// True when the no_proxy `list` reaches `host` at `port` directly. Entries are separated by
// commas or blanks; "*" reaches every host directly; "name" or ".name" takes the name and every
// name ending in ".name" (any case, a trailing dot ignored); an IP address takes that address
// alone (an IPv6 one with or without brackets); an entry with ":port" takes its host on that
// port alone.
bool proxy_bypassed(const char *list, const char *host, int port);

// The proxy that carries requests for `url`, or null when it is reached directly.
const proxy_server *proxy_for_url(const proxy_settings &settings, const http_url &url);

// ---- the process's settings ----

// Reads the environment into the process's settings and logs once which proxies it found (no
// line when it found none). Call it before any download starts: not locked.
void proxy_settings_load();
// The process's settings: none until proxy_settings_load().
const proxy_settings &process_proxy_settings();

// ---- the tunnel ----

// The CONNECT target for `url`: "host:port", an IPv6 address in brackets.
void proxy_tunnel_target(const http_url &url, char (&target)[proxy_target_size]);

// The status of a proxy's answer head ("HTTP/1.x NNN ..."), or -1 when it is no such head.
int proxy_answer_status(const char *head);

// On a plain connection to `proxy`: sends "CONNECT target HTTP/1.1" (Host, then User-Agent when
// `user_agent` is not empty, then Proxy-Authorization when the proxy has credentials) and reads
// the answer's head, byte by byte so that nothing of what follows is taken. 1 when it is a 2xx:
// the connection is then a tunnel to `target`. 0 after one line naming the proxy and the cause
// (a refusal with its status, an answer that is no HTTP head, an early close, no answer within
// `timeout_ms`), the connection left to the caller.
int proxy_open_tunnel(tavi_tcp_socket &socket, const proxy_server &proxy, const char *target,
                      const char *user_agent, int timeout_ms);

// ---- reports ----

// One line: the proxy cannot be reached, for `cause` (a connect's error text, say); for a
// proxy whose setting is unusable, why that is.
void proxy_report_unreachable(const proxy_server &proxy, const char *cause);
// One line: the proxy answered `status` to the request for `what` (the URL or the tunnel); a
// 401 or 407 is told as credentials wanted, or not taken when the proxy has some.
void proxy_report_refusal(const proxy_server &proxy, const char *what, int status);

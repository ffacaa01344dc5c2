// An http:// or https:// URL taken apart: where to connect, what the Host line carries, and the
// path to ask for.
#pragma once

// The parts of a URL are held in arrays of these sizes (terminator included): a longer URL,
// host name or path is refused rather than cut.
constexpr int http_url_max_length = 2048;
constexpr int http_url_host_max_length = 253; // a DNS name's longest text form
constexpr int http_url_default_http_port = 80;
constexpr int http_url_default_https_port = 443;

struct http_url {
    char text[http_url_max_length + 1];             // the URL as given
    char host[http_url_host_max_length + 1];        // name or address, IPv6 without brackets
    char host_header[http_url_host_max_length + 9]; // the Host line: brackets, port unless default
    char path[http_url_max_length + 1];             // "" or from the first '/', as given
    int port;                                       // host order
    int use_ssl;                                    // 1 for https://
};

// Reads "http://" or "https://" (either in any case), a host (a name of letters, digits, '-',
// '.' and '_'; a dotted quad; or an IPv6 address in brackets), an optional ":port" (1 to 65535;
// an empty one means the default) and an optional path from the first '/'. Refused: anything
// else before the host (user information), a query or fragment ('?', '#'), spaces, control
// bytes and bytes above 0x7e anywhere, and texts longer than the limits above. Returns 1 with
// `url` filled; 0 with a short reason in *why (when `why` is not null) and `url` unspecified.
[[nodiscard]] int http_url_parse(const char *text, http_url *url, const char **why);

// Resolves `reference` (a Location value) against `base` as RFC 3986 section 5 does for the
// forms a server sends: an absolute http:// or https:// URL, a network-path ("//host/path"), an
// absolute path ("/path") or a relative path ("a/b", "../b"); "." and ".." segments are removed
// from the result's path and a fragment ("#...") is dropped. The result is parsed as
// http_url_parse() does, with its refusals. Refused as well: an empty reference, another scheme
// ("ftp:", "mailto:") and a reference holding a query. Returns 1 with `resolved` filled; 0 with
// a short reason in *why (when `why` is not null).
[[nodiscard]] int http_url_resolve(const http_url &base, const char *reference, http_url *resolved,
                                   const char **why);

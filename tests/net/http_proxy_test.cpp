// Proxies from the environment, one row per environment and URL: the proxy chosen (with its
// credentials) or none; the no_proxy matching rules; and the CONNECT exchange against a peer that
// answers each row's way.
#include "net/http_downloader.h"
#include "net/http_proxy.h"
#include "net/tcp_socket.h"
#include "tests/common/log_capture.h"
#include "tests/common/loopback_peer.h"

#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Writing to a peer that closed must give EPIPE, not end the test program.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// The environment of the current row.
std::map<std::string, std::string> environment;

const char *lookup(const char *name)
{
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
}

http_url url_of(const std::string &text)
{
    http_url url{};
    const char *why = nullptr;
    EXPECT_TRUE(http_url_parse(text.c_str(), &url, &why)) << text;
    return url;
}

// "direct", "!<variable>: <why>" for an unusable setting, else "<variable> <text>" and
// " <authorization>" when there are credentials.
std::string choice(const std::map<std::string, std::string> &variables, const std::string &url)
{
    environment = variables;
    proxy_settings settings;
    proxy_settings_read(&settings, lookup);
    const proxy_server *proxy = proxy_for_url(settings, url_of(url));
    if (!proxy)
        return "direct";
    if (proxy->unusable)
        return std::string("!") + proxy->variable + ": " + proxy->unusable;
    std::string text = std::string(proxy->variable) + " " + proxy->text;
    if (proxy->authorization[0])
        text += std::string(" ") + proxy->authorization;
    return text;
}

} // namespace

TEST(HttpProxy, EnvironmentAndUrlGiveTheProxy)
{
    const std::string site = "http://updates.morvelle.example/downloads/pelter_v3";
    const std::string tls_site = "https://updates.morvelle.example/downloads/pelter_v3";
    const std::string p = "http://127.0.0.1:3128";
    const struct {
        std::map<std::string, std::string> variables;
        std::string url, expected;
    } cases[] = {
        {{}, site, "direct"},
        {{}, tls_site, "direct"},
        // Each scheme has its own variable; an empty one is none.
        {{{"http_proxy", p}}, site, "http_proxy " + p},
        {{{"http_proxy", p}}, tls_site, "direct"},
        {{{"https_proxy", p}}, site, "direct"},
        {{{"https_proxy", p}}, tls_site, "https_proxy " + p},
        {{{"HTTPS_PROXY", p}}, tls_site, "HTTPS_PROXY " + p},
        {{{"https_proxy", p}, {"HTTPS_PROXY", "http://other:1"}}, tls_site, "https_proxy " + p},
        {{{"https_proxy", ""}, {"HTTPS_PROXY", p}}, tls_site, "HTTPS_PROXY " + p},
        {{{"http_proxy", ""}}, site, "direct"},
        // The upper-case HTTP_PROXY is never read, alone or beside http_proxy.
        {{{"HTTP_PROXY", p}}, site, "direct"},
        {{{"HTTP_PROXY", "http://evil:80"}, {"http_proxy", p}}, site, "http_proxy " + p},
        // The proxy's URL: scheme optional, default port 1080, a path ignored, IPv6, any case.
        {{{"http_proxy", "proxy.lan:8080"}}, site, "http_proxy http://proxy.lan:8080"},
        {{{"http_proxy", "HTTP://proxy.lan"}}, site, "http_proxy http://proxy.lan:1080"},
        {{{"http_proxy", "http://proxy.lan:/"}}, site, "http_proxy http://proxy.lan:1080"},
        {{{"http_proxy", "http://proxy.lan:3128/some/path"}},
         site,
         "http_proxy http://proxy.lan:3128"},
        {{{"http_proxy", "http://[::1]:3128"}}, site, "http_proxy http://[::1]:3128"},
        {{{"http_proxy", "[fe80::1]"}}, site, "http_proxy http://[fe80::1]:1080"},
        // Credentials, percent-decoded, sent as Basic.
        {{{"http_proxy", "http://u:p@127.0.0.1:3128"}}, site, "http_proxy " + p + " Basic dTpw"},
        {{{"https_proxy", "http://user:p%40ss%3Aword@127.0.0.1:3128"}},
         tls_site,
         "https_proxy " + p + " Basic dXNlcjpwQHNzOndvcmQ="},
        {{{"http_proxy", "http://user:p@ss:word@127.0.0.1:3128"}},
         site,
         "http_proxy " + p + " Basic dXNlcjpwQHNzOndvcmQ="},
        {{{"http_proxy", "http://us%20er@127.0.0.1:3128"}},
         site,
         "http_proxy " + p + " Basic dXMgZXI6"},
        {{{"http_proxy", "http://u:@127.0.0.1:3128"}}, site, "http_proxy " + p + " Basic dTo="},
        // Unusable values are kept as such: the requests they would carry fail.
        {{{"http_proxy", "socks5://127.0.0.1:1080"}},
         site,
         "!http_proxy: only http:// proxies are supported"},
        {{{"https_proxy", "https://127.0.0.1:3128"}},
         tls_site,
         "!https_proxy: only http:// proxies are supported"},
        {{{"http_proxy", "http://"}}, site, "!http_proxy: it names no host"},
        {{{"http_proxy", "http://u:p@"}}, site, "!http_proxy: it names no host"},
        {{{"http_proxy", "http://127.0.0.1:99999"}},
         site,
         "!http_proxy: its host or port is malformed"},
        {{{"http_proxy", "http://pro xy:3128"}},
         site,
         "!http_proxy: its host or port is malformed"},
        {{{"http_proxy", "http://u:%zz@127.0.0.1:3128"}},
         site,
         "!http_proxy: its user name or password is malformed or too long"},
        {{{"http_proxy", "http://u:%00@127.0.0.1:3128"}},
         site,
         "!http_proxy: its user name or password is malformed or too long"},
        {{{"http_proxy", "http://" + std::string(256, 'u') + ":p@127.0.0.1:3128"}},
         site,
         "!http_proxy: its user name or password is malformed or too long"},
        // (the longest user name: its Base64 checked by its start alone)
        {{{"http_proxy", "http://" + std::string(255, 'u') + ":p@h:1"}},
         site,
         "http_proxy http://h:1 Basic dXV1dXV1..."},
        // no_proxy, else NO_PROXY, reaches its hosts directly.
        {{{"http_proxy", p}, {"no_proxy", "morvelle.example"}}, site, "direct"},
        {{{"https_proxy", p}, {"NO_PROXY", ".morvelle.example"}}, tls_site, "direct"},
        {{{"http_proxy", p}, {"no_proxy", "other.example"}, {"NO_PROXY", "morvelle.example"}},
         site,
         "http_proxy " + p},
        {{{"http_proxy", p}, {"no_proxy", "*"}}, site, "direct"},
        {{{"http_proxy", p}, {"no_proxy", "ample"}}, site, "http_proxy " + p},
        // A bypassed host is reached directly even when the setting is unusable.
        {{{"http_proxy", "socks5://x"}, {"no_proxy", "updates.morvelle.example"}}, site, "direct"},
    };
    for (const auto &c : cases) {
        std::string row;
        for (const auto &[name, value] : c.variables)
            row += name + "=" + value.substr(0, 60) + " ";
        SCOPED_TRACE(row + c.url);
        std::string got = choice(c.variables, c.url);
        size_t dots = c.expected.find("...");
        if (dots != std::string::npos)
            EXPECT_EQ(got.substr(0, dots), c.expected.substr(0, dots));
        else
            EXPECT_EQ(got, c.expected);
    }
}

TEST(HttpProxy, NoProxyMatching)
{
    const struct {
        const char *list, *host;
        int port;
        bool bypassed;
    } cases[] = {
        {"", "a.example", 80, false},
        {"*", "a.example", 80, true},
        {"x.example, *", "a.example", 80, true},
        {"*.example", "a.example", 80, false}, // no wildcards but the lone "*"
        // Names: the name itself and names below it, any case, leading and trailing dots ignored.
        {"example.com", "example.com", 80, true},
        {"example.com", "www.example.com", 80, true},
        {"example.com", "a.b.example.com", 443, true},
        {"example.com", "myexample.com", 80, false},
        {"example.com", "example.com.evil", 80, false},
        {".example.com", "example.com", 80, true},
        {".example.com", "www.example.com", 80, true},
        {"EXAMPLE.com", "www.Example.COM", 80, true},
        {"example.com.", "www.example.com", 80, true},
        {"example.com", "www.example.com.", 80, true},
        {"www.example.com", "example.com", 80, false},
        // Lists: commas, blanks or both between entries; empty entries skipped.
        {"a.example,b.example", "b.example", 80, true},
        {"a.example b.example", "b.example", 80, true},
        {" a.example , ,b.example ", "b.example", 80, true},
        {",,,", "b.example", 80, false},
        {".", "b.example", 80, false},
        // Addresses match whole, never as a suffix.
        {"127.0.0.1", "127.0.0.1", 80, true},
        {"0.0.1", "127.0.0.1", 80, false},
        {"27.0.0.1", "127.0.0.1", 80, false},
        {"::1", "::1", 80, true},
        {"[::1]", "::1", 80, true},
        {"0:0:0:0:0:0:0:1", "::1", 80, true},
        {"127.0.0.1", "::ffff:127.0.0.1", 80, false},
        {"localhost", "127.0.0.1", 80, false},
        // A port narrows an entry to it.
        {"example.com:8080", "example.com", 8080, true},
        {"example.com:8080", "example.com", 80, false},
        {"example.com:8080", "www.example.com", 8080, true},
        {"[::1]:8443", "::1", 8443, true},
        {"[::1]:8443", "::1", 443, false},
        {"127.0.0.1:80", "127.0.0.1", 80, true},
        {"example.com:", "example.com", 80, false},
        {"example.com:http", "example.com", 80, false},
        {"[::1", "::1", 80, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(proxy_bypassed(c.list, c.host, c.port), c.bypassed)
            << "'" << c.list << "' for " << c.host << ":" << c.port;
}

TEST(HttpProxy, AnswerStatusAndTunnelTarget)
{
    const struct {
        const char *head;
        int status;
    } cases[] = {
        {"HTTP/1.1 200 Connection established\r\n\r\n", 200},
        {"HTTP/1.0 200\r\n\r\n", 200},
        {"HTTP/1.1 407 Proxy Authentication Required\r\n", 407},
        {"HTTP/2 200\r\n\r\n", -1},
        {"HTTP/1.1 20 OK\r\n", -1},
        {"HTTP/1.1 2000 OK\r\n", -1},
        {"http/1.1 200 OK\r\n", -1},
        {"SSH-2.0-OpenSSH_9.2\r\n", -1},
        {"", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(proxy_answer_status(c.head), c.status) << c.head;
    char target[proxy_target_size];
    proxy_tunnel_target(url_of("https://updates.morvelle.example/d"), target);
    EXPECT_STREQ(target, "updates.morvelle.example:443");
    proxy_tunnel_target(url_of("https://[2001:db8::7]:8443/d"), target);
    EXPECT_STREQ(target, "[2001:db8::7]:8443");
}

namespace {

// A proxy that reads the request head, writes `answer` and then holds the connection until the
// client closes it (or closes at once when `close_after`).
test_util::loopback_peer::handler proxy_answering(std::string answer, bool close_after)
{
    return [answer, close_after](int &connection, test_util::loopback_peer &peer) {
        std::string head;
        char byte[4096];
        while (head.find("\r\n\r\n") == std::string::npos && !peer.stopping()) {
            if (!(peer.wait_for(connection, POLLIN, 100) & POLLIN))
                continue;
            ssize_t n = read(connection, byte, sizeof byte);
            if (n <= 0)
                return;
            head.append(byte, size_t(n));
        }
        peer.note_received(head.data(), head.size());
        if (!answer.empty() && write(connection, answer.data(), answer.size()) < 0)
            return;
        if (close_after)
            return;
        while (!peer.stopping() && !(peer.wait_for(connection, POLLIN, 100) & POLLIN)) {
        }
    };
}

} // namespace

TEST(HttpProxy, TunnelExchange)
{
    ASSERT_TRUE(sigpipe_ignored);
    const std::string target = "updates.morvelle.example:443";
    const std::string refused =
        "Proxy 'http://127.0.0.1:3128' refused the tunnel to '" + target + "': ";
    const std::string no_answer = "Proxy 'http://127.0.0.1:3128' gave no usable answer to the "
                                  "tunnel request for '" +
                                  target + "': ";
    const struct {
        const char *what;
        std::string answer;
        bool close_after;
        bool credentials;
        int timeout_ms;
        std::string line; // "" for a tunnel made
    } cases[] = {
        {"established", "HTTP/1.1 200 Connection established\r\n\r\n", false, false, 3000, ""},
        {"established, HTTP/1.0 with a header", "HTTP/1.0 200 OK\r\nProxy-agent: t\r\n\r\n", false,
         true, 3000, ""},
        {"credentials asked for", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false,
         false, 3000, refused + "it asks for credentials (407)."},
        {"credentials refused", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", false, true,
         3000, refused + "it did not take the credentials (407)."},
        {"credentials refused, as tinyproxy says it", "HTTP/1.0 401 Unauthorized\r\n\r\n", true,
         true, 3000, refused + "it did not take the credentials (401)."},
        {"server out of reach", "HTTP/1.1 502 Bad Gateway\r\n\r\n", true, false, 3000,
         refused + "it could not reach the server (502)."},
        {"port forbidden", "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n", true, false, 3000,
         refused + "it answered 403."},
        {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", false, false, 3000,
         no_answer + "it is not an HTTP answer."},
        {"closed at once", "", true, false, 3000, no_answer + "it closed the connection."},
        {"closed within the head", "HTTP/1.1 200 OK\r\n", true, false, 3000,
         no_answer + "it closed the connection within its answer."},
        {"head too long",
         "HTTP/1.1 200 OK\r\n" + std::string(size_t(proxy_answer_max_length), 'x') + "\r\n\r\n",
         false, false, 3000, no_answer + "its answer's head is too long."},
        {"no answer", "", false, false, 300,
         "Proxy 'http://127.0.0.1:3128' did not answer the tunnel request for '" + target +
             "' in time (300 ms)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // What follows the head is the server's: the exchange must leave it in the socket.
        std::string after = c.line.empty() ? "\x16\x03\x01" : "";
        test_util::loopback_peer peer(proxy_answering(c.answer + after, c.close_after), 1, 20);
        proxy_server proxy;
        proxy.variable = "https_proxy";
        ASSERT_EQ(proxy_server_parse(c.credentials ? "http://u:p@127.0.0.1:3128"
                                                   : "http://127.0.0.1:3128",
                                     &proxy),
                  1);
        tavi_tcp_socket socket;
        ASSERT_EQ(socket.blocking_connect(peer.address(), peer.port(), 3000), 1);
        test_util::log_capture log;
        int made = proxy_open_tunnel(socket, proxy, target.c_str(), "agent/1", c.timeout_ms);
        EXPECT_EQ(made, c.line.empty() ? 1 : 0);
        EXPECT_EQ(log.text(), c.line.empty() ? "" : c.line + "\n");
        if (made) {
            char rest[8] = {};
            EXPECT_EQ(socket.blocking_read(rest, sizeof rest, 3000), 3);
            EXPECT_EQ(std::string(rest), after);
        }
        socket.close();
        peer.stop();
        EXPECT_EQ(peer.received(),
                  "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                      "\r\nUser-Agent: agent/1\r\n" +
                      (c.credentials ? "Proxy-Authorization: Basic dTpw\r\n" : "") + "\r\n");
    }
}

TEST(HttpProxy, TlsStartsOnlyOnAPlainConnection)
{
    test_util::log_capture log;
    tavi_tcp_socket socket;
    EXPECT_EQ(socket.start_verified_ssl("updates.morvelle.example", 1000), -1);
    EXPECT_EQ(socket.state, TCP_STATE_UNCONNECTED);
    EXPECT_EQ(socket.ssl_enabled, 0);
    EXPECT_EQ(log.count("Error in tavi_tcp_socket::start_verified_ssl(), no plain connection."), 1);
}

namespace {

int take_body(void *data, const char *bytes, int count)
{
    static_cast<std::string *>(data)->append(bytes, size_t(count));
    return 1;
}

// `text` with every "PORT" replaced by `port`.
std::string with_port(std::string text, int port)
{
    for (size_t at = text.find("PORT"); at != std::string::npos; at = text.find("PORT"))
        text.replace(at, 4, std::to_string(port));
    return text;
}

} // namespace

TEST(HttpProxy, DownloaderGoesWhereTheEnvironmentSays)
{
    ASSERT_TRUE(sigpipe_ignored);
    const std::string tail = "Content-Length: 0\r\nAccept-Encoding: identity\r\nConnection: "
                             "close\r\n\r\n";
    const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    const std::string url = "http://updates.morvelle.example/d/f";
    const std::string proxy = "'http://127.0.0.1:PORT'";
    const struct {
        const char *what;
        std::vector<std::string> variables; // PORT: the peer's port
        std::string url;
        std::string answer;  // the peer's
        std::string body;    // what arrived; "-" when the download failed
        std::string request; // what the peer received
        std::string line;    // the proxy's line in the log; "" for none
    } cases[] = {
        {"http: the whole URL asked of the proxy, with the credentials",
         {"http_proxy=http://u:p@127.0.0.1:PORT"},
         url,
         ok,
         "ok",
         "GET " + url +
             " HTTP/1.1\r\nHost: updates.morvelle.example\r\n"
             "Proxy-Authorization: Basic dTpw\r\n" +
             tail,
         ""},
        {"credentials refused",
         {"http_proxy=http://u:p@127.0.0.1:PORT"},
         url,
         "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n",
         "-",
         "GET " + url +
             " HTTP/1.1\r\nHost: updates.morvelle.example\r\n"
             "Proxy-Authorization: Basic dTpw\r\n" +
             tail,
         "Proxy " + proxy + " refused the request for '" + url +
             "': it did not take the credentials (407)."},
        {"server out of the proxy's reach",
         {"http_proxy=127.0.0.1:PORT"},
         url,
         "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n",
         "-",
         "GET " + url + " HTTP/1.1\r\nHost: updates.morvelle.example\r\n" + tail,
         "Proxy " + proxy + " refused the request for '" + url +
             "': it could not reach the server (502)."},
        {"a 404 is the server's",
         {"http_proxy=127.0.0.1:PORT"},
         url,
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         "-",
         "GET " + url + " HTTP/1.1\r\nHost: updates.morvelle.example\r\n" + tail,
         ""},
        {"no_proxy: asked directly, as without a proxy",
         {"http_proxy=http://127.0.0.1:1", "no_proxy=127.0.0.1"},
         "http://127.0.0.1:PORT/d/f",
         ok,
         "ok",
         "GET /d/f HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\n" + tail,
         ""},
        // (no trust store to read, which takes seconds under a sanitizer: the tunnel ends first)
        {"https: the tunnel refused",
         {"https_proxy=http://127.0.0.1:PORT", "SSL_CERT_FILE=/dev/null"},
         "https://updates.morvelle.example/d/f",
         "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
         "-",
         "CONNECT updates.morvelle.example:443 HTTP/1.1\r\nHost: "
         "updates.morvelle.example:443\r\n\r\n",
         "Proxy " + proxy +
             " refused the tunnel to 'updates.morvelle.example:443': it asks for credentials "
             "(407)."},
        {"an unusable setting: nothing asked",
         {"http_proxy=socks5://127.0.0.1:PORT"},
         url,
         ok,
         "-",
         "",
         "The proxy setting http_proxy cannot be used: only http:// proxies are supported."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test_util::loopback_peer peer(proxy_answering(c.answer, true), 1, 20);
        for (const char *name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY", "HTTP_PROXY"})
            unsetenv(name);
        for (const std::string &v : c.variables) {
            std::string value = with_port(v, peer.port());
            size_t equals = value.find('=');
            setenv(value.substr(0, equals).c_str(), value.substr(equals + 1).c_str(), 1);
        }
        test_util::log_capture log;
        proxy_settings_load();
        log.clear();
        http_url server = url_of(with_port(c.url, peer.port()));
        std::string body;
        tavi_http_downloader d;
        d.data_callback = take_body;
        d.callback_data = &body;
        int result = d.set_connection(server) && d.download(server.host_header, server.path);
        EXPECT_EQ(result, c.body == "-" ? 0 : 1);
        if (result) {
            EXPECT_EQ(body, c.body);
        }
        peer.stop();
        EXPECT_EQ(peer.received(), with_port(c.request, peer.port()));
        std::string line;
        for (const std::string &l : log.lines())
            if (l.rfind("Proxy '", 0) == 0 || l.rfind("The proxy setting", 0) == 0)
                line += l;
        EXPECT_EQ(line, with_port(c.line, peer.port()));
    }
    for (const char *name : {"http_proxy", "https_proxy", "no_proxy"})
        unsetenv(name);
    proxy_settings_load();
}

TEST(HttpProxy, DownloaderNamesAProxyThatIsDown)
{
    int closed = test_util::closed_loopback_port();
    ASSERT_EQ(setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(closed)).c_str(), 1), 0);
    test_util::log_capture log;
    proxy_settings_load();
    EXPECT_EQ(log.count("Using the proxies of the environment: 'http://127.0.0.1:" +
                        std::to_string(closed) + "' for http:// URLs (http_proxy)."),
              1);
    http_url server = url_of("http://updates.morvelle.example/d/f");
    tavi_http_downloader d;
    std::string body;
    d.data_callback = take_body;
    d.callback_data = &body;
    EXPECT_EQ(d.set_connection(server) && d.download(server.host_header, server.path), 0);
    EXPECT_EQ(d.problem, DOWNLOAD_UNREACHABLE);
    EXPECT_EQ(log.count("Proxy 'http://127.0.0.1:" + std::to_string(closed) +
                        "' (http_proxy) cannot be reached: connection refused."),
              1);
    unsetenv("http_proxy");
    proxy_settings_load();
}

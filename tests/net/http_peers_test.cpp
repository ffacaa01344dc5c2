// The HTTP processor against real peers on loopback. Server side: a small server made of the
// library's listening socket and one processor per connection answers curl and python's
// http.client.
// Client side: the processor's own GET goes to nginx and to python's http.server, and what comes
// back (by length, chunked, until the connection closes) parses to the bytes that were served,
// whole, in the blocks that arrived and one byte at a time.
#include "net/http_data_processor.h"

#include "net/network_socket.h"
#include "tests/common/http_recorder.h"
#include "tests/common/nginx_server.h"
#include "tests/common/test_util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using processor = tavi_http_data_processor_oline;
using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Environment for the peer programs: no proxy, no user configuration.
test_util::run_options peer_options(const test_util::temp_dir &home)
{
    test_util::run_options options;
    options.unset = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                     "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    options.set = {"HOME=" + home.path()};
    options.timeout_seconds = 30;
    return options;
}

// A port on 127.0.0.1 that was free a moment ago, for a server started by the test.
int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = -1;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    if (s >= 0)
        close(s);
    return port;
}

bool write_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool write_all(tavi_network_socket &socket, const char *bytes, int count)
{
    for (int done = 0, rounds = 0; done < count && rounds < 100000; rounds++) {
        int n = socket.write(bytes + done, count - done);
        if (n == NETERR_INTERRUPTED || n == NETERR_WOULD_BLOCK)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

// Takes everything the processor has to send and writes it to `fd`.
bool send_output(processor &p, int fd)
{
    char buffer[8192];
    for (int rounds = 0; rounds < 100000; rounds++) {
        int n = p.read_output(buffer, int(sizeof buffer));
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!write_all(fd, std::string(buffer, size_t(n))))
            return false;
    }
    return false;
}

// The same to a library socket.
bool send_output(processor &p, tavi_network_socket &socket)
{
    char buffer[8192];
    for (int rounds = 0; rounds < 100000; rounds++) {
        int n = p.read_output(buffer, int(sizeof buffer));
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (!write_all(socket, buffer, n))
            return false;
    }
    return false;
}

// ---- the test server -------------------------------------------------------------------------

// One connection's processor and what the server does with the messages. The server answers
// every complete request: GET and HEAD with a text naming what was asked for, POST with the body
// it received; "/chunked" paths with a chunked body.
class connection {
public:
    explicit connection(std::string &log) : log_(log)
    {
        p_.user_data = this;
        p_.message_received_callback = [](processor *p, void *self) {
            connection &c = *static_cast<connection *>(self);
            c.request_body_.clear();
            c.log_ += std::string("request ") + p->request_method() + " /" + p->path() +
                      (p->query()[0] ? std::string("?") + p->query() : "") + " " +
                      std::to_string(p->version_code()) + "\n";
            return 1;
        };
        p_.content_data_received_callback = [](processor *, void *self, const char *bytes,
                                               int count) {
            static_cast<connection *>(self)->request_body_.append(bytes, size_t(count));
            return 1;
        };
        p_.message_complete_callback = [](processor *p, void *self) {
            return static_cast<connection *>(self)->answer(*p);
        };
        p_.close_callback = [](processor *, void *self) {
            static_cast<connection *>(self)->closing_ = true;
        };
        p_.content_body_get_tx_data_callback = [](processor *, void *self, char *buffer,
                                                  int capacity) {
            connection &c = *static_cast<connection *>(self);
            if (c.response_sent_ >= c.response_.size())
                return -1;
            size_t n = std::min(c.response_.size() - c.response_sent_, size_t(capacity));
            c.response_.copy(buffer, n, c.response_sent_);
            c.response_sent_ += n;
            return int(n);
        };
    }

    // Serves the accepted socket until the peer or the processor closes it, or until the
    // deadline; closes it then.
    void serve(tavi_network_socket &peer, clock_type::time_point deadline)
    {
        char buffer[4096];
        bool open = true;
        for (int rounds = 0; open && rounds < 100000 && clock_type::now() < deadline; rounds++) {
            int ready = peer.wait(0, 100);
            if (ready == 0 || ready == NETERR_INTERRUPTED)
                continue;
            int n = ready > 0 ? peer.read(buffer, int(sizeof buffer)) : ready;
            if (n == NETERR_INTERRUPTED || n == NETERR_WOULD_BLOCK)
                continue;
            if (n <= 0) {
                log_ += "end " + std::to_string(p_.end_of_input()) + "\n";
                open = false;
            } else if (p_.process_all_data(buffer, n) < 0) {
                log_ += "error\n";
                open = false;
            }
            if (!send_output(p_, peer) && !p_.failed())
                log_ += "send failed\n";
            if (closing_) {
                log_ += "close\n";
                open = false;
            }
        }
        peer.close();
    }

private:
    int answer(processor &p)
    {
        std::string method = p.request_method();
        std::string path = p.path();
        response_ = method == "POST" ? request_body_ : method + " /" + path + "\n";
        response_sent_ = 0;
        p.allow_chunked = path.compare(0, 7, "chunked") == 0;
        return p.send_response(200, HTTP_CONTENT_TEXT_PLAIN, int(response_.size()), "OK") ? 1 : 0;
    }

    processor p_;
    std::string &log_;
    std::string request_body_;
    std::string response_;
    size_t response_sent_ = 0;
    bool closing_ = false;
};

// Listens on 127.0.0.1 (a free port) with the library's socket and serves connections one after
// the other on the calling thread while a client runs.
class test_server {
public:
    test_server()
    {
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (!listener_.create(AF_INET, SOCK_STREAM, 0) || !listener_.set_reuse_address() ||
            !listener_.bind(reinterpret_cast<sockaddr *>(&address), sizeof address) ||
            !listener_.listen() ||
            getsockname(listener_.descriptor, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~test_server() { listener_.close(); }
    int port() const { return port_; }
    std::string url(const std::string &path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

    // Serves until `client` has ended and no connection waits, at most `seconds`. Returns the
    // server's log: one line per request, answer trouble and connection end.
    std::string serve_while(test_util::child_process &client, double seconds)
    {
        std::string log;
        auto deadline = clock_type::now() + std::chrono::duration_cast<clock_type::duration>(
                                                std::chrono::duration<double>(seconds));
        for (int rounds = 0; rounds < 100000 && clock_type::now() < deadline; rounds++) {
            if (listener_.wait(0, 50) > 0) {
                tavi_network_socket peer;
                if (listener_.accept(peer, nullptr, nullptr) == 1) {
                    connection c(log);
                    c.serve(peer, deadline);
                }
            } else if (!client.running()) {
                break;
            }
        }
        return log;
    }

private:
    tavi_network_socket listener_;
    int port_ = -1;
};

// ---- fetching from a real server --------------------------------------------------------------

struct fetched {
    std::string raw;            // the bytes as they arrived
    std::vector<size_t> blocks; // where each read ended in `raw`
    std::string events, body;
    std::string result; // process_all_data results that were not 1, and the end
};

// Sends the processor's GET for `path` to 127.0.0.1:`port` and feeds back what arrives, the way
// the downloader does: the request says "Connection: close", and the exchange ends when the
// processor asks to close or the server closes.
fetched fetch(int port, const char *path, bool http10)
{
    fetched f;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        f.result = "connect failed";
        if (fd >= 0)
            close(fd);
        return f;
    }
    processor p;
    test_util::http_recorder recorder;
    recorder.attach(p);
    p.send_close = 1;
    p.use_http10 = http10;
    EXPECT_EQ(p.start_http_GET("127.0.0.1", path), 1);
    EXPECT_TRUE(send_output(p, fd));
    auto start = clock_type::now();
    char buffer[8192];
    while (recorder.close_count == 0 && seconds_since(start) < 20) {
        struct pollfd ready = {fd, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            f.result += "end " + std::to_string(p.end_of_input());
            break;
        }
        f.raw.append(buffer, size_t(n));
        f.blocks.push_back(f.raw.size());
        int result = p.process_all_data(buffer, int(n));
        if (result != 1) {
            f.result += std::to_string(result) + " ";
            break;
        }
    }
    close(fd);
    f.events = recorder.events();
    f.body = recorder.body();
    return f;
}

// Feeds captured bytes to a new client processor in the given pieces; the events and body.
std::pair<std::string, std::string> replay(const std::string &raw, const std::vector<size_t> &ends,
                                           bool end_input)
{
    processor p;
    test_util::http_recorder recorder;
    recorder.attach(p);
    p.send_close = 1;
    EXPECT_EQ(p.start_http_GET("127.0.0.1", "/"), 1);
    test_util::drain_output(p);
    size_t at = 0;
    for (size_t end : ends) {
        EXPECT_EQ(p.process_all_data(raw.data() + at, int(end - at)), 1);
        at = end;
    }
    if (end_input) {
        EXPECT_EQ(p.end_of_input(), 1);
    }
    return {recorder.events(), recorder.body()};
}

// The fetched bytes parse the same in one block, in the blocks that arrived, one byte at a
// time and split at random places.
void check_replays(const fetched &f, bool end_input)
{
    auto expected = std::make_pair(f.events, f.body);
    EXPECT_EQ(replay(f.raw, {f.raw.size()}, end_input), expected);
    EXPECT_EQ(replay(f.raw, f.blocks, end_input), expected);
    std::vector<size_t> bytes;
    for (size_t i = 1; i <= f.raw.size(); i++)
        bytes.push_back(i);
    EXPECT_EQ(replay(f.raw, bytes, end_input), expected);
    std::mt19937 random(12345);
    for (int round = 0; round < 20; round++) {
        std::vector<size_t> cuts;
        for (size_t at = 0; at < f.raw.size();) {
            at = std::min(f.raw.size(), at + 1 + random() % 700);
            cuts.push_back(at);
        }
        EXPECT_EQ(replay(f.raw, cuts, end_input), expected) << "round " << round;
    }
}

std::string random_text(size_t size)
{
    std::mt19937 random(777);
    std::string text;
    for (size_t i = 0; i < size; i++)
        text += (i % 61 == 60) ? '\n' : char('!' + random() % 90);
    return text;
}

std::string shape_of(const std::string &events)
{
    std::string shape;
    for (const std::string &line : test_util::lines_of(events))
        shape += line[0] == 'r' ? 'R' : line[0] == 'b' ? 'B' : line[1] == 'o' ? 'C' : 'X';
    return shape;
}

} // namespace

// ---- server side ---------------------------------------------------------------------------------

class HttpServerSide : public ::testing::Test {
protected:
    // Runs curl with `arguments` against the server; curl's exit status, and the server's log.
    int curl(const std::vector<std::string> &arguments, std::string *server_log)
    {
        std::vector<std::string> argv = {"curl", "-q", "-sS",      "--noproxy",      "*",
                                         "-m",   "10", "--stderr", dir_ / "curl.err"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        test_util::child_process client(argv, peer_options(dir_));
        *server_log = server_.serve_while(client, 20);
        return client.wait(10);
    }
    std::string file(const std::string &name) { return test_util::read_file(dir_ / name); }

    test_util::temp_dir dir_;
    test_server server_;
};

TEST_F(HttpServerSide, CurlGetAndHead)
{
    ASSERT_GT(server_.port(), 0);
    std::string log;
    EXPECT_EQ(
        curl({"-D", dir_ / "headers", "-o", dir_ / "body", server_.url("/dir/a%20b?x=1&y")}, &log),
        0)
        << file("curl.err");
    EXPECT_EQ(file("body"), "GET /dir/a%20b\n");
    EXPECT_EQ(file("headers"), "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Content-Length: 15\r\n\r\n");
    EXPECT_EQ(log, "request GET /dir/a%20b?x=1&y 11\nend 1\n");

    EXPECT_EQ(curl({"-I", "-o", dir_ / "head", server_.url("/h")}, &log), 0) << file("curl.err");
    EXPECT_EQ(file("head"), "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                            "Content-Length: 8\r\n\r\n");
    EXPECT_EQ(log, "request HEAD /h 11\nend 1\n");

    // A chunked answer on a connection that stays open: curl finishes at the empty line after
    // the last chunk, well before its time-out.
    auto start = clock_type::now();
    EXPECT_EQ(curl({"-D", dir_ / "headers", "-o", dir_ / "body", server_.url("/chunked/x")}, &log),
              0)
        << file("curl.err");
    EXPECT_LT(seconds_since(start), 8);
    EXPECT_EQ(file("body"), "GET /chunked/x\n");
    EXPECT_EQ(file("headers"), "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                               "Transfer-Encoding: chunked\r\n\r\n");
}

TEST_F(HttpServerSide, CurlPosts)
{
    ASSERT_GT(server_.port(), 0);
    const std::string payload = random_text(100000);
    ASSERT_TRUE(test_util::write_file(dir_ / "payload", payload));
    struct {
        const char *name;
        std::vector<std::string> headers;
    } cases[] = {
        {"without Expect", {"-H", "Expect:"}},
        {"with Expect: 100-continue", {"-H", "Expect: 100-continue"}},
        {"chunked", {"-H", "Transfer-Encoding: chunked", "-H", "Expect:"}},
        {"chunked with Expect", {"-H", "Transfer-Encoding: chunked"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> arguments = {
            "--data-binary", "@" + (dir_ / "payload"), "-o", dir_ / "echo", "-D", dir_ / "headers"};
        arguments.insert(arguments.end(), c.headers.begin(), c.headers.end());
        arguments.push_back(server_.url("/up"));
        std::string log;
        EXPECT_EQ(curl(arguments, &log), 0) << file("curl.err");
        EXPECT_TRUE(file("echo") == payload) << file("echo").size() << " bytes echoed";
        // curl shows the interim answer among the headers it saw.
        EXPECT_EQ(file("headers"), "HTTP/1.1 100 continue\r\nContent-Length: 0\r\n\r\n"
                                   "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                   "Content-Length: 100000\r\n\r\n");
        EXPECT_EQ(log, "request POST /up 11\nend 1\n");
    }
}

TEST_F(HttpServerSide, PythonHttpClientOnOneConnection)
{
    ASSERT_GT(server_.port(), 0);
    const std::string script = R"(
import http.client, sys
port, out = int(sys.argv[1]), open(sys.argv[2], "w")
c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
def show(r):
    body = r.read()
    out.write("%d %s %s %r\n" % (r.status, r.reason, r.getheader("Content-Length"), body))
c.request("GET", "/a/b?x=1"); show(c.getresponse())
c.request("HEAD", "/a"); show(c.getresponse())
c.request("POST", "/p", body=b"hello world", headers={"Content-Type": "text/plain"}); show(c.getresponse())
c.request("POST", "/p", body=b"x" * 5000, headers={"Expect": "100-continue"}); r = c.getresponse()
out.write("%d %d\n" % (r.status, len(r.read())))
c.request("GET", "/chunked"); r = c.getresponse()
out.write("%d %s %r\n" % (r.status, r.getheader("Transfer-Encoding"), r.read()))
c.close()
)";
    ASSERT_TRUE(test_util::write_file(dir_ / "client.py", script));
    test_util::child_process client(
        {"python3", dir_ / "client.py", std::to_string(server_.port()), dir_ / "out"},
        peer_options(dir_));
    std::string log = server_.serve_while(client, 20);
    EXPECT_EQ(client.wait(10), 0);
    EXPECT_EQ(file("out"), "200 OK 9 b'GET /a/b\\n'\n"
                           "200 OK 8 b''\n"
                           "200 OK 11 b'hello world'\n"
                           "200 5000\n"
                           "200 chunked b'GET /chunked\\n'\n");
    // All five on one connection.
    EXPECT_EQ(log, "request GET /a/b?x=1 11\nrequest HEAD /a 11\nrequest POST /p 11\n"
                   "request POST /p 11\nrequest GET /chunked 11\nend 1\n");
}

TEST_F(HttpServerSide, BadRequestIsAnsweredWith400AndClosed)
{
    ASSERT_GT(server_.port(), 0);
    const std::string script = R"(
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(b"GARBAGE\r\n\r\nGET / HTTP/1.1\r\n\r\n")
got = b""
while True:
    data = s.recv(4096)
    if not data:
        break
    got += data
open(sys.argv[2], "wb").write(got)
)";
    ASSERT_TRUE(test_util::write_file(dir_ / "raw.py", script));
    test_util::child_process client(
        {"python3", dir_ / "raw.py", std::to_string(server_.port()), dir_ / "out"},
        peer_options(dir_));
    std::string log = server_.serve_while(client, 20);
    EXPECT_EQ(client.wait(10), 0);
    // The answer, then the end of the connection (the client read up to it); the request after
    // the bad one was swallowed.
    EXPECT_EQ(file("out"),
              "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(log, "close\n");
}

// ---- client side ---------------------------------------------------------------------------------

class HttpClientSide : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(mkdir((dir_ / "www").c_str(), 0755), 0);
        served_ = random_text(300000);
        ASSERT_TRUE(test_util::write_file(dir_ / "www/file.bin", served_));
        ASSERT_TRUE(test_util::write_file(dir_ / "www/page.html", served_));
        ASSERT_TRUE(test_util::write_file(dir_ / "www/empty.txt", ""));
    }
    test_util::temp_dir dir_;
    std::string served_;
};

TEST_F(HttpClientSide, Nginx)
{
    int port = free_port();
    ASSERT_GT(port, 0);
    // Server-side includes make nginx drop the length: chunked for HTTP/1.1, until the close for
    // HTTP/1.0.
    test_util::nginx_server nginx(dir_ / "www", port, "location ~ \\.html$ { ssi on; }");
    std::string started = nginx.start();
    ASSERT_EQ(started, "");
    struct {
        const char *name;
        const char *path;
        bool http10;
        const char *framing; // must appear in the head
        std::string body;
        std::string shape;
        std::string result;
        bool end_input;
    } cases[] = {
        {"length", "/file.bin", false, "Content-Length: 300000\r\n", served_, "RBCX", "", false},
        {"chunked", "/page.html", false, "Transfer-Encoding: chunked\r\n", served_, "RBCX", "",
         false},
        {"until close", "/page.html", true, "Connection: close\r\n\r\n", served_, "RBCX", "end 1",
         true},
        {"empty", "/empty.txt", false, "Content-Length: 0\r\n", "", "RCX", "", false},
        {"not found", "/missing", false, "HTTP/1.1 404 Not Found\r\n", "", "RBCX", "", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fetched f = fetch(port, c.path, c.http10);
        EXPECT_EQ(f.result, c.result);
        EXPECT_NE(f.raw.substr(0, f.raw.find("\r\n\r\n") + 4).find(c.framing), std::string::npos)
            << f.raw.substr(0, 300);
        EXPECT_EQ(shape_of(f.events), c.shape) << f.events;
        if (std::string(c.name) != "not found") {
            EXPECT_TRUE(f.body == c.body) << f.body.size() << " bytes";
        }
        check_replays(f, c.end_input);
    }
    EXPECT_EQ(test_util::count_lines(nginx.access_log(), "\"GET /file.bin HTTP/1.1\" 200 300000"),
              1);
}

TEST_F(HttpClientSide, PythonHttpServer)
{
    int port = free_port();
    ASSERT_GT(port, 0);
    // http.server's own file handler answers with a length; the handler below adds a body until
    // the close and a chunked one, written the way such handlers write them.
    const std::string script = R"(
import http.server, os, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        data = open(os.path.join(sys.argv[2], "file.bin"), "rb").read()
        if self.path == "/close":
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.end_headers()
            self.wfile.write(data)
        elif self.path == "/chunked":
            self.protocol_version = "HTTP/1.1"
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for at in range(0, len(data), 7000):
                piece = data[at:at + 7000]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            self.close_connection = True
        else:
            super().do_GET()
    def log_message(self, *args):
        pass
handler = lambda *a, **k: Handler(*a, directory=sys.argv[2], **k)
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), handler).serve_forever()
)";
    ASSERT_TRUE(test_util::write_file(dir_ / "server.py", script));
    test_util::child_process server(
        {"python3", dir_ / "server.py", std::to_string(port), dir_ / "www"}, peer_options(dir_));
    ASSERT_TRUE(test_util::wait_for_port(port, 10));
    struct {
        const char *name;
        const char *path;
        const char *framing;
        std::string result;
        bool end_input;
    } cases[] = {
        {"length", "/file.bin", "Content-Length: 300000\r\n", "", false},
        {"until close", "/close", "HTTP/1.0 200 OK\r\n", "end 1", true},
        {"chunked", "/chunked", "Transfer-Encoding: chunked\r\n", "", false},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fetched f = fetch(port, c.path, false);
        EXPECT_EQ(f.result, c.result);
        EXPECT_NE(f.raw.substr(0, f.raw.find("\r\n\r\n") + 4).find(c.framing), std::string::npos)
            << f.raw.substr(0, 300);
        EXPECT_EQ(shape_of(f.events), "RBCX") << f.events;
        EXPECT_TRUE(f.body == served_) << f.body.size() << " bytes";
        check_replays(f, c.end_input);
    }
    server.stop();
}

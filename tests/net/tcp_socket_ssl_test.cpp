// The TCP client connection over SSL: against openssl s_server and SSL peers run by the test on
// 127.0.0.1, handshakes that wait, fail or never end, and the ends of an SSL connection, with
// the failures no peer gives on cue injected in front of the calls.
#include "net/tcp_socket.h"

#include "net/socket_calls.h"
#include "net/ssl_context.h"
#include "support/debug_log.h"
#include "tests/common/log_capture.h"
#include "tests/common/loopback_peer.h"
#include "tests/common/socket_faults.h"
#include "tests/common/ssl_peer.h"
#include "tests/common/test_util.h"
#include "tests/net/tcp_socket_fixture.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/err.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

using namespace tcp_socket_test;
using test_util::loopback_peer;
using test_util::socket_call;
using test_util::socket_faults;
using test_util::ssl_greeting;
using test_util::ssl_peer_mode;
using test_util::wait_for_client_to_go;

namespace {

// The client context made by init_ssl(), and a TLS server of the test's own for the SSL peers
// it runs; made once.
struct ssl_setup {
    test_util::ssl_test_server server;
    bool ok = server.ok() && init_ssl() == 1;
};

const ssl_setup &ssl_fixture()
{
    static ssl_setup setup;
    return setup;
}

// An SSL server run by a thread of the test.
loopback_peer::handler ssl_handler(ssl_peer_mode mode)
{
    return test_util::ssl_peer_handler(ssl_fixture().server.context(), mode);
}

// An SSL echo server that starts its handshake only once `gate` opens (bounded wait).
loopback_peer::handler gated_ssl_handler(std::atomic<bool> &gate)
{
    loopback_peer::handler echo = ssl_handler(ssl_peer_mode::echo);
    return [&gate, echo](int &connection, loopback_peer &peer) {
        while (!gate && !peer.stopping())
            peer.wait_for(-1, 0, 10);
        echo(connection, peer);
    };
}

// A scripted server that answers the ClientHello with `answer`, then waits for the client to go.
loopback_peer::handler answering_handler(const std::string &answer)
{
    return [answer](int &connection, loopback_peer &peer) {
        if (peer.wait_for(connection, POLLIN, 10000) & POLLIN) {
            char hello[4096];
            (void)recv(connection, hello, sizeof hello, MSG_DONTWAIT);
            (void)send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        }
        wait_for_client_to_go(connection, peer);
    };
}

// TLS alert records: a warning close_notify and a fatal handshake_failure.
const std::string close_notify_alert("\x15\x03\x03\x00\x02\x01\x00", 7);
const std::string handshake_failure_alert("\x15\x03\x03\x00\x02\x02\x28", 7);

// `openssl s_server -rev` on 127.0.0.1 (it answers each line reversed) with a port of its own
// choosing, stopped by PID on destruction.
class s_server {
public:
    explicit s_server(const std::vector<std::string> &extra)
    {
        output_ = dir_ / "s_server.out";
        // The server dies with the test program even if this object never gets to stop it.
        std::vector<std::string> argv = {
            "sh",
            "-c",
            "out=$1; shift; exec setpriv --pdeathsig KILL openssl s_server \"$@\" >\"$out\" 2>&1",
            "sh",
            output_,
            "-accept",
            "127.0.0.1:0",
            "-cert",
            ssl_fixture().server.certificate(),
            "-key",
            ssl_fixture().server.key(),
            "-rev",
            "-naccept",
            "4"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        test_util::run_options options;
        options.set = {"HOME=" + dir_.path()};
        child_ = std::make_unique<test_util::child_process>(argv, options);
        const std::string accept_line = "ACCEPT 127.0.0.1:";
        test_util::wait_until(
            [&] {
                std::string out = test_util::read_file(output_);
                size_t at = out.find(accept_line);
                if (at == std::string::npos || out.find('\n', at) == std::string::npos)
                    return false;
                port_ = atoi(out.c_str() + at + accept_line.size());
                return true;
            },
            10);
    }
    int port() const { return port_; }
    std::string output() const { return test_util::read_file(output_); }

private:
    test_util::temp_dir dir_;
    std::string output_;
    std::unique_ptr<test_util::child_process> child_;
    int port_ = 0;
};

// Reads with blocking_read until a line feed came (bounded).
std::string read_line(tavi_tcp_socket &s, double seconds = 10)
{
    std::string got;
    double until = now_seconds() + seconds;
    char c;
    while (now_seconds() < until && (got.empty() || got.back() != '\n')) {
        int n = s.blocking_read(&c, 1, 100);
        if (n < 0)
            break;
        if (n == 1)
            got += c;
    }
    return got;
}

// Records the events each poll() asks for, then polls.
std::vector<short> &poll_requests()
{
    static std::vector<short> requests;
    return requests;
}

int recording_poll(pollfd *fds, nfds_t count, int timeout_ms)
{
    if (count > 0)
        poll_requests().push_back(fds[0].events);
    return ::poll(fds, count, timeout_ms);
}

bool starts_with(const std::string &text, const std::string &start)
{
    return text.compare(0, start.size(), start) == 0;
}

bool ends_with(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class TcpSocketSsl : public TcpSocket {
protected:
    void SetUp() override
    {
        TcpSocket::SetUp();
        ASSERT_TRUE(ssl_fixture().ok);
        ssl_use_authenticated_ciphers();
    }
    void TearDown() override
    {
        ssl_use_authenticated_ciphers();
        TcpSocket::TearDown();
    }
};

} // namespace

TEST_F(TcpSocketSsl, OpensslServerOverTls12And13)
{
    struct {
        const char *option;
        const char *version;
    } versions[] = {{"-tls1_2", "TLSv1.2"}, {"-tls1_3", "TLSv1.3"}};
    for (const auto &v : versions) {
        s_server server({v.option});
        ASSERT_NE(server.port(), 0) << server.output();
        test_util::log_capture log(3);
        tavi_tcp_socket s;
        ASSERT_EQ(s.enable_ssl(), 1);

        // Blocking: the handshake is done when the connect returns.
        ASSERT_EQ(s.blocking_connect(ipv4("127.0.0.1"), server.port(), 5000), 1) << log.text();
        EXPECT_EQ(s.state, TCP_STATE_CONNECTED);
        ASSERT_NE(s.ssl, nullptr);
        EXPECT_STREQ(SSL_get_version(s.ssl), v.version);
        ASSERT_TRUE(write_all(s, "hello morvelle\n"));
        EXPECT_EQ(read_line(s), "ellevrom olleh\n") << v.version;
        s.close();
        EXPECT_NE(s.ssl, nullptr); // kept until the next attempt

        // Non-blocking: check_connect drives the TCP connect and then the handshake.
        ASSERT_EQ(s.start_nonblocking_connect(ipv4("127.0.0.1"), server.port()), 0);
        EXPECT_EQ(s.state, TCP_STATE_CONNECTING);
        EXPECT_EQ(drive_connect(s), 1) << log.text();
        EXPECT_STREQ(SSL_get_version(s.ssl), v.version);
        ASSERT_TRUE(write_all(s, "non-blocking\n"));
        EXPECT_EQ(read_line(s), "gnikcolb-non\n") << v.version;
        s.close();
        EXPECT_EQ(log.text(), "");
        EXPECT_EQ(s.disable_ssl(), 1);
        EXPECT_EQ(s.ssl, nullptr);
        EXPECT_NE(server.output().find("Protocol version: " + std::string(v.version)),
                  std::string::npos)
            << server.output();
    }
}

TEST_F(TcpSocketSsl, NonblockingHandshakeWaitsForTheServer)
{
    std::atomic<bool> gate{false};
    loopback_peer peer(gated_ssl_handler(gate));
    tavi_tcp_socket s;
    ASSERT_EQ(s.enable_ssl(), 1);
    ASSERT_EQ(s.start_nonblocking_connect(peer.address(), peer.port()), 0);
    // The TCP connect completes; the handshake then waits for the server's answer.
    ASSERT_TRUE(test_util::wait_until(
        [&] { return s.check_connect() != 0 || s.state == TCP_STATE_SSL_CONNECTING; }, 5));
    ASSERT_EQ(s.state, TCP_STATE_SSL_CONNECTING);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(s.check_connect(), 0);
    EXPECT_TRUE(SSL_want_read(s.ssl));
    EXPECT_EQ(s.get_state(), TCP_STATE_SSL_CONNECTING); // get_state leaves the handshake be
    char buffer[8];
    EXPECT_EQ(s.nonblocking_read(buffer, sizeof buffer), -1);
    EXPECT_EQ(s.last_read_error, NETERR_NOT_CONNECTED);
    EXPECT_EQ(s.start_nonblocking_connect(peer.address(), peer.port()), -1);
    EXPECT_EQ(s.last_write_error, NETERR_IN_PROGRESS);

    gate = true;
    EXPECT_EQ(drive_connect(s), 1);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);
    ASSERT_TRUE(write_all(s, "after the wait"));
    EXPECT_EQ(read_bytes(s, 14), "after the wait");
    s.close();
}

TEST_F(TcpSocketSsl, HandshakeInBlockingModeWhenAsked)
{
    loopback_peer peer(ssl_handler(ssl_peer_mode::echo));
    tavi_tcp_socket s;
    ASSERT_EQ(s.enable_ssl(), 1);
    ASSERT_EQ(s.start_nonblocking_connect(peer.address(), peer.port()), 0);
    ASSERT_GT(s.socket.wait(1, 5000), 0);
    EXPECT_EQ(s.ssl_try_connect(1), 1);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);
    // Back in non-blocking mode afterwards.
    EXPECT_NE(fcntl(s.socket.descriptor, F_GETFL) & O_NONBLOCK, 0);
    char buffer[8];
    EXPECT_EQ(s.nonblocking_read(buffer, sizeof buffer), 0);
    ASSERT_TRUE(write_all(s, "blocking flag"));
    EXPECT_EQ(read_bytes(s, 13), "blocking flag");
    s.close();
}

TEST_F(TcpSocketSsl, ConnectThatCompletesAtOnce)
{
    // The connect call says "connected" straight away: the handshake starts from there.
    loopback_peer peer(ssl_handler(ssl_peer_mode::echo));
    tavi_tcp_socket s;
    ASSERT_EQ(s.enable_ssl(), 1);
    for (bool blocking : {true, false}) {
        {
            socket_faults faults;
            faults.fail_after_call(socket_call::connect, 1, EISCONN);
            int result = blocking ? s.blocking_connect(peer.address(), peer.port(), 5000)
                                  : s.start_nonblocking_connect(peer.address(), peer.port());
            EXPECT_EQ(s.last_write_error, 0);
            if (blocking) {
                EXPECT_EQ(result, 1);
            } else if (result == 0) {
                // A quick server may finish a TLS 1.3 handshake within the first step.
                EXPECT_EQ(s.state, TCP_STATE_SSL_CONNECTING);
                EXPECT_EQ(drive_connect(s), 1);
            } else {
                EXPECT_EQ(result, 1);
            }
        }
        EXPECT_EQ(s.state, TCP_STATE_CONNECTED);
        ASSERT_TRUE(write_all(s, "at once"));
        EXPECT_EQ(read_bytes(s, 7), "at once");
        s.close();
    }
}

TEST_F(TcpSocketSsl, WantWriteDuringTheHandshake)
{
    loopback_peer peer(ssl_handler(ssl_peer_mode::echo));
    tavi_tcp_socket s;
    ASSERT_EQ(s.enable_ssl(), 1);
    {
        // The first handshake step is told to wait until the socket takes data.
        socket_faults faults;
        faults.fail(socket_call::ssl_connect, 1, 0, -1);
        faults.fail(socket_call::ssl_get_error, 1, 0, SSL_ERROR_WANT_WRITE);
        ASSERT_EQ(s.start_nonblocking_connect(peer.address(), peer.port()), 0);
        ASSERT_GT(s.socket.wait(1, 5000), 0);
        EXPECT_EQ(s.check_connect(), 0);
        EXPECT_EQ(s.state, TCP_STATE_SSL_CONNECTING);
        EXPECT_EQ(drive_connect(s), 1);
        EXPECT_GE(faults.calls(socket_call::ssl_connect), 2);
    }
    ASSERT_TRUE(write_all(s, "want write"));
    EXPECT_EQ(read_bytes(s, 10), "want write");
    s.close();

    // Through blocking_connect: the handshake waits for writable, then for readable.
    poll_requests().clear();
    {
        socket_faults faults;
        faults.inner().poll = recording_poll;
        faults.fail(socket_call::ssl_connect, 1, 0, -1);
        faults.fail(socket_call::ssl_get_error, 1, 0, SSL_ERROR_WANT_WRITE);
        ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    }
    const short for_write = POLLOUT | POLLPRI, for_read = POLLIN | POLLPRI;
    ASSERT_GE(poll_requests().size(), 2u);
    EXPECT_EQ(poll_requests()[0], for_write); // the TCP connect
    EXPECT_EQ(poll_requests()[1], for_write); // the handshake's want-write
    // Any later wait is for the server's answer.
    for (size_t i = 2; i < poll_requests().size(); i++)
        EXPECT_EQ(poll_requests()[i], for_read) << i;
    ASSERT_TRUE(write_all(s, "want write"));
    EXPECT_EQ(read_bytes(s, 10), "want write");
    s.close();
}

TEST_F(TcpSocketSsl, HandshakeWithAServerThatWillNotFailsCleanly)
{
    const std::string failed = "SSL connect failed in tavi_tcp_socket::ssl_retry_connect().";
    const std::string controlled = "Controlled ssl close in tavi_tcp_socket::ssl_retry_connect(), "
                                   "bailing.";
    struct {
        const char *what;
        std::string answer;
        std::string report;
        std::string error_text; // a piece of OpenSSL's text on the next line; empty: no line
    } cases[] = {
        {"plain text server", "HTTP/1.0 400 Bad Request\r\n\r\n", failed, " - err code 1."},
        {"fatal alert", handshake_failure_alert, failed, "alert handshake failure - err code 1."},
        {"close_notify", close_notify_alert, controlled, ""},
    };
    for (const auto &c : cases) {
        loopback_peer peer(answering_handler(c.answer));
        test_util::log_capture log(3);
        for (bool blocking : {true, false}) {
            log.clear();
            tavi_tcp_socket s;
            ASSERT_EQ(s.enable_ssl(), 1);
            int result = blocking ? s.blocking_connect(peer.address(), peer.port(), 5000)
                                  : (s.start_nonblocking_connect(peer.address(), peer.port()) == 0
                                         ? drive_connect(s)
                                         : 99);
            EXPECT_EQ(result, -1) << c.what;
            EXPECT_EQ(s.last_write_error, NETERR_CONNECTION_RESET) << c.what;
            // The failed handshake leaves the socket to its owner.
            EXPECT_EQ(s.state, TCP_STATE_SSL_CONNECTING) << c.what;
            EXPECT_TRUE(is_open(s.socket.descriptor)) << c.what;
            std::vector<std::string> lines = log.lines();
            ASSERT_EQ(lines.size(), c.error_text.empty() ? 1u : 2u) << c.what << ": " << log.text();
            EXPECT_EQ(lines[0], c.report) << c.what;
            if (!c.error_text.empty()) {
                EXPECT_TRUE(starts_with(lines[1], "error:")) << lines[1];
                EXPECT_TRUE(ends_with(lines[1], c.error_text)) << lines[1];
            }
            EXPECT_EQ(ERR_peek_error(), 0u) << c.what;

            char buffer[8];
            EXPECT_EQ(s.blocking_read(buffer, sizeof buffer, 100), -1);
            EXPECT_EQ(s.last_read_error, NETERR_NOT_CONNECTED);
            EXPECT_TRUE(is_open(s.socket.descriptor));
            s.close();
        }
    }

    // The failures are connection reports (128), the OpenSSL text a trace (256).
    loopback_peer peer(answering_handler(handshake_failure_alert));
    test_util::log_capture log(3);
    report_error_set_mask(REPORT_CONNECTION);
    tavi_tcp_socket s;
    ASSERT_EQ(s.enable_ssl(), 1);
    EXPECT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), -1);
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_TRUE(starts_with(log.lines()[0], "error:"));
    s.close();
    log.clear();
    report_error_set_mask(REPORT_TRACE);
    EXPECT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), -1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{failed});
    s.close();

    loopback_peer notifying(answering_handler(close_notify_alert));
    log.clear();
    report_error_set_mask(REPORT_CONNECTION);
    EXPECT_EQ(s.blocking_connect(notifying.address(), notifying.port(), 5000), -1);
    EXPECT_EQ(log.text(), "");
    s.close();
}

TEST_F(TcpSocketSsl, HandshakeThatNeverEndsTimesOut)
{
    // A server that takes the connection and never says a word.
    loopback_peer peer(test_util::silent_handler());
    tavi_tcp_socket s;
    ASSERT_EQ(s.enable_ssl(), 1);
    double started = now_seconds();
    EXPECT_EQ(s.blocking_connect(peer.address(), peer.port(), 300), -1);
    EXPECT_LT(now_seconds() - started, 30.0); // bounded, not a time goal
    EXPECT_EQ(s.last_write_error, NETERR_TIMEOUT);
    EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
    EXPECT_EQ(s.socket.descriptor, -1);
}

TEST_F(TcpSocketSsl, HandshakeStepThatGivesZero)
{
    // SSL_connect's 0 (a handshake shut down by the protocol) does not come on cue from a peer.
    loopback_peer peer(ssl_handler(ssl_peer_mode::echo), 4);
    const std::string protocol_issue = "Warning in tavi_tcp_socket::ssl_retry_connect(), SSL "
                                       "connect failed due to protocol issue.";
    test_util::log_capture log(3);
    tavi_tcp_socket s;
    ASSERT_EQ(s.enable_ssl(), 1);
    for (uint32_t mask : {0u, uint32_t(REPORT_CONNECTION)}) {
        log.clear();
        report_error_set_mask(mask);
        {
            socket_faults faults;
            faults.fail(socket_call::ssl_connect, 1, 0, 0);
            EXPECT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), -1);
        }
        report_error_set_mask(0);
        EXPECT_EQ(s.last_write_error, NETERR_CONNECTION_RESET);
        EXPECT_EQ(s.state, TCP_STATE_SSL_CONNECTING);
        EXPECT_TRUE(is_open(s.socket.descriptor));
        EXPECT_EQ(log.lines(),
                  mask ? std::vector<std::string>{} : std::vector<std::string>{protocol_issue});
        s.close();
    }
}

TEST_F(TcpSocketSsl, RetryWithoutALiveHandshake)
{
    test_util::log_capture log(3);
    tavi_tcp_socket s;
    EXPECT_EQ(s.ssl_retry_connect(), -1);
    EXPECT_EQ(s.last_write_error, NETERR_CONNECTION_RESET);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Error in "
                                                    "tavi_tcp_socket::ssl_retry_connect(), NULL "
                                                    "ssl context?"});

    // An SSL object kept from a closed connection is not driven again.
    loopback_peer peer(ssl_handler(ssl_peer_mode::echo), 4);
    ASSERT_EQ(s.enable_ssl(), 1);
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    EXPECT_EQ(s.ssl_retry_connect(), 1); // done already
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);
    s.close();
    log.clear();
    socket_faults faults;
    EXPECT_EQ(s.ssl_retry_connect(), -1);
    EXPECT_EQ(s.last_write_error, NETERR_NOT_CONNECTED);
    EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
    // Nor while a new TCP connect is under way.
    ASSERT_EQ(s.start_nonblocking_connect(peer.address(), peer.port()), 0);
    EXPECT_EQ(s.ssl_retry_connect(), -1);
    EXPECT_EQ(s.last_write_error, NETERR_NOT_CONNECTED);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTING);
    EXPECT_EQ(faults.calls(socket_call::ssl_connect), 0);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(drive_connect(s), 1);
    ASSERT_TRUE(write_all(s, "fresh"));
    EXPECT_EQ(read_bytes(s, 5), "fresh");
    s.close();
}

TEST_F(TcpSocketSsl, SetUpFailures)
{
    loopback_peer peer(ssl_handler(ssl_peer_mode::echo), 16);
    const std::string not_connecting =
        "Error in tavi_tcp_socket::ssl_try_connect(), socket not in connecting state.";
    test_util::log_capture log(3);

    // Not in the connecting state.
    tavi_tcp_socket s;
    ASSERT_EQ(s.enable_ssl(), 1);
    EXPECT_EQ(s.ssl_try_connect(0), -1);
    EXPECT_EQ(s.last_write_error, NETERR_CONNECTION_RESET);
    EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
    EXPECT_EQ(log.lines(), std::vector<std::string>{not_connecting});

    // The cipher list refused, and the descriptor not taken.
    struct {
        const char *what;
        std::function<void(socket_faults &)> plan;
        std::string report;
    } cases[] = {
        {"cipher list", [](socket_faults &) { ssl_cipher_list = "NO-SUCH-CIPHER-AT-ALL"; },
         "Error in tavi_tcp_socket::ssl_try_connect(), unable to set cipher list?"},
        {"set_fd", [](socket_faults &f) { f.fail(socket_call::ssl_set_fd, 1, 0, 0); },
         "Error in tavi_tcp_socket::ssl_try_connect(), set_fd failed?"},
    };
    for (const auto &c : cases) {
        log.clear();
        {
            socket_faults faults;
            c.plan(faults);
            EXPECT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), -1) << c.what;
        }
        ssl_use_authenticated_ciphers();
        EXPECT_EQ(s.last_write_error, NETERR_CONNECTION_RESET) << c.what;
        EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED) << c.what;
        EXPECT_EQ(s.socket.descriptor, -1) << c.what;
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.report}) << c.what;
        EXPECT_EQ(ERR_peek_error(), 0u) << c.what;
    }
    log.clear();
    report_error_set_mask(REPORT_RUNTIME);
    EXPECT_EQ(s.ssl_try_connect(0), -1);
    report_error_set_mask(0);
    EXPECT_EQ(log.text(), "");

    // No context to make the SSL object from: 0, and the connection waits for another try.
    log.clear();
    SSL_CTX *context = ssl_context;
    ssl_context = nullptr;
    int result = s.blocking_connect(peer.address(), peer.port(), 5000);
    ssl_context = context;
    EXPECT_EQ(result, 0);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTING);
    EXPECT_TRUE(is_open(s.socket.descriptor));
    EXPECT_EQ(s.ssl, nullptr);
    std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_EQ(lines[0], "Unable to allocate SSL struct in tavi_tcp_socket::ssl_try_connect(), did "
                        "you run tavi_ssl_startup()?");
    EXPECT_TRUE(starts_with(lines[1], "error:")) << lines[1];
    EXPECT_TRUE(ends_with(lines[1], " - err code 0.")) << lines[1];
    EXPECT_EQ(drive_connect(s), 1);
    ASSERT_TRUE(write_all(s, "second try"));
    EXPECT_EQ(read_bytes(s, 10), "second try");
    s.close();
}

TEST_F(TcpSocketSsl, AMegabyteEchoedThroughSsl)
{
    loopback_peer peer(ssl_handler(ssl_peer_mode::echo));
    tavi_tcp_socket s;
    ASSERT_EQ(s.enable_ssl(), 1);
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    const std::string data = pattern(1 << 20);
    std::string echoed;
    size_t sent = 0;
    char buffer[8192];
    double until = now_seconds() + 60;
    while (echoed.size() < data.size() && now_seconds() < until) {
        if (sent < data.size()) {
            int n = s.nonblocking_write(data.data() + sent, int(data.size() - sent));
            ASSERT_GE(n, 0) << s.last_write_error;
            sent += size_t(n);
        }
        int n = s.blocking_read(buffer, sizeof buffer, 10);
        ASSERT_GE(n, 0) << s.last_read_error;
        echoed.append(buffer, size_t(n));
    }
    EXPECT_EQ(sent, data.size());
    EXPECT_TRUE(echoed == data) << echoed.size() << " bytes back";
    s.close();
}

// A plain TCP connection handed on (as a race of attempts hands on its winner) gets the SSL
// handshake of the socket that takes it.
TEST_F(TcpSocketSsl, AConnectionHandedOnDoesTheHandshakeOfItsTaker)
{
    loopback_peer peer(ssl_handler(ssl_peer_mode::echo));
    test_util::log_capture log(3);
    tavi_tcp_socket plain, s;
    ASSERT_EQ(plain.blocking_connect(peer.address(), peer.port(), 5000), 1);
    ASSERT_EQ(s.enable_ssl(), 1);
    ASSERT_EQ(s.take_connection(plain, 5000), 1) << log.text();
    EXPECT_EQ(plain.state, TCP_STATE_UNCONNECTED);
    EXPECT_EQ(plain.socket.descriptor, -1);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);
    ASSERT_NE(s.ssl, nullptr);
    ASSERT_TRUE(write_all(s, "handed on"));
    EXPECT_EQ(read_bytes(s, 9), "handed on");
    // Only a plain connection can be handed on: one with SSL has its state in its SSL object.
    tavi_tcp_socket t;
    EXPECT_EQ(t.take_connection(s, 5000), -1);
    EXPECT_EQ(t.last_write_error, NETERR_NOT_CONNECTED);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);
    s.close();
    EXPECT_EQ(log.text(), "");
}

TEST_F(TcpSocketSsl, HowTheServerEndsTheConnection)
{
    const std::string read_close = "Unexpected ssl close in tavi_tcp_socket::nonblocking_read().";
    struct {
        const char *what;
        ssl_peer_mode mode;
        std::string first;
        int last_read_error;
        std::string error_suffix; // of the OpenSSL text after the report; empty: no report
    } cases[] = {
        {"close_notify", ssl_peer_mode::notify, ssl_greeting, 0, ""},
        {"reset", ssl_peer_mode::reset, "", NETERR_CONNECTION_RESET, " - err code 5."},
        // An end without close_notify may be a cut-off stream: OpenSSL 3 calls it an error.
        {"no close_notify", ssl_peer_mode::eof, "", NETERR_CONNECTION_RESET, " - err code 1."},
    };
    for (const auto &c : cases) {
        loopback_peer peer(ssl_handler(c.mode));
        test_util::log_capture log(3);
        tavi_tcp_socket s;
        ASSERT_EQ(s.enable_ssl(), 1);
        ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1) << c.what;
        EXPECT_EQ(read_bytes(s, c.first.size()), c.first) << c.what;
        char buffer[64];
        int result = 0;
        ASSERT_TRUE(test_util::wait_until(
            [&] { return (result = s.blocking_read(buffer, sizeof buffer, 100)) != 0; }, 10))
            << c.what;
        EXPECT_EQ(result, -1) << c.what;
        EXPECT_EQ(s.last_read_error, c.last_read_error) << c.what;
        EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED) << c.what;
        EXPECT_EQ(s.socket.descriptor, -1) << c.what;
        std::vector<std::string> lines = log.lines();
        if (c.error_suffix.empty()) {
            EXPECT_EQ(log.text(), "") << c.what;
        } else {
            ASSERT_EQ(lines.size(), 2u) << c.what << ": " << log.text();
            EXPECT_EQ(lines[0], read_close) << c.what;
            EXPECT_TRUE(ends_with(lines[1], c.error_suffix)) << c.what << ": " << lines[1];
        }
        EXPECT_EQ(ERR_peek_error(), 0u) << c.what;
    }
}

TEST_F(TcpSocketSsl, ReadAndWriteEndsThroughTheCallTable)
{
    loopback_peer peer(ssl_handler(ssl_peer_mode::echo), 16);
    const std::string read_close = "Unexpected ssl close in tavi_tcp_socket::nonblocking_read().";
    const std::string write_close = "Unexpected ssl close in tavi_tcp_socket::nonblocking_write().";
    const std::string write_clean = "Clean SSL shutdown in tavi_tcp_socket::nonblocking_write().";
    char buffer[16];
    struct {
        const char *what;
        std::function<void(socket_faults &)> plan;
        std::function<int(tavi_tcp_socket &)> call;
        int result;
        int tavi_tcp_socket::*field;
        int recorded;
        std::vector<std::string> reports; // the OpenSSL text line is checked apart
        bool error_text;
    } cases[] = {
        {"read: system end without error",
         [](socket_faults &f) {
             f.fail(socket_call::ssl_read, 1, 0, -1);
             f.fail(socket_call::ssl_get_error, 1, 0, SSL_ERROR_SYSCALL);
         },
         [&](tavi_tcp_socket &s) { return s.nonblocking_read(buffer, 8); },
         -1,
         &tavi_tcp_socket::last_read_error,
         0,
         {},
         false},
        {"read: system error",
         [](socket_faults &f) {
             f.fail(socket_call::ssl_read, 1, ECONNRESET, -1);
             f.fail(socket_call::ssl_get_error, 1, 0, SSL_ERROR_SYSCALL);
         },
         [&](tavi_tcp_socket &s) { return s.nonblocking_read(buffer, 8); },
         -1,
         &tavi_tcp_socket::last_read_error,
         NETERR_CONNECTION_RESET,
         {read_close},
         true},
        {"read: wants to write",
         [](socket_faults &f) {
             f.fail(socket_call::ssl_read, 1, 0, -1);
             f.fail(socket_call::ssl_get_error, 1, 0, SSL_ERROR_WANT_WRITE);
         },
         [&](tavi_tcp_socket &s) { return s.nonblocking_read(buffer, 8); },
         0,
         &tavi_tcp_socket::last_read_error,
         0,
         {},
         false},
        {"write: peer shut SSL down",
         [](socket_faults &f) {
             f.fail(socket_call::ssl_write, 1, 0, -1);
             f.fail(socket_call::ssl_get_error, 1, 0, SSL_ERROR_ZERO_RETURN);
         },
         [](tavi_tcp_socket &s) { return s.nonblocking_write("abc", 3); },
         -1,
         &tavi_tcp_socket::last_write_error,
         0,
         {write_clean},
         false},
        {"write: failure",
         [](socket_faults &f) {
             f.fail(socket_call::ssl_write, 1, EPIPE, -1);
             f.fail(socket_call::ssl_get_error, 1, 0, SSL_ERROR_SYSCALL);
         },
         [](tavi_tcp_socket &s) { return s.blocking_write("abc", 3, 1000); },
         -1,
         &tavi_tcp_socket::last_write_error,
         NETERR_CONNECTION_RESET,
         {write_close},
         false},
        {"write: wants to read",
         [](socket_faults &f) {
             f.fail(socket_call::ssl_write, 1, 0, -1);
             f.fail(socket_call::ssl_get_error, 1, 0, SSL_ERROR_WANT_READ);
         },
         [](tavi_tcp_socket &s) { return s.nonblocking_write("abc", 3); },
         0,
         &tavi_tcp_socket::last_write_error,
         0,
         {},
         false},
    };
    for (const auto &c : cases) {
        test_util::log_capture log(3);
        tavi_tcp_socket s;
        ASSERT_EQ(s.enable_ssl(), 1);
        ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1) << c.what;
        s.last_read_error = s.last_write_error = 0;
        {
            socket_faults faults;
            c.plan(faults);
            EXPECT_EQ(c.call(s), c.result) << c.what;
        }
        EXPECT_EQ(s.*c.field, c.recorded) << c.what;
        std::vector<std::string> lines = log.lines();
        ASSERT_EQ(lines.size(), c.reports.size() + (c.error_text ? 1 : 0))
            << c.what << ": " << log.text();
        for (size_t i = 0; i < c.reports.size(); i++)
            EXPECT_EQ(lines[i], c.reports[i]) << c.what;
        if (c.error_text) {
            EXPECT_TRUE(ends_with(lines.back(), " - err code 5.")) << lines.back();
        }
        if (c.result == 0) {
            EXPECT_EQ(s.state, TCP_STATE_CONNECTED) << c.what;
            ASSERT_TRUE(write_all(s, "alive")) << c.what;
            EXPECT_EQ(read_bytes(s, 5), "alive") << c.what;
            s.close();
        } else {
            EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED) << c.what;
            EXPECT_EQ(s.socket.descriptor, -1) << c.what;
        }

        // The SSL read and write ends are traces (category 256).
        if (!c.reports.empty()) {
            log.clear();
            report_error_set_mask(REPORT_TRACE);
            ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1) << c.what;
            {
                socket_faults faults;
                c.plan(faults);
                EXPECT_EQ(c.call(s), c.result) << c.what;
            }
            report_error_set_mask(0);
            EXPECT_EQ(log.text(), "") << c.what;
        }
    }
}

TEST_F(TcpSocketSsl, WritingToAResetServer)
{
    loopback_peer peer(ssl_handler(ssl_peer_mode::reset));
    test_util::log_capture log(3);
    tavi_tcp_socket s;
    ASSERT_EQ(s.enable_ssl(), 1);
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    int fd = s.socket.descriptor;
    ASSERT_TRUE(test_util::wait_until(
        [&] {
            pollfd p = {fd, POLLIN, 0};
            return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP));
        },
        5));
    const std::string block(4096, 'r');
    int result = 0;
    for (int i = 0; i < 100 && result >= 0; i++)
        result = s.blocking_write(block.data(), int(block.size()), 1000);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(s.last_write_error, NETERR_CONNECTION_RESET);
    EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
    EXPECT_EQ(s.socket.descriptor, -1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Unexpected ssl close in "
                                                    "tavi_tcp_socket::nonblocking_write()."});
    EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST_F(TcpSocketSsl, BytesAlreadyDecryptedComeWithoutWaiting)
{
    loopback_peer peer(ssl_handler(ssl_peer_mode::one_record));
    tavi_tcp_socket s;
    ASSERT_EQ(s.enable_ssl(), 1);
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    EXPECT_EQ(read_bytes(s, 3), "abc");
    // The rest of the record sits inside the SSL object; the socket itself has nothing to read.
    pollfd p = {s.socket.descriptor, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 0), 0);
    char buffer[8] = {};
    EXPECT_EQ(s.blocking_read(buffer, 3, 0), 3);
    EXPECT_EQ(std::string(buffer, 3), "def");
    EXPECT_EQ(s.nonblocking_read(buffer, sizeof buffer), 0);
    s.close();
}

TEST_F(TcpSocketSsl, ErrorTextHelper)
{
    // A real error on OpenSSL's queue: a cipher list that matches nothing.
    SSL_CTX *probe = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(probe, nullptr);
    ERR_clear_error();
    ASSERT_EQ(SSL_CTX_set_cipher_list(probe, "NO-SUCH-CIPHER-AT-ALL"), 0);
    char expected[256];
    ERR_error_string_n(ERR_peek_error(), expected, sizeof expected);
    SSL_CTX_free(probe);

    {
        test_util::log_capture log(3);
        report_ssl_error_text(42);
        EXPECT_EQ(log.lines(), std::vector<std::string>{std::string(expected) + " - err code 42."});
        EXPECT_EQ(ERR_peek_error(), 0u);
        log.clear();
        report_ssl_error_text(-3); // nothing queued
        EXPECT_EQ(log.lines(), std::vector<std::string>{"error:00000000:lib(0)::reason(0) - err "
                                                        "code -3."});
    }
    // A trace: silent below log level 3.
    test_util::log_capture quiet(2);
    report_ssl_error_text(1);
    EXPECT_EQ(quiet.text(), "");
}

TEST_F(TcpSocketSsl, VerifiedModeTakesOnlyAPeerThatProvesTheName)
{
    loopback_peer peer(ssl_handler(ssl_peer_mode::echo), 16);
    test_util::log_capture log(1);
    const std::string no_name =
        "Error in tavi_tcp_socket::enable_verified_ssl(), no host name to verify.";
    tavi_tcp_socket s;
    for (const char *name : {static_cast<const char *>(nullptr), ""}) {
        EXPECT_EQ(s.enable_verified_ssl(name), 0);
        EXPECT_EQ(log.lines(), std::vector<std::string>{no_name});
        log.clear();
    }
    EXPECT_EQ(s.enable_verified_ssl(std::string(tcp_verify_name_max_length + 1, 'a').c_str()), 0);
    EXPECT_EQ(s.ssl_enabled, 0);
    log.clear();

    // The peer's certificate is self-signed for "localhost": refused until the trust store holds
    // it, then taken for its name and refused for another.
    const std::string certificate = ssl_fixture().server.certificate();
    const struct {
        const char *what;
        const char *trust_file; // SSL_CERT_FILE, or null for the system's
        const char *name;
        std::string line; // "" when the handshake is done
    } cases[] = {
        {"system store", nullptr, "localhost",
         "TLS connection to 'localhost' refused: its certificate is self-signed."},
        {"trusted", certificate.c_str(), "localhost", ""},
        {"trusted, other name", certificate.c_str(), "other.localhost",
         "TLS connection to 'other.localhost' refused: its certificate is for another host name."},
        {"trusted, an address", certificate.c_str(), "127.0.0.1",
         "TLS connection to '127.0.0.1' refused: its certificate is for another address."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.trust_file)
            setenv("SSL_CERT_FILE", c.trust_file, 1);
        else
            unsetenv("SSL_CERT_FILE");
        ssl_drop_verifying_context();
        ASSERT_EQ(s.enable_verified_ssl(c.name), 1);
        int result = s.blocking_connect(peer.address(), peer.port(), 5000);
        if (c.line.empty()) {
            EXPECT_EQ(result, 1) << log.text();
            ASSERT_TRUE(write_all(s, "verified"));
            EXPECT_EQ(read_bytes(s, 8), "verified");
            EXPECT_EQ(log.text(), "");
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
            EXPECT_EQ(ERR_peek_error(), 0u);
        }
        s.close();
        log.clear();
        EXPECT_EQ(s.disable_ssl(), 1);
        EXPECT_STREQ(s.verify_name, "");
    }
    unsetenv("SSL_CERT_FILE");
    ssl_drop_verifying_context();
    // Unverified mode again: the same peer is taken without any check.
    ASSERT_EQ(s.enable_ssl(), 1);
    EXPECT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1) << log.text();
    s.close();
}

// The TCP client connection against real peers on 127.0.0.1 (echo, close, reset, never read,
// openssl s_server, an SSL peer run by the test), a connect that times out inside a private
// network namespace, and the failures no network gives on cue, injected in front of the calls.
#include "net/tcp_socket.h"

#include "net/socket_calls.h"
#include "net/ssl_context.h"
#include "support/debug_log.h"
#include "tests/common/forked_call.h"
#include "tests/common/log_capture.h"
#include "tests/common/loopback_peer.h"
#include "tests/common/socket_faults.h"
#include "tests/common/test_util.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using test_util::loopback_peer;
using test_util::socket_call;
using test_util::socket_faults;

namespace {

// Writing to a reset peer must give EPIPE, not kill the test program.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

double now_seconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

sockaddr_in ipv4(const char *dotted, int port = 0)
{
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &at.sin_addr);
    at.sin_port = htons(uint16_t(port));
    return at;
}

// Reads with blocking_read until `wanted` bytes came, the connection ended or `seconds` passed.
std::string read_bytes(tavi_tcp_socket &s, size_t wanted, double seconds = 10)
{
    std::string got;
    double until = now_seconds() + seconds;
    char buffer[65536];
    while (got.size() < wanted && now_seconds() < until) {
        int n = s.blocking_read(buffer, int(std::min(sizeof buffer, wanted - got.size())), 100);
        if (n < 0)
            break;
        got.append(buffer, size_t(n));
    }
    return got;
}

// Writes all of `data` with blocking_write; false when the connection ended or time ran out.
bool write_all(tavi_tcp_socket &s, const std::string &data, double seconds = 10)
{
    size_t done = 0;
    double until = now_seconds() + seconds;
    while (done < data.size() && now_seconds() < until) {
        int n = s.blocking_write(data.data() + done, int(data.size() - done), 100);
        if (n < 0)
            return false;
        done += size_t(n);
    }
    return done == data.size();
}

// Bytes that tell where they are: a short run would show a lost or repeated piece.
std::string pattern(size_t length)
{
    std::string text(length, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < length; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        text[i] = char(x);
    }
    return text;
}

// Drives a started connect with check_connect (bounded): its last result.
int drive_connect(tavi_tcp_socket &s, double seconds = 10)
{
    double until = now_seconds() + seconds;
    int result = 0;
    while (now_seconds() < until) {
        result = s.check_connect();
        if (result != 0)
            return result;
        (void)s.socket.wait(s.state == TCP_STATE_CONNECTING, 50);
    }
    return result;
}

// A peer that answers the client's first bytes with one urgent byte, then waits for the client
// to go.
loopback_peer::handler urgent_handler()
{
    return [](int &connection, loopback_peer &peer) {
        char buffer[256];
        bool sent = false;
        while (!peer.stopping()) {
            if (!(peer.wait_for(connection, POLLIN, 20) & (POLLIN | POLLHUP | POLLERR)))
                continue;
            ssize_t n = recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0 && errno != EAGAIN)
                return;
            if (n > 0 && !sent)
                sent = send(connection, "!", 1, MSG_OOB | MSG_NOSIGNAL) == 1;
        }
    };
}

bool urgent_data_arrived(int fd)
{
    return test_util::wait_until(
        [&] {
            pollfd p = {fd, POLLPRI, 0};
            return poll(&p, 1, 0) == 1 && (p.revents & POLLPRI);
        },
        5);
}

class TcpSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sigpipe_ignored);
        report_error_set_mask(0);
    }
    void TearDown() override { report_error_set_mask(0); }
};

} // namespace

// ---- life and the SSL switch -----------------------------------------------------------------

TEST_F(TcpSocket, NewSocketAndItsDestructor)
{
    {
        tavi_tcp_socket s;
        EXPECT_EQ(s.ssl, nullptr);
        EXPECT_EQ(s.ssl_enabled, 0);
        EXPECT_EQ(s.socket.descriptor, -1);
        EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
        EXPECT_EQ(s.last_read_error, 0);
        EXPECT_EQ(s.last_write_error, 0);
    }
    loopback_peer peer(test_util::echo_handler());
    test_util::log_capture log;
    {
        tavi_tcp_socket s;
        ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
        s.close();
    }
    EXPECT_EQ(log.text(), "");

    int fd = -1;
    {
        tavi_tcp_socket s;
        ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
        fd = s.socket.descriptor;
        ASSERT_TRUE(is_open(fd));
    }
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Error in ~tavi_tcp_socket(), socket not "
                                                    "closed."});
    EXPECT_FALSE(is_open(fd));

    // Category 2 carries it.
    log.clear();
    report_error_set_mask(REPORT_RUNTIME);
    {
        tavi_tcp_socket s;
        ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
        fd = s.socket.descriptor;
    }
    EXPECT_EQ(log.text(), "");
    EXPECT_FALSE(is_open(fd));
}

TEST_F(TcpSocket, SslSwitchOnlyWhileUnconnected)
{
    const std::string twice = "Error in tavi_server_socket_writeable::make_ssl_capable(), socket "
                              "already SSL enabled.";
    const std::string enable_refused =
        "Error in tavi_tcp_socket::enable_ssl(), socket not in unconnected state.";
    const std::string disable_refused =
        "Error in tavi_tcp_socket::disable_ssl(), socket not in unconnected state.";
    test_util::log_capture log;
    tavi_tcp_socket s;
    EXPECT_EQ(s.enable_ssl(), 1);
    EXPECT_EQ(s.ssl_enabled, 1);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(s.enable_ssl(), 1);
    EXPECT_EQ(s.ssl_enabled, 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{twice});
    EXPECT_EQ(s.disable_ssl(), 1);
    EXPECT_EQ(s.ssl_enabled, 0);
    EXPECT_EQ(s.disable_ssl(), 1);

    loopback_peer peer(test_util::echo_handler());
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    log.clear();
    EXPECT_EQ(s.enable_ssl(), 0);
    ASSERT_EQ(s.ssl_enabled, 0);
    s.ssl_enabled = 1; // as if switched on before this connection
    EXPECT_EQ(s.disable_ssl(), 0);
    EXPECT_EQ(s.ssl_enabled, 1);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{enable_refused, disable_refused}));
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);

    // All three in category 2.
    log.clear();
    report_error_set_mask(REPORT_RUNTIME);
    EXPECT_EQ(s.enable_ssl(), 0);
    EXPECT_EQ(s.disable_ssl(), 0);
    s.close();
    EXPECT_EQ(s.enable_ssl(), 1);
    EXPECT_EQ(log.text(), "");
}

// ---- plain connections -----------------------------------------------------------------------

TEST_F(TcpSocket, PlainEchoThroughTheBlockingCalls)
{
    loopback_peer peer(test_util::echo_handler());
    tavi_tcp_socket s;
    // Family and port of the given address are replaced.
    sockaddr_in given = peer.address();
    given.sin_family = AF_UNIX;
    given.sin_port = htons(1);
    ASSERT_EQ(s.blocking_connect(given, peer.port(), 5000), 1);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);
    EXPECT_EQ(s.get_state(), TCP_STATE_CONNECTED);
    EXPECT_EQ(s.peer_address.sin_family, AF_INET);
    EXPECT_EQ(s.peer_address.sin_port, htons(uint16_t(peer.port())));
    EXPECT_EQ(s.peer_address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(s.ssl, nullptr);

    const std::string data = pattern(300000);
    ASSERT_TRUE(write_all(s, data));
    EXPECT_EQ(read_bytes(s, data.size()), data);
    EXPECT_EQ(peer.received(), data);

    // Nothing there now: 0, and the would-block recorded.
    char buffer[64];
    EXPECT_EQ(s.nonblocking_read(buffer, sizeof buffer), 0);
    EXPECT_EQ(s.last_read_error, NETERR_WOULD_BLOCK);
    // Nothing asked for.
    EXPECT_EQ(s.nonblocking_read(nullptr, 10), 0);
    EXPECT_EQ(s.nonblocking_read(buffer, 0), 0);
    EXPECT_EQ(s.blocking_read(nullptr, 10, 1000), 0);
    EXPECT_EQ(s.blocking_read(buffer, -5, 1000), 0);
    EXPECT_EQ(s.nonblocking_write(nullptr, 10), 0);
    EXPECT_EQ(s.nonblocking_write("x", 0), 0);
    EXPECT_EQ(s.blocking_write(nullptr, 10, 1000), 0);
    EXPECT_EQ(s.blocking_write("x", -1, 1000), 0);

    // A second connect or a check while connected touches nothing.
    int fd = s.socket.descriptor;
    EXPECT_EQ(s.start_nonblocking_connect(peer.address(), peer.port()), -1);
    EXPECT_EQ(s.last_write_error, NETERR_IS_CONNECTED);
    EXPECT_EQ(s.check_connect(), -1);
    EXPECT_EQ(s.last_write_error, NETERR_IS_CONNECTED);
    EXPECT_EQ(s.blocking_connect(peer.address(), peer.port(), 1000), -1);
    EXPECT_EQ(s.socket.descriptor, fd);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);
    ASSERT_TRUE(write_all(s, "still here"));
    EXPECT_EQ(read_bytes(s, 10), "still here");

    s.close();
    EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
    EXPECT_EQ(s.socket.descriptor, -1);
    EXPECT_FALSE(is_open(fd));
    s.close();

    // Unconnected: -1 with "is not connected", before any look at the arguments.
    struct {
        const char *call;
        std::function<int()> run;
        int tavi_tcp_socket::*field;
    } cases[] = {
        {"nonblocking_read", [&] { return s.nonblocking_read(buffer, 10); },
         &tavi_tcp_socket::last_read_error},
        {"nonblocking_read 0", [&] { return s.nonblocking_read(nullptr, 0); },
         &tavi_tcp_socket::last_read_error},
        {"blocking_read", [&] { return s.blocking_read(buffer, 10, 1000); },
         &tavi_tcp_socket::last_read_error},
        {"blocking_read 0", [&] { return s.blocking_read(nullptr, 0, 1000); },
         &tavi_tcp_socket::last_read_error},
        {"nonblocking_write", [&] { return s.nonblocking_write("x", 1); },
         &tavi_tcp_socket::last_write_error},
        {"blocking_write", [&] { return s.blocking_write("x", 1, 1000); },
         &tavi_tcp_socket::last_write_error},
        {"blocking_write 0", [&] { return s.blocking_write(nullptr, 0, 1000); },
         &tavi_tcp_socket::last_write_error},
        {"check_connect", [&] { return s.check_connect(); }, &tavi_tcp_socket::last_write_error},
    };
    for (const auto &c : cases) {
        s.last_read_error = s.last_write_error = 0;
        EXPECT_EQ(c.run(), -1) << c.call;
        EXPECT_EQ(s.*c.field, NETERR_NOT_CONNECTED) << c.call;
        EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED) << c.call;
    }
    EXPECT_EQ(s.get_state(), TCP_STATE_UNCONNECTED);
}

TEST_F(TcpSocket, EchoThroughTheNonblockingCalls)
{
    loopback_peer peer(test_util::echo_handler());
    tavi_tcp_socket s;
    ASSERT_EQ(s.start_nonblocking_connect(peer.address(), peer.port()), 0);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTING);
    EXPECT_EQ(s.last_write_error, NETERR_IN_PROGRESS);
    int fd = s.socket.descriptor;

    // A second start while this one is under way leaves it alone.
    EXPECT_EQ(s.start_nonblocking_connect(peer.address(), peer.port()), -1);
    EXPECT_EQ(s.last_write_error, NETERR_IN_PROGRESS);
    EXPECT_EQ(s.socket.descriptor, fd);
    EXPECT_EQ(s.blocking_connect(peer.address(), peer.port(), 1000), -1);
    EXPECT_EQ(s.socket.descriptor, fd);
    // Reads and writes wait for the connect.
    char buffer[64];
    EXPECT_EQ(s.nonblocking_write("x", 1), -1);
    EXPECT_EQ(s.last_write_error, NETERR_NOT_CONNECTED);
    EXPECT_EQ(s.nonblocking_read(buffer, 1), -1);
    EXPECT_EQ(s.last_read_error, NETERR_NOT_CONNECTED);
    EXPECT_EQ(s.socket.descriptor, fd);

    // get_state moves the connect on.
    ASSERT_TRUE(test_util::wait_until([&] { return s.get_state() != TCP_STATE_CONNECTING; }, 5));
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);

    const std::string data = "through the non-blocking calls";
    EXPECT_EQ(s.nonblocking_write(data.data(), int(data.size())), int(data.size()));
    std::string got;
    double until = now_seconds() + 5;
    while (got.size() < data.size() && now_seconds() < until) {
        int n = s.nonblocking_read(buffer, sizeof buffer);
        ASSERT_GE(n, 0);
        got.append(buffer, size_t(n));
        if (n == 0)
            (void)s.socket.wait(0, 50);
    }
    EXPECT_EQ(got, data);
    s.close();

    // check_connect drives a connect just as well.
    ASSERT_EQ(s.start_nonblocking_connect(peer.address(), peer.port()), 0);
    EXPECT_EQ(drive_connect(s), 1);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);
    s.close();
}

TEST_F(TcpSocket, ClosedPortIsRefused)
{
    sockaddr_in closed = ipv4("127.0.0.1");
    int port = test_util::closed_loopback_port();
    tavi_tcp_socket s;

    EXPECT_EQ(s.blocking_connect(closed, port, 5000), -1);
    EXPECT_EQ(s.last_write_error, NETERR_REFUSED);
    EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
    EXPECT_EQ(s.socket.descriptor, -1);

    s.last_write_error = 0;
    ASSERT_EQ(s.start_nonblocking_connect(closed, port), 0);
    EXPECT_EQ(drive_connect(s), -1);
    EXPECT_EQ(s.last_write_error, NETERR_REFUSED);
    EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
    EXPECT_EQ(s.socket.descriptor, -1);

    // Refused at once by the connect call itself.
    {
        socket_faults faults;
        faults.fail(socket_call::connect, 1, ECONNREFUSED);
        EXPECT_EQ(s.start_nonblocking_connect(closed, port), NETERR_REFUSED);
        EXPECT_EQ(s.last_write_error, NETERR_REFUSED);
        EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
        EXPECT_EQ(s.socket.descriptor, -1);
        faults.fail(socket_call::connect, 1, ECONNREFUSED);
        EXPECT_EQ(s.blocking_connect(closed, port, 5000), -1);
        EXPECT_EQ(s.last_write_error, NETERR_REFUSED);
        EXPECT_EQ(s.socket.descriptor, -1);
        EXPECT_EQ(faults.calls(socket_call::poll), 0);
    }
}

TEST_F(TcpSocket, PeerThatClosesEndsTheConnectionInOrder)
{
    loopback_peer peer(test_util::closing_handler("goodbye"));
    tavi_tcp_socket s;
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    EXPECT_EQ(read_bytes(s, 7), "goodbye");
    char buffer[16];
    int result = 0;
    ASSERT_TRUE(test_util::wait_until(
        [&] { return (result = s.blocking_read(buffer, sizeof buffer, 100)) != 0; }, 5));
    EXPECT_EQ(result, -1);
    EXPECT_EQ(s.last_read_error, 0);
    EXPECT_EQ(s.get_state(), TCP_STATE_UNCONNECTED);
    EXPECT_EQ(s.socket.descriptor, -1);

    // The same through nonblocking_read.
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    std::string got;
    ASSERT_TRUE(test_util::wait_until(
        [&] {
            result = s.nonblocking_read(buffer, sizeof buffer);
            if (result > 0)
                got.append(buffer, size_t(result));
            return result < 0;
        },
        5));
    EXPECT_EQ(got, "goodbye");
    EXPECT_EQ(s.last_read_error, 0);
    EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
    EXPECT_EQ(s.socket.descriptor, -1);
}

TEST_F(TcpSocket, PeerThatResets)
{
    loopback_peer peer(test_util::resetting_handler());
    tavi_tcp_socket s;
    char buffer[16];

    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    ASSERT_EQ(s.blocking_write("hello?", 6, 5000), 6);
    EXPECT_EQ(s.blocking_read(buffer, sizeof buffer, 5000), -1);
    EXPECT_EQ(s.last_read_error, NETERR_CONNECTION_RESET);
    EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
    EXPECT_EQ(s.socket.descriptor, -1);

    // A write after the reset has arrived.
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    ASSERT_EQ(s.blocking_write("hello?", 6, 5000), 6);
    int fd = s.socket.descriptor;
    ASSERT_TRUE(test_util::wait_until(
        [&] {
            pollfd p = {fd, POLLIN, 0};
            return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP));
        },
        5));
    EXPECT_EQ(s.blocking_write("data", 4, 5000), -1);
    EXPECT_EQ(s.last_write_error, NETERR_CONNECTION_RESET);
    EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
    EXPECT_EQ(s.socket.descriptor, -1);
}

TEST_F(TcpSocket, PeerThatNeverReads)
{
    loopback_peer peer(test_util::silent_handler());
    tavi_tcp_socket s;
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    const std::string block(65536, 'w');
    long long written = 0;
    int result = 0;
    for (int i = 0; i < 10000; i++) {
        result = s.nonblocking_write(block.data(), int(block.size()));
        if (result <= 0)
            break;
        written += result;
    }
    ASSERT_EQ(result, 0) << "written " << written;
    EXPECT_GT(written, 0);
    EXPECT_EQ(s.last_write_error, NETERR_WOULD_BLOCK);

    // The buffers are full: the blocking write times out with 0 and the connection stays.
    EXPECT_EQ(s.blocking_write(block.data(), int(block.size()), 100), 0);
    EXPECT_EQ(s.blocking_write(block.data(), int(block.size()), 0), 0);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);
    EXPECT_TRUE(is_open(s.socket.descriptor));
    s.close();
}

TEST_F(TcpSocket, BlockingReadWaitsAsItIsTold)
{
    loopback_peer peer(test_util::echo_handler());
    tavi_tcp_socket s;
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    char buffer[16];
    EXPECT_EQ(s.blocking_read(buffer, sizeof buffer, 0), 0);
    EXPECT_EQ(s.blocking_read(buffer, sizeof buffer, 50), 0);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);

    // Without limit: the echo comes when it comes.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(s.nonblocking_write("late", 4), 4);
    });
    int n = s.blocking_read(buffer, sizeof buffer, -1);
    later.join();
    EXPECT_EQ(std::string(buffer, size_t(std::max(n, 0))), "late");
    s.close();
}

TEST_F(TcpSocket, UrgentDataIsTheExceptionCondition)
{
    loopback_peer peer(urgent_handler());
    tavi_tcp_socket s;
    char buffer[16];

    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    ASSERT_EQ(s.blocking_write("go", 2, 5000), 2);
    EXPECT_EQ(s.blocking_read(buffer, sizeof buffer, 5000), -1);
    EXPECT_EQ(s.last_read_error, NETERR_CONNECTION_RESET);
    EXPECT_EQ(s.socket.descriptor, -1);

    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    ASSERT_EQ(s.blocking_write("go", 2, 5000), 2);
    ASSERT_TRUE(urgent_data_arrived(s.socket.descriptor));
    EXPECT_EQ(s.blocking_write("x", 1, 5000), -1);
    EXPECT_EQ(s.last_write_error, NETERR_CONNECTION_RESET);
    EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
    EXPECT_EQ(s.socket.descriptor, -1);
}

TEST_F(TcpSocket, ADescriptorLeftOpenIsReportedAtTheNextConnect)
{
    loopback_peer peer(test_util::echo_handler());
    test_util::log_capture log;
    tavi_tcp_socket s;
    // An owner that used the socket directly and left it open.
    ASSERT_EQ(s.socket.create(AF_INET, SOCK_DGRAM, 0), 1);
    int type = 0;
    socklen_t length = sizeof type;
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Error in "
                                                    "tavi_tcp_socket::start_nonblocking_connect()"
                                                    ", socket not closed."});
    // The descriptor now in use is the new stream socket, whatever its number.
    ASSERT_EQ(getsockopt(s.socket.descriptor, SOL_SOCKET, SO_TYPE, &type, &length), 0);
    EXPECT_EQ(type, SOCK_STREAM);
    ASSERT_TRUE(write_all(s, "fresh"));
    EXPECT_EQ(read_bytes(s, 5), "fresh");
    s.close();
}

TEST_F(TcpSocket, DescriptorsAboveTheSelectLimitWork)
{
    rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int high = 1500;
    if (limit.rlim_cur <= rlim_t(high)) {
        if (limit.rlim_max <= rlim_t(high))
            GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " too low for the test";
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    loopback_peer peer(test_util::echo_handler());
    socket_faults faults;
    // Every new socket lands above the select() limit.
    faults.inner().socket = [](int family, int type, int protocol) {
        int low = ::socket(family, type, protocol);
        if (low < 0)
            return low;
        int moved = fcntl(low, F_DUPFD_CLOEXEC, 1500);
        ::close(low);
        return moved;
    };
    tavi_tcp_socket s;
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    EXPECT_GE(s.socket.descriptor, FD_SETSIZE);
    const std::string data = pattern(100000);
    ASSERT_TRUE(write_all(s, data));
    EXPECT_EQ(read_bytes(s, data.size()), data);
    char buffer[8];
    EXPECT_EQ(s.blocking_read(buffer, sizeof buffer, 20), 0);
    s.close();

    ASSERT_EQ(s.start_nonblocking_connect(peer.address(), peer.port()), 0);
    EXPECT_GE(s.socket.descriptor, FD_SETSIZE);
    EXPECT_EQ(drive_connect(s), 1);
    s.close();
}

// ---- a connect that nobody answers -----------------------------------------------------------

// Inside a private network namespace (we run as root): an address on a tun device nobody reads
// swallows every packet; blackhole and unreachable routes and a missing route fail at once.
TEST_F(TcpSocket, ConnectTimeOutAndRoutingFailuresInAPrivateNetwork)
{
    test_util::forked_result result = test_util::run_forked(
        [] {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (unshare(CLONE_NEWNET) != 0)
                return std::string("unshare: ") + strerror(errno);
            const std::vector<std::vector<std::string>> setup = {
                {"ip", "link", "set", "lo", "up"},
                {"ip", "tuntap", "add", "dev", "mv0", "mode", "tun"},
                {"ip", "addr", "add", "10.77.0.1/24", "dev", "mv0"},
                {"ip", "link", "set", "mv0", "up"},
                {"ip", "route", "add", "blackhole", "10.78.0.1/32"},
                {"ip", "route", "add", "unreachable", "10.78.0.2/32"},
            };
            for (const auto &command : setup) {
                test_util::run_result r = test_util::run(command);
                if (r.status != 0)
                    return command[1] + " " + command[2] + ": " + r.err;
            }
            std::string out;
            for (const char *to : {"10.77.0.2", "10.78.0.1", "10.78.0.2", "10.79.0.1"}) {
                tavi_tcp_socket s;
                int r = s.blocking_connect(ipv4(to), 80, 300);
                out += std::string(to) + " " + std::to_string(r) + " " +
                       std::to_string(s.last_write_error) + " " + std::to_string(s.state) + " " +
                       std::to_string(s.socket.descriptor) + "\n";
            }
            // The pending connect seen through check_connect: still pending, then closed.
            tavi_tcp_socket s;
            int started = s.start_nonblocking_connect(ipv4("10.77.0.2"), 80);
            int checked = s.check_connect();
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            int again = s.check_connect();
            int state = s.get_state();
            s.close();
            out += "pending " + std::to_string(started) + " " + std::to_string(checked) + " " +
                   std::to_string(again) + " " + std::to_string(state) + "\n";
            return out;
        },
        60);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "10.77.0.2 -1 -41 1 -1\n"
                             "10.78.0.1 -1 -11 1 -1\n"
                             "10.78.0.2 -1 -23 1 -1\n"
                             "10.79.0.1 -1 -25 1 -1\n"
                             "pending 0 0 0 2\n");
}

// ---- failures injected in front of the calls -------------------------------------------------

TEST_F(TcpSocket, ConnectFailuresThroughTheCallTable)
{
    loopback_peer peer(test_util::echo_handler(), 64);
    const sockaddr_in to = peer.address();
    const int port = peer.port();
    const std::string create_failed =
        "Error in tavi_tcp_socket::start_nonblocking_connect(), unable to create new socket?";
    const std::string nonblocking_failed =
        "Error in tavi_network_socket::set_nonblocking(), setting nonblocking mode failed.";

    struct step {
        const char *what;
        std::function<void(socket_faults &)> plan;
        bool blocking; // blocking_connect, else start_nonblocking_connect
        int result;
        int last_write_error;
        int state;
        std::vector<std::string> reports;
        int then; // drive_connect's result afterwards (0: not driven)
    } steps[] = {
        {"no socket",
         [](socket_faults &f) { f.fail(socket_call::socket, 1, EMFILE); },
         false,
         -1,
         NETERR_NO_DESCRIPTORS,
         TCP_STATE_UNCONNECTED,
         {create_failed},
         0},
        {"no socket, blocking",
         [](socket_faults &f) { f.fail(socket_call::socket, 1, ENFILE); },
         true,
         -1,
         NETERR_NO_DESCRIPTORS,
         TCP_STATE_UNCONNECTED,
         {create_failed},
         0},
        {"flags unreadable",
         [](socket_faults &f) { f.fail(socket_call::fcntl, 1, ENOMEM); },
         false,
         NETERR_NO_MEMORY,
         NETERR_NO_MEMORY,
         TCP_STATE_UNCONNECTED,
         {nonblocking_failed},
         0},
        {"flags unwritable",
         [](socket_faults &f) { f.fail(socket_call::fcntl, 2, EINTR); },
         true,
         -1,
         NETERR_UNKNOWN,
         TCP_STATE_UNCONNECTED,
         {nonblocking_failed},
         0},
        {"connect interrupted",
         [](socket_faults &f) { f.fail_after_call(socket_call::connect, 1, EINTR); },
         false,
         0,
         NETERR_INTERRUPTED,
         TCP_STATE_CONNECTING,
         {},
         1},
        {"connect interrupted, blocking",
         [](socket_faults &f) { f.fail_after_call(socket_call::connect, 1, EINTR); },
         true,
         1,
         NETERR_INTERRUPTED,
         TCP_STATE_CONNECTED,
         {},
         0},
        {"connect already under way",
         [](socket_faults &f) { f.fail_after_call(socket_call::connect, 1, EALREADY); },
         false,
         0,
         NETERR_ALREADY,
         TCP_STATE_CONNECTING,
         {},
         1},
        {"connect reports connected",
         [](socket_faults &f) { f.fail_after_call(socket_call::connect, 1, EISCONN); },
         false,
         1,
         0,
         TCP_STATE_CONNECTED,
         {},
         0},
        // A connect that would block never started: the socket only looks writable.
        {"connect would block",
         [](socket_faults &f) { f.fail(socket_call::connect, 1, EAGAIN); },
         false,
         0,
         NETERR_WOULD_BLOCK,
         TCP_STATE_CONNECTING,
         {},
         -1},
        {"connect restarts",
         [](socket_faults &f) { f.fail(socket_call::connect, 1, ERESTART); },
         true,
         -1,
         NETERR_NOT_CONNECTED,
         TCP_STATE_UNCONNECTED,
         {},
         0},
        {"no route",
         [](socket_faults &f) { f.fail(socket_call::connect, 1, ENETUNREACH); },
         false,
         NETERR_NETWORK_UNREACHABLE,
         NETERR_NETWORK_UNREACHABLE,
         TCP_STATE_UNCONNECTED,
         {},
         0},
        {"no buffers",
         [](socket_faults &f) { f.fail(socket_call::connect, 1, ENOBUFS); },
         true,
         -1,
         NETERR_NO_MEMORY,
         TCP_STATE_UNCONNECTED,
         {},
         0},
        {"wait interrupted, blocking",
         [](socket_faults &f) { f.fail(socket_call::poll, 1, EINTR, -1, 2); },
         true,
         1,
         NETERR_IN_PROGRESS,
         TCP_STATE_CONNECTED,
         {},
         0},
        {"wait fails, blocking",
         [](socket_faults &f) { f.fail(socket_call::poll, 1, ENOMEM); },
         true,
         -1,
         NETERR_UNKNOWN,
         TCP_STATE_UNCONNECTED,
         {},
         0},
        {"urgent data while connecting",
         [](socket_faults &f) { f.poll_reports(1, POLLPRI); },
         true,
         -1,
         NETERR_CONNECTION_RESET,
         TCP_STATE_UNCONNECTED,
         {},
         0},
    };
    for (const auto &k : steps) {
        test_util::log_capture log;
        tavi_tcp_socket s;
        {
            socket_faults faults;
            k.plan(faults);
            int r = k.blocking ? s.blocking_connect(to, port, 5000)
                               : s.start_nonblocking_connect(to, port);
            EXPECT_EQ(r, k.result) << k.what;
            EXPECT_EQ(s.last_write_error, k.last_write_error) << k.what;
            EXPECT_EQ(s.state, k.state) << k.what;
            EXPECT_EQ(s.socket.descriptor == -1, k.state == TCP_STATE_UNCONNECTED) << k.what;
            EXPECT_EQ(log.lines(), k.reports) << k.what;
        }
        if (k.then != 0) {
            EXPECT_EQ(drive_connect(s), k.then) << k.what;
            if (k.then < 0) {
                EXPECT_EQ(s.last_write_error, NETERR_NOT_CONNECTED) << k.what;
                EXPECT_EQ(s.socket.descriptor, -1) << k.what;
            }
        }
        if (s.state == TCP_STATE_CONNECTED) {
            EXPECT_TRUE(write_all(s, k.what)) << k.what;
            EXPECT_EQ(read_bytes(s, strlen(k.what)), k.what);
        }
        s.close();
    }

    // The socket failure is in category 1.
    test_util::log_capture log;
    report_error_set_mask(REPORT_RESOURCE);
    tavi_tcp_socket s;
    socket_faults faults;
    faults.fail(socket_call::socket, 1, EMFILE);
    EXPECT_EQ(s.start_nonblocking_connect(to, port), -1);
    EXPECT_EQ(log.text(), "");
}

TEST_F(TcpSocket, CheckConnectFailuresThroughTheCallTable)
{
    loopback_peer peer(test_util::echo_handler(), 16);
    struct {
        const char *what;
        std::function<void(socket_faults &)> plan;
        int result;
        int last_write_error;
        int state;
    } cases[] = {
        {"interrupted", [](socket_faults &f) { f.fail(socket_call::poll, 1, EINTR); }, 0,
         NETERR_INTERRUPTED, TCP_STATE_CONNECTING},
        {"out of memory", [](socket_faults &f) { f.fail(socket_call::poll, 1, ENOMEM); }, -1,
         NETERR_NO_MEMORY, TCP_STATE_UNCONNECTED},
        {"urgent data", [](socket_faults &f) { f.poll_reports(1, POLLPRI | POLLOUT); }, -1,
         NETERR_CONNECTION_RESET, TCP_STATE_UNCONNECTED},
    };
    for (const auto &c : cases) {
        tavi_tcp_socket s;
        ASSERT_EQ(s.start_nonblocking_connect(peer.address(), peer.port()), 0);
        {
            socket_faults faults;
            c.plan(faults);
            EXPECT_EQ(s.check_connect(), c.result) << c.what;
            EXPECT_EQ(s.last_write_error, c.last_write_error) << c.what;
            EXPECT_EQ(s.state, c.state) << c.what;
            EXPECT_EQ(s.socket.descriptor == -1, c.state == TCP_STATE_UNCONNECTED) << c.what;
        }
        if (s.state == TCP_STATE_CONNECTING) {
            EXPECT_EQ(drive_connect(s), 1) << c.what;
        }
        s.close();
    }
}

TEST_F(TcpSocket, ReadAndWriteFailuresThroughTheCallTable)
{
    loopback_peer peer(test_util::echo_handler(), 64);
    char buffer[16];
    struct {
        const char *what;
        std::function<void(socket_faults &)> plan;
        std::function<int(tavi_tcp_socket &)> call;
        int result;
        int tavi_tcp_socket::*field;
        int recorded;
        bool still_connected;
    } cases[] = {
        {"read interrupted", [](socket_faults &f) { f.fail(socket_call::read, 1, EINTR); },
         [&](tavi_tcp_socket &s) { return s.nonblocking_read(buffer, 8); }, 0,
         &tavi_tcp_socket::last_read_error, NETERR_INTERRUPTED, true},
        {"read would block", [](socket_faults &f) { f.fail(socket_call::read, 1, EAGAIN); },
         [&](tavi_tcp_socket &s) { return s.nonblocking_read(buffer, 8); }, 0,
         &tavi_tcp_socket::last_read_error, NETERR_WOULD_BLOCK, true},
        {"read restarts", [](socket_faults &f) { f.fail(socket_call::read, 1, ERESTART); },
         [&](tavi_tcp_socket &s) { return s.nonblocking_read(buffer, 8); }, 0,
         &tavi_tcp_socket::last_read_error, NETERR_WOULD_BLOCK, true},
        {"read reset", [](socket_faults &f) { f.fail(socket_call::read, 1, ECONNRESET); },
         [&](tavi_tcp_socket &s) { return s.nonblocking_read(buffer, 8); }, -1,
         &tavi_tcp_socket::last_read_error, NETERR_CONNECTION_RESET, false},
        {"read timed out", [](socket_faults &f) { f.fail(socket_call::read, 1, ETIMEDOUT); },
         [&](tavi_tcp_socket &s) { return s.nonblocking_read(buffer, 8); }, -1,
         &tavi_tcp_socket::last_read_error, NETERR_TIMEOUT, false},
        {"write interrupted", [](socket_faults &f) { f.fail(socket_call::write, 1, EINTR); },
         [](tavi_tcp_socket &s) { return s.nonblocking_write("abc", 3); }, 0,
         &tavi_tcp_socket::last_write_error, NETERR_INTERRUPTED, true},
        {"write would block", [](socket_faults &f) { f.fail(socket_call::write, 1, EAGAIN); },
         [](tavi_tcp_socket &s) { return s.blocking_write("abc", 3, 1000); }, 0,
         &tavi_tcp_socket::last_write_error, NETERR_WOULD_BLOCK, true},
        {"write broken pipe", [](socket_faults &f) { f.fail(socket_call::write, 1, EPIPE); },
         [](tavi_tcp_socket &s) { return s.nonblocking_write("abc", 3); }, -1,
         &tavi_tcp_socket::last_write_error, NETERR_BROKEN_PIPE, false},
        {"write reset", [](socket_faults &f) { f.fail(socket_call::write, 1, ECONNRESET); },
         [](tavi_tcp_socket &s) { return s.blocking_write("abc", 3, 1000); }, -1,
         &tavi_tcp_socket::last_write_error, NETERR_CONNECTION_RESET, false},
        {"read wait interrupted", [](socket_faults &f) { f.fail(socket_call::poll, 1, EINTR); },
         [&](tavi_tcp_socket &s) { return s.blocking_read(buffer, 8, 1000); }, 0,
         &tavi_tcp_socket::last_read_error, 0, true},
        {"read wait fails", [](socket_faults &f) { f.fail(socket_call::poll, 1, ENOMEM); },
         [&](tavi_tcp_socket &s) { return s.blocking_read(buffer, 8, 1000); }, -1,
         &tavi_tcp_socket::last_read_error, NETERR_NO_MEMORY, false},
        {"read wait sees urgent data", [](socket_faults &f) { f.poll_reports(1, POLLPRI); },
         [&](tavi_tcp_socket &s) { return s.blocking_read(buffer, 8, 1000); }, -1,
         &tavi_tcp_socket::last_read_error, NETERR_CONNECTION_RESET, false},
        {"write wait interrupted", [](socket_faults &f) { f.fail(socket_call::poll, 1, EINTR); },
         [](tavi_tcp_socket &s) { return s.blocking_write("abc", 3, 1000); }, 0,
         &tavi_tcp_socket::last_write_error, 0, true},
        {"write wait fails", [](socket_faults &f) { f.fail(socket_call::poll, 1, EBADF); },
         [](tavi_tcp_socket &s) { return s.blocking_write("abc", 3, 1000); }, -1,
         &tavi_tcp_socket::last_write_error, NETERR_UNKNOWN, false},
        {"write wait sees urgent data", [](socket_faults &f) { f.poll_reports(1, POLLPRI); },
         [](tavi_tcp_socket &s) { return s.blocking_write("abc", 3, 1000); }, -1,
         &tavi_tcp_socket::last_write_error, NETERR_CONNECTION_RESET, false},
    };
    for (const auto &c : cases) {
        tavi_tcp_socket s;
        ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1) << c.what;
        s.last_read_error = s.last_write_error = 0;
        {
            socket_faults faults;
            c.plan(faults);
            EXPECT_EQ(c.call(s), c.result) << c.what;
        }
        EXPECT_EQ(s.*c.field, c.recorded) << c.what;
        if (c.still_connected) {
            EXPECT_EQ(s.state, TCP_STATE_CONNECTED) << c.what;
            // Nothing was lost: the connection still echoes.
            EXPECT_TRUE(write_all(s, "after")) << c.what;
            EXPECT_EQ(read_bytes(s, 5), "after") << c.what;
            s.close();
        } else {
            EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED) << c.what;
            EXPECT_EQ(s.socket.descriptor, -1) << c.what;
        }
    }
}

// ---- names and addresses ---------------------------------------------------------------------

TEST_F(TcpSocket, DottedQuads)
{
    struct {
        const char *text;
        int expected;
    } cases[] = {
        {"1.2.3.4", 1},          {"01.02.03.04", 1},
        {"255.255.255.255", 1},  {"0.0.0.0", 1},
        {"001.002.003.004", 1},  {"0001.2.3.4", 1},
        {"127.0.0.1", 1},        {"1.2.3", 0},
        {"1.2.3.4.5", 0},        {"1.2.3.256", 0},
        {"256.1.1.1", 0},        {"1..2.3", 0},
        {"1.2.3.4.", 0},         {".1.2.3", 0},
        {"a.b.c.d", 0},          {"1.2.3.4a", 0},
        {"localhost", 0},        {"", 0},
        {"+1.2.3.4", 0},         {"-1.2.3.4", 0},
        {"1.2.3.-4", 0},         {"1.+2.3.4", 0},
        {" 1.2.3.4", 0},         {"1.2.3.4 ", 0},
        {"0001.002.003.004", 0}, {"1.2.3.99999999999", 0},
        {"1.2.3.4\n", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tavi_tcp_socket::is_dotted_quad(c.text), c.expected) << '"' << c.text << '"';
    EXPECT_EQ(tavi_tcp_socket::is_dotted_quad(nullptr), 0);
}

TEST_F(TcpSocket, DottedQuadsResolveWithoutALookup)
{
    struct {
        const char *text;
        const char *address;
    } cases[] = {
        {"10.20.30.40", "10.20.30.40"},
        {"01.02.03.04", "1.2.3.4"},
        {"010.001.100.255", "10.1.100.255"}, // decimal, as the check read it
        {"08.09.1.1", "8.9.1.1"},
        {"0.0.0.0", "0.0.0.0"},
        {"255.255.255.255", "255.255.255.255"},
    };
    socket_faults faults;
    for (const auto &c : cases) {
        sockaddr_in at;
        memset(&at, 0x5a, sizeof at);
        at.sin_port = htons(4321);
        sockaddr_in before = at;
        ASSERT_EQ(tavi_tcp_socket::resolve_host_address(c.text, &at), 1) << c.text;
        EXPECT_EQ(at.sin_family, AF_INET);
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &at.sin_addr, text, sizeof text);
        EXPECT_STREQ(text, c.address) << c.text;
        // Only the family and the address change.
        EXPECT_EQ(at.sin_port, before.sin_port);
        EXPECT_EQ(memcmp(at.sin_zero, before.sin_zero, sizeof at.sin_zero), 0);
    }
    EXPECT_EQ(faults.calls(socket_call::getaddrinfo), 0);
}

// Name lookups inside a private network namespace: nothing can leave the machine, and a name
// under the reserved .invalid domain fails fast.
TEST_F(TcpSocket, NamesResolveThroughTheSystemResolver)
{
    test_util::forked_result result = test_util::run_forked(
        [] {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (unshare(CLONE_NEWNET) != 0)
                return std::string("unshare: ") + strerror(errno);
            if (test_util::run({"ip", "link", "set", "lo", "up"}).status != 0)
                return std::string("lo not up");
            std::string out;
            socket_faults faults;
            auto attempt = [&](const char *host) {
                sockaddr_in at;
                memset(&at, 0x5a, sizeof at);
                sockaddr_in before = at;
                int r = tavi_tcp_socket::resolve_host_address(host, &at);
                char text[INET_ADDRSTRLEN] = {};
                inet_ntop(AF_INET, &at.sin_addr, text, sizeof text);
                bool untouched = memcmp(&at, &before, sizeof at) == 0;
                out += std::string(host ? host : "(null)") + " " + std::to_string(r) + " " +
                       (untouched ? "untouched"
                                  : std::to_string(at.sin_family) + " " + text +
                                        (at.sin_port == before.sin_port ? " port kept"
                                                                        : " port changed")) +
                       "\n";
            };
            attempt("localhost");
            attempt("no-such-host.invalid");
            faults.fail(socket_call::getaddrinfo, 1, 0, EAI_AGAIN);
            attempt("localhost");
            attempt(nullptr);
            out += "lookups " + std::to_string(faults.calls(socket_call::getaddrinfo)) + "\n";
            return out;
        },
        60);
    ASSERT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "localhost 1 " + std::to_string(AF_INET) +
                                 " 127.0.0.1 port kept\n"
                                 "no-such-host.invalid 0 untouched\n"
                                 "localhost 0 untouched\n"
                                 "(null) 0 untouched\n"
                                 "lookups 3\n");
}

// ---- SSL -------------------------------------------------------------------------------------

namespace {

// A throw-away certificate, the client context made by init_ssl(), and a server context of the
// test's own for the SSL peers it runs.
struct ssl_setup {
    test_util::temp_dir dir;
    std::string certificate, key;
    SSL_CTX *server = nullptr;
    bool ok = false;

    ssl_setup()
    {
        certificate = dir / "server.crt";
        key = dir / "server.key";
        test_util::run_options options;
        options.set = {"HOME=" + dir.path()};
        test_util::run_result made =
            test_util::run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            key, "-out", certificate, "-days", "2", "-subj", "/CN=localhost"},
                           options);
        if (made.status != 0 || init_ssl() != 1)
            return;
        server = SSL_CTX_new(TLS_server_method());
        ok = server &&
             SSL_CTX_use_certificate_file(server, certificate.c_str(), SSL_FILETYPE_PEM) == 1 &&
             SSL_CTX_use_PrivateKey_file(server, key.c_str(), SSL_FILETYPE_PEM) == 1;
    }
};

const ssl_setup &ssl_fixture()
{
    static ssl_setup setup;
    return setup;
}

enum class ssl_peer_mode {
    echo,       // echoes until the client goes
    notify,     // sends the greeting, then shuts SSL down in order (close_notify)
    reset,      // resets the connection after the handshake
    eof,        // closes the connection after the handshake without close_notify
    one_record, // sends "abcdef" in one record
};

const char ssl_greeting[] = "greetings through SSL\n";

// Waits (bounded, cut short by stop()) until the client closes its end.
void wait_for_client_to_go(int connection, loopback_peer &peer)
{
    char buffer[4096];
    while (!peer.stopping()) {
        if (!(peer.wait_for(connection, POLLIN, 20) & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t n = recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return;
    }
}

// An SSL server run by a thread of the test (blocking calls, each bounded by socket time-outs).
loopback_peer::handler ssl_handler(ssl_peer_mode mode)
{
    return [mode](int &connection, loopback_peer &peer) {
        timeval limit = {10, 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        SSL *ssl = SSL_new(ssl_fixture().server);
        if (!ssl)
            return;
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) == 1) {
            switch (mode) {
            case ssl_peer_mode::echo: {
                char buffer[65536];
                while (!peer.stopping()) {
                    if (SSL_pending(ssl) == 0 &&
                        !(peer.wait_for(connection, POLLIN, 20) & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0 || SSL_write(ssl, buffer, n) != n)
                        break;
                }
                break;
            }
            case ssl_peer_mode::notify:
                SSL_write(ssl, ssl_greeting, int(strlen(ssl_greeting)));
                SSL_shutdown(ssl);
                wait_for_client_to_go(connection, peer);
                break;
            case ssl_peer_mode::reset: {
                struct linger abort_on_close = {1, 0};
                setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_on_close,
                           sizeof abort_on_close);
                break;
            }
            case ssl_peer_mode::eof:
                break;
            case ssl_peer_mode::one_record:
                SSL_write(ssl, "abcdef", 6);
                wait_for_client_to_go(connection, peer);
                break;
            }
        }
        SSL_free(ssl);
        ERR_clear_error();
    };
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
            ssl_fixture().certificate,
            "-key",
            ssl_fixture().key,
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

// Socket descriptor calls and the error code table: real sockets on 127.0.0.1, and failures the
// network will not produce on cue injected in front of the system calls.
#include "net/network_socket.h"

#include "net/socket_calls.h"
#include "support/debug_log.h"
#include "tests/common/log_capture.h"
#include "tests/common/loopback_peer.h"
#include "tests/common/socket_faults.h"
#include "tests/common/test_util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using test_util::socket_call;
using test_util::socket_faults;

namespace {

// Writing to a reset peer must give EPIPE, not kill the test program.
const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// The codes as the network layer's users know them, written out here on their own so that a
// slip in the table shows.
struct expected_row {
    int constant;
    int code;
    const char *text;
    std::vector<int> errnos;
};

const std::vector<expected_row> &expected_rows()
{
    static const std::vector<expected_row> rows = {
        {NETERR_UNKNOWN, -1, "unknown error", {}},
        {NETERR_NONE, -2, "no error", {0}},
        {NETERR_UNINITIALIZED, -10, "network socket subsystem uninitialized", {}},
        {NETERR_BAD_ARGUMENT, -11, "bad function argument", {EBADF, EINVAL, EBADFD, ENOTSOCK}},
        {NETERR_FAULT, -12, "address/segmentation fault", {EFAULT}},
        {NETERR_NO_DESCRIPTORS, -13, "out of file descriptors", {ENFILE, EMFILE}},
        {NETERR_NO_MEMORY, -14, "oom or buffer space", {ENOMEM, ENOBUFS}},
        {NETERR_TOO_BIG, -15, "data too big for operation", {EMSGSIZE}},
        {NETERR_ADDRESS_IN_USE, -16, "address in use", {EADDRINUSE}},
        {NETERR_BROKEN_PIPE, -20, "broken network pipe", {EPIPE, ESHUTDOWN}},
        {NETERR_CONNECTION_RESET, -21, "connection aborted/reset", {ECONNABORTED, ECONNRESET}},
        {NETERR_HOST_DOWN, -22, "remote host down", {EHOSTDOWN}},
        {NETERR_HOST_UNREACHABLE, -23, "remote host unreachable", {EHOSTUNREACH}},
        {NETERR_NETWORK_DOWN, -24, "network down", {ENETDOWN}},
        {NETERR_NETWORK_UNREACHABLE, -25, "network unreachable", {ENETUNREACH}},
        {NETERR_NETWORK_RESET, -26, "network was reset", {ENETRESET}},
        {NETERR_WOULD_BLOCK, -30, "would block", {EAGAIN, EWOULDBLOCK, ERESTART}},
        {NETERR_IN_PROGRESS, -31, "in progress", {EINPROGRESS}},
        {NETERR_INTERRUPTED, -32, "interrupted", {EINTR}},
        {NETERR_REFUSED, -40, "connection refused", {ECONNREFUSED}},
        {NETERR_TIMEOUT, -41, "timeout", {ETIMEDOUT}},
        {NETERR_ALREADY, -42, "already done", {EALREADY}},
        {NETERR_IS_CONNECTED, -43, "already is connected", {EISCONN}},
        {NETERR_NOT_CONNECTED, -44, "is not connected", {ENOTCONN}},
    };
    return rows;
}

const expected_row *row_of_code(int code)
{
    for (const auto &row : expected_rows())
        if (row.code == code)
            return &row;
    return nullptr;
}

int code_of_errno(int e)
{
    for (const auto &row : expected_rows())
        for (int listed : row.errnos)
            if (listed == e)
                return row.code;
    return -1;
}

// A connected TCP pair on 127.0.0.1: `client` through tavi_network_socket (blocking), `server`
// a plain descriptor. Both closed on destruction.
struct tcp_pair {
    test_util::loopback_listener listener;
    tavi_network_socket client;
    int server = -1;

    tcp_pair()
    {
        sockaddr_in at = listener.address();
        if (!client.create(AF_INET, SOCK_STREAM, 0) ||
            client.connect(reinterpret_cast<sockaddr *>(&at), sizeof at) != 0)
            return;
        server = listener.accept_one(10);
    }
    ~tcp_pair()
    {
        client.close();
        if (server >= 0)
            close(server);
    }
    bool ok() const { return client.descriptor >= 0 && server >= 0; }
};

int status_flags(int fd) { return fcntl(fd, F_GETFL); }

bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

} // namespace

// ---- the table -------------------------------------------------------------------------------

TEST(NetErrors, EveryRowGivesItsTextAndTakesItsErrnos)
{
    ASSERT_TRUE(sigpipe_ignored);
    for (const auto &row : expected_rows()) {
        EXPECT_EQ(row.constant, row.code) << row.text;
        EXPECT_STREQ(net_error_text(row.code), row.text) << row.code;
        for (int e : row.errnos) {
            EXPECT_EQ(net_error_for_errno(e), row.code) << "errno " << e;
            errno = e;
            EXPECT_EQ(net_last_error(), row.code) << "errno " << e;
        }
    }
}

TEST(NetErrors, UnlistedCodesAndErrnosAreUnknown)
{
    // Every code from well below to well above the table: a text of its own only with a row.
    for (int code = -200; code <= 200; code++) {
        const expected_row *row = row_of_code(code);
        EXPECT_STREQ(net_error_text(code), row ? row->text : "unknown error") << code;
    }
    for (int code : {INT_MIN, INT_MIN + 44, -45, -1, 0, 5, INT_MAX})
        EXPECT_STREQ(net_error_text(code), "unknown error") << code;
    EXPECT_STREQ(net_error_text(-10), "network socket subsystem uninitialized");
    EXPECT_STREQ(net_error_text(-44), "is not connected");

    // errno values: the listed ones map to their row, the rest of 0..115 and everything beyond
    // to NETERR_UNKNOWN.
    for (int e = -5; e <= 300; e++) {
        errno = e;
        EXPECT_EQ(net_last_error(), code_of_errno(e)) << "errno " << e;
    }
    for (int e : {EADDRNOTAVAIL, ETOOMANYREFS, EACCES, EPROTO, 116, 133, INT_MAX, INT_MIN})
        EXPECT_EQ(net_error_for_errno(e), NETERR_UNKNOWN) << "errno " << e;
    EXPECT_EQ(net_error_for_errno(0), NETERR_NONE);
    EXPECT_EQ(net_error_for_errno(ERESTART), NETERR_WOULD_BLOCK);
    EXPECT_EQ(net_error_for_errno(ESHUTDOWN), NETERR_BROKEN_PIPE);
}

TEST(NetErrors, OnlyTheWaitingCodesAreTransient)
{
    for (int code = -300; code <= 300; code++) {
        bool waiting = code == -32 || code == -31 || code == -30 || code == -2;
        EXPECT_EQ(net_error_is_transient(code), waiting ? 1 : 0) << code;
    }
    EXPECT_EQ(net_error_is_transient(INT_MIN), 0);
    EXPECT_EQ(net_error_is_transient(INT_MAX), 0);
}

// ---- descriptor calls ------------------------------------------------------------------------

TEST(NetworkSocket, CreateAndCloseKeepTheDescriptorStraight)
{
    test_util::log_capture log;
    tavi_network_socket s;
    EXPECT_EQ(s.descriptor, -1);
    s.close();
    s.shutdown();
    EXPECT_EQ(s.descriptor, -1);

    ASSERT_EQ(s.create(AF_INET, SOCK_STREAM, 0), 1);
    int fd = s.descriptor;
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(is_open(fd));
    s.shutdown(); // not connected: nothing to shut, and nothing breaks
    EXPECT_EQ(s.descriptor, fd);
    s.close();
    EXPECT_EQ(s.descriptor, -1);
    EXPECT_FALSE(is_open(fd));
    s.close();
    EXPECT_EQ(s.descriptor, -1);

    // init forgets without closing.
    ASSERT_EQ(s.create(AF_INET, SOCK_DGRAM, 0), 1);
    fd = s.descriptor;
    s.init();
    EXPECT_EQ(s.descriptor, -1);
    EXPECT_TRUE(is_open(fd));
    close(fd);

    // A refused socket() leaves -1 and errno for the caller to map.
    EXPECT_EQ(s.create(AF_INET, 12345, 0), 0);
    EXPECT_EQ(s.descriptor, -1);
    EXPECT_EQ(net_last_error(), NETERR_BAD_ARGUMENT);
    {
        socket_faults faults;
        faults.fail(socket_call::socket, 1, EMFILE);
        EXPECT_EQ(s.create(AF_INET, SOCK_STREAM, 0), 0);
        EXPECT_EQ(s.descriptor, -1);
        EXPECT_EQ(net_last_error(), NETERR_NO_DESCRIPTORS);
    }
    EXPECT_EQ(log.text(), "");
}

TEST(NetworkSocket, ConnectReadAndWriteOnLoopback)
{
    tcp_pair pair;
    ASSERT_TRUE(pair.ok());
    tavi_network_socket &c = pair.client;

    EXPECT_EQ(c.write("ping", 4), 4);
    char buffer[16] = {};
    ASSERT_EQ(recv(pair.server, buffer, sizeof buffer, 0), 4);
    EXPECT_EQ(std::string(buffer, 4), "ping");
    ASSERT_EQ(send(pair.server, "pong!", 5, 0), 5);
    EXPECT_EQ(c.read(buffer, 2), 2);
    EXPECT_EQ(std::string(buffer, 2), "po");
    EXPECT_EQ(c.read(buffer, sizeof buffer), 3);
    EXPECT_EQ(c.write("x", 0), 0);
    EXPECT_EQ(c.read(buffer, 0), 0);

    // Nothing to read on a non-blocking socket.
    ASSERT_EQ(c.set_nonblocking(), 1);
    EXPECT_EQ(c.read(buffer, sizeof buffer), NETERR_WOULD_BLOCK);

    // A negative count never reaches the system.
    {
        socket_faults faults;
        EXPECT_EQ(c.read(buffer, -1), NETERR_BAD_ARGUMENT);
        EXPECT_EQ(c.write(buffer, INT_MIN), NETERR_BAD_ARGUMENT);
        EXPECT_EQ(faults.calls(socket_call::read), 0);
        EXPECT_EQ(faults.calls(socket_call::write), 0);
    }

    // End of stream passes through as 0.
    ASSERT_EQ(shutdown(pair.server, SHUT_WR), 0);
    ASSERT_EQ(c.set_blocking(), 1);
    EXPECT_EQ(c.read(buffer, sizeof buffer), 0);
    EXPECT_EQ(c.read(buffer, sizeof buffer), 0);

    // Calls on a closed descriptor.
    int old = c.descriptor;
    c.close();
    c.descriptor = old; // a stale number, as a careless owner might keep it
    EXPECT_EQ(c.read(buffer, 4), NETERR_BAD_ARGUMENT);
    EXPECT_EQ(c.write("x", 1), NETERR_BAD_ARGUMENT);
    c.init();
    EXPECT_EQ(c.read(buffer, 4), NETERR_BAD_ARGUMENT);
}

TEST(NetworkSocket, AResetPeerShowsOnReadThenWrite)
{
    tcp_pair pair;
    ASSERT_TRUE(pair.ok());
    tavi_network_socket &c = pair.client;
    struct linger abort_on_close = {1, 0};
    ASSERT_EQ(
        setsockopt(pair.server, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close), 0);
    close(pair.server);
    pair.server = -1;
    ASSERT_GT(c.wait(0, 5000), 0);
    char buffer[8];
    EXPECT_EQ(c.read(buffer, sizeof buffer), NETERR_CONNECTION_RESET);
    // The reset is reported once; after it the connection is shut both ways.
    EXPECT_EQ(c.write("more", 4), NETERR_BROKEN_PIPE);
    EXPECT_EQ(c.read(buffer, sizeof buffer), 0);
}

TEST(NetworkSocket, ConnectFailuresAreMapped)
{
    sockaddr_in closed{};
    closed.sin_family = AF_INET;
    closed.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    closed.sin_port = htons(uint16_t(test_util::closed_loopback_port()));
    const sockaddr *to = reinterpret_cast<const sockaddr *>(&closed);

    tavi_network_socket s;
    EXPECT_EQ(s.connect(to, sizeof closed), NETERR_BAD_ARGUMENT); // no descriptor

    ASSERT_EQ(s.create(AF_INET, SOCK_STREAM, 0), 1);
    EXPECT_EQ(s.connect(to, sizeof closed), NETERR_REFUSED);
    s.close();

    ASSERT_EQ(s.create(AF_INET, SOCK_STREAM, 0), 1);
    ASSERT_EQ(s.set_nonblocking(), 1);
    EXPECT_EQ(s.connect(to, sizeof closed), NETERR_IN_PROGRESS);
    ASSERT_GT(s.wait(1, 5000), 0);
    EXPECT_EQ(s.connect_result(), NETERR_REFUSED);
    s.close();

    // A socket that never started a connect is not connected, though poll() calls it writable.
    ASSERT_EQ(s.create(AF_INET, SOCK_STREAM, 0), 1);
    EXPECT_EQ(s.wait(1, 0) & NET_READY_WRITE, NET_READY_WRITE);
    EXPECT_EQ(s.connect_result(), NETERR_NOT_CONNECTED);
    s.close();
    EXPECT_EQ(s.connect_result(), NETERR_BAD_ARGUMENT);

    test_util::loopback_listener listener;
    sockaddr_in open_port = listener.address();
    ASSERT_EQ(s.create(AF_INET, SOCK_STREAM, 0), 1);
    ASSERT_EQ(s.set_nonblocking(), 1);
    int first = s.connect(reinterpret_cast<sockaddr *>(&open_port), sizeof open_port);
    EXPECT_TRUE(first == 0 || first == NETERR_IN_PROGRESS) << first;
    ASSERT_GT(s.wait(1, 5000), 0);
    EXPECT_EQ(s.connect_result(), 0);
    // Asked again, connect() first reports the finished connect, then that it is done.
    EXPECT_EQ(s.connect(reinterpret_cast<sockaddr *>(&open_port), sizeof open_port), 0);
    EXPECT_EQ(s.connect(reinterpret_cast<sockaddr *>(&open_port), sizeof open_port),
              NETERR_IS_CONNECTED);
    s.close();
}

TEST(NetworkSocket, EveryFailingCallReturnsItsMappedCode)
{
    tcp_pair pair;
    ASSERT_TRUE(pair.ok());
    tavi_network_socket &c = pair.client;
    sockaddr_in at = pair.listener.address();
    const sockaddr *to = reinterpret_cast<const sockaddr *>(&at);
    char buffer[8];

    struct {
        socket_call call;
        int error;
        int expected;
    } cases[] = {
        {socket_call::read, EINTR, NETERR_INTERRUPTED},
        {socket_call::read, EAGAIN, NETERR_WOULD_BLOCK},
        {socket_call::read, ERESTART, NETERR_WOULD_BLOCK},
        {socket_call::read, ECONNRESET, NETERR_CONNECTION_RESET},
        {socket_call::read, ETIMEDOUT, NETERR_TIMEOUT},
        {socket_call::read, EIO, NETERR_UNKNOWN},
        {socket_call::write, EPIPE, NETERR_BROKEN_PIPE},
        {socket_call::write, ESHUTDOWN, NETERR_BROKEN_PIPE},
        {socket_call::write, EINTR, NETERR_INTERRUPTED},
        {socket_call::write, ENOBUFS, NETERR_NO_MEMORY},
        {socket_call::write, EMSGSIZE, NETERR_TOO_BIG},
        {socket_call::write, EFAULT, NETERR_FAULT},
        {socket_call::connect, EINPROGRESS, NETERR_IN_PROGRESS},
        {socket_call::connect, EALREADY, NETERR_ALREADY},
        {socket_call::connect, EISCONN, NETERR_IS_CONNECTED},
        {socket_call::connect, ENETUNREACH, NETERR_NETWORK_UNREACHABLE},
        {socket_call::connect, EHOSTUNREACH, NETERR_HOST_UNREACHABLE},
        {socket_call::connect, EHOSTDOWN, NETERR_HOST_DOWN},
        {socket_call::connect, ENETDOWN, NETERR_NETWORK_DOWN},
        {socket_call::connect, EADDRINUSE, NETERR_ADDRESS_IN_USE},
        {socket_call::connect, EADDRNOTAVAIL, NETERR_UNKNOWN},
        {socket_call::poll, EINTR, NETERR_INTERRUPTED},
        {socket_call::poll, ENOMEM, NETERR_NO_MEMORY},
    };
    for (const auto &k : cases) {
        socket_faults faults;
        faults.fail(k.call, 1, k.error);
        int result = 0;
        switch (k.call) {
        case socket_call::read:
            result = c.read(buffer, sizeof buffer);
            break;
        case socket_call::write:
            result = c.write("abc", 3);
            break;
        case socket_call::connect:
            result = c.connect(to, sizeof at);
            break;
        case socket_call::poll:
            result = c.wait(1, 1000);
            break;
        default:
            break;
        }
        EXPECT_EQ(result, k.expected) << int(k.call) << " errno " << k.error;
        EXPECT_EQ(faults.calls(k.call), 1);
    }
    // The connection took no harm from calls that never reached it.
    EXPECT_EQ(c.write("ok", 2), 2);
    EXPECT_EQ(recv(pair.server, buffer, sizeof buffer, 0), 2);
}

TEST(NetworkSocket, BlockingModeSwitchesOnlyThatFlag)
{
    tcp_pair pair;
    ASSERT_TRUE(pair.ok());
    tavi_network_socket &c = pair.client;
    int base = status_flags(c.descriptor);
    ASSERT_EQ(base & O_NONBLOCK, 0);

    test_util::log_capture log;
    EXPECT_EQ(c.set_nonblocking(), 1);
    EXPECT_EQ(status_flags(c.descriptor), base | O_NONBLOCK);
    EXPECT_EQ(c.set_nonblocking(), 1);
    EXPECT_EQ(status_flags(c.descriptor), base | O_NONBLOCK);
    EXPECT_EQ(c.set_blocking(), 1);
    EXPECT_EQ(status_flags(c.descriptor), base);
    EXPECT_EQ(log.text(), "");

    const std::string blocking_failed =
        "Error in tavi_network_socket::set_blocking(), setting blocking mode failed.";
    const std::string nonblocking_failed =
        "Error in tavi_network_socket::set_nonblocking(), setting nonblocking mode failed.";

    // No descriptor: reported, and errno still tells why.
    tavi_network_socket none;
    EXPECT_EQ(none.set_blocking(), 0);
    EXPECT_EQ(net_last_error(), NETERR_BAD_ARGUMENT);
    EXPECT_EQ(none.set_nonblocking(), 0);
    EXPECT_EQ(net_last_error(), NETERR_BAD_ARGUMENT);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{blocking_failed, nonblocking_failed}));

    // Reading the flags fails: nothing is written back. Writing them fails: the mode stays.
    struct {
        int failing_call; // 1: F_GETFL, 2: F_SETFL
        int (tavi_network_socket::*change)();
        int mode_before;
        std::string report;
    } cases[] = {
        {1, &tavi_network_socket::set_nonblocking, base, nonblocking_failed},
        {2, &tavi_network_socket::set_nonblocking, base, nonblocking_failed},
        {1, &tavi_network_socket::set_blocking, base | O_NONBLOCK, blocking_failed},
        {2, &tavi_network_socket::set_blocking, base | O_NONBLOCK, blocking_failed},
    };
    for (const auto &k : cases) {
        ASSERT_EQ(fcntl(c.descriptor, F_SETFL, k.mode_before), 0);
        log.clear();
        socket_faults faults;
        faults.fail(socket_call::fcntl, k.failing_call, ENOMEM);
        EXPECT_EQ((c.*k.change)(), 0);
        EXPECT_EQ(net_last_error(), NETERR_NO_MEMORY);
        EXPECT_EQ(faults.calls(socket_call::fcntl), k.failing_call);
        EXPECT_EQ(status_flags(c.descriptor), k.mode_before);
        EXPECT_EQ(log.lines(), std::vector<std::string>{k.report});
    }

    // Category 2 alone carries the report.
    log.clear();
    report_error_set_mask(REPORT_RUNTIME);
    EXPECT_EQ(none.set_blocking(), 0);
    report_error_set_mask(~uint32_t(REPORT_RUNTIME));
    EXPECT_EQ(none.set_nonblocking(), 0);
    report_error_set_mask(0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{nonblocking_failed});
}

TEST(NetworkSocket, ServerSideCalls)
{
    test_util::log_capture log;
    tavi_network_socket server;
    ASSERT_EQ(server.create(AF_INET, SOCK_STREAM, 0), 1);
    EXPECT_EQ(server.set_reuse_address(), 1);
    int reuse = 0;
    socklen_t length = sizeof reuse;
    ASSERT_EQ(getsockopt(server.descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
    EXPECT_EQ(reuse, 1);

    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(server.bind(reinterpret_cast<sockaddr *>(&at), sizeof at), 1);
    length = sizeof at;
    ASSERT_EQ(getsockname(server.descriptor, reinterpret_cast<sockaddr *>(&at), &length), 0);
    EXPECT_EQ(server.listen(), 1);

    // The backlog is 3, as the kernel's own listing shows (Send-Q of a listening socket).
    test_util::run_result listing =
        test_util::run({"ss", "-ltnH", "sport = :" + std::to_string(ntohs(at.sin_port))});
    ASSERT_EQ(listing.status, 0) << listing.err;
    std::vector<std::string> words;
    for (size_t i = 0; i < listing.out.size();) {
        size_t end = listing.out.find_first_of(" \t\n", i);
        if (end == std::string::npos)
            end = listing.out.size();
        if (end > i)
            words.push_back(listing.out.substr(i, end - i));
        i = end + 1;
    }
    ASSERT_GE(words.size(), 3u) << listing.out;
    EXPECT_EQ(words[0], "LISTEN");
    EXPECT_EQ(words[2], "3") << listing.out;

    // The same port again is in use.
    tavi_network_socket second;
    ASSERT_EQ(second.create(AF_INET, SOCK_STREAM, 0), 1);
    EXPECT_EQ(second.bind(reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    EXPECT_EQ(net_last_error(), NETERR_ADDRESS_IN_USE);

    // Nothing pending on a non-blocking listener; then one client.
    ASSERT_EQ(server.set_nonblocking(), 1);
    tavi_network_socket accepted;
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    EXPECT_EQ(server.accept(accepted, reinterpret_cast<sockaddr *>(&from), &from_length),
              NETERR_WOULD_BLOCK);
    EXPECT_EQ(accepted.descriptor, -1);

    tavi_network_socket client;
    ASSERT_EQ(client.create(AF_INET, SOCK_STREAM, 0), 1);
    ASSERT_EQ(client.connect(reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    ASSERT_GT(server.wait(0, 5000), 0);
    EXPECT_EQ(server.accept(accepted, reinterpret_cast<sockaddr *>(&from), &from_length), 1);
    ASSERT_GE(accepted.descriptor, 0);
    EXPECT_EQ(from.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(client.write("hi", 2), 2);
    char buffer[4];
    EXPECT_EQ(accepted.read(buffer, sizeof buffer), 2);

    // A socket that does not listen, and no socket at all.
    EXPECT_EQ(second.accept(accepted, nullptr, nullptr), NETERR_BAD_ARGUMENT);
    tavi_network_socket none;
    EXPECT_EQ(none.set_reuse_address(), 0);
    EXPECT_EQ(none.bind(reinterpret_cast<sockaddr *>(&at), sizeof at), 0);
    EXPECT_EQ(none.listen(), 0);
    EXPECT_EQ(none.accept(accepted, nullptr, nullptr), NETERR_BAD_ARGUMENT);
    EXPECT_EQ(log.text(), ""); // none of these report

    for (tavi_network_socket *s : {&server, &second, &accepted, &client})
        s->close();
}

// ---- waiting ---------------------------------------------------------------------------------

TEST(NetworkSocket, WaitReportsWhatSelectWould)
{
    tcp_pair pair;
    ASSERT_TRUE(pair.ok());
    tavi_network_socket &c = pair.client;

    EXPECT_EQ(c.wait(0, 0), 0);
    EXPECT_EQ(c.wait(0, 30), 0);
    EXPECT_EQ(c.wait(1, 0), NET_READY_WRITE);
    ASSERT_EQ(send(pair.server, "d", 1, 0), 1);
    EXPECT_EQ(c.wait(0, 5000), NET_READY_READ);

    // Urgent data is the exception condition.
    ASSERT_EQ(send(pair.server, "!", 1, MSG_OOB), 1);
    ASSERT_TRUE(
        test_util::wait_until([&] { return (c.wait(0, 0) & NET_READY_EXCEPTION) != 0; }, 5));
    EXPECT_EQ(c.wait(1, 0), NET_READY_WRITE | NET_READY_EXCEPTION);

    // Taking the urgent byte and the data ends both conditions.
    char buffer[8];
    EXPECT_EQ(recv(c.descriptor, buffer, 1, MSG_OOB), 1);
    EXPECT_EQ(recv(c.descriptor, buffer, sizeof buffer, MSG_DONTWAIT), 1);
    EXPECT_EQ(c.wait(0, 0), 0);

    // A negative time-out waits as long as it takes.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        send(pair.server, "late", 4, 0);
    });
    int ready = c.wait(0, -1);
    later.join();
    EXPECT_EQ(ready, NET_READY_READ);

    // A descriptor that is not open: what select() calls EBADF.
    tavi_network_socket stale;
    ASSERT_EQ(stale.create(AF_INET, SOCK_STREAM, 0), 1);
    int number = stale.descriptor;
    stale.close();
    stale.descriptor = number;
    EXPECT_EQ(stale.wait(0, 0), NETERR_BAD_ARGUMENT);
    EXPECT_EQ(stale.wait(1, 100), NETERR_BAD_ARGUMENT);
}

TEST(NetworkSocket, WaitWorksAboveTheSelectLimit)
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
    tcp_pair pair;
    ASSERT_TRUE(pair.ok());
    int moved = fcntl(pair.client.descriptor, F_DUPFD_CLOEXEC, high);
    ASSERT_GE(moved, FD_SETSIZE);
    close(pair.client.descriptor);
    pair.client.descriptor = moved;

    tavi_network_socket &c = pair.client;
    EXPECT_EQ(c.wait(0, 0), 0);
    EXPECT_EQ(c.wait(1, 1000), NET_READY_WRITE);
    ASSERT_EQ(send(pair.server, "hello", 5, 0), 5);
    EXPECT_EQ(c.wait(0, 5000), NET_READY_READ);
    char buffer[8];
    EXPECT_EQ(c.read(buffer, sizeof buffer), 5);
    EXPECT_EQ(c.write(buffer, 5), 5);
    EXPECT_EQ(recv(pair.server, buffer, sizeof buffer, 0), 5);
}

TEST(NetworkSocket, NetSelectOverTheCallersSets)
{
    tcp_pair pair;
    ASSERT_TRUE(pair.ok());
    int fd = pair.client.descriptor;
    ASSERT_LT(fd, FD_SETSIZE);

    fd_set reads;
    FD_ZERO(&reads);
    FD_SET(fd, &reads);
    timeval none = {0, 0};
    EXPECT_EQ(net_select(fd + 1, &reads, nullptr, nullptr, &none), 0);

    ASSERT_EQ(send(pair.server, "x", 1, 0), 1);
    FD_ZERO(&reads);
    FD_SET(fd, &reads);
    fd_set writes;
    FD_ZERO(&writes);
    FD_SET(fd, &writes);
    timeval some = {5, 0};
    EXPECT_EQ(net_select(fd + 1, &reads, &writes, nullptr, &some), 2);
    EXPECT_TRUE(FD_ISSET(fd, &reads));
    EXPECT_TRUE(FD_ISSET(fd, &writes));

    none = {0, 0};
    EXPECT_EQ(net_select(0, nullptr, nullptr, nullptr, &none), 0);

    // A closed descriptor in a set, and a negative time-out.
    int closed = dup(fd);
    ASSERT_GE(closed, 0);
    close(closed);
    FD_ZERO(&reads);
    FD_SET(closed, &reads);
    none = {0, 0};
    EXPECT_EQ(net_select(closed + 1, &reads, nullptr, nullptr, &none), NETERR_BAD_ARGUMENT);
    timeval negative = {-1, 0};
    EXPECT_EQ(net_select(0, nullptr, nullptr, nullptr, &negative), NETERR_BAD_ARGUMENT);
}

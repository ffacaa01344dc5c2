// The TCP client connection against real peers on 127.0.0.1 (echo, close, reset, never read),
// a connect that times out inside a private network namespace, and the failures no network gives
// on cue, injected in front of the calls. The SSL side is tcp_socket_ssl_test.cpp.
#include "net/tcp_socket.h"

#include "net/socket_calls.h"
#include "support/debug_log.h"
#include "tests/common/forked_call.h"
#include "tests/common/log_capture.h"
#include "tests/common/loopback_peer.h"
#include "tests/common/private_network.h"
#include "tests/common/socket_faults.h"
#include "tests/common/test_util.h"
#include "tests/net/tcp_socket_fixture.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tcp_socket_test;
using test_util::loopback_peer;
using test_util::socket_call;
using test_util::socket_faults;

namespace {

// Set once the client waits in blocking_read (wait_then_poll): until then the urgent peer holds
// its urgent byte back.
std::atomic<bool> client_waits{false};

// A poll() that first tells the urgent peer that the client now waits.
int wait_then_poll(pollfd *fds, nfds_t count, int timeout_ms)
{
    // Set before the wait starts, so the peer sends its urgent byte only once the client is inside
    // (or about to enter) this poll. A byte that arrives just before the call is still reported,
    // since poll reports the pending condition as soon as it is called.
    client_waits = true;
    // Forwards the caller's arguments unchanged, so the socket code waits exactly as it would with
    // the real poll; only the flag is added.
    return ::poll(fds, count, timeout_ms);
}

// A peer that answers the client's first bytes with one urgent byte, once client_waits is set,
// then waits for the client to go. An urgent byte that arrived before blocking_read waits would
// be passed over by the read it makes first (as nonblocking_read passes it over), not seen.
loopback_peer::handler urgent_handler()
{
    // Runs once per accepted connection. The flag is global, so after one connection has set it, a
    // later connection sends its urgent byte as soon as the client's first bytes arrive.
    return [](int &connection, loopback_peer &peer) {
        char buffer[256];
        // received turns true after the first bytes from the client and stays true; sent turns
        // true once the single urgent byte has gone out.
        bool received = false, sent = false;
        while (!peer.stopping()) {
            // All three conditions must hold: bytes have come in, nothing has been sent yet, and
            // the client waits. The continue skips this turn's wait, so the loop checks again at
            // once, whether the send worked or not.
            if (received && !sent && client_waits) {
                // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE in the
                // test process. If send does not return 1, sent stays false and the next turn
                // tries again.
                sent = send(connection, "!", 1, MSG_OOB | MSG_NOSIGNAL) == 1;
                continue;
            }
            // The 20 bound keeps the loop turning even without socket events, because client_waits
            // is not a socket event and stopping() must also be seen. A hangup or error wakes it
            // just like readable data.
            if (!(peer.wait_for(connection, POLLIN, 20) & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // MSG_DONTWAIT keeps a wake on POLLHUP or POLLERR with nothing queued from blocking
            // this thread.
            ssize_t n = recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
            // Ends the handler on end of stream or on a failed recv. A would-block result only
            // loops.
            if (n <= 0 && errno != EAGAIN)
                return;
            received = received || n > 0;
        }
    };
}

// Polls the client's own descriptor with a zero timeout, over and over through wait_until, until
// POLLPRI shows that the urgent byte is pending. The socket object's calls are not used, so
// nothing is read and nothing is closed.
bool urgent_data_arrived(int fd)
{
    return test_util::wait_until(
        [&] {
            pollfd p = {fd, POLLPRI, 0};
            return poll(&p, 1, 0) == 1 && (p.revents & POLLPRI);
        },
        5);
}

} // namespace

// ---- life and the SSL switch -----------------------------------------------------------------

TEST_F(TcpSocket, NewSocketAndItsDestructor)
{
    {
        // A fresh object has no SSL handle, SSL off, no descriptor, the unconnected state and both
        // error records cleared.
        tavi_tcp_socket s;
        EXPECT_EQ(s.ssl, nullptr);
        EXPECT_EQ(s.ssl_enabled, 0);
        EXPECT_EQ(s.socket.descriptor, -1);
        EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
        EXPECT_EQ(s.last_read_error, 0);
        EXPECT_EQ(s.last_write_error, 0);
    }
    // One echo peer serves all three connections in this test.
    loopback_peer peer(test_util::echo_handler());
    test_util::log_capture log;
    {
        tavi_tcp_socket s;
        ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
        // Closing before the object goes out of scope keeps the destructor quiet, as the empty log
        // below shows.
        s.close();
    }
    EXPECT_EQ(log.text(), "");

    int fd = -1;
    {
        tavi_tcp_socket s;
        ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
        // The number is kept so the test can check, after the destructor has run, that the
        // descriptor was released.
        fd = s.socket.descriptor;
        ASSERT_TRUE(is_open(fd));
    }
    // The destructor of a still-connected object reports exactly this one line, and the descriptor
    // is closed all the same.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"Error in ~tavi_tcp_socket(), socket not "
                                                    "closed."});
    EXPECT_FALSE(is_open(fd));

    // Category 2 carries it.
    log.clear();
    // With this category masked, the same destructor path reports nothing but still closes the
    // descriptor.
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
    // Enabling SSL a second time reports under this name, as the text stands, while still
    // returning 1.
    const std::string twice = "Error in tavi_server_socket_writeable::make_ssl_capable(), socket "
                              "already SSL enabled.";
    const std::string enable_refused =
        "Error in tavi_tcp_socket::enable_ssl(), socket not in unconnected state.";
    const std::string disable_refused =
        "Error in tavi_tcp_socket::disable_ssl(), socket not in unconnected state.";
    test_util::log_capture log;
    tavi_tcp_socket s;
    // While unconnected, the first enable succeeds without a report.
    EXPECT_EQ(s.enable_ssl(), 1);
    EXPECT_EQ(s.ssl_enabled, 1);
    EXPECT_EQ(log.text(), "");
    // A repeated enable is not refused: it returns 1 and keeps the flag on. Only the report marks
    // it.
    EXPECT_EQ(s.enable_ssl(), 1);
    EXPECT_EQ(s.ssl_enabled, 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{twice});
    // Disabling works in either direction while unconnected, repeated or not.
    EXPECT_EQ(s.disable_ssl(), 1);
    EXPECT_EQ(s.ssl_enabled, 0);
    EXPECT_EQ(s.disable_ssl(), 1);

    loopback_peer peer(test_util::echo_handler());
    // The connect happens with SSL off, so this is a plain connection.
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    log.clear();
    // Once connected, enable is refused with 0 and the flag is left as it was.
    EXPECT_EQ(s.enable_ssl(), 0);
    ASSERT_EQ(s.ssl_enabled, 0);
    s.ssl_enabled = 1; // as if switched on before this connection
    // Disable is refused the same way, so the flag set by hand stays 1; the switch depends on the
    // state, not on the flag.
    EXPECT_EQ(s.disable_ssl(), 0);
    EXPECT_EQ(s.ssl_enabled, 1);
    // The two refusals report in call order: enable first, then disable.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{enable_refused, disable_refused}));
    // Neither refusal touches the connection.
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);

    // All three in category 2.
    log.clear();
    // With the runtime category masked, both refusals are silent and the enable after close
    // succeeds, so the log ends empty.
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
    // Both fields are set to values the call must ignore: the family becomes AF_INET and the port
    // comes from the separate argument, as the three peer_address checks below show.
    given.sin_family = AF_UNIX;
    given.sin_port = htons(1);
    ASSERT_EQ(s.blocking_connect(given, peer.port(), 5000), 1);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);
    EXPECT_EQ(s.get_state(), TCP_STATE_CONNECTED);
    EXPECT_EQ(s.peer_address.v4.sin_family, AF_INET);
    EXPECT_EQ(s.peer_address.v4.sin_port, htons(uint16_t(peer.port())));
    EXPECT_EQ(s.peer_address.v4.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(s.ssl, nullptr);

    // 300000 bytes is far more than one read or write normally moves, so write_all and read_bytes
    // must loop over partial transfers.
    const std::string data = pattern(300000);
    ASSERT_TRUE(write_all(s, data));
    EXPECT_EQ(read_bytes(s, data.size()), data);
    // The peer's own record must match too, so the bytes arrived in order and whole, not only
    // echoed.
    EXPECT_EQ(peer.received(), data);

    // Nothing there now: 0, and the would-block recorded.
    char buffer[64];
    // An empty receive queue gives 0 rather than -1, and the would-block is recorded for the
    // caller to tell apart from other zeros.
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
    // A connect on a connected object is refused with -1 and NETERR_IS_CONNECTED. The later checks
    // show the descriptor and the state are left unchanged.
    EXPECT_EQ(s.start_nonblocking_connect(peer.address(), peer.port()), -1);
    EXPECT_EQ(s.last_write_error, NETERR_IS_CONNECTED);
    // check_connect on a connected object is refused the same way.
    EXPECT_EQ(s.check_connect(), -1);
    EXPECT_EQ(s.last_write_error, NETERR_IS_CONNECTED);
    EXPECT_EQ(s.blocking_connect(peer.address(), peer.port(), 1000), -1);
    EXPECT_EQ(s.socket.descriptor, fd);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);
    // The refused calls left the connection working.
    ASSERT_TRUE(write_all(s, "still here"));
    EXPECT_EQ(read_bytes(s, 10), "still here");

    // close resets the state and the descriptor field and releases the descriptor.
    s.close();
    EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
    EXPECT_EQ(s.socket.descriptor, -1);
    EXPECT_FALSE(is_open(fd));
    // A second close on the already unconnected object is called here to show it is accepted.
    s.close();

    // Unconnected: -1 with "is not connected", before any look at the arguments.
    struct {
        // A label for failure messages, the call itself, and a pointer to the error field that the
        // call should record.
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
    // The "0" cases pass arguments that return 0 while connected, so -1 here shows the state is
    // checked before the arguments.
    for (const auto &c : cases) {
        // Both records are cleared first, so each case shows only what its own call wrote.
        s.last_read_error = s.last_write_error = 0;
        EXPECT_EQ(c.run(), -1) << c.call;
        EXPECT_EQ(s.*c.field, NETERR_NOT_CONNECTED) << c.call;
        EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED) << c.call;
    }
    EXPECT_EQ(s.get_state(), TCP_STATE_UNCONNECTED);
}

// A nonblocking start on loopback may already be complete inside the kernel, yet the object still
// reports CONNECTING until it is checked.
TEST_F(TcpSocket, EchoThroughTheNonblockingCalls)
{
    loopback_peer peer(test_util::echo_handler());
    tavi_tcp_socket s;
    ASSERT_EQ(s.start_nonblocking_connect(peer.address(), peer.port()), 0);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTING);
    // The start records the in-progress condition as its write error while returning 0.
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
    // Reads and writes during the connect fail with NETERR_NOT_CONNECTED but do not abandon it:
    // the descriptor is still the same afterwards.
    EXPECT_EQ(s.nonblocking_write("x", 1), -1);
    EXPECT_EQ(s.last_write_error, NETERR_NOT_CONNECTED);
    EXPECT_EQ(s.nonblocking_read(buffer, 1), -1);
    EXPECT_EQ(s.last_read_error, NETERR_NOT_CONNECTED);
    EXPECT_EQ(s.socket.descriptor, fd);

    // get_state moves the connect on.
    ASSERT_TRUE(test_util::wait_until([&] { return s.get_state() != TCP_STATE_CONNECTING; }, 5));
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);

    const std::string data = "through the non-blocking calls";
    // A message this small fits the send buffer, so one nonblocking write takes all of it.
    EXPECT_EQ(s.nonblocking_write(data.data(), int(data.size())), int(data.size()));
    std::string got;
    double until = now_seconds() + 5;
    // Collects echoed bytes until the whole message is back or the 5-second deadline passes.
    while (got.size() < data.size() && now_seconds() < until) {
        int n = s.nonblocking_read(buffer, sizeof buffer);
        // A negative result here would mean the connection ended before the echo came back.
        ASSERT_GE(n, 0);
        got.append(buffer, size_t(n));
        // A 0 means nothing has arrived yet, so the loop waits briefly on the descriptor instead
        // of spinning.
        if (n == 0)
            (void)s.socket.wait(0, 50);
    }
    EXPECT_EQ(got, data);
    s.close();

    // check_connect drives a connect just as well.
    ASSERT_EQ(s.start_nonblocking_connect(peer.address(), peer.port()), 0);
    // A result of 1 is the connected outcome, the same value the steps table below expects in its
    // "then" field.
    EXPECT_EQ(drive_connect(s), 1);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);
    s.close();
}

TEST_F(TcpSocket, ClosedPortIsRefused)
{
    // Nothing listens on this port, so the kernel answers the connect with a refusal.
    sockaddr_in closed = ipv4("127.0.0.1");
    int port = test_util::closed_loopback_port();
    tavi_tcp_socket s;

    // A refused blocking connect returns -1, records NETERR_REFUSED and releases the descriptor.
    EXPECT_EQ(s.blocking_connect(closed, port, 5000), -1);
    EXPECT_EQ(s.last_write_error, NETERR_REFUSED);
    EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
    EXPECT_EQ(s.socket.descriptor, -1);

    // The record is cleared, so the refusal seen next comes from the nonblocking path alone.
    s.last_write_error = 0;
    ASSERT_EQ(s.start_nonblocking_connect(closed, port), 0);
    // On loopback the start still returns 0; the refusal shows up only when the connect is driven
    // to its end.
    EXPECT_EQ(drive_connect(s), -1);
    EXPECT_EQ(s.last_write_error, NETERR_REFUSED);
    EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
    EXPECT_EQ(s.socket.descriptor, -1);

    // Refused at once by the connect call itself.
    {
        // The injected failures last only for this block, and the later tests start with the real
        // calls.
        socket_faults faults;
        faults.fail(socket_call::connect, 1, ECONNREFUSED);
        // Unlike blocking_connect, the nonblocking start returns the error code itself when
        // connect fails at once.
        EXPECT_EQ(s.start_nonblocking_connect(closed, port), NETERR_REFUSED);
        EXPECT_EQ(s.last_write_error, NETERR_REFUSED);
        EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
        EXPECT_EQ(s.socket.descriptor, -1);
        faults.fail(socket_call::connect, 1, ECONNREFUSED);
        EXPECT_EQ(s.blocking_connect(closed, port, 5000), -1);
        EXPECT_EQ(s.last_write_error, NETERR_REFUSED);
        EXPECT_EQ(s.socket.descriptor, -1);
        // An immediate refusal ends both calls before any wait, so poll is not called.
        EXPECT_EQ(faults.calls(socket_call::poll), 0);
    }
}

TEST_F(TcpSocket, PeerThatClosesEndsTheConnectionInOrder)
{
    // This peer sends "goodbye" and then closes its end.
    loopback_peer peer(test_util::closing_handler("goodbye"));
    tavi_tcp_socket s;
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    EXPECT_EQ(read_bytes(s, 7), "goodbye");
    char buffer[16];
    int result = 0;
    // With no data and a timeout, blocking_read returns 0, so the loop keeps calling it until the
    // orderly end shows up as nonzero.
    ASSERT_TRUE(test_util::wait_until(
        [&] { return (result = s.blocking_read(buffer, sizeof buffer, 100)) != 0; }, 5));
    // An orderly close gives -1 with last_read_error 0, and that 0 is what tells it apart from a
    // reset. The object closes itself.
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
            // Positive results are kept and the loop stops at the first negative one, so the
            // greeting comes back whole before the end is reported.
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
    // This peer resets the connection instead of closing it in order.
    loopback_peer peer(test_util::resetting_handler());
    tavi_tcp_socket s;
    char buffer[16];

    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    // The write is accepted locally before any reset comes back, so it succeeds in full.
    ASSERT_EQ(s.blocking_write("hello?", 6, 5000), 6);
    // The reset arrives during the read: -1, NETERR_CONNECTION_RESET, and the object closes its
    // descriptor.
    EXPECT_EQ(s.blocking_read(buffer, sizeof buffer, 5000), -1);
    EXPECT_EQ(s.last_read_error, NETERR_CONNECTION_RESET);
    EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
    EXPECT_EQ(s.socket.descriptor, -1);

    // A write after the reset has arrived.
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    ASSERT_EQ(s.blocking_write("hello?", 6, 5000), 6);
    int fd = s.socket.descriptor;
    // Waits, on the raw descriptor, until the reset shows as POLLERR or POLLHUP. Otherwise the
    // next write could be queued before the reset arrives and succeed.
    ASSERT_TRUE(test_util::wait_until(
        [&] {
            pollfd p = {fd, POLLIN, 0};
            return poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP));
        },
        5));
    // Once the reset is pending, the write fails, records it and closes the socket.
    EXPECT_EQ(s.blocking_write("data", 4, 5000), -1);
    EXPECT_EQ(s.last_write_error, NETERR_CONNECTION_RESET);
    EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
    EXPECT_EQ(s.socket.descriptor, -1);
}

TEST_F(TcpSocket, PeerThatNeverReads)
{
    // This peer accepts but does not read, so the client's send buffer and the peer's receive
    // buffer fill.
    loopback_peer peer(test_util::silent_handler());
    tavi_tcp_socket s;
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    const std::string block(65536, 'w');
    long long written = 0;
    int result = 0;
    // The 10000 cap bounds the loop in case the buffers turn out larger than expected. A full send
    // buffer ends it with 0.
    for (int i = 0; i < 10000; i++) {
        result = s.nonblocking_write(block.data(), int(block.size()));
        if (result <= 0)
            break;
        written += result;
    }
    // A result of 0 (not -1) with a would-block record means the buffer is full, not that the
    // connection failed.
    ASSERT_EQ(result, 0) << "written " << written;
    EXPECT_GT(written, 0);
    EXPECT_EQ(s.last_write_error, NETERR_WOULD_BLOCK);

    // The buffers are full: the blocking write times out with 0 and the connection stays.
    EXPECT_EQ(s.blocking_write(block.data(), int(block.size()), 100), 0);
    EXPECT_EQ(s.blocking_write(block.data(), int(block.size()), 0), 0);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);
    // The timeouts leave the object connected and the descriptor open.
    EXPECT_TRUE(is_open(s.socket.descriptor));
    s.close();
}

TEST_F(TcpSocket, BlockingReadWaitsAsItIsTold)
{
    loopback_peer peer(test_util::echo_handler());
    tavi_tcp_socket s;
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    char buffer[16];
    // With nothing sent, both a zero and a short timeout give 0 and leave the connection up.
    EXPECT_EQ(s.blocking_read(buffer, sizeof buffer, 0), 0);
    EXPECT_EQ(s.blocking_read(buffer, sizeof buffer, 50), 0);
    EXPECT_EQ(s.state, TCP_STATE_CONNECTED);

    // Without limit: the echo comes when it comes.
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(s.nonblocking_write("late", 4), 4);
    });
    // A timeout of -1 means no limit: the read returns only when the echo comes.
    int n = s.blocking_read(buffer, sizeof buffer, -1);
    later.join();
    // Negative results are clamped to 0, so a failed read compares as an empty string instead of
    // building a string with a bad length.
    EXPECT_EQ(std::string(buffer, size_t(std::max(n, 0))), "late");
    s.close();
}

TEST_F(TcpSocket, UrgentDataIsTheExceptionCondition)
{
    // The flag is global and shared with the handler, so it is cleared before the peer starts.
    client_waits = false;
    loopback_peer peer(urgent_handler());
    tavi_tcp_socket s;
    char buffer[16];

    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    // "go" gives the handler its first bytes; from then on it holds the urgent byte until the
    // client waits.
    ASSERT_EQ(s.blocking_write("go", 2, 5000), 2);
    {
        socket_faults faults;
        // Only poll is replaced, so the flag is set exactly when blocking_read reaches its wait.
        // The urgent byte then arrives during that wait, not before the read it makes first.
        faults.inner().poll = wait_then_poll;
        // The socket code treats urgent data seen during the wait as a failure of the connection:
        // -1, a reset recorded, and the descriptor closed.
        EXPECT_EQ(s.blocking_read(buffer, sizeof buffer, 5000), -1);
    }
    // This confirms the byte was sent in answer to the wait, so the -1 came from urgent data.
    EXPECT_TRUE(client_waits);
    EXPECT_EQ(s.last_read_error, NETERR_CONNECTION_RESET);
    EXPECT_EQ(s.socket.descriptor, -1);

    // client_waits is still true, so this connection's peer sends its urgent byte right after
    // "go".
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    ASSERT_EQ(s.blocking_write("go", 2, 5000), 2);
    // The write below starts only once the urgent byte is pending, so its wait sees the condition.
    ASSERT_TRUE(urgent_data_arrived(s.socket.descriptor));
    // Urgent data seen during the write's wait also ends the connection with a recorded reset.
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
    // These receive SO_TYPE below; the length must start at the size of the buffer.
    int type = 0;
    socklen_t length = sizeof type;
    // The connect still succeeds; it reports the leftover descriptor and replaces it.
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
    // Descriptors at or above 1500 need the soft limit raised above that. If the hard limit is too
    // low, the test skips.
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const int high = 1500;
    if (limit.rlim_cur <= rlim_t(high)) {
        if (limit.rlim_max <= rlim_t(high))
            GTEST_SKIP() << "descriptor limit " << limit.rlim_max << " too low for the test";
        limit.rlim_cur = limit.rlim_max;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    loopback_peer peer(test_util::echo_handler());
    // The faults object stays alive for the whole test, so every socket created below goes through
    // the replacement.
    socket_faults faults;
    // Every new socket lands above the select() limit.
    faults.inner().socket = [](int family, int type, int protocol) {
        // The real socket call runs first; its failure is passed on unchanged.
        int low = ::socket(family, type, protocol);
        if (low < 0)
            return low;
        // F_DUPFD_CLOEXEC gives the lowest free descriptor at or above 1500, with close-on-exec
        // set, and the original is closed. If the move fails, -1 is returned as a failed socket
        // call.
        int moved = fcntl(low, F_DUPFD_CLOEXEC, 1500);
        ::close(low);
        return moved;
    };
    tavi_tcp_socket s;
    ASSERT_EQ(s.blocking_connect(peer.address(), peer.port(), 5000), 1);
    // The descriptor lies above FD_SETSIZE, where an fd_set cannot hold it; data moving through it
    // shows the waits work at this number.
    EXPECT_GE(s.socket.descriptor, FD_SETSIZE);
    const std::string data = pattern(100000);
    ASSERT_TRUE(write_all(s, data));
    EXPECT_EQ(read_bytes(s, data.size()), data);
    char buffer[8];
    // A timed wait with no data returns 0 at this high descriptor too.
    EXPECT_EQ(s.blocking_read(buffer, sizeof buffer, 20), 0);
    s.close();

    // The nonblocking start and the driven check are covered at the high number too.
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
    // The lambda runs in a child process, and its returned string becomes result.output. The
    // network namespace and routes exist only in that child; 60 bounds how long it may run.
    test_util::forked_result result = test_util::run_forked(
        [] {
            // The child is killed if the test process dies, so no child lingers in its namespace.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The new network namespace makes the ip commands below change only the child's
            // private network.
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
                // A failed setup command returns its subcommand and stderr as output, which the
                // comparison then shows.
                if (r.status != 0)
                    return command[1] + " " + command[2] + ": " + r.err;
            }
            std::string out;
            for (const char *to : {"10.77.0.2", "10.78.0.1", "10.78.0.2", "10.79.0.1"}) {
                tavi_tcp_socket s;
                int r = s.blocking_connect(ipv4(to), 80, 300);
                // Each line records the result, the error record, the state and the descriptor, so
                // the timeout and each routing failure leave distinct traces.
                out += std::string(to) + " " + std::to_string(r) + " " +
                       std::to_string(s.last_write_error) + " " + std::to_string(s.state) + " " +
                       std::to_string(s.socket.descriptor) + "\n";
            }
            // The pending connect seen through check_connect: still pending, then closed.
            tavi_tcp_socket s;
            // A start toward the address that swallows packets stays pending, so check_connect can
            // be watched before any answer.
            int started = s.start_nonblocking_connect(ipv4("10.77.0.2"), 80);
            int checked = s.check_connect();
            // After 50 ms the connect is still pending, so the second check returns the same 0.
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
    // The expected text holds the raw numbers of the error and state constants, so renumbering
    // those constants changes it.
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
        // Label for failure messages.
        const char *what;
        // Sets up the injected failures for this step.
        std::function<void(socket_faults &)> plan;
        bool blocking; // blocking_connect, else start_nonblocking_connect
        // The call's return value. When connect or set_nonblocking fails, the nonblocking start
        // returns the error code itself (for example NETERR_NO_MEMORY or
        // NETERR_NETWORK_UNREACHABLE), while blocking_connect returns -1.
        int result;
        int last_write_error;
        int state;
        // Report lines expected in the log, in order.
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
    // Each step gets its own log and socket, so reports and state do not carry over.
    for (const auto &k : steps) {
        test_util::log_capture log;
        tavi_tcp_socket s;
        {
            // Faults are active only for the connect itself; drive_connect and the echo check
            // below use the real calls.
            socket_faults faults;
            k.plan(faults);
            int r = k.blocking ? s.blocking_connect(to, port, 5000)
                               : s.start_nonblocking_connect(to, port);
            EXPECT_EQ(r, k.result) << k.what;
            EXPECT_EQ(s.last_write_error, k.last_write_error) << k.what;
            EXPECT_EQ(s.state, k.state) << k.what;
            // The descriptor is closed exactly when the step ends unconnected.
            EXPECT_EQ(s.socket.descriptor == -1, k.state == TCP_STATE_UNCONNECTED) << k.what;
            EXPECT_EQ(log.lines(), k.reports) << k.what;
        }
        // For "connect would block" the connect never started, so driving it ends in -1 with
        // NETERR_NOT_CONNECTED and a closed descriptor.
        if (k.then != 0) {
            EXPECT_EQ(drive_connect(s), k.then) << k.what;
            if (k.then < 0) {
                EXPECT_EQ(s.last_write_error, NETERR_NOT_CONNECTED) << k.what;
                EXPECT_EQ(s.socket.descriptor, -1) << k.what;
            }
        }
        // A step that reached the connected state, such as an interrupted connect, must carry real
        // data both ways.
        if (s.state == TCP_STATE_CONNECTED) {
            EXPECT_TRUE(write_all(s, k.what)) << k.what;
            EXPECT_EQ(read_bytes(s, strlen(k.what)), k.what);
        }
        s.close();
    }

    // The socket failure is in category 1.
    test_util::log_capture log;
    // Masking the resource category silences the "unable to create new socket" report, while the
    // call still returns -1.
    report_error_set_mask(REPORT_RESOURCE);
    tavi_tcp_socket s;
    socket_faults faults;
    faults.fail(socket_call::socket, 1, EMFILE);
    EXPECT_EQ(s.start_nonblocking_connect(to, port), -1);
    EXPECT_EQ(log.text(), "");
}

TEST_F(TcpSocket, CheckConnectFailuresThroughTheCallTable)
{
    // Each case starts a real connect to this peer, then injects into the check that follows.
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
        // The start happens before the faults object exists, so it is real and leaves the object
        // CONNECTING.
        ASSERT_EQ(s.start_nonblocking_connect(peer.address(), peer.port()), 0);
        {
            socket_faults faults;
            c.plan(faults);
            // An interrupted wait leaves the connect pending with 0. A failed wait, or urgent data
            // reported beside POLLOUT, ends it with -1 and a closed descriptor.
            EXPECT_EQ(s.check_connect(), c.result) << c.what;
            EXPECT_EQ(s.last_write_error, c.last_write_error) << c.what;
            EXPECT_EQ(s.state, c.state) << c.what;
            EXPECT_EQ(s.socket.descriptor == -1, c.state == TCP_STATE_UNCONNECTED) << c.what;
        }
        // Only the interrupted case is still pending, and driving it on must reach the connected
        // state.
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
        // The read or write to make, with the faults in place.
        std::function<int(tavi_tcp_socket &)> call;
        int result;
        // The error field the call should have written, and the value it should hold.
        int tavi_tcp_socket::*field;
        int recorded;
        // Whether the connection must survive the failure and still echo.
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
        // Both records are cleared after the connect, so only the faulted call can write them.
        s.last_read_error = s.last_write_error = 0;
        {
            socket_faults faults;
            c.plan(faults);
            // The faults object ends with this block, so the echo check below uses the real calls.
            EXPECT_EQ(c.call(s), c.result) << c.what;
        }
        // An interrupted wait records 0, while a restarted read records NETERR_WOULD_BLOCK; both
        // return 0 and keep the connection.
        EXPECT_EQ(s.*c.field, c.recorded) << c.what;
        if (c.still_connected) {
            EXPECT_EQ(s.state, TCP_STATE_CONNECTED) << c.what;
            // Nothing was lost: the connection still echoes.
            EXPECT_TRUE(write_all(s, "after")) << c.what;
            EXPECT_EQ(read_bytes(s, 5), "after") << c.what;
            s.close();
        } else {
            EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED) << c.what;
            // Failures that end the connection also release the descriptor.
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
    // A null pointer is rejected with 0.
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
    // The counter proves that literals resolve without calling getaddrinfo.
    socket_faults faults;
    for (const auto &c : cases) {
        sockaddr_in at;
        // Filling with 0x5a makes any byte the call changes detectable. The port is set to a known
        // value to show it is kept.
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
        // The padding bytes keep their 0x5a fill, so only the family and the address were written.
        EXPECT_EQ(memcmp(at.sin_zero, before.sin_zero, sizeof at.sin_zero), 0);
    }
    EXPECT_EQ(faults.calls(socket_call::getaddrinfo), 0);
}

// Name lookups inside a private network namespace: nothing can leave the machine, and a name
// under the reserved .invalid domain fails fast.
TEST_F(TcpSocket, NamesResolveThroughTheSystemResolver)
{
    // The lookups run in a child with its own network namespace, so no query can leave the
    // machine.
    test_util::forked_result result = test_util::run_forked(
        [] {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (unshare(CLONE_NEWNET) != 0)
                return std::string("unshare: ") + strerror(errno);
            // Loopback is brought up, because the namespace starts with lo down.
            if (test_util::run({"ip", "link", "set", "lo", "up"}).status != 0)
                return std::string("lo not up");
            std::string out;
            // Counts getaddrinfo calls and lets the next one be made to fail.
            socket_faults faults;
            auto attempt = [&](const char *host) {
                sockaddr_in at;
                // The whole structure is filled and compared, so a failed lookup can be shown to
                // have written nothing.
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
            // The next lookup fails with EAI_AGAIN, so even a name that resolved a moment before
            // now returns 0 with the structure untouched.
            faults.fail(socket_call::getaddrinfo, 1, 0, EAI_AGAIN);
            attempt("localhost");
            // A null host returns 0 without any lookup: the count of 3 is the first localhost, the
            // .invalid name and the failed localhost.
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

// ---- both families ---------------------------------------------------------------------------

namespace {

// "<count>: <address>:<port> ..." of what resolve_host_addresses filled, sorted (the resolver
// picks the order), or "0 untouched" / "0 changed".
std::string resolved(const char *host, int capacity)
{
    // Four slots, filled with 0x5a, so both writes within the count and writes past it are
    // visible.
    net_address at[4];
    memset(at, 0x5a, sizeof at);
    net_address before[4];
    memcpy(before, at, sizeof at);
    int count = tavi_tcp_socket::resolve_host_addresses(host, at, capacity);
    // With a count of 0, any changed byte is reported as "0 changed".
    if (count == 0)
        return memcmp(at, before, sizeof at) == 0 ? "0 untouched" : "0 changed";
    std::vector<std::string> texts;
    for (int i = 0; i < count; i++) {
        char text[net_address_text_size];
        net_address_text(at[i], text, sizeof text);
        texts.push_back(std::string(text) + ":" + std::to_string(net_address_port(at[i])));
    }
    // The resolver chooses the order of the results, so they are sorted before comparing.
    std::sort(texts.begin(), texts.end());
    std::string out = std::to_string(count) + ":";
    for (const std::string &t : texts)
        out += " " + t;
    // Nothing is written past the count.
    if (count < 4 && memcmp(&at[count], &before[count], sizeof at[0] * size_t(4 - count)) != 0)
        out += " (written past the count)";
    return out;
}

} // namespace

// Addresses of both families, from literals and through the system resolver (a hosts file in
// a private namespace), each once, ports 0.
TEST_F(TcpSocket, HostsResolveToTheAddressesOfBothFamilies)
{
    struct {
        const char *host;
        int capacity;
        const char *expected;
    } cases[] = {
        {"10.20.30.40", 4, "1: 10.20.30.40:0"},
        {"010.001.100.255", 4, "1: 10.1.100.255:0"},
        {"::1", 4, "1: ::1:0"},
        {"2001:db8::5", 4, "1: 2001:db8::5:0"},
        {"dual.example", 4, "2: 127.0.0.1:0 fd00::2:0"}, // listed three times, kept twice
        {"six.example", 4, "1: ::1:0"},
        {"four.example", 4, "1: 127.0.0.2:0"},
        {"no-such-host.invalid", 4, "0 untouched"},
        {"::1", 0, "0 untouched"},
        {"dual.example", 0, "0 untouched"},
        {nullptr, 4, "0 untouched"},
    };
    test_util::forked_result result = test_util::run_forked(
        [&] {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The hosts entries exist only inside the child's private network, so each lookup runs
            // there.
            std::string error = test_util::enter_private_network();
            if (error.empty())
                error = test_util::map_names({{"127.0.0.1", "dual.example"},
                                              {"fd00::2", "dual.example"},
                                              {"127.0.0.1", "dual.example"},
                                              {"::1", "six.example"},
                                              {"127.0.0.2", "four.example"}});
            if (!error.empty())
                return error;
            std::string out;
            // A capacity of 0 and a null host both give 0 and leave the slots untouched.
            for (const auto &c : cases)
                out += std::string(c.host ? c.host : "(null)") + " " + std::to_string(c.capacity) +
                       " " + resolved(c.host, c.capacity) + "\n";
            // Capacity 1 takes one of the two.
            std::string one = resolved("dual.example", 1);
            out += "dual.example 1 " +
                   std::string(one == "1: 127.0.0.1:0" || one == "1: fd00::2:0" ? "one" : one) +
                   "\n";
            return out;
        },
        60);
    ASSERT_EQ(result.status, 0);
    // The expected text is built from the same table the child printed, so the two are compared
    // case by case.
    std::string expected;
    for (const auto &c : cases)
        expected += std::string(c.host ? c.host : "(null)") + " " + std::to_string(c.capacity) +
                    " " + c.expected + "\n";
    expected += "dual.example 1 one\n";
    EXPECT_EQ(result.output, expected);
}

// An IPv6 connection, and one taken over from another socket (as a race of attempts hands its
// winner on), on ::1 inside a private network namespace.
TEST_F(TcpSocket, ConnectsOverIpv6AndHandsAConnectionOn)
{
    test_util::forked_result result = test_util::run_forked(
        [] {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::string error = test_util::enter_private_network();
            if (!error.empty())
                return error;
            // The namespace is new, so [::1]:8080 is free for this listener.
            int listener = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
            net_address at{};
            at.v6.sin6_family = AF_INET6;
            at.v6.sin6_addr = in6addr_loopback;
            at.v6.sin6_port = htons(8080);
            if (bind(listener, &at.any, sizeof at.v6) != 0 || listen(listener, 8) != 0)
                return std::string("listen on [::1]:8080: ") + strerror(errno);
            std::string out;
            // Records the result, the error record (only after a failure), the state and whether a
            // descriptor is open.
            auto note = [&](const char *what, int r, const tavi_tcp_socket &s) {
                // The error recorded matters after a failure only.
                out += std::string(what) + " " + std::to_string(r) + " " +
                       std::to_string(r < 0 ? s.last_write_error : 0) + " " +
                       std::to_string(s.state) + " " +
                       (s.socket.descriptor == -1 ? "closed" : "open") + "\n";
            };
            tavi_tcp_socket a;
            // The port given replaces the address's own.
            net_address to = at;
            // The port in the address is set to 1 to show that the separate port argument, 8080,
            // is the one used.
            to.v6.sin6_port = htons(1);
            note("connect", a.blocking_connect(to, 8080, 5000), a);
            // peer_address must equal the listener's address, including port 8080.
            out += std::string("peer ") +
                   (net_address_equal(a.peer_address, at) ? "[::1]:8080" : "other") + "\n";
            net_address unix_family{};
            unix_family.any.sa_family = AF_UNIX;
            tavi_tcp_socket b;
            // An AF_UNIX address is refused with -1 and NETERR_BAD_ARGUMENT, and b stays
            // unconnected with no descriptor.
            note("other family", b.start_nonblocking_connect(unix_family, 8080), b);
            // take_connection moves a's open connection into b: b becomes connected and a is left
            // unconnected and closed.
            note("take", b.take_connection(a, 5000), b);
            note("taken from", 0, a);
            // The peer address moves with the connection.
            out += std::string("peer moved ") +
                   (net_address_equal(b.peer_address, at) ? "yes" : "no") + "\n";
            tavi_tcp_socket c;
            // Taking from an object that is not connected fails with NETERR_NOT_CONNECTED and
            // leaves c as it was.
            note("take from unconnected", c.take_connection(a, 5000), c);
            // An object cannot take from itself; c is unconnected, so this fails the same way.
            note("take into itself", c.take_connection(c, 5000), c);
            // b is already connected, so the take is refused with NETERR_IS_CONNECTED and b keeps
            // its connection.
            note("take into connected", b.take_connection(a, 5000), b);
            // Only a's connect reached the listener, so the accepted socket is the far end of the
            // connection b now holds.
            int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            // Bytes written through b arrive on the accepted socket, so b really took over a's
            // connection.
            int sent = b.blocking_write("six", 3, 5000);
            char buffer[8] = {};
            ssize_t got = recv(served, buffer, sizeof buffer, 0);
            out += "sent " + std::to_string(sent) + " got " +
                   std::string(buffer, size_t(std::max<ssize_t>(got, 0))) + "\n";
            b.close();
            close(served);
            close(listener);
            return out;
        },
        60);
    ASSERT_EQ(result.status, 0);
    const std::string connected = std::to_string(TCP_STATE_CONNECTED);
    const std::string unconnected = std::to_string(TCP_STATE_UNCONNECTED);
    // The constants are written out by name, so the expected text follows their values.
    EXPECT_EQ(result.output,
              "connect 1 0 " + connected + " open\n" + "peer [::1]:8080\n" + "other family -1 " +
                  std::to_string(NETERR_BAD_ARGUMENT) + " " + unconnected + " closed\n" +
                  "take 1 0 " + connected + " open\n" + "taken from 0 0 " + unconnected +
                  " closed\n" + "peer moved yes\n" + "take from unconnected -1 " +
                  std::to_string(NETERR_NOT_CONNECTED) + " " + unconnected + " closed\n" +
                  "take into itself -1 " + std::to_string(NETERR_NOT_CONNECTED) + " " +
                  unconnected + " closed\n" + "take into connected -1 " +
                  std::to_string(NETERR_IS_CONNECTED) + " " + connected + " open\n" +
                  "sent 3 got six\n");
}

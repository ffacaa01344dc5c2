// Loopback listeners and thread-run peers for the network tests.
#include "tests/common/loopback_peer.h"

#include "tests/common/test_util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_util {

namespace {

// The slice every wait in the peer is cut into, so that stop() is seen soon.
constexpr int tick_ms = 20;

bool send_all(int fd, const char *data, size_t length, const loopback_peer &peer)
{
    size_t done = 0;
    while (done < length && !peer.stopping()) {
        if (!(peer.wait_for(fd, POLLOUT, tick_ms) & (POLLOUT | POLLERR | POLLHUP)))
            continue;
        ssize_t n = send(fd, data + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return done == length;
}

} // namespace

// ---- loopback_listener -----------------------------------------------------------------------

loopback_listener::loopback_listener(int backlog)
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        listen(fd_, backlog) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&at), &length) != 0)
        return;
    port_ = ntohs(at.sin_port);
}

loopback_listener::~loopback_listener()
{
    if (fd_ >= 0)
        close(fd_);
}

sockaddr_in loopback_listener::address() const
{
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(uint16_t(port_));
    return at;
}

int loopback_listener::accept_one(int seconds)
{
    struct pollfd ready = {fd_, POLLIN, 0};
    if (poll(&ready, 1, seconds * 1000) != 1)
        return -1;
    int connection = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
        struct timeval limit = {seconds, 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    }
    return connection;
}

int closed_loopback_port()
{
    loopback_listener probe;
    return probe.port();
}

// ---- loopback_peer ---------------------------------------------------------------------------

loopback_peer::loopback_peer(handler serve, int max_connections, int seconds)
    : deadline_(now_seconds() + seconds)
{
    if (listener_.port() != 0)
        thread_ = std::thread([this, serve, max_connections] { run(serve, max_connections); });
}

loopback_peer::~loopback_peer() { stop(); }

void loopback_peer::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
}

bool loopback_peer::past_deadline() const { return now_seconds() > deadline_; }

std::string loopback_peer::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

void loopback_peer::note_received(const char *data, size_t length)
{
    std::lock_guard<std::mutex> lock(mutex_);
    received_.append(data, length);
}

int loopback_peer::wait_for(int fd, short events, int ms) const
{
    double until = now_seconds() + ms / 1000.0;
    while (!stopping()) {
        int left = int((until - now_seconds()) * 1000);
        if (left < 0)
            return 0;
        struct pollfd p = {fd, events, 0};
        int ready = poll(&p, 1, left < tick_ms ? left : tick_ms);
        if (ready > 0)
            return p.revents;
        if (ready < 0 && errno != EINTR)
            return POLLERR;
    }
    return 0;
}

void loopback_peer::run(handler serve, int max_connections)
{
    for (int served = 0; served < max_connections && !stopping();) {
        if (!(wait_for(listener_.fd(), POLLIN, tick_ms) & POLLIN))
            continue;
        int connection = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        served++;
        accepted_++;
        serve(connection, *this);
        if (connection >= 0)
            close(connection);
    }
}

// ---- handlers --------------------------------------------------------------------------------

loopback_peer::handler echo_handler()
{
    return [](int &connection, loopback_peer &peer) {
        char buffer[65536];
        while (!peer.stopping()) {
            if (!(peer.wait_for(connection, POLLIN, tick_ms) & (POLLIN | POLLERR | POLLHUP)))
                continue;
            ssize_t n = recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                continue;
            if (n <= 0)
                return;
            peer.note_received(buffer, size_t(n));
            if (!send_all(connection, buffer, size_t(n), peer))
                return;
        }
    };
}

loopback_peer::handler closing_handler(const std::string &first)
{
    return [first](int &connection, loopback_peer &peer) {
        send_all(connection, first.data(), first.size(), peer);
    };
}

loopback_peer::handler resetting_handler(const std::string &first)
{
    return [first](int &connection, loopback_peer &peer) {
        // A reset before the client has seen its connect complete would fail the connect.
        while (!peer.stopping() && !(peer.wait_for(connection, POLLIN, tick_ms) & POLLIN)) {
        }
        char buffer[4096];
        (void)recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
        send_all(connection, first.data(), first.size(), peer);
        struct linger abort_on_close = {1, 0};
        setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    };
}

loopback_peer::handler silent_handler()
{
    return [](int &, loopback_peer &peer) {
        while (!peer.stopping())
            peer.wait_for(-1, 0, tick_ms);
    };
}

} // namespace test_util

// Peers on 127.0.0.1 made by a test: a bare listening socket, and a server run by a thread of the
// test program that hands each connection to a handler (echo, close, reset, never read, ...).
// Every loop in here is bounded in count and time.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <thread>

namespace test_util {

// A listening TCP socket on 127.0.0.1 with a port chosen by the system; closed on destruction.
class loopback_listener {
public:
    explicit loopback_listener(int backlog = 8);
    ~loopback_listener();
    loopback_listener(const loopback_listener &) = delete;
    loopback_listener &operator=(const loopback_listener &) = delete;

    int fd() const { return fd_; }
    int port() const { return port_; } // 0 when the socket could not be set up
    sockaddr_in address() const;       // 127.0.0.1 and the port
    // The accepted connection, with reads and writes bounded to `seconds`, or -1.
    int accept_one(int seconds);

private:
    int fd_ = -1;
    int port_ = 0;
};

// A port on 127.0.0.1 where nothing listens (bound once by the system, then released).
int closed_loopback_port();

class loopback_peer {
public:
    // Serves one accepted connection; runs on the peer's thread and owns `connection` (the peer
    // closes it afterwards unless the handler has set it to -1). Must return soon after
    // peer.stopping() turns true.
    using handler = std::function<void(int &connection, loopback_peer &peer)>;

    // Accepts up to `max_connections`, one at a time, for at most `seconds` in all.
    explicit loopback_peer(handler serve, int max_connections = 8, int seconds = 60);
    // stop().
    ~loopback_peer();
    loopback_peer(const loopback_peer &) = delete;
    loopback_peer &operator=(const loopback_peer &) = delete;

    int port() const { return listener_.port(); }
    sockaddr_in address() const { return listener_.address(); }
    // Connections accepted so far.
    int accepted() const { return accepted_; }
    // Everything the handlers passed to note_received(), in order.
    std::string received() const;
    // Ends the accept loop and any handler, and joins the thread.
    void stop();

    // For handlers.
    bool stopping() const { return stopping_ || past_deadline(); }
    void note_received(const char *data, size_t length);
    // Waits up to `ms` (cut short by stop()) for `events` on `fd`; the poll() revents, or 0.
    int wait_for(int fd, short events, int ms) const;

private:
    void run(handler serve, int max_connections);
    bool past_deadline() const;

    loopback_listener listener_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    double deadline_;
    mutable std::mutex mutex_;
    std::string received_;
    std::thread thread_;
};

// Ready-made handlers.
// Echoes everything back until the client closes or resets.
loopback_peer::handler echo_handler();
// Sends `first` (may be empty), then closes in order.
loopback_peer::handler closing_handler(const std::string &first = "");
// Waits for the client's first bytes, sends `first` (may be empty), then resets the connection
// (SO_LINGER 0).
loopback_peer::handler resetting_handler(const std::string &first = "");
// Never reads: holds the connection, with a small receive buffer, until stopped.
loopback_peer::handler silent_handler();

} // namespace test_util

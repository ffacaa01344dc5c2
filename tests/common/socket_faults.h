// Fault injection in front of the sockets' system and OpenSSL calls (net/socket_calls.h): while
// a socket_faults lives, chosen calls fail on cue and every call is counted. One at a time.
#pragma once

#include "net/socket_calls.h"

#include <cerrno>

namespace test_util {

enum class socket_call {
    socket,
    connect,
    read,
    write,
    poll,
    fcntl,
    getaddrinfo,
    ssl_set_fd,
    ssl_connect,
    ssl_read,
    ssl_write,
    ssl_get_error,
    count
};

class socket_faults {
public:
    // Puts counting wrappers in front of the calls in use; those wrappers pass every call on
    // to the table found here, unless a planned failure takes it.
    socket_faults()
    {
        inner() = socket_calls;
        for (int i = 0; i < int(socket_call::count); i++)
            plans()[i] = plan{};
        install();
    }
    // Puts the table found at construction back.
    ~socket_faults() { socket_calls = inner(); }
    socket_faults(const socket_faults &) = delete;
    socket_faults &operator=(const socket_faults &) = delete;

    // Calls `nth` (1 = the next one) to `nth + times - 1` of `call`, counted from now, return
    // `result` with errno set to `error`, without reaching the call behind. For ssl_get_error
    // the result is the SSL error to give.
    void fail(socket_call call, int nth, int error, long result = -1, int times = 1)
    {
        plan &p = plans()[int(call)];
        p = plan{p.seen, p.seen + nth, p.seen + nth + times - 1, error, result, false, 0};
    }
    // As fail(), but the call behind is made first and only its result and errno are replaced:
    // a connect() that goes on in the background while it reports EINTR, say.
    void fail_after_call(socket_call call, int nth, int error, long result = -1, int times = 1)
    {
        fail(call, nth, error, result, times);
        plans()[int(call)].after_call = true;
    }
    // The `nth` poll() from now returns 1 at once with `revents` on its first descriptor.
    void poll_reports(int nth, short revents)
    {
        fail(socket_call::poll, nth, 0, 1);
        plans()[int(socket_call::poll)].revents = revents;
    }
    // Calls of `call` since construction, failed ones included.
    int calls(socket_call call) const { return plans()[int(call)].seen; }
    // The table the wrappers pass calls on to: a test may replace entries (a socket() that
    // moves its descriptor, say).
    static socket_call_table &inner()
    {
        static socket_call_table table;
        return table;
    }

private:
    struct plan {
        int seen = 0;
        int first = 0; // 0: no failure planned
        int last = 0;
        int error = 0;
        long result = -1;
        bool after_call = false;
        short revents = 0;
    };

    static plan *plans()
    {
        static plan all[int(socket_call::count)];
        return all;
    }

    // Counts the call and makes it (through `call_behind`) unless a planned failure takes it.
    template <class Result, class Call> static Result pass(socket_call call, Call call_behind)
    {
        plan &p = plans()[int(call)];
        int n = ++p.seen;
        if (p.first == 0 || n < p.first || n > p.last)
            return call_behind();
        if (p.after_call)
            (void)call_behind();
        errno = p.error;
        return Result(p.result);
    }

    static void install()
    {
        socket_calls.socket = [](int family, int type, int protocol) {
            return pass<int>(socket_call::socket,
                             [&] { return inner().socket(family, type, protocol); });
        };
        socket_calls.connect = [](int fd, const sockaddr *address, socklen_t length) {
            return pass<int>(socket_call::connect,
                             [&] { return inner().connect(fd, address, length); });
        };
        socket_calls.read = [](int fd, void *buffer, size_t count) {
            return pass<ssize_t>(socket_call::read,
                                 [&] { return inner().read(fd, buffer, count); });
        };
        socket_calls.write = [](int fd, const void *data, size_t count) {
            return pass<ssize_t>(socket_call::write,
                                 [&] { return inner().write(fd, data, count); });
        };
        socket_calls.poll = [](pollfd *fds, nfds_t count, int timeout_ms) {
            plan &p = plans()[int(socket_call::poll)];
            if (p.revents && p.seen + 1 == p.first && count > 0)
                fds[0].revents = p.revents;
            return pass<int>(socket_call::poll,
                             [&] { return inner().poll(fds, count, timeout_ms); });
        };
        socket_calls.fcntl = [](int fd, int command, int argument) {
            return pass<int>(socket_call::fcntl,
                             [&] { return inner().fcntl(fd, command, argument); });
        };
        socket_calls.getaddrinfo = [](const char *host, const char *service, const addrinfo *hints,
                                      addrinfo **found) {
            return pass<int>(socket_call::getaddrinfo,
                             [&] { return inner().getaddrinfo(host, service, hints, found); });
        };
        socket_calls.ssl_set_fd = [](SSL *ssl, int fd) {
            return pass<int>(socket_call::ssl_set_fd, [&] { return inner().ssl_set_fd(ssl, fd); });
        };
        socket_calls.ssl_connect = [](SSL *ssl) {
            return pass<int>(socket_call::ssl_connect, [&] { return inner().ssl_connect(ssl); });
        };
        socket_calls.ssl_read = [](SSL *ssl, void *buffer, int count) {
            return pass<int>(socket_call::ssl_read,
                             [&] { return inner().ssl_read(ssl, buffer, count); });
        };
        socket_calls.ssl_write = [](SSL *ssl, const void *data, int count) {
            return pass<int>(socket_call::ssl_write,
                             [&] { return inner().ssl_write(ssl, data, count); });
        };
        socket_calls.ssl_get_error = [](const SSL *ssl, int result) {
            return pass<int>(socket_call::ssl_get_error,
                             [&] { return inner().ssl_get_error(ssl, result); });
        };
    }
};

} // namespace test_util

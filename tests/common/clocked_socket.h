// A peer made of a script and a clock made of a counter, put in front of the sockets' calls
// (net/socket_calls.h): connects succeed at once, what is written is kept, and the script's bytes
// become readable at the times it names. A wait advances the counter instead of sleeping, so a
// test or fuzz target can play minutes of a trickling server in microseconds. One at a time.
#pragma once

#include "net/socket_calls.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace test_util {

// `bytes` become readable `after_ms` after the previous step's (the first: after the connect).
struct clocked_step {
    int64_t after_ms;
    std::string bytes;
};

class clocked_socket {
public:
    // What the peer does once the script is played: close in order, or stay silent for ever.
    enum ending { closes, stays_silent };

    clocked_socket(std::vector<clocked_step> script, ending end) : saved_(socket_calls)
    {
        state() = shared{};
        state().script = std::move(script);
        state().end = end;
        socket_calls.connect = connect;
        socket_calls.read = read;
        socket_calls.write = write;
        socket_calls.poll = poll;
    }
    ~clocked_socket() { socket_calls = saved_; }
    clocked_socket(const clocked_socket &) = delete;
    clocked_socket &operator=(const clocked_socket &) = delete;

    // The counter, in milliseconds: for tavi_http_downloader::clock.
    static int64_t now() { return state().now; }
    // A sleep of the caller: the counter moves on (for tavi_http_downloader::pace_sleep).
    static void sleep(int milliseconds) { state().now += milliseconds; }
    // Every byte written to the peer.
    const std::string &written() const { return state().written; }
    // Script bytes taken by reads.
    int64_t bytes_read() const { return state().bytes_read; }

private:
    struct shared {
        std::vector<clocked_step> script;
        ending end = closes;
        size_t step = 0;    // the step being read
        size_t offset = 0;  // bytes of it already read
        int64_t due = 0;    // when the step's bytes are readable
        int64_t now = 1000; // not 0, so that "never" and "at the start" differ
        int64_t bytes_read = 0;
        std::string written;
    };
    static shared &state()
    {
        static shared s;
        return s;
    }
    // Moves to the next step with bytes left, fixing the time it is due.
    static void settle()
    {
        shared &s = state();
        while (s.step < s.script.size() && s.offset == s.script[s.step].bytes.size()) {
            s.step++;
            s.offset = 0;
            if (s.step < s.script.size())
                s.due += s.script[s.step].after_ms;
        }
    }
    static bool played() { return state().step >= state().script.size(); }

    static int connect(int, const sockaddr *, socklen_t)
    {
        shared &s = state();
        if (!s.script.empty())
            s.due = s.now + s.script[0].after_ms;
        settle();
        return 0;
    }
    static ssize_t read(int, void *buffer, size_t count)
    {
        shared &s = state();
        settle();
        if (played()) {
            if (s.end == closes)
                return 0;
            errno = EAGAIN;
            return -1;
        }
        if (s.due > s.now) {
            errno = EAGAIN;
            return -1;
        }
        const std::string &bytes = s.script[s.step].bytes;
        size_t n = std::min(count, bytes.size() - s.offset);
        memcpy(buffer, bytes.data() + s.offset, n);
        s.offset += n;
        s.bytes_read += int64_t(n);
        settle();
        return ssize_t(n);
    }
    static ssize_t write(int, const void *data, size_t count)
    {
        state().written.append(static_cast<const char *>(data), count);
        return ssize_t(count);
    }
    // Writes are always possible; a read waits until the next step is due or the time-out has
    // passed, and the counter moves by that much.
    static int poll(pollfd *descriptors, nfds_t, int timeout_ms)
    {
        shared &s = state();
        pollfd &entry = descriptors[0];
        entry.revents = 0;
        if (entry.events & POLLOUT) {
            entry.revents = POLLOUT;
            return 1;
        }
        settle();
        bool readable_at_end = played() && s.end == closes;
        if (readable_at_end || (!played() && s.due <= s.now)) {
            entry.revents = POLLIN;
            return 1;
        }
        // A wait without limit on a peer that never sends would hang: give it an hour.
        int64_t wait = timeout_ms < 0 ? 3600000 : timeout_ms;
        if (!played() && s.due <= s.now + wait) {
            s.now = s.due;
            entry.revents = POLLIN;
            return 1;
        }
        s.now += wait;
        return 0;
    }

    socket_call_table saved_;
};

} // namespace test_util

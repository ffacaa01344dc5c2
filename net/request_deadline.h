// The time bounds of one HTTP request, so that a server or middlebox that trickles cannot hold it
// for ever: the answer's head must be in by a deadline, and every window of time must bring a
// minimum of bytes. Time is an input (milliseconds of one monotonic clock), never read here.
#pragma once

#include <cstdint>

// What check() finds.
enum request_verdict {
    REQUEST_IN_TIME = 0, // no bound passed
    REQUEST_HEAD_LATE,   // the status line and headers were not in within head_ms
    REQUEST_TOO_SLOW,    // a window ended with fewer than window_min_bytes received
};

// The bounds. The defaults hold a request whose answer never comes, or comes a byte at a time,
// to about 10 s: a launcher that cannot have its manifest starts the installed client within
// 15 s of its own start. They never cut a slow but working link: 1 KiB/s on average over 10 s is
// a twentieth of a 20 KiB/s player link, which may even stand still for 9 of the 10 seconds.
struct request_limits {
    // From the request's start (the connect included) until the head's empty line.
    int head_ms = 10000;
    // The windows follow one another from the request's start; each must bring this many bytes
    // (head and body alike), unless the answer is complete before it ends.
    int window_ms = 10000;
    int window_min_bytes = 10240;
};

class request_deadline {
public:
    // ---- create ----
    // A new request at `now_ms` under `limits`: its first window opens now.
    void start(int64_t now_ms, const request_limits &limits);

    // ---- change ----
    // The answer's head is complete: head_ms no longer applies.
    void head_received() { head_received_ = true; }
    // `bytes` arrived (counted in the window now open).
    void received(int bytes);
    // The verdict at `now_ms`. A window that has ended with enough bytes is closed and the next
    // one opened at `now_ms`; a window that ended short gives REQUEST_TOO_SLOW (and so does every
    // later check). The head's deadline is judged first.
    request_verdict check(int64_t now_ms);

    // ---- query ----
    // Milliseconds from `now_ms` until check() could next find a bound passed (0 when one is
    // passed already): the longest a wait may last.
    int64_t ms_left(int64_t now_ms) const;
    const request_limits &limits() const { return limits_; }

private:
    request_limits limits_;
    int64_t start_ms_ = 0;
    int64_t window_start_ms_ = 0;
    int64_t window_bytes_ = 0;
    bool head_received_ = false;
    bool too_slow_ = false;
};

// The head deadline and the per-window minimum of bytes of one HTTP request.
#include "net/request_deadline.h"

#include <algorithm>

void request_deadline::start(int64_t now_ms, const request_limits &limits)
{
    // Every counter is reset, so one object can serve request after request.
    limits_ = limits;
    start_ms_ = now_ms;
    window_start_ms_ = now_ms;
    window_bytes_ = 0;
    head_received_ = false;
    too_slow_ = false;
}

void request_deadline::received(int bytes)
{
    if (bytes > 0)
        window_bytes_ += bytes;
}

request_verdict request_deadline::check(int64_t now_ms)
{
    // Judged before too_slow_, so a missing head reports REQUEST_HEAD_LATE even after a window has
    // failed.
    if (!head_received_ && now_ms - start_ms_ >= limits_.head_ms)
        return REQUEST_HEAD_LATE;
    if (too_slow_)
        return REQUEST_TOO_SLOW;
    if (now_ms - window_start_ms_ < limits_.window_ms)
        return REQUEST_IN_TIME;
    // With the defaults, a window from 0 to 10000 ms that brought 9000 bytes fails for good. With
    // 10240 or more, the next window opens at now_ms, so a late check lengthens it.
    if (window_bytes_ < limits_.window_min_bytes) {
        too_slow_ = true;
        return REQUEST_TOO_SLOW;
    }
    window_start_ms_ = now_ms;
    window_bytes_ = 0;
    return REQUEST_IN_TIME;
}

int64_t request_deadline::ms_left(int64_t now_ms) const
{
    if (too_slow_)
        return 0;
    // The time left in the open window, cut to the head's deadline while the head is still
    // missing. It is negative when a check is overdue, hence the clamp.
    int64_t left = window_start_ms_ + limits_.window_ms - now_ms;
    if (!head_received_)
        left = std::min(left, start_ms_ + limits_.head_ms - now_ms);
    return std::max<int64_t>(left, 0);
}

// The request deadline as a table of steps in time: the head's deadline, the windows and their
// minimum, what a wait may last, and that a verdict once reached stays.
#include "net/request_deadline.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

enum class op { received, head, check };

struct step {
    op what;
    int64_t at_ms; // since start() (check and the ms_left that follows)
    int bytes;     // received
    request_verdict verdict;
    int64_t left_ms; // ms_left(at_ms) after the step
};

struct timeline {
    const char *name;
    request_limits limits;
    std::vector<step> steps;
};

// Two minutes of a link that brings 2 KiB every 100 ms, except in the first `still_ms` of every
// 10 seconds; judged at every step, never cut.
std::vector<step> link_at_20_KiB_per_s(int64_t still_ms)
{
    std::vector<step> steps = {{op::head, 0, 0, REQUEST_IN_TIME, 10000}};
    for (int64_t t = 0; t <= 120000; t += 100) {
        if (t % 10000 >= still_ms)
            steps.push_back({op::received, t, 2048, REQUEST_IN_TIME, -1});
        steps.push_back({op::check, t, 0, REQUEST_IN_TIME, -1});
    }
    return steps;
}

const timeline timelines[] = {
    // The defaults cut a silent server at the head's deadline.
    {"silent_server",
     {},
     {{op::check, 0, 0, REQUEST_IN_TIME, 10000},
      {op::check, 9999, 0, REQUEST_IN_TIME, 1},
      {op::check, 10000, 0, REQUEST_HEAD_LATE, 0},
      {op::check, 60000, 0, REQUEST_HEAD_LATE, 0}}},
    // A head in time, then a body too slow: cut where the first window ends.
    {"slow_body",
     {5000, 1000, 100},
     {{op::received, 0, 60, REQUEST_IN_TIME, 1000},
      {op::head, 0, 0, REQUEST_IN_TIME, 1000},
      {op::check, 999, 0, REQUEST_IN_TIME, 1},
      {op::received, 999, 39, REQUEST_IN_TIME, 1},
      {op::check, 1000, 0, REQUEST_TOO_SLOW, 0},
      // Bytes after the verdict change nothing.
      {op::received, 1001, 100000, REQUEST_TOO_SLOW, 0},
      {op::check, 1002, 0, REQUEST_TOO_SLOW, 0}}},
    // Each window that brings its minimum opens the next where it is judged.
    {"windows_follow",
     {5000, 1000, 100},
     {{op::head, 0, 0, REQUEST_IN_TIME, 1000},
      {op::received, 500, 100, REQUEST_IN_TIME, 500},
      {op::check, 1200, 0, REQUEST_IN_TIME, 1000},
      {op::received, 1300, 99, REQUEST_IN_TIME, 900},
      {op::check, 2199, 0, REQUEST_IN_TIME, 1},
      {op::check, 2200, 0, REQUEST_TOO_SLOW, 0}}},
    // The head's deadline is judged first and stops counting once the head is in.
    {"head_first",
     {2000, 1000, 1},
     {{op::received, 0, 1, REQUEST_IN_TIME, 1000},
      {op::check, 1000, 0, REQUEST_IN_TIME, 1000},
      {op::received, 1500, 1, REQUEST_IN_TIME, 500},
      {op::check, 2000, 0, REQUEST_HEAD_LATE, 0},
      {op::head, 2000, 0, REQUEST_IN_TIME, 1000},
      {op::check, 2000, 0, REQUEST_IN_TIME, 1000},
      {op::check, 2500, 0, REQUEST_IN_TIME, 500}}},
    // A 20 KiB/s link under the defaults: never cut; nor when it stands still for 9.5 of every
    // 10 seconds.
    {"link_20_KiB_per_s", {}, link_at_20_KiB_per_s(0)},
    {"link_mostly_still", {}, link_at_20_KiB_per_s(9500)},
};

class RequestDeadline : public ::testing::TestWithParam<timeline> {};

TEST_P(RequestDeadline, FollowsItsTimeline)
{
    const timeline &t = GetParam();
    const int64_t base = 123456; // any clock's zero
    request_deadline d;
    d.start(base, t.limits);
    request_verdict verdict = REQUEST_IN_TIME;
    for (size_t i = 0; i < t.steps.size(); i++) {
        const step &s = t.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.at_ms) + " ms");
        switch (s.what) {
        case op::received:
            d.received(s.bytes);
            break;
        case op::head:
            d.head_received();
            verdict = d.check(base + s.at_ms);
            break;
        case op::check:
            verdict = d.check(base + s.at_ms);
            break;
        }
        if (s.what != op::received) {
            EXPECT_EQ(verdict, s.verdict);
        }
        if (s.left_ms >= 0) {
            EXPECT_EQ(d.ms_left(base + s.at_ms), s.left_ms);
        }
    }
}

std::string timeline_name(const ::testing::TestParamInfo<timeline> &info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Timelines, RequestDeadline, ::testing::ValuesIn(timelines), timeline_name);

TEST(RequestDeadlineStart, StartingAgainForgetsTheLastRequest)
{
    request_deadline d;
    d.start(0, {1000, 1000, 10});
    EXPECT_EQ(d.check(5000), REQUEST_HEAD_LATE);
    d.head_received();
    EXPECT_EQ(d.check(5000), REQUEST_TOO_SLOW);
    d.start(5000, {1000, 1000, 10});
    EXPECT_EQ(d.check(5500), REQUEST_IN_TIME);
    EXPECT_EQ(d.ms_left(5500), 500);
    EXPECT_EQ(d.limits().window_min_bytes, 10);
}

} // namespace

// Name lookups with a deadline: resolvers that answer, fail, answer late or never, put behind
// the socket call table; the wait ends at the deadline, and a lookup left behind ends by itself.
#include "net/name_lookup.h"

#include "net/tcp_socket.h"
#include "support/threads.h"
#include "tests/common/socket_faults.h"
#include "tests/common/test_util.h"

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <string>

namespace {

std::atomic<int> lookups_running{0};

// A resolver that answers 127.0.0.9 after `delay_ms`, or fails with `error`.
template <int delay_ms, int error>
int scripted_resolver(const char *, const char *, const addrinfo *, addrinfo **result)
{
    lookups_running++;
    sleep_ms(delay_ms);
    int status = error;
    if (error == 0) {
        addrinfo numeric{};
        numeric.ai_family = AF_INET;
        numeric.ai_flags = AI_NUMERICHOST;
        status = getaddrinfo("127.0.0.9", nullptr, &numeric, result);
    }
    lookups_running--;
    return status;
}

struct lookup_case {
    const char *name;
    decltype(socket_call_table::getaddrinfo) resolver;
    int timeout_ms;
    int status;
    double at_least_s, at_most_s; // how long the call waited
};

const lookup_case lookup_cases[] = {
    {"answer_at_once", scripted_resolver<0, 0>, 1000, 0, 0, 0.5},
    {"answer_in_time", scripted_resolver<200, 0>, 2000, 0, 0.2, 1.5},
    {"no_such_name", scripted_resolver<0, EAI_NONAME>, 1000, EAI_NONAME, 0, 0.5},
    {"answer_too_late", scripted_resolver<3000, 0>, 300, EAI_AGAIN, 0.3, 1.5},
    {"failure_too_late", scripted_resolver<3000, EAI_NONAME>, 300, EAI_AGAIN, 0.3, 1.5},
};

class NameLookup : public ::testing::TestWithParam<lookup_case> {};

TEST_P(NameLookup, WaitsNoLongerThanItsDeadline)
{
    const lookup_case &c = GetParam();
    test_util::socket_faults faults;
    test_util::socket_faults::inner().getaddrinfo = c.resolver;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *found = reinterpret_cast<addrinfo *>(&hints); // must be overwritten
    auto start = std::chrono::steady_clock::now();
    int status = lookup_host("updates.example", &hints, &found, c.timeout_ms);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(status, c.status);
    EXPECT_GE(took.count(), c.at_least_s);
    EXPECT_LE(took.count(), c.at_most_s);
    EXPECT_EQ(faults.calls(test_util::socket_call::getaddrinfo), 1);
    if (c.status == 0) {
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr.s_addr,
                  inet_addr("127.0.0.9"));
        freeaddrinfo(found);
    } else {
        EXPECT_EQ(found, nullptr);
    }
    // A lookup left behind ends by itself and frees what it found (the sanitizer build's leak
    // check would see it otherwise).
    EXPECT_TRUE(test_util::wait_until([] { return lookups_running == 0; }, 10));
}

std::string case_name(const ::testing::TestParamInfo<lookup_case> &info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Resolvers, NameLookup, ::testing::ValuesIn(lookup_cases), case_name);

// The downloader's lookups give up after name_lookup_timeout_ms, the address left alone.
TEST(NameLookupDeadline, AResolverThatNeverAnswersIsLeftAfterFiveSeconds)
{
    ASSERT_LE(name_lookup_timeout_ms, 5000);
    test_util::socket_faults faults;
    test_util::socket_faults::inner().getaddrinfo = scripted_resolver<8000, 0>;
    sockaddr_in address{};
    address.sin_addr.s_addr = inet_addr("127.0.0.7");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tavi_tcp_socket::resolve_host_address("updates.example", &address), 0);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took.count(), name_lookup_timeout_ms / 1000.0 - 0.01);
    EXPECT_LE(took.count(), name_lookup_timeout_ms / 1000.0 + 1.5);
    EXPECT_EQ(address.sin_addr.s_addr, inet_addr("127.0.0.7"));
    EXPECT_TRUE(test_util::wait_until([] { return lookups_running == 0; }, 10));
}

} // namespace

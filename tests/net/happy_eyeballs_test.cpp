// Racing connection attempts against real listeners on ::1 and 127.0.0.1 in a private network
// namespace, where fd00::/64 lies on loopback and packets to its other addresses vanish.
#include "net/happy_eyeballs.h"

#include "support/monotonic_clock.h"
#include "tests/common/log_capture.h"
#include "tests/common/private_network.h"
#include "tests/common/test_util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

constexpr int port = 8080;

net_address address_of(const std::string &text)
{
    net_address at{};
    if (inet_pton(AF_INET6, text.c_str(), &at.v6.sin6_addr) == 1)
        at.v6.sin6_family = AF_INET6;
    else if (inet_pton(AF_INET, text.c_str(), &at.v4.sin_addr) == 1)
        at.v4.sin_family = AF_INET;
    return at;
}

std::string text_of(const net_address &at)
{
    char text[net_address_text_size];
    net_address_text(at, text, sizeof text);
    return text;
}

// A listening socket on `host`:port, closed on destruction.
class listener {
public:
    explicit listener(const std::string &host)
    {
        net_address at = address_of(host);
        net_address_set_port(at, port);
        fd_ = socket(at.any.sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        if (at.any.sa_family == AF_INET6)
            setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (bind(fd_, &at.any, net_address_length(at)) != 0 || listen(fd_, 8) != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~listener()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    listener(const listener &) = delete;
    listener &operator=(const listener &) = delete;

    bool ok() const { return fd_ >= 0; }
    // A connection waits to be accepted.
    bool reached() const
    {
        pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }

private:
    int fd_ = -1;
};

int open_descriptors()
{
    int count = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (dirent *e = readdir(d))
            count += e->d_name[0] != '.';
        closedir(d);
    }
    return count;
}

class HappyEyeballs : public ::testing::Test {
protected:
    static std::string &world_error()
    {
        static std::string error = "not set up";
        return error;
    }
    static void SetUpTestSuite()
    {
        std::string &error = world_error();
        error = test_util::enter_private_network();
        if (error.empty()) {
            test_util::run_result r =
                test_util::run({"ip", "addr", "add", "fd00::1/64", "dev", "lo", "nodad"});
            if (r.status != 0)
                error = "ip addr add fd00::1/64: " + r.err;
        }
    }
    void SetUp() override { ASSERT_EQ(world_error(), ""); }
};

} // namespace

TEST_F(HappyEyeballs, OrderPutsIpv6FirstAndTheFamiliesTakeTurns)
{
    struct {
        std::vector<std::string> given, tried;
    } cases[] = {
        {{}, {}},
        {{"127.0.0.1"}, {"127.0.0.1"}},
        {{"::1"}, {"::1"}},
        {{"127.0.0.1", "::1"}, {"::1", "127.0.0.1"}},
        {{"127.0.0.1", "127.0.0.2", "::1", "::2", "::3"},
         {"::1", "127.0.0.1", "::2", "127.0.0.2", "::3"}},
        {{"::1", "::2", "127.0.0.1", "127.0.0.2", "127.0.0.3"},
         {"::1", "127.0.0.1", "::2", "127.0.0.2", "127.0.0.3"}},
        {{"10.0.0.1", "10.0.0.2"}, {"10.0.0.1", "10.0.0.2"}},
    };
    for (const auto &c : cases) {
        std::vector<net_address> addresses;
        for (const std::string &text : c.given)
            addresses.push_back(address_of(text));
        happy_eyeballs_order(addresses.data(), int(addresses.size()));
        std::vector<std::string> tried;
        for (const net_address &at : addresses)
            tried.push_back(text_of(at));
        EXPECT_EQ(tried, c.tried);
    }
}

// One race per row: which listeners exist, the addresses as the lookup gave them, and what
// the connect must come to.
TEST_F(HappyEyeballs, TheFirstAddressToConnectWinsWithinTheDeadline)
{
    const int delay = happy_eyeballs_attempt_delay_ms;
    struct race_case {
        const char *what;
        std::vector<std::string> listening;
        std::vector<std::string> addresses;
        int timeout_ms;
        int result;
        std::string peer;  // the winner, or the error code's text
        int at_least_ms;   // how long the connect took, at least ...
        int below_ms;      // ... and below (generous: a busy machine)
        bool v4_reached;   // a connection reached the 127.0.0.1 listener
        std::string trace; // a line the race logged, or ""
    };
    const std::string fallback = "Connected to 127.0.0.1 port 8080 after ";
    const race_case cases[] = {
        {"IPv6 alone", {"::1"}, {"::1"}, 5000, 1, "::1", 0, delay, false, ""},
        {"IPv4 alone", {"127.0.0.1"}, {"127.0.0.1"}, 5000, 1, "127.0.0.1", 0, delay, true, ""},
        {"both listen: IPv6 wins, IPv4 is never tried",
         {"::1", "127.0.0.1"},
         {"127.0.0.1", "::1"},
         5000,
         1,
         "::1",
         0,
         delay,
         false,
         ""},
        {"IPv6 drops every packet: IPv4 after the delay",
         {"127.0.0.1"},
         {"fd00::2", "127.0.0.1"},
         5000,
         1,
         "127.0.0.1",
         delay,
         delay + 750,
         true,
         fallback},
        {"IPv6 has no route: IPv4 at once",
         {"127.0.0.1"},
         {"2001:db8::1", "127.0.0.1"},
         5000,
         1,
         "127.0.0.1",
         0,
         delay,
         true,
         fallback},
        {"both refuse: refused, at once",
         {},
         {"::1", "127.0.0.1"},
         5000,
         -1,
         net_error_text(NETERR_REFUSED),
         0,
         delay,
         false,
         "No connection to 127.0.0.1 port 8080: connection refused."},
        {"every address drops packets: time-out at the deadline",
         {},
         {"fd00::2", "fd00::3"},
         600,
         -1,
         net_error_text(NETERR_TIMEOUT),
         600,
         1500,
         false,
         "No connection to fd00::3 port 8080: timeout."},
    };
    for (const race_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<listener>> listeners;
        const listener *v4 = nullptr;
        for (const std::string &host : c.listening) {
            listeners.push_back(std::make_unique<listener>(host));
            ASSERT_TRUE(listeners.back()->ok()) << host;
            if (host == "127.0.0.1")
                v4 = listeners.back().get();
        }
        std::vector<net_address> addresses;
        for (const std::string &text : c.addresses)
            addresses.push_back(address_of(text));
        test_util::log_capture log(3);
        int descriptors = open_descriptors();
        tavi_tcp_socket s;
        long long start = monotonic_ms();
        int result =
            happy_eyeballs_connect(s, addresses.data(), int(addresses.size()), port, c.timeout_ms);
        long long took = monotonic_ms() - start;
        EXPECT_EQ(result, c.result);
        if (result == 1) {
            EXPECT_EQ(s.state, TCP_STATE_CONNECTED);
            EXPECT_EQ(text_of(s.peer_address), c.peer);
            EXPECT_EQ(net_address_port(s.peer_address), port);
            // The winner alone is open.
            EXPECT_EQ(open_descriptors(), descriptors + 1);
        } else {
            EXPECT_EQ(s.state, TCP_STATE_UNCONNECTED);
            EXPECT_EQ(net_error_text(s.last_write_error), c.peer);
            EXPECT_EQ(open_descriptors(), descriptors);
        }
        EXPECT_GE(took, c.at_least_ms);
        EXPECT_LT(took, c.below_ms);
        if (v4) {
            EXPECT_EQ(v4->reached(), c.v4_reached);
        }
        if (!c.trace.empty())
            EXPECT_NE(log.text().find(c.trace), std::string::npos) << log.text();
        else
            EXPECT_EQ(log.text(), "");
        s.close();
    }
}

// The update over IPv6: nginx on [::1] alone with the site's name mapped to ::1, an IPv6 address
// in brackets in MORVELLE_UPDATE_URL, and a name whose IPv6 address drops every packet while its
// IPv4 address works (fd00::/64 lies on loopback in the test's private network namespace, and
// packets to its other addresses vanish). The real launcher against real nginx each time.
#include "tests/e2e/update_site.h"

#include <cstdio>
#include <gtest/gtest.h>

using e2e::update_home;
using e2e::update_site;

namespace {

struct client {
    std::string name, tag;
    std::string content = e2e::client_program(tag, 2000);
};
const client v1{"pelter_0.9.1", "v0.9.1"};

struct ipv6_case {
    std::string what;
    std::vector<std::string> host_addresses; // the update host's, in the hosts file's order
    std::string listen;                      // nginx's address
    std::string url;                         // MORVELLE_UPDATE_URL, or "" for the built-in site
    bool falls_back;                         // each connection goes to IPv4 after IPv6 is silent
};

class UpdateIpv6 : public e2e::update_world_test {
protected:
    void SetUp() override
    {
        e2e::update_world_test::SetUp();
        static const std::string error = [] {
            test_util::run_result r =
                test_util::run({"ip", "addr", "add", "fd00::1/64", "dev", "lo", "nodad"});
            return r.status == 0 ? "" : "ip addr add fd00::1/64 dev lo: " + r.err;
        }();
        ASSERT_EQ(error, "");
    }
    void TearDown() override { (void)test_util::map_names_to_loopback({e2e::update_host}); }
};

} // namespace

TEST_F(UpdateIpv6, TheUpdateInstallsOverIpv6AndFallsBackQuicklyFromADeadIpv6Address)
{
    const std::vector<ipv6_case> cases = {
        {"the site's name on ::1 alone, nginx on [::1] alone", {"::1"}, "::1", "", false},
        {"an IPv6 address in brackets in MORVELLE_UPDATE_URL",
         {"127.0.0.1"},
         "::1",
         "http://[::1]" + e2e::download_root,
         false},
        {"the name's IPv6 address drops every packet, its IPv4 address works",
         {"fd00::2", "127.0.0.1"},
         "127.0.0.1",
         "",
         true},
    };
    for (const ipv6_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> names;
        for (const std::string &address : c.host_addresses)
            names.emplace_back(address, e2e::update_host);
        ASSERT_EQ(test_util::map_names(names), "");
        update_site site("", 80, c.listen);
        ASSERT_TRUE(site.add_release_file(v1.name, v1.content));
        ASSERT_EQ(site.publish(), "");
        ASSERT_EQ(site.start(), "");
        update_home home;
        test_util::run_options o = home.run_options();
        if (!c.url.empty())
            o.set.push_back("MORVELLE_UPDATE_URL=" + c.url);
        test_util::run_result r = home.run({}, o);
        std::string log = home.log();
        EXPECT_EQ(r.status, 0) << log;
        EXPECT_EQ(site.requests(),
                  (std::vector<std::string>{update_site::get(e2e::remote_manifest_name),
                                            update_site::get(v1.name)}));
        EXPECT_EQ(home.ran(), e2e::ran_line(v1.tag, v1.name));
        EXPECT_EQ(test_util::read_file(home.executable(v1.name)), v1.content);

        // Each connection that fell back says how long it took.
        const std::string before = "Connected to 127.0.0.1 port 80 after ";
        const std::string after = " ms (attempt 2; fd00::2 was tried first).";
        std::vector<int> fallback_ms;
        for (const std::string &line : test_util::lines_of(log)) {
            if (line.size() <= before.size() + after.size() || line.rfind(before, 0) != 0 ||
                line.compare(line.size() - after.size(), after.size(), after) != 0)
                continue;
            std::string ms = line.substr(before.size(), line.size() - before.size() - after.size());
            ASSERT_EQ(ms.find_first_not_of("0123456789"), std::string::npos) << line;
            fallback_ms.push_back(std::stoi(ms));
        }
        if (!c.falls_back) {
            EXPECT_EQ(fallback_ms, std::vector<int>{}) << log;
            EXPECT_EQ(log.find("No connection to"), std::string::npos) << log;
            continue;
        }
        // One for the manifest, one for the file.
        ASSERT_EQ(fallback_ms.size(), 2u) << log;
        for (int ms : fallback_ms) {
            printf("IPv6 to IPv4 fallback seen in the launcher's log: %d ms\n", ms);
            EXPECT_GE(ms, 250);
            // Well under a second, where a connect time-out would be 5 s.
            EXPECT_LT(ms, 1000);
        }
    }
}

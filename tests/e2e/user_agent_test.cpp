// The User-Agent a studio builds into its launcher (MORVELLE_USER_AGENT): every request of a
// launcher built with one carries it, and the default build sends none. nginx answers 403 to any
// request whose User-Agent is not the one expected, so a whole update proves it.
#include "tests/e2e/update_site.h"

#include <gtest/gtest.h>

using e2e::update_home;
using e2e::update_site;

using UserAgent = e2e::update_world_test;

TEST_F(UserAgent, EveryRequestCarriesTheBuiltInTextAndTheDefaultBuildSendsNone)
{
    const struct {
        const char *what;
        std::string launcher;
        std::string agent; // the User-Agent nginx takes; any other is refused
    } cases[] = {
        {"a launcher built with a User-Agent", MORVELLE_AGENT_LAUNCHER_BINARY,
         MORVELLE_TEST_USER_AGENT},
        {"the default build", MORVELLE_LAUNCHER_BINARY, ""},
    };
    const std::string client = e2e::client_program("v1", 1000), name = "pelter_1";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        update_site site("    if ($http_user_agent != \"" + c.agent + "\") { return 403; }\n");
        ASSERT_TRUE(site.add_release_file(name, client));
        ASSERT_EQ(site.publish(), "");
        ASSERT_EQ(site.start(), "");
        update_home home;
        test_util::run_result r = test_util::run({c.launcher}, home.run_options());
        EXPECT_EQ(r.status, 0) << home.log();
        EXPECT_EQ(site.requests(),
                  (std::vector<std::string>{update_site::get(e2e::remote_manifest_name),
                                            update_site::get(name)}));
        EXPECT_EQ(home.ran(), e2e::ran_line("v1", name));
    }
}

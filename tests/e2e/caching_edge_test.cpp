// The update site behind a caching edge, as a CDN puts one in front of it: varnish on port 80
// under the update host's name, the origin nginx on another port. The launcher updates through
// it, and a release published later is seen at the next start, because the origin marks the
// manifest "no-cache" as the block `morvelle-publish --print-nginx` prints does; without that
// mark the edge keeps serving the old manifest, which the second row shows.
#include "tests/e2e/update_site.h"

#include <gtest/gtest.h>

using e2e::update_home;
using e2e::update_site;

namespace {

constexpr int origin_port = 8080;
const std::string varnishd = "/usr/sbin/varnishd";

struct client {
    std::string name, tag;
    std::string content = e2e::client_program(tag, 2000);
};
const client v1{"pelter_0.9.1", "v0.9.1"};
const client v2{"pelter_0.9.2", "v0.9.2"};

// varnish on 127.0.0.1:80 in front of the origin, in a work folder of its own; stopped by PID.
class caching_edge {
public:
    std::string start()
    {
        child_ = std::make_unique<test_util::child_process>(std::vector<std::string>{
            varnishd, "-F", "-a", "127.0.0.1:80", "-b", "127.0.0.1:" + std::to_string(origin_port),
            "-n", work_.path(), "-s", "malloc,32m", "-j", "none"});
        // No jail: the work folder is the test's, private to root.
        bool up = test_util::wait_until(
            [this] { return !child_->running() || test_util::wait_for_port(80, 0); }, 20);
        return up && child_->running() ? "" : "varnishd did not start";
    }

private:
    test_util::temp_dir work_;
    std::unique_ptr<test_util::child_process> child_;
};

void publish(update_site &site, const client &c)
{
    ASSERT_TRUE(site.add_release_file(c.name, c.content));
    ASSERT_EQ(site.publish(), "");
}

using CachingEdge = e2e::update_world_test;

} // namespace

TEST_F(CachingEdge, UpdatesGoThroughItAndANewReleaseIsSeenAtTheNextStart)
{
    if (!test_util::file_exists(varnishd))
        GTEST_SKIP() << "no varnish (scripts/setup installs it)";
    const std::string manifest = e2e::download_root + "/" + e2e::remote_manifest_name;
    const struct {
        const char *what;
        std::string origin_config;
        const client *after_new_release; // the client booted once v2 is published
    } cases[] = {
        {"the manifest marked no-cache, as the printed block does",
         "    location = " + manifest + " { add_header Cache-Control \"no-cache\"; }\n", &v2},
        {"the manifest without the mark: the edge serves it stale", "", &v1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        update_site origin(c.origin_config, origin_port);
        publish(origin, v1);
        ASSERT_EQ(origin.start(), "");
        caching_edge edge;
        ASSERT_EQ(edge.start(), "");
        update_home home;

        // The first start installs v1 through the edge; the second finds it up to date.
        for (int run = 0; run < 2; run++) {
            test_util::run_result r = home.run({}, home.run_options());
            EXPECT_EQ(r.status, 0) << home.log();
        }
        EXPECT_EQ(test_util::read_file(home.executable(v1.name)), v1.content);
        publish(origin, v2);
        test_util::run_result r = home.run({}, home.run_options());
        EXPECT_EQ(r.status, 0) << home.log();
        EXPECT_EQ(home.ran(),
                  e2e::ran_line(v1.tag, v1.name) + e2e::ran_line(v1.tag, v1.name) +
                      e2e::ran_line(c.after_new_release->tag, c.after_new_release->name));

        // The origin saw the manifest once per start when it was marked, once in all when not;
        // v1 once (the edge kept it), v2 once when it was wanted.
        std::vector<std::string> expected = {update_site::get(e2e::remote_manifest_name),
                                             update_site::get(v1.name)};
        if (c.after_new_release == &v2)
            expected = {update_site::get(e2e::remote_manifest_name), update_site::get(v1.name),
                        update_site::get(e2e::remote_manifest_name),
                        update_site::get(e2e::remote_manifest_name), update_site::get(v2.name)};
        EXPECT_EQ(origin.requests(), expected);
    }
}

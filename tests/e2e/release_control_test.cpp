// What a studio controls after a release, as players meet it: the client's good-start signal,
// the withdrawal of a bad build and staged rollouts, with the real launcher on the private X
// server and releases published with morvelle-publish, served by nginx under the shipped host
// name.
#include "tests/e2e/update_site.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

using e2e::record;
using e2e::record_of;
using e2e::update_home;
using e2e::update_site;

namespace {

// A client program: writes "<tag> <name> <arguments> marker=<$MORVELLE_BOOT_MARKER>" to
// $HOME/ran.txt, then does `then` (shell lines); padded to a size a download would give.
std::string client_doing(const std::string &tag, const std::string &then)
{
    std::string text = "#!/bin/sh\n"
                       "# Morvelle test client " +
                       tag +
                       "\n"
                       "echo \"" +
                       tag +
                       " ${0#\"$HOME/.Morvelle/executables/\"} $* "
                       "marker=$MORVELLE_BOOT_MARKER\" >> \"$HOME/ran.txt\"\n" +
                       then + "exit 0\n";
    while (text.size() < 400)
        text += "# " + tag + " padding\n";
    return text;
}

// The three lines a studio's client adds after a good start.
const std::string clears_marker = "rm -f \"$MORVELLE_BOOT_MARKER\"\n";
// A client that dies before it gets that far.
const std::string crashes = "kill -SEGV $$\n";

struct client {
    std::string name, tag, content;
    record listed() const { return record_of(name, content); }
    std::string ran(const update_home &home) const
    {
        return tag + " " + name + " -l " + e2e::launcher_version + " marker=" + home.marker_path() +
               "\n";
    }
};

using ReleaseControl = e2e::update_world_test;

TEST_F(ReleaseControl, AClientThatClearsTheMarkerIsStartedAgain)
{
    const client older{"pelter_0.9.1", "v0.9.1", client_doing("v0.9.1", clears_marker)};
    struct {
        const char *what;
        std::string newest_does;
        int second_start; // 2: the newest again, 1: the older one
    } cases[] = {
        {"the newest clears the marker after a good start", clears_marker, 2},
        {"the newest crashes at start", crashes, 1},
        {"the newest never clears it: every second start skips it", "", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const client newest{"pelter_0.9.2", "v0.9.2", client_doing("v0.9.2", c.newest_does)};
        update_site site;
        update_home home;
        ASSERT_TRUE(site.add_release_file(older.name, older.content));
        ASSERT_TRUE(site.add_release_file(newest.name, newest.content));
        ASSERT_EQ(site.publish(), "");
        ASSERT_TRUE(home.install(older.name, older.content));
        ASSERT_TRUE(home.install(newest.name, newest.content));
        ASSERT_TRUE(home.write_local_manifest({newest.listed(), older.listed()}));
        ASSERT_EQ(site.start(), "");

        test_util::run_result first = home.run({}, home.run_options());
        EXPECT_EQ(first.status, c.newest_does == crashes ? 128 + SIGSEGV : 0) << home.log();
        EXPECT_EQ(home.ran(), newest.ran(home));
        EXPECT_EQ(test_util::file_exists(home.marker_path()), c.newest_does != clears_marker);

        test_util::run_result second = home.run({}, home.run_options());
        EXPECT_EQ(second.status, 0) << home.log();
        const client &again = c.second_start == 2 ? newest : older;
        EXPECT_EQ(home.ran(), newest.ran(home) + again.ran(home));
        if (c.second_start == 1)
            EXPECT_TRUE(e2e::has_lines_in_order(home.log(),
                                                {"Previous boot of image 'pelter_0.9.2' failed.",
                                                 "Skipping, will try older images."}));
        else
            EXPECT_EQ(home.log().find("Previous boot"), std::string::npos) << home.log();
    }
}

} // namespace

// ./scripts/demo as a player would run it: a normal user with Debian's default PATH (no
// /usr/sbin, where nginx lives), using the programs already built.
#include "tests/common/test_util.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

TEST(Demo, RunsForANormalUserWithTheDefaultPath)
{
    const std::string nobody = "65534";
    test_util::temp_dir home;
    ASSERT_EQ(chown(home.path().c_str(), 65534, 65534), 0);
    std::string build = MORVELLE_LAUNCHER_BINARY;
    build.resize(build.rfind('/'));
    std::vector<std::string> argv = {
        "setpriv",
        "--reuid=" + nobody,
        "--regid=" + nobody,
        "--clear-groups",
        "--",
        "env",
        "-i",
        "HOME=" + home.path(),
        "PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games",
        "MORVELLE_BUILD_DIR=" + build};
    // A sanitizer build keeps its settings.
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
        if (const char *value = getenv(name))
            argv.push_back(std::string(name) + "=" + value);
    argv.push_back(std::string(MORVELLE_SOURCE_DIR) + "/scripts/demo");
    test_util::run_options o;
    o.cwd = home.path();
    o.timeout_seconds = 240;
    test_util::run_result r = test_util::run(argv, o);

    // The demo leaves its folder under /tmp for the user to look at: take it away.
    size_t at = r.out.find("demo: log in /tmp/morvelle-demo-");
    if (at != std::string::npos) {
        std::string folder = r.out.substr(at + strlen("demo: log in "));
        folder.resize(folder.find("/home/"));
        test_util::remove_tree(folder);
    }
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string &line : std::vector<std::string>{
             "demo: using the programs already built in " + build + " (not writable for nobody)",
             "demo: the launcher (then the client in its place) ended with status 0",
             "  client_2024_05_17 (the newest build): started as '"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out << r.err;
}

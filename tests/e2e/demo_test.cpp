// ./scripts/demo as a player would run it: a normal user with Debian's default PATH (no
// /usr/sbin, where nginx lives), using the programs already built.
#include "tests/common/test_util.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The first folder on the way to `path` that other users cannot pass through, or "".
std::string closed_folder_above(const std::string &path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        struct stat s;
        std::string folder = path.substr(0, at);
        if (stat(folder.c_str(), &s) != 0 || !(s.st_mode & S_IXOTH))
            return folder;
    }
    return "";
}

} // namespace

TEST(Demo, RunsForANormalUserWithTheDefaultPath)
{
    const std::string nobody = "65534";
    // A checkout kept where only its owner may look (a home folder, a private temporary folder)
    // cannot be run by another user at all.
    std::string closed = closed_folder_above(std::string(MORVELLE_SOURCE_DIR) + "/scripts/demo");
    if (!closed.empty())
        GTEST_SKIP() << "the checkout lies below " << closed
                     << ", which other users cannot pass through: the demo as a normal user "
                        "needs a checkout they can reach";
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
    for (const std::string &setting : test_util::sanitizer_settings_for_another_user())
        argv.push_back(setting);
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

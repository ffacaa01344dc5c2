// What a studio controls after a release, as players meet it: the client's good-start signal,
// the withdrawal of a bad build and staged rollouts, with the real launcher on the private X
// server and releases published with morvelle-publish, served by nginx under the shipped host
// name.
#include "tests/e2e/update_site.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <string>
#include <vector>

using e2e::record;
using e2e::record_of;
using e2e::update_home;
using e2e::update_site;

namespace {

// A client program that writes down which of them ran, then "marker=<$MORVELLE_BOOT_MARKER>",
// then does `then` (shell lines).
std::string client_doing(const std::string &tag, const std::string &then)
{
    // The marker line follows what client_program itself writes, so client::ran expects ran_line
    // and then this line, and `then` runs after both.
    return e2e::client_program(
        tag, 400, "echo \"marker=$MORVELLE_BOOT_MARKER\" >> \"$HOME/ran.txt\"\n" + then);
}

// The three lines a studio's client adds after a good start.
const std::string clears_marker = "rm -f \"$MORVELLE_BOOT_MARKER\"\n";
// A client that dies before it gets that far.
const std::string crashes = "kill -SEGV $$\n";

struct client {
    std::string name, tag, content;
    // The client's record for a local manifest or for comparing with one.
    record listed() const { return record_of(name, content); }
    std::string ran(const update_home &home) const
    {
        // What one run adds to the home's ran.txt. The expected marker is home.marker_path(), so
        // the launcher must hand the client exactly that path.
        return e2e::ran_line(tag, name) + "marker=" + home.marker_path() + "\n";
    }
};

using ReleaseControl = e2e::update_world_test;

TEST_F(ReleaseControl, AClientThatClearsTheMarkerIsStartedAgain)
{
    // The older build always clears the marker, so falling back to it never leaves a failed boot
    // behind.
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
        // Built per case, because its script is what the cases differ in.
        const client newest{"pelter_0.9.2", "v0.9.2", client_doing("v0.9.2", c.newest_does)};
        update_site site;
        update_home home;
        ASSERT_TRUE(site.add_release_file(older.name, older.content));
        ASSERT_TRUE(site.add_release_file(newest.name, newest.content));
        ASSERT_EQ(site.publish(), "");
        ASSERT_TRUE(home.install(older.name, older.content));
        ASSERT_TRUE(home.install(newest.name, newest.content));
        // The newest is listed first, so it is what the first start boots. Both are installed and
        // published, so nothing needs downloading.
        ASSERT_TRUE(home.write_local_manifest({newest.listed(), older.listed()}));
        ASSERT_EQ(site.start(), "");

        test_util::run_result first = home.run({}, home.run_options());
        // A client killed by SIGSEGV (signal 11) makes the launcher end with 128 + 11 = 139, as a
        // shell reports it; otherwise 0.
        EXPECT_EQ(first.status, c.newest_does == crashes ? 128 + SIGSEGV : 0) << home.log();
        EXPECT_EQ(home.ran(), newest.ran(home));
        // The marker survives both the crash and the client that never removes it.
        EXPECT_EQ(test_util::file_exists(home.marker_path()), c.newest_does != clears_marker);

        test_util::run_result second = home.run({}, home.run_options());
        EXPECT_EQ(second.status, 0) << home.log();
        const client &again = c.second_start == 2 ? newest : older;
        // ran.txt builds up across runs: the first start's newest, then whichever the second start
        // picked.
        EXPECT_EQ(home.ran(), newest.ran(home) + again.ran(home));
        if (c.second_start == 1)
            EXPECT_TRUE(e2e::has_lines_in_order(home.log(),
                                                {"Previous boot of image 'pelter_0.9.2' failed.",
                                                 "Skipping, will try older images."}));
        else
            EXPECT_EQ(home.log().find("Previous boot"), std::string::npos) << home.log();
    }
}

// ---- withdrawal -----------------------------------------------------------------------------

const std::string signed_launcher = MORVELLE_SIGNED_LAUNCHER_BINARY;
const std::string release_key = MORVELLE_TEST_RELEASE_KEY;

// Function-local statics live for the whole program, so the client pointers stored in withdrawal
// cases stay valid.
const client &build_a()
{
    static const client c{"pelter_1.0.1", "A", client_doing("A", clears_marker)};
    return c;
}
const client &build_b()
{
    static const client c{"pelter_1.0.2", "B", client_doing("B", clears_marker)};
    return c;
}

// morvelle-publish with `arguments`; "" or its status and output.
std::string run_publisher(const std::vector<std::string> &arguments)
{
    std::vector<std::string> argv = {MORVELLE_PUBLISH_BINARY};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    test_util::run_result r = test_util::run(argv);
    // The empty string on success lets callers ASSERT_EQ(..., ""), so a failure prints the status
    // and the output.
    return r.status == 0 ? "" : "status " + std::to_string(r.status) + ": " + r.out + r.err;
}

// Builds A and B published, then B withdrawn, each step with `signing` (key, first serial).
void publish_then_withdraw_b(update_site &site, const std::string &key,
                             const std::string &withdraw_key)
{
    ASSERT_TRUE(site.add_release_file(build_a().name, build_a().content));
    ASSERT_TRUE(site.add_release_file(build_b().name, build_b().content));
    std::vector<std::string> sign, sign_withdrawal;
    // With an empty key both steps go unsigned and withdraw_key is not used. Otherwise publishing
    // signs with serial 5 and the withdrawal with serial 6, the serial the signed case's log
    // expects.
    if (!key.empty()) {
        sign = {"--sign", key, "--serial", "5"};
        sign_withdrawal = {"--sign", withdraw_key, "--serial", "6"};
    }
    std::vector<std::string> publish = sign;
    publish.push_back(site.release_dir());
    publish.push_back(site.site_dir());
    ASSERT_EQ(run_publisher(publish), "");
    std::vector<std::string> withdraw = sign_withdrawal;
    // The withdrawal names B and works on the published site folder only.
    withdraw.insert(withdraw.end(), {"--withdraw", build_b().name, site.site_dir()});
    ASSERT_EQ(run_publisher(withdraw), "");
    // The served copy is gone from the site.
    EXPECT_FALSE(test_util::file_exists(site.folder() + "/" + build_b().name));
}

struct withdrawal_case {
    std::string what;
    std::string launcher;
    std::function<void(update_site &, update_home &)> prepare;
    std::vector<const client *> installed_after; // in the local manifest's order
    const client *started;
    std::vector<std::string> log_lines;
    std::vector<std::string> requests; // the first start's, in order
};

const std::string manifest_request = update_site::get(e2e::remote_manifest_name);
const std::string removed_b = "Removed file 'pelter_1.0.2', withdrawn by the game's publisher.";

std::vector<withdrawal_case> withdrawal_cases()
{
    const client *a = &build_a(), *b = &build_b();
    // The state of a player on B: both builds installed, with B listed first so it is booted.
    auto has_both = [](update_home &h) {
        ASSERT_TRUE(h.install(build_a().name, build_a().content));
        ASSERT_TRUE(h.install(build_b().name, build_b().content));
        ASSERT_TRUE(h.write_local_manifest({build_b().listed(), build_a().listed()}));
    };
    return {
        {"a player on B boots A, and B is gone",
         MORVELLE_LAUNCHER_BINARY,
         [&](update_site &s, update_home &h) {
             has_both(h);
             publish_then_withdraw_b(s, "", "");
         },
         {a},
         a,
         {removed_b, "Saving file manifest after a withdrawal.",
          "Everything appears to be up to date already."},
         {manifest_request}},
        {"a player who never had B is not affected",
         MORVELLE_LAUNCHER_BINARY,
         [](update_site &s, update_home &h) {
             ASSERT_TRUE(h.install(build_a().name, build_a().content));
             ASSERT_TRUE(h.write_local_manifest({build_a().listed()}));
             publish_then_withdraw_b(s, "", "");
         },
         {a},
         a,
         {"Everything appears to be up to date already."},
         {manifest_request}},
        {"a new player downloads A",
         MORVELLE_LAUNCHER_BINARY,
         [](update_site &s, update_home &) { publish_then_withdraw_b(s, "", ""); },
         {a},
         a,
         {"Found first file 'pelter_1.0.1'."},
         {manifest_request, update_site::get(build_a().name)}},
        {"a signed withdrawal is taken by the signed build",
         signed_launcher,
         [&](update_site &s, update_home &h) {
             has_both(h);
             publish_then_withdraw_b(s, release_key, release_key);
         },
         {a},
         a,
         {"Release signature verified, release serial 6.", removed_b},
         {manifest_request, update_site::get(e2e::remote_manifest_name + ".sig")}},
        {"a withdrawal whose signature does not match is refused",
         signed_launcher,
         [&](update_site &s, update_home &h) {
             has_both(h);
             std::string other = h.home() + "/other-studio.pem";
             ASSERT_EQ(run_publisher({"--new-key", other}), "");
             publish_then_withdraw_b(s, release_key, other);
         },
         {b, a},
         b,
         {"Release signature '" + e2e::remote_manifest_name +
          ".sig' does not match the manifest, aborting update."},
         {manifest_request, update_site::get(e2e::remote_manifest_name + ".sig")}},
    };
}

// Each case starts the launcher twice, to show the withdrawal holds on a later start and B is
// never fetched again.
TEST_F(ReleaseControl, AWithdrawnBuildIsRemovedAndTheOneBeforeStarts)
{
    for (const withdrawal_case &c : withdrawal_cases()) {
        SCOPED_TRACE(c.what);
        update_site site;
        update_home home;
        c.prepare(site, home);
        // A fatal failure in prepare ends the whole test here, not just the case.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(site.start(), "");
        for (int start = 1; start <= 2; start++) {
            SCOPED_TRACE("start " + std::to_string(start));
            test_util::run_result r = test_util::run({c.launcher}, home.run_options());
            ASSERT_EQ(r.status, 0) << home.log();
            std::vector<record> listed;
            // The files installed afterwards, in local manifest order, must match byte for byte,
            // and the manifest must list exactly them.
            for (const client *installed : c.installed_after) {
                listed.push_back(installed->listed());
                EXPECT_EQ(test_util::read_file(home.executable(installed->name)),
                          installed->content);
            }
            EXPECT_EQ(home.local_manifest(), e2e::manifest_text(listed));
            // Where only one build remains, B's file must be gone from disk, not just from the
            // manifest.
            if (c.installed_after.size() == 1) {
                EXPECT_FALSE(test_util::file_exists(home.executable(build_b().name)));
            }
            // One run's line after the first start, the same line twice after the second.
            EXPECT_EQ(home.ran(), start == 1 ? c.started->ran(home)
                                             : c.started->ran(home) + c.started->ran(home));
            // The log lines and the server requests are checked only on the first start; the
            // signed cases also ask for the manifest's .sig.
            if (start == 1) {
                EXPECT_TRUE(e2e::has_lines_in_order(home.log(), c.log_lines));
                EXPECT_EQ(site.requests(), c.requests);
            }
        }
        // Never downloaded again: B was asked for by no start.
        for (const std::string &request : site.requests())
            EXPECT_EQ(request.find(build_b().name), std::string::npos) << request;
        // Removal happens at most once: the second start finds nothing left to remove.
        EXPECT_LE(e2e::count_lines(home.log(), removed_b), 1);
    }
}

TEST_F(ReleaseControl, AWithdrawalRemovesNothingOutsideTheExecutablesFolder)
{
    update_site site;
    update_home home;
    const client &a = build_a();
    ASSERT_TRUE(home.install(a.name, a.content));
    // Outside the executables folder: a file a link leads to, a folder a link leads to, and the
    // file "../x" names.
    test_util::temp_dir outside;
    ASSERT_TRUE(test_util::write_file(outside / "target", "keep me"));
    ASSERT_EQ(mkdir((outside / "folder").c_str(), 0755), 0);
    ASSERT_TRUE(test_util::write_file(outside / "folder/f", "keep me too"));
    // The config file named "x", which "../x" in the executables folder leads to.
    ASSERT_TRUE(test_util::write_file(home.config("x"), "and me"));
    ASSERT_EQ(symlink((outside / "target").c_str(), home.executable("link").c_str()), 0);
    ASSERT_EQ(symlink((outside / "folder").c_str(), home.executable("elsewhere").c_str()), 0);
    ASSERT_EQ(mkdir(home.executable("data").c_str(), 0700), 0);
    ASSERT_TRUE(test_util::write_file(home.executable("data/level.pak"), "level"));
    ASSERT_TRUE(home.write_local_manifest({a.listed()}));
    // The served manifest is built by hand: four withdrawal lines that each try to reach something
    // outside the folder, then A's normal record.
    ASSERT_TRUE(site.serve_manifest_bytes(update_site::gzipped(
        "# withdrawn link\n# withdrawn elsewhere/f\n# withdrawn data\n# withdrawn ../x\n" +
        e2e::manifest_text({a.listed()}, "# test site\n"))));
    ASSERT_TRUE(site.serve_file(a.name, a.content));
    ASSERT_EQ(site.start(), "");

    // The run must still succeed and start A, whatever the withdrawals do.
    test_util::run_result r = home.run({}, home.run_options());
    ASSERT_EQ(r.status, 0) << home.log();
    EXPECT_EQ(home.ran(), a.ran(home));
    EXPECT_EQ(test_util::read_file(outside / "target"), "keep me");
    EXPECT_EQ(test_util::read_file(outside / "folder/f"), "keep me too");
    EXPECT_EQ(test_util::read_file(home.config("x")), "and me");
    EXPECT_EQ(test_util::read_file(home.executable("data/level.pak")), "level");
    // The link inside the folder is the launcher's to remove; what it leads to stays.
    EXPECT_EQ(test_util::link_target(home.executable("link")), "");
    // The link through which "elsewhere/f" would be reached stays, unchanged.
    EXPECT_EQ(test_util::link_target(home.executable("elsewhere")), outside / "folder");
    EXPECT_TRUE(e2e::has_lines_in_order(
        home.log(), {"Withdrawal of 'data' ignored - it is a folder.",
                     "Withdrawal of 'elsewhere/f' ignored - its folder leads outside the download "
                     "directory.",
                     "Removed file 'link', withdrawn by the game's publisher."}));
    // A path with ".." is dropped without any log line at all.
    EXPECT_EQ(home.log().find("../x"), std::string::npos) << home.log();
}

// ---- staged rollout ---------------------------------------------------------------------------

TEST_F(ReleaseControl, ARolloutReachesItsShareOfPlayers)
{
    const client &a = build_a(), &b = build_b();
    struct {
        const char *what;
        std::string number_file; // rollout_number.txt before; "-" for none
        std::string percent;
        bool takes;
        std::string held_line; // the log's line when held back
    } cases[] = {
        {"a number inside the share", "2999\n", "30", true, ""},
        {"a number just outside it", "3000\n", "30", false,
         "File 'pelter_1.0.2' is rolled out to 30% of players, not yet to this one (rollout "
         "number 3000); keeping what is installed."},
        {"the same number once the share is raised", "3000\n", "31", true, ""},
        {"the last number at 100 %", "9999\n", "100", true, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        update_site site;
        update_home home;
        // A is published normally first; B is then published with the rollout share, over the same
        // site.
        ASSERT_TRUE(site.add_release_file(a.name, a.content));
        ASSERT_EQ(site.publish(), "");
        ASSERT_TRUE(site.add_release_file(b.name, b.content));
        ASSERT_EQ(run_publisher({"--rollout", c.percent, site.release_dir(), site.site_dir()}), "");
        ASSERT_TRUE(home.install(a.name, a.content));
        ASSERT_TRUE(home.write_local_manifest({a.listed()}));
        // Rollout numbers are stored as text in the config folder, one per player.
        ASSERT_TRUE(test_util::write_file(home.config("rollout_number.txt"), c.number_file));
        ASSERT_EQ(site.start(), "");
        for (int start = 1; start <= 2; start++) {
            SCOPED_TRACE("start " + std::to_string(start));
            test_util::run_result r = home.run({}, home.run_options());
            ASSERT_EQ(r.status, 0) << home.log();
            const client &started = c.takes ? b : a;
            std::string ran = home.ran();
            // Only the tail of ran.txt is compared, which is this start's line; std::min keeps
            // substr in range when the file is shorter.
            EXPECT_EQ(ran.substr(ran.size() - std::min(ran.size(), started.ran(home).size())),
                      started.ran(home));
            EXPECT_EQ(test_util::file_exists(home.executable(b.name)), c.takes);
            // The launcher never rewrites a valid number.
            EXPECT_EQ(test_util::read_file(home.config("rollout_number.txt")), c.number_file);
            if (!c.takes) {
                // A held-back player logs the line once per start: 1 after the first start, 2
                // after the second.
                EXPECT_EQ(e2e::count_lines(home.log(), c.held_line), start);
            }
            EXPECT_EQ(home.log().find("is rolled out to") == std::string::npos, c.takes);
        }
        // B is downloaded only by players inside the share.
        EXPECT_EQ(site.server().access_log().find(b.name) != std::string::npos, c.takes);
    }
}

TEST_F(ReleaseControl, ADamagedRolloutNumberIsDrawnAgainAndNoneIsDrawnWithoutARollout)
{
    const client &a = build_a(), &b = build_b();
    update_site site;
    update_home home;
    ASSERT_TRUE(site.add_release_file(a.name, a.content));
    ASSERT_EQ(site.publish(), "");
    ASSERT_TRUE(home.install(a.name, a.content));
    ASSERT_TRUE(home.write_local_manifest({a.listed()}));
    ASSERT_EQ(site.start(), "");
    // Without a rollout the launcher draws nothing and keeps no number.
    ASSERT_EQ(home.run({}, home.run_options()).status, 0) << home.log();
    EXPECT_FALSE(test_util::file_exists(home.config("rollout_number.txt")));

    // A second player with a number that does not parse, checked after B goes out at 50%.
    update_home damaged;
    ASSERT_TRUE(damaged.install(a.name, a.content));
    ASSERT_TRUE(damaged.write_local_manifest({a.listed()}));
    ASSERT_TRUE(test_util::write_file(damaged.config("rollout_number.txt"), "not a number\n"));
    ASSERT_TRUE(site.add_release_file(b.name, b.content));
    ASSERT_EQ(run_publisher({"--rollout", "50", site.release_dir(), site.site_dir()}), "");
    ASSERT_EQ(damaged.run({}, damaged.run_options()).status, 0) << damaged.log();
    std::string kept = test_util::read_file(damaged.config("rollout_number.txt"));
    ASSERT_FALSE(kept.empty());
    // The kept file is digits followed by one last non-digit character (the newline), as in
    // "1234\n".
    EXPECT_EQ(kept.find_first_not_of("0123456789"), kept.size() - 1) << kept;
    // Same rule as the rollout test: at 50% only numbers below 5000 get B.
    EXPECT_EQ(test_util::file_exists(damaged.executable(b.name)), std::stoi(kept) < 5000);
    EXPECT_EQ(e2e::count_lines(damaged.log(), "Rollout number file '" +
                                                  damaged.config("rollout_number.txt") +
                                                  "' was damaged, drew a new number."),
              1);
}

} // namespace

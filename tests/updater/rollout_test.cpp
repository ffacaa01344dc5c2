// Staged rollouts: the player's rollout number as it is kept, drawn and drawn again, and 200
// players' update runs against nginx on port 80 of a private network namespace, each with a
// configuration folder of its own, taking a file rolled out to 30 % of the players.
#include "updater/rollout.h"

#include "support/debug_log.h"
#include "tests/common/log_capture.h"
#include "tests/common/nginx_server.h"
#include "tests/common/private_network.h"
#include "tests/common/release_files.h"
#include "tests/common/site_url.h"
#include "tests/common/test_util.h"
#include "updater/executable_updater.h"

#include <csignal>
#include <functional>
#include <gtest/gtest.h>
#include <iostream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using test_util::file_exists;
using test_util::read_file;
using test_util::site_file;
using test_util::site_file_bytes;
using test_util::write_file;

TEST(RolloutNumber, KeptDrawnAndDrawnAgain)
{
    struct {
        const char *what;
        std::function<void(const std::string &path)> arrange;
        rollout_number_source source;
        int kept; // the number when it was kept, else -1
    } cases[] = {
        {"none kept", [](const std::string &) {}, rollout_number_source::drawn, -1},
        {"kept", [](const std::string &p) { ASSERT_TRUE(write_file(p, "2999\n")); },
         rollout_number_source::kept, 2999},
        {"the highest", [](const std::string &p) { ASSERT_TRUE(write_file(p, "9999\n")); },
         rollout_number_source::kept, 9999},
        {"out of range", [](const std::string &p) { ASSERT_TRUE(write_file(p, "10000\n")); },
         rollout_number_source::drawn_damaged, -1},
        {"not a number", [](const std::string &p) { ASSERT_TRUE(write_file(p, "thirty\n")); },
         rollout_number_source::drawn_damaged, -1},
        {"no line feed", [](const std::string &p) { ASSERT_TRUE(write_file(p, "17")); },
         rollout_number_source::drawn_damaged, -1},
        {"too large",
         [](const std::string &p) { ASSERT_TRUE(write_file(p, std::string(100, '1'))); },
         rollout_number_source::drawn_damaged, -1},
        {"a FIFO", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         rollout_number_source::drawn_damaged, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test_util::temp_dir dir;
        std::string path = dir / rollout_number_file_name;
        c.arrange(path);
        int number = -1;
        rollout_number_source source = rollout_number_source::kept;
        ASSERT_EQ(rollout_number_get(path.c_str(), &number, &source), 1);
        EXPECT_EQ(source, c.source);
        EXPECT_GE(number, 0);
        EXPECT_LT(number, rollout_number_range);
        if (c.kept >= 0) {
            EXPECT_EQ(number, c.kept);
        }
        // What is kept afterwards is the number, and the next run gets it back.
        EXPECT_EQ(read_file(path), std::to_string(number) + "\n");
        int again = -1;
        ASSERT_EQ(rollout_number_get(path.c_str(), &again, &source), 1);
        EXPECT_EQ(source, rollout_number_source::kept);
        EXPECT_EQ(again, number);
    }
}

TEST(RolloutNumber, ShareBoundaries)
{
    EXPECT_TRUE(rollout_takes(0, 1));
    EXPECT_TRUE(rollout_takes(99, 1));
    EXPECT_FALSE(rollout_takes(100, 1));
    EXPECT_TRUE(rollout_takes(2999, 30));
    EXPECT_FALSE(rollout_takes(3000, 30));
    EXPECT_TRUE(rollout_takes(rollout_number_range - 1, 100));
    // A greater share takes every player a smaller one took.
    for (int number = 0; number < rollout_number_range; number += 37)
        for (int percent = 1; percent < 100; percent++)
            if (rollout_takes(number, percent)) {
                EXPECT_TRUE(rollout_takes(number, percent + 1)) << number << " " << percent;
            }
}

const char *host = "updates.rollout-test.example";
const char *root = "/downloads/pelter_v3";
const char *list_name = "manifest_linux64_executables.txt.gz";

// A player: a configuration folder of its own with the executables folder in it.
class player final : public executable_updater_client {
public:
    test_util::temp_dir config;
    std::string exe = config / "executables";
    std::string number_path = config / rollout_number_file_name;

    player() { EXPECT_EQ(mkdir(exe.c_str(), 0700), 0); }
    void set_download_progress(double) override {}
    int beta_test_enabled() override { return 0; }
    const char *rollout_number_path() override { return number_path.c_str(); }

    int run()
    {
        return run_executable_updater(this, test_util::site_list(host, root), list_name,
                                      (exe + "/update_manifest.lst").c_str(), exe.c_str(),
                                      (exe + "/download.tmp").c_str());
    }
    bool has(const site_file &f) const
    {
        return read_file(exe + "/" + f.name) == site_file_bytes(f);
    }
};

TEST(Rollout, TwoHundredPlayersAgainstThirtyPercent)
{
    ASSERT_EQ(test_util::enter_private_network(), "");
    ASSERT_EQ(test_util::map_names_to_loopback({host}), "");
    signal(SIGPIPE, SIG_IGN);
    test_util::temp_dir site;
    std::string folder = site / "www" + root;
    const site_file older{"pelter-1.0", 1000}, newer{"pelter-1.1", 1100};
    for (const site_file &f : {older, newer})
        ASSERT_TRUE(
            test_util::write_file_making_folders(folder + "/" + f.name, site_file_bytes(f)));
    auto serve = [&](const std::string &announcement) {
        ASSERT_TRUE(write_file(
            folder + "/" + list_name,
            test_util::gzipped(announcement + test_util::manifest_text({newer, older}))));
    };
    serve("# rollout 30 pelter-1.1\n");
    test_util::nginx_server nginx(site / "www");
    ASSERT_EQ(nginx.start(), "");

    test_util::log_capture log;
    constexpr int players = 200;
    std::vector<std::unique_ptr<player>> all;
    std::vector<bool> took;
    int taking = 0;
    for (int i = 0; i < players; i++) {
        all.push_back(std::make_unique<player>());
        ASSERT_EQ(all.back()->run(), 1);
        // A player held back starts with the build before, as if the new one were not out yet.
        EXPECT_TRUE(all.back()->has(older) || all.back()->has(newer)) << i;
        took.push_back(all.back()->has(newer));
        taking += took.back();
        // The number is drawn once and kept; it alone decides.
        std::string kept = read_file(all.back()->number_path);
        ASSERT_FALSE(kept.empty());
        EXPECT_EQ(took.back(), rollout_takes(std::stoi(kept), 30)) << kept;
    }
    // Each player's number is truly random: 200 players at 30 % give 60 ± 6.5 takers, so this
    // band (more than three standard deviations each way) fails about once in 600 runs.
    EXPECT_GE(taking, players * 20 / 100);
    EXPECT_LE(taking, players * 40 / 100);
    EXPECT_EQ(log.count("Everything appears to be up to date already."), 0);
    int held_lines = 0;
    for (const std::string &line : log.lines())
        held_lines += line.rfind("File 'pelter-1.1' is rolled out to 30% of players, not yet to "
                                 "this one (rollout number ",
                                 0) == 0;
    EXPECT_EQ(held_lines, players - taking);

    // The same answer on a second start: nobody held back takes it now.
    for (int i = 0; i < players; i++) {
        ASSERT_EQ(all[size_t(i)]->run(), 1);
        EXPECT_EQ(all[size_t(i)]->has(newer), took[size_t(i)]) << i;
    }

    // At 100 % (published again without a rollout) every player takes it.
    serve("");
    for (int i = 0; i < players; i++) {
        ASSERT_EQ(all[size_t(i)]->run(), 1);
        EXPECT_TRUE(all[size_t(i)]->has(newer)) << i;
    }
    std::cout << taking << " of " << players << " players took the file rolled out to 30 %\n";
}

} // namespace

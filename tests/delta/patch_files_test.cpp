// The publisher's calls on real releases: patches between consecutive releases of a real program
// made from files, checked byte for byte, small; compressed copies; and what a failure leaves.
#include "delta/patch_maker.h"
#include "delta/round_trip.h"

#include "tests/common/log_capture.h"
#include "tests/delta/delta_fixtures.h"

#include <gtest/gtest.h>
#include <unistd.h>

using namespace delta_test;

TEST(DeltaFiles, ConsecutiveRealReleasesRoundTrip)
{
    struct {
        const char *old_name, *new_name;
    } pairs[] = {
        {"esbuild-0.25.11", "esbuild-0.25.12"}, // same size
        {"esbuild-0.25.10", "esbuild-0.25.11"}, // the new one larger
        {"esbuild-0.25.11", "esbuild-0.25.10"}, // the new one smaller
    };
    test_util::temp_dir dir;
    for (const auto &p : pairs) {
        std::string old_path = data_dir() + "/" + p.old_name;
        std::string new_path = data_dir() + "/" + p.new_name;
        std::string new_bytes = real_file(p.new_name);
        ASSERT_FALSE(real_file(p.old_name).empty());
        std::string patch_path = dir / "patch";
        delta_make_result made;
        ASSERT_EQ(delta_make_patch(old_path.c_str(), new_path.c_str(), patch_path.c_str(), nullptr,
                                   &made),
                  1)
            << p.old_name << " to " << p.new_name;
        std::string patch = test_util::read_file(patch_path);
        EXPECT_EQ(made.output_bytes, patch.size());
        EXPECT_EQ(made.diff_bytes + made.extra_bytes, new_bytes.size());
        // Releases this close share nearly everything: a patch of a few percent at most.
        EXPECT_LT(patch.size(), new_bytes.size() / 25) << p.old_name << " to " << p.new_name;
        EXPECT_EQ(delta_check_patch(old_path.c_str(), new_path.c_str(), patch_path.c_str()), 1);

        // Applied the launcher's way: fed in network-sized pieces into a real file.
        std::string out_path = dir / "download.tmp";
        FILE *out = fopen(out_path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        {
            delta_patch_applier applier;
            ASSERT_EQ(applier.start(old_path.c_str(), out), 1);
            splitter pieces = random_pieces(11, 16384);
            int ok = 1;
            for (size_t at = 0; ok && at < patch.size();) {
                size_t n = pieces(at, patch.size() - at);
                ok = applier.feed(patch.data() + at, n);
                at += n;
            }
            EXPECT_TRUE(ok && applier.finish()) << delta_failure_text(applier.failure());
        }
        ASSERT_EQ(fclose(out), 0);
        EXPECT_TRUE(test_util::read_file(out_path) == new_bytes);
    }
}

TEST(DeltaFiles, CheckFindsAPatchThatDoesNotGiveTheNewFile)
{
    test_util::temp_dir dir;
    std::string a(40000, 'a'), b = a, c = a;
    b[100] = 'b';
    c[200] = 'c';
    test_util::write_file(dir / "a", a);
    test_util::write_file(dir / "b", b);
    test_util::write_file(dir / "c", c);
    ASSERT_EQ(delta_make_patch((dir / "a").c_str(), (dir / "b").c_str(), (dir / "p").c_str()), 1);
    EXPECT_EQ(delta_check_patch((dir / "a").c_str(), (dir / "b").c_str(), (dir / "p").c_str()), 1);
    test_util::log_capture log;
    // The patch is whole, but it does not make the file it is checked against.
    EXPECT_EQ(delta_check_patch((dir / "a").c_str(), (dir / "c").c_str(), (dir / "p").c_str()), 0);
    EXPECT_EQ(log.occurrences("the result differs at byte 100"), 1) << log.text();
    // Applied to another base, it is refused before anything is compared.
    EXPECT_EQ(delta_check_patch((dir / "c").c_str(), (dir / "b").c_str(), (dir / "p").c_str()), 0);
    EXPECT_EQ(log.occurrences("was made from another version of the installed file"), 1);

    ASSERT_EQ(delta_compress_file((dir / "b").c_str(), (dir / "b.zst").c_str()), 1);
    EXPECT_EQ(delta_check_compressed((dir / "b").c_str(), (dir / "b.zst").c_str()), 1);
    EXPECT_EQ(delta_check_compressed((dir / "c").c_str(), (dir / "b.zst").c_str()), 0);
    EXPECT_EQ(log.occurrences("Check of compressed file"), 1) << log.text();
}

TEST(DeltaFiles, FailuresLeaveNoOutputAndNeverWriteThroughALink)
{
    test_util::temp_dir dir;
    test_util::write_file(dir / "a", "old");
    test_util::write_file(dir / "b", "new");
    test_util::write_file(dir / "target", "keep me");
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    test_util::log_capture log;
    EXPECT_EQ(delta_make_patch((dir / "missing").c_str(), (dir / "b").c_str(), (dir / "p").c_str()),
              0);
    EXPECT_FALSE(test_util::file_exists(dir / "p"));
    EXPECT_EQ(delta_make_patch((dir / "a").c_str(), (dir / "b").c_str(), (dir / "link").c_str()),
              0);
    EXPECT_EQ(delta_compress_file((dir / "a").c_str(), (dir / "link").c_str()), 0);
    EXPECT_EQ(test_util::read_file(dir / "target"), "keep me");
    delta_make_options wrong;
    wrong.window_log = delta_window_log_limit + 1;
    EXPECT_EQ(
        delta_make_patch((dir / "a").c_str(), (dir / "b").c_str(), (dir / "p").c_str(), &wrong), 0);
    EXPECT_FALSE(test_util::file_exists(dir / "p"));
    EXPECT_GE(log.occurrences("Cannot create"), 2) << log.text();
}

// The patch applier against patches the maker made (edge cases, real code, every way of cutting
// the patch into pieces) and against damaged and hand-made patches: refused with the right
// reason, never a wrong file accepted.
#include "delta/patch_applier.h"

#include "tests/common/log_capture.h"
#include "tests/delta/delta_fixtures.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace delta_test;

namespace {

std::string pseudo_random(size_t size, unsigned seed)
{
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (auto &c : bytes)
        c = char(engine() & 0xff);
    return bytes;
}

// A small pair cut from two real releases at the same place: real code that moved and changed.
struct real_slices {
    std::string old_bytes, new_bytes;
};

const real_slices &slices()
{
    static real_slices s = [] {
        real_slices r;
        std::string a = real_file("esbuild-0.25.10"), b = real_file("esbuild-0.25.11");
        if (a.size() > 2100000 && b.size() > 2100000) {
            r.old_bytes = a.substr(2000000, 24000);
            r.new_bytes = b.substr(2000000, 24000);
        }
        return r;
    }();
    return s;
}

// `small`: the new bytes lie in the old file in a few pieces, so the search must find them and
// the patch be a small fraction of the new file.
void expect_round_trip(const std::string &name, const std::string &old_bytes,
                       const std::string &new_bytes, bool small)
{
    std::string patch = make_patch(old_bytes, new_bytes);
    if (small) {
        EXPECT_LT(patch.size(), 200 + new_bytes.size() / 100) << name;
    }
    struct way {
        const char *name;
        splitter split;
    } ways[] = {{"whole", whole()},
                {"bytewise", bytewise()},
                {"random 1..7", random_pieces(1, 7)},
                {"random 1..5000", random_pieces(2, 5000)}};
    for (const auto &w : ways) {
        if (std::string(w.name) == "bytewise" && patch.size() > 300000)
            continue;
        applied a = apply_patch(old_bytes, patch, w.split);
        EXPECT_TRUE(a.started && a.fed && a.finished)
            << name << " fed " << w.name << ": " << delta_failure_text(a.failure);
        EXPECT_TRUE(a.output == new_bytes) << name << " fed " << w.name << ": wrong output";
    }
}

} // namespace

TEST(DeltaPatch, EdgeCasesRoundTripFedInEveryWay)
{
    std::string random_a = pseudo_random(70000, 1), random_b = pseudo_random(50000, 2);
    std::string sparse = pseudo_random(9 << 20, 3); // more diff bytes than one group holds
    std::string sparse_changed = sparse;
    for (size_t i = 0; i < sparse_changed.size(); i += 997)
        sparse_changed[i] = char(sparse_changed[i] + 1);
    sparse_changed.insert(5 << 20, "inserted in the middle");
    std::string moved = random_a.substr(35000) + random_a.substr(0, 35000);
    // Every pair of bytes once (the Lyndon words of one and two bytes in order), then a zero:
    // each pair's suffixes are exactly one, and the last byte sorts before all of them.
    std::string every_pair_once;
    for (int a = 0; a < 256; a++) {
        every_pair_once += char(a);
        for (int b = a + 1; b < 256; b++)
            every_pair_once += {char(a), char(b)};
    }
    every_pair_once += '\0';
    struct {
        const char *name;
        std::string old_bytes, new_bytes;
        bool small;
    } cases[] = {
        {"both empty", "", "", true},
        {"from empty", "", "a new file", false},
        {"to empty", random_a, "", true},
        {"identical", random_a, random_a, true},
        {"old larger", random_a, random_a.substr(1000, 30000), true},
        {"old smaller", random_a.substr(0, 20000), random_a, false},
        {"unrelated", random_a, random_b, false},
        {"one byte each", "a", "b", false},
        {"long zero runs", std::string(300000, '\0'),
         std::string(200000, '\0') + "x" + std::string(250000, '\0'), true},
        {"halves swapped", random_a, moved, true},
        {"every pair once, in another order", every_pair_once,
         every_pair_once.substr(40000) + every_pair_once.substr(0, 40000), true},
        {"sparse changes over several groups", sparse, sparse_changed, true},
        {"real slices", slices().old_bytes, slices().new_bytes, false},
    };
    for (const auto &c : cases)
        expect_round_trip(c.name, c.old_bytes, c.new_bytes, c.small);
}

TEST(DeltaPatch, EveryDamagedByteIsRefusedOrHarmless)
{
    const real_slices &s = slices();
    ASSERT_FALSE(s.old_bytes.empty());
    std::string patch = make_patch(s.old_bytes, s.new_bytes);
    ASSERT_GT(patch.size(), delta_header_size + 100);
    size_t refused = 0;
    for (size_t at = 0; at < patch.size(); at++) {
        std::string damaged = patch;
        damaged[at] = char(damaged[at] ^ 0x5a);
        applied a = apply_patch(s.old_bytes, damaged);
        // A damaged patch may only be accepted when it still gives exactly the new file (a
        // window descriptor made larger, say); a header byte is never harmless.
        if (a.finished) {
            EXPECT_TRUE(a.output == s.new_bytes && at >= delta_header_size)
                << "damage at byte " << at << " accepted";
        } else {
            refused++;
        }
        if (at < delta_header_size) {
            EXPECT_FALSE(a.finished) << "header byte " << at;
        }
    }
    EXPECT_GE(refused, patch.size() - 8) << "of " << patch.size();
}

TEST(DeltaPatch, CutAtEveryOffsetIsRefusedAsEndingEarly)
{
    const real_slices &s = slices();
    ASSERT_FALSE(s.old_bytes.empty());
    std::string patch = make_patch(s.old_bytes, s.new_bytes);
    for (size_t length = 0; length < patch.size(); length++) {
        applied a = apply_patch(s.old_bytes, patch.substr(0, length));
        ASSERT_FALSE(a.finished) << "cut at " << length;
        EXPECT_EQ(a.failure, DELTA_TRUNCATED) << "cut at " << length;
        EXPECT_LE(a.output.size(), s.new_bytes.size()) << "cut at " << length;
    }
}

TEST(DeltaPatch, DataAfterTheEndIsRefused)
{
    const real_slices &s = slices();
    std::string patch = make_patch(s.old_bytes, s.new_bytes) + "x";
    for (auto split : {whole(), bytewise()}) {
        applied a = apply_patch(s.old_bytes, patch, split);
        EXPECT_FALSE(a.finished);
        EXPECT_EQ(a.failure, DELTA_TRAILING_DATA);
    }
}

TEST(DeltaPatch, AlteredBaseIsRefusedBeforeAnythingIsWritten)
{
    const real_slices &s = slices();
    std::string patch = make_patch(s.old_bytes, s.new_bytes);
    std::string altered = s.old_bytes;
    altered[altered.size() / 2] ^= 1;
    test_util::log_capture log;
    for (const std::string &base : {altered, s.old_bytes.substr(1), s.old_bytes + "x"}) {
        applied a = apply_patch(base, patch);
        EXPECT_FALSE(a.finished);
        EXPECT_EQ(a.failure, DELTA_WRONG_BASE);
        EXPECT_EQ(a.output.size(), 0u);
    }
    EXPECT_EQ(log.count("Patch not used: it was made from another version of the installed file."),
              3)
        << log.text();
}

TEST(DeltaPatch, BaseThatIsNotARegularFileIsRefusedWithoutWaiting)
{
    test_util::temp_dir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    test_util::log_capture log;
    for (const std::string &path : {fifo, dir / "missing", dir.path()}) {
        delta_patch_applier applier;
        EXPECT_EQ(applier.start(path.c_str(), stdout), 0) << path;
        EXPECT_EQ(applier.failure(), DELTA_BASE_UNREADABLE);
        EXPECT_EQ(applier.feed("x", 1), 0);
        EXPECT_EQ(applier.finish(), 0);
    }
    EXPECT_EQ(log.occurrences("Patch not used: it could not be applied: the installed file "
                              "cannot be read ("),
              3)
        << log.text();
}

TEST(DeltaPatch, HandMadePatchesAreRefusedForTheirFault)
{
    const std::string base = "0123456789", result = "0123456789XYZ";
    auto entry = [](uint64_t diff, uint64_t extra, int64_t seek) {
        return number(diff) + number(extra) + number(delta_zigzag(seek));
    };
    // One entry: the ten old bytes unchanged (no value), then three extra bytes.
    std::string good_body = number(1) + entry(10, 3, 0) + number(0) + number(0) + "XYZ";
    auto with_header_byte = [&](size_t at, char value) {
        std::string p = hand_made_patch(base, result, good_body);
        p[at] = value;
        return p;
    };
    std::string header_only = hand_made_patch(base, result, "").substr(0, delta_header_size);
    std::string too_long_number = number(1) + std::string(10, char(0x81)) + "\x01";
    struct {
        const char *name;
        std::string patch;
        delta_failure expected;
    } cases[] = {
        {"a good one", hand_made_patch(base, result, good_body), DELTA_NO_FAILURE},
        // Values: two starting a cluster each, after one zero byte each.
        {"two clusters",
         hand_made_patch(base, "0224456789XYZ",
                         number(1) + entry(10, 3, 0) + number(2) + number(2) + "\x01\x01" +
                             number(1) + number(1) + "XYZ"),
         DELTA_NO_FAILURE},
        // One cluster of two: a starting value, then a continuing one after no zero byte.
        {"one cluster of two",
         hand_made_patch(base, "0233456789XYZ",
                         number(1) + entry(10, 3, 0) + number(2) + number(1) + "\x01\x01" +
                             number(1) + number(0) + "XYZ"),
         DELTA_NO_FAILURE},
        {"no value starts a cluster",
         hand_made_patch(base, result, number(1) + entry(10, 3, 0) + number(1) + number(0)),
         DELTA_DAMAGED},
        {"more starting values than values",
         hand_made_patch(base, result, number(1) + entry(10, 3, 0) + number(1) + number(2)),
         DELTA_DAMAGED},
        {"a continuing value too many",
         hand_made_patch(base, result,
                         number(1) + entry(10, 3, 0) + number(2) + number(2) + "\x01\x01" +
                             number(1) + number(0)),
         DELTA_DAMAGED},
        {"a starting value too many",
         hand_made_patch(base, result,
                         number(1) + entry(10, 3, 0) + number(2) + number(1) + "\x01\x01" +
                             number(1) + number(1)),
         DELTA_DAMAGED},
        {"wrong magic", with_header_byte(0, 'X'), DELTA_NOT_A_PATCH},
        {"version 2", with_header_byte(8, 2), DELTA_UNKNOWN_VERSION},
        {"flags", with_header_byte(12, 1), DELTA_BAD_HEADER},
        {"huge new size", with_header_byte(31, 1), DELTA_TOO_LARGE},
        {"frame without checksum", header_only + zstd_frame(good_body, 0), DELTA_NOT_ZSTD},
        {"not zstd", header_only + std::string(20, 'z'), DELTA_NOT_ZSTD},
        {"count 0", hand_made_patch(base, result, number(0)), DELTA_DAMAGED},
        {"count over the limit", hand_made_patch(base, result, number(delta_group_entries + 1)),
         DELTA_DAMAGED},
        {"seek before the start", hand_made_patch(base, result, number(1) + entry(1, 0, -1)),
         DELTA_OUT_OF_BOUNDS},
        {"seek past the end", hand_made_patch(base, result, number(1) + entry(0, 1, 11)),
         DELTA_OUT_OF_BOUNDS},
        {"diff past the old end", hand_made_patch(base, result, number(1) + entry(11, 0, 0)),
         DELTA_OUT_OF_BOUNDS},
        {"past the new size", hand_made_patch(base, result, number(1) + entry(10, 4, 0)),
         DELTA_OUT_OF_BOUNDS},
        {"huge extra", hand_made_patch(base, result, number(1) + entry(0, uint64_t(1) << 62, 0)),
         DELTA_OUT_OF_BOUNDS},
        {"huge seek",
         hand_made_patch(base, result, number(1) + number(1) + number(0) + number(UINT64_MAX)),
         DELTA_OUT_OF_BOUNDS},
        {"empty entry", hand_made_patch(base, result, number(1) + entry(0, 0, 0)), DELTA_DAMAGED},
        {"diff over a group",
         hand_made_patch(base, result, number(1) + entry(delta_group_diff_bytes + 1, 0, 0)),
         DELTA_DAMAGED},
        {"more nonzero than diff bytes",
         hand_made_patch(base, result, number(1) + entry(10, 3, 0) + number(11)), DELTA_DAMAGED},
        {"run past the group",
         hand_made_patch(base, result,
                         number(1) + entry(10, 3, 0) + number(1) + number(1) + "\x01" + number(10)),
         DELTA_DAMAGED},
        {"frame ends inside a group",
         hand_made_patch(base, result, number(1) + entry(10, 3, 0) + number(0) + number(0) + "XY"),
         DELTA_DAMAGED},
        {"number with a leading zero group", hand_made_patch(base, result, std::string("\x80\x01")),
         DELTA_DAMAGED},
        {"number over 64 bits", hand_made_patch(base, result, too_long_number), DELTA_DAMAGED},
        {"too short a result",
         hand_made_patch(base, result, number(1) + entry(10, 0, 0) + number(0) + number(0)),
         DELTA_WRONG_SIZE},
        {"other bytes",
         hand_made_patch(base, result, number(1) + entry(10, 3, 0) + number(0) + number(0) + "XYW"),
         DELTA_WRONG_HASH},
        {"two frames", hand_made_patch(base, result, good_body) + zstd_frame(""),
         DELTA_TRAILING_DATA},
    };
    for (const auto &c : cases) {
        for (auto split : {whole(), bytewise()}) {
            applied a = apply_patch(base, c.patch, split);
            EXPECT_EQ(a.failure, c.expected) << c.name << ": " << delta_failure_text(a.failure);
            EXPECT_EQ(a.finished, c.expected == DELTA_NO_FAILURE) << c.name;
        }
    }
}

TEST(DeltaPatch, WindowLargerThanAllowedIsRefused)
{
    const std::string base = "0123456789", result = "0123456789XYZ";
    std::string body =
        std::string("\x01") + number(10) + number(3) + number(0) + number(0) + number(0) + "XYZ";
    std::string frame = streamed_zstd_frame(body, delta_window_log_limit + 1);
    std::string patch = hand_made_patch(base, result, "").substr(0, delta_header_size) + frame;
    applied a = apply_patch(base, patch);
    EXPECT_EQ(a.failure, DELTA_WINDOW_TOO_LARGE);
}

TEST(DeltaPatch, CallsOutOfOrderAreRefused)
{
    test_util::log_capture log;
    delta_patch_applier never_started;
    EXPECT_EQ(never_started.feed("x", 1), 0);
    EXPECT_EQ(never_started.failure(), DELTA_MISUSE);
    delta_patch_applier no_output;
    EXPECT_EQ(no_output.start("/dev/null", nullptr), 0);
    EXPECT_EQ(no_output.failure(), DELTA_MISUSE);
    // Bytes after a successful finish are a program error, not more patch.
    test_util::temp_dir dir;
    test_util::write_file(dir / "base", "base");
    std::string patch = make_patch("base", "based");
    FILE *out = tmpfile();
    delta_patch_applier finished;
    ASSERT_EQ(finished.start((dir / "base").c_str(), out), 1);
    ASSERT_EQ(finished.feed(patch.data(), patch.size()), 1);
    ASSERT_EQ(finished.finish(), 1);
    EXPECT_EQ(finished.feed("x", 1), 0);
    EXPECT_EQ(finished.failure(), DELTA_MISUSE);
    fclose(out);
    EXPECT_EQ(log.occurrences("Patch not used: it was handled out of order"), 3) << log.text();
}

// The zstd inflater: compressed copies made by delta_compress_file inflate back in any pieces;
// truncated, damaged, unchecksummed, oversized and over-long inputs are refused.
#include "delta/zstd_inflater.h"

#include "tests/common/log_capture.h"
#include "tests/delta/delta_fixtures.h"

#include <gtest/gtest.h>

using namespace delta_test;

namespace {

struct inflated {
    int finished = 0;
    delta_failure failure = DELTA_NO_FAILURE;
    std::string output;
};

inflated inflate(const std::string &compressed, uint64_t expected_size, splitter split = whole(),
                 const std::string &expected_sha256 = "")
{
    inflated r;
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    {
        delta_zstd_inflater inflater;
        int ok =
            inflater.start(out, expected_size,
                           expected_sha256.empty()
                               ? nullptr
                               : reinterpret_cast<const unsigned char *>(expected_sha256.data()));
        for (size_t at = 0; ok && at < compressed.size();) {
            size_t n = split(at, compressed.size() - at);
            ok = inflater.feed(compressed.data() + at, n);
            at += n;
        }
        r.finished = ok && inflater.finish();
        r.failure = inflater.failure();
        fflush(out);
        if (r.finished) {
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(inflater.sha256()), 32),
                      sha256_of(std::string(buffer, size)));
        }
    }
    fclose(out);
    r.output.assign(buffer, size);
    free(buffer);
    return r;
}

// A compressed copy made the way the publisher makes it (on `workers` zstd threads).
std::string compressed_copy(const std::string &bytes, int workers = -1)
{
    test_util::temp_dir dir;
    test_util::write_file(dir / "file", bytes);
    delta_make_options fast;
    fast.level = 3;
    fast.workers = workers;
    uint64_t written = 0;
    EXPECT_EQ(
        delta_compress_file((dir / "file").c_str(), (dir / "file.zst").c_str(), &fast, &written),
        1);
    std::string compressed = test_util::read_file(dir / "file.zst");
    EXPECT_EQ(written, compressed.size());
    return compressed;
}

} // namespace

TEST(DeltaInflate, CompressedCopiesInflateInAnyPieces)
{
    std::string real = real_file("esbuild-0.25.12");
    std::string text;
    for (int i = 0; i < 20000; i++)
        text += "line " + std::to_string(i) + "\n";
    for (const std::string &original : {std::string(), std::string("x"), text, real}) {
        std::string compressed = compressed_copy(original);
        EXPECT_LT(compressed.size(), original.size() + 64);
        for (auto split : {whole(), random_pieces(7, 3), random_pieces(8, 70000)}) {
            inflated r = inflate(compressed, original.size(), split, sha256_of(original));
            EXPECT_TRUE(r.finished) << original.size() << ": " << delta_failure_text(r.failure);
            EXPECT_TRUE(r.output == original) << original.size();
        }
    }
}

TEST(DeltaInflate, CompressedCopyIsTheSameWhateverTheWorkers)
{
    std::string real = real_file("esbuild-0.25.12");
    std::string one = compressed_copy(real, 1);
    for (int workers : {2, 3})
        EXPECT_TRUE(compressed_copy(real, workers) == one) << workers << " workers";
    // The file spans several jobs: compressed on the calling thread, it comes out otherwise.
    EXPECT_FALSE(compressed_copy(real, 0) == one);
    inflated r = inflate(one, real.size(), random_pieces(9, 70000), sha256_of(real));
    EXPECT_TRUE(r.finished) << delta_failure_text(r.failure);
    EXPECT_TRUE(r.output == real);
}

TEST(DeltaInflate, TruncatedAtEveryOffsetIsRefused)
{
    std::string text;
    for (int i = 0; i < 3000; i++)
        text += "record " + std::to_string(i * 7919 % 1000) + "\n";
    std::string compressed = compressed_copy(text);
    test_util::log_capture log;
    for (size_t length = 0; length < compressed.size(); length++) {
        inflated r = inflate(compressed.substr(0, length), text.size());
        ASSERT_FALSE(r.finished) << "cut at " << length;
        EXPECT_EQ(r.failure, DELTA_TRUNCATED) << "cut at " << length;
    }
    EXPECT_EQ(log.count("Compressed file not used: it ends early."), int(compressed.size()));
}

TEST(DeltaInflate, DamageAnywhereIsRefused)
{
    std::string text;
    for (int i = 0; i < 3000; i++)
        text += "record " + std::to_string(i * 7919 % 1000) + "\n";
    std::string compressed = compressed_copy(text);
    for (size_t at = 0; at < compressed.size(); at++) {
        std::string damaged = compressed;
        damaged[at] = char(damaged[at] ^ 0x21);
        inflated r = inflate(damaged, text.size());
        if (r.finished) {
            EXPECT_TRUE(r.output == text) << "damage at " << at << " accepted";
        }
    }
}

TEST(DeltaInflate, WrongInputsAreRefusedForTheirFault)
{
    std::string text = "some text that is compressed, some text that is compressed";
    std::string good = zstd_frame(text);
    std::string other_hash = sha256_of("something else");
    struct {
        const char *name;
        std::string input;
        uint64_t expected_size;
        std::string expected_sha256;
        delta_failure expected;
    } cases[] = {
        {"good", good, text.size(), "", DELTA_NO_FAILURE},
        {"good, hash named", good, text.size(), sha256_of(text), DELTA_NO_FAILURE},
        {"other hash named", good, text.size(), other_hash, DELTA_WRONG_HASH},
        {"no checksum", zstd_frame(text, 0), text.size(), "", DELTA_NOT_ZSTD},
        {"gzip", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8), text.size(), "",
         DELTA_NOT_ZSTD},
        {"smaller than expected", good, text.size() + 1, "", DELTA_WRONG_SIZE},
        {"larger than expected", good, text.size() - 1, "", DELTA_WRONG_SIZE},
        {"data after the frame", good + "x", text.size(), "", DELTA_TRAILING_DATA},
        {"two frames", good + good, text.size(), "", DELTA_TRAILING_DATA},
        {"empty input", "", text.size(), "", DELTA_TRUNCATED},
        {"window at the limit", streamed_zstd_frame(text, delta_window_log_limit), text.size(), "",
         DELTA_NO_FAILURE},
        {"window over the limit", streamed_zstd_frame(text, delta_window_log_limit + 1),
         text.size(), "", DELTA_WINDOW_TOO_LARGE},
    };
    for (const auto &c : cases) {
        for (auto split : {whole(), bytewise()}) {
            inflated r = inflate(c.input, c.expected_size, split, c.expected_sha256);
            EXPECT_EQ(r.failure, c.expected) << c.name << ": " << delta_failure_text(r.failure);
            EXPECT_EQ(r.finished, c.expected == DELTA_NO_FAILURE) << c.name;
            EXPECT_LE(r.output.size(), c.expected_size) << c.name;
        }
    }
}

TEST(DeltaInflate, OversizedExpectationAndMisuseAreRefused)
{
    test_util::log_capture log;
    delta_zstd_inflater too_large;
    EXPECT_EQ(too_large.start(stdout, delta_file_size_limit + 1), 0);
    EXPECT_EQ(too_large.failure(), DELTA_TOO_LARGE);
    delta_zstd_inflater not_started;
    EXPECT_EQ(not_started.feed("x", 1), 0);
    EXPECT_EQ(not_started.failure(), DELTA_MISUSE);
    EXPECT_EQ(log.count("Compressed file not used: it names a file larger than this program "
                        "handles."),
              1)
        << log.text();
}

// Shared by the delta tests: the real releases that scripts/setup fetches, patches made in memory,
// a patch applied to a base in a throw-away file with the patch cut into pieces as a network
// would deliver it, and hand-made patches whose body says whatever a test needs.
#pragma once

#include "delta/patch_applier.h"
#include "delta/patch_format.h"
#include "delta/patch_maker.h"
#include "delta/sha256_stream.h"
#include "delta/zstd_inflater.h"
#include "tests/common/test_util.h"

#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>
#include <zstd.h>

namespace delta_test {

// The folder of the real releases: $MORVELLE_DELTA_DATA, else test-data/delta in the tree.
inline std::string data_dir()
{
    const char *set = getenv("MORVELLE_DELTA_DATA");
    return set && *set ? set : std::string(MORVELLE_SOURCE_DIR) + "/test-data/delta";
}

// The real file `name` (e.g. "esbuild-0.25.11"); fails the test, saying what to run, when it is
// missing.
inline std::string real_file(const std::string &name)
{
    std::string path = data_dir() + "/" + name;
    std::string bytes = test_util::read_file(path);
    EXPECT_GT(bytes.size(), 1000000u) << "real test data " << path
                                      << " is missing: run ./scripts/setup (or "
                                         "./scripts/delta-data) to fetch it from the npm registry";
    return bytes;
}

// A patch from `old_bytes` to `new_bytes`, made in memory with the default options.
inline std::string make_patch(const std::string &old_bytes, const std::string &new_bytes,
                              const delta_make_options *options = nullptr,
                              delta_make_result *result = nullptr)
{
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    int ok = delta_write_patch(reinterpret_cast<const unsigned char *>(old_bytes.data()),
                               old_bytes.size(),
                               reinterpret_cast<const unsigned char *>(new_bytes.data()),
                               new_bytes.size(), out, options, result);
    fclose(out);
    std::string patch(buffer, size);
    free(buffer);
    EXPECT_EQ(ok, 1) << "delta_write_patch failed";
    return patch;
}

// How a patch is cut into the pieces fed to the applier: the sizes of the pieces in turn.
using splitter = std::function<size_t(size_t offset, size_t left)>;
inline splitter whole()
{
    return [](size_t, size_t left) { return left; };
}
inline splitter bytewise()
{
    return [](size_t, size_t) { return size_t(1); };
}
inline splitter random_pieces(unsigned seed, size_t largest)
{
    auto engine = std::make_shared<std::mt19937>(seed);
    return [engine, largest](size_t, size_t left) {
        size_t n = std::uniform_int_distribution<size_t>(1, largest)(*engine);
        return n < left ? n : left;
    };
}

struct applied {
    int started = 0;
    int fed = 0;      // every feed() returned 1
    int finished = 0; // finish() returned 1
    delta_failure failure = DELTA_NO_FAILURE;
    std::string output; // what the applier wrote
};

// Applies `patch` to a base file holding `base`, fed in pieces as `split` cuts it.
inline applied apply_patch(const std::string &base, const std::string &patch,
                           splitter split = whole())
{
    test_util::temp_dir dir;
    std::string base_path = dir / "base";
    test_util::write_file(base_path, base);
    applied a;
    char *buffer = nullptr;
    size_t size = 0;
    FILE *out = open_memstream(&buffer, &size);
    {
        delta_patch_applier applier;
        a.started = applier.start(base_path.c_str(), out);
        a.fed = a.started;
        for (size_t at = 0; a.fed && at < patch.size();) {
            size_t n = split(at, patch.size() - at);
            a.fed = applier.feed(patch.data() + at, n);
            at += n;
        }
        a.finished = a.fed && applier.finish();
        a.failure = applier.failure();
    }
    fclose(out);
    a.output.assign(buffer, size);
    free(buffer);
    return a;
}

inline std::string sha256_of(const std::string &bytes)
{
    unsigned char value[32];
    EXPECT_EQ(delta_sha256_of(bytes.data(), bytes.size(), value), 1);
    return std::string(reinterpret_cast<char *>(value), 32);
}

inline std::string zstd_frame(const std::string &content, int checksum = 1, int window_log = 0)
{
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum);
    if (window_log)
        ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    std::string out(ZSTD_compressBound(content.size()), '\0');
    size_t n = ZSTD_compress2(context, &out[0], out.size(), content.data(), content.size());
    ZSTD_freeCCtx(context);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    return out;
}

// A frame streamed without its content size: it keeps the window `window_log` it asks for (a
// frame that names its size asks for no more than that).
inline std::string streamed_zstd_frame(const std::string &content, int window_log)
{
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    std::string frame(ZSTD_compressBound(content.size()) + 4096, '\0');
    ZSTD_outBuffer out = {&frame[0], frame.size(), 0};
    ZSTD_inBuffer in = {content.data(), content.size(), 0};
    EXPECT_FALSE(ZSTD_isError(ZSTD_compressStream2(context, &out, &in, ZSTD_e_continue)));
    ZSTD_inBuffer none = {nullptr, 0, 0};
    EXPECT_EQ(ZSTD_compressStream2(context, &out, &none, ZSTD_e_end), 0u);
    ZSTD_freeCCtx(context);
    frame.resize(out.pos);
    return frame;
}

// The body's numbers, as the format writes them.
inline std::string number(uint64_t value)
{
    unsigned char bytes[delta_varint_max_bytes];
    int n = delta_put_varint(bytes, value);
    return std::string(reinterpret_cast<char *>(bytes), size_t(n));
}

// A patch with a header for `base` and `result` and the body `body` (as decompressed bytes),
// compressed as one checksummed frame.
inline std::string hand_made_patch(const std::string &base, const std::string &result,
                                   const std::string &body)
{
    delta_patch_header header;
    header.old_size = base.size();
    header.new_size = result.size();
    std::string old_digest = sha256_of(base), new_digest = sha256_of(result);
    memcpy(header.old_sha256, old_digest.data(), 32);
    memcpy(header.new_sha256, new_digest.data(), 32);
    unsigned char bytes[delta_header_size];
    delta_encode_header(header, bytes);
    return std::string(reinterpret_cast<char *>(bytes), sizeof bytes) + zstd_frame(body);
}

} // namespace delta_test

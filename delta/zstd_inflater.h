// Inflates a compressed (zstd) copy of a file as its bytes arrive, writing the file in order to a
// stream the caller owns.
//
// The input must be exactly one zstd frame that carries a content checksum, with a window of at
// most 2^delta_window_log_limit bytes, and nothing after it. Use: start(), feed() each block as
// it comes, finish(). The first failure ends the inflation: it is reported once through
// report_error(), failure() tells why, every later call returns 0, and what was written is a
// prefix to throw away. Memory: the frame's window (at most 2^delta_window_log_limit, and never
// more than the file's size) plus about 256 KiB.
#pragma once

#include "delta/delta_failure.h"
#include "delta/sha256_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

struct ZSTD_DCtx_s;

class delta_zstd_inflater {
public:
    delta_zstd_inflater();
    ~delta_zstd_inflater();
    delta_zstd_inflater(const delta_zstd_inflater &) = delete;
    delta_zstd_inflater &operator=(const delta_zstd_inflater &) = delete;

    // Writes the inflated file to `output` (at its current position, with fwrite; the caller
    // flushes and closes it), which must come to exactly `expected_size` bytes and, when
    // `expected_sha256` is given (32 bytes, copied), have that SHA-256. 1 on success; 0
    // (reported) on a second start, a null output or a size over delta_file_size_limit.
    [[nodiscard]] int start(FILE *output, uint64_t expected_size,
                            const unsigned char *expected_sha256 = nullptr);

    // Takes the next `length` bytes. 1 when taken; 0 when refused (not a checksummed zstd
    // frame, damaged, a checksum mismatch, more bytes than expected, data after the frame) or
    // when the output failed.
    [[nodiscard]] int feed(const void *data, size_t length);

    // Ends the input: 1 when the frame was whole (checksum matched) and the file has the
    // expected size (and SHA-256); 0 (reported) otherwise, e.g. DELTA_TRUNCATED.
    [[nodiscard]] int finish();

    delta_failure failure() const { return failure_; }
    uint64_t written() const { return written_; }
    // The output's SHA-256, after a successful finish().
    const unsigned char *sha256() const { return finished_ ? digest_value_ : nullptr; }

private:
    int fail(delta_failure failure);
    int take(const unsigned char *data, size_t length);

    enum class phase { idle, prefix, frame, done, failed };
    phase phase_ = phase::idle;
    bool finished_ = false;
    delta_failure failure_ = DELTA_NO_FAILURE;
    FILE *output_ = nullptr;
    uint64_t expected_size_ = 0;
    bool check_sha256_ = false;
    unsigned char expected_sha256_[32] = {};
    unsigned char digest_value_[32] = {};
    unsigned char prefix_[5] = {};
    size_t prefix_have_ = 0;
    ZSTD_DCtx_s *decoder_ = nullptr;
    std::vector<unsigned char> decoded_;
    delta_sha256 digest_;
    uint64_t written_ = 0;
};

// The first five bytes of a zstd frame say it is one and that it carries a content checksum.
bool delta_zstd_prefix_acceptable(const unsigned char prefix[5]);

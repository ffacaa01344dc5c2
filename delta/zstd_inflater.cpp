// The streaming zstd inflater for compressed copies of files.
#include "delta/zstd_inflater.h"
#include "delta/delta_report.h"
#include "delta/patch_format.h"

#include <algorithm>
#include <cstring>
#include <zstd.h>

bool delta_zstd_prefix_acceptable(const unsigned char prefix[5])
{
    // The frame magic, little-endian, then the descriptor: bit 2 is the content checksum flag.
    static const unsigned char magic[4] = {0x28, 0xb5, 0x2f, 0xfd};
    return memcmp(prefix, magic, 4) == 0 && (prefix[4] & 0x04) != 0;
}

delta_zstd_inflater::delta_zstd_inflater() = default;

delta_zstd_inflater::~delta_zstd_inflater() { ZSTD_freeDCtx(decoder_); }

int delta_zstd_inflater::fail(delta_failure failure)
{
    if (phase_ != phase::failed) {
        phase_ = phase::failed;
        failure_ = failure;
        delta_report_refusal("Compressed file", failure, nullptr);
    }
    return 0;
}

int delta_zstd_inflater::start(FILE *output, uint64_t expected_size,
                               const unsigned char *expected_sha256)
{
    if (phase_ != phase::idle || !output)
        return fail(DELTA_MISUSE);
    if (expected_size > delta_file_size_limit)
        return fail(DELTA_TOO_LARGE);
    decoder_ = ZSTD_createDCtx();
    if (!decoder_ ||
        ZSTD_isError(ZSTD_DCtx_setParameter(decoder_, ZSTD_d_windowLogMax, delta_window_log_limit)))
        return fail(DELTA_NO_MEMORY);
    if (digest_.reset() != 1)
        return fail(DELTA_NO_MEMORY);
    decoded_.resize(ZSTD_DStreamOutSize());
    output_ = output;
    expected_size_ = expected_size;
    check_sha256_ = expected_sha256 != nullptr;
    if (check_sha256_)
        memcpy(expected_sha256_, expected_sha256, sizeof expected_sha256_);
    phase_ = phase::prefix;
    return 1;
}

int delta_zstd_inflater::feed(const void *data, size_t length)
{
    if (phase_ == phase::idle || (length > 0 && !data))
        return fail(DELTA_MISUSE);
    if (phase_ == phase::failed)
        return 0;
    if (length == 0)
        return 1;
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    if (phase_ == phase::prefix) {
        size_t take_now = std::min(length, sizeof prefix_ - prefix_have_);
        memcpy(prefix_ + prefix_have_, bytes, take_now);
        prefix_have_ += take_now;
        bytes += take_now;
        length -= take_now;
        if (prefix_have_ < sizeof prefix_)
            return 1;
        if (!delta_zstd_prefix_acceptable(prefix_))
            return fail(DELTA_NOT_ZSTD);
        phase_ = phase::frame;
        if (take(prefix_, sizeof prefix_) != 1)
            return 0;
    }
    if (phase_ == phase::frame)
        return take(bytes, length);
    if (phase_ == phase::done && length > 0)
        return fail(DELTA_TRAILING_DATA);
    return 1;
}

int delta_zstd_inflater::take(const unsigned char *data, size_t length)
{
    ZSTD_inBuffer in = {data, length, 0};
    for (;;) {
        ZSTD_outBuffer out = {decoded_.data(), decoded_.size(), 0};
        size_t result = ZSTD_decompressStream(decoder_, &out, &in);
        if (ZSTD_isError(result))
            return fail(delta_failure_of_zstd(result));
        if (out.pos > 0) {
            if (out.pos > expected_size_ - written_)
                return fail(DELTA_WRONG_SIZE);
            if (fwrite(decoded_.data(), 1, out.pos, output_) != out.pos)
                return fail(DELTA_WRITE_FAILED);
            if (digest_.update(decoded_.data(), out.pos) != 1)
                return fail(DELTA_NO_MEMORY);
            written_ += out.pos;
        }
        if (result == 0) {
            // The frame is complete and its checksum matched.
            phase_ = phase::done;
            if (in.pos < in.size)
                return fail(DELTA_TRAILING_DATA);
            return 1;
        }
        if (in.pos == in.size && out.pos < out.size)
            return 1;
    }
}

int delta_zstd_inflater::finish()
{
    if (phase_ == phase::idle || finished_)
        return fail(DELTA_MISUSE);
    if (phase_ == phase::failed)
        return 0;
    if (phase_ != phase::done)
        return fail(DELTA_TRUNCATED);
    if (written_ != expected_size_)
        return fail(DELTA_WRONG_SIZE);
    if (digest_.finish(digest_value_) != 1)
        return fail(DELTA_NO_MEMORY);
    if (check_sha256_ && memcmp(digest_value_, expected_sha256_, sizeof digest_value_) != 0)
        return fail(DELTA_WRONG_HASH);
    finished_ = true;
    return 1;
}

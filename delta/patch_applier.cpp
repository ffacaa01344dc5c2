// The streaming patch applier: header, frame check, then the body's groups as they decompress.
#include "delta/patch_applier.h"
#include "delta/delta_report.h"
#include "delta/zstd_inflater.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <zstd.h>

namespace {

// Old plus diff bytes are put together in blocks of this size on the way out.
constexpr size_t emit_block = 64 * 1024;
// The old file's pages are given back after this many bytes of them were brought in: its
// share of the applier's memory stays about this size, whatever the file's.
constexpr size_t old_resident_limit = 8 * 1024 * 1024;
// A read fault on a mapped file brings in the pages around the one touched, up to this much.
constexpr size_t fault_span = 64 * 1024;

} // namespace

delta_patch_applier::delta_patch_applier() = default;

delta_patch_applier::~delta_patch_applier() { ZSTD_freeDCtx(decoder_); }

int delta_patch_applier::fail(delta_failure failure)
{
    if (phase_ != phase::failed) {
        phase_ = phase::failed;
        failure_ = failure;
        delta_report_refusal("Patch", failure, nullptr);
    }
    return 0;
}

int delta_patch_applier::start(const char *old_path, FILE *output)
{
    if (phase_ != phase::idle || !old_path || !output)
        return fail(DELTA_MISUSE);
    if (old_.open(old_path, delta_file_size_limit) != 1) {
        char detail[512];
        snprintf(detail, sizeof detail, "%s: %s", old_path, strerror(errno));
        phase_ = phase::failed;
        failure_ = DELTA_BASE_UNREADABLE;
        delta_report_refusal("Patch", failure_, detail);
        return 0;
    }
    decoder_ = ZSTD_createDCtx();
    if (!decoder_ ||
        ZSTD_isError(ZSTD_DCtx_setParameter(decoder_, ZSTD_d_windowLogMax, delta_window_log_limit)))
        return fail(DELTA_NO_MEMORY);
    decoded_.resize(ZSTD_DStreamOutSize());
    scratch_.resize(emit_block);
    output_ = output;
    phase_ = phase::header;
    return 1;
}

int delta_patch_applier::feed(const void *data, size_t length)
{
    if (phase_ == phase::idle || phase_ == phase::finished)
        return fail(DELTA_MISUSE);
    if (phase_ == phase::failed)
        return 0;
    if (length > 0 && !data)
        return fail(DELTA_MISUSE);
    if (length == 0)
        return 1;
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    if (phase_ == phase::header && take_header(bytes, length) != 1)
        return 0;
    if (phase_ == phase::frame_prefix && take_frame_prefix(bytes, length) != 1)
        return 0;
    if (phase_ == phase::body)
        return take_body(bytes, length);
    if (phase_ == phase::done && length > 0)
        return fail(DELTA_TRAILING_DATA);
    return 1;
}

int delta_patch_applier::take_header(const unsigned char *&data, size_t &length)
{
    size_t take = std::min(length, delta_header_size - header_have_);
    memcpy(header_bytes_ + header_have_, data, take);
    header_have_ += take;
    data += take;
    length -= take;
    if (header_have_ < delta_header_size)
        return 1;
    int decoded = delta_decode_header(header_bytes_, &header_);
    if (decoded != DELTA_NO_FAILURE)
        return fail(static_cast<delta_failure>(decoded));
    // The base is checked whole before anything is written.
    unsigned char old_digest[delta_sha256_length];
    if (header_.old_size != old_.size())
        return fail(DELTA_WRONG_BASE);
    {
        delta_sha256 digest;
        int ok = digest.reset();
        for (size_t at = 0; ok && at < old_.size(); at += old_resident_limit) {
            size_t piece = std::min(old_resident_limit, old_.size() - at);
            ok = digest.update(old_.data() + at, piece);
            old_.release();
        }
        if (ok != 1 || digest.finish(old_digest) != 1)
            return fail(DELTA_NO_MEMORY);
    }
    if (memcmp(old_digest, header_.old_sha256, delta_sha256_length) != 0)
        return fail(DELTA_WRONG_BASE);
    if (new_digest_.reset() != 1)
        return fail(DELTA_NO_MEMORY);
    header_read_ = true;
    phase_ = phase::frame_prefix;
    return 1;
}

int delta_patch_applier::take_frame_prefix(const unsigned char *&data, size_t &length)
{
    size_t take = std::min(length, sizeof prefix_bytes_ - prefix_have_);
    memcpy(prefix_bytes_ + prefix_have_, data, take);
    prefix_have_ += take;
    data += take;
    length -= take;
    if (prefix_have_ < sizeof prefix_bytes_)
        return 1;
    if (!delta_zstd_prefix_acceptable(prefix_bytes_))
        return fail(DELTA_NOT_ZSTD);
    phase_ = phase::body;
    return take_body(prefix_bytes_, sizeof prefix_bytes_);
}

int delta_patch_applier::take_body(const unsigned char *data, size_t length)
{
    ZSTD_inBuffer in = {data, length, 0};
    for (;;) {
        ZSTD_outBuffer out = {decoded_.data(), decoded_.size(), 0};
        size_t result = ZSTD_decompressStream(decoder_, &out, &in);
        if (ZSTD_isError(result))
            return fail(delta_failure_of_zstd(result));
        if (out.pos > 0 && consume(decoded_.data(), out.pos) != 1)
            return 0;
        if (result == 0) {
            // The frame is complete and its checksum matched.
            if (state_ != body_state::count || varint_bytes_ != 0)
                return fail(DELTA_DAMAGED);
            phase_ = phase::done;
            if (in.pos < in.size)
                return fail(DELTA_TRAILING_DATA);
            return 1;
        }
        if (in.pos == in.size && out.pos < out.size)
            return 1;
    }
}

int delta_patch_applier::read_varint(const unsigned char *&data, size_t &length, uint64_t *value,
                                     int *done)
{
    *done = 0;
    while (length > 0) {
        unsigned char byte = *data++;
        length--;
        // No leading zero group, no more than 64 bits.
        if ((varint_bytes_ == 0 && byte == 0x80) || varint_value_ > (UINT64_MAX >> 7))
            return fail(DELTA_DAMAGED);
        varint_value_ = (varint_value_ << 7) | (byte & 0x7f);
        varint_bytes_++;
        if ((byte & 0x80) == 0) {
            *value = varint_value_;
            varint_value_ = 0;
            varint_bytes_ = 0;
            *done = 1;
            return 1;
        }
    }
    return 1;
}

int delta_patch_applier::accept_entry_field(uint64_t value)
{
    if (field_ == 0) {
        if (value > delta_group_diff_bytes - group_diff_)
            return fail(DELTA_DAMAGED);
        pending_.diff_length = value;
        field_ = 1;
        return 1;
    }
    if (field_ == 1) {
        if (value > header_.new_size)
            return fail(DELTA_OUT_OF_BOUNDS);
        pending_.extra_length = value;
        field_ = 2;
        return 1;
    }
    field_ = 0;
    // The seek, zigzag: its magnitude without overflowing for any 64-bit value.
    uint64_t old_size = header_.old_size;
    uint64_t magnitude = (value & 1) ? (value >> 1) + 1 : value >> 1;
    if ((value & 1) ? magnitude > old_position_ : magnitude > old_size - old_position_)
        return fail(DELTA_OUT_OF_BOUNDS);
    uint64_t position = (value & 1) ? old_position_ - magnitude : old_position_ + magnitude;
    if (pending_.diff_length > old_size - position)
        return fail(DELTA_OUT_OF_BOUNDS);
    uint64_t makes = pending_.diff_length + pending_.extra_length;
    if (makes == 0)
        return fail(DELTA_DAMAGED);
    if (makes > header_.new_size - planned_)
        return fail(DELTA_OUT_OF_BOUNDS);
    planned_ += makes;
    pending_.old_position = position;
    old_position_ = position + pending_.diff_length;
    group_diff_ += pending_.diff_length;
    entries_.push_back(pending_);
    return 1;
}

int delta_patch_applier::consume(const unsigned char *data, size_t length)
{
    while (length > 0) {
        uint64_t value = 0;
        int done = 0;
        switch (state_) {
        case body_state::count:
            if (read_varint(data, length, &value, &done) != 1)
                return 0;
            if (!done)
                break;
            if (value == 0 || value > delta_group_entries)
                return fail(DELTA_DAMAGED);
            group_count_ = value;
            group_diff_ = 0;
            entries_.clear();
            field_ = 0;
            state_ = body_state::entry;
            break;
        case body_state::entry:
            if (read_varint(data, length, &value, &done) != 1)
                return 0;
            if (done && accept_entry_field(value) != 1)
                return 0;
            if (done && entries_.size() == group_count_ && field_ == 0)
                state_ = body_state::nonzero_count;
            break;
        case body_state::nonzero_count:
            if (read_varint(data, length, &value, &done) != 1)
                return 0;
            if (!done)
                break;
            if (value > group_diff_)
                return fail(DELTA_DAMAGED);
            nonzero_ = value;
            state_ = body_state::starting_count;
            break;
        case body_state::starting_count:
            if (read_varint(data, length, &value, &done) != 1)
                return 0;
            if (done && start_diff(value) != 1)
                return 0;
            break;
        case body_state::values: {
            size_t take = size_t(std::min<uint64_t>(length, nonzero_ - nonzero_have_));
            memcpy(values_.data() + nonzero_have_, data, take);
            nonzero_have_ += take;
            data += take;
            length -= take;
            if (nonzero_have_ == nonzero_) {
                nonzero_have_ = 0;
                state_ = body_state::runs;
            }
            break;
        }
        case body_state::runs:
            if (read_varint(data, length, &value, &done) != 1)
                return 0;
            if (done && place_run(value) != 1)
                return 0;
            break;
        case body_state::extra: {
            size_t take = size_t(std::min<uint64_t>(length, extra_left_));
            if (write_out(data, take) != 1)
                return 0;
            extra_left_ -= take;
            data += take;
            length -= take;
            if (extra_left_ == 0) {
                emit_index_++;
                diff_done_ = false;
                if (emit_until_extra() != 1)
                    return 0;
            }
            break;
        }
        }
    }
    return 1;
}

int delta_patch_applier::start_diff(uint64_t starting)
{
    // The first value starts a cluster; no more start one than there are values.
    if (starting > nonzero_ || (nonzero_ > 0 && starting == 0))
        return fail(DELTA_DAMAGED);
    if (diff_.size() < group_diff_)
        diff_.resize(group_diff_);
    if (values_.size() < nonzero_)
        values_.resize(nonzero_);
    starting_ = starting;
    starting_used_ = 0;
    nonzero_have_ = 0;
    diff_at_ = 0;
    emit_index_ = 0;
    diff_offset_ = 0;
    diff_done_ = false;
    state_ = body_state::values;
    if (nonzero_ == 0) {
        if (group_diff_ > 0)
            memset(diff_.data(), 0, group_diff_);
        return emit_until_extra();
    }
    return 1;
}

int delta_patch_applier::place_run(uint64_t zeros)
{
    // The zero bytes before the next value, and it, must lie inside the group; the value comes
    // from the starting ones after zeros (and first), else from the others.
    if (zeros >= group_diff_ - diff_at_)
        return fail(DELTA_DAMAGED);
    bool starts = zeros > 0 || nonzero_have_ == 0;
    uint64_t continuing_used = nonzero_have_ - starting_used_;
    if (starts ? starting_used_ == starting_ : continuing_used == nonzero_ - starting_)
        return fail(DELTA_DAMAGED);
    unsigned char value = starts ? values_[starting_used_++] : values_[starting_ + continuing_used];
    nonzero_have_++;
    memset(diff_.data() + diff_at_, 0, size_t(zeros));
    diff_at_ += zeros;
    diff_[diff_at_++] = value;
    if (nonzero_have_ < nonzero_)
        return 1;
    memset(diff_.data() + diff_at_, 0, size_t(group_diff_ - diff_at_));
    return emit_until_extra();
}

int delta_patch_applier::emit_until_extra()
{
    const unsigned char *old = old_.data();
    while (emit_index_ < entries_.size()) {
        const entry &e = entries_[emit_index_];
        if (!diff_done_) {
            for (uint64_t done = 0; done < e.diff_length;) {
                size_t block = size_t(std::min<uint64_t>(e.diff_length - done, scratch_.size()));
                const unsigned char *from = old + e.old_position + done;
                note_old_read(e.old_position + done, block);
                const unsigned char *diff = diff_.data() + diff_offset_ + done;
                for (size_t i = 0; i < block; i++)
                    scratch_[i] = static_cast<unsigned char>(from[i] + diff[i]);
                if (write_out(scratch_.data(), block) != 1)
                    return 0;
                done += block;
            }
            diff_offset_ += e.diff_length;
            diff_done_ = true;
        }
        if (e.extra_length > 0) {
            extra_left_ = e.extra_length;
            state_ = body_state::extra;
            return 1;
        }
        emit_index_++;
        diff_done_ = false;
    }
    state_ = body_state::count;
    return 1;
}

void delta_patch_applier::note_old_read(uint64_t position, size_t length)
{
    uint64_t first = position / fault_span, last = (position + length - 1) / fault_span;
    old_resident_ += (last - first + 1) * fault_span;
    if (old_resident_ >= old_resident_limit) {
        old_.release();
        old_resident_ = 0;
    }
}

int delta_patch_applier::write_out(const unsigned char *data, size_t length)
{
    if (length == 0)
        return 1;
    if (fwrite(data, 1, length, output_) != length)
        return fail(DELTA_WRITE_FAILED);
    if (new_digest_.update(data, length) != 1)
        return fail(DELTA_NO_MEMORY);
    written_ += length;
    return 1;
}

int delta_patch_applier::finish()
{
    if (phase_ == phase::idle || phase_ == phase::finished)
        return fail(DELTA_MISUSE);
    if (phase_ == phase::failed)
        return 0;
    if (phase_ != phase::done)
        return fail(DELTA_TRUNCATED);
    if (written_ != header_.new_size)
        return fail(DELTA_WRONG_SIZE);
    unsigned char digest[delta_sha256_length];
    if (new_digest_.finish(digest) != 1)
        return fail(DELTA_NO_MEMORY);
    if (memcmp(digest, header_.new_sha256, delta_sha256_length) != 0)
        return fail(DELTA_WRONG_HASH);
    phase_ = phase::finished;
    return 1;
}

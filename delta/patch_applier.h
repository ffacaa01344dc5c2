// Applies a patch as its bytes arrive: the installed (old) file mapped read-only, the new file
// written in order to a stream the caller owns, memory bounded whatever the patch says.
//
// Use: start(), then feed() each block of the patch as it comes, then finish(). The first
// failure ends the application: it is reported once through report_error() (one line naming
// the reason), failure() tells which, and every later call returns 0. What was written to the
// output until then is a prefix of garbage and must be thrown away; the installed file is only
// ever read. The old file's SHA-256 is checked against the patch header before anything is
// written.
//
// Memory: about 8 MiB of the mapped old file (its pages are given back as it is read), plus
// twice delta_group_diff_bytes for a group's diff bytes and their values, plus the zstd window
// the patch names (at most 2^delta_window_log_limit, and never more than the patch body), plus
// about 300 KiB. The new file is never held.
#pragma once

#include "delta/delta_failure.h"
#include "delta/mapped_file.h"
#include "delta/patch_format.h"
#include "delta/sha256_stream.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

struct ZSTD_DCtx_s;

class delta_patch_applier {
public:
    delta_patch_applier();
    ~delta_patch_applier();
    delta_patch_applier(const delta_patch_applier &) = delete;
    delta_patch_applier &operator=(const delta_patch_applier &) = delete;

    // Maps the installed file `old_path` and writes the new file to `output` (at its current
    // position, with fwrite; the caller flushes and closes it). 1 on success; 0 (reported) when
    // the old file cannot be mapped, or on a second start. `output` must stay open until
    // finish() or the applier's end.
    [[nodiscard]] int start(const char *old_path, FILE *output);

    // Takes the next `length` bytes of the patch. 1 when they were taken; 0 when the patch is
    // refused (damaged, wrong base, bounds, data after the end...), the output failed, or the
    // applier was not started or has finished.
    [[nodiscard]] int feed(const void *data, size_t length);

    // Ends the patch: 1 when it was whole and the new file written has the size and the SHA-256
    // the header names; 0 (reported) otherwise, e.g. DELTA_TRUNCATED.
    [[nodiscard]] int finish();

    delta_failure failure() const { return failure_; }
    // Bytes of the new file written so far.
    uint64_t written() const { return written_; }
    // The header, once feed() has taken its 96 bytes and accepted it.
    const delta_patch_header *header() const { return header_read_ ? &header_ : nullptr; }

private:
    enum class phase { idle, header, frame_prefix, body, done, finished, failed };
    enum class body_state { count, entry, nonzero_count, starting_count, values, runs, extra };
    struct entry {
        uint64_t diff_length;
        uint64_t extra_length;
        uint64_t old_position;
    };

    int fail(delta_failure failure);
    int take_header(const unsigned char *&data, size_t &length);
    int take_frame_prefix(const unsigned char *&data, size_t &length);
    int take_body(const unsigned char *data, size_t length);
    int consume(const unsigned char *data, size_t length);
    int read_varint(const unsigned char *&data, size_t &length, uint64_t *value, int *done);
    int accept_entry_field(uint64_t value);
    int start_diff(uint64_t starting);
    int place_run(uint64_t zeros);
    int emit_until_extra();
    int write_out(const unsigned char *data, size_t length);
    // Counts the old file's pages that reading `length` bytes at `position` may bring in, and
    // gives them all back once they add up to the applier's bound.
    void note_old_read(uint64_t position, size_t length);

    phase phase_ = phase::idle;
    delta_failure failure_ = DELTA_NO_FAILURE;
    FILE *output_ = nullptr;
    delta_mapped_file old_;
    delta_patch_header header_;
    bool header_read_ = false;
    unsigned char header_bytes_[delta_header_size] = {};
    size_t header_have_ = 0;
    unsigned char prefix_bytes_[5] = {};
    size_t prefix_have_ = 0;
    ZSTD_DCtx_s *decoder_ = nullptr;
    std::vector<unsigned char> decoded_; // one block of decompressed body
    delta_sha256 new_digest_;

    // The body's parser: where it is in the group, the varint being read.
    body_state state_ = body_state::count;
    uint64_t varint_value_ = 0;
    int varint_bytes_ = 0;
    int field_ = 0; // 0 diff length, 1 extra length, 2 seek
    std::vector<entry> entries_;
    uint64_t group_count_ = 0;
    uint64_t group_diff_ = 0;   // diff bytes the group's entries name
    uint64_t nonzero_ = 0;      // diff bytes that are not 0
    uint64_t starting_ = 0;     // of which start a cluster
    uint64_t nonzero_have_ = 0; // values received, then placed
    uint64_t starting_used_ = 0;
    uint64_t diff_at_ = 0; // where the next run starts in diff_
    std::vector<unsigned char> diff_;
    std::vector<unsigned char> values_; // the starting values, then the others
    size_t emit_index_ = 0;             // the entry being written out
    bool diff_done_ = false;            // its diff bytes are out
    uint64_t diff_offset_ = 0;          // where its diff bytes start in diff_
    entry pending_ = {};                // the entry being read
    uint64_t extra_left_ = 0;           // of that entry
    uint64_t old_position_ = 0;         // after the last entry read
    uint64_t planned_ = 0;              // new bytes the entries read so far make
    uint64_t written_ = 0;
    uint64_t old_resident_ = 0;          // old-file bytes brought in since they were given back
    std::vector<unsigned char> scratch_; // old + diff, on the way out
};

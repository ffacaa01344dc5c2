// The patch maker: suffix array of the old file, the scan for approximate matches, and the
// compressed body; and compressed copies of files.
#include "delta/patch_maker.h"
#include "delta/delta_report.h"
#include "delta/mapped_file.h"
#include "delta/patch_format.h"
#include "delta/sha256_stream.h"
#include "support/debug_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <divsufsort.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>
// ZSTD_getCParams (the level's own table sizes) is in the advanced part of the API.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

namespace {

// One control entry: seek in the old file, then diff bytes, then extra bytes.
struct control_entry {
    uint64_t diff_length;
    uint64_t extra_length;
    int64_t seek;
};

// A match is taken over the current alignment when it is longer by more than this.
constexpr int64_t better_match_margin = 8;

// Length of the common prefix of a[0..a_length) and b[0..b_length), knowing that the first
// `from` bytes agree.
size_t common_prefix(const unsigned char *a, size_t a_length, const unsigned char *b,
                     size_t b_length, size_t from)
{
    size_t limit = std::min(a_length, b_length);
    size_t i = from;
    while (i + 8 <= limit) {
        uint64_t x, y;
        memcpy(&x, a + i, 8);
        memcpy(&y, b + i, 8);
        if (x != y)
            return i + size_t(__builtin_ctzll(x ^ y)) / 8;
        i += 8;
    }
    while (i < limit && a[i] == b[i])
        i++;
    return i;
}

// The old file with its suffix array, and the search for the longest match of a string.
class suffix_index {
public:
    suffix_index(const unsigned char *old_data, size_t old_size) : old_(old_data), size_(old_size)
    {
    }

    // 1 when the suffix array was built (or the old file is empty), 0 when memory ran out.
    int build()
    {
        if (size_ == 0)
            return 1;
        suffixes_.reset(new (std::nothrow) saidx_t[size_]);
        pair_start_.reset(new (std::nothrow) uint32_t[pairs + 1]());
        if (!suffixes_ || !pair_start_ || divsufsort(old_, suffixes_.get(), saidx_t(size_)) != 0)
            return 0;
        // Where the suffixes that start with each pair of bytes begin: counted, then summed. The
        // one-byte suffix at the end sorts just before the pairs that start with its byte.
        for (size_t i = 0; i + 1 < size_; i++)
            pair_start_[pair_at(old_ + i) + 1]++;
        pair_start_[(size_t(old_[size_ - 1]) << 8)]++;
        for (size_t k = 1; k <= pairs; k++)
            pair_start_[k] += pair_start_[k - 1];
        return 1;
    }

    // The longest prefix of target[0..length) found in the old file: its length, with its old
    // position in *position (0 when the old file is empty).
    size_t longest_match(const unsigned char *target, size_t length, size_t *position) const
    {
        *position = 0;
        if (size_ == 0 || length == 0)
            return 0;
        size_t low = 0, high = size_ - 1;
        if (length >= 2) {
            // The search starts among the suffixes that share the target's first two bytes.
            size_t pair = pair_at(target);
            size_t first = pair_start_[pair], end = pair_start_[pair + 1];
            if (end - first == 1) {
                *position = suffix(first);
                return match_at(first, target, length, 2);
            }
            if (end > first) {
                low = first;
                high = end - 1;
            }
        }
        size_t low_match = match_at(low, target, length, 0);
        size_t high_match = match_at(high, target, length, 0);
        // Every suffix between low and high shares min(low_match, high_match) bytes with the
        // target, so the comparison at the middle can start there.
        while (high - low > 1) {
            size_t middle = low + (high - low) / 2;
            size_t start = suffix(middle);
            size_t matched = match_at(middle, target, length, std::min(low_match, high_match));
            if (matched == length) {
                *position = start;
                return matched;
            }
            if (matched == size_ - start || old_[start + matched] < target[matched]) {
                low = middle;
                low_match = matched;
            } else {
                high = middle;
                high_match = matched;
            }
        }
        if (low_match >= high_match) {
            *position = suffix(low);
            return low_match;
        }
        *position = suffix(high);
        return high_match;
    }

private:
    static constexpr size_t pairs = 1 << 16;
    static size_t pair_at(const unsigned char *bytes) { return size_t(bytes[0]) << 8 | bytes[1]; }
    size_t suffix(size_t rank) const { return size_t(suffixes_[rank]); }
    size_t match_at(size_t rank, const unsigned char *target, size_t length, size_t from) const
    {
        size_t start = suffix(rank);
        return common_prefix(old_ + start, size_ - start, target, length, from);
    }

    const unsigned char *old_;
    size_t size_;
    std::unique_ptr<saidx_t[]> suffixes_;
    // pair_start_[k]: the rank of the first suffix that starts with the pair k or a later one.
    std::unique_ptr<uint32_t[]> pair_start_;
};

// The scan: walks the new file, finds where an exact match in the old file beats the current
// alignment, and cuts the new file into entries. Each entry covers the stretch since the last
// cut: the part that the old alignment still predicts well (extended forwards from the last
// match and backwards from the next) becomes diff bytes; what lies between becomes extra bytes.
int scan_entries(const suffix_index &index, const unsigned char *old_data, int64_t old_size,
                 const unsigned char *new_data, int64_t new_size,
                 std::vector<control_entry> &entries)
{
    int64_t scan = 0, length = 0;
    int64_t last_scan = 0, last_position = 0, last_offset = 0;
    int64_t old_end = 0; // end of the old bytes the last entry used
    size_t found = 0;
    while (scan < new_size) {
        int64_t old_score = 0;
        int64_t scored = scan += length;
        for (; scan < new_size; scan++) {
            length = int64_t(index.longest_match(new_data + scan, size_t(new_size - scan), &found));
            // Bytes the current alignment already predicts over the match's span.
            for (; scored < scan + length; scored++) {
                int64_t at = scored + last_offset;
                if (at >= 0 && at < old_size && old_data[at] == new_data[scored])
                    old_score++;
            }
            if ((length == old_score && length != 0) || length > old_score + better_match_margin)
                break;
            int64_t at = scan + last_offset;
            if (at >= 0 && at < old_size && old_data[at] == new_data[scan])
                old_score--;
        }
        if (length == old_score && scan != new_size)
            continue;
        int64_t position = int64_t(found);

        // Forwards from the last match: the prefix where matches outweigh mismatches most.
        int64_t forward = 0;
        {
            int64_t score = 0, best = 0;
            for (int64_t i = 0; last_scan + i < scan && last_position + i < old_size;) {
                if (old_data[last_position + i] == new_data[last_scan + i])
                    score++;
                i++;
                if (score * 2 - i > best * 2 - forward) {
                    best = score;
                    forward = i;
                }
            }
        }
        // Backwards from the new match, the same way.
        int64_t backward = 0;
        if (scan < new_size) {
            int64_t score = 0, best = 0;
            for (int64_t i = 1; scan >= last_scan + i && position >= i; i++) {
                if (old_data[position - i] == new_data[scan - i])
                    score++;
                if (score * 2 - i > best * 2 - backward) {
                    best = score;
                    backward = i;
                }
            }
        }
        // Where the two overlap, cut at the point that keeps the most matching bytes.
        if (last_scan + forward > scan - backward) {
            int64_t overlap = (last_scan + forward) - (scan - backward);
            int64_t score = 0, best = 0, cut = 0;
            for (int64_t i = 0; i < overlap; i++) {
                if (new_data[last_scan + forward - overlap + i] ==
                    old_data[last_position + forward - overlap + i])
                    score++;
                if (new_data[scan - backward + i] == old_data[position - backward + i])
                    score--;
                if (score > best) {
                    best = score;
                    cut = i + 1;
                }
            }
            forward += cut - overlap;
            backward -= cut;
        }

        control_entry entry;
        entry.seek = last_position - old_end;
        entry.diff_length = uint64_t(forward);
        entry.extra_length = uint64_t((scan - backward) - (last_scan + forward));
        if (entry.diff_length + entry.extra_length > 0) {
            entries.push_back(entry);
            old_end = last_position + forward;
        }
        last_scan = scan - backward;
        last_position = position - backward;
        last_offset = position - scan;
    }
    return 1;
}

// Splits entries whose diff is longer than a group may hold; the later parts need no seek.
void split_long_diffs(std::vector<control_entry> &entries)
{
    std::vector<control_entry> split;
    split.reserve(entries.size());
    for (const control_entry &entry : entries) {
        control_entry part = entry;
        while (part.diff_length > delta_group_diff_bytes) {
            split.push_back({delta_group_diff_bytes, 0, part.seek});
            part.diff_length -= delta_group_diff_bytes;
            part.seek = 0;
        }
        split.push_back(part);
    }
    entries.swap(split);
}

// Consecutive entries whose diff bytes together fit a group.
struct group_span {
    size_t first;
    size_t count;
};

std::vector<group_span> plan_groups(const std::vector<control_entry> &entries)
{
    std::vector<group_span> groups;
    size_t first = 0;
    uint64_t diff = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        bool full = i - first == delta_group_entries ||
                    diff + entries[i].diff_length > delta_group_diff_bytes;
        if (full) {
            groups.push_back({first, i - first});
            first = i;
            diff = 0;
        }
        diff += entries[i].diff_length;
    }
    if (first < entries.size())
        groups.push_back({first, entries.size() - first});
    return groups;
}

void append_varint(std::vector<unsigned char> &out, uint64_t value)
{
    unsigned char bytes[delta_varint_max_bytes];
    int used = delta_put_varint(bytes, value);
    out.insert(out.end(), bytes, bytes + used);
}

// One group as it goes into the body: its head (count, entries, counts of nonzero diff bytes),
// the nonzero diff bytes that start a cluster and the others, the zero runs before them, and
// where its extra bytes lie in the new file.
struct group_sections {
    std::vector<unsigned char> head, starting, continuing, runs;
    std::vector<std::pair<uint64_t, uint64_t>> extras; // offset and length in the new file
    uint64_t extra_bytes = 0;

    uint64_t size() const
    {
        return head.size() + starting.size() + continuing.size() + runs.size() + extra_bytes;
    }
};

// Encodes `group`; *old_at and *new_at (the old position and the new offset before it) are moved
// past it.
void encode_group(const std::vector<control_entry> &entries, const group_span &group,
                  const unsigned char *old_data, const unsigned char *new_data, uint64_t *old_at,
                  uint64_t *new_at, group_sections &out)
{
    out.head.clear();
    out.starting.clear();
    out.continuing.clear();
    out.runs.clear();
    out.extras.clear();
    out.extra_bytes = 0;
    append_varint(out.head, group.count);
    uint64_t run = 0;
    for (size_t i = group.first; i < group.first + group.count; i++) {
        const control_entry &e = entries[i];
        append_varint(out.head, e.diff_length);
        append_varint(out.head, e.extra_length);
        append_varint(out.head, delta_zigzag(e.seek));
        *old_at = uint64_t(int64_t(*old_at) + e.seek);
        const unsigned char *from = old_data + *old_at, *to = new_data + *new_at;
        for (uint64_t k = 0; k < e.diff_length; k++) {
            unsigned char difference = static_cast<unsigned char>(to[k] - from[k]);
            if (difference == 0) {
                run++;
                continue;
            }
            bool starts = run > 0 || (out.starting.empty() && out.continuing.empty());
            (starts ? out.starting : out.continuing).push_back(difference);
            append_varint(out.runs, run);
            run = 0;
        }
        *old_at += e.diff_length;
        *new_at += e.diff_length;
        out.extras.push_back({*new_at, e.extra_length});
        out.extra_bytes += e.extra_length;
        *new_at += e.extra_length;
    }
    append_varint(out.head, out.starting.size() + out.continuing.size());
    append_varint(out.head, out.starting.size());
}

// A zstd compressor writing one frame to a stream.
class frame_writer {
public:
    explicit frame_writer(FILE *out) : out_(out), buffer_(ZSTD_CStreamOutSize()) {}
    ~frame_writer() { ZSTD_freeCCtx(context_); }

    // Sets the frame up: level, window, long-distance matching, checksum, content size.
    int begin(int level, int window_log, int long_distance, uint64_t content_size)
    {
        context_ = ZSTD_createCCtx();
        if (!context_)
            return 0;
        return ok(ZSTD_CCtx_setParameter(context_, ZSTD_c_compressionLevel, level)) &&
               ok(ZSTD_CCtx_setParameter(context_, ZSTD_c_windowLog, window_log)) &&
               ok(ZSTD_CCtx_setParameter(context_, ZSTD_c_enableLongDistanceMatching,
                                         long_distance ? 1 : 0)) &&
               ok(ZSTD_CCtx_setParameter(context_, ZSTD_c_checksumFlag, 1)) &&
               ok(ZSTD_CCtx_setParameter(context_, ZSTD_c_contentSizeFlag, 1)) &&
               ok(ZSTD_CCtx_setPledgedSrcSize(context_, content_size));
    }
    // Keeps the match tables of `level` for `content_size` bytes within the given logs. Call
    // after begin(). 1 on success.
    int bound_tables(int level, uint64_t content_size, int chain_log, int hash_log)
    {
        ZSTD_compressionParameters own = ZSTD_getCParams(level, content_size, 0);
        return ok(ZSTD_CCtx_setParameter(context_, ZSTD_c_chainLog,
                                         std::min(int(own.chainLog), chain_log))) &&
               ok(ZSTD_CCtx_setParameter(context_, ZSTD_c_hashLog,
                                         std::min(int(own.hashLog), hash_log)));
    }
    // Compresses on `workers` threads of zstd's own, in jobs of `job_bytes`. Call after begin().
    // 1 on success.
    int use_workers(int workers, uint64_t job_bytes)
    {
        return ok(ZSTD_CCtx_setParameter(context_, ZSTD_c_nbWorkers, workers)) &&
               ok(ZSTD_CCtx_setParameter(context_, ZSTD_c_jobSize, int(job_bytes))) &&
               ok(ZSTD_CCtx_setParameter(context_, ZSTD_c_overlapLog, delta_compress_overlap_log));
    }
    // Compresses `length` bytes, writing what comes out. 1 on success.
    int add(const void *data, size_t length) { return run(data, length, ZSTD_e_continue); }
    // Ends the current block: what was added so far is compressed and written. 1 on success.
    int flush() { return run(nullptr, 0, ZSTD_e_flush); }
    // Ends the frame. 1 on success.
    int end() { return run(nullptr, 0, ZSTD_e_end); }
    uint64_t written() const { return written_; }
    bool write_failed() const { return write_failed_; }

private:
    static bool ok(size_t result) { return !ZSTD_isError(result); }
    int run(const void *data, size_t length, ZSTD_EndDirective directive)
    {
        ZSTD_inBuffer in = {data, length, 0};
        for (;;) {
            ZSTD_outBuffer out = {buffer_.data(), buffer_.size(), 0};
            size_t left = ZSTD_compressStream2(context_, &out, &in, directive);
            if (ZSTD_isError(left)) {
                delta_report(REPORT_RUNTIME, "zstd compression failed: %s",
                             ZSTD_getErrorName(left));
                return 0;
            }
            if (out.pos > 0 && fwrite(buffer_.data(), 1, out.pos, out_) != out.pos) {
                write_failed_ = true;
                return 0;
            }
            written_ += out.pos;
            bool finished = directive == ZSTD_e_continue ? in.pos == in.size : left == 0;
            if (finished)
                return 1;
        }
    }

    FILE *out_;
    ZSTD_CCtx *context_ = nullptr;
    std::vector<unsigned char> buffer_;
    uint64_t written_ = 0;
    bool write_failed_ = false;
};

// The smallest window log that covers `bytes`, within [10, cap].
int window_log_for(uint64_t bytes, int cap)
{
    int log = 10;
    while (log < cap && (uint64_t(1) << log) < bytes)
        log++;
    return log;
}

// The length of the jobs a compressed copy of `size` bytes is cut into.
uint64_t compress_job_bytes(uint64_t size)
{
    uint64_t quarter = (size + delta_compress_jobs - 1) / delta_compress_jobs;
    return std::clamp(quarter, delta_compress_job_min_bytes, delta_compress_job_max_bytes);
}

// How many zstd workers compress a whole file: `asked`, or for -1 one per online processor, at
// most delta_compress_workers_limit; 0 when this libzstd has no threads.
int compress_workers(int asked)
{
    ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_nbWorkers);
    if (ZSTD_isError(bounds.error) || bounds.upperBound < 1 || asked == 0)
        return 0;
    long online = asked > 0 ? asked : sysconf(_SC_NPROCESSORS_ONLN);
    long limit = std::min(delta_compress_workers_limit, bounds.upperBound);
    return int(std::clamp(online, 1L, limit));
}

struct chosen_options {
    int level, window_cap, long_distance, window_log;
};

// The options with defaults filled in; 0 when one is out of range (reported).
int choose(const delta_make_options *options, int level, int window_cap, int long_distance,
           chosen_options *chosen)
{
    chosen->level = options && options->level ? options->level : level;
    chosen->window_cap = options && options->window_log ? options->window_log : window_cap;
    chosen->long_distance =
        options && options->long_distance >= 0 ? options->long_distance : long_distance;
    if (chosen->level < 1 || chosen->level > ZSTD_maxCLevel() || chosen->window_cap < 10 ||
        chosen->window_cap > delta_window_log_limit) {
        delta_report(REPORT_MISUSE, "Delta options out of range: level %d, window log %d",
                     chosen->level, chosen->window_cap);
        return 0;
    }
    return 1;
}

// Opens `path` for writing (created 0644 less the umask, truncated, never through a link).
FILE *open_output(const char *path)
{
    int descriptor = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor < 0)
        return nullptr;
    FILE *stream = fdopen(descriptor, "wb");
    if (!stream)
        close(descriptor);
    return stream;
}

// Closes `stream`; on failure (or when `ok` is 0) removes `path`. Returns the outcome.
int close_output(FILE *stream, const char *path, int ok)
{
    if (fclose(stream) != 0 && ok) {
        delta_report(REPORT_RUNTIME, "Cannot write %s: %s", path, strerror(errno));
        ok = 0;
    }
    if (!ok)
        unlink(path);
    return ok;
}

} // namespace

int delta_write_patch(const unsigned char *old_data, size_t old_size, const unsigned char *new_data,
                      size_t new_size, FILE *out, const delta_make_options *options,
                      delta_make_result *result)
{
    chosen_options chosen;
    if (!out || (old_size && !old_data) || (new_size && !new_data) ||
        choose(options, delta_default_level, delta_default_window_log, delta_default_long_distance,
               &chosen) != 1) {
        report_error("delta_write_patch: bad arguments", REPORT_MISUSE);
        return 0;
    }
    if (old_size > delta_file_size_limit || new_size > delta_file_size_limit) {
        delta_report(REPORT_RUNTIME, "Cannot make a patch: a file is larger than %llu bytes",
                     (unsigned long long)delta_file_size_limit);
        return 0;
    }
    delta_patch_header header;
    header.old_size = old_size;
    header.new_size = new_size;
    if (delta_sha256_of(old_data, old_size, header.old_sha256) != 1 ||
        delta_sha256_of(new_data, new_size, header.new_sha256) != 1) {
        report_error("Cannot make a patch: SHA-256 failed", REPORT_RESOURCE);
        return 0;
    }

    std::vector<control_entry> entries;
    {
        suffix_index index(old_data, old_size);
        if (index.build() != 1) {
            report_error("Cannot make a patch: out of memory for the suffix array",
                         REPORT_RESOURCE);
            return 0;
        }
        scan_entries(index, old_data, int64_t(old_size), new_data, int64_t(new_size), entries);
    }
    split_long_diffs(entries);
    std::vector<group_span> groups = plan_groups(entries);

    // The body's exact size, for the frame header: the groups are encoded twice.
    group_sections sections;
    uint64_t body_size = 0, diff_total = 0, extra_total = 0;
    {
        uint64_t old_at = 0, new_at = 0;
        for (const group_span &group : groups) {
            encode_group(entries, group, old_data, new_data, &old_at, &new_at, sections);
            body_size += sections.size();
        }
    }
    chosen.window_log = window_log_for(body_size, chosen.window_cap);

    unsigned char header_bytes[delta_header_size];
    delta_encode_header(header, header_bytes);
    if (fwrite(header_bytes, 1, sizeof header_bytes, out) != sizeof header_bytes) {
        delta_report(REPORT_RUNTIME, "Cannot write the patch: %s", strerror(errno));
        return 0;
    }
    frame_writer frame(out);
    if (frame.begin(chosen.level, chosen.window_log, chosen.long_distance, body_size) != 1) {
        report_error("Cannot make a patch: zstd cannot be set up", REPORT_RESOURCE);
        return 0;
    }
    uint64_t old_at = 0, new_at = 0;
    int ok = 1;
    for (size_t g = 0; ok && g < groups.size(); g++) {
        encode_group(entries, groups[g], old_data, new_data, &old_at, &new_at, sections);
        // Each section ends a zstd block, so that no block mixes the statistics of two kinds
        // of bytes (about 0.7 % smaller patches between releases of a real program).
        auto section = [&frame](const std::vector<unsigned char> &bytes) {
            return frame.add(bytes.data(), bytes.size()) == 1 && frame.flush() == 1;
        };
        ok = section(sections.head) && section(sections.starting) && section(sections.continuing) &&
             section(sections.runs);
        for (size_t i = 0; ok && i < sections.extras.size(); i++)
            ok = frame.add(new_data + sections.extras[i].first,
                           size_t(sections.extras[i].second)) == 1;
        ok = ok && frame.flush() == 1;
        extra_total += sections.extra_bytes;
    }
    diff_total = new_size - extra_total;
    if (!ok || new_at != new_size || frame.end() != 1) {
        if (frame.write_failed())
            delta_report(REPORT_RUNTIME, "Cannot write the patch: %s", strerror(errno));
        return 0;
    }
    if (result) {
        result->output_bytes = delta_header_size + frame.written();
        result->entries = entries.size();
        result->diff_bytes = diff_total;
        result->extra_bytes = extra_total;
    }
    return 1;
}

int delta_make_patch(const char *old_path, const char *new_path, const char *patch_path,
                     const delta_make_options *options, delta_make_result *result)
{
    if (!old_path || !new_path || !patch_path) {
        report_error("delta_make_patch: null path", REPORT_MISUSE);
        return 0;
    }
    delta_mapped_file old_file, new_file;
    if (old_file.open(old_path, delta_file_size_limit) != 1) {
        delta_report(REPORT_RUNTIME, "Cannot make a patch from %s: %s", old_path, strerror(errno));
        return 0;
    }
    if (new_file.open(new_path, delta_file_size_limit) != 1) {
        delta_report(REPORT_RUNTIME, "Cannot make a patch to %s: %s", new_path, strerror(errno));
        return 0;
    }
    FILE *out = open_output(patch_path);
    if (!out) {
        delta_report(REPORT_RUNTIME, "Cannot create %s: %s", patch_path, strerror(errno));
        return 0;
    }
    int ok = delta_write_patch(old_file.data(), old_file.size(), new_file.data(), new_file.size(),
                               out, options, result);
    return close_output(out, patch_path, ok);
}

int delta_compress_file(const char *path, const char *compressed_path,
                        const delta_make_options *options, uint64_t *output_bytes)
{
    chosen_options chosen;
    if (!path || !compressed_path ||
        choose(options, delta_default_compress_level, delta_default_compress_window_log,
               delta_default_compress_long_distance, &chosen) != 1) {
        report_error("delta_compress_file: bad arguments", REPORT_MISUSE);
        return 0;
    }
    delta_mapped_file file;
    if (file.open(path, delta_file_size_limit) != 1) {
        delta_report(REPORT_RUNTIME, "Cannot compress %s: %s", path, strerror(errno));
        return 0;
    }
    FILE *out = open_output(compressed_path);
    if (!out) {
        delta_report(REPORT_RUNTIME, "Cannot create %s: %s", compressed_path, strerror(errno));
        return 0;
    }
    frame_writer frame(out);
    int workers = compress_workers(options ? options->workers : -1);
    int ok = frame.begin(chosen.level, window_log_for(file.size(), chosen.window_cap),
                         chosen.long_distance, file.size()) == 1 &&
             frame.bound_tables(chosen.level, file.size(), delta_compress_chain_log,
                                delta_compress_hash_log) == 1 &&
             (workers == 0 || frame.use_workers(workers, compress_job_bytes(file.size())) == 1) &&
             frame.add(file.data(), file.size()) == 1 && frame.end() == 1;
    if (!ok && frame.write_failed())
        delta_report(REPORT_RUNTIME, "Cannot write %s: %s", compressed_path, strerror(errno));
    else if (!ok)
        delta_report(REPORT_RUNTIME, "Cannot compress %s", path);
    if (ok && output_bytes)
        *output_bytes = frame.written();
    return close_output(out, compressed_path, ok);
}

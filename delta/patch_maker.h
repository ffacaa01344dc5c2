// Makes patches (the approach of bsdiff: a suffix array of the old file, matches extended
// approximately, bytewise differences plus extra bytes, here with zstd as the entropy coder) and
// compressed copies of files, for the publisher.
//
// Cost of a patch between an old file of n bytes and a new file of m bytes: memory about
// 5n + m bytes (both files mapped, a 32-bit suffix array of the old) plus the zstd compressor
// (a few tens of MiB at the default level and window); time O(n log n) for the suffix array, then
// about O(m log n) for the scan, then the compression of the sparse body (much less than m bytes
// between releases). Measured on 104 MB releases: 600 MiB, 29 s on an idle 2-core machine.
#pragma once

#include "delta/patch_format.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// How hard the compressor works. Zero fields take the defaults below.
struct delta_make_options {
    int level = 0;          // zstd level, 1..22 (default delta_default_level)
    int window_log = 0;     // log2 of the zstd window, 10..delta_window_log_limit (default:
                            // the smallest that covers the data, at most delta_default_window_log)
    int long_distance = -1; // zstd long-distance matching: 1 on, 0 off, -1 default
    int workers = -1;       // compressed copies only: zstd worker threads, -1 one per online
                            // processor (at most delta_compress_workers_limit), 0 none
};

// Defaults, chosen by bench/delta_bench on consecutive releases of real programs.
constexpr int delta_default_level = 19;
constexpr int delta_default_window_log = 23;
constexpr int delta_default_long_distance = 0;
constexpr int delta_default_compress_level = 18;
constexpr int delta_default_compress_window_log = delta_window_log_limit;
constexpr int delta_default_compress_long_distance = 1;
// A compressed copy is cut into jobs of 1/delta_compress_jobs of the file (but at least
// delta_compress_job_min_bytes and at most delta_compress_job_max_bytes), each also reading the
// last 1/8 of a window before it, and the jobs are compressed in parallel. Few, long
// jobs lose little: on a 104 MB file four jobs made the copy 0.5 % larger than one, jobs of
// 4 MiB 2.8 %. The bytes depend on the file's size and these numbers, and never on how many
// workers there are, as long as there is at least one.
constexpr uint64_t delta_compress_jobs = 4;
constexpr uint64_t delta_compress_job_min_bytes = 4 << 20;
constexpr uint64_t delta_compress_job_max_bytes = 64 << 20;
constexpr int delta_compress_overlap_log = 6;
constexpr int delta_compress_workers_limit = 8;
// Each compressor's match tables are at most 2^chain_log and 2^hash_log entries (level 18 asks
// for 2^23 and 2^22): half the memory per worker, for 0.2-1 % more bytes.
constexpr int delta_compress_chain_log = 22;
constexpr int delta_compress_hash_log = 21;

// What a patch holds, for the publisher to show.
struct delta_make_result {
    uint64_t output_bytes = 0; // bytes written (header included)
    uint64_t entries = 0;      // control entries
    uint64_t diff_bytes = 0;   // new bytes made from old bytes plus a difference
    uint64_t extra_bytes = 0;  // new bytes carried as they are
};

// Writes a patch from the old file's bytes to the new file's bytes to `out` (at its current
// position; the caller flushes and closes it). Returns 1 on success, filling *result when
// given; 0 (reported) when a file is larger than delta_file_size_limit, memory runs out, the
// options are out of range, or a write fails (what was written is then of no use).
[[nodiscard]] int delta_write_patch(const unsigned char *old_data, size_t old_size,
                                    const unsigned char *new_data, size_t new_size, FILE *out,
                                    const delta_make_options *options = nullptr,
                                    delta_make_result *result = nullptr);

// Makes the patch from the file `old_path` to the file `new_path` as `patch_path` (created or
// truncated, mode 0644 less the umask; never written through a link). 1 on success; 0
// (reported) on any failure, with `patch_path` removed.
[[nodiscard]] int delta_make_patch(const char *old_path, const char *new_path,
                                   const char *patch_path,
                                   const delta_make_options *options = nullptr,
                                   delta_make_result *result = nullptr);

// Writes a compressed copy of the file `path` as `compressed_path`: one zstd frame with the
// file's size and a content checksum, its window at most 2^delta_window_log_limit (so at most
// that much, or the file's size when smaller, is needed to inflate it). Options as above, with
// the compress defaults. With one worker or more (the default when libzstd has threads), the
// same file gives the same bytes whatever the number of workers; with none (or a libzstd
// without threads) the bytes differ. Memory: about 30 MiB per worker at the default level, and
// the job it holds. 1 on success, with the compressed size in *output_bytes when given; 0
// (reported) on any failure, with `compressed_path` removed.
[[nodiscard]] int delta_compress_file(const char *path, const char *compressed_path,
                                      const delta_make_options *options = nullptr,
                                      uint64_t *output_bytes = nullptr);

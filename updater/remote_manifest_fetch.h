// The update server's gzip-compressed manifest, fetched over HTTP straight into memory: each
// received block is inflated through one 64 KiB buffer, cut into lines and parsed into records at
// once, so neither the compressed nor the inflated text is ever held whole. A manifest is bounded:
// one that inflates past max_inflated_bytes or lists more than max_records records is refused
// as soon as it does, so that a small compressed body cannot take the memory of millions of
// records.
#pragma once

#include "net/http_downloader.h"
#include "net/http_url.h"
#include "support/fixed_string.h"
#include "updater/file_manifest.h"
#include "updater/manifest_announcements.h"

#include <cstdint>
#include <zlib.h>

class sha256_digest;

// (user, received body bytes, announced body length or -1), passed on from the downloader.
typedef void (*manifest_fetch_progress_function)(void *user, int received, int total);

class http_fetch_remote_manifest_data {
public:
    // Each received block is inflated through a buffer of this size on the stack.
    static constexpr int inflate_buffer_size = 65536;
    // inflateInit2's window bits: a 32 KiB window, zlib or gzip header detected.
    static constexpr int inflate_window_bits = 47;
    // The bounds of a manifest, far above any real release: the inflated text may be as large
    // as the local manifest file may be (128 MiB), and it may list a million records (about
    // 100 MB of text, 70 MB of records).
    static constexpr int64_t max_inflated_bytes = manifest_max_file_size;
    static constexpr int32_t max_records = 1000000;
    // A held compressed body (set_hold_compressed) may be this large: a million records of
    // SHA-256 hashes compress to about 45 MB.
    static constexpr int64_t max_held_bytes = 64L * 1024 * 1024;

    // ---- create / destroy --------------------------------------------------------------------
    http_fetch_remote_manifest_data();
    // Frees every record still held.
    ~http_fetch_remote_manifest_data();
    http_fetch_remote_manifest_data(const http_fetch_remote_manifest_data &) = delete;
    http_fetch_remote_manifest_data &operator=(const http_fetch_remote_manifest_data &) = delete;

    // Progress calls of the transfer go to `callback` with `user` first; null for none.
    void set_progress_callback(void *user, manifest_fetch_progress_function callback);
    // Every compressed body byte of the next fetches is added to `digest` as it arrives; null
    // for none.
    void set_body_digest(sha256_digest *digest) { body_digest_ = digest; }
    // Non-zero: fetch() only collects the compressed body, inflating and parsing none of it, so
    // that its signature can be checked first; inflate_held() then reads it.
    void set_hold_compressed(int hold) { hold_compressed_ = hold != 0; }

    // ---- work --------------------------------------------------------------------------------

    // GETs `path` from `server` (its host, port and scheme; its path is not used), inflates and
    // parses it. Returns the number of records, 0 for a manifest of comments only, or -1 when
    // the download failed, the body is not a whole zlib or gzip stream (damaged, or cut before
    // its end), a line is not a manifest line (reported, category REPORT_MANIFEST, source
    // "downloaded data"), or the manifest passes max_inflated_bytes or max_records (reported,
    // REPORT_MANIFEST; the transfer is abandoned at once); the list is empty after -1. Records
    // of an earlier fetch are freed first. Bytes after the end of the compressed stream are
    // ignored. Holding (set_hold_compressed): 0 when the whole body arrived and is held, -1 when
    // the download failed or the body passed max_held_bytes (reported, REPORT_MANIFEST).
    [[nodiscard]] int fetch(const http_url &server, const char *path);
    // Inflates and parses the body the last fetch() held, as fetch() would have; the held bytes
    // are freed. fetch()'s result; -1 when nothing is held.
    [[nodiscard]] int inflate_held();

    // The steps of fetch(), for feeding a body by other means: start_fetch() frees earlier
    // records and starts the inflater (1, or 0 when zlib refuses); then the body's blocks go to
    // download_data_callback() and the transfer's progress to download_progress_callback(); then
    // finish_fetch() with 1 when the whole body arrived gives fetch()'s result.
    int start_fetch();
    // Inflates one block of body bytes and takes its lines. 1 to go on; 0 to abort the transfer
    // (inflate failure reported, category REPORT_RUNTIME, or a syntax error).
    int download_data_callback(const char *bytes, int length);
    // A received count equal to the announced length ends a last line without line feed.
    void download_progress_callback(int received, int total);
    [[nodiscard]] int finish_fetch(int downloaded);

    // ---- query -------------------------------------------------------------------------------

    // The records in manifest order (follow `link`), owned by this object: valid until the next
    // fetch or destruction.
    manifest_record *first_record() const { return records_; }
    int32_t record_count() const { return count_; }
    // What the manifest's comment lines announced (manifest_announcements.h).
    const manifest_announcements &announcements() const { return announcements_; }
    // The serial named by the manifest's first release-serial comment line, or -1 for none.
    int64_t release_serial() const { return announcements_.release_serial; }
    // Why the last fetch() failed: the transfer's problem (DOWNLOAD_UNREACHABLE also for a host
    // name that does not resolve), DOWNLOAD_REFUSED for a body that is no whole manifest;
    // DOWNLOAD_NO_PROBLEM after a success.
    download_problem problem() const { return problem_; }
    // When the last fetch() followed redirects, the URL it asked last (where the manifest came
    // from when it succeeded); null when it followed none.
    const http_url *redirected_to() const { return redirected_ ? &final_url_ : nullptr; }

private:
    fixed_string line_; // text since the last line feed (5999 bytes kept)
    manifest_record *records_ = nullptr;
    manifest_record **tail_ = &records_; // the link to append at
    int32_t count_ = 0;
    int64_t inflated_bytes_ = 0;
    z_stream stream_;
    bool stream_ended_ = false; // inflate reported the end of the compressed stream
    bool failed_ = false;       // a line failed to parse: the fetch fails
    manifest_announcements announcements_;
    sha256_digest *body_digest_ = nullptr;
    bool hold_compressed_ = false;
    char *held_ = nullptr; // the held compressed body (malloc)
    int64_t held_length_ = 0;
    int64_t held_capacity_ = 0;
    download_problem problem_ = DOWNLOAD_NO_PROBLEM;
    bool redirected_ = false;
    http_url final_url_{};
    void *progress_user_ = nullptr;
    manifest_fetch_progress_function progress_callback_ = nullptr;

    void free_records();
    void free_held();
    // Appends a block to the held body. 0 when it would pass max_held_bytes (reported) or memory
    // ran out.
    int hold(const char *bytes, int length);
    // Parses one complete line (a terminated text). 0 after a syntax error, the list then empty.
    int take_line(const char *line);
    // Cuts inflated bytes into lines; the bytes may be changed (line feeds become terminators).
    int take_text(char *bytes, int length);

    static int data_trampoline(void *self, const char *bytes, int count);
    static void progress_trampoline(void *self, int received, int total);
};

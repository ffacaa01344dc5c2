// The remote manifest: GET into memory, inflate block by block, parse line by line.
#include "updater/remote_manifest_fetch.h"

#include "net/http_downloader.h"
#include "support/debug_log.h"

#include <cstdlib>
#include <cstring>

http_fetch_remote_manifest_data::http_fetch_remote_manifest_data()
{
    // Zeroed so that the stream holds no stale pointers before start_fetch sets it up.
    memset(&stream_, 0, sizeof stream_);
}

http_fetch_remote_manifest_data::~http_fetch_remote_manifest_data()
{
    free_records();
    free_held();
}

void http_fetch_remote_manifest_data::free_held()
{
    free(held_);
    held_ = nullptr;
    held_length_ = 0;
    held_capacity_ = 0;
}

// Appends one block of the compressed body. The limit is tested as a subtraction so that
// held_length_ + length cannot overflow. Capacity starts at 65536 and doubles, capped at
// max_held_bytes: holding 100000 bytes from empty grows it to 131072. A failed realloc keeps the
// old buffer and returns 0 without a report.
int http_fetch_remote_manifest_data::hold(const char *bytes, int length)
{
    if (length > max_held_bytes - held_length_) {
        report_errorf(REPORT_MANIFEST,
                      "Error in http_fetch_remote_manifest_data::fetch(), compressed manifest "
                      "larger than %lld bytes, refused.",
                      (long long)max_held_bytes);
        return 0;
    }
    if (held_length_ + length > held_capacity_) {
        int64_t capacity = held_capacity_ ? held_capacity_ : 65536;
        while (capacity < held_length_ + length)
            capacity *= 2;
        if (capacity > max_held_bytes)
            capacity = max_held_bytes;
        char *grown = static_cast<char *>(realloc(held_, size_t(capacity)));
        if (!grown)
            return 0;
        held_ = grown;
        held_capacity_ = capacity;
    }
    memcpy(held_ + held_length_, bytes, size_t(length));
    held_length_ += length;
    return 1;
}

void http_fetch_remote_manifest_data::set_progress_callback(
    void *user, manifest_fetch_progress_function callback)
{
    progress_user_ = user;
    progress_callback_ = callback;
}

void http_fetch_remote_manifest_data::free_records()
{
    manifest_record *record = records_;
    while (record) {
        manifest_record *next = record->link;
        delete record;
        record = next;
    }
    records_ = nullptr;
    // Pointing tail_ back at records_ makes the next appended record the list's head.
    tail_ = &records_;
    count_ = 0;
}

// Resets every piece of per-fetch state, the announcements included, before a new inflate stream.
// Each successful call is paired with an inflateEnd in fetch, inflate_held or finish_fetch.
int http_fetch_remote_manifest_data::start_fetch()
{
    free_records();
    line_.clear();
    stream_ended_ = false;
    failed_ = false;
    inflated_bytes_ = 0;
    announcements_ = manifest_announcements();
    memset(&stream_, 0, sizeof stream_);
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    stream_.next_in = Z_NULL;
    stream_.avail_in = 0;
    return inflateInit2(&stream_, inflate_window_bits) == Z_OK;
}

int http_fetch_remote_manifest_data::fetch(const http_url &server, const char *path)
{
    // An early return reports DOWNLOAD_OTHER unless a later step sets a more precise problem.
    problem_ = DOWNLOAD_OTHER;
    free_held();
    if (!start_fetch())
        return -1;

    int downloaded = 0;
    redirected_ = false;
    {
        // The downloader exists only in this block, so it is destroyed before the body is finished
        // or the records are counted.
        tavi_http_downloader downloader;
        downloader.progress_callback = progress_trampoline;
        downloader.data_callback = data_trampoline;
        downloader.callback_data = this;
        downloader.body_digest = body_digest_;
        // An unresolved name would leave the address zero, which connects to this machine.
        if (downloader.set_connection(server)) {
            downloaded = downloader.download(server.host_header, path);
            problem_ = downloader.problem;
            redirected_ = downloader.redirects > 0;
            if (redirected_)
                final_url_ = downloader.final_url;
        } else {
            report_error("Error in http_fetch_remote_manifest_data::fetch(), unable to resolve the "
                         "server's host name.",
                         REPORT_CONNECTION);
            problem_ = DOWNLOAD_UNREACHABLE;
        }
    }
    // The transfer went through but its body is no manifest: the server's answer is at fault.
    if (downloaded && problem_ == DOWNLOAD_NO_PROBLEM)
        problem_ = DOWNLOAD_REFUSED;
    // In hold mode the stream begun by start_fetch received no input, so it is ended here. The
    // held bytes are inflated later by inflate_held. A success returns 0 rather than a record
    // count.
    if (hold_compressed_) {
        inflateEnd(&stream_);
        if (!downloaded || failed_) {
            free_held();
            return -1;
        }
        problem_ = DOWNLOAD_NO_PROBLEM;
        return 0;
    }
    return finish_fetch(downloaded);
}

// Replays the held body through the same data path with hold mode switched off. The mode is then
// restored and the buffer freed, whatever the outcome. For example, 2.5 MiB held goes through as
// blocks of 1 MiB, 1 MiB and 0.5 MiB.
int http_fetch_remote_manifest_data::inflate_held()
{
    if (!held_) {
        free_records();
        return -1;
    }
    bool holding = hold_compressed_;
    hold_compressed_ = false;
    int result = -1;
    if (start_fetch()) {
        int ok = 1;
        // Blocks no larger than a transfer would hand over, so that an int always counts one.
        constexpr int64_t block = 1 << 20;
        for (int64_t at = 0; ok && at < held_length_; at += block)
            ok = download_data_callback(held_ + at,
                                        int(held_length_ - at < block ? held_length_ - at : block));
        result = finish_fetch(ok);
    }
    problem_ = result < 0 ? DOWNLOAD_REFUSED : DOWNLOAD_NO_PROBLEM;
    hold_compressed_ = holding;
    free_held();
    return result;
}

int http_fetch_remote_manifest_data::finish_fetch(int downloaded)
{
    inflateEnd(&stream_);
    if (downloaded && !failed_ && !stream_ended_) {
        // A body cut short decompresses to a plausible prefix: only the stream's own end proves
        // that the manifest is whole.
        report_error("Error in http_fetch_remote_manifest_data::fetch(), compressed manifest "
                     "ends before the end of its stream.",
                     REPORT_RUNTIME);
        downloaded = 0;
    }
    // A last line without its line feed, whether or not the body's length was announced.
    if (downloaded && !failed_ && !line_.empty()) {
        (void)take_line(line_.c_str());
        line_.clear();
    }
    // On any failure the records parsed so far are dropped, so a caller never sees only the start
    // of a manifest.
    if (!downloaded || failed_) {
        free_records();
        return -1;
    }
    problem_ = DOWNLOAD_NO_PROBLEM;
    return count_;
}

// Returns 0 to stop the transfer. Once failed_ is set, every later block is refused.
int http_fetch_remote_manifest_data::download_data_callback(const char *bytes, int length)
{
    if (failed_)
        return 0;
    if (hold_compressed_) {
        if (length < 1 || hold(bytes, length))
            return 1;
        failed_ = true;
        return 0;
    }
    // Whatever follows the end of the compressed stream is not part of the manifest.
    if (stream_ended_ || length < 1)
        return 1;
    stream_.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(bytes));
    stream_.avail_in = uInt(length);
    char out[inflate_buffer_size];
    // Inflates into the stack buffer pass by pass until zlib can make no further progress
    // (Z_BUF_ERROR) or the stream ends. Each pass hands its output to take_text.
    while (true) {
        stream_.next_out = reinterpret_cast<Bytef *>(out);
        stream_.avail_out = sizeof out;
        int result = inflate(&stream_, Z_NO_FLUSH);
        if (result == Z_BUF_ERROR)
            return 1; // the block is used up
        if (result != Z_OK && result != Z_STREAM_END) {
            report_error("Error in http_fetch_remote_manifest_data::download_data_callback(), "
                         "ZLip inflate failed?",
                         REPORT_RUNTIME);
            return 0;
        }
        int produced = int(sizeof out - stream_.avail_out);
        inflated_bytes_ += produced;
        // The cap counts output across all blocks, so a small body that expands hugely is refused
        // part way through.
        if (inflated_bytes_ > max_inflated_bytes) {
            report_errorf(REPORT_MANIFEST,
                          "Error in http_fetch_remote_manifest_data::fetch(), manifest inflates to "
                          "more than %lld bytes, refused.",
                          (long long)max_inflated_bytes);
            free_records();
            failed_ = true;
            return 0;
        }
        if (produced > 0 && !take_text(out, produced))
            return 0;
        // Input left in avail_in after the stream's end is simply never read.
        if (result == Z_STREAM_END) {
            stream_ended_ = true;
            return 1;
        }
    }
}

// A line that parse_manifest_line rejects fails the whole manifest. A line that yields no record
// goes to the announcement table, and one that is no announcement is ignored.
int http_fetch_remote_manifest_data::take_line(const char *line)
{
    manifest_record *record = nullptr;
    if (!parse_manifest_line(manifest_label_download, line, &record)) {
        free_records();
        failed_ = true;
        return 0;
    }
    if (record && count_ == max_records) {
        // The record over the limit is not linked yet, so it is deleted here rather than by
        // free_records.
        delete record;
        report_errorf(REPORT_MANIFEST,
                      "Error in http_fetch_remote_manifest_data::fetch(), manifest lists more than "
                      "%d records, refused.",
                      int(max_records));
        free_records();
        failed_ = true;
        return 0;
    }
    if (record) {
        *tail_ = record;
        // Appending through tail_ keeps manifest order without walking the list.
        tail_ = &record->link;
        count_++;
    } else {
        (void)take_manifest_announcement(line, &announcements_);
    }
    return 1;
}

// Splits inflated text at line feeds and writes a '\0' into bytes in place. With the block
// "a\nbc", "a" is parsed where it lies and "bc" waits in line_. A next block "d\n" then appends
// "d" and parses "bcd".
int http_fetch_remote_manifest_data::take_text(char *bytes, int length)
{
    char *at = bytes;
    char *end = bytes + length;
    while (at < end) {
        char *feed = static_cast<char *>(memchr(at, '\n', size_t(end - at)));
        if (!feed) {
            line_.append(at, int32_t(end - at));
            return 1;
        }
        int ok;
        if (line_.empty()) {
            // The whole line lies in this block: parse it where it is, cut as the line buffer
            // would cut it.
            *feed = '\0';
            // A line longer than the buffer's maximum is cut at that length, as line_.append would
            // cut it, so a line is read the same whether or not it spans blocks.
            if (feed - at > fixed_string::max_length)
                at[fixed_string::max_length] = '\0';
            ok = take_line(at);
        } else {
            line_.append(at, int32_t(feed - at));
            ok = take_line(line_.c_str());
            line_.clear();
        }
        if (!ok)
            return 0;
        at = feed + 1;
    }
    return 1;
}

void http_fetch_remote_manifest_data::download_progress_callback(int received, int total)
{
    // The announced length is complete: a last line without its own line feed ends here.
    if (received == total && !failed_ && !hold_compressed_) {
        char feed = '\n';
        (void)take_text(&feed, 1);
    }
    if (progress_callback_)
        progress_callback_(progress_user_, received, total);
}

// The downloader hands callback_data back as self, which is this object, set in fetch.
int http_fetch_remote_manifest_data::data_trampoline(void *self, const char *bytes, int count)
{
    return static_cast<http_fetch_remote_manifest_data *>(self)->download_data_callback(bytes,
                                                                                        count);
}

void http_fetch_remote_manifest_data::progress_trampoline(void *self, int received, int total)
{
    static_cast<http_fetch_remote_manifest_data *>(self)->download_progress_callback(received,
                                                                                     total);
}

// File-by-file download into a temporary file, atomic replacement, and the local manifest.
#include "updater/filesystem_updater.h"

#include "delta/patch_applier.h"
#include "delta/sha256_stream.h"
#include "delta/zstd_inflater.h"
#include "net/http_downloader.h"
#include "support/bounded_read.h"
#include "support/c_string.h"
#include "support/char_class.h"
#include "support/config_directory.h"
#include "support/debug_log.h"
#include "support/files.h"
#include "support/fixed_string.h"
#include "support/line_reader.h"
#include "support/monotonic_clock.h"
#include "support/paths.h"
#include "support/safe_replace.h"
#include "support/threads.h"
#include "updater/file_digest.h"
#include "updater/launcher_files.h"
#include "updater/remote_manifest_fetch.h"
#include "updater/update_site.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int directory_mode = 0700;

// What stands in the way of putting a download in place, if anything.
enum install_result { INSTALLED, NOT_AS_LISTED, OLD_VERSION_IN_WAY, NOT_WRITTEN };

// How a download that did not go into place is reported and counted.
struct install_failure {
    install_result result;
    const char *what;
    int32_t filesystem_update_counts::*counter;
};
constexpr install_failure install_failures[] = {
    {NOT_AS_LISTED, "download failed.", &filesystem_update_counts::download_failures},
    {OLD_VERSION_IN_WAY, "cannot remove old version.", &filesystem_update_counts::other_failures},
    {NOT_WRITTEN, "cannot write new version.", &filesystem_update_counts::other_failures},
};

// What a patch or compressed file is called in the log.
const char *way_words(int patch) { return patch ? "the patch" : "the compressed file"; }

// 32 bytes from 64 lower-case hex digits; false for anything else.
bool sha256_from_hex(const char *hex, unsigned char out[32])
{
    if (!hex || strlen(hex) != 64)
        return false;
    for (int i = 0; i < 64; i++) {
        // Lower case only, as the publisher writes them.
        int v = hex[i] >= 'A' && hex[i] <= 'F' ? -1 : hex_digit_value(hex[i]);
        if (v < 0)
            return false;
        out[i / 2] = static_cast<unsigned char>(i % 2 ? (out[i / 2] << 4) | v : v);
    }
    return true;
}

// A patch or compressed file on its way: the bytes go to the applier or the inflater, which
// write the file to `output`; the progress goes to the updater.
struct delta_transfer {
    void *updater;
    tavi_download_progress_function progress;
    FILE *output;
    const char *base_path; // a patch's installed file, or null for a compressed file
    uint64_t size;         // a compressed file's inflated size and SHA-256
    const unsigned char *sha256;
    std::unique_ptr<delta_patch_applier> applier;
    std::unique_ptr<delta_zstd_inflater> inflater;

    // A fresh applier or inflater writing from the start of an empty output.
    int start()
    {
        applier.reset();
        inflater.reset();
        if (fflush(output) != 0 || ftruncate(fileno(output), 0) != 0)
            return 0;
        rewind(output);
        if (base_path) {
            applier = std::make_unique<delta_patch_applier>();
            return applier->start(base_path, output);
        }
        inflater = std::make_unique<delta_zstd_inflater>();
        return inflater->start(output, size, sha256);
    }
    int finish() { return applier ? applier->finish() : inflater->finish(); }
};

int feed_delta(void *self, const char *bytes, int count)
{
    auto *t = static_cast<delta_transfer *>(self);
    return t->applier ? t->applier->feed(bytes, size_t(count))
                      : t->inflater->feed(bytes, size_t(count));
}

// The server sends the patch or compressed file from its first byte again: so does the output.
int restart_delta(void *self) { return static_cast<delta_transfer *>(self)->start(); }

void delta_progress(void *self, int received, int total)
{
    auto *t = static_cast<delta_transfer *>(self);
    t->progress(t->updater, received, total);
}

// The record of a part: its lines, in this order, each "<key> <value>".
const char record_heading[] = "morvelle download record 1";
constexpr int64_t record_max_size = 8192;

// Adds the first `bytes` bytes of the file at `path` to `digest`; 1 when all were read.
int digest_file_start(const char *path, int bytes, sha256_digest *digest)
{
    FILE *file = fopen(path, "rbe");
    if (!file)
        return 0;
    char buffer[16384];
    int left = bytes;
    while (left > 0) {
        size_t got = fread(buffer, 1, size_t(std::min<int>(left, int(sizeof buffer))), file);
        if (got == 0 || !digest->update(buffer, got))
            break;
        left -= int(got);
    }
    fclose(file);
    return left == 0;
}

// The value of the line `key` of a record in `line`, or null when the line is not that key's.
const char *record_value(const char *line, const char *key)
{
    size_t length = strlen(key);
    return strncmp(line, key, length) == 0 && line[length] == ' ' ? line + length + 1 : nullptr;
}

} // namespace

void describe_files_to_update(int count, char *text, size_t size)
{
    if (count == 1)
        snprintf(text, size, "One file to update.");
    else
        snprintf(text, size, "%d files to update.", count);
}

filesystem_updater::~filesystem_updater()
{
    tavi_free_and_clear(&manifest_path_);
    tavi_free_and_clear(&temporary_file_);
    tavi_free_and_clear(&destination_);
    while (exclude_list_) {
        manifest_record *next = exclude_list_->link;
        delete exclude_list_;
        exclude_list_ = next;
    }
}

void filesystem_updater::message(const char *text)
{
    if (message_callback)
        message_callback(user, text);
}

void filesystem_updater::note_failure(download_problem problem, int error)
{
    counts_.last_problem = problem;
    counts_.last_problem_errno = error;
}

void filesystem_updater::messagef(const char *format, ...)
{
    if (!message_callback)
        return;
    fixed_string text;
    va_list arguments;
    va_start(arguments, format);
    text.append_vformat(format, arguments);
    va_end(arguments);
    message_callback(user, text.c_str());
}

// ---- set-up ---------------------------------------------------------------------------------

int filesystem_updater::set_destination_directory(const char *path)
{
    tavi_free_and_clear(&destination_);
    destination_ = tavi_strdup(path);
    return destination_ && tavi_create_and_check_writeable_directory(destination_);
}

int filesystem_updater::set_temporary_file(const char *path)
{
    tavi_free_and_clear(&temporary_file_);
    temporary_file_ = tavi_strdup(path);
    record_path_.assign(path ? path : "");
    record_path_.append(download_record_suffix);
    return prepare_temporary_file();
}

int filesystem_updater::prepare_temporary_file()
{
    if (!temporary_file_ || !*temporary_file_)
        return 0;
    if (!tavi_recursive_mkdir(temporary_file_, directory_mode))
        return 0;
    // The downloader writes to this name: never let that go through a link or wait on a FIFO.
    // An empty directory of that name is removed too; one that holds anything is left alone.
    struct stat st;
    if (lstat(temporary_file_, &st) == 0 && !S_ISREG(st.st_mode) &&
        (S_ISDIR(st.st_mode) ? rmdir(temporary_file_) : unlink(temporary_file_)) != 0)
        return 0;
    // A part with a record beside it may be continued: the download judges it. Anything else
    // left there is emptied.
    bool part = lstat(temporary_file_, &st) == 0 && S_ISREG(st.st_mode) &&
                tavi_is_regular_file(record_path_.c_str());
    int descriptor =
        open(temporary_file_,
             O_WRONLY | O_CREAT | (part ? 0 : O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return 0;
    close(descriptor);
    return 1;
}

int filesystem_updater::load_manifest(const char *path)
{
    tavi_free_and_clear(&manifest_path_);
    manifest_path_ = tavi_strdup(path);
    int loaded = manifest_path_ ? manifest_.load_file(manifest_path_) : -1;
    // Records read before a damaged line are kept: drop those of missing files all the same, so
    // that a file deleted by hand is fetched again.
    int kept = manifest_.remove_missing_files(destination_);
    if (loaded < 0)
        return 0;
    if (verbose)
        messagef("Loaded %d entries from current manifest file '%s'.", loaded, manifest_path_);
    counts_.entries_loaded = loaded;
    if (kept < loaded && verbose)
        messagef("Some files were deleted.  Only %d entries remain.", kept);
    counts_.entries_kept = kept;
    return 1;
}

int filesystem_updater::load_exclude_manifest(const char *path)
{
    // Read like the launcher's own files: never from a FIFO or a device, never without end.
    FILE *file = path ? tavi_open_bounded_read(path, exclude_max_file_size) : nullptr;
    if (!file)
        return 0;
    manifest_record **tail = &exclude_list_;
    while (*tail)
        tail = &(*tail)->link;
    int count = 0;
    char line[exclude_line_buffer_size];
    while (fget_line(file, line, sizeof line)) {
        const char *name = line + strspn(line, " \t");
        if (*name == '\0' || *name == '#')
            continue;
        manifest_record *record = manifest_record::create(nullptr, 0, name, strlen(name));
        if (!record)
            break;
        *tail = record;
        tail = &record->link;
        count++;
    }
    fclose(file);
    if (verbose)
        messagef("Loaded %d entries from current exclude manifest file '%s'.", count, path);
    return 1;
}

// ---- choosing -------------------------------------------------------------------------------

int filesystem_updater::needs_update(const manifest_record *remote)
{
    const manifest_record *local = manifest_.find_record(remote->name);
    if (local && local->size == remote->size && local->hash && remote->hash &&
        strcmp(local->hash, remote->hash) == 0)
        return 0;
    if (verbose) {
        if (local) {
            messagef("Expected %8d, %s", int(remote->size), remote->hash);
            messagef("Previous %8d, %s - file '%s'", int(local->size), local->hash, local->name);
        } else {
            messagef("File '%s' missing, should update.", remote->name);
        }
    }
    return 1;
}

int filesystem_updater::wants_file(const manifest_record *remote)
{
    if (!needs_update(remote))
        return 0;
    return filter_callback ? filter_callback(remote->name) : 1;
}

int filesystem_updater::is_excluded(const char *name) const
{
    for (const manifest_record *entry = exclude_list_; entry; entry = entry->link)
        if (strcmp(entry->name, name) == 0)
            return 1;
    return 0;
}

// ---- downloading ----------------------------------------------------------------------------

int filesystem_updater::download_file(const http_url &site, const char *name)
{
    fixed_string url;
    update_site_file_path(site, name, &url);

    tavi_http_downloader downloader;
    downloader.progress_callback = download_progress;
    downloader.callback_data = this;
    downloader.max_idle_retries = server_unreachable_ ? 0 : download_retries;
    downloader.rate_limit_bytes_per_s = download_rate_limit;
    downloader.retry_sleep = retry_sleep;
    // A part that breaks off is kept for the next run, with a record of how to continue it.
    downloader.keep_part_on_failure = download_retries > 0 && current_record_;
    downloader.answer_callback = download_answer;
    // A body of another size than the listed one is refused as it shows, not after it is
    // written whole: a hostile answer cannot fill the disk.
    if (current_file_size_ >= 0)
        downloader.expect_body_size = int(current_file_size_);
    // An unresolved name would leave the address zero, which connects to this machine.
    if (!downloader.set_connection(site)) {
        report_error("Error in filesystem_updater::download_file(), unable to resolve the server's "
                     "host name.",
                     REPORT_CONNECTION);
        download_problem_ = DOWNLOAD_UNREACHABLE;
        download_problem_errno_ = 0;
        return 0;
    }
    if (verbose)
        messagef("Starting download of file '%s'.", url.c_str());
    download_digest_[0] = '\0';
    sha256_digest digest;
    if (verify_sha256)
        downloader.body_digest = &digest;
    if (resume_bytes_ > 0 && current_record_) {
        // The digest covers the whole file: the part's bytes go in first.
        if (!verify_sha256 || digest_file_start(temporary_file_, resume_bytes_, &digest))
            downloader.resume_part(resume_bytes_, resume_validator_, int(current_record_->size));
        else
            drop_part(false);
    }
    int downloaded = (!verify_sha256 || digest.ready()) &&
                     downloader.download(site.host_header, url.c_str(), temporary_file_);
    if (downloaded && verify_sha256 && !digest.finish(download_digest_))
        download_digest_[0] = '\0';
    counts_.bytes_received += double(downloader.wire_body_bytes);
    download_problem_ = downloader.problem;
    download_problem_errno_ = downloader.problem_errno;
    if (downloader.problem == DOWNLOAD_UNREACHABLE && downloader.retries > 0)
        server_unreachable_ = true;
    return downloaded;
}

void filesystem_updater::download_progress(void *self, int received, int total)
{
    auto *updater = static_cast<filesystem_updater *>(self);
    if (updater->file_progress_callback)
        updater->file_progress_callback(updater->user, received, total);
    if (received == total) {
        updater->current_file_bytes_ = 0;
        return;
    }
    // The run's progress moves by the listed sizes: bytes a server sends beyond a file's size
    // count no further, or the total would pass the end and then fall back at the next file.
    double limit = updater->current_file_size_;
    updater->current_file_bytes_ = limit >= 0 && received > limit ? limit : received;
    updater->report_progress();
}

void filesystem_updater::fetch_progress(void *self, int received, int total)
{
    auto *updater = static_cast<filesystem_updater *>(self);
    if (updater->file_progress_callback)
        updater->file_progress_callback(updater->user, received, total);
}

void filesystem_updater::report_progress()
{
    save_manifest_if_due();
    counts_.progress_value = counts_.bytes_attempted + current_file_bytes_;
    if (progress_callback)
        progress_callback(user, counts_.progress_value, counts_.bytes_expected);
}

void filesystem_updater::save_manifest(const char *why)
{
    if (verbose)
        message(why);
    // Without a path there is nowhere to keep the records: nothing to save.
    if (manifest_path_ && !manifest_.save_file(manifest_path_)) {
        counts_.manifest_save_errno = errno;
        message("Error - unable to save manifest file.  Bailing out.");
        // The files put in place since the last save stay unrecorded (the next run may recognise
        // them); the file on disk is whole as it was. End the run: the process goes on, and the
        // launcher starts what that file lists.
        save_failed_ = true;
        manifest_dirty_ = 0;
        return;
    }
    manifest_dirty_ = 0;
    last_save_ = monotonic_seconds();
}

void filesystem_updater::save_manifest_if_due()
{
    int64_t now = monotonic_seconds();
    if (!manifest_dirty_ || save_failed_)
        last_save_ = now;
    else if (now - last_save_ > manifest_save_interval_s)
        save_manifest("Saving file manifest.");
}

int filesystem_updater::install_download(const manifest_record *record, const char *local_path)
{
    // A body cut short, padded, or replaced by the server's idea of an answer must never pass
    // for the file the manifest lists.
    struct stat st = {};
    if (lstat(temporary_file_, &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size != off_t(record->size)) {
        messagef("File '%s' arrived with %lld bytes where the manifest lists %d.", record->name,
                 (long long)(S_ISREG(st.st_mode) ? st.st_size : 0), int(record->size));
        return NOT_AS_LISTED;
    }
    // The bytes as they arrived, not as the disk may hand them back.
    if (verify_sha256 && (!record->hash || strcmp(download_digest_, record->hash) != 0)) {
        messagef("File '%s' does not match the SHA-256 digest its manifest lists.", record->name);
        return NOT_AS_LISTED;
    }
    // One rename replaces the old version: until it happens the old file is whole and runnable.
    if (tavi_safe_replace_file(temporary_file_, local_path))
        return INSTALLED;
    // A directory by the file's name is an old version that cannot be removed.
    return (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) ? OLD_VERSION_IN_WAY
                                                                      : NOT_WRITTEN;
}

int filesystem_updater::file_in_place_is(const manifest_record *record, const char *local_path)
{
    int descriptor = open(local_path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    struct stat st;
    char hex[sha256_hex_length + 1];
    int64_t bytes = 0;
    int same = fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode) &&
               st.st_size == off_t(record->size) && record->hash &&
               digest_file(descriptor, hex, &bytes) && bytes == record->size &&
               strcmp(hex, record->hash) == 0;
    close(descriptor);
    return same;
}

void filesystem_updater::record_installed(const manifest_record *record)
{
    (void)manifest_.update_record(record);
    counts_.files_updated++;
    manifest_dirty_ = 1;
    counts_.bytes_updated += record->size;
    report_progress();
}

// ---- updating -------------------------------------------------------------------------------

filesystem_update_status filesystem_updater::check_ready_to_update()
{
    if (!temporary_file_) {
        message("No temporary download filename set.");
        return UPDATE_NO_TEMPORARY_FILE;
    }
    if (!prepare_temporary_file()) {
        message("Temporary file unwriteable.");
        return UPDATE_NOT_WRITABLE;
    }
    if (!destination_) {
        message("No destination path set to store downloaded files.");
        return UPDATE_NO_DESTINATION;
    }
    if (!tavi_create_and_check_writeable_directory(destination_)) {
        message("Download base path appears to be unwriteable.");
        return UPDATE_NOT_WRITABLE;
    }
    return UPDATE_DONE;
}

const char *filesystem_updater::refusal_of(const char *name, const char *local_path)
{
    // Names the launcher could not keep apart from its own files, or that would leave the
    // directory, are never downloaded.
    if (!manifest_name_is_safe(name))
        return "unsafe file name.";
    if (launcher_file_name_is_reserved(name))
        return "the launcher keeps a file of its own by that name.";
    if (!tavi_folder_of_path_is_within(local_path, destination_, false))
        return "its folder leads outside the download directory.";
    if (!tavi_recursive_mkdir(local_path, directory_mode))
        return "cannot create directory.";
    // Once more on the folder as made: a part made meanwhile as a link is caught here.
    if (!tavi_folder_of_path_is_within(local_path, destination_, true))
        return "its folder leads outside the download directory.";
    return nullptr;
}

int filesystem_updater::withdraw_file(const char *name)
{
    if (!manifest_name_is_safe(name) || launcher_file_name_is_reserved(name)) {
        messagef("Withdrawal of '%s' ignored - not a name the launcher downloads.", name);
        return -1;
    }
    fixed_string local_path(destination_);
    path_append(&local_path, name);
    struct stat st;
    if (lstat(local_path.c_str(), &st) != 0)
        return 0;
    if (!tavi_folder_of_path_is_within(local_path.c_str(), destination_, true)) {
        messagef("Withdrawal of '%s' ignored - its folder leads outside the download directory.",
                 name);
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        messagef("Withdrawal of '%s' ignored - it is a folder.", name);
        return -1;
    }
    if (unlink(local_path.c_str()) != 0) {
        messagef("Unable to remove withdrawn file '%s' - %s.", name, strerror(errno));
        return -1;
    }
    messagef("Removed file '%s', withdrawn by the game's publisher.", name);
    int32_t before = manifest_.record_count();
    if (manifest_.remove_missing_files(destination_) != before)
        save_manifest("Saving file manifest after a withdrawal.");
    return 1;
}

bool filesystem_updater::update_one_file(const http_url &site, const manifest_record *record)
{
    const char *name = record->name;
    fixed_string local_path(destination_);
    path_append(&local_path, name);
    if (verbose)
        messagef("Updating file '%s'.", name);
    if (const char *refusal = refusal_of(name, local_path.c_str())) {
        // A folder that could not be made is the disk's or the folder's fault, with its errno.
        int error = errno;
        bool folder = strcmp(refusal, "cannot create directory.") == 0;
        messagef("Unable to update file '%s' - %s", name, refusal);
        counts_.other_failures++;
        note_failure(folder ? DOWNLOAD_WRITE_FAILED : DOWNLOAD_REFUSED, folder ? error : 0);
        return false;
    }

    if (verify_sha256 && recognise_files_in_place && file_in_place_is(record, local_path.c_str())) {
        messagef("File '%s' is already in place as listed; recorded without download.", name);
        counts_.bytes_attempted += record->size;
        record_installed(record);
        return true;
    }

    fixed_string path;
    update_site_file_path(site, name, &path);
    current_url_.assign(site.use_ssl ? "https://" : "http://");
    current_url_.append(site.host_header);
    current_url_.append(path.c_str());
    std::vector<fetch_way> ways = ways_for(record);
    // A patch or compressed file is made in "download.tmp": a part kept of the whole file is
    // continued only when the whole file is the first way.
    if (ways.front().kind == way_kind::whole)
        find_resumable_part(record);
    else
        drop_part(false);
    if (!room_for(record)) {
        counts_.other_failures++;
        return false;
    }
    for (size_t i = 0; i < ways.size(); i++) {
        const fetch_way &way = ways[i];
        bool whole = way.kind == way_kind::whole;
        // A way that failed hands over to the next: its bytes join the bytes to fetch.
        if (i > 0)
            counts_.bytes_expected += double(way.bytes);
        current_file_size_ = double(way.bytes);
        current_record_ = whole ? record : nullptr;
        int downloaded = whole ? download_file(site, name) : fetch_delta(site, record, way);
        current_record_ = nullptr;
        current_file_size_ = -1;
        current_file_bytes_ = 0;
        counts_.bytes_attempted += double(way.bytes);
        // The bytes that truly arrived: a download that broke off counts what came.
        if (verbose)
            messagef("Received %10.0f / %10.0f bytes.", counts_.bytes_received,
                     counts_.bytes_expected);
        // Whatever happens next, no later run continues this file.
        if (downloaded)
            drop_part(true);
        // A save failed during the download: the run is over, nothing more goes into place.
        if (save_failed_) {
            drop_part(false);
            return true;
        }
        int installed = downloaded ? install_download(record, local_path.c_str()) : NOT_AS_LISTED;
        int install_error = errno;
        if (whole || installed == INSTALLED || installed != NOT_AS_LISTED)
            return finish_file(record, downloaded, installed, install_error);
        drop_part(false);
        const fetch_way &next = ways[i + 1];
        messagef("Unable to use %s for file '%s', fetching %s instead.",
                 way_words(way.kind == way_kind::patch), name,
                 next.kind == way_kind::whole ? "the whole file"
                                              : way_words(next.kind == way_kind::patch));
    }
    return true;
}

bool filesystem_updater::finish_file(const manifest_record *record, int downloaded, int installed,
                                     int install_error)
{
    const char *name = record->name;
    if (installed == INSTALLED) {
        record_installed(record);
        return true;
    }
    if (!downloaded)
        note_failure(download_problem_, download_problem_errno_);
    else if (installed == NOT_AS_LISTED)
        note_failure(DOWNLOAD_REFUSED, 0);
    else
        note_failure(DOWNLOAD_WRITE_FAILED, install_error);
    for (const install_failure &failure : install_failures)
        if (failure.result == installed) {
            messagef("Unable to update file '%s' - %s", name, failure.what);
            counts_.*failure.counter += 1;
        }
    // A part that broke off is kept with its record for the next run. Anything else that did
    // not go into place is of no further use, and on a full disk its room is needed.
    bool part_kept = !downloaded && tavi_is_regular_file(record_path_.c_str()) &&
                     tavi_is_regular_file(temporary_file_);
    if (!part_kept)
        drop_part(false);
    return true;
}

const manifest_record *filesystem_updater::patch_base(const manifest_record *record)
{
    auto installed = [&](const manifest_record *local) {
        if (!local || !local->hash || !local->name)
            return false;
        fixed_string path(destination_);
        path_append(&path, local->name);
        tavi_file_info info;
        return tavi_filename_get_file_info(path.c_str(), &info) && info.is_regular_file &&
               info.size == local->size;
    };
    const manifest_record *same = manifest_.find_record(record->name);
    if (installed(same))
        return same;
    const manifest_record *best = nullptr;
    for (const manifest_record *local = manifest_.first_record(); local; local = local->link)
        if (local->name && !strstr(local->name, "beta") &&
            (!best || strcmp(local->name, best->name) > 0) && installed(local))
            best = local;
    return best;
}

std::vector<filesystem_updater::fetch_way>
filesystem_updater::ways_for(const manifest_record *record)
{
    std::vector<fetch_way> ways;
    if (announced && record->hash) {
        const manifest_record *base = patch_base(record);
        const manifest_patch *patch =
            base ? announced->find_patch(base->hash, base->size, record->hash) : nullptr;
        if (patch) {
            fixed_string base_path(destination_);
            path_append(&base_path, base->name);
            ways.push_back({way_kind::patch, site_patch_name(patch->old_hash, patch->new_hash),
                            patch->size, base_path.c_str()});
        }
        if (const manifest_compressed *compressed = announced->find_compressed(record->hash))
            ways.push_back({way_kind::compressed, site_compressed_name(compressed->hash),
                            compressed->size, ""});
    }
    ways.push_back({way_kind::whole, record->name ? record->name : "", int64_t(record->size), ""});
    return ways;
}

int filesystem_updater::fetch_delta(const http_url &site, const manifest_record *record,
                                    const fetch_way &way)
{
    bool patch = way.kind == way_kind::patch;
    unsigned char wanted[32];
    download_digest_[0] = '\0';
    // The lines name the file by its SHA-256: what arrives must be that file.
    if (!sha256_from_hex(record->hash, wanted)) {
        download_problem_ = DOWNLOAD_REFUSED;
        return 0;
    }
    int descriptor =
        open(temporary_file_, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    FILE *output = descriptor >= 0 ? fdopen(descriptor, "wb") : nullptr;
    if (!output) {
        int error = errno;
        if (descriptor >= 0)
            close(descriptor);
        download_problem_ = DOWNLOAD_WRITE_FAILED;
        download_problem_errno_ = error;
        return 0;
    }
    delta_transfer transfer{this,
                            download_progress,
                            output,
                            patch ? way.base_path.c_str() : nullptr,
                            uint64_t(record->size),
                            wanted,
                            nullptr,
                            nullptr};
    int started = transfer.start();
    fixed_string url;
    update_site_file_path(site, way.site_name.c_str(), &url);
    tavi_http_downloader downloader;
    downloader.data_callback = feed_delta;
    downloader.progress_callback = delta_progress;
    downloader.callback_data = &transfer;
    // A stream that breaks goes on from where it stopped, as a whole file does; within this run
    // only (a patch is small: the next run fetches it from the start).
    downloader.max_idle_retries = server_unreachable_ ? 0 : download_retries;
    downloader.retry_sleep = retry_sleep;
    downloader.restart_callback = restart_delta;
    downloader.rate_limit_bytes_per_s = download_rate_limit;
    if (verbose)
        messagef("Starting download of %s '%s'.", way_words(patch), url.c_str());
    int fetched = started && downloader.set_connection(site) &&
                  downloader.download(site.host_header, url.c_str());
    counts_.bytes_received += double(downloader.wire_body_bytes);
    download_problem_ = downloader.problem;
    download_problem_errno_ = downloader.problem_errno;
    if (downloader.problem == DOWNLOAD_UNREACHABLE && downloader.retries > 0)
        server_unreachable_ = true;
    int finished = fetched && transfer.finish();
    int closed = fclose(output) == 0;
    if (!finished || !closed)
        return 0;
    // The delta code checked the result against this SHA-256 (the patch's header, or the one
    // given to the inflater); a patch made for another file is refused here.
    if (patch && transfer.applier->header()->new_size != uint64_t(record->size)) {
        messagef("The patch for file '%s' makes %llu bytes where the manifest lists %d.",
                 record->name, (unsigned long long)transfer.applier->header()->new_size,
                 int(record->size));
        return 0;
    }
    const unsigned char *made =
        patch ? transfer.applier->header()->new_sha256 : transfer.inflater->sha256();
    if (!made || memcmp(made, wanted, sizeof wanted) != 0) {
        messagef("The patch for file '%s' makes another file than the manifest lists.",
                 record->name);
        return 0;
    }
    delta_sha256_hex(made, download_digest_);
    return 1;
}

void filesystem_updater::drop_part(bool keep_file)
{
    unlink(record_path_.c_str());
    if (!keep_file && temporary_file_)
        unlink(temporary_file_);
    resume_bytes_ = 0;
    resume_validator_[0] = '\0';
}

void filesystem_updater::find_resumable_part(const manifest_record *record)
{
    resume_bytes_ = 0;
    resume_validator_[0] = '\0';
    struct stat st = {};
    FILE *file = tavi_open_bounded_read(record_path_.c_str(), record_max_size);
    bool same = false;
    if (file) {
        char line[tavi_http_downloader::validator_size + 4096];
        const char *keys[] = {"url", "validator", "size", "hash"};
        fixed_string values[4];
        same = fget_line(file, line, sizeof line) && strcmp(line, record_heading) == 0;
        for (int i = 0; same && i < 4; i++) {
            const char *value =
                fget_line(file, line, sizeof line) ? record_value(line, keys[i]) : nullptr;
            same = value != nullptr;
            if (value)
                values[i].assign(value);
        }
        fclose(file);
        char size[32];
        snprintf(size, sizeof size, "%d", int(record->size));
        same = same && strcmp(values[0].c_str(), current_url_.c_str()) == 0 &&
               strcmp(values[2].c_str(), size) == 0 && record->hash &&
               strcmp(values[3].c_str(), record->hash) == 0 && !values[1].empty() &&
               values[1].size() < int32_t(sizeof resume_validator_) &&
               lstat(temporary_file_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
               st.st_size < off_t(record->size);
        if (same)
            memcpy(resume_validator_, values[1].c_str(), size_t(values[1].size()) + 1);
    }
    if (!same) {
        // Not this file's, or longer than it: nothing of it may end up in this file.
        drop_part(false);
        return;
    }
    resume_bytes_ = int(st.st_size);
    if (verbose)
        messagef("Continuing file '%s' from byte %d.", record->name, resume_bytes_);
}

void filesystem_updater::download_answer(void *self, const char *validator, int size)
{
    auto *updater = static_cast<filesystem_updater *>(self);
    const manifest_record *record = updater->current_record_;
    // The old record goes first: a kill now leaves no record, never a wrong one.
    unlink(updater->record_path_.c_str());
    if (!record || !*validator || size != int(record->size) || !record->hash)
        return;
    tavi_safe_replace save;
    if (!tavi_safe_replace_begin(&save, updater->record_path_.c_str()))
        return;
    fprintf(save.stream, "%s\nurl %s\nvalidator %s\nsize %d\nhash %s\n", record_heading,
            updater->current_url_.c_str(), validator, size, record->hash);
    (void)tavi_safe_replace_commit(&save);
}

int filesystem_updater::room_for(const manifest_record *record)
{
    // Asked of the folder: the temporary file itself may have been removed a moment ago.
    int64_t free = tavi_free_bytes(path_parent(std::string(temporary_file_)).c_str());
    int64_t needed = int64_t(record->size) - resume_bytes_ + download_space_margin;
    if (free < 0 || free >= needed)
        return 1;
    // Rounded so that the figures never read as if there were room.
    const int64_t mib = 1 << 20;
    messagef("Not enough disk space to update '%s': %lld MiB needed, %lld MiB free.", record->name,
             (long long)((needed + mib - 1) / mib), (long long)(free / mib));
    note_failure(DOWNLOAD_WRITE_FAILED, ENOSPC);
    // A part kept for this file stays: the next run with room continues it.
    if (resume_bytes_ == 0)
        drop_part(false);
    return 0;
}

filesystem_update_status filesystem_updater::update_files(const http_url &site,
                                                          const pointer_array *list)
{
    filesystem_update_status ready = check_ready_to_update();
    if (ready != UPDATE_DONE)
        return ready;

    int count = list ? list->count : 0;
    for (int i = 0; i < count; i++)
        counts_.bytes_expected +=
            double(ways_for(static_cast<const manifest_record *>(list->items[i])).front().bytes);
    counts_.files_to_update = count;
    last_save_ = monotonic_seconds();
    manifest_dirty_ = 0;

    save_failed_ = false;

    for (int i = 0; i < count && !save_failed_; i++) {
        // A refused name is passed over at once; the pause is between downloads.
        if (update_one_file(site, static_cast<const manifest_record *>(list->items[i])) &&
            delay_ms > 0 && !save_failed_)
            sleep_ms(delay_ms);
    }
    if (manifest_dirty_ && !save_failed_)
        save_manifest("Saving file manifest due to completion.");
    return save_failed_ ? UPDATE_MANIFEST_NOT_SAVED : UPDATE_DONE;
}

filesystem_update_status filesystem_updater::run_update(const http_url &site, const char *list_name)
{
    if (!manifest_path_) {
        message("No manifest filename set.");
        return UPDATE_NO_MANIFEST_PATH;
    }
    if (!temporary_file_) {
        message("No temporary download filename set.");
        return UPDATE_NO_TEMPORARY_FILE;
    }
    if (!destination_) {
        message("No destination path set to store downloaded files.");
        return UPDATE_NO_DESTINATION;
    }
    fixed_string path;
    update_site_file_path(site, list_name, &path);
    http_fetch_remote_manifest_data fetch;
    fetch.set_progress_callback(this, fetch_progress);
    int fetched = fetch.fetch(site, path.c_str());
    if (fetched < 0) {
        messagef("Error fetching update file '%s' from remote server, aborting update.", list_name);
        return UPDATE_FETCH_FAILED;
    }
    // A redirected manifest's files lie beside it.
    http_url moved_site{};
    const http_url *files_site = &site;
    if (fetch.redirected_to() &&
        update_site_of_manifest(*fetch.redirected_to(), list_name, &moved_site))
        files_site = &moved_site;
    counts_.records_retrieved = fetched;
    // A manifest that lists SHA-256 hashes has every download checked against them.
    if (fetch.announcements().hash_is_sha256)
        verify_sha256 = 1;
    if (verbose)
        messagef("Retrieved %d records from remote server.", fetched);

    pointer_array selection;
    pointer_array_init(&selection);
    for (manifest_record *record = fetch.first_record(); record; record = record->link) {
        if (is_excluded(record->name)) {
            messagef("Skipping file '%s'.", record->name);
            counts_.files_skipped++;
        } else if (wants_file(record)) {
            (void)pointer_array_append(&selection, record);
        }
    }
    counts_.files_to_update = selection.count;
    filesystem_update_status status = UPDATE_DONE;
    if (selection.count == 0) {
        if (verbose)
            message("Everything appears to be up to date already.");
    } else {
        char text[80];
        describe_files_to_update(selection.count, text, sizeof text);
        message(text);
        status = update_files(*files_site, &selection);
    }
    pointer_array_release(&selection);
    return status;
}

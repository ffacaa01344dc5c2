// File-by-file download into a temporary file, atomic replacement, and the local manifest.
#include "updater/filesystem_updater.h"

#include "net/http_downloader.h"
#include "support/bounded_read.h"
#include "support/c_string.h"
#include "support/config_directory.h"
#include "support/debug_log.h"
#include "support/files.h"
#include "support/fixed_string.h"
#include "support/line_reader.h"
#include "support/safe_replace.h"
#include "support/threads.h"
#include "updater/launcher_files.h"
#include "updater/remote_manifest_fetch.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int directory_mode = 0700;

// Seconds of a clock that setting the date does not move.
int64_t now_seconds()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec);
}

// "<head><name><tail>" in a fixed_string, the usual shape of a message about one file.
struct file_message : fixed_string {
    file_message(const char *head, const char *name, const char *tail = "")
    {
        append(head);
        append(name);
        append(tail);
    }
};

// 1 when the folder that holds `path` is `directory` or lies below it, links resolved: a folder
// of the download directory that is a link leading elsewhere is not written through. With
// `made_yet` false the folder need not exist: the deepest part of it that does decides, since
// that is where making the rest would begin.
int folder_is_within(const char *path, const char *directory, bool made_yet = true)
{
    const char *slash = strrchr(path, '/');
    if (!slash)
        return 1;
    int32_t end = int32_t(slash - path);
    char *resolved = nullptr;
    for (;;) {
        fixed_string folder;
        folder.append(path, end);
        if (folder.empty())
            folder.assign(end < 0 ? "." : "/");
        resolved = realpath(folder.c_str(), nullptr);
        if (resolved || made_yet || (errno != ENOENT && errno != ENOTDIR) || end <= 0)
            break;
        while (--end >= 0 && path[end] != '/') {
        }
    }
    char *base = realpath(*directory ? directory : ".", nullptr);
    size_t length = base ? strlen(base) : 0;
    int within = resolved && base && strncmp(resolved, base, length) == 0 &&
                 (resolved[length] == '\0' || resolved[length] == '/' || length == 1);
    free(resolved);
    free(base);
    return within;
}

// What stands in the way of putting a download in place, if anything.
enum install_result { INSTALLED, NOT_AS_LISTED, OLD_VERSION_IN_WAY, NOT_WRITTEN };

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
    return prepare_temporary_file();
}

int filesystem_updater::prepare_temporary_file()
{
    if (!temporary_file_ || !*temporary_file_)
        return 0;
    if (!tavi_recursive_mkdir(temporary_file_, directory_mode))
        return 0;
    // The downloader writes to this name: never let that go through a link or wait on a FIFO.
    struct stat st;
    if (lstat(temporary_file_, &st) == 0 && !S_ISREG(st.st_mode) && unlink(temporary_file_) != 0)
        return 0;
    int descriptor = open(temporary_file_,
                          O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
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
    if (verbose) {
        char text[80];
        snprintf(text, sizeof text, "Loaded %d entries from current manifest file '", loaded);
        message(file_message(text, manifest_path_, "'.").c_str());
    }
    counts_.entries_loaded = loaded;
    if (kept < loaded && verbose) {
        char text[80];
        snprintf(text, sizeof text, "Some files were deleted.  Only %d entries remain.", kept);
        message(text);
    }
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
    if (verbose) {
        char text[80];
        snprintf(text, sizeof text, "Loaded %d entries from current exclude manifest file '",
                 count);
        message(file_message(text, path, "'.").c_str());
    }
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
            char text[40];
            snprintf(text, sizeof text, "Expected %8d, ", remote->size);
            message(file_message(text, remote->hash).c_str());
            snprintf(text, sizeof text, "Previous %8d, ", local->size);
            file_message previous(text, local->hash, " - file '");
            previous.append(local->name);
            previous.append("'");
            message(previous.c_str());
        } else {
            message(file_message("File '", remote->name, "' missing, should update.").c_str());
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

int filesystem_updater::download_file(const char *host, const char *root_path, const char *name)
{
    fixed_string url;
    url.append(root_path ? root_path : "");
    if (!name || name[0] != '/')
        url.append('/');
    url.append(name);

    tavi_http_downloader downloader;
    downloader.progress_callback = download_progress;
    downloader.callback_data = this;
    // An unresolved name would leave the address zero, which connects to this machine.
    if (!downloader.set_connection(host, 80, 0)) {
        report_error("Error in filesystem_updater::download_file(), unable to resolve the server's "
                     "host name.",
                     REPORT_CONNECTION);
        download_problem_ = DOWNLOAD_UNREACHABLE;
        download_problem_errno_ = 0;
        return 0;
    }
    if (verbose)
        message(file_message("Starting download of file '", url.c_str(), "'.").c_str());
    download_digest_[0] = '\0';
    sha256_digest digest;
    if (verify_sha256)
        downloader.body_digest = &digest;
    int downloaded = (!verify_sha256 || digest.ready()) &&
                     downloader.download(host, url.c_str(), temporary_file_);
    if (downloaded && verify_sha256 && !digest.finish(download_digest_))
        download_digest_[0] = '\0';
    counts_.bytes_received += downloader.received_bytes;
    download_problem_ = downloader.problem;
    download_problem_errno_ = downloader.problem_errno;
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
        message("Error - unable to save manifest file.  Bailing out.");
        // Files were put in place that no saved manifest records. Leave at once: this runs on a
        // worker thread, and exit() would tear down what the other threads still use.
        fflush(nullptr);
        _exit(1);
    }
    manifest_dirty_ = 0;
    last_save_ = now_seconds();
}

void filesystem_updater::save_manifest_if_due()
{
    int64_t now = now_seconds();
    if (!manifest_dirty_)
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
        char text[120];
        snprintf(text, sizeof text, "' arrived with %lld bytes where the manifest lists %d.",
                 (long long)(S_ISREG(st.st_mode) ? st.st_size : 0), int(record->size));
        message(file_message("File '", record->name, text).c_str());
        return NOT_AS_LISTED;
    }
    // The bytes as they arrived, not as the disk may hand them back.
    if (verify_sha256 && (!record->hash || strcmp(download_digest_, record->hash) != 0)) {
        message(file_message("File '", record->name,
                             "' does not match the SHA-256 digest its manifest lists.")
                    .c_str());
        return NOT_AS_LISTED;
    }
    // One rename replaces the old version: until it happens the old file is whole and runnable.
    if (tavi_safe_replace_file(temporary_file_, local_path))
        return INSTALLED;
    // A directory by the file's name is an old version that cannot be removed.
    return (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST) ? OLD_VERSION_IN_WAY
                                                                      : NOT_WRITTEN;
}

filesystem_update_status filesystem_updater::update_files(const char *host, const char *root_path,
                                                          const pointer_array *list)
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

    int count = list ? list->count : 0;
    for (int i = 0; i < count; i++)
        counts_.bytes_expected += static_cast<const manifest_record *>(list->items[i])->size;
    counts_.files_to_update = count;
    last_save_ = now_seconds();
    manifest_dirty_ = 0;

    for (int i = 0; i < count; i++) {
        const manifest_record *record = static_cast<const manifest_record *>(list->items[i]);
        const char *name = record->name;
        fixed_string local_path;
        if (*destination_) {
            local_path.append(destination_);
            local_path.append('/');
        }
        local_path.append(name);
        if (verbose)
            message(file_message("Updating file '", name, "'.").c_str());

        // Names the launcher could not keep apart from its own files, or that would leave the
        // directory, are never downloaded.
        static const char folder_failure[] = "' - cannot create directory.";
        const char *refusal = nullptr;
        int folder_error = 0;
        if (!manifest_name_is_safe(name))
            refusal = "' - unsafe file name.";
        else if (launcher_file_name_is_reserved(name))
            refusal = "' - the launcher keeps a file of its own by that name.";
        else if (!folder_is_within(local_path.c_str(), destination_, false))
            refusal = "' - its folder leads outside the download directory.";
        else if (!tavi_recursive_mkdir(local_path.c_str(), directory_mode)) {
            refusal = folder_failure;
            folder_error = errno;
        } else if (!folder_is_within(local_path.c_str(), destination_))
            refusal = "' - its folder leads outside the download directory.";
        if (refusal) {
            message(file_message("Unable to update file '", name, refusal).c_str());
            counts_.other_failures++;
            if (refusal == folder_failure)
                note_failure(DOWNLOAD_WRITE_FAILED, folder_error);
            else
                note_failure(DOWNLOAD_REFUSED, 0);
            continue;
        }

        current_file_size_ = record->size;
        int downloaded = download_file(host, root_path, name);
        current_file_size_ = -1;
        current_file_bytes_ = 0;
        counts_.bytes_attempted += record->size;
        if (verbose) {
            // The bytes that truly arrived: a download that broke off counts what came.
            char text[80];
            snprintf(text, sizeof text, "Received %10.0f / %10.0f bytes.", counts_.bytes_received,
                     counts_.bytes_expected);
            message(text);
        }

        int installed = downloaded ? install_download(record, local_path.c_str()) : NOT_AS_LISTED;
        int install_error = errno;
        if (installed != INSTALLED) {
            if (!downloaded)
                note_failure(download_problem_, download_problem_errno_);
            else if (installed == NOT_AS_LISTED)
                note_failure(DOWNLOAD_REFUSED, 0);
            else
                note_failure(DOWNLOAD_WRITE_FAILED, install_error);
        }
        switch (installed) {
        case INSTALLED:
            (void)manifest_.update_record(record);
            counts_.files_updated++;
            manifest_dirty_ = 1;
            counts_.bytes_updated += record->size;
            report_progress();
            break;
        case NOT_AS_LISTED:
            message(file_message("Unable to update file '", name, "' - download failed.").c_str());
            counts_.download_failures++;
            break;
        case OLD_VERSION_IN_WAY:
            message(file_message("Unable to update file '", name, "' - cannot remove old version.")
                        .c_str());
            counts_.other_failures++;
            break;
        default:
            message(file_message("Unable to update file '", name, "' - cannot write new version.")
                        .c_str());
            counts_.other_failures++;
            break;
        }
        // What did not go into place is of no further use, and on a full disk its room is needed.
        if (installed != INSTALLED)
            unlink(temporary_file_);
        if (delay_ms > 0)
            sleep_ms(delay_ms);
    }
    if (manifest_dirty_)
        save_manifest("Saving file manifest due to completion.");
    return UPDATE_DONE;
}

filesystem_update_status filesystem_updater::run_update(const char *host, const char *root_path,
                                                        const char *list_name)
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
    fixed_string path(root_path ? root_path : "");
    path.append('/');
    path.append(list_name);
    http_fetch_remote_manifest_data fetch;
    fetch.set_progress_callback(this, fetch_progress);
    int fetched = fetch.fetch(host, 80, 0, path.c_str());
    if (fetched < 0) {
        message(file_message("Error fetching update file '", list_name,
                             "' from remote server, aborting update.")
                    .c_str());
        return UPDATE_FETCH_FAILED;
    }
    counts_.records_retrieved = fetched;
    if (verbose) {
        char text[80];
        snprintf(text, sizeof text, "Retrieved %d records from remote server.", fetched);
        message(text);
    }

    pointer_array selection;
    pointer_array_init(&selection);
    for (manifest_record *record = fetch.first_record(); record; record = record->link) {
        if (is_excluded(record->name)) {
            message(file_message("Skipping file '", record->name, "'.").c_str());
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
        status = update_files(host, root_path, &selection);
    }
    pointer_array_release(&selection);
    return status;
}

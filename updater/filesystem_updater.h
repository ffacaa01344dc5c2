// Keeps a destination directory in step with a remote manifest: the chosen files are downloaded
// one at a time into a temporary file, each put in place by an atomic rename, and recorded in the
// local manifest, which is saved every ten seconds while it changes and once more at the end. A
// save that fails (a full disk) ends the run: the files put in place since the last save stay,
// unrecorded, and the next run can recognise them (recognise_files_in_place).
//
// A file counts as current when the local manifest holds the remote record's size and hash text;
// no digest is computed here and no file mode is changed.
#pragma once

#include "net/http_downloader.h"
#include "net/http_url.h"
#include "net/sha256_digest.h"
#include "support/fixed_string.h"
#include "support/pointer_array.h"
#include "support/threads.h"
#include "updater/file_manifest.h"
#include "updater/manifest_announcements.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// (user, bytes of the current file received, announced length or -1): the downloader's counts.
typedef void (*updater_file_progress_function)(void *user, int received, int total);
// (user, bytes done, bytes expected) over the whole run, counted by the manifest's sizes.
typedef void (*updater_progress_function)(void *user, double done, double expected);
// (user, one complete message line without line feed).
typedef void (*updater_message_function)(void *user, const char *text);
// (file name) → non-zero to keep the file, 0 to leave it alone.
typedef int (*updater_filter_function)(const char *name);

// Results of update_files() and run_update().
enum filesystem_update_status {
    UPDATE_DONE = 0,               // done; single files may still have failed (see the counters)
    UPDATE_NO_TEMPORARY_FILE = 1,  // no temporary file set
    UPDATE_NO_DESTINATION = 2,     // no destination directory set
    UPDATE_NO_MANIFEST_PATH = 3,   // no manifest path set (run_update only)
    UPDATE_FETCH_FAILED = 4,       // the remote list could not be fetched (run_update only)
    UPDATE_NOT_WRITABLE = 5,       // temporary file or destination directory not writable
    UPDATE_MANIFEST_NOT_SAVED = 6, // the local manifest could not be saved: the run ended there
};

// What a run did, for the owner to read afterwards.
struct filesystem_update_counts {
    int32_t entries_loaded = 0;    // records in the local manifest file
    int32_t entries_kept = 0;      // of those, records whose file still exists
    int32_t records_retrieved = 0; // records of the remote list (run_update)
    int32_t files_skipped = 0;     // left out by the exclude list (run_update)
    int32_t files_to_update = 0;
    int32_t files_updated = 0;
    int32_t download_failures = 0; // the transfer failed or brought the wrong size
    int32_t other_failures = 0;    // a refused name, no room, a directory or a rename that failed
    double bytes_expected = 0;     // sum of the sizes of the files to update
    double bytes_attempted = 0;    // sizes of the files whose download was attempted
    double progress_value = 0;     // attempted plus the current file's bytes
    double bytes_updated = 0;      // sizes of the files put in place
    double bytes_received = 0;     // body bytes that arrived, whether or not their file went in
    // Why the last file that failed did not go into place: the download's problem, or
    // DOWNLOAD_REFUSED for a name or a body not as listed, DOWNLOAD_WRITE_FAILED (with the errno)
    // for a folder or a rename that failed. DOWNLOAD_NO_PROBLEM while no file failed.
    download_problem last_problem = DOWNLOAD_NO_PROBLEM;
    int last_problem_errno = 0;
    int manifest_save_errno = 0; // why the save failed (UPDATE_MANIFEST_NOT_SAVED), 0 if unknown
};

// The line both update runs give before they download: "One file to update." or "<count> files
// to update.", into `text` of `size` bytes.
void describe_files_to_update(int count, char *text, size_t size);

class filesystem_updater {
public:
    // The manifest is saved at the first progress report more than this long after it changed.
    static constexpr int manifest_save_interval_s = 10;
    // Lines of the exclude file are read into a buffer of this size.
    static constexpr int exclude_line_buffer_size = 1024;
    // A larger exclude file, or anything but a regular file, is not read.
    static constexpr int64_t exclude_max_file_size = 16L * 1024 * 1024;

    // A file is not started unless the temporary file's file system has room for what it
    // still needs and this much besides (the manifest and the log must still be writable).
    static constexpr int64_t download_space_margin = 1 << 20;

    // ---- set by the owner before a run -------------------------------------------------------
    void *user = nullptr; // first argument of every callback
    updater_file_progress_function file_progress_callback = nullptr;
    updater_progress_function progress_callback = nullptr;
    updater_message_function message_callback = nullptr;
    updater_filter_function filter_callback = nullptr;
    int verbose = 0;  // 0 leaves out the progress messages
    int delay_ms = 0; // pause after each file; 0 for none
    // Non-zero: a file goes into place only when the SHA-256 of its bytes, in lower-case hex, is
    // its record's hash text (a signed release's manifest lists them so, and so does one that
    // announces "# hash sha256").
    int verify_sha256 = 0;
    // A download whose connection fails or breaks is tried again within the run, resumed where
    // it stopped when the server allows (tavi_http_downloader::max_idle_retries): at most this
    // many attempts in a row that bring no new byte; 0 for none.
    int download_retries = 5;
    // Once a file has spent its retries on a server that could not be reached at all, the
    // run's later files are tried once each: the player does not wait the retries out again.
    // The most body bytes per second a download takes (tavi_http_downloader's rate limit); 0 for
    // no limit.
    int download_rate_limit = 0;
    // The waits between those attempts (a test puts a recorder here).
    void (*retry_sleep)(int milliseconds) = sleep_ms;
    // Non-zero (with verify_sha256): before a file is downloaded, one already in place with its
    // record's size and SHA-256 is recorded as it is instead; a run that ended before its save
    // leaves such files.
    int recognise_files_in_place = 0;
    // What the remote manifest announced, or null. A record whose file the site also offers as a
    // patch from an installed file, or compressed, is fetched that way first: the patch applied
    // as it arrives (the installed file only read) or the compressed file inflated as it
    // arrives, into the temporary file; the result must have the record's size and its hash text
    // as SHA-256, and the zstd checksum must hold. Anything else falls back to the next way (the
    // compressed file, then the whole file) with a log line. Progress then counts the bytes on
    // the wire against the bytes to fetch.
    const manifest_announcements *announced = nullptr;

    // ---- create / destroy --------------------------------------------------------------------
    filesystem_updater() = default;
    // Frees the paths, the local manifest and the exclude list.
    ~filesystem_updater();
    filesystem_updater(const filesystem_updater &) = delete;
    filesystem_updater &operator=(const filesystem_updater &) = delete;

    // ---- set-up, in this order; each 1 on success, 0 on failure -----------------------------

    // Keeps a copy of `path`, then creates the directory (mode 0700) and checks that a file can
    // be written in it. The copy stays when the check fails.
    [[nodiscard]] int set_destination_directory(const char *path);
    // Keeps a copy of `path`, creates its parent directories and creates or empties the file. A
    // link, a FIFO, an empty directory or anything else but a regular file at `path` is removed
    // first, never opened; a directory that holds anything stays, and the call fails.
    [[nodiscard]] int set_temporary_file(const char *path);
    // Keeps a copy of `path` (also when the load fails, so that the final save creates the file),
    // loads the local manifest from it and drops the records whose file is missing from the
    // destination directory. 0 when the file is missing or damaged: the records before the
    // damage stay.
    [[nodiscard]] int load_manifest(const char *path);
    // Reads the exclude list: one file name per line after leading blanks; empty lines and
    // lines whose first non-blank character is '#' are comments. 0 when it cannot be opened, is
    // not a regular file (a FIFO is never waited on) or is larger than exclude_max_file_size.
    [[nodiscard]] int load_exclude_manifest(const char *path);

    // ---- work --------------------------------------------------------------------------------

    // 0 when the local manifest holds a record of the remote one's name with equal size and
    // hash text; 1 otherwise.
    int needs_update(const manifest_record *remote);
    // needs_update(), then the filter's verdict on the name.
    int wants_file(const manifest_record *remote);

    // Downloads every record of `list` (manifest_record pointers, owned by the caller) in order
    // from the download folder `site` names (update_site_file_path). A file is put in place only when its whole body
    // arrived with the record's size: the old file stays whole and runnable until a rename
    // replaces it in one step. A name that is one of the launcher's own files is refused. A
    // failed file is reported and the run goes on; the manifest keeps its old record, so the
    // next run tries again. A manifest that cannot be saved (reported: "Error - unable to save
    // manifest file.  Bailing out.") ends the run at once with UPDATE_MANIFEST_NOT_SAVED: no
    // further file is put in place, and the file on disk stays as it was last saved.
    [[nodiscard]] filesystem_update_status update_files(const http_url &site,
                                                        const pointer_array *list);
    // Fetches `list_name` from the download folder `site` names, picks the wanted records that
    // the exclude list leaves in, and updates them. A manifest that announces SHA-256 hashes
    // sets verify_sha256.
    [[nodiscard]] filesystem_update_status run_update(const http_url &site, const char *list_name);
    // One download of `name` from the download folder `site` names into the temporary file,
    // taking the SHA-256 of its bytes as they are written when verify_sha256 is set. 1 on
    // success.
    [[nodiscard]] int download_file(const http_url &site, const char *name);

    // Takes a file the studio withdrew out of the destination directory and the local manifest
    // (after load_manifest): removes <destination>/<name> when it is a regular file or a link
    // (the link itself, never what it leads to) whose folder lies within the destination
    // directory, drops its record and saves the manifest. Refused, after a message, and
    // nothing removed: an unsafe name or one of the launcher's own files, a folder, a folder on
    // the way that leads outside. 1 when the file was removed, 0 when there was none, -1 when
    // refused or the removal failed.
    int withdraw_file(const char *name);

    // ---- query -------------------------------------------------------------------------------
    const filesystem_update_counts &counts() const { return counts_; }
    const fenu_file_manifest &manifest() const { return manifest_; }

private:
    manifest_record *exclude_list_ = nullptr;
    fenu_file_manifest manifest_;
    char *manifest_path_ = nullptr;
    char *temporary_file_ = nullptr;
    char *destination_ = nullptr;
    int manifest_dirty_ = 0;
    bool save_failed_ = false; // a save failed: the run puts nothing more in place
    int64_t last_save_ = 0;    // monotonic seconds of the last save or clean check
    double current_file_bytes_ = 0;
    double current_file_size_ = -1; // listed size of the file under way; -1 when none is listed
    // A part of the file under way that an earlier run left, recorded beside the temporary file
    // (download_record_suffix): its bytes (0: none) and the validator of the answer it began.
    fixed_string record_path_;
    int resume_bytes_ = 0;
    char resume_validator_[tavi_http_downloader::validator_size] = {};
    const manifest_record *current_record_ = nullptr; // the record being downloaded
    bool server_unreachable_ = false; // a download of this run spent its retries on that
    fixed_string current_url_;        // the URL it is fetched from
    char download_digest_[sha256_hex_length + 1] = {};        // of the last download, or empty
    download_problem download_problem_ = DOWNLOAD_NO_PROBLEM; // of the last download
    int download_problem_errno_ = 0;
    filesystem_update_counts counts_;

    // One way to fetch a file: a patch from an installed file, the compressed file, the file.
    enum class way_kind { patch, compressed, whole };
    struct fetch_way {
        way_kind kind;
        std::string site_name; // below the download folder
        int64_t bytes;         // on the wire
        std::string base_path; // the installed file a patch starts from
    };
    // The ways to fetch `record`, best first; the whole file last.
    std::vector<fetch_way> ways_for(const manifest_record *record);
    // The installed file a patch to `record` may start from, or null: the file of the same name
    // as the local manifest records it, else the installed ordinary file with the greatest name.
    const manifest_record *patch_base(const manifest_record *record);
    // Fetches a patch or compressed file into the temporary file, applied or inflated. 1 when
    // the whole result was written and checked by the delta code.
    int fetch_delta(const http_url &site, const manifest_record *record, const fetch_way &way);
    // The outcome of a file's last way: counts, manifest and messages. Always true.
    bool finish_file(const manifest_record *record, int downloaded, int installed,
                     int install_error);

    void message(const char *text);
    void note_failure(download_problem problem, int error);
    // message() of the printf-style text, bounded as fixed_string is (5999 characters).
    void messagef(const char *format, ...) __attribute__((format(printf, 2, 3)));
    int prepare_temporary_file();
    // update_files' set-up check: UPDATE_DONE when the temporary file and the destination are
    // set and writable, else the status to return (after its message).
    filesystem_update_status check_ready_to_update();
    // Why `name` may not go to `local_path`, as the end of an "Unable to update file" message,
    // or null when it may (its folders are then made).
    const char *refusal_of(const char *name, const char *local_path);
    // update_files' step for one record: checks its name, downloads it and puts it in place,
    // counting and reporting the outcome. false when the name was refused, or the disk had no
    // room for the file, before any download.
    bool update_one_file(const http_url &site, const manifest_record *record);
    int is_excluded(const char *name) const;
    // 1 when the temporary file's file system has room for `record` (or cannot say); else 0
    // after the message, the failure noted as a full disk.
    int room_for(const manifest_record *record);
    // Sets resume_bytes_ when the temporary file holds a part of `record` from `url` that its
    // record describes (the same URL, size and hash text, a validator, fewer bytes than the
    // size); otherwise empties the temporary file and removes the record.
    void find_resumable_part(const manifest_record *record);
    // Removes the temporary file's record; and the file itself unless `keep_file`.
    void drop_part(bool keep_file);
    static void download_answer(void *self, const char *validator, int size);
    // 1 when the file at `local_path` is a regular file of the record's size whose SHA-256 is
    // its hash (the file is read whole).
    int file_in_place_is(const manifest_record *record, const char *local_path);
    // Records `record` as installed and counts it as updated.
    void record_installed(const manifest_record *record);
    // Takes the temporary file as the new version of `record`; 1 when it is in place.
    int install_download(const manifest_record *record, const char *local_path);
    void report_progress();
    void save_manifest_if_due();
    void save_manifest(const char *why);

    static void download_progress(void *self, int received, int total);
    static void fetch_progress(void *self, int received, int total);
};

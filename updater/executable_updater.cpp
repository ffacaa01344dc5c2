// The update run: remote manifest, selection, downloads, and what the log and the window see.
#include "updater/executable_updater.h"

#include "net/ed25519_signature.h"
#include "net/http_downloader.h"
#include "net/sha256_digest.h"
#include "support/debug_log.h"
#include "support/files.h"
#include "support/fixed_string.h"
#include "support/paths.h"
#include "support/pointer_array.h"
#include "updater/filesystem_updater.h"
#include "updater/launcher_files.h"
#include "updater/record_checks.h"
#include "updater/release_trust.h"
#include "updater/remote_manifest_fetch.h"
#include "updater/update_site.h"
#include "updater/rollout.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// The second of the last percentage line: at most one a second reaches the log.
int32_t last_progress_print = 0;

int32_t current_second() { return int32_t(time(nullptr)); }

void print_updater_message(const char *text)
{
    log_at(1, "%s\n", text);
    fflush(nullptr);
}

// "<head><name><tail>" for the driver's messages about one file.
void print_file_message(const char *head, const char *name, const char *tail)
{
    fixed_string text(head);
    text.append(name);
    text.append(tail);
    print_updater_message(text.c_str());
}

void verbose_file_message(const char *head, const char *name, const char *tail)
{
    if (verbose_printing)
        print_file_message(head, name, tail);
}

// One progress dot per block received, and a line feed when a transfer is complete. The dots
// are wrapped at progress_dots_per_line, so that a long download leaves lines a reader can
// follow (a dot stands for up to 8 KiB: a line for about half a MiB).
constexpr int progress_dots_per_line = 64;
// Dots on the log's current line; only the updater thread writes dots.
int progress_dots_on_line = 0;

void log_progress_dot(int received, int total)
{
    if (received == total) {
        log_printf(".\n");
        progress_dots_on_line = 0;
        return;
    }
    if (progress_dots_on_line >= progress_dots_per_line) {
        log_printf("\n");
        progress_dots_on_line = 0;
    }
    log_printf(".");
    progress_dots_on_line++;
}

void manifest_fetch_progress(void *, int received, int total)
{
    if (log_level >= 1)
        log_progress_dot(received, total);
    fflush(nullptr);
}

void file_download_dots(void *, int received, int total)
{
    if (!verbose_printing || log_level < 1)
        return;
    log_progress_dot(received, total);
    // Standard output only: flushing every stream would flush the file being downloaded at each
    // block, which defeats its write buffer and lets a full disk go unnoticed until the whole
    // body has arrived.
    if (received != total)
        fflush(stdout);
}

void download_progress_to_window(void *user, double done, double expected)
{
    double percent = done * 100 / (expected > 0 ? expected : 1);
    static_cast<executable_updater_client *>(user)->set_download_progress(percent);
    int32_t now = current_second();
    if (now == last_progress_print)
        return;
    if (!verbose_printing)
        log_at(1, "%5.1f%% complete.\n", percent);
    last_progress_print = now;
}

void log_updater_message(void *, const char *text) { log_at(1, "%s\n", text); }

void print_banner(const char *host, const char *root_path, const char *list_name,
                  const char *manifest_path, const char *destination_dir,
                  const char *temporary_file)
{
    if (!verbose_printing)
        return;
    log_at(3, "Filesystem updater -------\n");
    log_at(3, "Server name:       %s\n", host);
    log_at(3, "Root path:         %s\n", root_path);
    log_at(3, "Remote file list:  %s\n", list_name);
    log_at(3, "Local manifest:    %s\n", manifest_path);
    log_at(3, "Destination path:  %s\n", destination_dir);
    log_at(3, "Temporary file:    %s\n", temporary_file);
}

// The player's place in a staged rollout: the number is read (or drawn) once per run, when a
// rollout first matters.
struct rollout_place {
    executable_updater_client *user;
    int number = -1; // -1: not read yet; -2: none to be had (every file is taken)

    // Whether this player takes `name`, rolled out to `percent` of the players.
    bool takes(const char *name, int percent)
    {
        if (number == -1)
            number = read_number();
        if (number < 0 || rollout_takes(number, percent))
            return true;
        char text[120];
        snprintf(text, sizeof text,
                 "' is rolled out to %d%% of players, not yet to this one "
                 "(rollout number %d); keeping what is installed.",
                 percent, number);
        print_file_message("File '", name, text);
        return false;
    }

    int read_number()
    {
        const char *path = user->rollout_number_path();
        int drawn = 0;
        rollout_number_source source = rollout_number_source::kept;
        if (!path)
            return -2;
        if (!rollout_number_get(path, &drawn, &source)) {
            print_updater_message("Unable to draw a rollout number; taking every file.");
            return -2;
        }
        if (source == rollout_number_source::drawn_damaged)
            print_file_message("Rollout number file '", path, "' was damaged, drew a new number.");
        else if (source == rollout_number_source::drawn_not_saved)
            print_file_message("Unable to save rollout number file '", path,
                               "', the number drawn holds for this run only.");
        return drawn;
    }
};

// Per-record lines: the first records of a manifest get theirs, the rest are only counted and
// summed up in one line, so that a manifest of a million records cannot fill the log. Lines about
// a record that is selected are always written: the downloads that follow log as much.
constexpr int records_logged_one_by_one = 200;
// A refused name longer than this is logged by its start and its length.
constexpr int refused_name_logged_bytes = 200;

void log_refused_record(const char *name, const char *problem)
{
    fixed_string text("Skipping file '");
    size_t length = strlen(name);
    if (length > size_t(refused_name_logged_bytes)) {
        text.append(name, refused_name_logged_bytes);
        text.append_format("...' (%zu bytes)", length);
    } else {
        text.append(name);
        text.append('\'');
    }
    text.append_format(" - it %s.", problem);
    print_updater_message(text.c_str());
}

// The records of `fetch` that the rule picks, appended to `selection` in manifest order. Records
// that could never be installed are skipped with a line each, as if they were not listed.
void select_files(executable_updater_client *user, filesystem_updater &updater,
                  const http_fetch_remote_manifest_data &fetch, const char *destination_dir,
                  pointer_array *selection)
{
    const manifest_announcements &announced = fetch.announcements();
    rollout_place rollout{user};
    manifest_record_checks checks(destination_dir);
    const int verbose = updater.verbose;
    int32_t index = 0, unlogged = 0, unlogged_skipped = 0;
    int no_beta_seen = 1, no_ordinary_seen = 1;
    for (manifest_record *record = fetch.first_record(); record; record = record->link, index++) {
        const bool logged = index < records_logged_one_by_one;
        updater.verbose = logged ? verbose : 0;
        unlogged += !logged;
        const char *name = record->name;
        if (!name) {
            print_updater_message("Error in run_executable_updater(), got null filename?");
            continue;
        }
        // Downloading it would overwrite the launcher's own file: as if it were not listed.
        if (launcher_file_name_is_reserved(name)) {
            if (logged)
                print_file_message("Skipping file '", name,
                                   "' - the launcher keeps a file of its own by that name.");
            unlogged_skipped += !logged;
            continue;
        }
        if (const char *problem = checks.problem_of(record)) {
            if (logged)
                log_refused_record(name, problem);
            unlogged_skipped += !logged;
            continue;
        }
        if (announced.is_withdrawn(name)) {
            if (logged)
                print_file_message("Skipping file '", name,
                                   "' - withdrawn by the game's publisher.");
            unlogged_skipped += !logged;
            continue;
        }
        int beta = strstr(name, "beta") != nullptr;
        fixed_string local_path(destination_dir);
        path_append(&local_path, name);
        tavi_file_info info;
        bool on_disk =
            tavi_filename_get_file_info(local_path.c_str(), &info) && info.is_regular_file;
        if (on_disk && info.size != record->size) {
            verbose_file_message("File '", name, "' had different expected size, forcing update.");
            (void)pointer_array_append(selection, record);
        } else {
            if (!on_disk && logged)
                verbose_file_message("No backing file for '", local_path.c_str(), "'.");
            int percent = announced.rollout_percent(name);
            bool first = beta ? no_beta_seen != 0 : no_ordinary_seen != 0;
            // Not yet published for this player: the next file listed counts as first.
            if (first && !on_disk && percent < 100 && updater.wants_file(record) &&
                (!beta || user->beta_test_enabled()) && !rollout.takes(name, percent))
                continue;
            if (updater.wants_file(record)) {
                if (beta) {
                    if (no_beta_seen && user->beta_test_enabled()) {
                        verbose_file_message("Found first beta file '", name, "'.");
                        (void)pointer_array_append(selection, record);
                    }
                } else if (no_ordinary_seen) {
                    verbose_file_message("Found first file '", name, "'.");
                    (void)pointer_array_append(selection, record);
                }
            } else if (logged) {
                verbose_file_message("File '", name, "' up to date.");
            }
        }
        if (beta)
            no_beta_seen = 0;
        else
            no_ordinary_seen = 0;
    }
    updater.verbose = verbose;
    if (unlogged > 0) {
        char text[160];
        snprintf(text, sizeof text,
                 "Checked %d more records without a line each; %d of them were skipped.",
                 int(unlogged), int(unlogged_skipped));
        print_updater_message(text);
    }
}

// A detached signature as it arrives: a body longer than this is no signature.
constexpr int signature_max_bytes = 4096;

struct signature_body {
    unsigned char bytes[ed25519_signature_length];
    int length = 0;
    bool oversized = false;
};

int take_signature_bytes(void *self, const char *bytes, int count)
{
    auto *body = static_cast<signature_body *>(self);
    if (count > signature_max_bytes - body->length) {
        body->oversized = true;
        return 0;
    }
    for (int i = 0; i < count; i++, body->length++)
        if (body->length < ed25519_signature_length)
            body->bytes[body->length] = static_cast<unsigned char>(bytes[i]);
    return 1;
}

// GETs the detached signature into `body`. 1 when the whole body arrived.
int fetch_signature(const http_url &site, const char *path, signature_body *body)
{
    tavi_http_downloader downloader;
    downloader.data_callback = take_signature_bytes;
    downloader.callback_data = body;
    // An unresolved name would leave the address zero, which connects to this machine.
    return downloader.set_connection(site) && downloader.download(site.host_header, path);
}

// What the check of a signed release found.
enum class release_verdict {
    accepted,      // the release may be installed
    site_at_fault, // the site served no release this launcher trusts: another site may
    no_manifest,   // the signed body is no manifest after all: another site may
    refused,       // no site can help (the key, or this machine's own files)
};

// Decides whether the release fetched from `site` may be installed: the signature of its
// compressed bytes, which the fetch holds uninflated until it is proven, then (inflated) its
// serial, which is stored when it is newer than the one accepted before. One line unless
// accepted or no_manifest (the caller's to report).
release_verdict accept_signed_release(const release_trust *trust,
                                      http_fetch_remote_manifest_data &fetch,
                                      sha256_digest &manifest_digest, const http_url &site,
                                      const char *manifest_url, const char *list_name)
{
    if (!trust->key_ok) {
        print_updater_message("This launcher's release key is damaged, so no release can be "
                              "trusted; aborting update.");
        return release_verdict::refused;
    }
    unsigned char digest[sha256_length];
    if (!manifest_digest.finish(digest)) {
        print_file_message("Unable to take the digest of '", list_name, "', aborting update.");
        return release_verdict::refused;
    }
    fixed_string signature_name(list_name);
    signature_name.append(update_site_signature_suffix);
    fixed_string signature_url(manifest_url);
    signature_url.append(update_site_signature_suffix);
    signature_body signature;
    int fetched = fetch_signature(site, signature_url.c_str(), &signature);
    if (signature.oversized || (fetched && signature.length != ed25519_signature_length)) {
        print_file_message("Release signature '", signature_name.c_str(),
                           "' is malformed, aborting update.");
        return release_verdict::site_at_fault;
    }
    if (!fetched) {
        print_file_message("Unable to fetch release signature '", signature_name.c_str(),
                           "' from remote server, aborting update.");
        return release_verdict::site_at_fault;
    }
    if (!ed25519_verify(trust->public_key, digest, sizeof digest, signature.bytes)) {
        print_file_message("Release signature '", signature_name.c_str(),
                           "' does not match the manifest, aborting update.");
        return release_verdict::site_at_fault;
    }
    // Only now is any of it inflated and parsed.
    int records = fetch.inflate_held();
    if (records < 0)
        return release_verdict::no_manifest;
    if (verbose_printing) {
        char text[80];
        snprintf(text, sizeof text, "Retrieved %d records from remote server.", records);
        print_updater_message(text);
    }
    int64_t serial = fetch.release_serial();
    if (serial < 0) {
        print_file_message("Signed manifest '", list_name,
                           "' names no release serial, aborting update.");
        return release_verdict::site_at_fault;
    }
    const char *serial_path = trust->serial_path.c_str();
    int64_t accepted = 0;
    int stored = release_serial_load(serial_path, &accepted);
    if (stored < 0)
        print_file_message("Release serial file '", serial_path, "' is damaged, taking it as 0.");
    char text[160];
    if (serial < accepted) {
        snprintf(text, sizeof text,
                 "Release serial %" PRId64 " is older than release serial %" PRId64
                 " accepted before, aborting update.",
                 serial, accepted);
        print_updater_message(text);
        return release_verdict::site_at_fault;
    }
    if ((serial > accepted || stored != 1) && !release_serial_store(serial_path, serial)) {
        print_file_message("Unable to save release serial file '", serial_path,
                           "', aborting update.");
        return release_verdict::refused;
    }
    if (verbose_printing) {
        snprintf(text, sizeof text, "Release signature verified, release serial %" PRId64 ".",
                 serial);
        print_updater_message(text);
    }
    return release_verdict::accepted;
}

// Why a manifest fetch failed, in the words of a site-failure line.
const char *site_failure_text(download_problem problem)
{
    switch (problem) {
    case DOWNLOAD_UNREACHABLE:
        return "no connection could be made";
    case DOWNLOAD_CONNECTION_LOST:
        return "the connection broke off";
    case DOWNLOAD_REFUSED:
        return "its answer was no whole manifest";
    case DOWNLOAD_NO_PROBLEM:
    case DOWNLOAD_WRITE_FAILED:
    case DOWNLOAD_OTHER:
        break;
    }
    return "the fetch failed";
}

// With more than one site, the one line a failed site gets.
void note_site_failure(const update_site_list &sites, int index, const char *why)
{
    if (sites.count < 2)
        return;
    log_at(1, "Update site '%s' failed: %s%s\n", sites.urls[index].text, why,
           index + 1 < sites.count ? "; trying the next one." : ".");
}

// The problem behind a set-up step that failed with `error`.
update_problem folder_problem(int error)
{
    return error == ENOSPC || error == EDQUOT ? update_problem::disk_full
                                              : update_problem::folder_not_writable;
}

} // namespace

update_problem update_problem_of(download_problem problem, int error)
{
    switch (problem) {
    case DOWNLOAD_NO_PROBLEM:
        return update_problem::none;
    case DOWNLOAD_UNREACHABLE:
    case DOWNLOAD_CONNECTION_LOST:
        return update_problem::server_unreachable;
    case DOWNLOAD_WRITE_FAILED:
        return folder_problem(error);
    case DOWNLOAD_REFUSED:
    case DOWNLOAD_OTHER:
        break;
    }
    return update_problem::server_failed;
}

int run_executable_updater(executable_updater_client *user, const update_site_list &sites,
                           const char *list_name, const char *manifest_path,
                           const char *destination_dir, const char *temporary_file)
{
    const http_url *first = sites.count > 0 ? &sites.urls[0] : nullptr;
    print_banner(first ? first->host_header : "", first ? first->path : "", list_name,
                 manifest_path, destination_dir, temporary_file);
    if (!first) {
        print_updater_message("No update site to fetch from, aborting update.");
        user->report_problem(update_problem::server_unreachable);
        return 0;
    }

    const release_trust *trust = user->trusted_release();
    http_fetch_remote_manifest_data fetch;
    fetch.set_progress_callback(user, manifest_fetch_progress);
    const http_url *site = nullptr;
    // The folder a redirected manifest came from: its signature and files are fetched there.
    http_url moved_site{};
    for (int i = 0; i < sites.count && !site; i++) {
        const http_url *candidate = &sites.urls[i];
        sha256_digest manifest_digest;
        if (trust) {
            fetch.set_body_digest(&manifest_digest);
            fetch.set_hold_compressed(1);
        }
        fixed_string path;
        update_site_file_path(*candidate, list_name, &path);
        int fetched = fetch.fetch(*candidate, path.c_str());
        fetch.set_body_digest(nullptr);
        if (fetched >= 0 && fetch.redirected_to() &&
            update_site_of_manifest(*fetch.redirected_to(), list_name, &moved_site)) {
            candidate = &moved_site;
            update_site_file_path(*candidate, list_name, &path);
        }
        if (fetched < 0) {
            note_site_failure(sites, i, site_failure_text(fetch.problem()));
            if (i + 1 < sites.count)
                continue;
            print_file_message("Error fetching update file '", list_name,
                               "' from remote server, aborting update.");
            user->report_problem(update_problem_of(fetch.problem(), 0));
            return 0;
        }
        if (verbose_printing && !trust) {
            char text[80];
            snprintf(text, sizeof text, "Retrieved %d records from remote server.", fetched);
            print_updater_message(text);
        }
        release_verdict verdict = trust ? accept_signed_release(trust, fetch, manifest_digest,
                                                                *candidate, path.c_str(), list_name)
                                        : release_verdict::accepted;
        if (verdict == release_verdict::site_at_fault || verdict == release_verdict::no_manifest) {
            note_site_failure(sites, i,
                              verdict == release_verdict::no_manifest
                                  ? site_failure_text(fetch.problem())
                                  : "its release is not one this launcher trusts");
            if (i + 1 < sites.count)
                continue;
        }
        if (verdict == release_verdict::no_manifest) {
            print_file_message("Error fetching update file '", list_name,
                               "' from remote server, aborting update.");
            user->report_problem(update_problem_of(fetch.problem(), 0));
            return 0;
        }
        if (verdict != release_verdict::accepted) {
            user->report_problem(update_problem::not_trusted);
            return 0;
        }
        site = candidate;
        if (i > 0)
            log_at(1, "Taking the release of update site '%s'.\n", sites.urls[i].text);
    }

    filesystem_updater updater;
    updater.user = user;
    updater.file_progress_callback = file_download_dots;
    updater.progress_callback = download_progress_to_window;
    updater.message_callback = log_updater_message;
    updater.verbose = verbose_printing;
    updater.delay_ms = 0;
    // A signed release lists SHA-256 hashes; any other manifest may say so of itself.
    updater.verify_sha256 = trust != nullptr || fetch.announcements().hash_is_sha256;
    updater.announced = &fetch.announcements();
    updater.download_rate_limit = user->download_limit_kib() * 1024;
    if (!updater.set_destination_directory(destination_dir)) {
        user->report_problem(folder_problem(errno));
        print_file_message("Unable to set download target directory, to '", destination_dir,
                           "', aborting update.");
        return 0;
    }
    if (!updater.set_temporary_file(temporary_file)) {
        user->report_problem(folder_problem(errno));
        print_file_message("Unable to access temporary download file '", temporary_file,
                           "', aborting update.");
        return 0;
    }
    int manifest_loaded = updater.load_manifest(manifest_path);
    if (!manifest_loaded)
        print_file_message("Unable to load local manifest file '", manifest_path,
                           "', creating new.");
    // A run whose save failed left its files in place unrecorded: the next one recognises them.
    // Without a local manifest the first file is fetched again, as it always was.
    updater.recognise_files_in_place = manifest_loaded;

    for (const std::string &name : fetch.announcements().withdrawn)
        (void)updater.withdraw_file(name.c_str());

    pointer_array selection;
    pointer_array_init(&selection);
    select_files(user, updater, fetch, destination_dir, &selection);
    if (selection.count == 0) {
        print_updater_message("Everything appears to be up to date already.");
    } else {
        char text[80];
        describe_files_to_update(selection.count, text, sizeof text);
        print_updater_message(text);
        last_progress_print = current_second();
        filesystem_update_status status = updater.update_files(*site, &selection);
        const filesystem_update_counts &counts = updater.counts();
        if (status == UPDATE_MANIFEST_NOT_SAVED)
            user->report_problem(folder_problem(counts.manifest_save_errno));
        else if (status != UPDATE_DONE)
            user->report_problem(update_problem::folder_not_writable);
        else if (counts.files_updated < counts.files_to_update)
            user->report_problem(update_problem_of(counts.last_problem, counts.last_problem_errno));
    }
    pointer_array_release(&selection);
    return 1;
}

// The update run: remote manifest, selection, downloads, and what the log and the window see.
#include "updater/executable_updater.h"

#include "support/debug_log.h"
#include "support/files.h"
#include "support/fixed_string.h"
#include "support/pointer_array.h"
#include "updater/filesystem_updater.h"
#include "updater/launcher_files.h"
#include "updater/remote_manifest_fetch.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// The second of the last percentage line: at most one a second reaches the log.
int32_t last_progress_print = 0;

int32_t current_second() { return int32_t(time(nullptr)); }

void print_updater_message(const char *text)
{
    if (log_level >= 1)
        log_printf("%s\n", text);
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

void manifest_fetch_progress(void *, int received, int total)
{
    if (log_level >= 1)
        log_printf(received != total ? "." : ".\n");
    fflush(nullptr);
}

void file_download_dots(void *, int received, int total)
{
    if (!verbose_printing || log_level < 1)
        return;
    if (received != total) {
        log_printf(".");
        // Standard output only: flushing every stream would flush the file being downloaded
        // at each block, which defeats its write buffer and lets a full disk go unnoticed until
        // the whole body has arrived.
        fflush(stdout);
    } else {
        log_printf(".\n");
    }
}

void download_progress_to_window(void *user, double done, double expected)
{
    double percent = done * 100 / (expected > 0 ? expected : 1);
    static_cast<executable_updater_client *>(user)->set_download_progress(percent);
    int32_t now = current_second();
    if (now == last_progress_print)
        return;
    if (!verbose_printing && log_level >= 1)
        log_printf("%5.1f%% complete.\n", percent);
    last_progress_print = now;
}

void log_updater_message(void *, const char *text)
{
    if (log_level >= 1)
        log_printf("%s\n", text);
}

void print_banner(const char *host, const char *root_path, const char *list_name,
                  const char *manifest_path, const char *destination_dir,
                  const char *temporary_file)
{
    if (!verbose_printing || log_level <= 2)
        return;
    log_printf("Filesystem updater -------\n");
    log_printf("Server name:       %s\n", host);
    log_printf("Root path:         %s\n", root_path);
    log_printf("Remote file list:  %s\n", list_name);
    log_printf("Local manifest:    %s\n", manifest_path);
    log_printf("Destination path:  %s\n", destination_dir);
    log_printf("Temporary file:    %s\n", temporary_file);
}

// The records of `fetch` that the rule picks, appended to `selection` in manifest order.
void select_files(executable_updater_client *user, filesystem_updater &updater,
                  const http_fetch_remote_manifest_data &fetch, const char *destination_dir,
                  pointer_array *selection)
{
    int no_beta_seen = 1, no_ordinary_seen = 1;
    for (manifest_record *record = fetch.first_record(); record; record = record->link) {
        const char *name = record->name;
        if (!name) {
            print_updater_message("Error in run_executable_updater(), got null filename?");
            continue;
        }
        // Downloading it would overwrite the launcher's own file: as if it were not listed.
        if (launcher_file_name_is_reserved(name)) {
            print_file_message("Skipping file '", name,
                               "' - the launcher keeps a file of its own by that name.");
            continue;
        }
        int beta = strstr(name, "beta") != nullptr;
        fixed_string local_path(destination_dir);
        local_path.append('/');
        local_path.append(name);
        tavi_file_info info;
        bool on_disk = tavi_filename_get_file_info(local_path.c_str(), &info) &&
                       info.is_regular_file;
        if (on_disk && info.size != record->size) {
            verbose_file_message("File '", name, "' had different expected size, forcing update.");
            (void)pointer_array_append(selection, record);
        } else {
            if (!on_disk)
                verbose_file_message("No backing file for '", local_path.c_str(), "'.");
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
            } else {
                verbose_file_message("File '", name, "' up to date.");
            }
        }
        if (beta)
            no_beta_seen = 0;
        else
            no_ordinary_seen = 0;
    }
}

} // namespace

int run_executable_updater(executable_updater_client *user, const char *host, const char *root_path,
                           const char *list_name, const char *manifest_path,
                           const char *destination_dir, const char *temporary_file)
{
    print_banner(host, root_path, list_name, manifest_path, destination_dir, temporary_file);

    http_fetch_remote_manifest_data fetch;
    fetch.set_progress_callback(user, manifest_fetch_progress);
    fixed_string path;
    if (root_path && *root_path)
        path.append(root_path);
    path.append('/');
    path.append(list_name);
    int fetched = fetch.fetch(host, 80, 0, path.c_str());
    if (fetched < 0) {
        print_file_message("Error fetching update file '", list_name,
                           "' from remote server, aborting update.");
        return 0;
    }
    if (verbose_printing) {
        char text[80];
        snprintf(text, sizeof text, "Retrieved %d records from remote server.", fetched);
        print_updater_message(text);
    }

    filesystem_updater updater;
    updater.user = user;
    updater.file_progress_callback = file_download_dots;
    updater.progress_callback = download_progress_to_window;
    updater.message_callback = log_updater_message;
    updater.verbose = verbose_printing;
    updater.delay_ms = 0;
    if (!updater.set_destination_directory(destination_dir)) {
        print_file_message("Unable to set download target directory, to '", destination_dir,
                           "', aborting update.");
        return 0;
    }
    if (!updater.set_temporary_file(temporary_file)) {
        print_file_message("Unable to access temporary download file '", temporary_file,
                           "', aborting update.");
        return 0;
    }
    if (!updater.load_manifest(manifest_path))
        print_file_message("Unable to load local manifest file '", manifest_path,
                           "', creating new.");

    pointer_array selection;
    pointer_array_init(&selection);
    select_files(user, updater, fetch, destination_dir, &selection);
    if (selection.count == 0) {
        print_updater_message("Everything appears to be up to date already.");
    } else {
        char text[80];
        if (selection.count == 1)
            snprintf(text, sizeof text, "One file to update.");
        else
            snprintf(text, sizeof text, "%d files to update.", int(selection.count));
        print_updater_message(text);
        last_progress_print = current_second();
        (void)updater.update_files(host, root_path, &selection);
    }
    pointer_array_release(&selection);
    return 1;
}

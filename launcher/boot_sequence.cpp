// The boot sequence: list of installed images, crash-detection marker, exec with fall-back.
#include "launcher/boot_sequence.h"

#include "launcher/launcher_globals.h"
#include "launcher/player_messages.h"
#include "launcher/system_config.h"
#include "support/bounded_read.h"
#include "support/debug_log.h"
#include "support/files.h"
#include "support/fixed_string.h"
#include "support/line_reader.h"
#include "support/paths.h"
#include "support/pointer_heap.h"
#include "support/processes.h"
#include "support/safe_replace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

fenu_file_manifest current_manifest;
pointer_array executable_list;

namespace {

// The list starts empty on its inline slots.
struct executable_list_setup {
    executable_list_setup() { pointer_array_init(&executable_list); }
} const executable_list_ready;

// Greatest name first out of the heap.
int greater_name_first(const void *first, const void *second)
{
    return strcmp(static_cast<const char *>(second), static_cast<const char *>(first));
}

// The marker's first line, or empty when there is no marker or something else stands there.
void read_previous_image(fixed_string *previous)
{
    previous->clear();
    tavi_read_refusal refusal = TAVI_READ_FAILED;
    FILE *stream =
        tavi_open_bounded_read(bootname_path.c_str(), boot_marker_max_file_size, &refusal);
    if (!stream) {
        if (refusal == TAVI_READ_NOT_REGULAR || refusal == TAVI_READ_TOO_LARGE)
            log_at(1, "Crash detection marker '%s' %s, ignored.\n", bootname_path.c_str(),
                   tavi_read_refusal_text(refusal));
        return;
    }
    char line[boot_marker_buffer_size];
    line[0] = '\0';
    (void)fget_line(stream, line, sizeof line);
    fclose(stream);
    previous->append(line);
}

// Hands the marker's full path to the image about to be started, through its environment.
void export_marker_path()
{
    fixed_string full;
    if (bootname_path.c_str()[0] != '/') {
        char directory[4096];
        if (tavi_getcwd(directory, sizeof directory))
            full.assign(directory);
    }
    path_append(&full, bootname_path.c_str());
    if (setenv(boot_marker_environment_name, full.c_str(), 1) != 0)
        log_at(1, "Unable to pass the crash detection marker's path to the game: %s.\n",
               strerror(errno));
}

void log_no_executables()
{
    log_at(1, "\n");
    log_at(1, "Sorry, no executables found - cannot start game.\n");
    log_at(1, "This launcher will attempt to download one if you restart it.\n");
    log_at(1, "If this message continues to occur, please notify the game admin.\n");
    log_at(1, "\n");
}

} // namespace

void build_executable_list()
{
    pointer_array_release(&executable_list);
    pointer_array_init(&executable_list);

    current_manifest.clear();
    // Without the directory the names would resolve elsewhere.
    if (executables_dir.empty())
        return;
    if (current_manifest.load_file(manifest_path.c_str()) <= 0)
        return;
    if (current_manifest.remove_missing_files(executables_dir.c_str()) <= 0)
        return;

    pointer_heap heap;
    if (!pointer_heap_init(&heap, greater_name_first))
        return;
    bool beta = get_beta_test_enable() != 0;
    for (manifest_record *record = current_manifest.first_record(); record; record = record->link) {
        if (!record->name)
            continue;
        if (!beta && strstr(record->name, boot_beta_name_text))
            continue;
        (void)pointer_heap_push(&heap, record->name);
    }
    // Names come out in order, so a name listed twice comes out twice in a row: list it once.
    const char *last = nullptr;
    while (void *name = pointer_heap_pop(&heap)) {
        if (last && strcmp(last, static_cast<const char *>(name)) == 0)
            continue;
        if (pointer_array_append(&executable_list, name))
            last = static_cast<const char *>(name);
    }
    pointer_heap_release(&heap);
}

int write_crash_detect_file(const char *name)
{
    // Replaced, never written through: a link or a FIFO standing there is replaced itself.
    tavi_safe_replace save;
    if (!tavi_safe_replace_begin(&save, bootname_path.c_str())) {
        log_at(1, "write_crash_detect_file(), unable to open file '%s' for writing.\n",
               bootname_path.c_str());
        return 0;
    }
    if (fputs(name, save.stream) >= 0 && fputc('\n', save.stream) != EOF)
        return tavi_safe_replace_commit(&save);
    tavi_safe_replace_abort(&save);
    return 0;
}

int boot_sequence(boot_failure *first_failure)
{
    boot_failure unused;
    boot_failure &failure = first_failure ? *first_failure : unused;
    failure.name.clear();
    failure.error = 0;
    build_executable_list();

    fixed_string previous;
    read_previous_image(&previous);

    int count = executable_list.count;
    if (count == 0)
        log_no_executables();
    log_at(3, "Loaded %d entries from current manifest file '%s'.\n", count, manifest_path.c_str());
    for (int i = 0; i < count; i++)
        log_at(2, "Got executable filename '%s'.\n",
               static_cast<const char *>(executable_list.items[i]));

    for (int i = 0; i < count; i++) {
        const char *name = static_cast<const char *>(executable_list.items[i]);
        if (strcmp(name, previous.c_str()) == 0) {
            log_at(1, "Previous boot of image '%s' failed.\n", name);
            if (count != 1) {
                log_at(1, "Skipping, will try older images.\n");
                continue;
            }
            log_at(1, "No other images, retrying.\n");
        }
        fixed_string path(executables_dir.c_str());
        path_append(&path, name);
        // The exec makes its file executable first: never a file outside the directory.
        if (!tavi_path_is_within(path.c_str(), executables_dir.c_str())) {
            log_at(1, "Boot refused for filename '%s', it is a link leading outside '%s'.\n",
                   path.c_str(), executables_dir.c_str());
            log_at(1, "Trying next in line.\n");
            if (failure.name.empty()) {
                failure.name.assign(name);
                failure.error = start_refused_outside_folder;
            }
            continue;
        }
        (void)write_crash_detect_file(name);
        export_marker_path();
        log_at(3, "Trying executable '%s'.\n", path.c_str());
        char *const arguments[] = {const_cast<char *>(name), const_cast<char *>("-l"),
                                   const_cast<char *>(launcher_version_text()), nullptr};
        int error = tavi_boot_exec(path.c_str(), arguments);
        if (failure.name.empty()) {
            failure.name.assign(name);
            failure.error = error;
        }
        log_at(1, "Boot exec for filename '%s' failed.\n", path.c_str());
        log_at(1, "Trying next in line.\n");
    }

    log_at(1, "Sorry, no valid executables found - cannot start game.\n");
    log_at(1, "If this message continues to occur, please notify the game admin.\n");
    return count;
}

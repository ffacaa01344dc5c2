// The launcher's own settings file "launcher.cfg": loading at start-up and saving on change.
#include "launcher/system_config.h"

#include "support/bounded_read.h"
#include "support/c_string.h"
#include "support/config_directory.h"
#include "support/debug_log.h"
#include "support/fixed_string.h"
#include "support/line_reader.h"
#include "support/paths.h"
#include "support/safe_replace.h"
#include "support/string_util.h"
#include "xml/xml_reader.h"
#include "xml/xml_writer.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *built_in_version = "1.096-g64-rc4";
// Buffers for the declaration line, tag names and the version text.
constexpr int config_line_size = 1000;
// Buffer for the flag's decimal text.
constexpr int flag_text_size = 100;

// Read by the updater thread while the GUI thread may switch it.
std::atomic<int> beta_test_enable{0};
// The optional download limit, and whether the file held the element (it is then written back).
std::atomic<int> download_limit_kib{0};
std::atomic<bool> download_limit_present{false};
char *loaded_version = nullptr;

// <config directory>/launcher.cfg into `path`; 0 when there is no configuration directory.
int build_config_path(fixed_string &path)
{
    const char *directory = tavi_client_get_config_directory();
    if (!directory)
        return 0;
    path.assign(directory);
    path_append(&path, system_config_file_name);
    return 1;
}

void read_config_contents(tavi_xml_reader &reader)
{
    char tag[config_line_size];
    while (reader.read_tag(tag, sizeof tag)) {
        if (first_word_equal(tag, "launcher_version")) {
            char version[config_line_size];
            version[0] = '\0';
            // Whatever was read is kept: a damaged version then simply fails to match.
            (void)reader.read_data(version, sizeof version);
            tavi_free_and_clear(&loaded_version);
            loaded_version = tavi_strdup(version);
        } else if (first_word_equal(tag, "download_limit_kib")) {
            int value = 0;
            download_limit_present.store(true, std::memory_order_relaxed);
            if (!reader.read_data(&value) || value < 0 || value > download_limit_kib_max) {
                log_at(1,
                       "Warning: download_limit_kib in the launcher's settings is not a number "
                       "from 0 to %d; downloads are not limited.\n",
                       download_limit_kib_max);
                value = 0;
            }
            download_limit_kib.store(value, std::memory_order_relaxed);
        } else if (first_word_equal(tag, "beta_test_enable")) {
            int value = beta_test_enable.load(std::memory_order_relaxed);
            if (reader.read_data(&value))
                beta_test_enable.store(value, std::memory_order_relaxed);
        } else {
            reader.skip_data();
        }
    }
}

void read_config_file(FILE *file)
{
    char line[config_line_size];
    line[0] = '\0';
    (void)fget_line(file, line, sizeof line);
    tavi_xml_file_reader reader(file);
    if (!reader.check_xml_header_string(line)) {
        log_at(1, "Warning in load_system_config_file() - bad XML header, bailing.\n");
        return;
    }
    char tag[config_line_size];
    while (reader.read_tag(tag, sizeof tag)) {
        if (first_word_equal(tag, "launcher_config")) {
            read_config_contents(reader);
        } else {
            log_at(1, "load_system_config_file() got unknown tag '%s'\n", tag);
            reader.skip_data();
        }
    }
}

// Writes the whole file through `writer`; 0 when a write failed.
int write_config(tavi_xml_file_writer &writer, const char *path)
{
    if (writer.write_header() <= 0)
        return 0;
    log_at(3, "Saving system config to file '%s'.\n", path);
    char flag[flag_text_size];
    snprintf(flag, sizeof flag, "%d", beta_test_enable.load(std::memory_order_relaxed));
    writer.write_tag("launcher_config", 1, nullptr);
    writer.write_tag("launcher_version", 0, nullptr);
    writer.write_string(built_in_version);
    writer.end_tag(nullptr, 0);
    writer.write_tag("beta_test_enable", 0, nullptr);
    writer.write_string(flag);
    writer.end_tag(nullptr, 0);
    if (download_limit_present.load(std::memory_order_relaxed)) {
        snprintf(flag, sizeof flag, "%d", download_limit_kib.load(std::memory_order_relaxed));
        writer.write_tag("download_limit_kib", 0, nullptr);
        writer.write_string(flag);
        writer.end_tag(nullptr, 0);
    }
    writer.end_tag(nullptr, 1);
    writer.write_newline();
    return !writer.write_failed();
}

} // namespace

void load_system_config_file()
{
    fixed_string path;
    if (!build_config_path(path)) {
        log_at(1, "Unable to load system config - no config file directory.\n");
        return;
    }
    log_at(3, "load_system_config_file() - using core config file name '%s'.\n", path.c_str());
    // A FIFO, a device or an outsized file in its place is a damaged file: it is replaced.
    tavi_read_refusal refusal = TAVI_READ_FAILED;
    FILE *file = tavi_open_bounded_read(path.c_str(), system_config_max_file_size, &refusal);
    if (!file) {
        if (refusal == TAVI_READ_NOT_REGULAR || refusal == TAVI_READ_TOO_LARGE)
            log_at(1, "Unable to load system config - config file '%s' %s.\n", path.c_str(),
                   tavi_read_refusal_text(refusal));
        else
            log_at(1, "Unable to load system config - cannot open config file '%s'.\n",
                   path.c_str());
    } else {
        read_config_file(file);
        fclose(file);
    }
    if (loaded_version && strcmp(loaded_version, built_in_version) == 0)
        return;
    (void)save_system_config_file();
}

int save_system_config_file()
{
    fixed_string path;
    if (!build_config_path(path)) {
        log_at(1, "Unable to save system config - no config file directory.\n");
        return 0;
    }
    // The new settings replace the old file only once complete and on disk, so a full disk or a
    // crash never leaves a damaged settings file. A settings file that is a link to a file of the
    // user's stays one: that file is what gets replaced.
    tavi_safe_replace save;
    if (!tavi_safe_replace_begin(&save, path.c_str(), TAVI_REPLACE_KEEP_LINK)) {
        log_at(1, "Unable to save system config - cannot open config file '%s'.\n", path.c_str());
        return 0;
    }
    int written;
    {
        tavi_xml_file_writer writer(save.stream);
        written = write_config(writer, path.c_str());
    }
    if (written)
        written = tavi_safe_replace_commit(&save);
    else
        tavi_safe_replace_abort(&save);
    fflush(nullptr);
    if (!written) {
        log_at(1,
               "Error in save_system_config_file(), unable to write to system config file "
               "'%s'.\n",
               path.c_str());
        return 0;
    }
    return 1;
}

void set_beta_test_enable(int value)
{
    if (beta_test_enable.exchange(value, std::memory_order_relaxed) != value)
        (void)save_system_config_file();
}

int get_beta_test_enable() { return beta_test_enable.load(std::memory_order_relaxed); }

int get_download_limit_kib() { return download_limit_kib.load(std::memory_order_relaxed); }

const char *launcher_version_text() { return built_in_version; }

const char *loaded_launcher_version_text() { return loaded_version; }

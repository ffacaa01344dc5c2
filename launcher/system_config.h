// The launcher's own settings file "launcher.cfg": the launcher version and the beta-test flag.
#pragma once

// Name of the file inside the configuration directory.
constexpr const char *system_config_file_name = "launcher.cfg";
// A larger file is not read: the launcher writes about 150 bytes.
constexpr long system_config_max_file_size = 64 * 1024;

// Loads "launcher.cfg" from the configuration directory into the process-wide settings, then
// saves the file unless it held this launcher's version (so a missing, damaged or foreign file is
// replaced by one holding the values in memory). Anything but a regular file of at most
// system_config_max_file_size bytes (a FIFO, a device, a link to one) counts as damaged: it is
// logged, never read from, and replaced. With no configuration directory it only logs.
// Call once at start-up, on the GUI thread.
void load_system_config_file();

// Writes the settings to "launcher.cfg" through tavi_safe_replace ("launcher.cfg.tmp", every
// write checked, flushed to disk, renamed over the old file, which keeps its permissions). A
// "launcher.cfg" that is a link to a regular file of the user's, in a directory only the user
// can change, stays a link and that file is replaced; any other link is replaced itself.
// Returns 1 when the new file is in place; 0 on failure, which is logged and leaves the old file
// as it was and no temporary file.
int save_system_config_file();

// Stores the beta-test flag; saves the file when the value differs from the stored one.
void set_beta_test_enable(int value);

// The beta-test flag (non-zero means on). Safe to call from the updater thread.
int get_beta_test_enable();

// The download limit of "<download_limit_kib>N</download_limit_kib>" in KiB per second; 0 (the
// element absent, 0, or not a number from 0 to download_limit_kib_max) for none. A file that
// holds the element keeps it, with the value read, when the launcher saves it; a file without
// it is written without it. Safe to call from the updater thread.
int get_download_limit_kib();
// The largest limit taken: above it a limit would not limit anything.
constexpr int download_limit_kib_max = 1024 * 1024;

// This launcher's version, "1.096-g64-rc4".
const char *launcher_version_text();

// The version text read from the file by the last load, or null when none was read.
const char *loaded_launcher_version_text();

// The files the launcher keeps for itself in its executables directory, beside the client's.
#pragma once

// The folder below the configuration directory that holds the client's files and these.
constexpr const char *executables_folder_name = "executables";

// Their names, relative to the executables directory.
constexpr const char *local_manifest_name = "update_manifest.lst";
constexpr const char *local_manifest_temporary_name = "update_manifest.lst.tmp"; // its save's
constexpr const char *updater_lock_name = "lock.tmp";
constexpr const char *download_file_name = "download.tmp"; // the download in progress
// Beside a part of the download a run left: how the next run may continue it, and its save's.
constexpr const char *download_record_name = "download.tmp.record";
constexpr const char *download_record_temporary_name = "download.tmp.record.tmp";

// All of the above, null-terminated.
extern const char *const launcher_own_files[];

// Appended to the download's name for the record kept beside a part: download_record_name.
constexpr const char *download_record_suffix = ".record";

// 1 when a client file of this name (relative to the executables directory, as a manifest
// names it) would be one of the launcher's own files or lie below one: its first component,
// after any leading "/" and "./", is one of launcher_own_files. 0 otherwise, and for null.
int launcher_file_name_is_reserved(const char *name);

// 1 when the first component of `name` (after any leading "/" and "./") is exactly `top`, so
// that `name` is `top` or lies below it. 0 otherwise, and when either is null.
int name_starts_with_component(const char *name, const char *top);

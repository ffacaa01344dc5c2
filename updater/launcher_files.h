// The files the launcher keeps for itself in its executables directory, beside the client's.
#pragma once

// Their names, relative to the executables directory: the local manifest, the temporary file its
// save writes first, the updater's lock file, the download in progress, the record that lets a
// later run continue it and that record's save file. Null-terminated.
extern const char *const launcher_own_files[];

// Appended to the download's name for the record kept beside a part ("download.tmp.record").
constexpr const char *download_record_suffix = ".record";

// 1 when a client file of this name (relative to the executables directory, as a manifest
// names it) would be one of the launcher's own files or lie below one: its first component,
// after any leading "/" and "./", is one of launcher_own_files. 0 otherwise, and for null.
int launcher_file_name_is_reserved(const char *name);

// 1 when the first component of `name` (after any leading "/" and "./") is exactly `top`, so
// that `name` is `top` or lies below it. 0 otherwise, and when either is null.
int name_starts_with_component(const char *name, const char *top);

// Writing into the site: folders, files placed by hard link or copy, and files replaced whole.
//
// Every file reaches its final name by rename() from a temporary name beside it, so that a web
// server serving the folder meanwhile sends either the old file or the new one, never a part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

// The system calls that writing goes through, so that tests can make one fail on cue.
struct site_system_calls {
    int (*linkat)(int, const char *, int, const char *, int);
    ssize_t (*write)(int, const void *, size_t);
    int (*rename)(const char *, const char *);
    int (*fsync)(int);
    int (*unlinkat)(int, const char *, int); // removing leftover temporary files
};
// The table in use; starts as the real calls.
extern site_system_calls site_calls;

// Permission bits of the folders made and of copied files (plus execute bits for executables).
constexpr mode_t site_folder_mode = 0755;
constexpr mode_t site_file_mode = 0644;
// How many temporary names are tried before giving up.
constexpr int site_temporary_attempts = 100;

// Which file, in which state: what the digest was taken of, compared again when it is placed.
struct file_identity {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t size = 0;
    int64_t modified_ns = 0; // modification time in nanoseconds
};
// The identity fstat or stat gave.
file_identity identity_of(const struct stat &st);
bool same_identity(const file_identity &a, const file_identity &b);

// How place_file put a file into the site.
enum class placed_as { linked, copied, unchanged };

// What went wrong, for the message: a clause naming the step and the paths it concerned
// ("cannot rename A to B"), and the system call's errno, or 0 when no call failed.
struct site_error {
    int error = 0;
    std::string what;
};

// Creates `path` and any missing folders above it, mode site_folder_mode whatever the umask. 1
// when it is a folder afterwards; 0 otherwise (*error says why), the folders made so far left
// in place.
[[nodiscard]] int make_folders(const std::string &path, site_error *error);

// Puts the file `source` at `target` (whose folder exists): as a hard link to it when the file
// system allows, else as a copy (mode site_file_mode, or 0755 when the source is executable by
// its owner), flushed to disk. When `target` already is that very file, nothing changes. The
// file must still be the one that was digested: the same `digested` identity and, for a copy,
// the same SHA-256 `hash` of what was copied, else the placement fails. 1 on success with *how
// set; 0 on failure with *error set, `target` as it was and no temporary file left.
[[nodiscard]] int place_file(const std::string &source, const std::string &target,
                             const file_identity &digested, const char *hash, placed_as *how,
                             site_error *error);

// A temporary name in `folder` (is_site_temporary_name), different for each `attempt`.
std::string temporary_name(const std::string &folder, int attempt);

// True when `name` (one path component) has the form of the temporary names files are written
// under before their rename: ".publish-" digits "-" digits ".tmp".
bool is_site_temporary_name(const char *name);

// Removes the regular files whose names are temporary names (is_site_temporary_name) from the
// folder `path` and every folder below it: what a run stopped half way left behind. Symlinks
// are neither followed nor removed; nothing else is touched. Only for a caller that holds the
// lock on `path`, so that no run is still writing them. Returns how many were removed; -1 when
// a folder could not be read or a file not removed, *error naming the first such, the others
// removed all the same.
[[nodiscard]] int remove_leftover_temporaries(const std::string &path, site_error *error);

// Flushes the folder `path` itself (its entries) to disk. 1 or 0 with *error set.
[[nodiscard]] int sync_folder(const std::string &path, site_error *error);

// Replaces `target` (whose folder exists) with `length` bytes of `data`, mode site_file_mode,
// flushed to disk before the rename and the folder flushed after it. 1 on success; 0 with
// *error set, `target` as it was and no temporary file left.
[[nodiscard]] int replace_file(const std::string &target, const void *data, size_t length,
                               site_error *error);

// Replacing a file so that readers, crashes and power cuts only ever meet the old or the new one.
//
// A save writes the new content to a temporary file beside the destination, "<name>.tmp", flushes
// it to disk, renames it over the destination and flushes the directory. The temporary name is
// fixed, so an interrupted save leaves at most one such file, which the next save of the same
// destination clears away. Savers of one destination (other processes, other threads) take turns:
// each holds an exclusive lock on the temporary file from its creation to its rename.
//
// Nothing here reports: the caller knows what the file is and says so. Failures set errno.
#pragma once

#include <cstdio>

// Appended to the destination's name for the temporary file.
constexpr const char *tavi_safe_replace_suffix = ".tmp";
// How long a save waits for another saver of the same destination to finish.
constexpr int tavi_safe_replace_wait_ms = 2000;
// Room for one file name and its terminator; the temporary file's name must fit as well.
constexpr int tavi_safe_replace_name_size = 256;

enum tavi_safe_replace_flag : unsigned {
    // A destination that is a symbolic link to a regular file of this user, in a directory that
    // only this user can change, stays a link: that file is replaced instead (with its own
    // temporary file beside it). Any other link is replaced itself. Without the flag a link is
    // always replaced itself; nothing is ever written through it.
    TAVI_REPLACE_KEEP_LINK = 1,
};

// One save in progress. Fill it with tavi_safe_replace_begin(); end it with commit or abort.
struct tavi_safe_replace {
    FILE *stream = nullptr; // the temporary file, open for writing while the save is in progress

    // The rest belongs to the functions below.
    int directory = -1;                               // the directory both names live in
    int descriptor = -1;                              // stream's descriptor, which holds the lock
    char name[tavi_safe_replace_name_size] = {};      // the destination, in `directory`
    char temporary[tavi_safe_replace_name_size] = {}; // the temporary file, in `directory`
};

// ---- save through a temporary file ------------------------------------------------------

// Starts a save of `path`: creates the temporary file beside it (a leftover of an interrupted
// save, or anything else by that name but a directory, is removed first; a save in progress
// elsewhere is waited for up to tavi_safe_replace_wait_ms), locked and empty, with the
// permissions of the regular file it will replace, else 0666 less the umask. Returns 1 with
// `save->stream` open for writing; 0 with errno set (EWOULDBLOCK when another saver held on
// too long), nothing created and `save` empty.
[[nodiscard]] int tavi_safe_replace_begin(tavi_safe_replace *save, const char *path,
                                          unsigned flags = 0);

// Ends a save: flushes the stream, checks it for write errors, flushes the file to disk, renames
// it over the destination and flushes the directory (a failure of that last step, after which
// the new file is in place, is not counted). Returns 1 when the new file is in place; 0 with
// errno set, the temporary file removed and the destination as it was. `save` is empty after.
[[nodiscard]] int tavi_safe_replace_commit(tavi_safe_replace *save);

// Abandons a save: removes the temporary file and closes it. `save` is empty after; an empty
// `save` is left alone.
void tavi_safe_replace_abort(tavi_safe_replace *save);

// ---- replace with a file already written ------------------------------------------------

// Makes the finished regular file `temporary` the new `destination`: flushes it to disk, renames
// it over `destination` (a link there is replaced itself, never followed) and flushes the
// destination's directory. The old file stays whole and in place until the rename. Both must lie
// on one file system. Returns 1 when the new file is in place; 0 with errno set, `temporary`
// left where it was and `destination` as it was.
[[nodiscard]] int tavi_safe_replace_file(const char *temporary, const char *destination);

// ---- fault injection --------------------------------------------------------------------

// The calls whose failures tests cannot bring about for real; tests swap them and put them back.
struct tavi_safe_replace_calls {
    int (*fsync)(int descriptor);
    int (*renameat)(int from_directory, const char *from, int to_directory, const char *to);
};
extern tavi_safe_replace_calls tavi_safe_replace_system;

// Opening the program's own files for reading: regular files only, never blocking, within a bound.
//
// A FIFO, a device, a socket or a directory in place of one of the program's files (or a link to
// one) is refused before anything is read from it, and so is a file larger than the caller's
// bound; the stream handed out ends at the bound even when the file grows while it is read.
// Links to regular files are followed: reading through them changes nothing.
#pragma once

#include <cstdint>
#include <cstdio>

// Why a file was not opened: one of these, with a text for messages.
#define TAVI_READ_REFUSALS(X)                         \
    X(TAVI_READ_OPENED, "was opened")                 \
    X(TAVI_READ_MISSING, "does not exist")            \
    X(TAVI_READ_NOT_REGULAR, "is not a regular file") \
    X(TAVI_READ_TOO_LARGE, "is too large")            \
    X(TAVI_READ_FAILED, "cannot be read")

enum tavi_read_refusal : int {
#define TAVI_READ_REFUSAL_ENUM(name, text) name,
    TAVI_READ_REFUSALS(TAVI_READ_REFUSAL_ENUM)
#undef TAVI_READ_REFUSAL_ENUM
};

// Opens the regular file `path` (links followed) for reading without ever waiting on it, as a
// stream that yields at most `max_bytes` bytes; close it with fclose(). Returns null, with the
// reason in *refusal when that is given: missing, not a regular file, larger than `max_bytes`,
// or failed (no permission, out of memory, a null path). On success *refusal is
// TAVI_READ_OPENED. Nothing is reported.
[[nodiscard]] FILE *tavi_open_bounded_read(const char *path, int64_t max_bytes,
                                           tavi_read_refusal *refusal = nullptr);

// The refusal as words that follow a file name in a message, e.g. "is not a regular file".
const char *tavi_read_refusal_text(tavi_read_refusal refusal);

// Why a patch or a compressed file was refused: one code per reason, each with the words a log
// line uses for it.
#pragma once

#include <cstddef>

// Each row: the code, and the words that follow "the patch" or "the compressed file".
#define DELTA_FAILURES(X)                                                               \
    X(DELTA_NO_FAILURE, "was accepted")                                                 \
    X(DELTA_MISUSE, "was handled out of order (a program error)")                       \
    X(DELTA_NO_MEMORY, "could not be handled: out of memory")                           \
    X(DELTA_BASE_UNREADABLE, "could not be applied: the installed file cannot be read") \
    X(DELTA_NOT_A_PATCH, "is not a patch of this program's kind")                       \
    X(DELTA_UNKNOWN_VERSION, "has a format version this program does not know")         \
    X(DELTA_BAD_HEADER, "has a damaged header")                                         \
    X(DELTA_TOO_LARGE, "names a file larger than this program handles")                 \
    X(DELTA_WRONG_BASE, "was made from another version of the installed file")          \
    X(DELTA_NOT_ZSTD, "is not zstd data with a content checksum")                       \
    X(DELTA_WINDOW_TOO_LARGE, "asks for more memory than allowed")                      \
    X(DELTA_DAMAGED, "is damaged")                                                      \
    X(DELTA_OUT_OF_BOUNDS, "points outside the installed file or past the new size")    \
    X(DELTA_TRUNCATED, "ends early")                                                    \
    X(DELTA_TRAILING_DATA, "has data after its end")                                    \
    X(DELTA_WRONG_SIZE, "gives a file of the wrong size")                               \
    X(DELTA_WRONG_HASH, "gives a file whose SHA-256 is not the expected one")           \
    X(DELTA_WRITE_FAILED, "could not be written out")

enum delta_failure : int {
#define DELTA_FAILURE_ENUM(name, text) name,
    DELTA_FAILURES(DELTA_FAILURE_ENUM)
#undef DELTA_FAILURE_ENUM
};

// The words for `failure`, e.g. "ends early"; "is damaged" for a value outside the table.
const char *delta_failure_text(delta_failure failure);

// Why zstd refused a frame, from the error result of one of its calls: a window over the limit,
// out of memory, or damaged data (every other error).
delta_failure delta_failure_of_zstd(size_t zstd_result);

// SHA-256 of whole files.
#include "updater/file_digest.h"

#include <cerrno>
#include <cstdlib>
#include <unistd.h>

int digest_file(int descriptor, char hex[sha256_hex_length + 1], int64_t *bytes)
{
    sha256_digest digest;
    char *block = static_cast<char *>(malloc(digest_read_block));
    if (!block || !digest.ready()) {
        free(block);
        // Zeroing errno is how a caller tells a failed allocation or digest setup from a read
        // failure, which keeps the read's errno.
        errno = 0;
        return 0;
    }
    int64_t total = 0;
    int ok = 1;
    for (;;) {
        ssize_t got = read(descriptor, block, digest_read_block);
        // A read interrupted by a signal is retried, not taken as a failure.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ok = 0;
            break;
        }
        if (got == 0)
            break;
        if (!digest.update(block, size_t(got))) {
            errno = 0;
            ok = 0;
            break;
        }
        total += got;
    }
    free(block);
    if (ok && !digest.finish(hex)) {
        errno = 0;
        ok = 0;
    }
    // *bytes is set only on success, so a failed call leaves it untouched.
    if (ok)
        *bytes = total;
    return ok;
}

// Regular files only, opened without blocking, read through a stream that stops at a bound.
#include "support/bounded_read.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct bounded_source {
    int descriptor;
    int64_t left; // bytes the stream may still yield
};

ssize_t read_bounded(void *cookie, char *buffer, size_t size)
{
    bounded_source *source = static_cast<bounded_source *>(cookie);
    if (source->left <= 0)
        return 0;
    if (int64_t(size) > source->left)
        size = size_t(source->left);
    ssize_t got;
    do
        got = read(source->descriptor, buffer, size);
    while (got < 0 && errno == EINTR);
    if (got > 0)
        source->left -= got;
    return got;
}

int close_bounded(void *cookie)
{
    bounded_source *source = static_cast<bounded_source *>(cookie);
    int result = close(source->descriptor);
    free(source);
    return result;
}

tavi_read_refusal refuse(tavi_read_refusal why, tavi_read_refusal *refusal)
{
    if (refusal)
        *refusal = why;
    return why;
}

} // namespace

FILE *tavi_open_bounded_read(const char *path, int64_t max_bytes, tavi_read_refusal *refusal)
{
    if (!path) {
        refuse(TAVI_READ_FAILED, refusal);
        return nullptr;
    }
    // Looked at before opening: opening some devices already does something.
    struct stat named;
    if (stat(path, &named) != 0) {
        refuse(errno == ENOENT || errno == ENOTDIR ? TAVI_READ_MISSING : TAVI_READ_FAILED, refusal);
        return nullptr;
    }
    if (!S_ISREG(named.st_mode)) {
        refuse(TAVI_READ_NOT_REGULAR, refusal);
        return nullptr;
    }
    if (named.st_size > max_bytes) {
        refuse(TAVI_READ_TOO_LARGE, refusal);
        return nullptr;
    }
    // Non-blocking, in case something else has taken the name meanwhile; checked again below.
    int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0) {
        refuse(errno == ENOENT ? TAVI_READ_MISSING : TAVI_READ_FAILED, refusal);
        return nullptr;
    }
    struct stat opened;
    tavi_read_refusal why = TAVI_READ_OPENED;
    if (fstat(descriptor, &opened) != 0)
        why = TAVI_READ_FAILED;
    else if (!S_ISREG(opened.st_mode))
        why = TAVI_READ_NOT_REGULAR;
    else if (opened.st_size > max_bytes)
        why = TAVI_READ_TOO_LARGE;
    bounded_source *source =
        why == TAVI_READ_OPENED ? static_cast<bounded_source *>(malloc(sizeof *source)) : nullptr;
    FILE *stream = nullptr;
    if (source) {
        *source = {descriptor, max_bytes};
        cookie_io_functions_t functions = {read_bounded, nullptr, nullptr, close_bounded};
        stream = fopencookie(source, "r", functions);
        if (!stream)
            free(source);
    }
    if (!stream) {
        close(descriptor);
        refuse(why == TAVI_READ_OPENED ? TAVI_READ_FAILED : why, refusal);
        return nullptr;
    }
    refuse(TAVI_READ_OPENED, refusal);
    return stream;
}

const char *tavi_read_refusal_text(tavi_read_refusal refusal)
{
    static const char *const texts[] = {
#define TAVI_READ_REFUSAL_TEXT(name, text) text,
        TAVI_READ_REFUSALS(TAVI_READ_REFUSAL_TEXT)
#undef TAVI_READ_REFUSAL_TEXT
    };
    unsigned index = unsigned(refusal);
    return index < sizeof texts / sizeof texts[0] ? texts[index] : "cannot be read";
}

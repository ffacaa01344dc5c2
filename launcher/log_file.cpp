// Moving a log that has grown too large aside.
#include "launcher/log_file.h"

#include <cstdio>
#include <sys/stat.h>

int64_t move_large_log_aside(const char *path, const char *old_path, int64_t limit)
{
    struct stat st;
    if (!path || !old_path || lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= limit)
        return 0;
    // A rename replaces whatever stands at old_path as an entry, never writing through a link.
    if (rename(path, old_path) != 0)
        return -1;
    return int64_t(st.st_size);
}

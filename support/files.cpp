// File queries and the exclusive lock file, over POSIX.
#include "support/files.h"

#include "support/debug_log.h"
#include "support/fixed_string.h"
#include "support/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

int tavi_try_lock_file(const char *path, int *held_elsewhere)
{
    if (held_elsewhere)
        *held_elsewhere = 0;
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    // Close-on-exec: record locks survive execve while their descriptor stays open, so without
    // it the client that the launcher becomes would hold the updater lock for its whole life.
    // Never created or opened through a link, and never anything but a regular file.
    int descriptor =
        open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (descriptor < 0)
        return -1;
    struct stat st;
    if (fstat(descriptor, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(descriptor);
        errno = EISDIR;
        return -1;
    }
    if (lockf(descriptor, F_TLOCK, 0) != 0) {
        int error = errno;
        if (held_elsewhere)
            *held_elsewhere = error == EACCES || error == EAGAIN;
        close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

int tavi_unlock_file(int descriptor)
{
    if (descriptor < 0)
        return 0;
    // The lock covers the whole file from its start, so unlock from the start as well.
    int released = lseek(descriptor, 0, SEEK_SET) == 0 && lockf(descriptor, F_ULOCK, 0) == 0;
    close(descriptor);
    return released;
}

int tavi_file_exists(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0;
}

int tavi_is_directory(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int tavi_is_regular_file(const char *path)
{
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

int tavi_path_is_within(const char *path, const char *directory)
{
    if (!path || !directory)
        return 0;
    char *resolved = realpath(path, nullptr);
    char *base = realpath(directory, nullptr);
    int within = resolved && base && path_lies_inside(resolved, base, PATH_BELOW_ONLY);
    free(resolved);
    free(base);
    return within;
}

int tavi_folder_of_path_is_within(const char *path, const char *directory, bool made_yet)
{
    if (!path || !directory)
        return 0;
    // The folder, or with `made_yet` false the deepest part of it that exists. The walk up ends
    // at "/" or "." (their parents are themselves).
    path_text folder = path_parent(path, strlen(path));
    char *resolved = nullptr;
    for (;;) {
        fixed_string text;
        text.append(folder.text, int32_t(folder.length));
        resolved = realpath(text.c_str(), nullptr);
        if (resolved || made_yet || (errno != ENOENT && errno != ENOTDIR))
            break;
        path_text up = path_parent(folder.text, folder.length);
        if (up.text == folder.text && up.length == folder.length)
            break;
        folder = up;
    }
    char *base = realpath(*directory ? directory : ".", nullptr);
    int within = resolved && base && path_lies_inside(resolved, base, PATH_INSIDE_OR_SAME);
    free(resolved);
    free(base);
    return within;
}

int tavi_filename_get_file_info(const char *path, tavi_file_info *info)
{
    if (!info) {
        report_error("Error in tavi_filename_get_file_info(), NULL dest.", REPORT_MISUSE);
        return 0;
    }
    struct stat st;
    if (!path || stat(path, &st) != 0)
        return 0;
    info->size = int64_t(st.st_size);
    info->modification_time = int64_t(st.st_mtime);
    info->is_regular_file = S_ISREG(st.st_mode) ? 1 : 0;
    info->is_directory = S_ISDIR(st.st_mode) ? 1 : 0;
    return 1;
}

char *tavi_getcwd(char *buffer, size_t size) { return getcwd(buffer, size); }

// A null path fails with EFAULT, as the system call itself would for a bad address.
int tavi_chdir(const char *path)
{
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    return chdir(path);
}

int tavi_unlink(const char *path)
{
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    return unlink(path);
}

int64_t tavi_free_bytes(const char *path)
{
    struct statvfs st;
    if (!path || statvfs(path, &st) != 0)
        return -1;
    return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

// Crash-safe replacement of a file through a locked temporary file and a rename.
#include "support/safe_replace.h"

#include "support/monotonic_clock.h"
#include "support/paths.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

tavi_safe_replace_calls tavi_safe_replace_system = {::fsync, ::renameat};

namespace {

constexpr int retry_pause_ms = 5;
// Every pass of the loop either waits or changes what lies at the temporary name; this bounds
// a loop that never gets to wait (names appearing and vanishing under it).
constexpr int max_attempts = 2000;

void pause_briefly()
{
    struct timespec pause = {0, retry_pause_ms * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

void close_keeping_errno(int descriptor)
{
    int error = errno;
    close(descriptor);
    errno = error;
}

bool copy_name(char (&to)[tavi_safe_replace_name_size], const char *from, size_t length)
{
    if (length == 0 || length >= sizeof to) {
        errno = length ? ENAMETOOLONG : EISDIR;
        return false;
    }
    memcpy(to, from, length);
    to[length] = '\0';
    return true;
}

// Opens the directory part of `path` and copies the last component to `name`. -1 on failure.
int open_parent(const char *path, char (&name)[tavi_safe_replace_name_size])
{
    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    if (!copy_name(name, base, strlen(base)))
        return -1;
    char directory[PATH_MAX];
    path_text parent = path_parent(path, strlen(path));
    if (parent.length >= sizeof directory) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(directory, parent.text, parent.length);
    directory[parent.length] = '\0';
    return open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// When `save` names a link that may be kept, points `save` at the regular file it leads to.
void follow_kept_link(tavi_safe_replace *save, const char *path)
{
    struct stat link;
    if (fstatat(save->directory, save->name, &link, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISLNK(link.st_mode))
        return;
    char real[PATH_MAX];
    struct stat target;
    if (!realpath(path, real) || stat(real, &target) != 0 || !S_ISREG(target.st_mode) ||
        target.st_uid != geteuid())
        return;
    char name[tavi_safe_replace_name_size];
    int directory = open_parent(real, name);
    if (directory < 0)
        return;
    // Only this user may change the directory: nobody else can swap the file for something
    // else between the checks and the rename.
    struct stat held, found;
    if (fstat(directory, &held) == 0 && held.st_uid == geteuid() && !(held.st_mode & 022) &&
        fstatat(directory, name, &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(found.st_mode) &&
        same_file(found, target)) {
        close(save->directory);
        save->directory = directory;
        memcpy(save->name, name, sizeof name);
        return;
    }
    close(directory);
}

enum class attempt { done, again, wait, fail };

// Clears what lies at the temporary name when it is not a save in progress. Another saver's
// file is recognised by its lock.
attempt clear_leftover(const tavi_safe_replace *save)
{
    struct stat found;
    if (fstatat(save->directory, save->temporary, &found, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? attempt::again : attempt::fail;
    if (!S_ISREG(found.st_mode))
        return unlinkat(save->directory, save->temporary, 0) == 0 || errno == ENOENT
                   ? attempt::again
                   : attempt::fail;
    int descriptor = openat(save->directory, save->temporary,
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
        return errno == ENOENT || errno == ELOOP ? attempt::again : attempt::fail;
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        attempt result = errno == EWOULDBLOCK ? attempt::wait : attempt::fail;
        close_keeping_errno(descriptor);
        return result;
    }
    // Unlocked: a leftover, unless a saver renamed it into place before we got here.
    struct stat held;
    attempt result = attempt::again;
    if (fstat(descriptor, &held) == 0 &&
        fstatat(save->directory, save->temporary, &found, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(held, found) && unlinkat(save->directory, save->temporary, 0) != 0 &&
        errno != ENOENT)
        result = attempt::fail;
    close_keeping_errno(descriptor);
    return result;
}

// Creates the temporary file and locks it. done with save->descriptor set.
attempt create_temporary(tavi_safe_replace *save)
{
    int descriptor = openat(save->directory, save->temporary,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (descriptor < 0)
        return errno == EEXIST ? clear_leftover(save) : attempt::fail;
    // Between the creation and the lock another saver may have taken the new file for a
    // leftover: then it is gone from the name, or locked by that saver.
    struct stat held, found;
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0 || fstat(descriptor, &held) != 0 ||
        fstatat(save->directory, save->temporary, &found, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(held, found)) {
        close(descriptor);
        return attempt::again;
    }
    save->descriptor = descriptor;
    return attempt::done;
}

void clear(tavi_safe_replace *save)
{
    if (save->directory >= 0)
        close_keeping_errno(save->directory);
    *save = tavi_safe_replace();
}

// Flushes a directory after a rename; the new file is in place whatever the result.
void sync_directory(int directory) { (void)tavi_safe_replace_system.fsync(directory); }

} // namespace

int tavi_safe_replace_begin(tavi_safe_replace *save, const char *path, unsigned flags)
{
    if (!save) {
        errno = EINVAL;
        return 0;
    }
    *save = tavi_safe_replace();
    if (!path) {
        errno = EINVAL;
        return 0;
    }
    save->directory = open_parent(path, save->name);
    if (save->directory < 0) {
        clear(save);
        return 0;
    }
    if (flags & TAVI_REPLACE_KEEP_LINK)
        follow_kept_link(save, path);
    size_t length = strlen(save->name);
    size_t suffix = strlen(tavi_safe_replace_suffix);
    if (length + suffix >= sizeof save->temporary) {
        errno = ENAMETOOLONG;
        clear(save);
        return 0;
    }
    memcpy(save->temporary, save->name, length);
    memcpy(save->temporary + length, tavi_safe_replace_suffix, suffix + 1);

    int64_t deadline = monotonic_ms() + tavi_safe_replace_wait_ms;
    attempt result = attempt::again;
    for (int tries = 0; tries < max_attempts; tries++) {
        result = create_temporary(save);
        if (result == attempt::done || result == attempt::fail)
            break;
        if (result == attempt::wait) {
            if (monotonic_ms() >= deadline)
                break;
            pause_briefly();
        }
    }
    if (result != attempt::done) {
        if (result != attempt::fail)
            errno = EWOULDBLOCK;
        clear(save);
        return 0;
    }

    // The new file gets the permissions of the one it replaces.
    struct stat old;
    if (fstatat(save->directory, save->name, &old, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(old.st_mode) && fchmod(save->descriptor, old.st_mode & 0777) != 0) {
        tavi_safe_replace_abort(save);
        return 0;
    }
    save->stream = fdopen(save->descriptor, "wb");
    if (!save->stream) {
        tavi_safe_replace_abort(save);
        return 0;
    }
    return 1;
}

int tavi_safe_replace_commit(tavi_safe_replace *save)
{
    if (!save || !save->stream) {
        errno = EINVAL;
        if (save)
            tavi_safe_replace_abort(save);
        return 0;
    }
    // The lock is held until after the rename: closing first would let another saver take the
    // finished file for a leftover and remove it.
    errno = 0;
    bool written = fflush(save->stream) == 0 && !ferror(save->stream) &&
                   tavi_safe_replace_system.fsync(save->descriptor) == 0 &&
                   tavi_safe_replace_system.renameat(save->directory, save->temporary,
                                                     save->directory, save->name) == 0;
    if (!written) {
        if (!errno)
            errno = EIO;
        tavi_safe_replace_abort(save);
        return 0;
    }
    fclose(save->stream);
    sync_directory(save->directory);
    clear(save);
    return 1;
}

void tavi_safe_replace_abort(tavi_safe_replace *save)
{
    if (!save)
        return;
    int error = errno;
    if (save->descriptor >= 0)
        unlinkat(save->directory, save->temporary, 0);
    if (save->stream)
        fclose(save->stream);
    else if (save->descriptor >= 0)
        close(save->descriptor);
    errno = error;
    clear(save);
}

int tavi_safe_replace_file(const char *temporary, const char *destination)
{
    if (!temporary || !destination) {
        errno = EINVAL;
        return 0;
    }
    int descriptor = open(temporary, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    struct stat held;
    bool regular = fstat(descriptor, &held) == 0;
    if (regular && !S_ISREG(held.st_mode)) {
        errno = EINVAL;
        regular = false;
    }
    if (!regular) {
        close_keeping_errno(descriptor);
        return 0;
    }
    char name[tavi_safe_replace_name_size];
    int directory = open_parent(destination, name);
    bool moved = directory >= 0 && tavi_safe_replace_system.fsync(descriptor) == 0 &&
                 tavi_safe_replace_system.renameat(AT_FDCWD, temporary, directory, name) == 0;
    close_keeping_errno(descriptor);
    if (moved)
        sync_directory(directory);
    if (directory >= 0)
        close_keeping_errno(directory);
    return moved;
}

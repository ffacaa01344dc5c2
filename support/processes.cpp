// Starting programs: in place of this process, in a new detached process, or a web browser.
#include "support/processes.h"

#include "support/debug_log.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Reports that `call` (chmod, exec, fork) failed in `function`, with its result and errno.
void report_call_failure(const char *function, const char *call, int result, int error,
                         const char *path)
{
    report_errorf(REPORT_RUNTIME,
                  "Error in %s(), %s failed.  Return code %d, error code %d. Filename: %s",
                  function, call, result, error, path);
}

// chmod() that fails with EFAULT for a null path instead of handing null to the library. A
// regular file that this process may run already needs no new mode: when the mode cannot be
// changed (another user's file, a read-only file system) it succeeds all the same, with a trace.
int make_owner_executable(const char *path)
{
    if (!path) {
        errno = EFAULT;
        return -1;
    }
    int result = chmod(path, 0700);
    if (result == 0)
        return 0;
    int error = errno;
    struct stat st;
    if ((error == EPERM || error == EROFS || error == EACCES) && stat(path, &st) == 0 &&
        S_ISREG(st.st_mode) && access(path, X_OK) == 0) {
        report_errorf(REPORT_TRACE,
                      "make_owner_executable() - mode left as it is, the file is executable: '%s'",
                      path);
        return 0;
    }
    errno = error;
    return result;
}

} // namespace

int tavi_boot_exec(const char *path, char *const arguments[])
{
    int result = make_owner_executable(path);
    if (result != 0) {
        int error = errno;
        report_call_failure("tavi_boot_exec", "chmod", result, error, path);
        return error;
    }
    report_errorf(REPORT_TRACE, "tavi_boot_exec() - trying to boot image '%s'", path);
    fflush(nullptr);
    result = execv(path, arguments);
    int error = errno;
    report_call_failure("tavi_boot_exec", "exec", result, error, path);
    fflush(nullptr);
    return error;
}

int tavi_fork_exec(const char *path, char *const arguments[])
{
    int result = make_owner_executable(path);
    if (result != 0) {
        report_call_failure("tavi_fork_exec", "chmod", result, errno, path);
        return 0;
    }
    report_errorf(REPORT_TRACE, "tavi_fork_exec() - trying to run image '%s'", path);
    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        setsid();
        execv(path, arguments);
        report_call_failure("tavi_fork_exec", "exec", 0, errno, path);
        fflush(nullptr);
        // _exit: the child must not run the parent's exit handlers and static destructors.
        _exit(1);
    }
    if (child < 0) {
        report_call_failure("tavi_fork_exec", "fork", int(child), errno, path);
        fflush(nullptr);
        return 0;
    }
    return 1;
}

int tavi_http_fork(const char *url)
{
    if (!url) {
        report_error("Error in tavi_http_fork(), NULL url.", REPORT_MISUSE);
        return 0;
    }
    // The URL goes to the browser as one argument of its own: no shell ever reads it.
    char url_copy[tavi_http_fork_max_url_length + 1];
    snprintf(url_copy, sizeof url_copy, "%s", url);
    char browser[] = "firefox";
    char *arguments[] = {browser, url_copy, nullptr};

    pid_t child = fork();
    if (child == 0) {
        execvp(arguments[0], arguments);
        _exit(127); // as a shell ends when it cannot find the command
    }
    int error = errno;
    if (child > 0) {
        int status = 0;
        pid_t waited;
        do {
            waited = waitpid(child, &status, 0);
        } while (waited < 0 && errno == EINTR);
        if (waited == child)
            return (status & 0x7f) == 0 ? 1 : 0;
        error = errno;
        // With SIGCHLD ignored the child is reaped by the system: it ran, nothing to wait for.
        if (error == ECHILD)
            return 1;
    }
    report_errorf(REPORT_RUNTIME, "tavi_http_fork() failed with errno %d.", error);
    return 0;
}

int tavi_is_boot_file_bad(const char *path)
{
    int descriptor = path ? open(path, O_RDONLY | O_CLOEXEC) : -1;
    if (descriptor < 0) {
        report_errorf(REPORT_TRACE, "tavi_is_boot_file_bad() - cannot open image file '%s'.", path);
        return 1;
    }
    off_t size = lseek(descriptor, 0, SEEK_END);
    close(descriptor);
    if (size >= tavi_boot_file_min_size)
        return 0;
    report_errorf(REPORT_RUNTIME, "tavi_is_boot_file_bad() - image '%s' is too small to be valid.",
                  path);
    return 1;
}

// A private X server: started on a display number of its own choosing, stopped by PID.
#include "tests/common/xvfb.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_util {

pid_t start_xvfb(std::string *display)
{
    display->clear();
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(fds[0]);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        char fd_text[16];
        snprintf(fd_text, sizeof fd_text, "%d", fds[1]);
        // Xvfb writes the display number it chose to the descriptor, then a line feed.
        execlp("Xvfb", "Xvfb", "-displayfd", fd_text, "-screen", "0", "1024x768x24", "-nolisten",
               "tcp", "-noreset", static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    std::string number;
    struct pollfd p = {fds[0], POLLIN, 0};
    while (poll(&p, 1, 20000) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    if (number.empty()) {
        stop_xvfb(pid);
        return -1;
    }
    *display = ":" + number;
    return pid;
}

void stop_xvfb(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

namespace {

pid_t server_pid = -1;

void stop_server()
{
    stop_xvfb(server_pid);
    server_pid = -1;
}

std::string start_server()
{
    std::string display;
    server_pid = start_xvfb(&display);
    if (server_pid > 0)
        atexit(stop_server);
    return display;
}

} // namespace

const std::string &private_display()
{
    static const std::string display = start_server();
    return display;
}

} // namespace test_util

// A second process made from the test program, driven by the test step by step, for code that
// must meet another real process: a lock held elsewhere, another saver of the same file. A child
// run once to its end is run_forked's (forked_call.h).
#pragma once

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace test_util {

// A forked copy of the test program that the test drives over two pipes, for code that must meet
// a second real process (a lock held elsewhere, another saver of the same file): the test sends
// one-byte commands, the child answers in lines. Fork it before the test takes anything the child
// must not inherit. The child dies with the test program, and is killed by PID (SIGKILL) when the
// peer goes out of scope.
class forked_peer {
public:
    // The child's end of the pipes.
    class channel {
    public:
        channel(int commands, int answers) : commands_(commands), answers_(answers) {}
        // The next command byte, or -1 once the test has closed its end (or finish()ed).
        int next_command()
        {
            unsigned char command;
            return read(commands_, &command, 1) == 1 ? command : -1;
        }
        // Sends `line` and a line feed; ends the child (status 3) when it cannot.
        void answer(const std::string &line)
        {
            std::string text = line + "\n";
            if (write(answers_, text.data(), text.size()) != ssize_t(text.size()))
                _exit(3);
        }

    private:
        int commands_;
        int answers_;
    };

    // Forks; the child runs `serve` and then ends with _exit(0). started() tells whether it runs.
    explicit forked_peer(std::function<void(channel &)> serve)
    {
        int to_child[2], from_child[2];
        if (pipe2(to_child, O_CLOEXEC) != 0)
            return;
        if (pipe2(from_child, O_CLOEXEC) != 0) {
            close(to_child[0]);
            close(to_child[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(to_child[1]);
            close(from_child[0]);
            channel c(to_child[0], from_child[1]);
            serve(c);
            _exit(0);
        }
        close(to_child[0]);
        close(from_child[1]);
        commands_ = to_child[1];
        answers_ = from_child[0];
    }
    ~forked_peer()
    {
        close_commands();
        if (answers_ >= 0)
            close(answers_);
        kill_now();
    }
    forked_peer(const forked_peer &) = delete;
    forked_peer &operator=(const forked_peer &) = delete;

    bool started() const { return pid_ > 0; }
    // Sends one command byte; a failure to send fails the test.
    void send(char command)
    {
        if (commands_ < 0 || write(commands_, &command, 1) != 1)
            ADD_FAILURE() << "command '" << command << "' not sent";
    }
    // The child's next answer, without its line feed; "" when none comes within `seconds`.
    std::string next_answer(double seconds = 30)
    {
        std::string text;
        pollfd p = {answers_, POLLIN, 0};
        char c;
        while (poll(&p, 1, int(seconds * 1000)) == 1 && read(answers_, &c, 1) == 1 && c != '\n')
            text += c;
        return text;
    }
    // send(), then next_answer().
    std::string ask(char command)
    {
        send(command);
        return next_answer();
    }
    // Closes the command pipe (the child's next_command() gives -1) and waits up to `seconds`
    // for the child to end: its exit status, or -1 (it is then killed).
    int finish(double seconds = 30)
    {
        close_commands();
        int status = 0;
        bool ended = started() && wait_until_ended(&status, seconds);
        kill_now();
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Kills the child by PID (SIGKILL) and collects it; nothing once it has ended.
    void kill_now()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    void close_commands()
    {
        if (commands_ >= 0)
            close(commands_);
        commands_ = -1;
    }
    bool wait_until_ended(int *status, double seconds)
    {
        auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
        while (std::chrono::steady_clock::now() < deadline) {
            if (waitpid(pid_, status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    pid_t pid_ = -1;
    int commands_ = -1;
    int answers_ = -1;
};

} // namespace test_util

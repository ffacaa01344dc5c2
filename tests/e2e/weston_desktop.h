// A Wayland desktop for the window tests: weston, nested in the test program's private Xvfb
// (its X11 back end gives it a seat whose keyboard and pointer are the Xvfb's, so xdotool on the
// Xvfb types into weston's windows and a screenshot of the Xvfb shows weston's output), with
// XWayland for X11 programs. Its runtime folder is private; its X socket lies in the test
// program's private /tmp. Stopped by PID with the object.
#pragma once

#include "tests/common/test_util.h"
#include "tests/common/xvfb.h"

#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace e2e {

class weston_desktop {
public:
    // Starts weston with one output of 1024 × 768 pixels drawn at `scale` (2 for a HiDPI
    // screen), covering the private Xvfb. "" when it is up (the Wayland socket made and XWayland
    // listening), else what failed.
    std::string start(int scale = 1)
    {
        if (test_util::private_display().empty())
            return "no Xvfb";
        chmod(runtime_.path().c_str(), 0700);
        log_ = runtime_ / "weston.log";
        test_util::run_options o;
        o.set = {"DISPLAY=" + test_util::private_display(), "XDG_RUNTIME_DIR=" + runtime_.path()};
        o.unset = {"WAYLAND_DISPLAY"};
        weston_ = std::make_unique<test_util::child_process>(
            std::vector<std::string>{
                "weston", "--backend=x11-backend.so", "--use-pixman", "--xwayland",
                "--socket=" + socket_name, "--width=" + std::to_string(1024 / scale),
                "--height=" + std::to_string(768 / scale), "--scale=" + std::to_string(scale),
                "--idle-time=0", "--log=" + log_},
            o);
        bool up = test_util::wait_until(
            [&] {
                std::string log = test_util::read_file(log_);
                size_t at = log.find("xserver listening on display ");
                if (at == std::string::npos || !test_util::file_exists(runtime_ / socket_name))
                    return false;
                size_t begin = at + strlen("xserver listening on display ");
                x_display_ = log.substr(begin, log.find('\n', begin) - begin);
                return !x_display_.empty();
            },
            20);
        if (!up)
            return "weston did not come up; its log:\n" + test_util::read_file(log_);
        return "";
    }

    // Settings for a program on this desktop: natively on Wayland, or on X11 through XWayland.
    std::vector<std::string> wayland_environment() const
    {
        return {"XDG_RUNTIME_DIR=" + runtime_.path(), "WAYLAND_DISPLAY=" + socket_name,
                "GDK_BACKEND=wayland", "DISPLAY="};
    }
    // As a Wayland session sets it for its X11 programs: both displays named, X11 chosen.
    std::vector<std::string> xwayland_environment() const
    {
        return {"XDG_RUNTIME_DIR=" + runtime_.path(), "DISPLAY=" + x_display_, "GDK_BACKEND=x11",
                "WAYLAND_DISPLAY=" + socket_name};
    }
    const std::string &x_display() const { return x_display_; }
    std::string log() const { return test_util::read_file(log_); }

private:
    inline static const std::string socket_name = "wayland-morvelle-test";
    test_util::temp_dir runtime_;
    std::string log_, x_display_;
    std::unique_ptr<test_util::child_process> weston_;
};

} // namespace e2e

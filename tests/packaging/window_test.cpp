// The launcher's window as the desktop sees it, on a private X server: its properties read with
// xprop (a tool window without an icon by default; an ordinary window with its icons when built
// with MORVELLE_TASKBAR_ENTRY), the window class the desktop entry names, the picture at
// GDK_SCALE=2, and a start from the installed desktop entry through gtk-launch.
#include "tests/common/test_util.h"
#include "tests/common/xvfb.h"
#include "tests/e2e/x_window.h"
#include "tests/packaging/png_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using test_util::read_file;
using test_util::run;
using test_util::temp_dir;

namespace {

const std::string title = "Morvelle Launcher";
const std::string build_dir = MORVELLE_BUILD_DIR;
const std::string source_dir = MORVELLE_SOURCE_DIR;

// A throw-away HOME whose updater lock another process holds: the launcher then keeps its window
// up for three seconds before it gives up, and downloads nothing.
class held_home {
public:
    held_home()
        : held_(home_ / "lock-held"),
          holder_({"python3", "-c",
                   "import fcntl, os, sys, time\n"
                   "os.makedirs(os.path.dirname(sys.argv[1]), 0o700)\n"
                   "fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)\n"
                   "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
                   "open(sys.argv[2], 'w').close()\n"
                   "time.sleep(120)\n",
                   home_ / ".Morvelle/executables/lock.tmp", held_})
    {
    }
    bool ready()
    {
        return test_util::wait_until([&] { return test_util::file_exists(held_); }, 20);
    }
    const std::string &path() const { return home_.path(); }

private:
    temp_dir home_;
    std::string held_;
    test_util::child_process holder_;
};

// xprop's text for the window, or for one property of it.
std::string xprop(const std::string &window, const std::string &property = "")
{
    test_util::run_result r =
        e2e::x_command(test_util::private_display(), "xprop -id " + window + " " + property);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// The sizes of the icons in _NET_WM_ICON, as xprop lists them ("Icon (16 x 16):").
std::set<int> icon_sizes(const std::string &text)
{
    std::set<int> sizes;
    for (size_t at = 0; (at = text.find("Icon (", at)) != std::string::npos; at++) {
        int width = 0, height = 0;
        if (sscanf(text.c_str() + at, "Icon (%d x %d)", &width, &height) == 2 && width == height)
            sizes.insert(width);
    }
    return sizes;
}

// The value of `key` in the desktop entry's template.
std::string desktop_entry_value(const std::string &key)
{
    for (const std::string &line :
         test_util::lines_of(read_file(source_dir + "/packaging/morvelle-launcher.desktop.in")))
        if (line.rfind(key + "=", 0) == 0)
            return line.substr(key.size() + 1);
    return "";
}

class DesktopWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        display = test_util::private_display();
        ASSERT_FALSE(display.empty()) << "no Xvfb";
        ASSERT_TRUE(home.ready());
    }

    // Starts `binary` and returns its window's id (empty when none shows).
    std::string start(const std::string &binary, std::vector<std::string> environment = {})
    {
        test_util::run_options o;
        o.set = {"HOME=" + home.path(), "DISPLAY=" + display};
        o.unset = {"WAYLAND_DISPLAY"};
        for (const std::string &e : environment)
            o.set.push_back(e);
        o.cwd = home.path();
        o.timeout_seconds = 60;
        launcher.reset(new test_util::child_process({binary}, o));
        return e2e::find_window(display, title);
    }

    std::string display;
    held_home home;
    std::unique_ptr<test_util::child_process> launcher;
};

} // namespace

// By default the frame is a tool window: no taskbar or switcher entry and no icon of its own.
TEST_F(DesktopWindow, DefaultBuildIsAToolWindowWithoutIcon)
{
    std::string window = start(build_dir + "/morvelle-launcher");
    ASSERT_FALSE(window.empty());
    std::string properties = xprop(window);
    EXPECT_NE(properties.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << properties;
    EXPECT_NE(properties.find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos) << properties;
    EXPECT_EQ(properties.find("_NET_WM_ICON("), std::string::npos) << properties;
    // The class the desktop entry's StartupWMClass names, so that a dock ties the two together.
    EXPECT_NE(properties.find("WM_CLASS(STRING) = \"morvelle-launcher\", \"" +
                              desktop_entry_value("StartupWMClass") + "\"\n"),
              std::string::npos)
        << properties;
}

// In a Wayland session the X11 frame is an ordinary window: a compositor gives a tool window
// neither a first drawing nor the keyboard. Still no icon of its own, border or title bar.
TEST_F(DesktopWindow, InAWaylandSessionTheFrameIsAnOrdinaryWindow)
{
    std::string window = start(build_dir + "/morvelle-launcher",
                               {"WAYLAND_DISPLAY=wayland-session-of-the-test", "GDK_BACKEND=x11"});
    ASSERT_FALSE(window.empty());
    std::string properties = xprop(window);
    EXPECT_EQ(properties.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << properties;
    EXPECT_EQ(properties.find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos) << properties;
    EXPECT_EQ(properties.find("_NET_WM_ICON("), std::string::npos) << properties;
    std::vector<int> geometry = e2e::window_geometry(display, window);
    EXPECT_EQ(geometry[2], 480);
    EXPECT_EQ(geometry[3], 300);
}

// Built with MORVELLE_TASKBAR_ENTRY, the window can be found again while a long download runs:
// an ordinary window, in the taskbar and the switcher, showing the icon at five sizes.
TEST_F(DesktopWindow, TaskbarBuildShowsItsIcon)
{
    // Under the installed program's name, which gives the window its class.
    temp_dir bin;
    ASSERT_EQ(symlink(MORVELLE_TASKBAR_LAUNCHER_BINARY, (bin / "morvelle-launcher").c_str()), 0);
    std::string window = start(bin / "morvelle-launcher");
    ASSERT_FALSE(window.empty());
    std::string properties = xprop(window);
    EXPECT_EQ(properties.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << properties;
    EXPECT_EQ(properties.find("_NET_WM_WINDOW_TYPE_UTILITY"), std::string::npos) << properties;
    EXPECT_NE(properties.find("_NET_WM_WINDOW_TYPE_NORMAL"), std::string::npos) << properties;
    EXPECT_EQ(icon_sizes(xprop(window, "_NET_WM_ICON")), (std::set<int>{16, 32, 48, 64, 128}));
    EXPECT_NE(properties.find("WM_CLASS(STRING) = \"morvelle-launcher\", \"Morvelle-launcher\""),
              std::string::npos);
    // Still without a border or a title bar.
    std::vector<int> geometry = e2e::window_geometry(display, window);
    EXPECT_EQ(geometry[2], 480);
    EXPECT_EQ(geometry[3], 300);
}

// At GDK_SCALE=2 the window is 960 x 600 screen pixels, and its picture is the 2x drawing pixel
// for pixel (weighted by alpha onto black, as the window shows it), not the 480 x 300 one doubled.
TEST_F(DesktopWindow, PictureAtScaleTwoComesFromTheSharpDrawing)
{
    std::string window = start(build_dir + "/morvelle-launcher", {"GDK_SCALE=2"});
    ASSERT_FALSE(window.empty());
    std::vector<int> geometry = e2e::window_geometry(display, window);
    ASSERT_EQ(geometry[2], 960);
    ASSERT_EQ(geometry[3], 600);
    test_util::picture sharp =
        test_util::read_png(source_dir + "/launcher/assets/background_2x.png");
    test_util::picture plain = test_util::read_png(source_dir + "/launcher/assets/background.png");
    ASSERT_EQ(sharp.width, 960u);
    ASSERT_EQ(plain.width, 480u);
    // Wait until the window shows its picture (the first paint may come a moment after the map).
    e2e::screenshot shot;
    long off_sharp = 0, off_doubled = 0, compared = 0;
    auto compare = [&] {
        shot = e2e::take_screenshot(display);
        if (!shot.ok())
            return false;
        off_sharp = off_doubled = compared = 0;
        // Above the status lines (which start at 230 in window units).
        for (int y = 0; y < 450; y++)
            for (int x = 0; x < 960; x++) {
                e2e::rgb seen = shot.at(geometry[0] + x, geometry[1] + y);
                const uint8_t *s = sharp.at(x, y);
                const uint8_t *p = plain.at(x / 2, y / 2);
                int sr = s[0] * s[3] >> 8, sg = s[1] * s[3] >> 8, sb = s[2] * s[3] >> 8;
                int pr = p[0] * p[3] >> 8, pg = p[1] * p[3] >> 8, pb = p[2] * p[3] >> 8;
                off_sharp += abs(seen.r - sr) > 2 || abs(seen.g - sg) > 2 || abs(seen.b - sb) > 2;
                off_doubled += abs(seen.r - pr) > 2 || abs(seen.g - pg) > 2 || abs(seen.b - pb) > 2;
                compared++;
            }
        return off_sharp == 0;
    };
    test_util::wait_until(compare, 10);
    EXPECT_EQ(off_sharp, 0) << "of " << compared << " pixels";
    // The comparison tells the two apart: the doubled picture differs at every soft edge.
    EXPECT_GT(off_doubled, 2000) << "of " << compared << " pixels";
}

// The installed desktop entry starts the launcher where the games folder is not on PATH, with
// startup notification: the window carries the launch's startup ID.
TEST_F(DesktopWindow, InstalledEntryStartsTheLauncherThroughGtkLaunch)
{
    temp_dir root;
    std::string prefix = root.path() + "/usr";
    test_util::run_result installed = run({"cmake", "--install", build_dir, "--prefix", prefix});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    test_util::run_options o;
    o.set = {"HOME=" + home.path(), "DISPLAY=" + display, "PATH=/usr/bin:/bin",
             "XDG_DATA_DIRS=" + prefix + "/share", "XDG_DATA_HOME=" + home.path() + "/data"};
    o.cwd = home.path();
    // The launcher inherits gtk-launch's output: into a file, so that gtk-launch's end is seen.
    std::string output = home.path() + "/gtk-launch.txt";
    test_util::run_result launched =
        run({"sh", "-c", "exec gtk-launch morvelle-launcher > \"$0\" 2>&1", output}, o);
    EXPECT_EQ(launched.status, 0) << read_file(output);
    std::string window = e2e::find_window(display, title);
    ASSERT_FALSE(window.empty()) << read_file(output)
                                 << read_file(home.path() + "/.Morvelle/pelter_launcher_log.txt");
    std::string properties = xprop(window);
    // GTK sets the startup ID on the client leader, the program's hidden group window.
    size_t leader_at = properties.find("WM_CLIENT_LEADER(WINDOW): window id # ");
    EXPECT_NE(leader_at, std::string::npos) << properties;
    std::string leader = leader_at == std::string::npos ? "" : properties.substr(leader_at + 38);
    leader = leader.substr(0, leader.find('\n'));
    std::string startup = xprop(leader, "_NET_STARTUP_ID");
    // The launcher gtk-launch started is not this program's child: stop it by its PID.
    int pid = 0;
    size_t at = properties.find("_NET_WM_PID(CARDINAL) = ");
    ASSERT_NE(at, std::string::npos) << properties;
    pid = atoi(properties.c_str() + at + strlen("_NET_WM_PID(CARDINAL) = "));
    ASSERT_GT(pid, 1);
    std::string executable;
    char target[4096];
    ssize_t length =
        readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (length > 0)
        executable.assign(target, size_t(length));
    kill(pid, SIGKILL);
    EXPECT_EQ(executable, prefix + "/games/morvelle-launcher");
    EXPECT_EQ(startup.rfind("_NET_STARTUP_ID(UTF8_STRING) = \"gtk-launch", 0), 0u) << startup;
}

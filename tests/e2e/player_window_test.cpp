// What the player sees when things go wrong, and the window on every desktop: the real launcher
// on the private Xvfb and in a weston the test starts (natively on Wayland and through XWayland),
// real files in a throw-away HOME, nginx on loopback. Each case says the exit status, the window's
// lines as tesseract reads them from a screenshot, and the log's lines.
#include "tests/e2e/screen_text.h"
#include "tests/e2e/update_site.h"
#include "tests/e2e/weston_desktop.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sys/mount.h>
#include <unistd.h>

using e2e::record_of;
using e2e::update_home;
using e2e::update_site;

namespace {

// The title e2e::find_window looks for before it sends keys to the launcher's window or closes it.
const std::string title = "Morvelle Launcher";
// The window's last line whenever no client could be started; the launcher then waits for 'q' or a
// close and ends with status 1.
const std::string nothing_started = "The game cannot be started. Press 'q' to quit.";
// Shown alone as the second line when installed clients exist but none would start, because the
// first line then names the client that failed.
const std::string quit_key = "Press 'q' to quit.";
// The first line when no update server answers: the world's nginx is not started, or, in the test
// that closes the window, never started.
const std::string unreachable = "Cannot reach the update server.";
// The client most cases install beforehand; e2e::ran_line("v0.9.1", v1_name) is what it writes
// down when it runs.
const std::string v1_name = "pelter_0.9.1";
const std::string v1 = e2e::client_program("v0.9.1", 3000);
// The user the cases that are about another user's files run the launcher as.
const std::string nobody = "65534";

// A mount over a folder of the test's private mount namespace, taken away with the object.
class mounted {
public:
    // Any failure lands in ok_ rather than throwing, so the caller must ASSERT on ok() straight
    // after making the mount. Empty options pass null data to mount(2).
    mounted(const std::string &source, const std::string &folder, const char *type,
            unsigned long flags, const std::string &options)
        : folder_(folder)
    {
        ok_ = mount(source.c_str(), folder.c_str(), type, flags,
                    options.empty() ? nullptr : options.c_str()) == 0;
        // A bind mount takes MS_RDONLY only when mounted again.
        if (ok_ && (flags & MS_BIND) && (flags & MS_RDONLY))
            ok_ = mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                        nullptr) == 0;
    }
    // MNT_DETACH detaches the mount even while a process still holds a file open in it. The result
    // is ignored, and the destructor also runs when the mount never succeeded.
    ~mounted() { umount2(folder_.c_str(), MNT_DETACH); }
    // Copies are refused because each copy would unmount the same folder when destroyed.
    mounted(const mounted &) = delete;
    mounted &operator=(const mounted &) = delete;
    bool ok() const { return ok_; }

private:
    std::string folder_;
    bool ok_ = false;
};

// Filled by a case's prepare, then used by check_failure. Members are destroyed in reverse order,
// so every mount is detached before home and site are destroyed.
struct world {
    update_site site;
    update_home home;
    std::vector<std::unique_ptr<mounted>> mounts;
    // A case clears this to leave the update server down; check_failure then never calls
    // site.start().
    bool serve = true; // start nginx
};

// The launcher's command for a case: as root, or as `user` through setpriv.
std::vector<std::string> launcher_command(const std::string &user, const std::string &binary)
{
    // An empty user runs the binary directly, as the test's own user.
    if (user.empty())
        return {binary};
    // setpriv sets both real and effective ids to the numeric user and group and drops every
    // supplementary group, so the launcher keeps none of the test's group access. "--" stops
    // setpriv reading the binary's path as its own option.
    return {"setpriv", "--reuid=" + user, "--regid=" + user, "--clear-groups", "--", binary};
}

// Everything below HOME belongs to `user`.
bool give_home_to(const update_home &home, const std::string &user)
{
    // The id serves as both owner and group, here "65534:65534". The result is true only when
    // chown exits 0.
    return test_util::run({"chown", "-R", user + ":" + user, home.home()}).status == 0;
}

// An ASSERT in a void helper returns only from the helper; check_failure notices the failure
// through HasFatalFailure after prepare.
void chown_to_root(const std::string &path) { ASSERT_EQ(chown(path.c_str(), 0, 0), 0) << path; }

// Both the wanted lines and the OCR reading go through this, so they compare in one form. For
// example, {"a", "b"} becomes "a b" before e2e::plain_text.
std::string joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const auto &line : lines)
        text += (text.empty() ? "" : " ") + line;
    return e2e::plain_text(text);
}

// The window's strip from its top line of text down to the bar: the rows above the bar up to
// the first that shows the picture's red, or to a gap of black rows above the text.
int status_top(const e2e::screenshot &shot, const e2e::window_place &at)
{
    // Coordinates are window pixels, multiplied by the scale to reach the screen. top starts at
    // 278 to mean no ink seen yet. Example: ink on rows 250 down to 230, then 13 black rows, stops
    // at y=217 and returns 227. With no ink at all, the 13th black row (y=265) stops the scan and
    // 275 is returned.
    int s = at.scale, black_rows = 0, top = 278;
    for (int y = 277; y > 120; y--) {
        bool ink = false, red = false;
        // Only columns 10 to 469 are sampled. This is enough to tell text, red and black apart.
        for (int x = 10; x < 470; x++) {
            e2e::rgb c = shot.at(at.x + x * s, at.y + y * s);
            // A pixel counts as ink when any channel is above 100, and as the picture's red only
            // when red is strong and green and blue are low.
            ink |= c.r > 100 || c.g > 100 || c.b > 100;
            red |= c.r > 150 && c.g < 80 && c.b < 80;
        }
        if (red)
            break;
        // Every inked row resets the count, so only 13 black rows in a row end the scan.
        black_rows = ink ? 0 : black_rows + 1;
        if (ink)
            top = y;
        if (black_rows > 12)
            break;
    }
    // Three rows of margin above the highest ink, but never above row 120, where the scan stops
    // anyway.
    return std::max(120, top - 3);
}

// Waits for a screenshot of `display` whose status lines, as read, are `wanted` (joined); the
// last reading when none is. `window` is left at the window found.
std::string wait_for_lines(const std::string &display, const std::vector<std::string> &wanted,
                           e2e::window_place *window = nullptr, double seconds = 20)
{
    // Keeps the last reading, so a failed EXPECT_EQ in the caller shows what tesseract saw or that
    // no window was found.
    std::string read;
    test_util::wait_until(
        [&] {
            e2e::screenshot shot = e2e::take_screenshot(display);
            e2e::window_place at =
                shot.ok() ? e2e::find_launcher_window(shot) : e2e::window_place{};
            // A failed screenshot falls back to a default window_place and counts the same as no
            // launcher window found: try again.
            if (at.scale == 0) {
                read = "(no window on the screen)";
                return false;
            }
            // Set before reading, so the caller gets the last window found even when its lines
            // never match.
            if (window)
                *window = at;
            read = joined(e2e::read_status_lines(shot, at, status_top(shot, at)));
            return read == joined(wanted);
        },
        seconds);
    return read;
}

class PlayerWindow : public e2e::update_world_test {
protected:
    void SetUp() override
    {
        // The base SetUp runs first. A GTEST_SKIP here skips the test body, so machines without
        // tesseract report these tests as skipped.
        e2e::update_world_test::SetUp();
        if (!e2e::have_tesseract())
            GTEST_SKIP() << "no tesseract to read the window";
    }
};

// ---- failures in the window -----------------------------------------------------------------

struct failure_case {
    std::string what;
    // May ASSERT. A fatal failure inside it makes check_failure return before any launcher starts.
    std::function<void(world &)> prepare;
    std::string user;                   // run the launcher as this user ("" root)
    std::vector<std::string> window;    // the lines the window shows (empty: a client starts)
    int status;                         // after the player pressed q, or the client's
    std::string ran;                    // what a client wrote down
    std::vector<std::string> log_lines; // in this order; "$EXE" for the executables folder
};

// The state of a player who already has v1: the file in the executables folder and its record in
// the local manifest.
void install_v1(world &w)
{
    ASSERT_TRUE(w.home.install(v1_name, v1));
    ASSERT_TRUE(w.home.write_local_manifest({record_of(v1_name, v1)}));
}

std::vector<failure_case> failure_cases()
{
    // Logged whenever the remote manifest cannot be fetched, whether the server is down or
    // refuses.
    const std::string fetch_failed = "Error fetching update file "
                                     "'manifest_linux64_executables.txt.gz' from remote server, "
                                     "aborting update.";
    const std::string no_executables = "Sorry, no executables found - cannot start game.";
    return {
        {"first start, the update server down: nothing to start",
         [](world &w) { w.serve = false; },
         "",
         {unreachable, nothing_started},
         1,
         "",
         {"Error in tavi_http_downloader::download(), connect failed.", fetch_failed,
          no_executables, unreachable, nothing_started}},

        {"first start, the disk full: nothing to start",
         [](world &w) {
             // A release much larger than the 1 MiB tmpfs mounted below, so the launcher stops for
             // lack of space before it downloads anything.
             std::string big = e2e::client_program("v0.9.2-large", 2500000);
             ASSERT_TRUE(w.site.add_release_file("pelter_0.9.2", big));
             ASSERT_EQ(w.site.publish(), "");
             // The executables folder must exist first to serve as the mount point.
             ASSERT_TRUE(w.home.make_folders());
             // A fresh tmpfs hides the real executables folder for this case only; world destroys
             // the mount before home.
             w.mounts.push_back(std::make_unique<mounted>("tmpfs", w.home.executables(), "tmpfs",
                                                          MS_NOSUID | MS_NODEV,
                                                          "mode=0700,size=1m"));
             ASSERT_TRUE(w.mounts.back()->ok());
         },
         "",
         {"Not enough disk space to update the game.", nothing_started},
         1,
         "",
         // Seen before the file is asked for: the client and a margin of 1 MiB against 1 MiB.
         {"Not enough disk space to update 'pelter_0.9.2': 4 MiB needed, 1 MiB free.",
          no_executables, "Not enough disk space to update the game.", nothing_started}},

        {"every installed client fails to start: the first one named",
         [](world &w) {
             w.serve = false;
             // 300 bytes of 'x' are no program, so every exec of them fails.
             std::string junk(300, 'x');
             ASSERT_TRUE(w.home.install("broken_a", junk));
             ASSERT_TRUE(w.home.install("broken_b", junk));
             // broken_b is listed first, so it is tried first and named in the window; the log
             // shows both attempts in manifest order.
             ASSERT_TRUE(w.home.write_local_manifest(
                 {record_of("broken_b", junk), record_of("broken_a", junk)}));
         },
         "",
         {"The game could not be started: broken_b is not a program.", quit_key},
         1,
         "",
         {"Boot exec for filename '$EXE/broken_b' failed.",
          "Boot exec for filename '$EXE/broken_a' failed.",
          "Sorry, no valid executables found - cannot start game.",
          "The game could not be started: broken_b is not a program.", quit_key}},

        {"a file where the executables folder goes: no update, nothing to start",
         [](world &w) {
             w.serve = false;
             ASSERT_TRUE(w.home.make_folders());
             // rmdir succeeds only on an empty folder, which make_folders has just created; a
             // plain file then takes its place.
             ASSERT_EQ(rmdir(w.home.executables().c_str()), 0);
             ASSERT_TRUE(test_util::write_file(w.home.executables(), "not a folder\n"));
         },
         "",
         {"The game's folder cannot be written to.", nothing_started},
         1,
         "",
         {"Unable to make the updater lock file '$EXE/lock.tmp': Not a directory.  Skipping the "
          "update.",
          "Cannot update: the game's folder cannot be written to.", no_executables,
          "The game's folder cannot be written to.", nothing_started}},

        {"a read-only executables folder: no update, the installed client starts",
         [](world &w) {
             // The server stays up in this case; only the read-only folder stops the update.
             install_v1(w);
             // The folder is bind-mounted over itself read-only. The launcher can still read and
             // run the installed client, but it cannot create lock.tmp.
             w.mounts.push_back(std::make_unique<mounted>(
                 w.home.executables(), w.home.executables(), nullptr, MS_BIND | MS_RDONLY, ""));
             ASSERT_TRUE(w.mounts.back()->ok());
         },
         "",
         {},
         0,
         e2e::ran_line("v0.9.1", v1_name),
         {"Unable to make the updater lock file '$EXE/lock.tmp': Read-only file system.  "
          "Skipping the update.",
          "Cannot update: the game's folder cannot be written to.",
          "Trying executable '$EXE/pelter_0.9.1'."}},

        {"another user's executables folder: no update, the installed client starts",
         [](world &w) {
             w.serve = false;
             install_v1(w);
             // The whole HOME goes to nobody. Then the folder, the client and the manifest go back
             // to root with modes that let nobody read and run them but not create the lock file.
             ASSERT_TRUE(give_home_to(w.home, nobody));
             chown_to_root(w.home.executables());
             chown_to_root(w.home.executable(v1_name));
             chown_to_root(w.home.local_manifest_path());
             ASSERT_EQ(chmod(w.home.executables().c_str(), 0755), 0);
             ASSERT_EQ(chmod(w.home.executable(v1_name).c_str(), 0755), 0);
             ASSERT_EQ(chmod(w.home.local_manifest_path().c_str(), 0644), 0);
         },
         nobody,
         {},
         0,
         e2e::ran_line("v0.9.1", v1_name),
         {"Unable to make the updater lock file '$EXE/lock.tmp': Permission denied.  Skipping "
          "the update.",
          "Trying executable '$EXE/pelter_0.9.1'."}},

        {"another user's 0755 client whose mode cannot change: it starts",
         [](world &w) {
             w.serve = false;
             install_v1(w);
             // Unlike the case before, the executables folder stays nobody's, so the lock is made
             // and the fetch is tried. Only the client belongs to root, with a mode nobody cannot
             // change.
             ASSERT_TRUE(give_home_to(w.home, nobody));
             chown_to_root(w.home.executable(v1_name));
             ASSERT_EQ(chmod(w.home.executable(v1_name).c_str(), 0755), 0);
         },
         nobody,
         {},
         0,
         e2e::ran_line("v0.9.1", v1_name),
         {fetch_failed, "Trying executable '$EXE/pelter_0.9.1'."}},
    };
}

std::string substitute(std::string line, const update_home &home)
{
    // Replaces every "$EXE" (4 characters), left to right, with this home's executables folder.
    for (size_t at; (at = line.find("$EXE")) != std::string::npos;)
        line.replace(at, 4, home.executables());
    return line;
}

void check_failure(const failure_case &c)
{
    SCOPED_TRACE(c.what);
    world w;
    c.prepare(w);
    // Catches an ASSERT anywhere in prepare, including inside install_v1 or the lambdas, and ends
    // this case only.
    if (::testing::Test::HasFatalFailure())
        return;
    if (w.serve) {
        ASSERT_EQ(w.site.start(), "");
    }
    const std::string &display = test_util::private_display();
    test_util::run_options options = w.home.run_options();
    if (!c.user.empty()) {
        // Cases run as another user get extra sanitizer settings, appended to the home's run
        // options.
        for (const std::string &setting : test_util::sanitizer_settings_for_another_user())
            options.set.push_back(setting);
    }
    test_util::child_process launcher(launcher_command(c.user, MORVELLE_LAUNCHER_BINARY), options);
    int status = -1;
    // An empty window means a client starts and the launcher ends by itself, so only its exit
    // status is awaited.
    if (c.window.empty()) {
        status = launcher.wait(40);
    } else {
        std::string read = wait_for_lines(display, c.window, nullptr, 40);
        EXPECT_EQ(read, joined(c.window)) << w.home.log();
        // The window must still be there before 'q' is pressed, so status 1 below comes from the
        // key and not from an early exit.
        EXPECT_TRUE(launcher.running()) << "the window stays until the player quits";
        std::string id = e2e::find_window(display, title);
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(e2e::press_keys(display, id, "q"));
        status = launcher.wait(20);
    }
    // w.home.log() is printed on a mismatch so the launcher's reasons show with the status.
    EXPECT_EQ(status, c.status) << w.home.log();
    EXPECT_EQ(w.home.ran(), c.ran);
    std::vector<std::string> lines;
    for (const auto &line : c.log_lines)
        lines.push_back(substitute(line, w.home));
    EXPECT_TRUE(e2e::has_lines_in_order(w.home.log(), lines));
}

} // namespace

TEST_F(PlayerWindow, FailuresAreShownAndEndNonZero)
{
    // An ASSERT inside check_failure returns only from that case, so the loop still goes on to the
    // next case.
    for (const failure_case &c : failure_cases())
        check_failure(c);
}

TEST_F(PlayerWindow, ClosingTheFailedWindowEndsNonZero)
{
    // site is never started here, so nothing answers on the update server's address.
    world w;
    test_util::child_process launcher({MORVELLE_LAUNCHER_BINARY}, w.home.run_options());
    const std::string &display = test_util::private_display();
    // 40 seconds: the window shows only after the fetch has failed.
    EXPECT_EQ(wait_for_lines(display, {unreachable, nothing_started}, nullptr, 40),
              joined({unreachable, nothing_started}));
    std::string id = e2e::find_window(display, title);
    ASSERT_FALSE(id.empty());
    // As a window manager's close button does.
    ASSERT_EQ(e2e::x_command(display,
                             std::string(MORVELLE_SOURCE_DIR) + "/tests/e2e/close_window.py " + id)
                  .status,
              0);
    // Closing the failed window ends the launcher with status 1, like pressing 'q'.
    EXPECT_EQ(launcher.wait(20), 1) << w.home.log();
}

// ---- the window on every desktop ------------------------------------------------------------

namespace {

enum class desktop { xvfb, wayland, xwayland };

struct desktop_case {
    std::string what;
    desktop where;
    // Used only for the weston desktops; Xvfb cases set 1.
    int scale;                      // weston's output scale
    std::vector<std::string> extra; // the launcher's environment on top
};

// A player whose HOME has letters beyond ASCII, in beta-test mode (so the first line shows the
// configuration folder), starting the launcher while the update server is down.
struct player {
    std::string home = "/tmp/players/Zo\xc3\xa9 Dupr\xc3\xa9";
    player()
    {
        // Leftovers from an earlier run are removed first. The mkdir results are not checked here;
        // the window's first line shows the path that is used.
        test_util::remove_tree("/tmp/players");
        mkdir("/tmp/players", 0755);
        mkdir(home.c_str(), 0700);
        mkdir((home + "/.Morvelle").c_str(), 0700);
        // Beta-test mode on makes the first status line show the configuration folder, the line
        // failure_lines expects.
        test_util::write_file(home + "/.Morvelle/launcher.cfg",
                              "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                              "<launcher_config>\n"
                              "  <launcher_version>1.096-g64-rc4</launcher_version>\n"
                              "  <beta_test_enable>1</beta_test_enable>\n"
                              "</launcher_config>\n\n");
    }
    ~player() { test_util::remove_tree("/tmp/players"); }
    std::string log() const
    {
        return test_util::read_file(home + "/.Morvelle/pelter_launcher_log.txt");
    }
    std::string config() const { return test_util::read_file(home + "/.Morvelle/launcher.cfg"); }
    std::vector<std::string> failure_lines() const
    {
        // The three lines the window shows when the update server is down, in beta-test mode.
        return {"Config Dir: " + home + "/.Morvelle", unreachable, nothing_started};
    }
    test_util::run_options options(const std::vector<std::string> &environment) const
    {
        test_util::run_options o;
        // Unsetting these lets only the case's environment choose the display, the backend and the
        // scale.
        o.unset = {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND", "GDK_SCALE", "GDK_DPI_SCALE"};
        o.set = {"HOME=" + home};
        o.set.insert(o.set.end(), environment.begin(), environment.end());
        o.cwd = home;
        // Caps the launcher's run at 90 seconds when a case never quits it.
        o.timeout_seconds = 90;
        return o;
    }
};

// Types `keys` on the Xvfb: into the launcher's window there, or into weston's focused window.
bool type_keys(desktop where, const std::string &keys)
{
    const std::string &display = test_util::private_display();
    // On the Xvfb the keys go to the launcher's window by id. An empty id means no such window,
    // and false is returned.
    if (where == desktop::xvfb) {
        std::string id = e2e::find_window(display, title);
        return !id.empty() && e2e::press_keys(display, id, keys);
    }
    // Under weston there is no window id on the Xvfb; xdotool types into whatever has the focus.
    return e2e::x_command(display, "xdotool key " + keys).status == 0;
}

} // namespace

TEST_F(PlayerWindow, StatusLinesAreWholeWithLargeTextAndOnWayland)
{
    const desktop_case cases[] = {
        {"Xvfb, text 1.25 times as large", desktop::xvfb, 1, {"GDK_DPI_SCALE=1.25"}},
        {"Xvfb, text 1.5 times as large", desktop::xvfb, 1, {"GDK_DPI_SCALE=1.5"}},
        {"Xvfb, everything twice as large", desktop::xvfb, 1, {"GDK_SCALE=2"}},
        {"Wayland", desktop::wayland, 1, {}},
        {"Wayland, a screen of scale 2", desktop::wayland, 2, {}},
        {"XWayland", desktop::xwayland, 1, {}},
    };
    const std::string &display = test_util::private_display();
    for (const desktop_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Made for every case but started only for the weston desktops; each case gets a fresh
        // one, destroyed at the end of the iteration.
        e2e::weston_desktop weston;
        // Xvfb cases keep only DISPLAY. weston cases replace it with weston's own environment, and
        // the case's extra settings go on top in both.
        std::vector<std::string> environment = {"DISPLAY=" + display};
        if (c.where != desktop::xvfb) {
            ASSERT_EQ(weston.start(c.scale), "");
            environment = c.where == desktop::wayland ? weston.wayland_environment()
                                                      : weston.xwayland_environment();
        }
        environment.insert(environment.end(), c.extra.begin(), c.extra.end());
        player p;
        test_util::child_process launcher({MORVELLE_LAUNCHER_BINARY}, p.options(environment));
        e2e::window_place at;
        // Screenshots are always taken of the Xvfb display, the weston cases included.
        std::string read = wait_for_lines(display, p.failure_lines(), &at, 40);
        EXPECT_EQ(read, joined(p.failure_lines())) << p.log() << weston.log();
        // Only GDK_SCALE=2 doubles the window on Xvfb; otherwise weston's output scale is
        // expected. For example, "Wayland, a screen of scale 2" expects 2, while GDK_DPI_SCALE=1.5
        // expects 1, because only the text grows.
        EXPECT_EQ(at.scale, c.extra == std::vector<std::string>{"GDK_SCALE=2"} ? 2 : c.scale);
        ASSERT_TRUE(type_keys(c.where, "q"));
        EXPECT_EQ(launcher.wait(20), 1) << p.log();
    }
}

// Under XWayland the window shows at once, without the pointer moving, and takes its keys.
TEST_F(PlayerWindow, XWaylandShowsTheWindowAndItTakesKeys)
{
    e2e::weston_desktop weston;
    ASSERT_EQ(weston.start(), "");
    player p;
    const std::string &display = test_util::private_display();
    test_util::child_process launcher({MORVELLE_LAUNCHER_BINARY},
                                      p.options(weston.xwayland_environment()));
    EXPECT_EQ(wait_for_lines(display, p.failure_lines(), nullptr, 40), joined(p.failure_lines()))
        << p.log();

    // Escape opens the options screen: the config folder, the launcher version in beta-test mode,
    // and the keys it takes.
    ASSERT_TRUE(type_keys(desktop::xwayland, "Escape"));
    const std::vector<std::string> options = {
        "Config Dir: " + p.home + "/.Morvelle",
        "Launcher Version: 1.096-g64-rc4 - beta test mode enabled",
        "Press 'escape' to continue, 'b' to leave BETA TEST mode."};
    EXPECT_EQ(wait_for_lines(display, options), joined(options));

    ASSERT_TRUE(type_keys(desktop::xwayland, "b"));
    // 'b' must rewrite launcher.cfg with beta-test mode off within 10 seconds.
    EXPECT_TRUE(test_util::wait_until(
        [&] {
            return p.config().find("<beta_test_enable>0</beta_test_enable>") != std::string::npos;
        },
        10))
        << p.log();
    ASSERT_TRUE(type_keys(desktop::xwayland, "Escape"));
    // 'b' ran the update again; it fails as before.
    const std::vector<std::string> again = {unreachable, nothing_started};
    EXPECT_EQ(wait_for_lines(display, again), joined(again));
    // The whole run logs the updater thread's late start exactly once.
    EXPECT_EQ(e2e::count_lines(p.log(), "OnTimer(), late start of updater thread."), 1);

    ASSERT_TRUE(type_keys(desktop::xwayland, "q"));
    // Quitting after the repeated failure still ends with status 1.
    EXPECT_EQ(launcher.wait(20), 1) << p.log();
}

// What the launcher finds in its own directory, tried as a careless or hostile user would leave it:
// FIFOs, devices, links leading elsewhere, endless XML, a client listed twice, a /tmp directory
// made by someone else, saves killed half way. The real binary, a throw-away HOME, the private X
// server; each case says what must hold afterwards: no hang within a bound, memory below a bound,
// files outside untouched, the right client booted.
#include "tests/e2e/launcher_home.h"
#include "tests/e2e/x_window.h"
#include "tests/common/forked_call.h"
#include "tests/common/manifest_header.h"
#include "tests/common/private_network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <random>
#include <sched.h>
#include <set>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

using e2e::count_lines;
using e2e::launcher_home;
using test_util::file_exists;
using test_util::read_file;
using test_util::write_file;

namespace {

const std::string title = "Morvelle Launcher";
using test_util::manifest_header;
const std::string hash = "0123456789abcdef0123456789abcdef01234567";

std::string config_file(int beta)
{
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
           "<launcher_config>\n"
           "  <launcher_version>1.096-g64-rc4</launcher_version>\n"
           "  <beta_test_enable>" +
           std::to_string(beta) +
           "</beta_test_enable>\n"
           "</launcher_config>\n"
           "\n";
}

bool is_regular(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A launcher configuration directory laid out for one case.
struct own_files {
    launcher_home &home;

    std::string executables() const { return home.config("executables"); }
    std::string manifest() const { return home.config("executables/update_manifest.lst"); }

    // A client that records how it was started in $HOME/started.txt.
    void add_client(const std::string &name) const { add_file(name, client_script()); }
    // A listed file that is no program: its exec fails, the boot gives up and the window stays.
    void add_broken_image(const std::string &name) const { add_file(name, std::string(200, 'x')); }
    void list(const std::vector<std::string> &names) const
    {
        std::string lines;
        for (const auto &name : names)
            lines += hash + "        200 " + name + "\n";
        write_file(manifest(), manifest_header + lines);
    }
    std::string started() const { return read_file(home.home() + "/started.txt"); }
    std::string started_line(const std::string &name) const
    {
        return executables() + "/" + name + " -l 1.096-g64-rc4\n";
    }

    static std::string client_script()
    {
        return "#!/bin/sh\n"
               "# test client\n"
               "echo \"$0 $*\" >> \"$HOME/started.txt\"\n" +
               std::string(100, '#') + "\n";
    }

private:
    void add_file(const std::string &name, const std::string &content) const
    {
        write_file(executables() + "/" + name, content, 0700);
    }
};

// How a case's run ends: by itself (nothing to boot, or the client ends), or by 'q' once its
// window shows.
// How a run ends: by itself, by 'q' as soon as the window shows, or by 'q' once the window
// says that nothing can be started (the launcher then ends with status 1).
enum class ending { by_itself, by_quit_key, by_quit_after_failure };
const std::string nothing_started = "The game cannot be started. Press 'q' to quit.";

struct run_outcome {
    int status = -1;
    bool window = false;
    long peak_kb = -1;   // the launcher's peak resident size
    std::string failure; // why the run could not be made
};

// Runs the launcher in a forked child of its own, so that the child's resource usage is the
// launcher's: every bound is a bound on time.
run_outcome run_launcher(const launcher_home &home, ending how,
                         std::vector<std::string> arguments = {},
                         test_util::run_options options = {})
{
    if (options.set.empty())
        options = home.options();
    test_util::forked_result r = test_util::run_forked(
        [&]() -> std::string {
            std::vector<std::string> argv = {MORVELLE_LAUNCHER_BINARY};
            argv.insert(argv.end(), arguments.begin(), arguments.end());
            int status = -1;
            bool window = false;
            {
                test_util::child_process launcher(argv, options);
                if (how == ending::by_quit_after_failure)
                    test_util::wait_until(
                        [&] { return e2e::count_lines(home.log(), nothing_started) > 0; }, 30);
                if (how != ending::by_itself) {
                    std::string id = e2e::find_window(test_util::private_display(), title, 30);
                    window = !id.empty();
                    if (window)
                        e2e::press_keys(test_util::private_display(), id, "q");
                }
                status = launcher.wait(40);
            }
            struct rusage usage;
            getrusage(RUSAGE_CHILDREN, &usage);
            return std::to_string(status) + " " + std::to_string(window) + " " +
                   std::to_string(usage.ru_maxrss);
        },
        120);
    run_outcome outcome;
    if (r.status != 0 || sscanf(r.output.c_str(), "%d %d %ld", &outcome.status,
                                reinterpret_cast<int *>(&outcome.window), &outcome.peak_kb) != 3) {
        outcome.failure = "runner status " + std::to_string(r.status) + ": " + r.output;
        return outcome;
    }
    return outcome;
}

// The launcher's peak size on an ordinary run, and the most any case may add to it. The smaller
// of two runs: the first run on a machine fills caches that later runs find.
long ordinary_peak_kb()
{
    static long peak = [] {
        long smallest = -1;
        for (int run = 0; run < 2; run++) {
            launcher_home home;
            mkdir(home.config_dir().c_str(), 0700);
            mkdir(home.config("executables").c_str(), 0700);
            own_files files{home};
            files.add_broken_image("broken");
            files.list({"broken"});
            run_outcome o = run_launcher(home, ending::by_quit_key);
            if (!o.window)
                return -1L;
            if (smallest < 0 || o.peak_kb < smallest)
                smallest = o.peak_kb;
        }
        return smallest;
    }();
    return peak;
}
constexpr long allowed_growth_kb = 64 * 1024;

// Nested opening tags after a valid declaration and container, `bytes` long.
std::string endless_xml(size_t bytes)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<launcher_config>\n";
    text.reserve(bytes + 3);
    while (text.size() < bytes)
        text += "<a>";
    return text;
}

struct hostile_case {
    const char *what;
    ending how;
    // Lays out the directory; `outside` is a directory of the test outside HOME.
    void (*prepare)(const own_files &files, const std::string &outside);
    // What must hold afterwards; "" when all does, else what did not.
    std::string (*check)(const own_files &files, const std::string &outside);
};

// The log, read only when it is a regular file: reading a FIFO would wait for a writer.
std::string log_of(const launcher_home &home)
{
    return is_regular(home.log_path()) ? home.log() : "(the log is not a regular file)";
}

std::string expect_log_line(const own_files &f, const std::string &line)
{
    std::string log = log_of(f.home);
    return count_lines(log, line) > 0 ? "" : "no line '" + line + "' in the log:\n" + log;
}

std::string all_of(std::initializer_list<std::string> failures)
{
    std::string out;
    for (const auto &f : failures)
        if (!f.empty())
            out += f + "\n";
    return out;
}

std::string check(bool holds, const std::string &what) { return holds ? "" : what; }

const hostile_case hostile_cases[] = {
    {"the local manifest a link to /dev/zero", ending::by_quit_after_failure,
     [](const own_files &f, const std::string &) {
         (void)symlink("/dev/zero", f.manifest().c_str());
     },
     [](const own_files &f, const std::string &) {
         return all_of({expect_log_line(f, "Error in fenu_file_manifest::load_file(), file '" +
                                               f.manifest() + "' is not a regular file."),
                        expect_log_line(f, "Sorry, no executables found - cannot start game.")});
     }},
    {"a FIFO in place of launcher.cfg", ending::by_quit_key,
     [](const own_files &f, const std::string &) {
         f.add_broken_image("broken");
         f.list({"broken"});
         (void)mkfifo(f.home.config("launcher.cfg").c_str(), 0600);
     },
     [](const own_files &f, const std::string &) {
         return all_of(
             {expect_log_line(f, "Unable to load system config - config file '" +
                                     f.home.config("launcher.cfg") + "' is not a regular file."),
              check(is_regular(f.home.config("launcher.cfg")) &&
                        read_file(f.home.config("launcher.cfg")) == config_file(0),
                    "launcher.cfg not replaced by a fresh file")});
     }},
    {"a FIFO in place of the log", ending::by_quit_key,
     [](const own_files &f, const std::string &) {
         f.add_broken_image("broken");
         f.list({"broken"});
         (void)mkfifo(f.home.log_path().c_str(), 0600);
     },
     [](const own_files &f, const std::string &) {
         struct stat st;
         return check(lstat(f.home.log_path().c_str(), &st) == 0 && S_ISFIFO(st.st_mode),
                      "the FIFO is gone");
     }},
    {"a FIFO in place of the local manifest", ending::by_quit_after_failure,
     [](const own_files &f, const std::string &) { (void)mkfifo(f.manifest().c_str(), 0600); },
     [](const own_files &f, const std::string &) {
         return all_of({expect_log_line(f, "Error in fenu_file_manifest::load_file(), file '" +
                                               f.manifest() + "' is not a regular file."),
                        expect_log_line(f, "Sorry, no executables found - cannot start game.")});
     }},
    {"a FIFO in place of bootname.txt", ending::by_itself,
     [](const own_files &f, const std::string &) {
         f.add_client("client");
         f.list({"client"});
         (void)mkfifo(f.home.config("bootname.txt").c_str(), 0600);
     },
     [](const own_files &f, const std::string &) {
         return all_of(
             {check(f.started() == f.started_line("client"), "started: '" + f.started() + "'"),
              check(is_regular(f.home.config("bootname.txt")) &&
                        read_file(f.home.config("bootname.txt")) == "client\n",
                    "marker not replaced"),
              expect_log_line(f, "Crash detection marker '" + f.home.config("bootname.txt") +
                                     "' is not a regular file, ignored.")});
     }},
    {"launcher.cfg of 10 MB: <a> nested without end", ending::by_quit_key,
     [](const own_files &f, const std::string &) {
         f.add_broken_image("broken");
         f.list({"broken"});
         write_file(f.home.config("launcher.cfg"), endless_xml(10u << 20));
     },
     [](const own_files &f, const std::string &) {
         return all_of({expect_log_line(f, "Unable to load system config - config file '" +
                                               f.home.config("launcher.cfg") + "' is too large."),
                        check(read_file(f.home.config("launcher.cfg")) == config_file(0),
                              "launcher.cfg not replaced by a fresh file")});
     }},
    {"launcher.cfg of 50 MB: <a> nested without end", ending::by_quit_key,
     [](const own_files &f, const std::string &) {
         f.add_broken_image("broken");
         f.list({"broken"});
         write_file(f.home.config("launcher.cfg"), endless_xml(50u << 20));
     },
     [](const own_files &f, const std::string &) {
         return check(read_file(f.home.config("launcher.cfg")) == config_file(0),
                      "launcher.cfg not replaced by a fresh file");
     }},
    {"launcher.cfg of 60 KB: <a> nested without end, below the size bound", ending::by_quit_key,
     [](const own_files &f, const std::string &) {
         f.add_broken_image("broken");
         f.list({"broken"});
         write_file(f.home.config("launcher.cfg"), endless_xml(60u << 10));
     },
     [](const own_files &f, const std::string &) {
         return all_of(
             {expect_log_line(f, "Warning in tavi_xml_reader::read_tag(), tags nested deeper "
                                 "than 16, giving up."),
              check(read_file(f.home.config("launcher.cfg")) == config_file(0),
                    "launcher.cfg not replaced by a fresh file")});
     }},
    {"launcher.cfg a link to a device", ending::by_quit_key,
     [](const own_files &f, const std::string &outside) {
         f.add_broken_image("broken");
         f.list({"broken"});
         // A device node of the test's own, the same device as /dev/zero.
         (void)mknod((outside + "/zero").c_str(), S_IFCHR | 0666, makedev(1, 5));
         (void)symlink((outside + "/zero").c_str(), f.home.config("launcher.cfg").c_str());
     },
     [](const own_files &f, const std::string &outside) {
         struct stat st;
         return all_of({check(lstat((outside + "/zero").c_str(), &st) == 0 && S_ISCHR(st.st_mode) &&
                                  st.st_rdev == makedev(1, 5),
                              "the device was replaced"),
                        check(test_util::names_in(outside) == std::set<std::string>{"zero"},
                              "files left beside the device"),
                        check(is_regular(f.home.config("launcher.cfg")) &&
                                  read_file(f.home.config("launcher.cfg")) == config_file(0),
                              "launcher.cfg not replaced by a fresh file")});
     }},
    {"bootname.txt a link to another file", ending::by_itself,
     [](const own_files &f, const std::string &outside) {
         f.add_client("client");
         f.list({"client"});
         write_file(outside + "/precious", "precious\n", 0644);
         (void)symlink((outside + "/precious").c_str(), f.home.config("bootname.txt").c_str());
     },
     [](const own_files &f, const std::string &outside) {
         return all_of(
             {check(read_file(outside + "/precious") == "precious\n", "the linked file changed"),
              check(f.started() == f.started_line("client"), "started: '" + f.started() + "'"),
              check(is_regular(f.home.config("bootname.txt")) &&
                        read_file(f.home.config("bootname.txt")) == "client\n",
                    "marker not replaced")});
     }},
    {"a client that is a link to a file outside executables/", ending::by_itself,
     [](const own_files &f, const std::string &outside) {
         write_file(outside + "/system_tool", own_files::client_script(), 0644);
         (void)symlink((outside + "/system_tool").c_str(),
                       (f.executables() + "/zz_newest").c_str());
         f.add_client("client");
         f.list({"client", "zz_newest"});
     },
     [](const own_files &f, const std::string &outside) {
         struct stat st;
         return all_of(
             {check(stat((outside + "/system_tool").c_str(), &st) == 0 &&
                        (st.st_mode & 07777) == 0644,
                    "the outside file's mode changed"),
              check(f.started() == f.started_line("client"), "started: '" + f.started() + "'"),
              expect_log_line(f, "Boot refused for filename '" + f.executables() +
                                     "/zz_newest', it is a link leading outside '" +
                                     f.executables() + "'.")});
     }},
    {"the local manifest lists one name twice, and bootname.txt names it", ending::by_itself,
     [](const own_files &f, const std::string &) {
         f.add_client("client");
         f.list({"client", "client"});
         write_file(f.home.config("bootname.txt"), "client\n");
     },
     [](const own_files &f, const std::string &) {
         return all_of(
             {check(f.started() == f.started_line("client"), "started: '" + f.started() + "'"),
              expect_log_line(f, "No other images, retrying.")});
     }},
};

class OwnFiles : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(test_util::private_display().empty()) << "no Xvfb"; }
};

} // namespace

TEST_F(OwnFiles, HostileOrBrokenFilesNeitherHangNorGrowNorReachOutside)
{
    long ordinary = ordinary_peak_kb();
    ASSERT_GT(ordinary, 0) << "the ordinary run did not show its window";
    for (const hostile_case &c : hostile_cases) {
        SCOPED_TRACE(c.what);
        launcher_home home;
        test_util::temp_dir outside;
        ASSERT_EQ(mkdir(home.config_dir().c_str(), 0700), 0);
        ASSERT_EQ(mkdir(home.config("executables").c_str(), 0700), 0);
        own_files files{home};
        c.prepare(files, outside.path());
        auto started = std::chrono::steady_clock::now();
        run_outcome o = run_launcher(home, c.how);
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_EQ(o.failure, "");
        if (c.how != ending::by_itself) {
            EXPECT_TRUE(o.window) << "no window within the bound";
        }
        EXPECT_EQ(o.status, c.how == ending::by_quit_after_failure ? 1 : 0)
            << "-1: still running after the bound; log:\n"
            << log_of(home);
        EXPECT_LT(o.peak_kb, ordinary + allowed_growth_kb) << "ordinary run: " << ordinary << " kB";
        EXPECT_EQ(c.check(files, outside.path()), "");
        std::cout << "[ case ] " << c.what << ": " << seconds << " s, peak " << o.peak_kb / 1024
                  << " MB (ordinary " << ordinary / 1024 << " MB)\n";
    }
}

TEST_F(OwnFiles, SavesKilledHalfWayLeaveOneWholeFileAndNoPileOfLeftovers)
{
    launcher_home home;
    ASSERT_EQ(mkdir(home.config_dir().c_str(), 0700), 0);
    // Every option switches the flag, so every option is a save; -h ends the run before any
    // window opens. Far more saves than a round lets happen before its kill.
    std::vector<std::string> switches;
    for (int i = 0; i < 1000; i++)
        switches.push_back(i % 2 ? "-u" : "-b");
    switches.push_back("-h");
    std::mt19937 random(20261211);
    const std::string cfg = home.config("launcher.cfg");
    const std::string leftover = "launcher.cfg.tmp";
    const std::string saving_line = "Saving system config to file '" + cfg + "'.";
    int kills = 0, left_half_way = 0;
    for (int round = 0; round < 25; round++) {
        SCOPED_TRACE(round);
        int saves_before = count_lines(log_of(home), saving_line);
        int kill_after = 1 + int(random() % 200); // saves of this run
        test_util::child_process launcher(
            [&] {
                std::vector<std::string> argv = {MORVELLE_LAUNCHER_BINARY};
                argv.insert(argv.end(), switches.begin(), switches.end());
                return argv;
            }(),
            home.options());
        bool reached = test_util::wait_until(
            [&] { return count_lines(log_of(home), saving_line) - saves_before >= kill_after; },
            60);
        ASSERT_TRUE(reached) << log_of(home);
        ASSERT_TRUE(launcher.running()) << "ran out of saves before the kill";
        kill(launcher.pid(), SIGKILL);
        EXPECT_EQ(launcher.wait(10), 128 + SIGKILL);
        kills++;

        std::set<std::string> names = test_util::names_in(home.config_dir());
        names.erase("pelter_launcher_log.txt");
        names.erase("executables");
        left_half_way += names.count(leftover);
        names.erase(leftover);
        EXPECT_EQ(names, std::set<std::string>{"launcher.cfg"}) << "nothing but one leftover";
        std::string content = read_file(cfg);
        EXPECT_TRUE(content == config_file(0) || content == config_file(1)) << content;
    }
    // A run that saves clears what the last kill left.
    ASSERT_EQ(home.run({"-b", "-u", "-h"}).status, 0);
    EXPECT_EQ(read_file(cfg), config_file(0));
    EXPECT_FALSE(file_exists(home.config(leftover)));
    std::cout << "[ kills ] " << kills << " kills, " << left_half_way
              << " of them in the middle of a save (one leftover each, cleared by the next)\n";
}

TEST_F(OwnFiles, TmpFallbackMadeByAnotherUserIsPassedOver)
{
    struct {
        const char *what;
        // Prepares <fake tmp>/Morvelle; `victim` is someone's file in the fake /tmp.
        void (*prepare)(const std::string &tmp, const std::string &victim);
        bool used;
    } cases[] = {
        {"made by another user, launcher.cfg a link to a victim's file",
         [](const std::string &tmp, const std::string &victim) {
             std::string d = tmp + "/Morvelle";
             mkdir(d.c_str(), 0777);
             chmod(d.c_str(), 0777);
             (void)symlink(victim.c_str(), (d + "/launcher.cfg").c_str());
             (void)symlink(victim.c_str(), (d + "/pelter_launcher_log.txt").c_str());
             (void)chown(d.c_str(), 65534, 65534);
         },
         false},
        {"this user's, but a link",
         [](const std::string &tmp, const std::string &) {
             mkdir((tmp + "/elsewhere").c_str(), 0700);
             (void)symlink("elsewhere", (tmp + "/Morvelle").c_str());
         },
         false},
        {"this user's, mode 0700",
         [](const std::string &tmp, const std::string &) {
             mkdir((tmp + "/Morvelle").c_str(), 0700);
         },
         true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        test_util::temp_dir t;
        // What the launcher sees as /tmp: the X server's sockets, someone's file, a working
        // directory whose ".Morvelle" is taken by a file.
        std::string tmp = t / "tmp";
        ASSERT_EQ(mkdir(tmp.c_str(), 0777), 0);
        ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
        ASSERT_EQ(mkdir((tmp + "/.X11-unix").c_str(), 0777), 0);
        ASSERT_EQ(mkdir((tmp + "/work").c_str(), 0755), 0);
        ASSERT_TRUE(write_file(tmp + "/work/.Morvelle", "in the way\n"));
        std::string victim = tmp + "/victims_file";
        ASSERT_TRUE(write_file(victim, "victim\n", 0644));
        ASSERT_EQ(chown(victim.c_str(), 65534, 65534), 0);
        c.prepare(tmp, "/tmp/victims_file");

        test_util::forked_result r = test_util::run_forked(
            [&]() -> std::string {
                if (unshare(CLONE_NEWNS) != 0 ||
                    mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    return "no mount namespace";
                std::vector<std::string> keep = test_util::test_trees();
                keep.push_back("/tmp/.X11-unix");
                std::string error = test_util::replace_tmp(tmp, keep);
                if (!error.empty())
                    return "cannot put the test's /tmp in place: " + error;
                test_util::run_options o;
                o.set = {"HOME=/dev/null", "DISPLAY=" + test_util::private_display()};
                o.cwd = "/tmp/work";
                test_util::child_process launcher({MORVELLE_LAUNCHER_BINARY}, o);
                // Nothing to start: the window says so and waits for 'q'.
                std::string log = (c.used ? "/tmp/Morvelle" : "/tmp/work/Morvelle") +
                                  std::string("/pelter_launcher_log.txt");
                test_util::wait_until(
                    [&] { return e2e::count_lines(read_file(log), nothing_started) > 0; }, 40);
                std::string id = e2e::find_window(test_util::private_display(), title, 10);
                if (id.empty() || !e2e::press_keys(test_util::private_display(), id, "q"))
                    return std::string("no window to quit");
                return std::to_string(launcher.wait(40));
            },
            90);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.output, "1") << "nothing to boot: the player quits the window that says so";
        EXPECT_EQ(read_file(victim), "victim\n");
        struct stat st;
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        std::string used = c.used ? tmp + "/Morvelle" : tmp + "/work/Morvelle";
        std::string unused = c.used ? tmp + "/work/Morvelle" : tmp + "/Morvelle";
        EXPECT_EQ(read_file(used + "/launcher.cfg"), config_file(0));
        EXPECT_TRUE(is_regular(used + "/pelter_launcher_log.txt"));
        EXPECT_EQ(test_util::file_mode(used), 0700);
        if (c.used) {
            EXPECT_FALSE(file_exists(unused));
        } else {
            EXPECT_FALSE(is_regular(unused + "/launcher.cfg")) << "nothing written there";
        }
    }
}

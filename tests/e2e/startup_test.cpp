// Start-up and the command line, as a player meets them: the real binary on a private X server.
#include "tests/e2e/launcher_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

using e2e::count_lines;
using e2e::has_lines_in_order;
using e2e::launcher_home;

namespace {

const std::string binary = MORVELLE_LAUNCHER_BINARY;
const std::string start_banner =
    "--------------------------- LAUNCHER START --------------------------";

class Startup : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(test_util::private_display().empty()) << "no Xvfb"; }
    launcher_home home;
};

} // namespace

// The help as the terminal shows it.
std::string terminal_help(const std::string &log_path)
{
    return "Usage: morvelle-launcher [-h] [-b] [-u] [-v] [--version]\n"
           "Checks for a new version of the game, downloads it and starts it.\n"
           "\n"
           "  -h, --help      show this help and exit\n"
           "  -b, --beta      switch to beta-test mode (remembered)\n"
           "  -u, --unbeta    switch out of beta-test mode (remembered)\n"
           "  -v, --verbose   more verbose debug printing\n"
           "      --version   show the launcher's version and exit\n"
           "\n"
           "Keys in the window: Escape shows the options, 'b' switches beta-test mode,\n"
           "Enter starts the installed game at once, 'q' quits.\n"
           "The log is kept in " +
           log_path + ".\n";
}

TEST_F(Startup, HelpGoesToTheLogAndExitsZero)
{
    // Options after -h are not looked at: the unknown one must not turn the status into 1.
    test_util::run_result r = home.run({"-h", "--no-such-option"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, terminal_help(home.log_path()));
    EXPECT_EQ(r.err, "");
    std::string log = home.log();
    EXPECT_TRUE(has_lines_in_order(
        log, {
                 "tavi_client_try_open_debug_logfile() opened logfile '" + home.log_path() + "'",
                 start_banner,
                 "Executable name '" + binary + "'.",
                 "Syntax:",
                 binary + " [-h] [-b] [-u] [-v]",
                 "",
                 "Options are:",
                 "  -h   - this help screen",
                 "  -b   - switch to beta test mode",
                 "  -u   - switch out of beta test mode",
                 "  -v   - more verbose debug printing",
                 "",
             }));
    EXPECT_EQ(count_lines(log, "Syntax:"), 1);
    EXPECT_EQ(log.find("unknown command line option"), std::string::npos);
    EXPECT_EQ(test_util::file_mode(home.config_dir()), 0700);
    EXPECT_EQ(test_util::file_mode(home.log_path()), 0644);
    EXPECT_FALSE(test_util::file_exists(home.config("xx-rw-test.qqq")));
}

TEST_F(Startup, LogIsAppendedAcrossRuns)
{
    ASSERT_EQ(home.run({"-h"}).status, 0);
    ASSERT_EQ(home.run({"--HELP"}).status, 0);
    EXPECT_EQ(count_lines(home.log(), start_banner), 2);
    EXPECT_EQ(count_lines(home.log(), "Syntax:"), 2);
}

TEST_F(Startup, WithoutHomeItRefusesToBoot)
{
    test_util::run_options o = home.options();
    o.set.erase(o.set.begin()); // HOME=...
    o.unset = {"HOME"};
    test_util::run_result r = home.run({}, o);
    EXPECT_EQ(r.status, 1);
    // The library's own report opens the log on standard output, since no log is named yet.
    EXPECT_EQ(r.out,
              "Error in tavi_client_set_up_config_directory(), unable to fetch home directory - "
              "please set HOME environment variable and restart.\n"
              "Boot failed, unable to get at system config directory.\n");
    EXPECT_FALSE(test_util::file_exists(home.config_dir()));
}

TEST_F(Startup, OptionsActInOrder)
{
    struct {
        std::vector<std::string> arguments;
        int status;
        std::vector<std::string> lines;
    } cases[] = {
        {{"-bx"}, 1, {"Sorry, unknown command line option '-bx'.  Use '-h' for a list."}},
        {{"-B", "--BETA", "-h"},
         0,
         {"Forcing beta test mode.", "Forcing beta test mode.", "Syntax:"}},
        {{"-b more words", "-h"}, 0, {"Forcing beta test mode.", "Syntax:"}},
        {{"-v", "--Verbose", "later"},
         1,
         {"Setting verbose printing mode.", "Setting verbose printing mode.",
          "Sorry, unknown command line option 'later'.  Use '-h' for a list."}},
        {{"--unbeta", "-U", "-h"},
         0,
         {"Forcing non-beta test mode.", "Forcing non-beta test mode.", "Syntax:"}},
        {{""}, 1, {"Sorry, unknown command line option ''.  Use '-h' for a list."}},
    };
    for (const auto &c : cases) {
        launcher_home fresh;
        test_util::run_result r = fresh.run(c.arguments);
        std::string shown;
        for (const auto &a : c.arguments)
            shown += "[" + a + "]";
        EXPECT_EQ(r.status, c.status) << shown << "\n" << fresh.log();
        std::vector<std::string> wanted = {"Executable name '" + binary + "'."};
        wanted.insert(wanted.end(), c.lines.begin(), c.lines.end());
        EXPECT_TRUE(has_lines_in_order(fresh.log(), wanted)) << shown;
    }
}

TEST_F(Startup, ArgumentsAreLoggedAsAscii)
{
    // Bytes that are not ASCII never reach the log as they are.
    test_util::run_result r = home.run({"caf\xc3\xa9\xff"});
    EXPECT_EQ(r.status, 1);
    std::string log = home.log();
    size_t at = log.find("Sorry, unknown command line option '");
    ASSERT_NE(at, std::string::npos) << log;
    std::string line = log.substr(at, log.find('\n', at) - at);
    for (unsigned char c : line)
        EXPECT_TRUE(c >= 32 && c < 127) << line;
    EXPECT_NE(line.find("'caf"), std::string::npos) << line;
}

TEST_F(Startup, LogsWithStandardInputClosed)
{
    // The log then gets descriptor 0, which is as good as any other.
    test_util::run_options o = home.options();
    o.close_stdin = true;
    test_util::run_result r = home.run({"-h"}, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(has_lines_in_order(home.log(), {start_banner, "Syntax:"}));
}

// What needs no window needs no display: help and version on standard output, an unknown
// option's usage line on standard error; the log gets its lines as ever.
TEST_F(Startup, TerminalOptionsWithoutADisplay)
{
    struct {
        std::vector<std::string> arguments;
        int status;
        std::string out, err;
        std::vector<std::string> log_lines;
    } cases[] = {
        {{"--help"}, 0, "(help)", "", {"Syntax:", binary + " [-h] [-b] [-u] [-v]"}},
        {{"--version"},
         0,
         "morvelle-launcher 1.096-g64-rc4\n",
         "",
         {"Launcher Version: 1.096-g64-rc4"}},
        {{"-b", "--colour"},
         1,
         "",
         "morvelle-launcher: unknown option '--colour'; usage: morvelle-launcher [-h] [-b] [-u] "
         "[-v] [--version]\n",
         {"Forcing beta test mode.",
          "Sorry, unknown command line option '--colour'.  Use '-h' for a list."}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arguments.back());
        launcher_home fresh;
        test_util::run_options o = fresh.options();
        o.set.erase(o.set.begin() + 1); // DISPLAY=...
        o.unset = {"DISPLAY", "WAYLAND_DISPLAY"};
        test_util::run_result r = fresh.run(c.arguments, o);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, c.out == "(help)" ? terminal_help(fresh.log_path()) : c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(has_lines_in_order(fresh.log(), c.log_lines));
    }
}

// A log that has grown past 4 MiB is moved aside at start-up, once: the older generation it
// replaces is gone, the new log starts with the run.
TEST_F(Startup, ALargeLogIsMovedAsideOnce)
{
    const std::string old_log = home.config("pelter_launcher_log.old.txt");
    ASSERT_EQ(mkdir(home.config_dir().c_str(), 0700), 0);
    std::string grown(4 * 1024 * 1024 + 1, '.');
    grown.back() = '\n';
    ASSERT_TRUE(test_util::write_file(home.log_path(), grown));
    ASSERT_TRUE(test_util::write_file(old_log, "an older generation\n"));
    ASSERT_EQ(home.run({"-h"}).status, 0);
    EXPECT_EQ(test_util::read_file(old_log), grown);
    std::string log = home.log();
    EXPECT_LT(log.size(), 4096u);
    EXPECT_TRUE(has_lines_in_order(log, {start_banner,
                                         "The earlier log (" + std::to_string(grown.size()) +
                                             " bytes) was moved to '" + old_log + "'.",
                                         "Syntax:"}));
    // Below the limit the log is appended to as before.
    ASSERT_EQ(home.run({"-h"}).status, 0);
    EXPECT_EQ(count_lines(home.log(), start_banner), 2);
    EXPECT_EQ(test_util::read_file(old_log), grown);
}

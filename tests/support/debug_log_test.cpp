// The debug log and report_error: level gating, masks, opening rules and failing writes. The log
// is process-wide, so each case runs in a forked child.
#include "support/debug_log.h"

#include "support/fixed_string.h"
#include "tests/common/forked_call.h"
#include "tests/common/test_util.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/syscall.h>
#include <unistd.h>

using test_util::read_file;
using test_util::run_forked;
using test_util::temp_dir;

// Counts the write() calls made on one descriptor, passing every call on to the kernel.
namespace {
int watched_descriptor = -1;
int watched_writes = 0;
} // namespace

extern "C" ssize_t write(int fd, const void *data, size_t size)
{
    if (fd == watched_descriptor)
        ++watched_writes;
    return syscall(SYS_write, fd, data, size);
}

namespace {

// In a child: the log goes to `path`, opened now, with `level` as log_level.
void open_log(const std::string &path, int level)
{
    tavi_client_set_debug_logfile_name(path.c_str());
    tavi_client_try_open_debug_logfile();
    log_level = level;
}

} // namespace

TEST(ReportError, LevelMaskAndSwitch)
{
    struct {
        int level;
        uint32_t mask;
        bool enabled;
        uint32_t category;
        bool written;
    } cases[] = {
        {3, 0, true, REPORT_TRACE, true},
        {2, 0, true, REPORT_TRACE, false},
        {1, 0, true, REPORT_MISUSE, true},
        {0, 0, true, REPORT_MISUSE, false},
        {1, REPORT_MISUSE, true, REPORT_MISUSE, false},
        {1, REPORT_MISUSE, true, REPORT_MISUSE | REPORT_RUNTIME, true}, // bit 2 is not masked
        {3, REPORT_TRACE, true, REPORT_TRACE, false},
        {2, 0, true, REPORT_TRACE | REPORT_MISUSE, false}, // tracing among the bits needs 3
        {3, 0, false, REPORT_MISUSE, false},
    };
    for (const auto &c : cases) {
        temp_dir dir;
        std::string path = dir / "log.txt";
        test_util::forked_result r = run_forked([&] {
            open_log(path, c.level);
            report_error_set_mask(c.mask);
            if (!c.enabled)
                report_error_disable();
            report_error("Error in thing::call(), it broke.", c.category);
            return std::string();
        });
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(read_file(path), c.written ? "Error in thing::call(), it broke.\n" : "")
            << "level " << c.level << " mask " << c.mask << " category " << c.category;
    }
}

TEST(DebugLog, FirstMessageWithoutANameGoesToStandardOutput)
{
    temp_dir dir;
    std::string out = dir / "stdout.txt";
    test_util::forked_result r = run_forked([&] {
        freopen(out.c_str(), "w", stdout);
        log_printf("first %d\n", 1);
        tavi_client_set_debug_logfile_name((dir / "late.txt").c_str());
        return std::string(tavi_client_debug_logfile_is_open() ? "open" : "closed");
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "open");
    EXPECT_EQ(read_file(out),
              "first 1\n"
              "Error in tavi_client_set_debug_logfile_name(), logfile already open.\n");
    EXPECT_FALSE(test_util::file_exists(dir / "late.txt"));
}

TEST(DebugLog, NamedFileOpensOnFirstMessageAndAppends)
{
    temp_dir dir;
    std::string path = dir / "log.txt";
    ASSERT_TRUE(test_util::write_file(path, "earlier\n"));
    test_util::forked_result r = run_forked([&] {
        log_level = 3;
        tavi_client_set_debug_logfile_name(path.c_str());
        log_printf("now\n");
        return std::string();
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path),
              "earlier\ntavi_client_try_open_debug_logfile() opened logfile '" + path + "'\nnow\n");
}

TEST(DebugLog, AutoOpenNameMakesALogInTmp)
{
    std::string name = "morvelle-debug-log-test-" + std::to_string(getpid()) + ".log";
    std::string path = "/tmp/" + name;
    unlink(path.c_str());
    test_util::forked_result r = run_forked([&] {
        umask(0);
        tavi_client_set_autoopen_debug_logfile_name(name.c_str());
        log_printf("hello\n");
        log_printf("again\n");
        return std::string(tavi_client_get_debug_logfile_name());
    });
    std::string content = read_file(path);
    int mode = test_util::file_mode(path);
    unlink(path.c_str());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, path);
    EXPECT_EQ(content, "hello\nagain\n");
    EXPECT_EQ(mode, 0644);
}

TEST(DebugLog, FailedOpenDropsMessagesWithoutRetrying)
{
    temp_dir dir;
    std::string path = dir / "later/log.txt";
    test_util::forked_result r = run_forked([&] {
        tavi_client_set_debug_logfile_name(path.c_str());
        log_printf("lost\n");
        int failed = tavi_client_debug_logfile_open_failed();
        // The place becomes writeable, but no new attempt is made.
        mkdir((dir / "later").c_str(), 0700);
        log_printf("also lost\n");
        return std::to_string(failed) + std::to_string(tavi_client_debug_logfile_is_open());
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "10");
    EXPECT_FALSE(test_util::file_exists(path));
}

TEST(DebugLog, OnlyARegularFileIsALog)
{
    // Whatever stands at the log's name, the open neither blocks nor writes anywhere else.
    temp_dir outside;
    std::string victim = outside / "victim";
    struct {
        const char *what;
        void (*place)(const std::string &path, const std::string &victim);
    } cases[] = {
        {"a FIFO",
         [](const std::string &p, const std::string &) { (void)mkfifo(p.c_str(), 0644); }},
        {"a link to a file",
         [](const std::string &p, const std::string &v) { (void)symlink(v.c_str(), p.c_str()); }},
        {"a dangling link",
         [](const std::string &p, const std::string &v) {
             (void)symlink((v + "-new").c_str(), p.c_str());
         }},
        {"a device",
         [](const std::string &p, const std::string &) {
             (void)mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)); // as /dev/null
         }},
        {"a directory",
         [](const std::string &p, const std::string &) { (void)mkdir(p.c_str(), 0700); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        std::string path = dir / "log.txt";
        ASSERT_TRUE(test_util::write_file(victim, "victim\n"));
        c.place(path, victim);
        test_util::forked_result r = run_forked(
            [&] {
                tavi_client_set_debug_logfile_name(path.c_str());
                log_printf("lost\n");
                return std::to_string(tavi_client_debug_logfile_open_failed()) +
                       std::to_string(tavi_client_debug_logfile_is_open());
            },
            10);
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.output, "10");
        EXPECT_EQ(read_file(victim), "victim\n");
        EXPECT_FALSE(test_util::file_exists(victim + "-new"));
    }
}

TEST(DebugLog, DescriptorZeroIsAWorkingLog)
{
    // A process started with standard input closed gets descriptor 0 for its log.
    temp_dir dir;
    std::string path = dir / "log.txt";
    test_util::forked_result r = run_forked([&] {
        close(0);
        tavi_signal_safe_logfile log;
        int opened = log.open(path.c_str());
        int descriptor = log.descriptor();
        int written = log.write("on zero\n");
        return std::to_string(opened) + std::to_string(descriptor) + std::to_string(written);
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "101");
    EXPECT_EQ(read_file(path), "on zero\n");
}

TEST(DebugLog, FailingWritesStopAtTheRecursionLimitThenStaySilent)
{
    temp_dir dir;
    std::string path = dir / "log.txt";
    test_util::forked_result r = run_forked(
        [&] {
            open_log(path, 3);
            // From here on every write to the log fails (EFBIG), as on a full disk.
            signal(SIGXFSZ, SIG_IGN);
            struct rlimit none = {0, 0};
            if (setrlimit(RLIMIT_FSIZE, &none) != 0)
                return std::string("setrlimit failed");
            watched_descriptor = debug_log.descriptor();
            watched_writes = 0;
            log_printf("first\n");
            int first = watched_writes;
            watched_writes = 0;
            int result = debug_log.write("second\n");
            int second = watched_writes;
            return std::to_string(first) + " " + std::to_string(second) + " " +
                   std::to_string(result);
        },
        20);
    ASSERT_EQ(r.status, 0);
    // One attempt per nesting level up to the limit; afterwards one silent attempt per message.
    EXPECT_EQ(r.output, std::to_string(tavi_signal_safe_logfile::recursion_limit) + " 1 0");
}

// A caller that logs a failure and then reads errno reads its own: neither a log that cannot be
// opened nor writes that fail change it.
TEST(DebugLog, LoggingLeavesErrnoAsItWas)
{
    temp_dir dir;
    test_util::forked_result r = run_forked([&] {
        std::string seen;
        tavi_client_set_debug_logfile_name((dir / "missing/log.txt").c_str());
        errno = EXDEV;
        log_printf("not opened\n");
        seen += std::to_string(errno == EXDEV);
        return seen;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "1");
    r = run_forked([&] {
        std::string seen;
        open_log(dir / "log.txt", 3);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit none = {0, 0};
        if (setrlimit(RLIMIT_FSIZE, &none) != 0)
            return std::string("setrlimit failed");
        for (int written : {0, 1, 2}) {
            errno = EXDEV;
            if (written == 0)
                log_printf("full\n");
            else if (written == 1)
                log_at(1, "full\n");
            else
                report_errorf(REPORT_RUNTIME, "full %d", written);
            seen += std::to_string(errno == EXDEV);
        }
        return seen;
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "111");
}

TEST(DebugLog, WriteNumberAndDumpBytes)
{
    temp_dir dir;
    std::string path = dir / "log.txt";
    test_util::forked_result r = run_forked([&] {
        open_log(path, 2);
        for (int32_t n : {0, 7, -7, INT_MAX, INT_MIN}) {
            debug_log.write_number(n);
            debug_log.write(" ");
        }
        const unsigned char bytes[] = {'A', 10, 7, 200};
        log_dump_bytes(bytes, 4);
        log_level = 1;
        log_dump_bytes(bytes, 4); // below level 2: nothing
        log_dump_bytes(bytes, 0);
        return std::string();
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path), "0 7 -7 2147483647 -2147483648 A\n..");
}

TEST(DebugLog, LongMessagesAreCutToTheFormatBuffer)
{
    temp_dir dir;
    std::string path = dir / "log.txt";
    std::string text(20000, 'x');
    test_util::forked_result r = run_forked([&] {
        open_log(path, 1);
        log_printf("%s", text.c_str());
        return std::string();
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(read_file(path), text.substr(0, 10239));
}

// report_errorf and log_at against the idioms they replace: a message built by hand in a
// fixed_string and passed to report_error, and log_printf behind an `if (log_level >= n)`.
TEST(ReportErrorf, WritesWhatTheHandBuiltMessageWrote)
{
    std::string long_name(7000, 'n');
    std::string longer_name(20000, 'm');
    struct {
        const char *what;
        int level;
        uint32_t mask;
        uint32_t category;
        std::function<void()> by_hand, by_format;
        std::string written;
    } cases[] = {
        {"a report at level 1", 1, 0, REPORT_RUNTIME,
         [] {
             fixed_string m("Error in thing::call(), '");
             m.append("file");
             m.append("' had ");
             m.append_int(-42);
             m.append(" bytes.");
             report_error(m.c_str(), REPORT_RUNTIME);
         },
         [] {
             report_errorf(REPORT_RUNTIME, "Error in thing::call(), '%s' had %d bytes.", "file",
                           -42);
         },
         "Error in thing::call(), 'file' had -42 bytes.\n"},
        {"masked", 1, REPORT_RUNTIME, REPORT_RUNTIME,
         [] { report_error("masked 1", REPORT_RUNTIME); },
         [] { report_errorf(REPORT_RUNTIME, "masked %d", 1); }, ""},
        {"tracing below level 3", 2, 0, REPORT_TRACE, [] { report_error("trace 1", REPORT_TRACE); },
         [] { report_errorf(REPORT_TRACE, "trace %d", 1); }, ""},
        {"tracing at level 3", 3, 0, REPORT_TRACE, [] { report_error("trace 1", REPORT_TRACE); },
         [] { report_errorf(REPORT_TRACE, "trace %d", 1); }, "trace 1\n"},
        {"a null name", 1, 0, REPORT_MISUSE,
         [] {
             fixed_string m("name ");
             m.append(static_cast<const char *>(nullptr));
             report_error(m.c_str(), REPORT_MISUSE);
         },
         [] {
             // Through a volatile pointer: a literal null is a compile-time error.
             const char *volatile none = nullptr;
             report_errorf(REPORT_MISUSE, "name %s", none);
         },
         "name (null)\n"},
        {"a percent sign in an argument", 1, 0, REPORT_MISUSE,
         [] { report_error("file '%s%d'", REPORT_MISUSE); },
         [] { report_errorf(REPORT_MISUSE, "file '%s'", "%s%d"); }, "file '%s%d'\n"},
        {"cut at fixed_string's length", 1, 0, REPORT_RUNTIME,
         [&] {
             fixed_string m("File '");
             m.append(long_name.c_str());
             m.append("'.");
             report_error(m.c_str(), REPORT_RUNTIME);
         },
         [&] { report_errorf(REPORT_RUNTIME, "File '%s'.", long_name.c_str()); },
         "File '" + long_name.substr(0, fixed_string::max_length - 6) + "\n"},
        {"log_at at its level", 2, 0, 0,
         [] {
             if (log_level >= 2)
                 log_printf("Progress %d%%\n", 50);
         },
         [] { log_at(2, "Progress %d%%\n", 50); }, "Progress 50%\n"},
        {"log_at below its level", 1, 0, 0,
         [] {
             if (log_level >= 2)
                 log_printf("Progress %d%%\n", 50);
         },
         [] { log_at(2, "Progress %d%%\n", 50); }, ""},
        {"log_at at level 0 with the log silent", 0, 0, 0, [] { log_printf("always\n"); },
         [] { log_at(0, "always\n"); }, "always\n"},
        {"log_at cut at log_printf's buffer", 1, 0, 0,
         [&] {
             if (log_level >= 1)
                 log_printf("%s", longer_name.c_str());
         },
         [&] { log_at(1, "%s", longer_name.c_str()); }, longer_name.substr(0, 10239)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        std::string by_hand = dir / "by_hand.txt", by_format = dir / "by_format.txt";
        std::pair<std::string, std::function<void()>> runs[] = {{by_hand, c.by_hand},
                                                                {by_format, c.by_format}};
        for (const auto &run : runs) {
            test_util::forked_result r = run_forked([&] {
                open_log(run.first, c.level);
                report_error_set_mask(c.mask);
                run.second();
                return std::string();
            });
            ASSERT_EQ(r.status, 0);
        }
        EXPECT_EQ(read_file(by_format), c.written);
        EXPECT_EQ(read_file(by_format), read_file(by_hand));
    }
}

// Replacing files through a locked temporary file: what the destination and the directory hold
// after saves, failures, leftovers of killed savers, links, and savers running at once.
#include "support/safe_replace.h"

#include "tests/common/forked_call.h"
#include "tests/common/forked_peer.h"
#include "tests/common/test_util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <string>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using test_util::file_mode;
using test_util::read_file;
using test_util::run_forked;
using test_util::temp_dir;
using test_util::write_file;

namespace {

bool is_link(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// One whole save of `content`: "ok", or "failed: <errno text>".
std::string save(const std::string &path, const std::string &content, unsigned flags = 0)
{
    tavi_safe_replace s;
    if (!tavi_safe_replace_begin(&s, path.c_str(), flags))
        return std::string("failed: ") + strerror(errno);
    if (fputs(content.c_str(), s.stream) < 0) {
        tavi_safe_replace_abort(&s);
        return "failed: write";
    }
    if (!tavi_safe_replace_commit(&s))
        return std::string("failed: ") + strerror(errno);
    return "ok";
}

// Another process saving the same destination: it begins, writes `content` and reports
// "begun", then commits on 'c' or aborts on 'a'; or the test kills it mid-save. Killed by PID
// when the test ends (and by the kernel if the test dies).
class other_saver : public test_util::forked_peer {
public:
    other_saver(const std::string &path, const std::string &content)
        : forked_peer([path, content](channel &c) {
              tavi_safe_replace s;
              bool begun = tavi_safe_replace_begin(&s, path.c_str()) &&
                           fputs(content.c_str(), s.stream) >= 0 && fflush(s.stream) == 0;
              c.answer(begun ? "begun" : "refused");
              int command = c.next_command();
              if (command >= 0 && begun) {
                  if (command == 'c')
                      c.answer(tavi_safe_replace_commit(&s) ? "committed" : "failed");
                  else
                      tavi_safe_replace_abort(&s);
              }
          })
    {
    }
};

int failing_fsync(int)
{
    errno = EIO;
    return -1;
}
int failing_renameat(int, const char *, int, const char *)
{
    errno = EXDEV;
    return -1;
}

// Swaps one system call for the life of the object.
class injected {
public:
    explicit injected(const tavi_safe_replace_calls &calls) : saved_(tavi_safe_replace_system)
    {
        tavi_safe_replace_system = calls;
    }
    ~injected() { tavi_safe_replace_system = saved_; }

private:
    tavi_safe_replace_calls saved_;
};

} // namespace

TEST(SafeReplace, NewAndReplacedFiles)
{
    temp_dir dir;
    std::string path = dir / "settings.cfg";
    test_util::forked_result r = run_forked([&] {
        umask(022);
        return save(path, "first\n");
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "ok");
    EXPECT_EQ(read_file(path), "first\n");
    EXPECT_EQ(file_mode(path), 0644) << "0666 less the umask";

    // The replaced file keeps its permissions, and a reader of the old file still sees it whole.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    int old_file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_file, 0);
    EXPECT_EQ(save(path, "second, longer\n"), "ok");
    char buffer[64] = {};
    EXPECT_EQ(read(old_file, buffer, sizeof buffer - 1), 6);
    close(old_file);
    EXPECT_STREQ(buffer, "first\n");
    EXPECT_EQ(read_file(path), "second, longer\n");
    EXPECT_EQ(file_mode(path), 0640);
    EXPECT_EQ(test_util::names_in(dir.path()), std::set<std::string>{"settings.cfg"});

    // A relative name lives in the working directory.
    r = run_forked([&] {
        if (chdir(dir.path().c_str()) != 0)
            return std::string("chdir");
        return save("relative.txt", "here\n");
    });
    EXPECT_EQ(r.output, "ok");
    EXPECT_EQ(read_file(dir / "relative.txt"), "here\n");
}

TEST(SafeReplace, AbortLeavesTheDestinationAlone)
{
    temp_dir dir;
    std::string path = dir / "data";
    ASSERT_TRUE(write_file(path, "old\n"));
    tavi_safe_replace s;
    ASSERT_EQ(tavi_safe_replace_begin(&s, path.c_str()), 1);
    EXPECT_EQ(test_util::names_in(dir.path()), (std::set<std::string>{"data", "data.tmp"}));
    fputs("half", s.stream);
    tavi_safe_replace_abort(&s);
    EXPECT_EQ(s.stream, nullptr);
    EXPECT_EQ(read_file(path), "old\n");
    EXPECT_EQ(test_util::names_in(dir.path()), std::set<std::string>{"data"});
    tavi_safe_replace_abort(&s); // an empty save is left alone
}

TEST(SafeReplace, LeftoversOfInterruptedSavesAreCleared)
{
    temp_dir outside;
    std::string victim = outside / "victim";
    struct {
        const char *what;
        void (*leave)(const std::string &temporary, const std::string &victim);
    } cases[] = {
        {"a partly written file",
         [](const std::string &t, const std::string &) { write_file(t, "half a sett", 0600); }},
        {"a read-only file",
         [](const std::string &t, const std::string &) { write_file(t, "x", 0400); }},
        {"a link to a file elsewhere",
         [](const std::string &t, const std::string &v) { (void)symlink(v.c_str(), t.c_str()); }},
        {"a dangling link",
         [](const std::string &t, const std::string &) {
             (void)symlink("/nonexistent/for/sure", t.c_str());
         }},
        {"a FIFO",
         [](const std::string &t, const std::string &) { (void)mkfifo(t.c_str(), 0600); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        std::string path = dir / "settings.cfg";
        ASSERT_TRUE(write_file(path, "old\n", 0600));
        ASSERT_TRUE(write_file(victim, "victim\n", 0644));
        c.leave(path + ".tmp", victim);
        EXPECT_EQ(save(path, "new\n"), "ok");
        EXPECT_EQ(read_file(path), "new\n");
        EXPECT_EQ(file_mode(path), 0600);
        EXPECT_EQ(test_util::names_in(dir.path()), std::set<std::string>{"settings.cfg"});
        EXPECT_EQ(read_file(victim), "victim\n");
        EXPECT_EQ(file_mode(victim), 0644);
    }

    // A directory in the way is not removed: the save fails and leaves everything as it was.
    temp_dir dir;
    std::string path = dir / "settings.cfg";
    ASSERT_TRUE(write_file(path, "old\n"));
    ASSERT_EQ(mkdir((path + ".tmp").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(path + ".tmp/inside", "x"));
    EXPECT_EQ(save(path, "new\n"), std::string("failed: ") + strerror(EISDIR));
    EXPECT_EQ(read_file(path), "old\n");
    EXPECT_EQ(read_file(path + ".tmp/inside"), "x");
}

TEST(SafeReplace, ASaverKilledMidSaveLeavesTheOldFileAndTheNextSaveClearsUp)
{
    temp_dir dir;
    std::string path = dir / "settings.cfg";
    ASSERT_TRUE(write_file(path, "old\n"));
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        other_saver killed(path, "never finished " + std::to_string(round));
        ASSERT_EQ(killed.next_answer(), "begun");
        killed.kill_now();
        EXPECT_EQ(read_file(path), round == 0 ? "old\n" : "saved " + std::to_string(round - 1));
        EXPECT_EQ(test_util::names_in(dir.path()),
                  (std::set<std::string>{"settings.cfg", "settings.cfg.tmp"}))
            << "one leftover, under the one temporary name";
        EXPECT_EQ(save(path, "saved " + std::to_string(round)), "ok");
        EXPECT_EQ(test_util::names_in(dir.path()), std::set<std::string>{"settings.cfg"});
    }
}

TEST(SafeReplace, ASaveInProgressElsewhereIsWaitedFor)
{
    temp_dir dir;
    std::string path = dir / "settings.cfg";
    ASSERT_TRUE(write_file(path, "old\n"));

    // The other saver finishes in time: its file goes in first, then ours replaces it.
    {
        other_saver other(path, "theirs\n");
        ASSERT_EQ(other.next_answer(), "begun");
        test_util::forked_result mine;
        std::thread ours([&] { mine = run_forked([&] { return save(path, "ours\n"); }); });
        usleep(200 * 1000);
        EXPECT_EQ(read_file(path), "old\n") << "nobody has finished yet";
        other.send('c');
        EXPECT_EQ(other.next_answer(), "committed");
        ours.join();
        EXPECT_EQ(mine.output, "ok");
        EXPECT_EQ(read_file(path), "ours\n");
        EXPECT_EQ(test_util::names_in(dir.path()), std::set<std::string>{"settings.cfg"});
    }

    // The other saver holds on past the bound: this save gives up and leaves its file alone.
    other_saver stuck(path, "stuck\n");
    ASSERT_EQ(stuck.next_answer(), "begun");
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(save(path, "mine\n"), std::string("failed: ") + strerror(EWOULDBLOCK));
    double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_GE(waited, tavi_safe_replace_wait_ms / 1000.0 * 0.9);
    EXPECT_EQ(read_file(path), "ours\n");
    stuck.send('c');
    EXPECT_EQ(stuck.next_answer(), "committed");
    EXPECT_EQ(read_file(path), "stuck\n");
    EXPECT_EQ(test_util::names_in(dir.path()), std::set<std::string>{"settings.cfg"});
}

TEST(SafeReplace, SaversAtOnceNeverShowAPartFile)
{
    temp_dir dir;
    std::string path = dir / "settings.cfg";
    // Contents of different lengths, so that a mix of two would show.
    auto content = [](int saver, int round) {
        return std::string(size_t(100 + (saver * 37 + round) % 900), char('a' + saver)) + "\n";
    };
    ASSERT_TRUE(write_file(path, content(0, 0)));
    const int savers = 3, rounds = 200;
    std::vector<pid_t> children;
    for (int saver = 0; saver < savers; saver++) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int failures = 0;
            for (int round = 0; round < rounds; round++)
                failures += save(path, content(saver, round)) != "ok";
            _exit(failures ? 1 : 0);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    int bad_reads = 0, reads = 0;
    std::string bad;
    bool running = true;
    while (running) {
        std::string now = read_file(path);
        reads++;
        bool whole = now.size() > 100 && now.back() == '\n' &&
                     now.find_first_not_of(now[0]) == now.size() - 1;
        if (!whole) {
            bad_reads++;
            bad = now;
        }
        running = false;
        for (pid_t pid : children)
            running = running || waitpid(pid, nullptr, WNOHANG) == 0;
    }
    for (pid_t pid : children) {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
    }
    EXPECT_EQ(bad_reads, 0) << "of " << reads << ", e.g. '" << bad << "'";
    EXPECT_EQ(test_util::names_in(dir.path()), std::set<std::string>{"settings.cfg"});
}

TEST(SafeReplace, SaversAtOnceAllSucceed)
{
    temp_dir dir;
    std::string path = dir / "settings.cfg";
    const int savers = 4, rounds = 100;
    std::vector<pid_t> children;
    for (int saver = 0; saver < savers; saver++) {
        pid_t pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (int round = 0; round < rounds; round++)
                if (save(path, std::to_string(saver) + "\n") != "ok")
                    _exit(1);
            _exit(0);
        }
        ASSERT_GT(pid, 0);
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = -1;
        bool ended =
            test_util::wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 60);
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::string last = read_file(path);
    EXPECT_TRUE(last == "0\n" || last == "1\n" || last == "2\n" || last == "3\n") << last;
    EXPECT_EQ(test_util::names_in(dir.path()), std::set<std::string>{"settings.cfg"});
}

TEST(SafeReplace, LinksAreReplacedUnlessKeepingOneIsSound)
{
    struct {
        const char *what;
        unsigned flags;
        // Makes the link's target below `elsewhere` and returns the target path.
        std::string (*target)(const std::string &elsewhere);
        bool through; // the target is replaced and the link stays; else the link is replaced
    } cases[] = {
        {"own file, without the flag", 0,
         [](const std::string &e) {
             write_file(e + "/own", "target\n", 0640);
             return e + "/own";
         },
         false},
        {"own file in a private directory", TAVI_REPLACE_KEEP_LINK,
         [](const std::string &e) {
             write_file(e + "/own", "target\n", 0640);
             return e + "/own";
         },
         true},
        {"own file, reached through a second link", TAVI_REPLACE_KEEP_LINK,
         [](const std::string &e) {
             write_file(e + "/own", "target\n", 0640);
             (void)symlink((e + "/own").c_str(), (e + "/hop").c_str());
             return e + "/hop";
         },
         true},
        {"own file in a directory others may write", TAVI_REPLACE_KEEP_LINK,
         [](const std::string &e) {
             mkdir((e + "/shared").c_str(), 0777);
             chmod((e + "/shared").c_str(), 01777);
             write_file(e + "/shared/own", "target\n", 0640);
             return e + "/shared/own";
         },
         false},
        {"another user's file", TAVI_REPLACE_KEEP_LINK,
         [](const std::string &e) {
             write_file(e + "/theirs", "target\n", 0640);
             (void)chown((e + "/theirs").c_str(), 65534, 65534);
             return e + "/theirs";
         },
         false},
        {"a device", TAVI_REPLACE_KEEP_LINK,
         [](const std::string &) { return std::string("/dev/null"); }, false},
        {"a directory", TAVI_REPLACE_KEEP_LINK,
         [](const std::string &e) {
             mkdir((e + "/d").c_str(), 0700);
             return e + "/d";
         },
         false},
        {"nothing", TAVI_REPLACE_KEEP_LINK, [](const std::string &e) { return e + "/gone"; },
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir, elsewhere;
        std::string target = c.target(elsewhere.path());
        std::set<std::string> around_target = test_util::names_in(elsewhere.path());
        std::string before = read_file(target);
        struct stat target_before = {};
        stat(target.c_str(), &target_before);
        std::string path = dir / "settings.cfg";
        ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);

        EXPECT_EQ(save(path, "new\n", c.flags), "ok");
        EXPECT_EQ(read_file(path), "new\n");
        EXPECT_EQ(is_link(path), c.through);
        if (c.through) {
            EXPECT_EQ(read_file(target), "new\n");
            EXPECT_EQ(file_mode(target), 0640);
        } else {
            EXPECT_EQ(read_file(target), before);
            struct stat target_after = {};
            stat(target.c_str(), &target_after);
            EXPECT_EQ(target_after.st_mode, target_before.st_mode);
            EXPECT_EQ(target_after.st_ino, target_before.st_ino);
        }
        EXPECT_EQ(test_util::names_in(elsewhere.path()), around_target)
            << "no temporary file left there";
        EXPECT_EQ(test_util::names_in(dir.path()), std::set<std::string>{"settings.cfg"});
    }
}

TEST(SafeReplace, FailedCommitsLeaveTheOldFile)
{
    struct {
        const char *what;
        tavi_safe_replace_calls calls;
        int error;
    } cases[] = {
        {"flush to disk fails", {failing_fsync, ::renameat}, EIO},
        {"rename fails", {::fsync, failing_renameat}, EXDEV},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        std::string path = dir / "data";
        ASSERT_TRUE(write_file(path, "old\n"));
        std::string result;
        {
            injected fault(c.calls);
            result = save(path, "new\n");
        }
        EXPECT_EQ(result, std::string("failed: ") + strerror(c.error));
        EXPECT_EQ(read_file(path), "old\n");
        EXPECT_EQ(test_util::names_in(dir.path()), std::set<std::string>{"data"});
    }

    // A destination that cannot be replaced: a directory stands there.
    temp_dir dir;
    std::string path = dir / "data";
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(path + "/inside", "x"));
    EXPECT_NE(save(path, "new\n"), "ok");
    EXPECT_EQ(read_file(path + "/inside"), "x");
    EXPECT_EQ(test_util::names_in(dir.path()), std::set<std::string>{"data"});

    // No directory to save in.
    EXPECT_EQ(save(dir / "missing/data", "new\n"), std::string("failed: ") + strerror(ENOENT));
    // A name whose temporary name would be too long for a directory entry.
    std::string longest = std::string(size_t(tavi_safe_replace_name_size) - 4, 'n');
    EXPECT_EQ(save(dir / longest, "new\n"), std::string("failed: ") + strerror(ENAMETOOLONG));
    EXPECT_EQ(test_util::names_in(dir.path()), std::set<std::string>{"data"});
    EXPECT_EQ(save(dir / longest.substr(1), "new\n"), "ok");
}

TEST(SafeReplace, AFullDiskFailsTheSaveAndKeepsTheOldFile)
{
    temp_dir dir;
    test_util::forked_result r = run_forked([&]() -> std::string {
        // A small file system of the test's own, in a mount namespace of this child alone.
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("no mount namespace: ") + strerror(errno);
        if (mount("none", dir.path().c_str(), "tmpfs", 0, "size=64k") != 0)
            return std::string("no tmpfs: ") + strerror(errno);
        std::string path = dir / "data";
        if (!write_file(path, "old\n"))
            return "cannot write the old file";
        // Fill the rest of the file system.
        std::string chunk(4096, 'f');
        FILE *filler = fopen((dir / "filler").c_str(), "w");
        while (filler && fwrite(chunk.data(), 1, chunk.size(), filler) == chunk.size() &&
               fflush(filler) == 0) {
        }
        if (filler)
            fclose(filler);
        std::string result = save(path, std::string(3000, 'n')); // one stdio buffer
        return result + " | " + read_file(path) + " | " +
               std::to_string(test_util::names_in(dir.path()).size());
    });
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.output, std::string("failed: ") + strerror(ENOSPC) + " | old\n | 2");
}

TEST(SafeReplace, AFileAlreadyWrittenReplacesTheDestination)
{
    temp_dir dir, elsewhere;
    std::string temporary = dir / "download.tmp";
    std::string destination = dir / "client";

    ASSERT_TRUE(write_file(destination, "old client\n", 0700));
    ASSERT_TRUE(write_file(temporary, "new client\n", 0600));
    EXPECT_EQ(tavi_safe_replace_file(temporary.c_str(), destination.c_str()), 1);
    EXPECT_EQ(read_file(destination), "new client\n");
    EXPECT_EQ(test_util::names_in(dir.path()), std::set<std::string>{"client"});

    // Into a subdirectory, over a link: the link goes, its target stays.
    std::string victim = elsewhere / "victim";
    ASSERT_TRUE(write_file(victim, "victim\n"));
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(victim.c_str(), (dir / "sub/linked").c_str()), 0);
    ASSERT_TRUE(write_file(temporary, "through\n"));
    EXPECT_EQ(tavi_safe_replace_file(temporary.c_str(), (dir / "sub/linked").c_str()), 1);
    EXPECT_FALSE(is_link(dir / "sub/linked"));
    EXPECT_EQ(read_file(dir / "sub/linked"), "through\n");
    EXPECT_EQ(read_file(victim), "victim\n");

    struct {
        const char *what;
        void (*prepare)(const std::string &temporary);
        tavi_safe_replace_calls calls;
        int error;
    } failures[] = {
        {"no temporary file", [](const std::string &) {}, {::fsync, ::renameat}, ENOENT},
        {"a FIFO is no finished file",
         [](const std::string &t) { (void)mkfifo(t.c_str(), 0600); },
         {::fsync, ::renameat},
         EINVAL},
        {"a link is no finished file",
         [](const std::string &t) { (void)symlink("/etc/hostname", t.c_str()); },
         {::fsync, ::renameat},
         ELOOP},
        {"flush to disk fails",
         [](const std::string &t) { write_file(t, "new\n"); },
         {failing_fsync, ::renameat},
         EIO},
        {"rename fails",
         [](const std::string &t) { write_file(t, "new\n"); },
         {::fsync, failing_renameat},
         EXDEV},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.what);
        unlink(temporary.c_str());
        f.prepare(temporary);
        struct stat before = {};
        bool existed = lstat(temporary.c_str(), &before) == 0;
        int result, error;
        {
            injected fault(f.calls);
            result = tavi_safe_replace_file(temporary.c_str(), destination.c_str());
            error = errno;
        }
        EXPECT_EQ(result, 0);
        EXPECT_EQ(error, f.error) << strerror(error);
        EXPECT_EQ(read_file(destination), "new client\n");
        struct stat after = {};
        EXPECT_EQ(lstat(temporary.c_str(), &after) == 0, existed) << "the temporary file stays";
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
    unlink(temporary.c_str());
}

// File queries and the lock file, on real files; the lock is tried from two real processes.
#include "support/files.h"

#include "support/debug_log.h"
#include "tests/common/forked_call.h"
#include "tests/common/forked_peer.h"
#include "tests/common/log_capture.h"
#include "tests/common/test_util.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <dirent.h>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

using test_util::file_mode;
using test_util::read_file;
using test_util::run_forked;
using test_util::temp_dir;
using test_util::write_file;

namespace {

// A forked process that takes the lock on `path` and then obeys one-letter commands:
// 'u' unlocks (answering the result); finish() lets it exit. Killed by PID if the test ends early.
class lock_holder : public test_util::forked_peer {
public:
    explicit lock_holder(const std::string &path)
        : forked_peer([path](channel &c) {
              int descriptor = tavi_try_lock_file(path.c_str());
              c.answer(descriptor >= 0 ? "locked" : "refused");
              while (c.next_command() == 'u')
                  c.answer(tavi_unlock_file(descriptor) ? "unlocked" : "unlock failed");
          })
    {
    }
};

int open_descriptor_count()
{
    int count = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d))
            count++;
        closedir(d);
    }
    return count;
}

TEST(LockFile, AnotherProcessHoldingTheLockMakesTheTryFail)
{
    struct {
        const char *what;
        bool by_unlock; // else by the holder's exit
    } cases[] = {{"holder unlocks", true}, {"holder exits", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        std::string path = dir / "lock.tmp";
        lock_holder holder(path);
        ASSERT_EQ(holder.next_answer(), "locked");
        EXPECT_EQ(file_mode(path), 0600);
        int refused = tavi_try_lock_file(path.c_str());
        EXPECT_EQ(refused, -1);
        if (refused >= 0)
            tavi_unlock_file(refused);
        if (c.by_unlock) {
            holder.send('u');
            ASSERT_EQ(holder.next_answer(), "unlocked");
        } else {
            ASSERT_EQ(holder.finish(), 0);
        }
        int descriptor = tavi_try_lock_file(path.c_str());
        ASSERT_GE(descriptor, 0);
        // Now the other way round: this process holds it, a new one is refused.
        {
            lock_holder second(path);
            EXPECT_EQ(second.next_answer(), "refused");
            EXPECT_EQ(second.finish(), 0);
        }
        EXPECT_EQ(tavi_unlock_file(descriptor), 1);
        lock_holder third(path);
        EXPECT_EQ(third.next_answer(), "locked");
    }
}

TEST(LockFile, SameProcessMayLockAgainAndOneUnlockDropsIt)
{
    temp_dir dir;
    std::string path = dir / "lock.tmp";
    int first = tavi_try_lock_file(path.c_str());
    int second = tavi_try_lock_file(path.c_str());
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    EXPECT_NE(first, second);
    {
        lock_holder other(path);
        EXPECT_EQ(other.next_answer(), "refused");
    }
    EXPECT_EQ(tavi_unlock_file(second), 1);
    {
        lock_holder other(path);
        EXPECT_EQ(other.next_answer(), "locked");
    }
    // The first descriptor is still open: unlocking it succeeds and closes it.
    EXPECT_EQ(tavi_unlock_file(first), 1);
    EXPECT_EQ(fcntl(first, F_GETFD), -1);
}

TEST(LockFile, KeepsContentAndIsCloseOnExec)
{
    temp_dir dir;
    std::string path = dir / "lock.tmp";
    ASSERT_TRUE(write_file(path, "kept\n", 0644));
    int descriptor = tavi_try_lock_file(path.c_str());
    ASSERT_GE(descriptor, 0);
    EXPECT_EQ(read_file(path), "kept\n");
    EXPECT_EQ(file_mode(path), 0644); // an existing file keeps its mode
    EXPECT_TRUE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(tavi_unlock_file(descriptor), 1);
}

TEST(LockFile, FailuresLeaveNothingOpen)
{
    temp_dir dir;
    int before = open_descriptor_count();
    EXPECT_EQ(tavi_try_lock_file((dir / "missing/lock.tmp").c_str()), -1);
    EXPECT_EQ(tavi_try_lock_file(dir.path().c_str()),
              -1); // a directory cannot be opened read-write
    EXPECT_EQ(tavi_try_lock_file(nullptr), -1);
    // Nothing but a regular file is a lock file, and a link is never followed: no waiting on a
    // FIFO, no file created or opened elsewhere.
    temp_dir outside;
    ASSERT_TRUE(write_file(outside / "file", "outside\n", 0644));
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink((outside / "file").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink((outside / "created").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mknod((dir / "null").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    for (const char *name : {"fifo", "link", "dangling", "null"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(tavi_try_lock_file((dir / name).c_str()), -1);
    }
    EXPECT_EQ(read_file(outside / "file"), "outside\n");
    EXPECT_FALSE(test_util::file_exists(outside / "created"));
    {
        lock_holder holder(dir / "lock.tmp");
        ASSERT_EQ(holder.next_answer(), "locked");
        int mine_before = open_descriptor_count();
        EXPECT_EQ(tavi_try_lock_file((dir / "lock.tmp").c_str()), -1);
        EXPECT_EQ(open_descriptor_count(), mine_before);
    }
    EXPECT_EQ(open_descriptor_count(), before);
}

TEST(LockFile, TellsAHeldLockFromAFileThatCannotBeMade)
{
    temp_dir dir;
    ASSERT_TRUE(write_file(dir / "file", "not a folder\n"));
    struct {
        const char *title;
        std::string path;
        int error; // errno after a failure that is not a held lock
    } cases[] = {
        {"missing folder", dir / "missing/lock.tmp", ENOENT},
        {"a file in the folder's place", dir / "file/lock.tmp", ENOTDIR},
        {"a folder in the lock's place", dir.path(), EISDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        int held = -1;
        errno = 0;
        EXPECT_EQ(tavi_try_lock_file(c.path.c_str(), &held), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(held, 0);
    }
    lock_holder holder(dir / "lock.tmp");
    ASSERT_EQ(holder.next_answer(), "locked");
    int held = -1;
    EXPECT_EQ(tavi_try_lock_file((dir / "lock.tmp").c_str(), &held), -1);
    EXPECT_EQ(held, 1);
}

TEST(LockFile, UnlockRefusesBadDescriptors)
{
    EXPECT_EQ(tavi_unlock_file(-1), 0);
    EXPECT_EQ(tavi_unlock_file(-5), 0);
    int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(spare, 0);
    close(spare);
    EXPECT_EQ(tavi_unlock_file(spare), 0); // no longer open
}

// ---- queries -------------------------------------------------------------------------------

TEST(FileQueries, PathWithinADirectoryWithLinksResolved)
{
    temp_dir dir, outside;
    std::string inside = dir / "executables";
    ASSERT_EQ(mkdir(inside.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((inside + "/sub").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(inside + "/client", "x"));
    ASSERT_TRUE(write_file(inside + "/sub/client", "x"));
    ASSERT_TRUE(write_file(outside / "tool", "x"));
    ASSERT_TRUE(write_file(dir / "beside", "x"));
    ASSERT_EQ(symlink("client", (inside + "/relative-link").c_str()), 0);
    ASSERT_EQ(symlink((inside + "/sub").c_str(), (inside + "/link-to-sub").c_str()), 0);
    ASSERT_EQ(symlink((outside / "tool").c_str(), (inside + "/link-out").c_str()), 0);
    ASSERT_EQ(symlink("../beside", (inside + "/dot-dot-link").c_str()), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (inside + "/dir-out").c_str()), 0);
    ASSERT_EQ(symlink("gone", (inside + "/dangling").c_str()), 0);
    // A directory named like the start of the other: "executables-x" is not inside "executables".
    ASSERT_EQ(mkdir((dir / "executables-x").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(dir / "executables-x/client", "x"));
    ASSERT_EQ(symlink((dir / "executables-x/client").c_str(), (inside + "/sibling").c_str()), 0);
    struct {
        const char *name;
        int within;
    } cases[] = {
        {"client", 1},    {"sub/client", 1}, {"relative-link", 1}, {"link-to-sub/client", 1},
        {"sub", 1},       {"link-out", 0},   {"dot-dot-link", 0},  {"dir-out/tool", 0},
        {"dangling", 0},  {"missing", 0},    {"sibling", 0},       {"sub/../client", 1},
        {"../beside", 0}, {".", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tavi_path_is_within((inside + "/" + c.name).c_str(), inside.c_str()), c.within);
    }
    // The directory may itself be reached through a link.
    ASSERT_EQ(symlink(inside.c_str(), (dir / "linked-executables").c_str()), 0);
    EXPECT_EQ(
        tavi_path_is_within((inside + "/client").c_str(), (dir / "linked-executables").c_str()), 1);
    EXPECT_EQ(tavi_path_is_within((dir / "linked-executables/link-out").c_str(),
                                  (dir / "linked-executables").c_str()),
              0);
    EXPECT_EQ(tavi_path_is_within("/etc/hostname", "/"), 1);
    EXPECT_EQ(tavi_path_is_within("/", "/"), 0);
    EXPECT_EQ(tavi_path_is_within(nullptr, inside.c_str()), 0);
    EXPECT_EQ(tavi_path_is_within((inside + "/client").c_str(), nullptr), 0);
}

TEST(FileQueries, FolderOfAPathWithinADirectoryWithLinksResolved)
{
    temp_dir dir, outside;
    std::string top = dir / "executables";
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((top + "/sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.path().c_str(), (top + "/out").c_str()), 0);
    ASSERT_EQ(symlink((top + "/sub").c_str(), (top + "/to-sub").c_str()), 0);
    ASSERT_TRUE(write_file(top + "/file", "x"));
    ASSERT_EQ(mkdir((dir / "executables-x").c_str(), 0700), 0);
    struct {
        std::string path;
        int made, not_made_yet; // made_yet true, made_yet false
    } cases[] = {
        {top + "/client", 1, 1}, // the directory itself holds it
        {top + "/sub/client", 1, 1},
        {top + "/to-sub/client", 1, 1},
        {top + "/out/client", 0, 0},        // a folder that is a link leading elsewhere
        {top + "/new/deeper/client", 0, 1}, // not made yet: "executables" decides
        {top + "/out/new/client", 0, 0},    // the deepest existing part leads elsewhere
        {top + "/file/client", 1, 1},       // a file where the folder would be resolves all the
                                            // same: making the folder is what fails
        {top + "/file/new/client", 0, 1},   // ENOTDIR: the walk goes up like for ENOENT
        {dir / "executables-x/client", 0, 0},
        {dir / "client", 0, 0},
        {top + "/../client", 0, 0},
        {"client", 0, 0}, // no folder: the working directory, which lies elsewhere
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(tavi_folder_of_path_is_within(c.path.c_str(), top.c_str(), true), c.made);
        EXPECT_EQ(tavi_folder_of_path_is_within(c.path.c_str(), top.c_str(), false),
                  c.not_made_yet);
    }
    // An empty directory is the working directory, where a name without a folder lies.
    EXPECT_EQ(tavi_folder_of_path_is_within("client", "", true), 1);
    EXPECT_EQ(tavi_folder_of_path_is_within("client", "", false), 1);
    EXPECT_EQ(tavi_folder_of_path_is_within((top + "/client").c_str(), "", true), 0);
    EXPECT_EQ(tavi_folder_of_path_is_within("/etc/hostname", "/", true), 1);
    EXPECT_EQ(tavi_folder_of_path_is_within(nullptr, top.c_str(), true), 0);
    EXPECT_EQ(tavi_folder_of_path_is_within("a/b", nullptr, true), 0);
}

TEST(FileQueries, KindsOfPaths)
{
    temp_dir dir;
    ASSERT_TRUE(write_file(dir / "file", std::string(4242, 'x')));
    ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "link-to-file").c_str()), 0);
    ASSERT_EQ(symlink((dir / "dir").c_str(), (dir / "link-to-dir").c_str()), 0);
    ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
    struct timespec times[2] = {{1234567890, 0}, {1234567890, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "file").c_str(), times, 0), 0);
    struct {
        const char *name;
        int exists, is_directory, is_regular;
        int64_t size; // -1: not checked
        int64_t modification_time;
    } cases[] = {
        {"file", 1, 0, 1, 4242, 1234567890},
        {"link-to-file", 1, 0, 1, 4242, 1234567890},
        {"dir", 1, 1, 0, -1, -1},
        {"link-to-dir", 1, 1, 0, -1, -1},
        {"fifo", 1, 0, 0, 0, -1},
        {"dangling", 0, 0, 0, -1, -1},
        {"missing", 0, 0, 0, -1, -1},
        {"file/below", 0, 0, 0, -1, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir / c.name;
        EXPECT_EQ(tavi_file_exists(path.c_str()), c.exists);
        EXPECT_EQ(tavi_is_directory(path.c_str()), c.is_directory);
        EXPECT_EQ(tavi_is_regular_file(path.c_str()), c.is_regular);
        tavi_file_info info = {7, 7, -7, -7};
        EXPECT_EQ(tavi_filename_get_file_info(path.c_str(), &info), c.exists);
        if (!c.exists) {
            // Left unchanged.
            EXPECT_EQ(info.is_directory, 7);
            EXPECT_EQ(info.is_regular_file, 7);
            EXPECT_EQ(info.size, -7);
            EXPECT_EQ(info.modification_time, -7);
            continue;
        }
        EXPECT_EQ(info.is_directory, c.is_directory);
        EXPECT_EQ(info.is_regular_file, c.is_regular);
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(info.size, c.size >= 0 ? c.size : int64_t(st.st_size));
        EXPECT_EQ(info.modification_time,
                  c.modification_time >= 0 ? c.modification_time : int64_t(st.st_mtime));
    }
    EXPECT_EQ(tavi_file_exists(nullptr), 0);
    EXPECT_EQ(tavi_is_directory(nullptr), 0);
    EXPECT_EQ(tavi_is_regular_file(nullptr), 0);
}

TEST(FileQueries, NullRecordIsReported)
{
    temp_dir dir;
    std::string log = dir / "log.txt";
    auto out = run_forked([&] {
        test_util::log_to(log, 1);
        tavi_file_info info = {7, 7, -7, -7};
        int with_null = tavi_filename_get_file_info(dir.path().c_str(), nullptr);
        int with_null_path = tavi_filename_get_file_info(nullptr, &info);
        return std::to_string(with_null) + std::to_string(with_null_path) + " " +
               std::to_string(info.size);
    });
    EXPECT_EQ(out.output, "00 -7");
    EXPECT_EQ(read_file(log), "Error in tavi_filename_get_file_info(), NULL dest.\n");
}

TEST(FileQueries, WrappersBehaveAsTheSystemCalls)
{
    temp_dir dir;
    ASSERT_TRUE(write_file(dir / "doomed", "x"));
    std::string root = dir.path();
    auto out = run_forked([&] {
        std::string r;
        auto note = [&](const char *what, int result) {
            r += std::string(what) + "=" + std::to_string(result) +
                 (result < 0 ? "/" + std::string(strerror(errno)) : "") + " ";
        };
        note("chdir", tavi_chdir(root.c_str()));
        char buffer[PATH_MAX];
        r += std::string(tavi_getcwd(buffer, sizeof buffer) == buffer ? buffer : "(null)") + " ";
        r += std::string(tavi_getcwd(buffer, 2) ? "fits" : strerror(errno)) + " ";
        note("unlink", tavi_unlink("doomed"));
        note("unlink-again", tavi_unlink("doomed"));
        note("chdir-missing", tavi_chdir("missing"));
        note("chdir-null", tavi_chdir(nullptr));
        note("unlink-null", tavi_unlink(nullptr));
        return r;
    });
    EXPECT_EQ(out.output, "chdir=0 " + root + " " + strerror(ERANGE) +
                              " unlink=0 unlink-again=-1/" + strerror(ENOENT) +
                              " chdir-missing=-1/" + strerror(ENOENT) + " chdir-null=-1/" +
                              strerror(EFAULT) + " unlink-null=-1/" + strerror(EFAULT) + " ");
    EXPECT_FALSE(test_util::file_exists(dir / "doomed"));
}

} // namespace

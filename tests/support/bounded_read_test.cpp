// Opening files for reading with a bound: what is refused (without blocking or reading forever)
// and what a stream yields, on real files, FIFOs, devices, links and growing files.
#include "support/bounded_read.h"

#include "tests/common/forked_call.h"
#include "tests/common/test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using test_util::temp_dir;
using test_util::write_file;

namespace {

std::string read_all(FILE *stream)
{
    std::string bytes;
    int c;
    while ((c = fgetc(stream)) != EOF)
        bytes += char(c);
    return bytes;
}

// "<refusal>:<bytes read>", run in a child with a time bound, so that a blocking open shows as
// a failure instead of a hung test.
std::string open_and_read(const std::string &path, int64_t bound)
{
    test_util::forked_result r = test_util::run_forked(
        [&] {
            tavi_read_refusal why = TAVI_READ_FAILED;
            FILE *stream = tavi_open_bounded_read(path.c_str(), bound, &why);
            std::string result = tavi_read_refusal_text(why);
            if (stream) {
                result += ":" + read_all(stream);
                fclose(stream);
            }
            return result;
        },
        10);
    return r.status == 0 ? r.output : "child status " + std::to_string(r.status);
}

} // namespace

TEST(BoundedRead, WhatIsOpenedAndWhatIsRefused)
{
    temp_dir dir;
    ASSERT_TRUE(write_file(dir / "small", "hello\n"));
    ASSERT_TRUE(write_file(dir / "empty", ""));
    ASSERT_TRUE(write_file(dir / "exact", std::string(64, 'x')));
    ASSERT_TRUE(write_file(dir / "over", std::string(65, 'x')));
    ASSERT_EQ(symlink((dir / "small").c_str(), (dir / "link-to-small").c_str()), 0);
    ASSERT_EQ(symlink("/dev/zero", (dir / "link-to-zero").c_str()), 0);
    ASSERT_EQ(symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dir / "directory").c_str(), 0700), 0);
    ASSERT_EQ(mknod((dir / "zero-node").c_str(), S_IFCHR | 0600, makedev(1, 5)), 0);
    // A sparse file far larger than any bound: refused at once, not read.
    int sparse = open((dir / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(sparse, 0);
    ASSERT_EQ(ftruncate(sparse, off_t(1) << 40), 0);
    close(sparse);

    struct {
        const char *name;
        std::string expected;
    } cases[] = {
        {"small", "was opened:hello\n"},
        {"empty", "was opened:"},
        {"exact", "was opened:" + std::string(64, 'x')},
        {"over", "is too large"},
        {"link-to-small", "was opened:hello\n"},
        {"link-to-zero", "is not a regular file"},
        {"dangling", "does not exist"},
        {"missing", "does not exist"},
        {"missing/below", "does not exist"},
        {"fifo", "is not a regular file"},
        {"directory", "is not a regular file"},
        {"zero-node", "is not a regular file"},
        {"sparse", "is too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(open_and_read(dir / c.name, 64), c.expected);
    }

    // A FIFO with a writer waiting on the other end is refused just the same.
    test_util::child_process writer({"sh", "-c", "echo data > '" + (dir / "fifo") + "'"});
    EXPECT_EQ(open_and_read(dir / "fifo", 64), "is not a regular file");
    writer.stop();

    // Unreadable for want of permission: only a user without the override sees it.
    ASSERT_TRUE(write_file(dir / "secret", "x", 0000));
    test_util::forked_result r = test_util::run_forked([&] {
        if (setgid(65534) != 0 || setuid(65534) != 0)
            return std::string("cannot drop privileges");
        tavi_read_refusal why = TAVI_READ_OPENED;
        FILE *stream = tavi_open_bounded_read((dir / "secret").c_str(), 64, &why);
        return std::string(stream ? "opened" : tavi_read_refusal_text(why));
    });
    EXPECT_EQ(r.output, "cannot be read");

    tavi_read_refusal why = TAVI_READ_OPENED;
    EXPECT_EQ(tavi_open_bounded_read(nullptr, 64, &why), nullptr);
    EXPECT_EQ(why, TAVI_READ_FAILED);
    EXPECT_EQ(tavi_open_bounded_read((dir / "fifo").c_str(), 64), nullptr) << "no reason wanted";
    EXPECT_STREQ(tavi_read_refusal_text(tavi_read_refusal(99)), "cannot be read");
}

TEST(BoundedRead, AFileGrowingWhileReadEndsAtTheBound)
{
    temp_dir dir;
    std::string path = dir / "growing";
    ASSERT_TRUE(write_file(path, std::string(100, 'a')));
    FILE *stream = tavi_open_bounded_read(path.c_str(), 1000);
    ASSERT_NE(stream, nullptr);
    FILE *more = fopen(path.c_str(), "a");
    ASSERT_NE(more, nullptr);
    fputs(std::string(5000, 'b').c_str(), more);
    fclose(more);
    std::string got = read_all(stream);
    fclose(stream);
    EXPECT_EQ(got, std::string(100, 'a') + std::string(900, 'b'));
}

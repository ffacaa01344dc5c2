// Moving a grown log aside at start-up: only a regular file past the limit, one generation kept.
#include "launcher/log_file.h"

#include "tests/common/test_util.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using test_util::file_exists;
using test_util::read_file;
using test_util::temp_dir;
using test_util::write_file;

TEST(LogFile, OnlyARegularFilePastTheLimitIsMoved)
{
    enum class what { none, file, link_to_big_file, directory, fifo };
    struct {
        const char *title;
        what log;
        int size;
        bool old_before; // an older generation is there already
        int64_t result;
        bool moved;
    } cases[] = {
        {"no log yet", what::none, 0, false, 0, false},
        {"below the limit", what::file, 99, false, 0, false},
        {"at the limit", what::file, 100, false, 0, false},
        {"past the limit", what::file, 101, false, 101, true},
        {"past the limit, the older generation replaced", what::file, 150, true, 150, true},
        {"a link to a large file stays", what::link_to_big_file, 0, false, 0, false},
        {"a directory stays", what::directory, 0, false, 0, false},
        {"a FIFO stays", what::fifo, 0, false, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        temp_dir dir;
        std::string log = dir / "log.txt", old = dir / "log.old.txt";
        std::string content(size_t(c.size), 'x');
        switch (c.log) {
        case what::none:
            break;
        case what::file:
            ASSERT_TRUE(write_file(log, content));
            break;
        case what::link_to_big_file:
            ASSERT_TRUE(write_file(dir / "big", std::string(500, 'y')));
            ASSERT_EQ(symlink((dir / "big").c_str(), log.c_str()), 0);
            break;
        case what::directory:
            ASSERT_EQ(mkdir(log.c_str(), 0700), 0);
            break;
        case what::fifo:
            ASSERT_EQ(mkfifo(log.c_str(), 0600), 0);
            break;
        }
        if (c.old_before) {
            ASSERT_TRUE(write_file(old, "older generation\n"));
        }
        EXPECT_EQ(move_large_log_aside(log.c_str(), old.c_str(), 100), c.result);
        if (c.moved) {
            EXPECT_FALSE(file_exists(log));
            EXPECT_EQ(read_file(old), content);
        } else {
            EXPECT_EQ(file_exists(log), c.log != what::none);
            EXPECT_EQ(read_file(old), c.old_before ? "older generation\n" : "");
        }
    }
}

TEST(LogFile, AFailedMoveLeavesTheLog)
{
    temp_dir dir;
    std::string log = dir / "log.txt";
    ASSERT_TRUE(write_file(log, std::string(200, 'x')));
    // A folder where the old generation goes cannot be replaced by a file.
    ASSERT_EQ(mkdir((dir / "old").c_str(), 0700), 0);
    ASSERT_TRUE(write_file(dir / "old/keep", "k"));
    EXPECT_EQ(move_large_log_aside(log.c_str(), (dir / "old").c_str(), 100), -1);
    EXPECT_EQ(read_file(log), std::string(200, 'x'));
    EXPECT_EQ(read_file(dir / "old/keep"), "k");
}

// Signed releases' pieces on the launcher's side: the release serial line, the stored serial and
// the trusted key, with real files (FIFOs, links, damage) in a throw-away folder.
#include "updater/release_trust.h"

#include "tests/common/test_util.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

using test_util::read_file;
using test_util::temp_dir;
using test_util::write_file;

namespace {

TEST(ReleaseTrust, SerialLines)
{
    const struct {
        const char *line;
        int parsed;
        int64_t serial;
    } cases[] = {
        {"# release-serial 0", 1, 0},
        {"# release-serial 42", 1, 42},
        {"# release-serial 007", 1, 7},
        {"# release-serial 999999999999999999", 1, 999999999999999999},
        {"# release-serial 1000000000000000000", 0, -1}, // 19 digits
        {"# release-serial ", 0, -1},
        {"# release-serial -1", 0, -1},
        {"# release-serial +1", 0, -1},
        {"# release-serial 12 ", 0, -1},
        {"# release-serial 12\r", 0, -1},
        {"# release-serial 1x", 0, -1},
        {"# release-serial  12", 0, -1},
        {"#release-serial 12", 0, -1},
        {"# Release-serial 12", 0, -1},
        {"# This is an automatically generated file - do not modify", 0, -1},
        {"", 0, -1},
    };
    for (const auto &c : cases) {
        int64_t serial = -1;
        EXPECT_EQ(parse_release_serial_line(c.line, &serial), c.parsed) << c.line;
        EXPECT_EQ(serial, c.serial) << c.line;
    }
    int64_t serial = -1;
    EXPECT_EQ(parse_release_serial_line(nullptr, &serial), 0);
    EXPECT_EQ(parse_release_serial(nullptr, &serial), 0);
    EXPECT_EQ(parse_release_serial("123", &serial), 1);
    EXPECT_EQ(serial, 123);
}

TEST(ReleaseTrust, StoredSerialRoundTripsAndReplacesWhatStands)
{
    temp_dir dir;
    std::string path = dir / "release_serial.txt";
    int64_t serial = -1;
    EXPECT_EQ(release_serial_load(path.c_str(), &serial), 0) << "no file yet";
    EXPECT_EQ(serial, 0);

    ASSERT_EQ(release_serial_store(path.c_str(), 17), 1);
    EXPECT_EQ(read_file(path), "17\n");
    EXPECT_EQ(release_serial_load(path.c_str(), &serial), 1);
    EXPECT_EQ(serial, 17);
    ASSERT_EQ(release_serial_store(path.c_str(), 999999999999999999), 1);
    EXPECT_EQ(release_serial_load(path.c_str(), &serial), 1);
    EXPECT_EQ(serial, 999999999999999999);

    // A link there is replaced itself; the file it led to stays as it was.
    std::string elsewhere = dir / "elsewhere";
    ASSERT_TRUE(write_file(elsewhere, "precious\n"));
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), path.c_str()), 0);
    ASSERT_EQ(release_serial_store(path.c_str(), 3), 1);
    EXPECT_EQ(read_file(elsewhere), "precious\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(path), "3\n");

    // A path that cannot be written leaves nothing behind and says so.
    EXPECT_EQ(release_serial_store((dir / "missing/folder/serial").c_str(), 3), 0);
}

TEST(ReleaseTrust, DamagedSerialFilesAreToldApartFromMissingOnes)
{
    const struct {
        const char *what;
        std::string content;
    } damaged[] = {
        {"empty", ""},
        {"no line feed", "12"},
        {"two lines", "12\n13\n"},
        {"a negative number", "-12\n"},
        {"text", "twelve\n"},
        {"a zero byte", std::string("12\0\n", 4)},
        {"too large", std::string(100, '1') + "\n"},
        {"19 digits", "1000000000000000000\n"},
    };
    for (const auto &c : damaged) {
        temp_dir dir;
        std::string path = dir / "release_serial.txt";
        ASSERT_TRUE(write_file(path, c.content));
        int64_t serial = -1;
        EXPECT_EQ(release_serial_load(path.c_str(), &serial), -1) << c.what;
        EXPECT_EQ(serial, 0) << c.what;
    }
    // Never waits on a FIFO, never reads a directory.
    temp_dir dir;
    std::string fifo = dir / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    int64_t serial = -1;
    EXPECT_EQ(release_serial_load(fifo.c_str(), &serial), -1);
    EXPECT_EQ(release_serial_load(dir.path().c_str(), &serial), -1);
}

TEST(ReleaseTrust, SetUpFromTheBuiltInKeyText)
{
    release_trust trust;
    // The public key of 32 bytes of 0x01, as base64.
    EXPECT_EQ(release_trust_set_up(
                  &trust, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=", "/home/p/.Morvelle"),
              1);
    EXPECT_EQ(trust.key_ok, 1);
    for (unsigned char b : trust.public_key)
        EXPECT_EQ(b, 1);
    EXPECT_STREQ(trust.serial_path.c_str(), "/home/p/.Morvelle/release_serial.txt");

    release_trust damaged;
    EXPECT_EQ(release_trust_set_up(&damaged, "not a key", "/home/p/.Morvelle"), 0);
    EXPECT_EQ(damaged.key_ok, 0);
}

} // namespace

// The manifest's announcement lines: each row of the table read from a line, malformed ones
// left as comments, and the fetch collecting them from a served manifest.
#include "updater/manifest_announcements.h"

#include "tests/common/compressed_text.h"
#include "updater/remote_manifest_fetch.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

struct line_case {
    const char *line;
    int taken;
    int64_t serial;
    bool sha256;
};

TEST(ManifestAnnouncements, EachLineSaysWhatItSays)
{
    const line_case cases[] = {
        {"# release-serial 7", 1, 7, false},
        {"# release-serial 123456789012345678", 1, 123456789012345678, false},
        {"# release-serial 1000000000000000000", 0, -1, false},
        {"# release-serial 7 ", 0, -1, false},
        {"# release-serial x", 0, -1, false},
        {"# hash sha256", 1, -1, true},
        {"# hash sha256 ", 0, -1, false},
        {"# hash sha256\r", 0, -1, false},
        {"# hash SHA256", 0, -1, false},
        {"# hash md5", 0, -1, false},
        {"#hash sha256", 0, -1, false},
        {" # hash sha256", 0, -1, false},
        {"# This is an automatically generated file - do not modify", 0, -1, false},
        {"", 0, -1, false},
    };
    for (const line_case &c : cases) {
        manifest_announcements said;
        EXPECT_EQ(take_manifest_announcement(c.line, &said), c.taken) << c.line;
        EXPECT_EQ(said.release_serial, c.serial) << c.line;
        EXPECT_EQ(said.hash_is_sha256, c.sha256) << c.line;
    }
    manifest_announcements said;
    EXPECT_EQ(take_manifest_announcement(nullptr, &said), 0);
    EXPECT_EQ(std::string(hash_kind_prefix) + hash_kind_sha256, hash_sha256_line);
}

TEST(ManifestAnnouncements, FirstReleaseSerialCounts)
{
    manifest_announcements said;
    EXPECT_EQ(take_manifest_announcement("# release-serial 5", &said), 1);
    EXPECT_EQ(take_manifest_announcement("# release-serial 9", &said), 1);
    EXPECT_EQ(said.release_serial, 5);
}

// The fetch's steps fed a body by hand: what its comment lines announce, and nothing else.
manifest_announcements announced_by(const std::string &text, int *records)
{
    http_fetch_remote_manifest_data fetch;
    EXPECT_EQ(fetch.start_fetch(), 1);
    std::string body = test_util::deflated(text);
    EXPECT_EQ(fetch.download_data_callback(body.data(), int(body.size())), 1);
    *records = fetch.finish_fetch(1);
    return fetch.announcements();
}

TEST(ManifestAnnouncements, FetchCollectsThemFromCommentLines)
{
    const std::string record = "0123456789abcdef 42 pelter_1\n";
    int records = -1;
    manifest_announcements plain = announced_by("# a comment\n" + record, &records);
    EXPECT_EQ(records, 1);
    EXPECT_FALSE(plain.hash_is_sha256);
    EXPECT_EQ(plain.release_serial, -1);

    manifest_announcements both = announced_by(
        "# hash sha256\n# release-serial 12\n" + record + "# release-serial 13\n", &records);
    EXPECT_EQ(records, 1);
    EXPECT_TRUE(both.hash_is_sha256);
    EXPECT_EQ(both.release_serial, 12);
}

} // namespace

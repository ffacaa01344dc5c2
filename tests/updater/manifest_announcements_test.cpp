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

TEST(ManifestAnnouncements, WithdrawalsAndRollouts)
{
    struct {
        const char *line;
        int taken;
        std::vector<std::string> withdrawn;
        int percent; // of the rollout read, -1 for none
        std::string rolled;
    } cases[] = {
        {"# withdrawn pelter_0.9.2", 1, {"pelter_0.9.2"}, -1, ""},
        {"# withdrawn sub/name with blanks ", 1, {"sub/name with blanks "}, -1, ""},
        {"# withdrawn ../x", 0, {}, -1, ""},
        {"# withdrawn a/../../x", 0, {}, -1, ""},
        {"# withdrawn ", 0, {}, -1, ""},
        {"# withdrawn", 0, {}, -1, ""},
        {"# rollout 30 pelter_0.9.2", 1, {}, 30, "pelter_0.9.2"},
        {"# rollout 1 a b", 1, {}, 1, "a b"},
        {"# rollout 99 x", 1, {}, 99, "x"},
        {"# rollout 100 x", 0, {}, -1, ""},
        {"# rollout 0 x", 0, {}, -1, ""},
        {"# rollout 030 x", 0, {}, -1, ""},
        {"# rollout 30", 0, {}, -1, ""},
        {"# rollout 30 ", 0, {}, -1, ""},
        {"# rollout 30x y", 0, {}, -1, ""},
        {"# rollout -5 x", 0, {}, -1, ""},
        {"# rollout 30 ../up", 0, {}, -1, ""},
        {"#rollout 30 x", 0, {}, -1, ""},
    };
    for (const auto &c : cases) {
        manifest_announcements said;
        EXPECT_EQ(take_manifest_announcement(c.line, &said), c.taken) << c.line;
        EXPECT_EQ(said.withdrawn, c.withdrawn) << c.line;
        ASSERT_EQ(said.rollouts.size(), c.percent < 0 ? 0u : 1u) << c.line;
        if (c.percent >= 0) {
            EXPECT_EQ(said.rollouts[0].percent, c.percent) << c.line;
            EXPECT_EQ(said.rollouts[0].name, c.rolled) << c.line;
            EXPECT_EQ(said.rollout_percent(c.rolled.c_str()), c.percent) << c.line;
        }
        EXPECT_EQ(said.release_serial, -1) << c.line;
    }
}

TEST(ManifestAnnouncements, WithdrawnNamesAreLookedUpAndBounded)
{
    manifest_announcements said;
    for (const char *line : {"# withdrawn c", "# withdrawn a", "# withdrawn c", "# withdrawn b"})
        EXPECT_EQ(take_manifest_announcement(line, &said), 1) << line;
    EXPECT_EQ(said.withdrawn, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(said.is_withdrawn("b"));
    EXPECT_FALSE(said.is_withdrawn("bb"));
    EXPECT_FALSE(said.is_withdrawn(nullptr));
    EXPECT_EQ(said.rollout_percent("a"), 100);
    for (int i = 0; said.withdrawn.size() < size_t(manifest_withdrawn_max); i++)
        (void)take_manifest_announcement(("# withdrawn n" + std::to_string(i)).c_str(), &said);
    EXPECT_EQ(take_manifest_announcement("# withdrawn one too many", &said), 0);
    EXPECT_FALSE(said.is_withdrawn("one too many"));
    // The first rollout line of a name counts.
    EXPECT_EQ(take_manifest_announcement("# rollout 20 a", &said), 1);
    EXPECT_EQ(take_manifest_announcement("# rollout 50 a", &said), 1);
    EXPECT_EQ(said.rollout_percent("a"), 20);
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

// Compressed copies and patches as morvelle-publish makes them from real consecutive releases:
// what the site holds, what the manifest announces, what the site history keeps, and what is
// left out when an earlier release's copy on the site is not what the history says.
#include "delta/round_trip.h"
#include "publisher/site_history.h"
#include "tests/delta/delta_fixtures.h"
#include "tests/publisher/publish_fixture.h"
#include "updater/manifest_announcements.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using publish_test::publish;

namespace {

const std::string folder_below = "/downloads/pelter_v3";

// The manifest of `site`, inflated; its records and its comment lines apart.
struct manifest_lines {
    std::vector<std::string> records, comments;
};
manifest_lines read_manifest(const std::string &site)
{
    bool ok = false;
    std::string text = publish_test::inflate_all(
        test_util::read_file(site + folder_below + "/" + publish_test::manifest_name), &ok);
    EXPECT_TRUE(ok);
    manifest_lines out;
    for (const std::string &line : test_util::lines_of(text))
        (line.rfind("#", 0) == 0 ? out.comments : out.records).push_back(line);
    return out;
}

manifest_announcements announced(const manifest_lines &m)
{
    manifest_announcements said;
    for (const std::string &line : m.comments)
        (void)take_manifest_announcement(line.c_str(), &said);
    return said;
}

// A release folder holding `bytes` as the program `name`.
void release(const std::string &dir, const std::string &name, const std::string &bytes)
{
    publish_test::put_file(dir, name, bytes, 0755);
}

std::string hash_of(const std::string &bytes)
{
    unsigned char value[32];
    char hex[65];
    EXPECT_EQ(delta_sha256_of(bytes.data(), bytes.size(), value), 1);
    delta_sha256_hex(value, hex);
    return hex;
}

TEST(SiteDeltas, PatchesFromEarlierReleasesCompressedCopiesAndTheHistory)
{
    const std::string v1 = delta_test::real_file("esbuild-0.25.10");
    const std::string v2 = delta_test::real_file("esbuild-0.25.11");
    const std::string v3 = delta_test::real_file("esbuild-0.25.12");
    test_util::temp_dir work;
    const std::string site = work / "site", plain = work / "plain";
    const std::string folder = site + folder_below;
    release(work / "r1", "client_1", v1);
    release(work / "r2", "client_2", v2);
    release(work / "r3", "client_3", v3);

    // Release 1: a compressed copy, nothing to patch from yet.
    test_util::run_result r = publish({"--level", "3", work / "r1", site});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("'client_1': a new player downloads "), std::string::npos) << r.out;
    manifest_announcements said = announced(read_manifest(site));
    ASSERT_EQ(said.compressed.size(), 1u);
    EXPECT_TRUE(said.patches.empty());

    // Release 2: the patch from release 1, checked here again by the launcher's own applier.
    r = publish({"--level", "3", work / "r2", site});
    ASSERT_EQ(r.status, 0) << r.err;
    manifest_lines m2 = read_manifest(site);
    said = announced(m2);
    ASSERT_EQ(said.patches.size(), 1u) << r.out;
    const manifest_patch patch = said.patches[0];
    EXPECT_EQ(patch.old_hash, hash_of(v1));
    EXPECT_EQ(patch.old_size, int64_t(v1.size()));
    EXPECT_EQ(patch.new_hash, hash_of(v2));
    const std::string patch_path = folder + "/" + site_patch_name(patch.old_hash, patch.new_hash);
    EXPECT_EQ(int64_t(test_util::read_file(patch_path).size()), patch.size);
    EXPECT_EQ(delta_check_patch((folder + "/client_1").c_str(), (folder + "/client_2").c_str(),
                                patch_path.c_str()),
              1);
    const manifest_compressed *compressed = said.find_compressed(hash_of(v2).c_str());
    ASSERT_NE(compressed, nullptr);
    EXPECT_LT(patch.size, compressed->size);
    EXPECT_LT(compressed->size, int64_t(v2.size()));
    EXPECT_EQ(
        delta_check_compressed((folder + "/client_2").c_str(),
                               (folder + "/" + site_compressed_name(compressed->hash)).c_str()),
        1);
    EXPECT_NE(r.out.find("'client_2': a player with 'client_1' (release 1) downloads "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(" bytes (patch)."), std::string::npos) << r.out;

    // The records are exactly those of a site published without deltas; the rest are comments.
    ASSERT_EQ(publish({"--deltas", "0", work / "r1", plain}).status, 0);
    ASSERT_EQ(publish({"--deltas", "0", work / "r2", plain}).status, 0);
    manifest_lines without = read_manifest(plain);
    EXPECT_EQ(m2.records, without.records);
    EXPECT_TRUE(announced(without).patches.empty());
    EXPECT_FALSE(test_util::file_exists(plain + folder_below + "/deltas"));

    // Published again as it is: the patch is kept (not made again), the history gains nothing.
    struct stat before, after;
    ASSERT_EQ(stat(patch_path.c_str(), &before), 0);
    r = publish({"--level", "3", work / "r2", site});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat(patch_path.c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    std::vector<history_file> history = read_site_history(folder);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].name, "client_1");
    EXPECT_EQ(history[1].name, "client_2");
    EXPECT_EQ(history[1].release, 2);

    // Release 3 with release 1's copy on the site altered: the patch from release 2 only.
    ASSERT_TRUE(test_util::write_file(folder + "/client_1.tmp", v1.substr(0, v1.size() - 1) + "x"));
    ASSERT_EQ(rename((folder + "/client_1.tmp").c_str(), (folder + "/client_1").c_str()), 0);
    r = publish({"--level", "3", work / "r3", site});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("warning: no patch from 'client_1' (release 1): the site's copy is gone "
                         "or was changed"),
              std::string::npos)
        << r.err;
    said = announced(read_manifest(site));
    ASSERT_EQ(said.patches.size(), 1u);
    EXPECT_EQ(said.patches[0].old_hash, hash_of(v2));
    EXPECT_NE(r.out.find("'client_3': a player with 'client_1' (release 1) downloads "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_site_history(folder).size(), 3u);
}

TEST(SiteDeltas, AWithdrawalKeepsOfferingTheDeltasOfTheFilesThatStay)
{
    const std::string v1 = delta_test::real_file("esbuild-0.25.10");
    const std::string v2 = delta_test::real_file("esbuild-0.25.11");
    const std::string v3 = delta_test::real_file("esbuild-0.25.12");
    test_util::temp_dir work;
    const std::string site = work / "site";
    release(work / "r1", "client_1", v1);
    release(work / "r1", "client_1_beta", v2);
    release(work / "r2", "client_2", v2);
    release(work / "r2", "client_2_beta", v3);
    ASSERT_EQ(publish({"--level", "1", work / "r1", site}).status, 0);
    test_util::run_result r = publish({"--level", "1", work / "r2", site});
    ASSERT_EQ(r.status, 0) << r.err;
    const manifest_patch to_v2 = {hash_of(v1), int64_t(v1.size()), hash_of(v2), 0};
    const manifest_patch to_v3 = {hash_of(v2), int64_t(v2.size()), hash_of(v3), 0};
    ASSERT_EQ(announced(read_manifest(site)).patches.size(), 2u) << r.out;

    struct row {
        const char *withdraw;
        std::vector<std::string> compressed; // hashes still offered compressed
        std::vector<manifest_patch> patches; // still offered (sizes not compared)
    } rows[] = {
        {"client_2_beta", {hash_of(v2)}, {to_v2}},
        // The beta patch starts from the withdrawn file's bytes: it goes with it.
        {"client_2", {hash_of(v3)}, {}},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.withdraw);
        const std::string copy = work / (std::string("site-") + c.withdraw);
        ASSERT_EQ(test_util::run({"cp", "-a", site, copy}).status, 0);
        r = publish({"--withdraw", c.withdraw, copy});
        ASSERT_EQ(r.status, 0) << r.err;
        manifest_lines m = read_manifest(copy);
        EXPECT_NE(std::find(m.comments.begin(), m.comments.end(),
                            std::string("# withdrawn ") + c.withdraw),
                  m.comments.end());
        manifest_announcements said = announced(m);
        std::vector<std::string> compressed, patches, expected;
        for (const manifest_compressed &z : said.compressed)
            compressed.push_back(z.hash);
        EXPECT_EQ(compressed, c.compressed);
        for (const manifest_patch &p : said.patches)
            patches.push_back(p.old_hash + " " + std::to_string(p.old_size) + " " + p.new_hash);
        for (const manifest_patch &p : c.patches)
            expected.push_back(p.old_hash + " " + std::to_string(p.old_size) + " " + p.new_hash);
        EXPECT_EQ(patches, expected);
    }
}

TEST(SiteDeltas, HistoryKeepsTheNewestReleasesAndPatchesFromDistinctFiles)
{
    auto file = [](bool beta, char digit, const std::string &name) {
        history_file f;
        f.beta = beta;
        f.hash = std::string(64, digit);
        f.size = 100;
        f.name = name;
        return f;
    };
    std::vector<history_file> history;
    history = history_with(history, {file(false, '1', "c1"), file(true, 'a', "b1")});
    history = history_with(history, {file(false, '1', "c1"), file(true, 'a', "b1")});
    ASSERT_EQ(history.size(), 2u) << "the same release again adds nothing";
    history = history_with(history, {file(false, '2', "c2"), file(true, 'a', "b1")});
    history = history_with(history, {file(false, '3', "c3")});
    EXPECT_EQ(history.back().release, 3);
    // Ordinary files differing from the new one, newest first, each once.
    std::vector<history_file> from = earlier_first_files(history, false, std::string(64, '3'), 5);
    ASSERT_EQ(from.size(), 2u);
    EXPECT_EQ(from[0].name, "c2");
    EXPECT_EQ(from[1].name, "c1");
    EXPECT_EQ(earlier_first_files(history, true, std::string(64, 'f'), 5).size(), 1u);
    EXPECT_EQ(earlier_first_files(history, false, std::string(64, '3'), 1).size(), 1u);
    // The text reads back as written; a damaged line is passed over.
    test_util::temp_dir dir;
    mkdir((dir / "deltas").c_str(), 0755);
    ASSERT_TRUE(test_util::write_file(dir / site_history_name,
                                      site_history_text(history) + "4 ordinary xyz 1 bad\n"));
    std::vector<history_file> read = read_site_history(dir.path());
    EXPECT_EQ(site_history_text(read), site_history_text(history));
    for (int i = 0; i < site_history_max_releases + 5; i++)
        history = history_with(history, {file(false, char('a' + i % 2), "c")});
    EXPECT_EQ(history.front().release, history.back().release - site_history_max_releases + 1);
}

} // namespace

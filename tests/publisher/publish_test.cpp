// morvelle-publish as a studio runs it: the site it writes, byte for byte, and what it refuses.
#include "tests/publisher/publish_fixture.h"

#include "publisher/publish.h"
#include "updater/file_manifest.h"

#include "tests/common/log_capture.h"
#include "tests/common/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace publish_test;
using test_util::read_file;
using test_util::temp_dir;

namespace {

// A name relative to the release folder, '/' separating subfolders, with the bytes and permission
// bits to write.
struct release_entry {
    std::string name;
    std::string content;
    int mode;
};

// Bytes that do not repeat in a short period, so that a copy cut short or shifted shows.
std::string pattern(size_t length, unsigned seed)
{
    // Each byte is the low byte of a 32-bit xorshift state (shifts 13, 17, 5), advanced once per
    // byte.
    std::string out(length, '\0');
    // The +1 keeps seed 0 from starting at state 0, which xorshift would never leave (0 * k + 1 =
    // 1).
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < length; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = char(x);
    }
    return out;
}

// Four entries are "#!" programs with mode 0755, including "trailing blank ", the greatest name.
// The rest are data files, among them an empty one and names with a blank, UTF-8 and a tab.
const std::vector<release_entry> sample_release = {
    {"client_2024_01", program("old client build\n"), 0755},
    {"client_2024_02", program(pattern(300000, 2)), 0755},
    {"client_2024_03_beta", program(pattern(4096, 3)), 0755},
    {"data/level 1.pak", pattern(70000, 4), 0644},
    {"data/\xc3\xa9t\xc3\xa9.txt", "accented name\n", 0644},
    {"empty", "", 0644},
    {"trailing blank ", program("the blank is part of the name\n"), 0755},
    {"tab\tinside", "a tab inside a name\n", 0644},
};

// put_file creates any subfolders a name needs, such as data/.
void make_release(const std::string &root, const std::vector<release_entry> &entries)
{
    for (const release_entry &e : entries)
        put_file(root, e.name, e.content, e.mode);
}

// The SHA-256 of a file as sha256sum prints it.
std::string sha256sum(const std::string &path)
{
    // "--" keeps a path that begins with '-' from being taken as an option. The first 64
    // characters are the hex digest.
    test_util::run_result r = test_util::run({"sha256sum", "--", path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 64);
}

// The manifest text the launcher must read for these entries: greatest name first.
std::string expected_manifest(const std::string &root, std::vector<release_entry> entries)
{
    // std::string compares bytes as unsigned char, so UTF-8 names sort above ASCII ones. The order
    // is "trailing blank ", "tab\tinside", "empty", "data/été.txt", "data/level 1.pak", then the
    // client names.
    std::sort(entries.begin(), entries.end(),
              [](const release_entry &a, const release_entry &b) { return a.name > b.name; });
    // Every hash is announced as a SHA-256.
    std::string text = manifest_header + "# hash sha256\n";
    for (const release_entry &e : entries) {
        char size[16];
        // "%10d" right-aligns the size in ten columns, so 3 becomes nine blanks and "3". Each line
        // is then a 64-character hash, a blank, ten size columns, a blank and the name from offset
        // 76.
        snprintf(size, sizeof size, "%10d", int(e.content.size()));
        // Hashes are taken from the release files on disk, not from the entries' content.
        text += sha256sum(root + "/" + e.name) + " " + size + " " + e.name + "\n";
    }
    return text;
}

// One parsed manifest record reduced to the fields compared here. operator<< prints it in gtest
// failure messages.
struct record_view {
    std::string hash;
    int size;
    std::string name;
    bool operator==(const record_view &o) const
    {
        return hash == o.hash && size == o.size && name == o.name;
    }
};

std::ostream &operator<<(std::ostream &out, const record_view &r)
{
    return out << "{" << r.hash << ", " << r.size << ", '" << r.name << "'}";
}

// Members are initialised in declaration order, so work exists before the paths derived from it.
// Only the release folder is created; the publisher makes the site.
class Publish : public ::testing::Test {
protected:
    temp_dir work;
    std::string release = work / "release";
    std::string site = work / "site";
    // This is the download folder inside the site where every test looks for files and the
    // manifest.
    std::string folder = site + "/downloads/pelter_v3";
    void SetUp() override { ASSERT_EQ(mkdir(release.c_str(), 0755), 0); }
};

} // namespace

TEST_F(Publish, SiteHoldsTheReleaseAndTheManifestTheLauncherReads)
{
    make_release(release, sample_release);
    ASSERT_EQ(mkdir((release + "/no files here").c_str(), 0755), 0);
    // A symlink that stays inside is published as the file it reaches, under its own name.
    ASSERT_EQ(symlink("client_2024_02", (release + "/client_current").c_str()), 0);
    std::vector<release_entry> published = sample_release;
    // The symlink is expected as a ninth file with client_2024_02's bytes and mode 0755.
    published.push_back({"client_current", sample_release[1].content, 0755});

    // The total byte count appears in the "Published 9 files (N bytes)" line.
    size_t bytes = 0;
    for (const release_entry &e : published)
        bytes += e.content.size();

    test_util::run_result r = publish({release, site});
    ASSERT_EQ(r.status, 0) << r.err;
    // The data files are listed, but no launcher downloads them: each is named, the rule once.
    std::string never = " is neither listed first nor a program: launchers never download it\n";
    // A warning is given for each data file, in manifest order (greatest name first), and a tab in
    // a path is shown as "\t". The rule itself follows once, after the last warning.
    EXPECT_EQ(r.err, "morvelle-publish: warning: '" + release + "/tab\\tinside'" + never +
                         "morvelle-publish: warning: '" + release + "/empty'" + never +
                         "morvelle-publish: warning: '" + release + "/data/\xc3\xa9t\xc3\xa9.txt'" +
                         never + "morvelle-publish: warning: '" + release + "/data/level 1.pak'" +
                         never +
                         "morvelle-publish: warning: launchers download only the first file "
                         "listed whose name holds no \"beta\" (names sort greatest first) and, "
                         "in beta-test mode, the first beta file: ship the client as one program "
                         "file.\n");
    // All nine files are hard-linked. "trailing blank " is the greatest name and
    // "client_2024_03_beta" the greatest name holding "beta".
    EXPECT_EQ(r.out, "Published 9 files (" + std::to_string(bytes) + " bytes) into " + folder +
                         ": 9 linked, 0 copied, 0 already there.\n"
                         "Listed first, downloaded and started by launchers: 'trailing blank '.\n"
                         "First beta file, for launchers in beta-test mode: "
                         "'client_2024_03_beta'.\n");

    // The site holds exactly the files, their folders and the manifest: no temporary files.
    tree site_tree = snapshot(site);
    // The site gets the data folder because it holds files, but not the empty "no files here"
    // folder.
    std::vector<std::string> expected_names = {"downloads", "downloads/pelter_v3",
                                               "downloads/pelter_v3/data",
                                               "downloads/pelter_v3/" + manifest_name};
    for (const release_entry &e : published)
        expected_names.push_back("downloads/pelter_v3/" + e.name);
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(names_of(site_tree), expected_names);
    for (const release_entry &e : published)
        EXPECT_EQ(read_file(folder + "/" + e.name), e.content) << e.name;

    // The manifest inflates to the launcher's format with sha256sum's digests, greatest first.
    bool inflated = false;
    // inflate_all sets inflated only when the stream ends exactly at the end of the file.
    std::string text = inflate_all(read_file(folder + "/" + manifest_name), &inflated);
    ASSERT_TRUE(inflated);
    EXPECT_EQ(text, expected_manifest(release, published));

    // The launcher's own parser reads every line back as the record it was written from.
    test_util::log_capture log;
    std::vector<record_view> parsed;
    std::vector<std::string> lines = test_util::lines_of(text);
    for (const std::string &line : lines) {
        manifest_record *record = nullptr;
        // Every line, header included, must parse with result 1. Only record lines yield a record,
        // which is then freed here.
        ASSERT_EQ(parse_manifest_line(manifest_label_download, line.c_str(), &record), 1) << line;
        if (record)
            parsed.push_back({record->hash, record->size, record->name});
        delete record;
    }
    std::vector<record_view> expected;
    // The records follow the header's five lines and the hash announcement.
    for (size_t i = 6; i < lines.size(); i++) {
        const std::string &line = lines[i];
        expected.push_back({line.substr(0, 64), std::stoi(line.substr(65, 10)), line.substr(76)});
    }
    // Header lines must not have produced records, so the count equals the nine published files.
    ASSERT_EQ(parsed.size(), published.size());
    EXPECT_EQ(parsed, expected);
    EXPECT_EQ(parsed.front().name, "trailing blank ");
    EXPECT_EQ(parsed.back().name, "client_2024_01");

    // So does the launcher's file reader, kept as the local manifest.
    std::string local = work / "update_manifest.lst";
    ASSERT_TRUE(test_util::write_file(local, text));
    fenu_file_manifest manifest;
    // load_file returns the number of records it kept, and they are walked through their link
    // pointers in file order.
    ASSERT_EQ(manifest.load_file(local.c_str()), int(published.size()));
    std::vector<record_view> loaded;
    for (const manifest_record *m = manifest.first_record(); m; m = m->link)
        loaded.push_back({m->hash, m->size, m->name});
    EXPECT_EQ(loaded, expected);
    EXPECT_EQ(log.text(), "");
}

TEST_F(Publish, TheSameReleaseGivesTheSameBytes)
{
    make_release(release, sample_release);
    ASSERT_EQ(publish({release, site}).status, 0);
    std::string first = read_file(folder + "/" + manifest_name);
    // No time and no name in the gzip header: magic, deflate, no flags, time 0, level 9, Unix.
    ASSERT_GE(first.size(), 10u);
    // The ten header bytes are fixed, so the manifest depends only on the release contents.
    EXPECT_EQ(first.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10));

    // Other times on the files, another site, a second run over the first site: the same bytes.
    const struct timespec long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
    for (const release_entry &e : sample_release)
        ASSERT_EQ(utimensat(AT_FDCWD, (release + "/" + e.name).c_str(), long_ago, 0), 0);
    // The second site's path holds a blank.
    std::string other_site = work / "other site";
    test_util::run_result again = publish({release, site});
    ASSERT_EQ(again.status, 0) << again.err;
    // The rerun finds all eight files already linked in the site; the sample release holds no
    // symlink.
    EXPECT_NE(again.out.find(": 0 linked, 0 copied, 8 already there.\n"), std::string::npos)
        << again.out;
    ASSERT_EQ(publish({release, other_site}).status, 0);
    EXPECT_EQ(read_file(folder + "/" + manifest_name), first);
    EXPECT_EQ(read_file(other_site + "/downloads/pelter_v3/" + manifest_name), first);
    // Both sites hold the same names.
    EXPECT_EQ(names_of(snapshot(site)), names_of(snapshot(other_site)));
}

TEST_F(Publish, FilesAreHardLinkedOnOneFileSystem)
{
    make_release(release, sample_release);
    ASSERT_EQ(publish({release, site}).status, 0);
    // This assumes the release and the site share one file system. Each file then has the
    // release's inode and a link count of 2: release and site.
    for (const release_entry &e : sample_release) {
        struct stat in_release, in_site;
        ASSERT_EQ(stat((release + "/" + e.name).c_str(), &in_release), 0);
        ASSERT_EQ(stat((folder + "/" + e.name).c_str(), &in_site), 0);
        EXPECT_EQ(in_site.st_ino, in_release.st_ino) << e.name;
        EXPECT_EQ(in_site.st_nlink, 2u) << e.name;
    }
}

TEST_F(Publish, ANewReleaseReplacesChangedFilesAndTheManifest)
{
    make_release(release, {{"client_1", program("one"), 0755}, {"client_2", program("two"), 0755}});
    ASSERT_EQ(publish({release, site}).status, 0);
    // The next release: client_2 rebuilt (a new file, not the one linked before), client_3 new,
    // client_1 dropped from the release. Files no longer listed stay in the site.
    ASSERT_EQ(unlink((release + "/client_2").c_str()), 0);
    ASSERT_EQ(unlink((release + "/client_1").c_str()), 0);
    make_release(release, {{"client_2", program("two, rebuilt"), 0755},
                           {"client_3", program("three"), 0755}});
    test_util::run_result r = publish({release, site});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(folder + "/client_2"), program("two, rebuilt"));
    EXPECT_EQ(read_file(folder + "/client_3"), program("three"));
    EXPECT_EQ(read_file(folder + "/client_1"), program("one"));
    bool inflated = false;
    std::string text = inflate_all(read_file(folder + "/" + manifest_name), &inflated);
    ASSERT_TRUE(inflated);
    EXPECT_EQ(text, expected_manifest(release, {{"client_2", program("two, rebuilt"), 0755},
                                                {"client_3", program("three"), 0755}}));
}

TEST_F(Publish, ProgramsListedFirstArePublished)
{
    // A position-independent ELF executable (this build's own publisher) as the first file, a
    // script as the first beta file.
    put_file(release, "client_2", read_file(publish_binary), 0755);
    put_file(release, "client_3_beta", program("exec true\n"), 0755);
    test_util::run_result r = publish({release, site});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(folder + "/client_2"), read_file(publish_binary));
}

TEST_F(Publish, ASignedReleaseSerialRisesOrIsForced)
{
    make_release(release, {{"client_1", program("one"), 0755}});
    std::string key = work / "key.pem";
    // --new-key creates the signing key that every later --sign call here uses.
    ASSERT_EQ(publish({"--new-key", key}).status, 0);
    auto publish_serial = [&](const std::string &serial, bool force) {
        std::vector<std::string> arguments = {"--sign", key, "--serial", serial};
        if (force)
            arguments.push_back("--force-serial");
        arguments.push_back(release);
        arguments.push_back(site);
        return publish(arguments);
    };
    // serial_line returns the manifest's "# release-serial N" line, or "" when there is none.
    auto serial_line = [&] {
        bool inflated = false;
        std::string text = inflate_all(read_file(folder + "/" + manifest_name), &inflated);
        size_t at = text.find("# release-serial ");
        return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
    };
    ASSERT_EQ(publish_serial("42", false).status, 0);
    // A serial below the site's one is refused with status 1, and the check that follows shows the
    // manifest still carries 42.
    EXPECT_EQ(publish_serial("41", false).status, 1);
    EXPECT_EQ(serial_line(), "# release-serial 42");
    test_util::run_result forced = publish_serial("41", true);
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(serial_line(), "# release-serial 41");
    // After the forced 41, the serial 42 is above the site's serial again and is accepted without
    // forcing.
    EXPECT_EQ(publish_serial("42", false).status, 0);
    EXPECT_EQ(serial_line(), "# release-serial 42");
    // --force-serial belongs to a signed release.
    EXPECT_EQ(publish({"--force-serial", release, site}).status, 2);
}

// The comment lines of the site's manifest after its header's four, in order.
std::vector<std::string> announcement_lines(const std::string &folder)
{
    // The manifest must inflate in full; the check is EXPECT, so the test carries on and compares
    // the lines anyway.
    bool inflated = false;
    std::string text = inflate_all(read_file(folder + "/" + manifest_name), &inflated);
    EXPECT_TRUE(inflated);
    std::vector<std::string> lines = test_util::lines_of(text);
    std::vector<std::string> out;
    // Starting at the fifth line, lines are collected up to the first empty one, so the result is
    // only the announcements between the header and the blank line.
    for (size_t i = 4; i < lines.size() && !lines[i].empty(); i++)
        out.push_back(lines[i]);
    return out;
}

TEST_F(Publish, AWithdrawnFileLeavesTheManifestAndTheSiteAndStaysWithdrawn)
{
    make_release(release, {{"client_1", program("one"), 0755},
                           {"client_2", program("two"), 0755},
                           {"client_3_beta", program("beta"), 0755}});
    ASSERT_EQ(publish({release, site}).status, 0);
    test_util::run_result r = publish({"--withdraw", "client_2", site});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // After the withdrawal, client_1 becomes the file listed first, and client_3_beta stays the
    // first beta file.
    EXPECT_EQ(r.out, "Withdrew 'client_2' from " + folder +
                         ": launchers remove it and start the build listed before it.\n"
                         "Listed first, downloaded and started by launchers: 'client_1'.\n"
                         "First beta file, for launchers in beta-test mode: 'client_3_beta'.\n");
    EXPECT_EQ(announcement_lines(folder), (std::vector<std::string>{"# withdrawn client_2"}));
    bool inflated = false;
    std::string text = inflate_all(read_file(folder + "/" + manifest_name), &inflated);
    // Everything after the first blank line matches a fresh manifest of the two remaining files.
    // The withdrawal therefore changes only the announcement lines before it.
    EXPECT_EQ(text.substr(text.find("\n\n") + 2),
              expected_manifest(release, {{"client_1", program("one"), 0755},
                                          {"client_3_beta", program("beta"), 0755}})
                  .substr(manifest_header.size()));
    // A reader that knows nothing of withdrawals takes the line as a comment.
    std::string local = work / "update_manifest.lst";
    ASSERT_TRUE(test_util::write_file(local, text));
    fenu_file_manifest manifest;
    // Only the two remaining files are records.
    EXPECT_EQ(manifest.load_file(local.c_str()), 2);
    // Gone from the site; the release's own file (linked into the site) stays.
    EXPECT_FALSE(test_util::file_exists(folder + "/client_2"));
    // The site loses only its link, and the release keeps its own copy of the file.
    EXPECT_EQ(read_file(release + "/client_2"), program("two"));

    // The next release keeps the withdrawal; one that still holds the file is refused.
    make_release(release, {{"client_4", program("four"), 0755}});
    tree before = snapshot(work.path());
    r = publish({release, site});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvelle-publish: refused: '" + release +
                         "/client_2' was withdrawn from the site; take it out of the release (a "
                         "fixed build takes a new name)\n"
                         "morvelle-publish: nothing was written: the release was not published.\n");
    EXPECT_TRUE(snapshot(work.path()) == before);
    // Once client_2 is gone from the release, the same publish succeeds and the withdrawal line is
    // carried over.
    ASSERT_EQ(unlink((release + "/client_2").c_str()), 0);
    r = publish({release, site});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(announcement_lines(folder), (std::vector<std::string>{"# withdrawn client_2"}));
    // A second withdrawal is appended after the first, in order.
    r = publish({"--withdraw", "client_4", site});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(announcement_lines(folder),
              (std::vector<std::string>{"# withdrawn client_2", "# withdrawn client_4"}));
}

TEST_F(Publish, WithdrawalRefusals)
{
    make_release(release, {{"client_1", program("one"), 0755}, {"client_2", program("two"), 0755}});
    std::string key = work / "key.pem";
    ASSERT_EQ(publish({"--new-key", key}).status, 0);
    const std::string manifest = "'" + folder + "/" + manifest_name + "'";
    struct {
        const char *what;
        std::vector<std::string> publish_first; // options of a publish before; none for none
        std::vector<std::string> options;
        std::string refusal;
    } cases[] = {
        {"no release in the site",
         {},
         {"--withdraw", "client_2"},
         manifest + " does not exist: the site carries no release"},
        {"a name the site does not list",
         {""},
         {"--withdraw", "client_9"},
         "'client_9' is not listed in the site's manifest " + manifest},
        {"a signed site, unsigned",
         {"--sign", key, "--serial", "7"},
         {"--withdraw", "client_2"},
         "the site's release is signed (release serial 7): withdraw with --sign KEYFILE and a "
         "--serial above it, or signed launchers refuse the withdrawal"},
        {"a signed site, the same serial",
         {"--sign", key, "--serial", "7"},
         {"--sign", key, "--serial", "7", "--withdraw", "client_2"},
         "release serial 7 is not above release serial 7, which the site's manifest " + manifest +
             " carries: launchers that accepted it would refuse this release; --force-serial "
             "publishes all the same"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The site is removed so that each case starts from what its publish_first makes.
        test_util::remove_tree(site);
        if (!c.publish_first.empty()) {
            std::vector<std::string> arguments;
            for (const std::string &option : c.publish_first)
                if (!option.empty())
                    arguments.push_back(option);
            arguments.push_back(release);
            arguments.push_back(site);
            ASSERT_EQ(publish(arguments).status, 0);
        }
        tree before = snapshot(work.path());
        std::vector<std::string> arguments = c.options;
        arguments.push_back(site);
        test_util::run_result r = publish(arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // A withdrawal refusal ends with its own "nothing was withdrawn" line.
        EXPECT_EQ(r.err, "morvelle-publish: refused: " + c.refusal +
                             "\nmorvelle-publish: nothing was written: nothing was withdrawn.\n");
        EXPECT_TRUE(snapshot(work.path()) == before);
    }
}

TEST_F(Publish, ARolloutIsAnnouncedForNewFirstFilesAndRaisedByPublishingAgain)
{
    make_release(release, {{"client_1", program("one"), 0755}});
    ASSERT_EQ(publish({release, site}).status, 0);
    // Nothing new: no rollout line, and the manifest is the one published before.
    std::string before = read_file(folder + "/" + manifest_name);
    // With nothing new to roll out, the manifest bytes stay exactly as before.
    test_util::run_result r = publish({"--rollout", "30", release, site});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Nothing new to roll out"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(folder + "/" + manifest_name), before);

    make_release(release,
                 {{"client_2", program("two"), 0755}, {"client_2_beta", program("b"), 0755}});
    // client_2 and client_2_beta become the new first file and first beta file. Both get a rollout
    // line, but the output names only client_2.
    r = publish({"--rollout", "30", release, site});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Rolled out to 30% of players: 'client_2'; the others keep what they "
                         "have.\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(announcement_lines(folder),
              (std::vector<std::string>{"# rollout 30 client_2", "# rollout 30 client_2_beta"}));
    bool inflated = false;
    std::string local = work / "update_manifest.lst";
    ASSERT_TRUE(test_util::write_file(
        local, inflate_all(read_file(folder + "/" + manifest_name), &inflated)));
    fenu_file_manifest manifest;
    // The launcher's reader takes the rollout lines as comments and keeps the three records.
    EXPECT_EQ(manifest.load_file(local.c_str()), 3);
    // Raised: the files are no longer new, but still rolling out.
    ASSERT_EQ(publish({"--rollout", "60", release, site}).status, 0);
    EXPECT_EQ(announcement_lines(folder),
              (std::vector<std::string>{"# rollout 60 client_2", "# rollout 60 client_2_beta"}));
    // Without --rollout every player gets them: no line at all.
    ASSERT_EQ(publish({release, site}).status, 0);
    EXPECT_TRUE(announcement_lines(folder).empty());
    // Zero, 101, a leading zero, a non-number and the empty string are each a usage error (status
    // 2).
    for (const char *bad : {"0", "101", "030", "x", ""})
        EXPECT_EQ(publish({"--rollout", bad, release, site}).status, 2) << bad;
    // --rollout and --withdraw together are a usage error.
    EXPECT_EQ(publish({"--rollout", "50", "--withdraw", "client_1", site}).status, 2);
}

TEST_F(Publish, AFileOthersCannotReadIsPublishedWithAWarning)
{
    make_release(release,
                 {{"client_1", program("readable"), 0755}, {"client_2", program("private"), 0700}});
    test_util::run_result r = publish({release, site});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "morvelle-publish: warning: '" + release +
                         "/client_2' is not readable by "
                         "others: a web server running as another user cannot send it\n");
    EXPECT_EQ(read_file(folder + "/client_2"), program("private"));
}

TEST_F(Publish, FoldersAndCopiesTheSiteMakesAreReadableWhateverTheUmask)
{
    make_release(release, {{"sub/client_1", program("one"), 0755}});
    // sh -c makes the first argument after the script $0, so "$0" runs the publisher with the
    // release and site under umask 077.
    test_util::run_result r = test_util::run(
        {"sh", "-c", "umask 077; exec \"$0\" \"$1\" \"$2\"", publish_binary, release, site});
    ASSERT_EQ(r.status, 0) << r.err;
    // Every folder the publisher creates gets 0755 and the manifest 0644, whatever the umask.
    for (const std::string &made : {site, site + "/downloads", folder, folder + "/sub"})
        EXPECT_EQ(test_util::file_mode(made), 0755) << made;
    EXPECT_EQ(test_util::file_mode(folder + "/" + manifest_name), 0644);
}

TEST_F(Publish, AnUnreadableFileRefusesTheRelease)
{
    // client_2 has mode 0000, so it can only be read while permissions are enforced.
    make_release(release, {{"client_1", "readable", 0755}, {"client_2", "secret", 0000}});
    // Mode 0755 lets a user other than the owner reach the release folder.
    ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);
    // Root reads every file: run as nobody, who may read the folder but not the file.
    std::vector<std::string> argv = {release, site};
    // Root ignores file permissions, so the publisher is run as user and group 65534 with no
    // supplementary groups.
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(release.c_str(), 0777), 0);
        argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   publish_binary});
    } else {
        argv.insert(argv.begin(), publish_binary);
    }
    tree before = snapshot(work.path());
    test_util::run_result r = test_util::run(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "morvelle-publish: refused: '" + release +
                         "/client_2' cannot be read: "
                         "Permission denied\n"
                         "morvelle-publish: nothing was written: the release was not published.\n");
    // The refusal leaves the work folder exactly as it was, with no site created.
    EXPECT_TRUE(snapshot(work.path()) == before);
}

TEST(PublishPaths, AbsolutePathsResolveWhatExists)
{
    temp_dir scratch;
    // The scratch path is resolved first, so the expected paths themselves hold no symlinks.
    char *resolved = realpath(scratch.path().c_str(), nullptr);
    ASSERT_NE(resolved, nullptr);
    const std::string w = resolved;
    free(resolved);
    ASSERT_EQ(mkdir((w + "/real").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (w + "/link").c_str()), 0);
    // For a w directly below "/", the parent is empty and the expected result is "/".
    const std::string parent = w.substr(0, w.rfind('/'));
    struct {
        std::string path;
        std::string absolute;
    } cases[] = {
        {w + "/real", w + "/real"},
        {w + "/link", w + "/real"},
        {w + "//link/", w + "/real"},
        {w + "/link/new/x", w + "/real/new/x"},
        {w + "/missing/../link/x", w + "/real/x"},
        {w + "/missing/./a/../b/", w + "/missing/b"},
        {w + "/real/../..", parent.empty() ? "/" : parent},
        {w + "/a/../../" + w.substr(w.rfind('/') + 1) + "/link", w + "/real"},
        {"/", "/"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(absolute_path(c.path.c_str()), c.absolute) << c.path;
}

// ---- refusals ------------------------------------------------------------------------------

namespace {

// A refusal case sets up a work folder and expects the publisher to exit with status 1, print
// these refusal lines and change nothing.
struct refusal_case {
    const char *label;
    // Builds the release (and anything else the case needs) under `work`.
    std::function<void(const std::string &work, const std::string &release)> setup;
    // The refusal lines expected, each after "morvelle-publish: refused: "; "$R" stands for the
    // release folder, "$S" for the site folder, "$W" for the work folder.
    std::vector<std::string> refusals;
    // The site argument, relative to the work folder.
    std::string site = "site";
    // Options before the release and site arguments; "$W" stands for the work folder.
    std::vector<std::string> options = {};
};

// A data file with content "x" and, through put_file, mode 0644.
void file(const std::string &release, const std::string &name, const std::string &content = "x")
{
    put_file(release, name, content);
}

// A client build: a script with an execute bit.
void client(const std::string &release, const std::string &name)
{
    // A program with an execute bit, so it passes the first-file checks.
    put_file(release, name, program("exec true\n"), 0755);
}

// The tests' signing key in the work folder, and the release published into its site signed
// with `serial`.
void publish_signed(const std::string &work, const std::string &release, int serial)
{
    // The key sits at $W/key.pem, where sign_41 expects it.
    ASSERT_EQ(publish({"--new-key", work + "/key.pem"}).status, 0);
    test_util::run_result r = publish(
        {"--sign", work + "/key.pem", "--serial", std::to_string(serial), release, work + "/site"});
    ASSERT_EQ(r.status, 0) << r.err;
}

const std::vector<std::string> sign_41 = {"--sign", "$W/key.pem", "--serial", "41"};
const std::string serial_refusal_tail =
    ", which the site's manifest '$S/downloads/pelter_v3/manifest_linux64_executables.txt.gz' "
    "carries: launchers that accepted it would refuse this release; --force-serial publishes all "
    "the same";

// Each placeholder is replaced until none of it is left, two bytes at a time, in the order $R, $S,
// $W.
std::string expand(std::string text, const std::string &work, const std::string &release,
                   const std::string &site)
{
    for (auto [key, value] :
         {std::make_pair("$R", release), std::make_pair("$S", site), std::make_pair("$W", work)})
        for (size_t at; (at = text.find(key)) != std::string::npos;)
            text.replace(at, 2, value);
    return text;
}

// The name is 4 × 200 + 145 characters plus 4 slashes, 949 bytes in all, which is above the
// 947-byte limit in the message. Each component stays under 256 bytes, so the file can be created.
const std::string long_name = std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                              std::string(200, 'c') + "/" + std::string(200, 'd') + "/" +
                              std::string(145, 'e');

const refusal_case refusal_cases[] = {
    {"line feed",
     [](auto &, auto &r) { file(r, "client\nold"); },
     {"'$R/client\\nold' holds a line feed or carriage return, which would split its manifest "
      "line"}},
    {"carriage return",
     [](auto &, auto &r) { file(r, "sub/client\r"); },
     {"'$R/sub/client\\r' holds a line feed or carriage return, which would split its manifest "
      "line"}},
    {"leading space",
     [](auto &, auto &r) { file(r, " client"); },
     {"'$R/ client' begins with a blank, which the launcher's manifest reader drops"}},
    {"leading tab",
     [](auto &, auto &r) { file(r, "\tclient"); },
     {"'$R/\\tclient' begins with a blank, which the launcher's manifest reader drops"}},
    {"local manifest",
     [](auto &, auto &r) { file(r, "update_manifest.lst"); },
     {"'$R/update_manifest.lst' is one of the launcher's own files in its executables folder"}},
    {"its temporary",
     [](auto &, auto &r) { file(r, "update_manifest.lst.tmp"); },
     {"'$R/update_manifest.lst.tmp' is one of the launcher's own files in its executables "
      "folder"}},
    {"lock file",
     [](auto &, auto &r) { file(r, "lock.tmp"); },
     {"'$R/lock.tmp' is one of the launcher's own files in its executables folder"}},
    {"download file",
     [](auto &, auto &r) { file(r, "download.tmp"); },
     {"'$R/download.tmp' is one of the launcher's own files in its executables folder"}},
    {"below a launcher file",
     [](auto &, auto &r) { file(r, "lock.tmp/inner"); },
     {"'$R/lock.tmp/inner' is one of the launcher's own files in its executables folder"}},
    {"the manifest's name",
     [](auto &, auto &r) { file(r, "manifest_linux64_executables.txt.gz"); },
     {"'$R/manifest_linux64_executables.txt.gz' has the name of the manifest itself"}},
    {"the manifest's signature",
     [](auto &, auto &r) { file(r, "manifest_linux64_executables.txt.gz.sig"); },
     {"'$R/manifest_linux64_executables.txt.gz.sig' has the name of the manifest's signature"}},
    {"the publisher's temporary name",
     [](auto &, auto &r) { file(r, ".publish-123-0.tmp"); },
     {"'$R/.publish-123-0.tmp' has the form of the publisher's temporary files "
      "(.publish-N-N.tmp), which a later run removes from the site"}},
    {"the publisher's temporary name in a folder",
     [](auto &, auto &r) { file(r, "data/.publish-1-99.tmp"); },
     {"'$R/data/.publish-1-99.tmp' has the form of the publisher's temporary files "
      "(.publish-N-N.tmp), which a later run removes from the site"}},
    {"percent",
     [](auto &, auto &r) { file(r, "client%41"); },
     {"'$R/client%41' holds '%', '?' or '#', which the launcher sends unescaped in its "
      "requests"}},
    {"question mark",
     [](auto &, auto &r) { file(r, "why?"); },
     {"'$R/why?' holds '%', '?' or '#', which the launcher sends unescaped in its requests"}},
    {"hash sign",
     [](auto &, auto &r) { file(r, "data/#1"); },
     {"'$R/data/#1' holds '%', '?' or '#', which the launcher sends unescaped in its requests"}},
    {"name too long",
     [](auto &, auto &r) { file(r, long_name); },
     {"'$R/" + long_name + "' is longer than 947 bytes, too long for the launcher's manifest"}},
    {"2 GiB less a byte",
     [](auto &, auto &r) {
         // client_ok keeps the release from consisting of the oversized file alone.
         file(r, "client_ok");
         int d = open((r + "/client_huge").c_str(), O_WRONLY | O_CREAT, 0644);
         ASSERT_GE(d, 0);
         // Truncating to 2147483647 makes a sparse file one byte over the 2147483646-byte limit
         // without writing 2 GiB.
         ASSERT_EQ(ftruncate(d, 2147483647), 0);
         close(d);
     },
     {"'$R/client_huge' is too large; launchers take files of at most 2147483646 bytes (just under "
      "2 GiB)"}},
    {"symlink to a file outside",
     [](auto &w, auto &r) {
         file(w, "outside.bin");
         file(r, "client_ok");
         // An absolute link to a file beside the release folder.
         ASSERT_EQ(symlink((w + "/outside.bin").c_str(), (r + "/client").c_str()), 0);
     },
     {"'$R/client' is a symlink that leaves the release folder (to $W/outside.bin)"}},
    {"relative symlink up and out",
     [](auto &w, auto &r) {
         file(w, "outside.bin");
         file(r, "sub/ok");
         // From sub, "../../" climbs past the release folder into the work folder.
         ASSERT_EQ(symlink("../../outside.bin", (r + "/sub/client").c_str()), 0);
     },
     {"'$R/sub/client' is a symlink that leaves the release folder (to $W/outside.bin)"}},
    {"symlink to a folder outside",
     [](auto &w, auto &r) {
         file(w, "elsewhere/a");
         file(r, "client_ok");
         ASSERT_EQ(symlink((w + "/elsewhere").c_str(), (r + "/more").c_str()), 0);
     },
     {"'$R/more' is a symlink that leaves the release folder (to $W/elsewhere)"}},
    {"dangling symlink",
     [](auto &, auto &r) {
         file(r, "client");
         ASSERT_EQ(symlink("missing", (r + "/latest").c_str()), 0);
     },
     {"'$R/latest' is a symlink that points nowhere"}},
    {"symlink loop",
     [](auto &, auto &r) {
         // a and b point at each other. Both are refused, and since no file remains, the
         // empty-release line follows as well.
         ASSERT_EQ(symlink("b", (r + "/a").c_str()), 0);
         ASSERT_EQ(symlink("a", (r + "/b").c_str()), 0);
     },
     {"'$R/a' is a symlink that loops", "'$R/b' is a symlink that loops",
      "'$R' holds no files: an empty release"}},
    {"symlink to a folder above",
     [](auto &, auto &r) {
         file(r, "sub/client");
         // From sub, ".." is the release folder itself.
         ASSERT_EQ(symlink("..", (r + "/sub/up").c_str()), 0);
     },
     {"'$R/sub/up' is a symlink to a folder above it"}},
    {"named pipe",
     [](auto &, auto &r) {
         file(r, "client");
         // A named pipe is neither a regular file nor a folder.
         ASSERT_EQ(mkfifo((r + "/pipe").c_str(), 0644), 0);
     },
     {"'$R/pipe' is neither a regular file nor a folder"}},
    {"empty release",
     [](auto &, auto &r) { ASSERT_EQ(mkdir((r + "/only a folder").c_str(), 0755), 0); },
     {"'$R' holds no files: an empty release"}},
    {"no release folder",
     [](auto &w, auto &) { test_util::remove_tree(w + "/release"); },
     {"'$R' cannot be found: No such file or directory"}},
    {"release is a file",
     [](auto &w, auto &) {
         test_util::remove_tree(w + "/release");
         file(w, "release");
     },
     {"'$R' is not a folder"}},
    {"every problem at once",
     [](auto &, auto &r) {
         // Both bad names are reported in one run, while "good" draws no refusal.
         file(r, "lock.tmp");
         file(r, "good");
         file(r, "a/b?");
     },
     {"'$R/a/b?' holds '%', '?' or '#', which the launcher sends unescaped in its requests",
      "'$R/lock.tmp' is one of the launcher's own files in its executables folder"}},
    {"site is the release",
     [](auto &, auto &r) { file(r, "client"); },
     {"'$R/downloads/pelter_v3' and the release folder '$R' overlap: the site would write into "
      "the release or serve it as it is"},
     "release"},
    {"site inside the release",
     [](auto &, auto &r) { file(r, "client"); },
     {"'$R/www/downloads/pelter_v3' and the release folder '$R' overlap: the site would write "
      "into the release or serve it as it is"},
     "release/www"},
    {"site reached through a folder not made yet",
     [](auto &, auto &r) { file(r, "client"); },
     {"'$R/downloads/pelter_v3' and the release folder '$R' overlap: the site would write into "
      "the release or serve it as it is"},
     "not yet/../release"},
    {"release is the download folder",
     [](auto &w, auto &) {
         test_util::remove_tree(w + "/release");
         file(w, "site/downloads/pelter_v3/client");
         // The release reaches the site's download folder through a symlink, so both paths resolve
         // to the same folder.
         ASSERT_EQ(symlink("site/downloads/pelter_v3", (w + "/release").c_str()), 0);
     },
     {"'$S/downloads/pelter_v3' and the release folder '$S/downloads/pelter_v3' overlap: the "
      "site would write into the release or serve it as it is"}},
    {"a file where the site needs a folder",
     [](auto &w, auto &r) {
         file(r, "client");
         // A plain file sits where the site needs its downloads folder.
         file(w, "site/downloads", "not a folder");
     },
     {"'$S/downloads' is in the way: it is not a folder"}},
    {"a site file where the release has a folder",
     [](auto &w, auto &r) {
         file(r, "data/level.pak");
         // A site file sits where the release needs its data folder.
         file(w, "site/downloads/pelter_v3/data", "an old file");
     },
     {"'$S/downloads/pelter_v3/data' is in the way of '$R/data/level.pak': the site has a file "
      "where the release has a folder"}},
    {"a site folder where the release has a file",
     [](auto &w, auto &r) {
         file(r, "client");
         // A site folder sits where the release has a file.
         file(w, "site/downloads/pelter_v3/client/old");
     },
     {"'$S/downloads/pelter_v3/client' is in the way of '$R/client': the site has a folder "
      "where the release has a file"}},
    {"a data file listed first",
     [](auto &, auto &r) {
         client(r, "client_2024_05_17");
         // "data/assets.pak" sorts above "client_2024_05_17" because 'd' > 'c', which makes the
         // data file the one listed first.
         file(r, "data/assets.pak");
     },
     {"'$R/data/assets.pak' is listed first, so launchers download and start it, but it has no "
      "execute bit"}},
    {"a text listed first with an execute bit",
     [](auto &, auto &r) { put_file(r, "client", "echo hello\n", 0755); },
     {"'$R/client' is listed first, so launchers download and start it, but it is neither an "
      "ELF executable nor a \"#!\" script"}},
    {"an ELF object that is no executable",
     [](auto &, auto &r) {
         // The header of a relocatable object file (type 1), as a compiler leaves it.
         put_file(r, "client",
                  std::string("\x7f"
                              "ELF\x02\x01\x01",
                              7) +
                      std::string(9, '\0') + std::string("\x01\x00\x3e\x00", 4),
                  0755);
     },
     {"'$R/client' is listed first, so launchers download and start it, but it is neither an "
      "ELF executable nor a \"#!\" script"}},
    {"a first beta file that is no program",
     [](auto &, auto &r) {
         client(r, "client_2");
         // Both names hold "beta" only in client_3_beta.txt, so that file is the first beta file,
         // and it has no execute bit.
         file(r, "client_3_beta.txt");
     },
     {"'$R/client_3_beta.txt' is the first beta file listed, so launchers download and start it, "
      "but it has no execute bit"}},
    {"a release serial below the site's",
     [](auto &w, auto &r) {
         client(r, "client_1");
         // The site already carries serial 42, and the run tries to sign with 41.
         publish_signed(w, r, 42);
     },
     {"release serial 41 is not above release serial 42" + serial_refusal_tail},
     "site",
     sign_41},
    {"the site's release serial again",
     [](auto &w, auto &r) {
         client(r, "client_1");
         publish_signed(w, r, 41);
     },
     {"release serial 41 is not above release serial 41" + serial_refusal_tail},
     "site",
     sign_41},
    {"a signed release over a site manifest that cannot be read",
     [](auto &w, auto &r) {
         client(r, "client_1");
         ASSERT_EQ(publish({"--new-key", w + "/key.pem"}).status, 0);
         // The key exists, but the site's manifest is not gzip, so its serial cannot be compared.
         file(w, "site/downloads/pelter_v3/manifest_linux64_executables.txt.gz", "not gzip");
     },
     {"'$S/downloads/pelter_v3/manifest_linux64_executables.txt.gz' is not a whole manifest, so "
      "its release serial cannot be compared; --force-serial publishes all the same"},
     "site",
     sign_41},
    {"a folder where the manifest goes",
     [](auto &w, auto &r) {
         file(r, "client");
         // A folder stands at the manifest's own path.
         file(w, "site/downloads/pelter_v3/manifest_linux64_executables.txt.gz/x");
     },
     {"'$S/downloads/pelter_v3/manifest_linux64_executables.txt.gz' is in the way: it is not "
      "a file"}},
};

} // namespace

TEST(PublishRefusals, NothingIsWritten)
{
    // Each case gets a fresh work folder with an empty release folder.
    for (const refusal_case &c : refusal_cases) {
        SCOPED_TRACE(c.label);
        temp_dir work;
        std::string release = work / "release";
        ASSERT_EQ(mkdir(release.c_str(), 0755), 0);
        c.setup(work.path(), release);
        // An ASSERT inside setup only leaves the lambda, so a fatal failure there is checked here
        // and ends the test.
        if (::testing::Test::HasFatalFailure())
            return;
        // The site is relative to the work folder, so cases such as "release" or "not
        // yet/../release" point back into the release.
        std::string site = work / c.site;
        // The snapshot of the whole work folder includes whatever setup made, such as a prior
        // signed publish.
        tree before = snapshot(work.path());

        std::vector<std::string> arguments;
        for (const std::string &option : c.options)
            arguments.push_back(expand(option, work.path(), release, site));
        arguments.push_back(release);
        arguments.push_back(site);
        test_util::run_result r = publish(arguments);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        std::string expected;
        for (const std::string &line : c.refusals)
            expected +=
                "morvelle-publish: refused: " + expand(line, work.path(), release, work / "site") +
                "\n";
        expected += "morvelle-publish: nothing was written: the release was not published.\n";
        EXPECT_EQ(r.err, expected);
        // A refusal must leave every file, link, mode and inode in the work folder unchanged.
        EXPECT_TRUE(snapshot(work.path()) == before) << "the work folder changed";
    }
}

TEST(PublishCommandLine, UsageAndHelp)
{
    struct {
        std::vector<std::string> arguments;
        int status;
        // For cases with status 2, the whole of standard error is checked.
        const char *error_line; // the first line on standard error, or null for none
    } cases[] = {
        {{}, 2, "morvelle-publish: needs RELEASE_DIR and SITE_DIR"},
        {{"only-one"}, 2, "morvelle-publish: needs RELEASE_DIR and SITE_DIR"},
        {{"a", "b", "c"}, 2, "morvelle-publish: too many arguments"},
        {{"--frobnicate", "a", "b"}, 2, "morvelle-publish: unknown option --frobnicate"},
        {{"--print-nginx"}, 2, "morvelle-publish: --print-nginx needs SITE_DIR alone"},
        {{"--print-nginx", "a", "b"}, 2, "morvelle-publish: --print-nginx needs SITE_DIR alone"},
        {{"--print-nginx", "--server-name"},
         2,
         "morvelle-publish: --server-name needs a host name"},
        {{"--print-nginx", "--server-name", "bad host", "/srv"},
         1,
         "morvelle-publish: 'bad host' is not a host name"},
        {{"--deltas"}, 2, "morvelle-publish: --deltas needs a number"},
        {{"--deltas", "17", "a", "b"}, 2, "morvelle-publish: --deltas needs a number of 0 to 16"},
        {{"--deltas", "02", "a", "b"}, 2, "morvelle-publish: --deltas needs a number of 0 to 16"},
        {{"--deltas", "-1", "a", "b"}, 2, "morvelle-publish: --deltas needs a number of 0 to 16"},
        {{"--level", "0", "a", "b"}, 2, "morvelle-publish: --level needs a number of 1 to 19"},
        {{"--level", "20", "a", "b"}, 2, "morvelle-publish: --level needs a number of 1 to 19"},
        {{"--deltas", "1", "--print-nginx", "/srv"},
         2,
         "morvelle-publish: --deltas and --level go with publishing a release"},
        {{"--help"}, 0, nullptr},
        {{"-h", "--frobnicate"}, 0, nullptr},
        {{"--version"}, 0, nullptr},
        {{"--version", "--frobnicate"}, 0, nullptr},
    };
    for (const auto &c : cases) {
        temp_dir cwd;
        test_util::run_result r = publish(c.arguments, cwd.path());
        SCOPED_TRACE(r.err);
        EXPECT_EQ(r.status, c.status);
        // For a usage error, the message, the usage line and the pointer to --help make up the
        // entire standard error.
        if (c.error_line && c.status == 2) {
            // A usage error: what went wrong, the usage line and where the rest is.
            EXPECT_EQ(r.err, std::string(c.error_line) +
                                 "\nUsage: morvelle-publish [--sign KEYFILE --serial N] "
                                 "RELEASE_DIR SITE_DIR\n"
                                 "Try 'morvelle-publish --help' for more information.\n");
            EXPECT_EQ(r.out, "");
        } else if (c.error_line) {
            EXPECT_EQ(test_util::lines_of(r.err).at(0), c.error_line);
            EXPECT_EQ(r.out, "");
        } else if (c.arguments[0] == "--version") {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, "morvelle-publish " MORVELLE_PACKAGE_VERSION "\n");
        } else {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out.rfind("Usage: morvelle-publish [--sign KEYFILE --serial N] "
                                  "RELEASE_DIR SITE_DIR\n",
                                  0),
                      0u);
        }
        // Nothing was made in the working directory.
        EXPECT_TRUE(snapshot(cwd.path()).empty());
    }
}

TEST(PublishCommandLine, DashDashEndsTheOptions)
{
    temp_dir work;
    // The release folder's name begins with '-'.
    put_file(work.path(), "-release/client", program("x"), 0755);
    // After "--", "-release" and "-site" are positional arguments, resolved against the working
    // directory.
    test_util::run_result r = publish({"--", "-release", "-site"}, work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(work / "-site/downloads/pelter_v3/client"), program("x"));
}

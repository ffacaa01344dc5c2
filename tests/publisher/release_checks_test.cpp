// The names and sizes a release may hold, and how names appear in messages.
#include "publisher/release_checks.h"

#include "support/safe_replace.h"
#include "updater/launcher_files.h"
#include "updater/record_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

TEST(ReleaseChecks, Names)
{
    const std::string dots = "has a \"..\" component";
    const std::string line =
        "holds a line feed or carriage return, which would split its manifest line";
    const std::string blank = "begins with a blank, which the launcher's manifest reader drops";
    const std::string own = "is one of the launcher's own files in its executables folder";
    const std::string manifest = "has the name of the manifest itself";
    const std::string escape =
        "holds '%', '?' or '#', which the launcher sends unescaped in its requests";
    const std::string longer = "is longer than 947 bytes, too long for the launcher's manifest";
    struct {
        std::string name;
        std::string problem; // empty: publishable
    } cases[] = {
        {"client_2024_05", ""},
        {"dir/sub dir/file name.bin", ""},
        {"trailing blank ", ""},
        {"inner\ttab", ""},
        {"...", ""},
        {"..a/b..", ""},
        {".hidden", ""},
        {"beta/client_beta", ""},
        {"\xc3\xa9t\xc3\xa9", ""},
        {"plus+semi;colon,at@bang!tilde~quote'paren()", ""},
        {"sub/lock.tmp", ""},
        {"sub/manifest_linux64_executables.txt.gz", ""},
        {"manifest_linux64_executables.txt", ""},
        {"..", dots},
        {"../client", dots},
        {"a/../b", dots},
        {"a/..", dots},
        {"a\nb", line},
        {"a\r", line},
        {"\r", line},
        {" a", blank},
        {"\ta", blank},
        {"lock.tmp", own},
        {"download.tmp/x", own},
        {"update_manifest.lst", own},
        {"update_manifest.lst.tmp", own},
        {"manifest_linux64_executables.txt.gz", manifest},
        {"manifest_linux64_executables.txt.gz/x", manifest},
        {"50%", escape},
        {"a%20b", escape},
        {"what?", escape},
        {"#1", escape},
        {"", "has an empty name"},
        {std::string(947, 'n'), ""},
        {std::string(948, 'n'), longer},
        // The first rule that applies gives the reason.
        {" a/../x", dots},
        {" ../x", blank},
        {" lock.tmp", blank},
    };
    for (const auto &c : cases) {
        const char *problem = release_name_problem(c.name.c_str());
        EXPECT_EQ(problem ? problem : "", c.problem) << quoted_name(c.name);
    }
    EXPECT_STREQ(release_name_problem(nullptr), "has an empty name");
}

// What the launcher keeps beside the client is never published, however a release spells it:
// a client file there would be overwritten by the launcher, or would overwrite its state.
TEST(ReleaseChecks, TheLauncherOwnFilesAreRefusedHoweverTheyAreSpelled)
{
    std::string local_manifest_save = std::string(local_manifest_name) + tavi_safe_replace_suffix;
    std::string record_save = std::string(download_record_name) + tavi_safe_replace_suffix;
    bool save_listed = false, record_save_listed = false;
    int names = 0;
    for (const char *const *own = launcher_own_files; *own; own++, names++) {
        save_listed |= local_manifest_save == *own;
        record_save_listed |= record_save == *own;
        const std::pair<const char *, const char *> spellings[] = {
            {"", ""}, {"/", ""}, {"./", ""}, {".//./", ""}, {"", "/"}, {"", "/x"}, {"/./", "/a/b"},
        };
        for (const auto &[before, after] : spellings) {
            std::string name = before + std::string(*own) + after;
            EXPECT_NE(release_name_problem(name.c_str()), nullptr) << name;
        }
    }
    EXPECT_EQ(names, 6);
    EXPECT_TRUE(save_listed) << "the local manifest is saved through " << local_manifest_save;
    EXPECT_TRUE(record_save_listed) << "the download's record is saved through " << record_save;
}

TEST(ReleaseChecks, SizesAndEmptyReleases)
{
    std::vector<release_file> files = {
        {"largest", "/r/largest", 2147483646},
        {"too large", "/r/too large", 2147483647},
        {"far too large", "/r/far too large", int64_t(1) << 40},
        {"empty", "/r/empty", 0},
        {"bad?", "/r/bad?", 5},
    };
    std::vector<release_problem> problems;
    EXPECT_EQ(check_release(files, &problems), 3);
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_EQ(problems[0].name, "too large");
    EXPECT_EQ(problems[0].what, release_too_large_text);
    EXPECT_EQ(problems[1].name, "far too large");
    EXPECT_EQ(problems[2].name, "bad?");

    problems.clear();
    EXPECT_EQ(check_release({}, &problems), 1);
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_EQ(problems[0].name, "");
    EXPECT_EQ(problems[0].what, "holds no files: an empty release");
}

TEST(ReleaseChecks, QuotedNamesStayOnOneLine)
{
    EXPECT_EQ(quoted_name("plain name"), "'plain name'");
    EXPECT_EQ(quoted_name("a\nb\rc\td\\e"), "'a\\nb\\rc\\td\\\\e'");
    EXPECT_EQ(quoted_name(std::string("\x01\x1f\x7f", 3)), "'\\x01\\x1f\\x7f'");
    EXPECT_EQ(quoted_name("\xc3\xa9"), "'\xc3\xa9'");
    EXPECT_EQ(quoted_name(""), "''");
}

// The launcher skips such records on every start; a release must never list one.
TEST(ReleaseChecks, EveryNameTheLauncherRefusesIsRefused)
{
    std::string component(256, 'c');
    std::string long_path;
    while (long_path.size() < 948)
        long_path += std::string(200, 'p') + "/";
    long_path = long_path.substr(0, 947) + "x";
    const std::string hash(64, 'a');
    const std::string names[] = {
        "",  "..",    "../x",    "a/../b",           "a/..",           "dir/", "/",    "a/.",
        ".", "x/./.", component, "dir/" + component, component + "/x", "a\r",  "a\nb", long_path,
    };
    for (const std::string &name : names) {
        manifest_record *record =
            manifest_record::create(hash.data(), hash.size(), name.data(), name.size());
        ASSERT_NE(record, nullptr);
        EXPECT_NE(record_problem(record), nullptr)
            << quoted_name(name) << ": the launcher takes it";
        delete record;
        std::vector<release_problem> problems;
        EXPECT_EQ(check_release({{name, "/r/" + name, 5}}, &problems), 1) << quoted_name(name);
    }
    // And the longest names that both take.
    for (const std::string &name : {std::string(255, 'c'), long_path.substr(0, 947)}) {
        std::vector<release_problem> problems;
        EXPECT_EQ(check_release({{name, "/r/" + name, 5}}, &problems), 0) << quoted_name(name);
    }
}

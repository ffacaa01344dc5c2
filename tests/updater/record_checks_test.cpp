// Records a launcher could never install: each refused by its rule, the rest let through, and a
// manifest's records checked against each other and the destination folder.
#include "updater/record_checks.h"

#include "tests/common/test_util.h"

#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const std::string sha(64, 'a');

struct owned_record {
    manifest_record *record;
    owned_record(const std::string &name, int32_t size, const std::string &hash = sha)
        : record(manifest_record::create(hash.data(), hash.size(), name.data(), name.size()))
    {
        record->size = size;
    }
    ~owned_record() { delete record; }
};

TEST(RecordChecks, EachRuleRefusesItsRecords)
{
    const std::string folder =
        "ends in '/' or in a \".\" component, which names a folder, not a file";
    const std::string component = "has a component longer than 255 bytes";
    const std::string size = "lists a size below 0 or above 2147483646 bytes";
    const std::string line = "would not fit a line of the launcher's own manifest";
    struct {
        std::string name;
        int32_t size;
        std::string hash;
        std::string problem; // empty: installable
    } cases[] = {
        {"pelter_1.0", 5, sha, ""},
        {"dir/sub dir/pelter 1.0.", 5, sha, ""},
        {"/pelter", 5, sha, ""},
        {"a./b", 5, sha, ""},
        {"...", 5, sha, ""},
        {std::string(255, 'n'), 5, sha, ""},
        {"pelter", 0, sha, ""},
        {"pelter", 2147483646, sha, ""},
        {"", 5, sha, "has an empty name"},
        {"..", 5, sha, "has a \"..\" component"},
        {"a/../b", 5, sha, "has a \"..\" component"},
        {"a\rb", 5, sha, "holds a line feed or carriage return"},
        {"dir/", 5, sha, folder},
        {"/", 5, sha, folder},
        {".", 5, sha, folder},
        {"dir/.", 5, sha, folder},
        {std::string(256, 'n'), 5, sha, component},
        {"dir/" + std::string(300, 'n') + "/x", 5, sha, component},
        {"pelter", -1, sha, size},
        {"pelter", 2147483647, sha, size},
        {"pelter", int32_t(-2147483647 - 1), sha, size},
        // 64 + 1 + 10 + 1 + 947 = 1023 characters: one more than the local manifest reads whole.
        {std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + "/" +
             std::string(200, 'd') + "/" + std::string(143, 'e'),
         5, sha, line},
        {std::string(200, 'a') + "/" + std::string(200, 'b') + "/" + std::string(200, 'c') + "/" +
             std::string(200, 'd') + "/" + std::string(142, 'e'),
         5, sha, ""},
        {"pelter", 5, "0123456789 x", line},
    };
    for (const auto &c : cases) {
        owned_record r(c.name, c.size, c.hash);
        const char *problem = record_problem(r.record);
        EXPECT_EQ(problem ? problem : "", c.problem) << c.name.substr(0, 40) << " " << c.size;
    }
    EXPECT_STREQ(record_name_problem(nullptr), "has an empty name");
}

TEST(RecordChecks, AManifestsRecordsAgainstEachOtherAndTheFolder)
{
    test_util::temp_dir dir;
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0700), 0);
    ASSERT_TRUE(test_util::write_file(dir / "folder/inside", "x"));
    ASSERT_EQ(mkdir((dir / "empty").c_str(), 0700), 0);
    ASSERT_EQ(symlink((dir / "folder").c_str(), (dir / "link").c_str()), 0);
    ASSERT_TRUE(test_util::write_file(dir / "file", "x"));
    const std::string twice = "is listed before; the first listing counts";
    const std::string in_way = "names a folder that is in the way";
    struct {
        std::string name;
        int32_t size;
        std::string problem;
    } records[] = {
        {"pelter_1.1", 10, ""},
        {"pelter_1.1", 11, twice},
        {"pelter_1.1", 10, twice},
        {"pelter_1.0", -1, "lists a size below 0 or above 2147483646 bytes"},
        {"pelter_1.0", 9, ""},
        {"folder", 5, in_way},
        {"empty", 5, in_way},
        {"folder/inside", 1, ""},
        {"link", 5, ""},
        {"file", 5, ""},
        {"missing/x", 5, ""},
    };
    manifest_record_checks checks(dir.path().c_str());
    std::vector<owned_record *> kept;
    for (const auto &c : records) {
        kept.push_back(new owned_record(c.name, c.size));
        const char *problem = checks.problem_of(kept.back()->record);
        EXPECT_EQ(problem ? problem : "", c.problem) << c.name << " " << c.size;
    }
    for (owned_record *r : kept)
        delete r;

    // Without a destination only the records are compared.
    manifest_record_checks bare(nullptr);
    owned_record a("folder", 5), b("folder", 6);
    EXPECT_EQ(bare.problem_of(a.record), nullptr);
    EXPECT_STREQ(bare.problem_of(b.record), twice.c_str());
}

} // namespace

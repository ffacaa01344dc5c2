// The launcher's own file names, and the predicate that keeps client files off them.
#include "updater/launcher_files.h"

#include <gtest/gtest.h>

#include <string>

TEST(LauncherFiles, TheListNamesEveryFileTheLauncherKeepsBesideTheClient)
{
    std::string names;
    for (const char *const *own = launcher_own_files; *own; own++)
        names += std::string(*own) + ";";
    EXPECT_EQ(names, "update_manifest.lst;update_manifest.lst.tmp;lock.tmp;download.tmp;"
                     "download.tmp.record;download.tmp.record.tmp;");
    // The record beside the download, as the updater names it, is the listed one.
    EXPECT_EQ(std::string(download_file_name) + download_record_suffix, download_record_name);
}

TEST(LauncherFiles, ReservedNames)
{
    struct {
        const char *name;
        int reserved;
    } cases[] = {
        {"update_manifest.lst", 1},
        {"update_manifest.lst.tmp", 1},
        {"lock.tmp", 1},
        {"download.tmp", 1},
        {"download.tmp.record", 1},
        {"download.tmp.record.tmp", 1},
        // The same file reached another way, or a file below it.
        {"/lock.tmp", 1},
        {"//download.tmp", 1},
        {"./update_manifest.lst", 1},
        {"/././/lock.tmp", 1},
        {"lock.tmp/inner", 1},
        {"download.tmp/", 1},
        // Other files: other folders, prefixes, suffixes and case.
        {"sub/lock.tmp", 0},
        {"lock.tmp2", 0},
        {"lock", 0},
        {"Lock.tmp", 0},
        {"update_manifest.ls", 0},
        {"update_manifest.lst.tmp.old", 0},
        {"../lock.tmp", 0},
        {".lock.tmp", 0},
        {"", 0},
        {"/", 0},
        {nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(launcher_file_name_is_reserved(c.name), c.reserved)
            << (c.name ? c.name : "(null)");
}

TEST(LauncherFiles, FirstComponent)
{
    EXPECT_EQ(name_starts_with_component("a/b", "a"), 1);
    EXPECT_EQ(name_starts_with_component("a", "a"), 1);
    EXPECT_EQ(name_starts_with_component("ab/c", "a"), 0);
    EXPECT_EQ(name_starts_with_component("b/a", "a"), 0);
    EXPECT_EQ(name_starts_with_component("x", nullptr), 0);
    EXPECT_EQ(name_starts_with_component(nullptr, "x"), 0);
}

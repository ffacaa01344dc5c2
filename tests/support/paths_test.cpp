// Path texts: join, parent and the lexical inside-a-folder check with its two rules.
#include "support/paths.h"

#include "support/fixed_string.h"

#include <gtest/gtest.h>

#include <string>

TEST(Paths, Join)
{
    struct {
        const char *folder, *name, *joined;
    } cases[] = {
        {"/srv/site", "downloads", "/srv/site/downloads"},
        {"/", "downloads", "/downloads"}, // the root's slash is not doubled
        {"", "client", "client"},         // an empty folder adds nothing
        {"executables", "sub/client", "executables/sub/client"},
        {"a/", "b", "a//b"}, // nothing else is tidied
        {"a", "", "a/"},
        {"//", "b", "///b"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.folder) + " + " + c.name);
        EXPECT_EQ(path_join(c.folder, c.name), c.joined);
        fixed_string bounded(c.folder);
        path_append(&bounded, c.name);
        EXPECT_STREQ(bounded.c_str(), c.joined);
    }
}

TEST(Paths, AppendIsCutAtTheFixedStringsLength)
{
    std::string folder(fixed_string::max_length - 2, 'a');
    fixed_string bounded(folder.c_str());
    path_append(&bounded, "bcd");
    EXPECT_EQ(std::string(bounded.c_str()), folder + "/b");
}

TEST(Paths, Parent)
{
    struct {
        const char *path, *parent;
    } cases[] = {
        {"/srv/site/file", "/srv/site"},
        {"/file", "/"},
        {"/", "/"},
        {"//file", "/"},
        {"a/b", "a"},
        {"a", "."},
        {"", "."},
        {"a/b/", "a/b"}, // a trailing slash is not special
        {"a//b", "a/"},
        {"/a/..", "/a"}, // nor is ".."
        {"./a", "."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(path_parent(std::string(c.path)), c.parent);
        // The view form: a part of the path where the parent is written in it.
        std::string path = c.path;
        path_text view = path_parent(path.data(), path.size());
        EXPECT_EQ(std::string(view.text, view.length), c.parent);
    }
}

TEST(Paths, LiesInside)
{
    struct {
        const char *path, *folder;
        int inside_or_same, below_only;
    } cases[] = {
        {"/srv/a/file", "/srv/a", 1, 1},
        {"/srv/a/b/c", "/srv/a", 1, 1},
        {"/srv/a", "/srv/a", 1, 0},  // the folder itself: the rules differ here only
        {"/srv/ab", "/srv/a", 0, 0}, // component boundary: a longer name is not inside
        {"/srv/ab/x", "/srv/a", 0, 0},
        {"/srv", "/srv/a", 0, 0},   // above
        {"/srv/b", "/srv/a", 0, 0}, // beside
        {"/anything", "/", 1, 1},   // the root rule
        {"/", "/", 1, 0},
        {"relative", "/", 0, 0},
        {"a/b", "a", 1, 1},              // relative texts compare as texts
        {"/srv/a/../b", "/srv/a", 1, 1}, // nothing resolved: ".." is a name
        {"/srv/a/", "/srv/a", 1, 1},
        {"", "/srv", 0, 0},
        {"/srv", "", 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " in " + c.folder);
        EXPECT_EQ(path_lies_inside(c.path, c.folder, PATH_INSIDE_OR_SAME), c.inside_or_same);
        EXPECT_EQ(path_lies_inside(c.path, c.folder, PATH_BELOW_ONLY), c.below_only);
    }
    EXPECT_EQ(path_lies_inside(nullptr, "/", PATH_INSIDE_OR_SAME), 0);
    EXPECT_EQ(path_lies_inside("/a", nullptr, PATH_INSIDE_OR_SAME), 0);
}

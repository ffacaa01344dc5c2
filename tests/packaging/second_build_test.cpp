// Packages from a second build of the same commit, at other paths and without the compiler cache,
// are the main build's byte for byte; and a build under a studio's names makes the studio's
// packages. The builds are made beforehand by second_build.sh (a ctest fixture).
#include "tests/common/test_util.h"

#include <gtest/gtest.h>

#include <iostream>
#include <set>
#include <string>
#include <vector>

using test_util::read_file;
using test_util::run;
using test_util::temp_dir;

namespace {

const std::string main_packages = MORVELLE_PACKAGE_DIR;
const std::string second_build = MORVELLE_SECOND_BUILD_DIR;

// The .deb files in `folder`, by name.
std::set<std::string> debs_in(const std::string &folder)
{
    std::set<std::string> debs;
    for (const std::string &name : test_util::names_in(folder))
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".deb") == 0)
            debs.insert(name);
    return debs;
}

std::string field(const std::string &deb, const std::string &name)
{
    test_util::run_result r = run({"dpkg-deb", "-f", deb, name});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
}

} // namespace

TEST(SecondBuild, GivesTheSamePackagesByteForByte)
{
    // A main build made through ccache is compared through a clean build of its own settings.
    std::string reference = second_build + "/reference";
    if (debs_in(reference).empty())
        reference = main_packages;
    std::string again = second_build + "/default";
    std::set<std::string> names = debs_in(again);
    ASSERT_EQ(names.size(), 2u) << again;
    EXPECT_EQ(debs_in(reference), names) << reference;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        std::string a = read_file(reference + "/" + name);
        std::string b = read_file(again + "/" + name);
        ASSERT_FALSE(a.empty());
        if (a == b)
            continue;
        ADD_FAILURE() << name << " differs between " << reference << " and " << again;
        // What differs, for the one who mends it.
        test_util::run_options o;
        o.timeout_seconds = 300;
        test_util::run_result diff =
            run({"diffoscope", "--no-progress", reference + "/" + name, again + "/" + name}, o);
        std::cerr << diff.out.substr(0, 20000) << diff.err.substr(0, 2000);
    }
}

TEST(SecondBuild, StudioNamesReachEveryPackagedFile)
{
    std::string folder = second_build + "/studio";
    EXPECT_EQ(debs_in(folder), (std::set<std::string>{"acme-launcher_2.5+acme1_amd64.deb",
                                                      "acme-publish_2.5+acme1_amd64.deb"}));
    for (std::string name : {"acme-launcher", "acme-publish"}) {
        SCOPED_TRACE(name);
        std::string deb = folder + "/" + name + "_2.5+acme1_amd64.deb";
        EXPECT_EQ(field(deb, "Package"), name);
        EXPECT_EQ(field(deb, "Version"), "2.5+acme1");
        EXPECT_EQ(field(deb, "Maintainer"), "Acme Games <packages@acme-games.example>");
        EXPECT_EQ(field(deb, "Homepage"), "https://play.acme-games.example/launcher/");

        temp_dir root;
        ASSERT_EQ(run({"dpkg-deb", "-x", deb, root.path()}).status, 0);
        std::string doc = root.path() + "/usr/share/doc/" + name;
        EXPECT_TRUE(test_util::file_exists(doc + "/copyright"));
        test_util::run_result changelog =
            run({"sh", "-c", "gzip -dc \"$0\"", doc + "/changelog.gz"});
        EXPECT_EQ(changelog.status, 0);
        std::vector<std::string> lines = test_util::lines_of(changelog.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "acme-launcher (2.5+acme1) unstable; urgency=medium");
        EXPECT_NE(changelog.out.find("\n -- Acme Games <packages@acme-games.example>  "),
                  std::string::npos);
        if (name == "acme-publish") {
            test_util::run_result version =
                run({root.path() + "/usr/bin/morvelle-publish", "--version"});
            EXPECT_EQ(version.out, "morvelle-publish 2.5+acme1\n");
            continue;
        }
        // The software centres' entry, under an ID from the home page's host name.
        std::string metainfo =
            root.path() + "/usr/share/metainfo/example.acme_games.play.launcher.metainfo.xml";
        std::string component = read_file(metainfo);
        for (const char *part :
             {"<id>example.acme_games.play.launcher</id>",
              "<url type=\"homepage\">https://play.acme-games.example/launcher/</url>",
              "<release version=\"2.5+acme1\" date=\"2024-07-01\"/>",
              "https://play.acme-games.example/launcher/screenshots/morvelle-launcher.png",
              "<developer_name>Acme Games</developer_name>", "<pkgname>acme-launcher</pkgname>"})
            EXPECT_NE(component.find(part), std::string::npos) << part << "\n" << component;
        test_util::run_result appstream =
            run({"appstreamcli", "validate", "--pedantic", "--no-net", metainfo});
        EXPECT_EQ(appstream.status, 0) << appstream.out << appstream.err;
    }

    if (run({"sh", "-c", "command -v lintian"}).status != 0)
        GTEST_SKIP() << "lintian is not installed";
    test_util::run_options o;
    o.timeout_seconds = 300;
    test_util::run_result lintian =
        run({"lintian", "--pedantic", "--display-info", "--display-experimental",
             folder + "/acme-launcher_2.5+acme1_amd64.deb",
             folder + "/acme-publish_2.5+acme1_amd64.deb"},
            o);
    EXPECT_NE(lintian.status, -1) << "lintian did not finish";
    for (const std::string &line : test_util::lines_of(lintian.out))
        EXPECT_TRUE(line.size() < 2 || line[1] != ':') << lintian.out;
}

// What a player's or a studio's system gets: `cmake --install` and the Debian packages, checked
// file by file, with the desktop entry, manual pages and icons validated and lintian's verdict.
#include "tests/common/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

using test_util::read_file;
using test_util::run;
using test_util::temp_dir;

namespace {

const std::string build_dir = MORVELLE_BUILD_DIR;

struct package {
    std::string name;
    std::string section;
    std::string binary;             // the program, relative to the prefix
    std::vector<std::string> files; // every file, relative to the prefix
};

const package launcher_package = {
    "morvelle-launcher",
    "games",
    "games/morvelle-launcher",
    {"games/morvelle-launcher", "share/applications/morvelle-launcher.desktop",
     "share/doc/morvelle-launcher/changelog.gz", "share/doc/morvelle-launcher/copyright",
     "share/icons/hicolor/128x128/apps/morvelle-launcher.png",
     "share/icons/hicolor/256x256/apps/morvelle-launcher.png",
     "share/icons/hicolor/48x48/apps/morvelle-launcher.png",
     "share/man/man6/morvelle-launcher.6.gz"},
};
const package publish_package = {
    "morvelle-publish",
    "utils",
    "bin/morvelle-publish",
    {"bin/morvelle-publish", "share/doc/morvelle-publish/changelog.gz",
     "share/doc/morvelle-publish/copyright", "share/man/man1/morvelle-publish.1.gz"},
};

// Every file (anything but a folder) below `root`, relative to it, sorted.
std::vector<std::string> files_of(const std::string &root)
{
    std::vector<std::string> out;
    test_util::walk_tree(root, [&](const std::string &path, const struct stat &st) {
        if (!S_ISDIR(st.st_mode))
            out.push_back(path);
        return true;
    });
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

// An 8-bit RGBA PNG decoded: width, height and the pixels, 4 bytes each. Empty on any fault.
struct picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
    const uint8_t *at(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

uint32_t big_endian(const std::string &s, size_t at)
{
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
           uint32_t(uint8_t(s[at + 2])) << 8 | uint32_t(uint8_t(s[at + 3]));
}

picture read_png(const std::string &path)
{
    picture p;
    std::string data = read_file(path);
    if (data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return p;
    std::string idat;
    uint32_t width = 0, height = 0;
    for (size_t at = 8; at + 12 <= data.size();) {
        uint32_t length = big_endian(data, at);
        std::string kind = data.substr(at + 4, 4);
        if (kind == "IHDR") {
            width = big_endian(data, at + 8);
            height = big_endian(data, at + 12);
            // 8 bits, RGBA, no interlace.
            if (data[at + 16] != 8 || data[at + 17] != 6 || data[at + 20] != 0)
                return p;
        } else if (kind == "IDAT") {
            idat += data.substr(at + 8, length);
        }
        at += 12 + length;
    }
    size_t stride = size_t(width) * 4;
    std::vector<uint8_t> raw((stride + 1) * height);
    uLongf raw_length = raw.size();
    if (uncompress(raw.data(), &raw_length, reinterpret_cast<const Bytef *>(idat.data()),
                   idat.size()) != Z_OK ||
        raw_length != raw.size())
        return p;
    std::vector<uint8_t> out(stride * height);
    for (uint32_t y = 0; y < height; y++) {
        uint8_t filter = raw[y * (stride + 1)];
        for (size_t x = 0; x < stride; x++) {
            int a = x >= 4 ? out[y * stride + x - 4] : 0;
            int b = y > 0 ? out[(y - 1) * stride + x] : 0;
            int c = x >= 4 && y > 0 ? out[(y - 1) * stride + x - 4] : 0;
            int v = raw[y * (stride + 1) + 1 + x];
            int predicted = 0;
            if (filter == 1)
                predicted = a;
            else if (filter == 2)
                predicted = b;
            else if (filter == 3)
                predicted = (a + b) / 2;
            else if (filter == 4) {
                int e = a + b - c, pa = abs(e - a), pb = abs(e - b), pc = abs(e - c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            } else if (filter != 0)
                return p;
            out[y * stride + x] = uint8_t(v + predicted);
        }
    }
    p.width = width;
    p.height = height;
    p.rgba = out;
    return p;
}

// Checks what the desktop entry, manual pages, icons and the programs in `prefix` are.
void check_installed_files(const std::string &prefix)
{
    for (const package *p : {&launcher_package, &publish_package})
        for (const std::string &file : p->files) {
            SCOPED_TRACE(file);
            bool program = file == p->binary;
            EXPECT_EQ(test_util::file_mode(prefix + "/" + file), program ? 0755 : 0644);
        }

    test_util::run_result valid =
        run({"desktop-file-validate", prefix + "/share/applications/morvelle-launcher.desktop"});
    EXPECT_EQ(valid.status, 0) << valid.out << valid.err;
    EXPECT_EQ(valid.out + valid.err, "");
    std::string entry = read_file(prefix + "/share/applications/morvelle-launcher.desktop");
    EXPECT_NE(entry.find("\nExec=morvelle-launcher\n"), std::string::npos);
    EXPECT_NE(entry.find("\nIcon=morvelle-launcher\n"), std::string::npos);

    for (auto [page, name_line] :
         {std::make_pair("share/man/man6/morvelle-launcher.6.gz",
                         "morvelle-launcher - update the Morvelle game client and start it"),
          std::make_pair("share/man/man1/morvelle-publish.1.gz",
                         "morvelle-publish - publish a Morvelle client release for the update")}) {
        SCOPED_TRACE(page);
        test_util::run_options quiet;
        quiet.set = {"MANWIDTH=80", "MAN_KEEP_FORMATTING=", "LC_ALL=C.UTF-8", "MANROFFSEQ="};
        test_util::run_result warnings = run(
            {"man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", prefix + "/" + page}, quiet);
        EXPECT_EQ(warnings.status, 0);
        EXPECT_EQ(warnings.err, "");
        test_util::run_result text = run({"man", "-P", "cat", "-l", prefix + "/" + page}, quiet);
        EXPECT_EQ(text.status, 0) << text.err;
        std::string flat;
        for (char c : text.out)
            if (c != '\b')
                flat += c;
        // The NAME line, with roff's doubled spaces of justification taken out.
        for (size_t at; (at = flat.find("  ")) != std::string::npos;)
            flat.erase(at, 1);
        EXPECT_NE(flat.find(name_line), std::string::npos) << flat.substr(0, 400);
    }

    for (uint32_t size : {48u, 128u, 256u}) {
        SCOPED_TRACE(size);
        std::string dimension = std::to_string(size) + "x" + std::to_string(size);
        picture icon =
            read_png(prefix + "/share/icons/hicolor/" + dimension + "/apps/morvelle-launcher.png");
        ASSERT_EQ(icon.width, size);
        ASSERT_EQ(icon.height, size);
        // A disc: corners clear, the middle opaque, the rim the emblem's dark red ring.
        for (auto [x, y] : {std::make_pair(0u, 0u), std::make_pair(size - 1, 0u),
                            std::make_pair(0u, size - 1), std::make_pair(size - 1, size - 1)})
            EXPECT_EQ(icon.at(x, y)[3], 0);
        EXPECT_EQ(icon.at(size / 2, size / 2)[3], 255);
        // The ring's middle lies 69 of the cut's 73 pixels of radius out from the centre.
        const uint8_t *rim = icon.at(size / 2, size * 2 / 73);
        EXPECT_EQ(rim[3], 255);
        EXPECT_GT(rim[0], 90);
        EXPECT_LT(rim[1], 40);
        EXPECT_LT(rim[2], 40);
    }

    test_util::run_result help = run({prefix + "/" + publish_package.binary, "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out.rfind("Usage: morvelle-publish", 0), 0u);
}

// The packages a shared library's file belongs to, from dpkg's database.
std::vector<std::string> packages_with(const std::string &soname)
{
    std::vector<std::string> out;
    test_util::run_result r = run({"dpkg-query", "-S", soname});
    for (const std::string &line : test_util::lines_of(r.out)) {
        std::string name = line.substr(0, line.find_first_of(":,"));
        out.push_back(name);
    }
    return out;
}

// The package names in a Depends field.
std::set<std::string> depended_on(const std::string &depends)
{
    std::set<std::string> names;
    size_t start = 0;
    while (start < depends.size()) {
        size_t end = depends.find(',', start);
        if (end == std::string::npos)
            end = depends.size();
        std::string item = depends.substr(start, end - start);
        item.erase(0, item.find_first_not_of(' '));
        names.insert(item.substr(0, item.find_first_of(" (:")));
        start = end + 1;
    }
    return names;
}

// The packages, made once by cpack before these tests run (a ctest fixture) into this folder.
const std::string package_dir = MORVELLE_PACKAGE_DIR;

class DebianPackages : public ::testing::Test {
protected:
    std::string deb_of(const package &p) const
    {
        std::vector<std::string> found;
        for (const std::string &f : files_of(package_dir))
            if (f.find('/') == std::string::npos && f.rfind(p.name + "_", 0) == 0 && f.size() > 4 &&
                f.substr(f.size() - 4) == ".deb")
                found.push_back(package_dir + "/" + f);
        EXPECT_EQ(found.size(), 1u) << p.name << " in " << package_dir;
        return found.empty() ? "" : found[0];
    }
};

} // namespace

TEST(Install, PutsEveryFileInItsPlace)
{
    temp_dir root;
    std::string prefix = root.path() + "/usr";
    test_util::run_result installed = run({"cmake", "--install", build_dir, "--prefix", prefix});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    std::vector<std::string> expected;
    for (const package *p : {&launcher_package, &publish_package})
        for (const std::string &file : p->files)
            expected.push_back("usr/" + file);
    EXPECT_EQ(files_of(root.path()), sorted(expected));
    check_installed_files(prefix);
}

TEST_F(DebianPackages, ControlFieldsAndDependencies)
{
    for (const package *p : {&launcher_package, &publish_package}) {
        SCOPED_TRACE(p->name);
        std::string deb = deb_of(*p);
        ASSERT_FALSE(deb.empty());
        auto field = [&](const char *name) {
            test_util::run_result r = run({"dpkg-deb", "-f", deb, name});
            EXPECT_EQ(r.status, 0) << r.err;
            return r.out.empty() ? r.out : r.out.substr(0, r.out.size() - 1);
        };
        EXPECT_EQ(field("Package"), p->name);
        EXPECT_EQ(field("Version"), "1.096~rc4");
        EXPECT_EQ(field("Architecture"), "amd64");
        EXPECT_EQ(field("Section"), p->section);

        // Every shared library the program needs comes from a package it depends on.
        std::set<std::string> depends = depended_on(field("Depends"));
        temp_dir unpacked;
        ASSERT_EQ(run({"dpkg-deb", "-x", deb, unpacked.path()}).status, 0);
        test_util::run_result dynamic =
            run({"readelf", "-d", unpacked.path() + "/usr/" + p->binary});
        ASSERT_EQ(dynamic.status, 0) << dynamic.err;
        int needed = 0;
        for (const std::string &line : test_util::lines_of(dynamic.out)) {
            size_t at = line.find("Shared library: [");
            if (at == std::string::npos)
                continue;
            std::string soname = line.substr(at + 17, line.find(']', at) - at - 17);
            std::vector<std::string> owners = packages_with(soname);
            bool listed = std::any_of(owners.begin(), owners.end(),
                                      [&](const std::string &o) { return depends.count(o) > 0; });
            EXPECT_TRUE(listed) << soname << " is in none of the packages depended on";
            needed++;
        }
        EXPECT_GT(needed, 0);
    }
    // The libraries of each program by name: wxWidgets and OpenSSL for the launcher, OpenSSL
    // and zlib for the publisher.
    test_util::run_result launcher = run({"dpkg-deb", "-f", deb_of(launcher_package), "Depends"});
    for (const char *name : {"libwxgtk3.2-1", "libwxbase3.2-1", "libssl3"})
        EXPECT_EQ(depended_on(launcher.out.substr(0, launcher.out.size() - 1)).count(name), 1u)
            << name;
    test_util::run_result publisher = run({"dpkg-deb", "-f", deb_of(publish_package), "Depends"});
    for (const char *name : {"libssl3", "zlib1g"})
        EXPECT_EQ(depended_on(publisher.out.substr(0, publisher.out.size() - 1)).count(name), 1u)
            << name;
}

TEST_F(DebianPackages, InstallIntoAThrowAwayRootAndRemove)
{
    temp_dir root;
    for (const char *folder :
         {"/var", "/var/lib", "/var/lib/dpkg", "/var/lib/dpkg/info", "/var/lib/dpkg/updates"})
        ASSERT_EQ(mkdir((root.path() + folder).c_str(), 0755), 0);
    ASSERT_TRUE(test_util::write_file(root.path() + "/var/lib/dpkg/status", ""));
    // The libraries live in the real system, not in this root: their absence is expected.
    test_util::run_result installed =
        run({"dpkg", "--root=" + root.path(), "--force-depends", "--force-not-root", "-i",
             deb_of(launcher_package), deb_of(publish_package)});
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

    std::vector<std::string> expected;
    for (const package *p : {&launcher_package, &publish_package})
        for (const std::string &file : p->files)
            expected.push_back("usr/" + file);
    std::vector<std::string> present;
    for (const std::string &f : files_of(root.path()))
        if (f.rfind("usr/", 0) == 0)
            present.push_back(f);
    EXPECT_EQ(present, sorted(expected));
    check_installed_files(root.path() + "/usr");

    // dpkg knows each file by its package, and removing both leaves nothing behind.
    test_util::run_result listed = run({"dpkg", "--root=" + root.path(), "-L", "morvelle-publish"});
    EXPECT_NE(listed.out.find("/usr/bin/morvelle-publish\n"), std::string::npos) << listed.out;
    test_util::run_result removed = run({"dpkg", "--root=" + root.path(), "--force-not-root", "-r",
                                         "morvelle-launcher", "morvelle-publish"});
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    for (const std::string &f : files_of(root.path()))
        EXPECT_NE(f.rfind("usr/", 0), 0u) << f << " stayed after removal";
}

TEST_F(DebianPackages, LintianFindsNoErrorsOrWarnings)
{
    if (run({"sh", "-c", "command -v lintian"}).status != 0)
        GTEST_SKIP() << "lintian is not installed";
    test_util::run_options options;
    options.timeout_seconds = 300;
    test_util::run_result checked =
        run({"lintian", "--pedantic", deb_of(launcher_package), deb_of(publish_package)}, options);
    std::vector<std::string> complaints;
    for (const std::string &line : test_util::lines_of(checked.out))
        if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0)
            complaints.push_back(line);
    EXPECT_TRUE(complaints.empty()) << checked.out;
    EXPECT_NE(checked.status, -1) << "lintian did not finish";
}

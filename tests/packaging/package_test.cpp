// What a player's or a studio's system gets: `cmake --install` and the Debian packages, checked
// file by file, with the desktop entry, manual pages and icons validated and lintian's verdict.
#include "tests/common/test_util.h"
#include "tests/packaging/png_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

using test_util::picture;
using test_util::read_file;
using test_util::read_png;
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

const std::vector<int> icon_sizes = {16, 22, 24, 32, 48, 64, 128, 256};
const std::string metainfo_file = "share/metainfo/example.morvelle.launcher.metainfo.xml";
const std::string svg_icon_file = "share/icons/hicolor/scalable/apps/morvelle-launcher.svg";

std::string icon_file(int size)
{
    std::string dimension = std::to_string(size) + "x" + std::to_string(size);
    return "share/icons/hicolor/" + dimension + "/apps/morvelle-launcher.png";
}

package make_launcher_package()
{
    package p = {"morvelle-launcher",
                 "games",
                 "games/morvelle-launcher",
                 {"games/morvelle-launcher", "share/applications/morvelle-launcher.desktop",
                  "share/doc/morvelle-launcher/changelog.gz",
                  "share/doc/morvelle-launcher/copyright", metainfo_file, svg_icon_file,
                  "share/man/man6/morvelle-launcher.6.gz"}};
    for (int size : icon_sizes)
        p.files.push_back(icon_file(size));
    return p;
}

const package launcher_package = make_launcher_package();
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

// The lines of the desktop entry's group that set `key`, as their values.
std::vector<std::string> entry_values(const std::string &entry, const std::string &key)
{
    std::vector<std::string> values;
    for (const std::string &line : test_util::lines_of(entry))
        if (line.rfind(key + "=", 0) == 0)
            values.push_back(line.substr(key.size() + 1));
    return values;
}

// The icon at `size` is the emblem whole: transparent at the bottom corners and opaque in the
// middle; from 48 pixels on, the dark red ring, the white horns reaching out beyond it, and
// nothing between the horns above the ring.
void check_icon(const picture &icon, uint32_t size)
{
    ASSERT_EQ(icon.width, size);
    ASSERT_EQ(icon.height, size);
    for (auto [x, y] : {std::make_pair(0u, size - 1), std::make_pair(size - 1, size - 1)})
        EXPECT_EQ(icon.at(x, y)[3], 0) << x << "," << y;
    EXPECT_EQ(icon.at(size / 2, size / 2)[3], 255);
    if (size < 48)
        return; // below that a horn or the ring is a pixel or two wide
    // The icon shows picture pixels 160..320 x 67..227. The ring has its centre at 240,148 and
    // is 6 wide within radius 72; the horns cross y = 100 at x 163..167 and 313..317, 87 pixels
    // out from the ring's centre.
    auto at = [&](double x, double y) {
        return icon.at(uint32_t((x - 160) / 160 * size), uint32_t((y - 67) / 160 * size));
    };
    const uint8_t *rim = at(240, 217);
    EXPECT_GT(rim[3], 200);
    EXPECT_GT(rim[0], 90);
    EXPECT_LT(rim[1], 40);
    EXPECT_LT(rim[2], 40);
    for (double x : {165.5, 314.5}) {
        SCOPED_TRACE(x);
        const uint8_t *horn = at(x, 100);
        EXPECT_GT(horn[3], 200);
        EXPECT_GT(horn[0], 200);
        EXPECT_GT(horn[1], 200);
    }
    EXPECT_EQ(at(240, 70)[3], 0);
}

// Checks the desktop entry, AppStream entry, manual pages, icons and the programs in `prefix`;
// `installed` is the prefix the files will be used from (the desktop entry names it).
void check_installed_files(const std::string &prefix, const std::string &installed)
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
    // The launcher by its full path (games folders are not on every PATH), startup notification,
    // and the window class the launcher's window has (the window test reads it with xprop).
    std::string entry = read_file(prefix + "/share/applications/morvelle-launcher.desktop");
    std::string launcher_path = installed + "/games/morvelle-launcher";
    for (auto [key, value] :
         {std::make_pair("Exec", launcher_path), std::make_pair("TryExec", launcher_path),
          std::make_pair("Icon", std::string("morvelle-launcher")),
          std::make_pair("StartupNotify", std::string("true")),
          std::make_pair("StartupWMClass", std::string("Morvelle-launcher"))})
        EXPECT_EQ(entry_values(entry, key), std::vector<std::string>{value}) << key;

    // The software centres' entry: valid by AppStream's strictest rules (offline: its addresses
    // are the studio's), naming the desktop entry, this release and the package.
    std::string metainfo = prefix + "/" + metainfo_file;
    test_util::run_result appstream =
        run({"appstreamcli", "validate", "--pedantic", "--no-net", "--explain", metainfo});
    EXPECT_EQ(appstream.status, 0) << appstream.out << appstream.err;
    for (const std::string &line : test_util::lines_of(appstream.out))
        EXPECT_TRUE(line.rfind("W:", 0) != 0 && line.rfind("E:", 0) != 0) << appstream.out;
    std::string component = read_file(metainfo);
    for (const char *part :
         {"<id>example.morvelle.launcher</id>",
          "<launchable type=\"desktop-id\">morvelle-launcher.desktop</launchable>",
          "<project_license>", "<content_rating type=\"oars-1.1\"/>",
          "<release version=\"1.096~rc4\" date=\"2024-07-01\"/>",
          "<image type=\"source\" width=\"480\" "
          "height=\"300\">https://morvelle.example/screenshots/morvelle-launcher.png</image>",
          "<url type=\"homepage\">https://morvelle.example/</url>",
          "<pkgname>morvelle-launcher</pkgname>"})
        EXPECT_NE(component.find(part), std::string::npos) << part;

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

    for (int size : icon_sizes) {
        SCOPED_TRACE(size);
        check_icon(read_png(prefix + "/" + icon_file(size)), uint32_t(size));
    }
    // The scalable icon renders, as the same emblem as the 256-pixel one.
    temp_dir rendered;
    test_util::run_result svg = run({"rsvg-convert", "-w", "256", "-h", "256", "-o",
                                     rendered / "icon.png", prefix + "/" + svg_icon_file});
    ASSERT_EQ(svg.status, 0) << svg.err;
    picture from_svg = read_png(rendered / "icon.png");
    {
        SCOPED_TRACE("scalable icon at 256");
        check_icon(from_svg, 256);
    }
    picture png = read_png(prefix + "/" + icon_file(256));
    ASSERT_EQ(from_svg.rgba.size(), png.rgba.size());
    double difference = 0;
    for (size_t i = 0; i < png.rgba.size(); i++)
        difference += std::abs(int(png.rgba[i]) - int(from_svg.rgba[i]));
    difference /= 255.0 * png.rgba.size();
    EXPECT_LT(difference, 0.02) << "mean difference between the scalable and the 256 px icon";

    std::string publisher = prefix + "/" + publish_package.binary;
    test_util::run_result help = run({publisher, "--help"});
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_EQ(help.out.rfind("Usage: morvelle-publish", 0), 0u);
    test_util::run_result version = run({publisher, "--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    EXPECT_EQ(version.out, "morvelle-publish 1.096~rc4\n");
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
    check_installed_files(prefix, prefix);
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
    check_installed_files(root.path() + "/usr", "/usr");

    // dpkg knows each file by its package, and removing both leaves nothing behind.
    test_util::run_result listed = run({"dpkg", "--root=" + root.path(), "-L", "morvelle-publish"});
    EXPECT_NE(listed.out.find("/usr/bin/morvelle-publish\n"), std::string::npos) << listed.out;
    test_util::run_result removed = run({"dpkg", "--root=" + root.path(), "--force-not-root", "-r",
                                         "morvelle-launcher", "morvelle-publish"});
    EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
    for (const std::string &f : files_of(root.path()))
        EXPECT_NE(f.rfind("usr/", 0), 0u) << f << " stayed after removal";
}

TEST_F(DebianPackages, LintianFindsNothingToSay)
{
    if (run({"sh", "-c", "command -v lintian"}).status != 0)
        GTEST_SKIP() << "lintian is not installed";
    test_util::run_options options;
    options.timeout_seconds = 300;
    // Every tag, pedantic, informational and experimental ones too, with its explanation.
    test_util::run_result checked =
        run({"lintian", "--pedantic", "--display-info", "--display-experimental", "--info",
             deb_of(launcher_package), deb_of(publish_package)},
            options);
    std::vector<std::string> tags;
    for (const std::string &line : test_util::lines_of(checked.out))
        if (line.size() >= 2 && line[1] == ':' && line[0] != 'N')
            tags.push_back(line);
    EXPECT_TRUE(tags.empty()) << checked.out;
    EXPECT_NE(checked.status, -1) << "lintian did not finish";
}

// The programs as packaged carry the hardening of a Debian package, as hardening-check (devscripts)
// and readelf see it: PIE, stack protector, fortified functions, full RELRO with immediate
// binding; stripped as dh_strip strips, keeping the GNU build ID.
TEST_F(DebianPackages, ProgramsAreHardened)
{
    for (const package *p : {&launcher_package, &publish_package}) {
        SCOPED_TRACE(p->name);
        temp_dir unpacked;
        ASSERT_EQ(run({"dpkg-deb", "-x", deb_of(*p), unpacked.path()}).status, 0);
        std::string program = unpacked.path() + "/usr/" + p->binary;
        // Control-flow protection is not among Debian 12's flags (and its C start files carry no
        // IBT note, so no program there can have the marking hardening-check looks for).
        test_util::run_result check = run({"hardening-check", "--nocfprotection", program});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        for (const char *line : {" Position Independent Executable: yes\n",
                                 " Stack protected: yes\n", " Fortify Source functions: yes",
                                 " Read-only relocations: yes\n", " Immediate binding: yes\n"})
            EXPECT_NE(check.out.find(line), std::string::npos) << line << "\n" << check.out;

        test_util::run_result elf = run({"readelf", "-W", "-l", "-d", "-S", "-n", program});
        ASSERT_EQ(elf.status, 0) << elf.err;
        for (const char *part : {" GNU_RELRO ", "(FLAGS)", "BIND_NOW", "(FLAGS_1)",
                                 "Flags: NOW PIE", "NT_GNU_BUILD_ID"})
            EXPECT_NE(elf.out.find(part), std::string::npos) << part;
        for (const char *section : {" .comment ", " .note ", " .debug_info ", " .symtab "})
            EXPECT_EQ(elf.out.find(section), std::string::npos) << section;
    }
}

namespace {

// The words of a command line as a set.
std::set<std::string> words_of(const std::string &text)
{
    std::set<std::string> words;
    std::string word;
    for (char c : text + " ") {
        if (c == ' ' || c == '\n' || c == '\t') {
            if (!word.empty())
                words.insert(word);
            word.clear();
        } else {
            word += c;
        }
    }
    return words;
}

} // namespace

// Every hardening flag dpkg-buildflags gives a Debian package with hardening=+all is in the
// programs' compile and link commands (the build type stands for -g -O2, this build's own
// file-prefix maps for dpkg's map of the working directory).
TEST(BuildFlags, HaveEverythingDpkgBuildflagsGives)
{
    test_util::run_options o;
    o.set = {"DEB_BUILD_MAINT_OPTIONS=hardening=+all"};
    std::string compile, link;
    for (const char *folder :
         {"launcher/CMakeFiles/morvelle-launcher.dir",
          "launcher/CMakeFiles/morvelle_launcher_app.dir",
          "support/CMakeFiles/morvelle_support.dir", "publisher/CMakeFiles/morvelle-publish.dir"})
        compile += read_file(build_dir + "/" + folder + "/flags.make") + "\n";
    for (const char *folder :
         {"launcher/CMakeFiles/morvelle-launcher.dir", "publisher/CMakeFiles/morvelle-publish.dir"})
        link += read_file(build_dir + "/" + folder + "/link.txt") + "\n";
    ASSERT_NE(compile.find("CXX_FLAGS"), std::string::npos);
    std::set<std::string> compiled = words_of(compile), linked = words_of(link);
    int checked = 0;
    for (auto [kind, words] :
         {std::make_pair("CPPFLAGS", &compiled), std::make_pair("CXXFLAGS", &compiled),
          std::make_pair("LDFLAGS", &linked)}) {
        test_util::run_result flags = run({"dpkg-buildflags", "--get", kind}, o);
        ASSERT_EQ(flags.status, 0) << flags.err;
        for (const std::string &flag : words_of(flags.out)) {
            if (flag == "-g" || flag.rfind("-O", 0) == 0 ||
                flag.rfind("-ffile-prefix-map=", 0) == 0)
                continue;
            EXPECT_EQ(words->count(flag), 1u) << kind << " " << flag;
            checked++;
        }
    }
    EXPECT_GE(checked, 6) << "dpkg-buildflags gave fewer hardening flags than Debian 12 does";
}

namespace {

// The packages named in a Depends-like field, alternatives included, without versions.
std::vector<std::string> names_in_field(const std::string &field)
{
    std::vector<std::string> names;
    std::string name;
    bool in_name = true;
    for (char c : field + ",") {
        if (c == ',' || c == '|') {
            if (!name.empty())
                names.push_back(name);
            name.clear();
            in_name = true;
        } else if (c == ' ' || c == '(' || c == ':') {
            if (!name.empty())
                in_name = false;
        } else if (in_name && c != ')') {
            name += c;
        }
    }
    return names;
}

// The installed packages `start` brings in: they and their Depends and Pre-Depends, recursively.
std::set<std::string> installed_closure(const std::vector<std::string> &start)
{
    std::map<std::string, std::vector<std::string>> depends;
    test_util::run_result all =
        run({"dpkg-query", "-W", "-f=${Package}\t${Depends}, ${Pre-Depends}\n"});
    EXPECT_EQ(all.status, 0) << all.err;
    for (const std::string &line : test_util::lines_of(all.out)) {
        size_t tab = line.find('\t');
        if (tab != std::string::npos)
            depends[line.substr(0, tab)] = names_in_field(line.substr(tab + 1));
    }
    std::set<std::string> seen;
    std::vector<std::string> queue = start;
    while (!queue.empty()) {
        std::string name = queue.back();
        queue.pop_back();
        if (!seen.insert(name).second)
            continue;
        auto found = depends.find(name); // none for a virtual package or one not installed
        if (found != depends.end())
            queue.insert(queue.end(), found->second.begin(), found->second.end());
    }
    return seen;
}

} // namespace

// The README's build for studios names, in its one apt-get line, every package the build takes a
// tool or a header from (or one that brings it in).
TEST(Readme, AptGetLineCoversTheBuild)
{
    std::string readme = read_file(MORVELLE_SOURCE_DIR "/README.md");
    size_t at = readme.find("\napt-get install ");
    ASSERT_NE(at, std::string::npos);
    std::string line = readme.substr(at + 17, readme.find('\n', at + 1) - at - 17);
    std::vector<std::string> listed;
    for (const std::string &word : words_of(line))
        listed.push_back(word);
    std::set<std::string> closure = installed_closure(listed);
    for (const char *used :
         {"/usr/bin/cmake", "/usr/bin/c++", "/usr/bin/cc", "/usr/bin/gmake", "/usr/bin/python3",
          "/usr/bin/wx-config", "/usr/include/wx-3.2/wx/frame.h", "/usr/include/openssl/ssl.h",
          "/usr/include/zlib.h", "/usr/bin/dpkg-shlibdeps", "/usr/bin/dpkg-parsechangelog"}) {
        SCOPED_TRACE(used);
        char resolved[4096];
        ASSERT_NE(realpath(used, resolved), nullptr);
        std::vector<std::string> owners = packages_with(resolved);
        ASSERT_FALSE(owners.empty()) << resolved;
        bool covered = std::any_of(owners.begin(), owners.end(),
                                   [&](const std::string &o) { return closure.count(o) > 0; });
        EXPECT_TRUE(covered) << resolved << " comes from " << owners[0] << ", which '" << line
                             << "' does not bring in";
    }
    // The studios' build leaves the tests out and uses every core.
    EXPECT_NE(readme.find("\ncmake -S . -B build -DMORVELLE_TESTS=OFF "), std::string::npos);
    EXPECT_NE(readme.find("\ncmake --build build -j \"$(nproc)\"\n"), std::string::npos);
}

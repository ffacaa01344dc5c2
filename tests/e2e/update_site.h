// The update as a player and a studio meet it: a throw-away HOME, a release published into a site
// (by morvelle-publish, or by hand for the odd cases), nginx serving that site on 127.0.0.1:80
// under the shipped host name inside the test program's private namespaces, and client programs
// that write down which of them ran with which arguments.
#pragma once

#include "tests/common/manifest_header.h"
#include "tests/common/nginx_server.h"
#include "tests/common/private_network.h"
#include "tests/e2e/launcher_home.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace e2e {

const std::string update_host = "updates.morvelle.example";
const std::string download_root = "/downloads/pelter_v3";
const std::string remote_manifest_name = "manifest_linux64_executables.txt.gz";
const std::string launcher_version = "1.096-g64-rc4";
const std::string &local_manifest_header = test_util::manifest_header;

// Puts the test program into a network and mount namespace of its own, with the shipped host
// name on loopback and a private, empty /tmp (so that nothing the launcher might leave there is
// mixed with other programs' files, and the whole of it can be compared before and after). Call
// it once, before anything starts a thread or a process (SetUpTestSuite). "" or what failed.
inline std::string enter_update_world()
{
    static std::string error = [] {
        std::string e = test_util::enter_private_network();
        if (e.empty())
            e = test_util::map_names_to_loopback({update_host});
        if (e.empty())
            e = test_util::replace_tmp("", test_util::test_trees());
        if (e.empty() && getenv("TMPDIR"))
            unsetenv("TMPDIR");
        return e;
    }();
    return error;
}

// A test of the update world: its program enters the world before the first test (when no thread
// or process of the program exists yet) and every test needs the private X server.
class update_world_test : public ::testing::Test {
protected:
    static void SetUpTestSuite() { (void)enter_update_world(); }
    void SetUp() override
    {
        ASSERT_EQ(enter_update_world(), "");
        ASSERT_FALSE(test_util::private_display().empty()) << "no Xvfb";
    }
};

// An update world with a folder of certificates made once for the test suite, by
// `Certificates::make(folder)` (true when all were made): dir_ holds them, made_ says whether
// they were made.
template <class Certificates> class certificates_world_test : public update_world_test {
protected:
    static void SetUpTestSuite()
    {
        // The folder lives in the private /tmp the world puts in place.
        update_world_test::SetUpTestSuite();
        dir_ = new test_util::temp_dir;
        made_ = Certificates::make(dir_->path());
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    static inline test_util::temp_dir *dir_ = nullptr;
    static inline bool made_ = false;
};

// ---- files and their digests ------------------------------------------------------------

// Writes `content` to `root`/`name`, making the folders between; replaces (never writes through)
// a file already there, which may be a hard link into a release.
inline bool put_file(const std::string &root, const std::string &name, const std::string &content,
                     int mode = 0644)
{
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1))
        mkdir((root + "/" + name.substr(0, slash)).c_str(), 0755);
    std::string path = root + "/" + name;
    unlink(path.c_str());
    return test_util::write_file(path, content, mode);
}

// The SHA-256 of `content` in lower-case hex, as the publisher writes it.
inline std::string sha256_hex(const std::string &content)
{
    test_util::temp_dir dir;
    if (!test_util::write_file(dir / "data", content))
        return "";
    test_util::run_result r = test_util::run({"sha256sum", dir / "data"});
    return r.status == 0 && r.out.size() > 64 ? r.out.substr(0, 64) : "";
}

// A client program: a shell script that appends "<tag> <name> <arguments>" to $HOME/ran.txt,
// runs the shell lines `then` and ends with status 0. `tag` tells the versions apart; comment
// lines after the exit pad it to at least `size` bytes, each naming the tag, so two versions
// differ all along.
inline std::string client_program(const std::string &tag, size_t size = 0,
                                  const std::string &then = "")
{
    std::string text = "#!/bin/sh\n"
                       "# Morvelle test client " +
                       tag +
                       "\n"
                       "echo \"" +
                       tag + " ${0#\"$HOME/.Morvelle/executables/\"} $*\" >> \"$HOME/ran.txt\"\n" +
                       then + "exit 0\n";
    std::string pad = "# " + tag + " padding ";
    for (size_t line = 0; text.size() < size; line++) {
        std::string l =
            pad + std::to_string(line) + " " + std::string(60, char('a' + line % 26)) + "\n";
        text += l;
    }
    return text;
}

// What ran.txt holds after the client tagged `tag` ran as `name`.
inline std::string ran_line(const std::string &tag, const std::string &name)
{
    return tag + " " + name + " -l " + launcher_version + "\n";
}

// One record of a manifest: what the server lists, or what the launcher keeps.
struct record {
    std::string hash;
    int size;
    std::string name;
};

inline record record_of(const std::string &name, const std::string &content)
{
    return {sha256_hex(content), int(content.size()), name};
}

inline std::string size_field(int size)
{
    char text[32];
    snprintf(text, sizeof text, "%10d", size);
    return text;
}

// A manifest text, lines as the launcher writes them ("%s %10d %s\n"), after `header`.
inline std::string manifest_text(const std::vector<record> &records,
                                 const std::string &header = local_manifest_header)
{
    std::string text = header;
    for (const record &r : records)
        text += r.hash + " " + size_field(r.size) + " " + r.name + "\n";
    return text;
}

// Reads a local manifest strictly: the launcher's header, then lines of a 64-digit lower-case
// hash, a size right-aligned in ten columns and a name. False (with `why`) for anything else.
inline bool parse_local_manifest(const std::string &text, std::vector<record> *records,
                                 std::string *why)
{
    records->clear();
    if (text.compare(0, local_manifest_header.size(), local_manifest_header) != 0) {
        *why = "no header";
        return false;
    }
    if (!text.empty() && text.back() != '\n') {
        *why = "last line unfinished";
        return false;
    }
    for (const std::string &line : test_util::lines_of(text.substr(local_manifest_header.size()))) {
        bool ok = line.size() > 64 + 1 + 10 + 1 && line[64] == ' ' && line[75] == ' ';
        for (size_t i = 0; ok && i < 64; i++)
            ok = (line[i] >= '0' && line[i] <= '9') || (line[i] >= 'a' && line[i] <= 'f');
        std::string size = ok ? line.substr(65, 10) : "";
        size_t digits = size.find_first_not_of(' ');
        ok = ok && digits != std::string::npos &&
             size.find_first_not_of("0123456789", digits) == std::string::npos;
        if (!ok) {
            *why = "bad line '" + line + "'";
            return false;
        }
        records->push_back({line.substr(0, 64), std::stoi(size.substr(digits)), line.substr(76)});
    }
    return true;
}

// ---- what a folder holds ----------------------------------------------------------------

// Path (relative to the root) -> kind and content ("f:<bytes>", "d", "l:<target>", "?").
using tree_state = std::map<std::string, std::string>;

// Everything below `root`, leaving out the paths in `skip` (and what lies below them).
inline tree_state read_tree(const std::string &root, const std::vector<std::string> &skip = {})
{
    tree_state state;
    test_util::walk_tree(root, [&](const std::string &relative, const struct stat &st) {
        std::string path = root + "/" + relative;
        for (const std::string &s : skip)
            if (s == path)
                return false;
        std::string &kind = state["/" + relative];
        if (S_ISDIR(st.st_mode))
            kind = "d";
        else if (S_ISREG(st.st_mode))
            kind = "f:" + test_util::read_file(path);
        else if (S_ISLNK(st.st_mode))
            kind = "l:" + test_util::link_target(path);
        else
            kind = "?";
        return true;
    });
    return state;
}

// ---- the site ---------------------------------------------------------------------------

// A release folder, the site it is published into, and nginx serving the site.
class update_site {
public:
    // Served on `address`:`port` ("::1" for IPv6).
    explicit update_site(std::string server_config = "", int port = 80,
                         std::string address = "127.0.0.1")
        : nginx_(site_.path(), port, std::move(server_config), std::move(address))
    {
    }

    const std::string &release_dir() const { return release_.path(); }
    const std::string &site_dir() const { return site_.path(); }
    // Where the site keeps the files the launcher downloads.
    std::string folder() const { return site_.path() + download_root; }

    // A file of the release; publish() puts it on the site. A client program ("#!" or ELF) gets
    // the execute bits a build has.
    bool add_release_file(const std::string &name, const std::string &content)
    {
        bool program = content.rfind("#!", 0) == 0 || content.rfind("\x7f"
                                                                    "ELF",
                                                                    0) == 0;
        return put_file(release_.path(), name, content, program ? 0755 : 0644);
    }
    // morvelle-publish `options` RELEASE_DIR SITE_DIR; "" on success, else its status and
    // output. The tests of whole-file updates publish without compressed files and patches.
    std::string publish(const std::vector<std::string> &options = {"--deltas", "0"}) const
    {
        std::vector<std::string> argv = {MORVELLE_PUBLISH_BINARY};
        argv.insert(argv.end(), options.begin(), options.end());
        argv.push_back(release_.path());
        argv.push_back(site_.path());
        test_util::run_options o;
        o.timeout_seconds = 120;
        test_util::run_result r = test_util::run(argv, o);
        return r.status == 0
                   ? ""
                   : "morvelle-publish status " + std::to_string(r.status) + ": " + r.out + r.err;
    }

    // The odd cases, by hand: a file served as it is, or gone from the site.
    bool serve_file(const std::string &name, const std::string &content)
    {
        return mkdir_site() && put_file(folder(), name, content);
    }
    void remove_file(const std::string &name) { unlink((folder() + "/" + name).c_str()); }
    // The remote manifest exactly as given (bytes on the wire), or gzip'd text.
    bool serve_manifest_bytes(const std::string &bytes)
    {
        return serve_file(remote_manifest_name, bytes);
    }
    bool serve_manifest(const std::vector<record> &records)
    {
        return serve_manifest_bytes(gzipped(manifest_text(records, "# test site\n")));
    }
    std::string manifest_bytes() const
    {
        return test_util::read_file(folder() + "/" + remote_manifest_name);
    }
    // The manifest taken off the site (requests for it answer 404) and put back.
    bool hide_manifest() const
    {
        return rename_in_folder(remote_manifest_name, remote_manifest_name + ".off");
    }
    bool show_manifest() const
    {
        return rename_in_folder(remote_manifest_name + ".off", remote_manifest_name);
    }

    std::string start() { return nginx_.start(); }
    void stop() { nginx_.stop(); }
    const test_util::nginx_server &server() const { return nginx_; }

    // The requests served so far, one "<request line> <status>" each, in order.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> out;
        for (const std::string &line : test_util::lines_of(nginx_.access_log())) {
            size_t end = line.rfind('"');
            if (line.size() < 2 || line[0] != '"' || end == 0 || end == std::string::npos) {
                out.push_back("(unreadable) " + line);
                continue;
            }
            std::string status = line.substr(end + 2);
            out.push_back(line.substr(1, end - 1) + " " + status.substr(0, status.find(' ')));
        }
        return out;
    }
    // The body bytes nginx sent ($body_bytes_sent), over the requests whose line holds `part`
    // (every request for "").
    long long body_bytes_sent(const std::string &part = "") const
    {
        long long total = 0;
        for (const std::string &line : test_util::lines_of(nginx_.access_log())) {
            size_t end = line.rfind('"');
            if (end == std::string::npos || line.find(part) >= end)
                continue;
            std::string fields = line.substr(end + 1); // " <status> <bytes>"
            size_t bytes = fields.rfind(' ');
            total += bytes == std::string::npos ? 0 : atoll(fields.c_str() + bytes + 1);
        }
        return total;
    }
    // A request line for a file of the site's download folder, with the status it got.
    static std::string get(const std::string &name, int status = 200)
    {
        return "GET " + download_root + "/" + name + " HTTP/1.1 " + std::to_string(status);
    }

    static std::string gzipped(const std::string &text)
    {
        test_util::temp_dir dir;
        if (!test_util::write_file(dir / "m", text))
            return "";
        test_util::run_result r = test_util::run({"gzip", "-n", "-c", dir / "m"});
        return r.status == 0 ? r.out : "";
    }

private:
    bool mkdir_site()
    {
        mkdir((site_.path() + "/downloads").c_str(), 0755);
        mkdir(folder().c_str(), 0755);
        return test_util::file_exists(folder());
    }
    bool rename_in_folder(const std::string &from, const std::string &to) const
    {
        return rename((folder() + "/" + from).c_str(), (folder() + "/" + to).c_str()) == 0;
    }

    test_util::temp_dir release_;
    test_util::temp_dir site_;
    test_util::nginx_server nginx_;
};

// A small tmpfs mounted over a folder (in the test program's private mount namespace) for the
// life of the object.
class small_disk {
public:
    small_disk(std::string folder, const std::string &size) : folder_(std::move(folder))
    {
        mounted_ = mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                         ("mode=0700,size=" + size).c_str()) == 0;
    }
    ~small_disk()
    {
        if (mounted_)
            umount2(folder_.c_str(), MNT_DETACH);
    }
    small_disk(const small_disk &) = delete;
    small_disk &operator=(const small_disk &) = delete;
    bool mounted() const { return mounted_; }
    bool resize(const std::string &size)
    {
        return mount("tmpfs", folder_.c_str(), "tmpfs", MS_REMOUNT | MS_NOSUID | MS_NODEV,
                     ("mode=0700,size=" + size).c_str()) == 0;
    }

private:
    std::string folder_;
    bool mounted_ = false;
};

// ---- the player's side ------------------------------------------------------------------

// The player's HOME with the launcher's folder, and what the client programs wrote down.
class update_home : public launcher_home {
public:
    std::string executables() const { return config("executables"); }
    std::string executable(const std::string &name) const { return executables() + "/" + name; }
    std::string local_manifest_path() const { return executable("update_manifest.lst"); }
    std::string local_manifest() const { return test_util::read_file(local_manifest_path()); }
    std::string marker_path() const { return config("bootname.txt"); }
    std::string ran() const { return test_util::read_file(home() + "/ran.txt"); }

    // Makes the launcher's folders, as an earlier run would have left them.
    bool make_folders() const
    {
        mkdir(config_dir().c_str(), 0700);
        mkdir(executables().c_str(), 0700);
        return test_util::file_exists(executables());
    }
    bool install(const std::string &name, const std::string &content) const
    {
        return make_folders() && put_file(executables(), name, content, 0700);
    }
    bool write_local_manifest(const std::vector<record> &records) const
    {
        return make_folders() &&
               test_util::write_file(local_manifest_path(), manifest_text(records));
    }
    bool write_beta_config(int beta) const
    {
        return make_folders() &&
               test_util::write_file(config("launcher.cfg"),
                                     "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
                                     "<launcher_config>\n"
                                     "  <launcher_version>" +
                                         launcher_version +
                                         "</launcher_version>\n"
                                         "  <beta_test_enable>" +
                                         std::to_string(beta) +
                                         "</beta_test_enable>\n"
                                         "</launcher_config>\n\n");
    }
    // Options for a launcher run that ends by itself (the client it boots ends at once).
    test_util::run_options run_options(double timeout_seconds = 40) const
    {
        test_util::run_options o = options();
        o.timeout_seconds = timeout_seconds;
        return o;
    }
};

} // namespace e2e

// A release the launcher must not trust blindly, as a player meets it: the real launcher on the
// private X server against nginx under the shipped host name, with what a broken cache, a hostile
// server or a full disk hands it. Whatever comes, the installed client starts, nothing wrong is
// kept, and the next start does not repeat work it cannot finish.
#include "tests/common/compressed_text.h"
#include "tests/e2e/update_site.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using e2e::record;
using e2e::record_of;
using e2e::update_home;
using e2e::update_site;
using test_util::repeated;

namespace {

struct client {
    std::string name, tag, content;
    record listed() const { return record_of(name, content); }
    std::string ran() const { return e2e::ran_line(tag, name); }
};

const client &v1()
{
    static const client c{"pelter_0.9.1", "v0.9.1", e2e::client_program("v0.9.1", 3000)};
    return c;
}
const client &v2()
{
    static const client c{"pelter_0.9.2", "v0.9.2", e2e::client_program("v0.9.2", 6000)};
    return c;
}

const std::string manifest_request = update_site::get(e2e::remote_manifest_name);
const std::string v2_request = update_site::get("pelter_0.9.2");
const std::string fetch_failed = "Error fetching update file "
                                 "'manifest_linux64_executables.txt.gz' from remote server, "
                                 "aborting update.";

void publish_both(update_site &site)
{
    ASSERT_TRUE(site.add_release_file(v1().name, v1().content));
    ASSERT_TRUE(site.add_release_file(v2().name, v2().content));
    ASSERT_EQ(site.publish(), "");
}

// v1 installed and listed, as an earlier run left it.
void install_v1(update_home &home)
{
    ASSERT_TRUE(home.install(v1().name, v1().content));
    ASSERT_TRUE(home.write_local_manifest({v1().listed()}));
}

// Runs `launcher` once with ran.txt emptied first; the client it boots ends the run. The marker
// of the boot before is taken away, as a client that started well does.
void run_once(const update_home &home, const std::string &launcher = MORVELLE_LAUNCHER_BINARY)
{
    ASSERT_TRUE(test_util::write_file(home.home() + "/ran.txt", ""));
    unlink(home.marker_path().c_str());
    test_util::run_result r = test_util::run({launcher}, home.run_options());
    ASSERT_EQ(r.status, 0) << "the launcher (become the client) should end by itself; log:\n"
                           << home.log();
}

std::string exe_line(const update_home &home, const client &c)
{
    return "Trying executable '" + home.executable(c.name) + "'.";
}

using Hardening = e2e::update_world_test;

// A cache that serves other bytes of the listed size: with the publisher's "# hash sha256" line
// every build refuses them and records nothing, and the right bytes are fetched once the cache is
// mended. A manifest without the line keeps its hashes opaque texts, as before.
TEST_F(Hardening, StaleCacheBytesAreRefusedWhenTheManifestListsSha256)
{
    std::string stale = v2().content;
    stale.replace(stale.find("v0.9.2"), 6, "STALE!");
    ASSERT_EQ(stale.size(), v2().content.size());
    {
        update_site site;
        update_home home;
        publish_both(site);
        ASSERT_NE(site.manifest_bytes(), "");
        install_v1(home);
        ASSERT_TRUE(site.serve_file(v2().name, stale));
        ASSERT_EQ(site.start(), "");

        run_once(home);
        EXPECT_EQ(site.requests(), (std::vector<std::string>{manifest_request, v2_request}));
        EXPECT_FALSE(test_util::file_exists(home.executable(v2().name)));
        EXPECT_EQ(home.local_manifest(), e2e::manifest_text({v1().listed()}));
        EXPECT_EQ(home.ran(), v1().ran());
        EXPECT_TRUE(e2e::has_lines_in_order(
            home.log(),
            {"File 'pelter_0.9.2' does not match the SHA-256 digest its manifest lists.",
             "Unable to update file 'pelter_0.9.2' - download failed.", exe_line(home, v1())}));

        // The cache mended: the next start fetches the right bytes and boots them.
        ASSERT_TRUE(site.serve_file(v2().name, v2().content));
        run_once(home);
        EXPECT_EQ(site.requests(), (std::vector<std::string>{manifest_request, v2_request,
                                                             manifest_request, v2_request}));
        EXPECT_EQ(test_util::read_file(home.executable(v2().name)), v2().content);
        EXPECT_EQ(home.local_manifest(), e2e::manifest_text({v2().listed(), v1().listed()}));
        EXPECT_EQ(home.ran(), v2().ran());
    }

    // Without the line the hash is an opaque text: a file of the listed size goes in.
    update_site plain;
    update_home player;
    install_v1(player);
    record opaque = v2().listed();
    opaque.hash = "0123456789" + std::string(54, 'f');
    ASSERT_TRUE(plain.serve_file(v2().name, stale));
    ASSERT_TRUE(plain.serve_manifest({opaque, v1().listed()}));
    ASSERT_EQ(plain.start(), "");
    run_once(player);
    EXPECT_EQ(test_util::read_file(player.executable(v2().name)), stale);
    EXPECT_EQ(player.local_manifest(), e2e::manifest_text({opaque, v1().listed()}));
}

// A directory where the temporary download file goes: an empty one is removed and the update
// goes on; one that holds anything is left as it is, and the installed client starts.
TEST_F(Hardening, DirectoryInPlaceOfTheTemporaryFile)
{
    for (bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "an empty directory" : "a directory holding a file");
        update_site site;
        update_home home;
        publish_both(site);
        install_v1(home);
        std::string tmp = home.executable("download.tmp");
        ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
        if (!empty) {
            ASSERT_TRUE(test_util::write_file(tmp + "/keep", "kept"));
        }
        ASSERT_EQ(site.start(), "");
        run_once(home);
        if (empty) {
            EXPECT_EQ(site.requests(), (std::vector<std::string>{manifest_request, v2_request}));
            EXPECT_EQ(home.ran(), v2().ran());
            EXPECT_EQ(home.local_manifest(), e2e::manifest_text({v2().listed(), v1().listed()}));
        } else {
            EXPECT_EQ(site.requests(), std::vector<std::string>{manifest_request});
            EXPECT_EQ(home.ran(), v1().ran());
            EXPECT_EQ(test_util::read_file(tmp + "/keep"), "kept");
            EXPECT_TRUE(e2e::has_lines_in_order(
                home.log(),
                {"Unable to access temporary download file '" + tmp + "', aborting update.",
                 exe_line(home, v1())}));
        }
    }
}

// Records that could never be installed are skipped, each with a line naming it, when the
// manifest is read; the rest of it is used, and the next start fetches nothing again.
TEST_F(Hardening, UninstallableRecordsAreSkippedAndTheRestUsed)
{
    update_site site;
    update_home home;
    install_v1(home);
    ASSERT_TRUE(home.install("old_data/keep", "kept"));
    const std::string hash = v2().listed().hash;
    const std::string long_name(10000, 'n');
    record again = v2().listed();
    again.size += 1;
    ASSERT_TRUE(site.serve_file(v2().name, v2().content));
    ASSERT_TRUE(site.serve_manifest({
        {hash, 5, "dir/"},
        {hash, 5, "dir/."},
        {hash, 5, "old_data"},
        {hash, 5, std::string(256, 'c')},
        {hash, 5, long_name},
        {hash, -1, "pelter_0.9.5"},
        {hash, 2147483647, "pelter_0.9.4"},
        v2().listed(),
        again,
        v1().listed(),
    }));
    ASSERT_EQ(site.start(), "");
    run_once(home);

    EXPECT_EQ(site.requests(), (std::vector<std::string>{manifest_request, v2_request}));
    EXPECT_EQ(test_util::read_file(home.executable(v2().name)), v2().content);
    EXPECT_EQ(home.local_manifest(), e2e::manifest_text({v2().listed(), v1().listed()}));
    EXPECT_EQ(home.ran(), v2().ran());
    const std::string folder =
        "ends in '/' or in a \".\" component, which names a folder, not a file";
    const std::string cut = std::string(200, 'n');
    EXPECT_TRUE(e2e::has_lines_in_order(
        home.log(),
        {"Skipping file 'dir/' - it " + folder + ".", "Skipping file 'dir/.' - it " + folder + ".",
         "Skipping file 'old_data' - it names a folder that is in the way.",
         "Skipping file '" + std::string(200, 'c') +
             "...' (256 bytes) - it has a component longer than 255 bytes.",
         // The line reader keeps 5999 characters of a line: the name is what is left of them.
         "Skipping file '" + cut + "...' (" + std::to_string(5999 - 64 - 12) +
             " bytes) - it has a component longer than 255 bytes.",
         "Skipping file 'pelter_0.9.5' - it lists a size below 0 or above 2147483646 bytes.",
         "Skipping file 'pelter_0.9.4' - it lists a size below 0 or above 2147483646 bytes.",
         "Found first file 'pelter_0.9.2'.",
         "Skipping file 'pelter_0.9.2' - it is listed before; the first listing counts.",
         "One file to update.", exe_line(home, v2())}));

    // Nothing is fetched again on the next start.
    run_once(home);
    EXPECT_EQ(site.requests(),
              (std::vector<std::string>{manifest_request, v2_request, manifest_request}));
    EXPECT_EQ(home.ran(), v2().ran());
}

// A small gzip body that inflates to more records or bytes than any release: refused at once,
// the installed client starts and the log holds no line per record. A large manifest within the
// bounds is read, its records beyond the first few hundred summed up in one line.
TEST_F(Hardening, ManifestBombsAreRefusedAndTheLogStaysShort)
{
    // Comment lines past the 128 MiB of text a manifest may inflate to, compressed as they come.
    test_util::run_result text_bomb =
        test_util::run({"python3", "-c",
                        "import sys, zlib\n"
                        "c = zlib.compressobj(9, zlib.DEFLATED, 31)\n"
                        "block = (b'#' + b'c' * 126 + b'\\n') * 8192\n"
                        "out = [c.compress(block) for _ in range(130)]\n"
                        "sys.stdout.buffer.write(b''.join(out) + c.flush())\n"});
    ASSERT_EQ(text_bomb.status, 0) << text_bomb.err;
    const struct {
        const char *what;
        std::string body;
        std::string refusal;
    } bombs[] = {
        {"a million and one records", update_site::gzipped(repeated("0123456789 1 a\n", 1000001)),
         "Error in http_fetch_remote_manifest_data::fetch(), manifest lists more than 1000000 "
         "records, refused."},
        {"128 MiB of text and more", text_bomb.out,
         "Error in http_fetch_remote_manifest_data::fetch(), manifest inflates to more than "
         "134217728 bytes, refused."},
    };
    for (const auto &b : bombs) {
        SCOPED_TRACE(b.what);
        ASSERT_GT(b.body.size(), 1000u);
        update_site site;
        update_home home;
        install_v1(home);
        ASSERT_TRUE(site.serve_manifest_bytes(b.body));
        ASSERT_EQ(site.start(), "");
        run_once(home);
        EXPECT_EQ(home.ran(), v1().ran());
        EXPECT_EQ(home.local_manifest(), e2e::manifest_text({v1().listed()}));
        std::string log = home.log();
        // The report follows the progress dots on their line.
        EXPECT_NE(log.find(b.refusal + "\n"), std::string::npos) << log;
        EXPECT_TRUE(e2e::has_lines_in_order(log, {fetch_failed, exe_line(home, v1())}));
        EXPECT_LT(test_util::lines_of(log).size(), 200u) << "a line per record?";
    }

    // 5000 records, none installed: lines for the first 200, one line for the rest.
    std::vector<record> many;
    const std::string hash = v1().listed().hash;
    for (int i = 4999; i >= 0; i--) {
        char name[32];
        snprintf(name, sizeof name, "data/pack_%04d", i);
        many.push_back({hash, 7, name});
    }
    many.push_back(v1().listed());
    update_site site;
    update_home home;
    install_v1(home);
    ASSERT_TRUE(site.serve_manifest(many));
    ASSERT_EQ(site.start(), "");
    run_once(home);
    EXPECT_EQ(home.ran(), v1().ran());
    std::string log = home.log();
    EXPECT_TRUE(e2e::has_lines_in_order(
        log, {"Found first file 'data/pack_4999'.",
              "Checked 4801 more records without a line each; 0 of them were skipped.",
              "One file to update."}));
    EXPECT_LT(test_util::lines_of(log).size(), 1000u) << log.substr(0, 2000);
}

// The signed build checks the signature over the compressed bytes before it inflates or parses
// any of them: a bomb or a damaged manifest with a wrong signature is refused for the signature
// alone, and no line of the log comes from reading it.
TEST_F(Hardening, SignedBuildChecksTheSignatureBeforeInflating)
{
    const struct {
        const char *what;
        std::string body;
    } bodies[] = {
        {"a bomb of records", update_site::gzipped(repeated("0123456789 1 a\n", 1000001))},
        {"a syntax error",
         update_site::gzipped(e2e::manifest_text({v2().listed()}, "# release-serial 9\n") +
                              "zz 12 broken\n")},
    };
    const std::string signature_name = e2e::remote_manifest_name + ".sig";
    for (const auto &b : bodies) {
        SCOPED_TRACE(b.what);
        update_site site;
        update_home home;
        install_v1(home);
        ASSERT_TRUE(site.serve_manifest_bytes(b.body));
        ASSERT_TRUE(site.serve_file(signature_name, std::string(64, 's')));
        ASSERT_EQ(site.start(), "");
        run_once(home, MORVELLE_SIGNED_LAUNCHER_BINARY);
        EXPECT_EQ(home.ran(), v1().ran());
        std::string log = home.log();
        EXPECT_TRUE(
            e2e::has_lines_in_order(log, {"Release signature '" + signature_name +
                                              "' does not match the manifest, aborting update.",
                                          exe_line(home, v1())}));
        for (const char *read : {"refused.", "Syntax error", "Retrieved", "ZLip"})
            EXPECT_EQ(log.find(read), std::string::npos) << read << " in:\n" << log;
    }
}

// A run whose local manifest could not be saved after the new client's rename (the disk filled
// by something else meanwhile: the launcher leaves room for a file and a margin before it
// downloads it) leaves the new client whole in its place, unlisted. The next start on the still
// full disk recognises it instead of fetching it again, and starts the installed client; once
// there is room it is recorded and started. The run that fails its save is the filesystem
// updater's own test.
TEST_F(Hardening, FullDiskBetweenRenameAndSave)
{
    update_site site;
    publish_both(site);
    ASSERT_EQ(site.start(), "");
    update_home home;
    ASSERT_TRUE(home.make_folders());
    // Four pages: the old client, the local manifest and the new client's two; none for the
    // new manifest.
    e2e::small_disk disk(home.executables(), "16k");
    ASSERT_TRUE(disk.mounted()) << strerror(errno);
    install_v1(home);
    ASSERT_TRUE(test_util::write_file(home.executable(v2().name), v2().content));
    ASSERT_EQ(chmod(home.executable(v2().name).c_str(), 0755), 0);

    // Still full: recognised, not fetched; the save fails again and v1 starts again.
    run_once(home);
    EXPECT_EQ(site.requests(), (std::vector<std::string>{manifest_request}));
    EXPECT_EQ(home.ran(), v1().ran());
    EXPECT_TRUE(e2e::has_lines_in_order(
        home.log(), {"File 'pelter_0.9.2' is already in place as listed; recorded without "
                     "download.",
                     "Error - unable to save manifest file.  Bailing out."}));

    // With room, it is recorded and started, still without a download.
    ASSERT_TRUE(disk.resize("1m")) << strerror(errno);
    run_once(home);
    EXPECT_EQ(site.requests(), (std::vector<std::string>{manifest_request, manifest_request}));
    EXPECT_EQ(home.local_manifest(), e2e::manifest_text({v2().listed(), v1().listed()}));
    EXPECT_EQ(home.ran(), v2().ran());
}

} // namespace

// Updates that move only what changed, as players meet them: three consecutive releases of a real
// program published by morvelle-publish with patches and compressed copies, served by nginx, and
// the real launcher fetching a patch, a compressed file or the whole file, falling back from each
// way that fails to the next and always installing the release's exact bytes.
#include "tests/common/scripted_server.h"
#include "tests/e2e/update_site.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <iostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using e2e::record;
using e2e::record_of;
using e2e::update_home;
using e2e::update_site;

namespace {

// Three consecutive releases of esbuild (a 10 MB Go program), fetched by the set-up.
std::string release_bytes(int release)
{
    static const char *names[] = {"esbuild-0.25.10", "esbuild-0.25.11", "esbuild-0.25.12"};
    const char *set = getenv("MORVELLE_DELTA_DATA");
    std::string folder = set && *set ? set : std::string(MORVELLE_SOURCE_DIR) + "/test-data/delta";
    std::string bytes = test_util::read_file(folder + "/" + names[release - 1]);
    EXPECT_GT(bytes.size(), 1000000u) << "real test data is missing: run ./scripts/setup";
    return bytes;
}
std::string client_name(int release) { return "client_" + std::to_string(release); }

std::string folder_of(const std::string &site) { return site + e2e::download_root; }

// The site after releases 1, 2 and 3 were published with two patches each (at a low zstd level,
// to publish fast), kept in the build folder: patches take seconds to make, so the site is made
// once (by DeltaSite.Setup, which CTest runs first) and copied for each case.
std::string site_cache() { return std::string(MORVELLE_TEST_BINARY_DIR) + "/delta-site"; }

// Publishes the three releases into a new cache. "" or what failed.
std::string make_site_cache()
{
    std::string work = site_cache() + ".work-" + std::to_string(long(getpid()));
    test_util::run({"rm", "-rf", work});
    mkdir(work.c_str(), 0755);
    for (int release = 1; release <= 3; release++) {
        std::string dir = work + "/r" + std::to_string(release);
        mkdir(dir.c_str(), 0755);
        if (!test_util::write_file(dir + "/" + client_name(release), release_bytes(release), 0755))
            return "cannot write " + dir;
        test_util::run_options o;
        o.timeout_seconds = 120;
        test_util::run_result r =
            test_util::run({MORVELLE_PUBLISH_BINARY, "--level", "3", dir, work + "/site"}, o);
        if (r.status != 0)
            return "morvelle-publish: " + r.out + r.err;
    }
    test_util::run({"rm", "-rf", site_cache()});
    if (rename(work.c_str(), site_cache().c_str()) != 0)
        return "cannot rename " + work;
    return "";
}

// The published site; made here when the program runs without CTest's set-up.
std::string published_site()
{
    if (!test_util::file_exists(site_cache() + "/site")) {
        std::string error = make_site_cache();
        EXPECT_EQ(error, "");
    }
    return test_util::file_exists(site_cache() + "/site") ? site_cache() + "/site" : "";
}

// CTest's set-up of the cache (the publisher may have changed since the last run).
TEST(DeltaSite, DISABLED_MakeCache) { EXPECT_EQ(make_site_cache(), ""); }

// The hashes of the three releases, and the names of what the site offers.
std::string hash_of(int release) { return e2e::sha256_hex(release_bytes(release)); }
std::string patch_name(int from, int to)
{
    return "deltas/" + hash_of(from) + "-" + hash_of(to) + ".patch";
}
std::string compressed_name(int release) { return "deltas/" + hash_of(release) + ".zst"; }

struct delta_case {
    std::string what;
    std::vector<int> installed; // releases on the player's disk, listed in the local manifest
    std::function<void(update_site &, update_home &)> change; // what goes wrong, if anything
    std::vector<std::string> fetched;                         // after the manifest, in order
    std::vector<std::string> log_lines;                       // in order
};

// Copies the published site, installs the player's releases, lets the case break something, runs
// the launcher once and checks the requests, the installed bytes and that release 3 started.
//
// With `signed_release`, release 3 is published again into the copy signed (the patches and the
// compressed file already there are checked and kept) and the signed launcher runs.
void check(const delta_case &c, bool signed_release = false)
{
    SCOPED_TRACE(c.what);
    std::string published = published_site();
    ASSERT_FALSE(published.empty());
    update_site site;
    update_home home;
    ASSERT_EQ(test_util::run({"cp", "-a", published + "/.", site.site_dir()}).status, 0);
    if (signed_release) {
        ASSERT_TRUE(site.add_release_file(client_name(3), release_bytes(3)));
        ASSERT_EQ(site.publish({"--sign", MORVELLE_TEST_RELEASE_KEY, "--serial", "7"}), "");
    }
    std::vector<record> listed;
    for (int release : c.installed) {
        ASSERT_TRUE(home.install(client_name(release), release_bytes(release)));
        listed.push_back(record_of(client_name(release), release_bytes(release)));
    }
    ASSERT_TRUE(home.write_local_manifest(listed));
    if (c.change)
        c.change(site, home);
    ASSERT_EQ(site.start(), "");
    test_util::run_result r = test_util::run(
        {signed_release ? MORVELLE_SIGNED_LAUNCHER_BINARY : MORVELLE_LAUNCHER_BINARY},
        home.run_options());

    std::vector<std::string> requests = {update_site::get(e2e::remote_manifest_name)};
    if (signed_release)
        requests.push_back(update_site::get(e2e::remote_manifest_name + ".sig"));
    requests.insert(requests.end(), c.fetched.begin(), c.fetched.end());
    EXPECT_EQ(site.requests(), requests) << home.log();
    // Each patch or compressed file sent whole: the access log's byte count is its size.
    for (const std::string &line : test_util::lines_of(site.server().access_log())) {
        size_t start = line.find(" /downloads/pelter_v3/deltas/"), end = line.find(" HTTP/");
        if (start == std::string::npos || end == std::string::npos ||
            line.find("\" 200 ") == std::string::npos)
            continue;
        std::string name = line.substr(start + 1, end - start - 1);
        std::string sent = line.substr(line.find("\" 200 ") + 6);
        EXPECT_EQ(sent.substr(0, sent.find(' ')),
                  std::to_string(test_util::read_file(site.site_dir() + name).size()))
            << line;
    }
    const std::string v3 = release_bytes(3);
    EXPECT_TRUE(test_util::read_file(home.executable(client_name(3))) == v3)
        << "release 3 installed byte for byte; log:\n"
        << home.log();
    // The installed releases are never changed in place.
    for (int release : c.installed) {
        if (!c.change) {
            EXPECT_TRUE(test_util::read_file(home.executable(client_name(release))) ==
                        release_bytes(release));
        }
    }
    // Release 3 started: esbuild says what it thinks of the launcher's arguments.
    EXPECT_NE(r.err.find("Invalid build flag: \"-l\""), std::string::npos) << r.err << home.log();
    // In order; a refusal may follow the transfer's progress dots on their line.
    std::string log = home.log();
    size_t at = 0;
    for (const std::string &line : c.log_lines) {
        at = log.find(line + "\n", at);
        EXPECT_NE(at, std::string::npos) << "missing '" << line << "' in:\n" << log;
        if (at == std::string::npos)
            break;
        at += line.size();
    }
    std::vector<record> after;
    std::string why;
    ASSERT_TRUE(e2e::parse_local_manifest(home.local_manifest(), &after, &why)) << why;
    bool recorded = false;
    for (const record &rec : after)
        recorded = recorded || (rec.name == client_name(3) && rec.hash == hash_of(3) &&
                                rec.size == int(v3.size()));
    EXPECT_TRUE(recorded) << home.local_manifest();
}

using DeltaUpdate = e2e::update_world_test;

TEST_F(DeltaUpdate, PlayersFetchThePatchFromWhatTheyHaveOrTheCompressedFile)
{
    const delta_case cases[] = {
        {"one release behind: the patch from release 2",
         {2},
         nullptr,
         {update_site::get(patch_name(2, 3))},
         {}},
        {"two releases behind: the older patch",
         {1},
         nullptr,
         {update_site::get(patch_name(1, 3))},
         {}},
        {"a new player: the compressed file",
         {},
         nullptr,
         {update_site::get(compressed_name(3))},
         {}},
        {"the same name installed with release 2's bytes: the patch from those",
         {},
         [](update_site &, update_home &home) {
             ASSERT_TRUE(home.install(client_name(3), release_bytes(2)));
             ASSERT_TRUE(home.write_local_manifest({record_of(client_name(3), release_bytes(2))}));
         },
         {update_site::get(patch_name(2, 3))},
         {}},
    };
    for (const delta_case &c : cases)
        check(c);
}

// Rewrites the site's file `name` (never in place: the copy may share its inode with the cache).
void replace_site_file(update_site &site, const std::string &name, const std::string &bytes)
{
    std::string path = folder_of(site.site_dir()) + "/" + name;
    ASSERT_TRUE(test_util::write_file(path + ".new", bytes));
    ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
}

// The ways that fail, as the cases below break them.
struct failure_rows {
    std::string patch_23 = patch_name(2, 3), zst_3 = compressed_name(3);
    std::string to_compressed =
        "Unable to use the patch for file 'client_3', fetching the compressed file instead.";
    std::string to_whole =
        "Unable to use the compressed file for file 'client_3', fetching the whole file instead.";
};

TEST_F(DeltaUpdate, AFailedPatchFallsBackToTheCompressedFile)
{
    const failure_rows f;
    const std::string &patch_23 = f.patch_23, &zst_3 = f.zst_3, &to_compressed = f.to_compressed;
    const delta_case cases[] = {
        {"the installed file was altered on disk",
         {2},
         [](update_site &, update_home &home) {
             std::string bytes = release_bytes(2);
             bytes[bytes.size() / 2] ^= 1;
             ASSERT_TRUE(e2e::put_file(home.executables(), client_name(2), bytes, 0700));
         },
         {update_site::get(patch_23), update_site::get(zst_3)},
         {"Patch not used: it was made from another version of the installed file.",
          to_compressed}},
        {"a damaged patch",
         {2},
         [&](update_site &site, update_home &) {
             std::string path = folder_of(site.site_dir()) + "/" + patch_23;
             std::string bytes = test_util::read_file(path);
             bytes[bytes.size() / 2] ^= 0x55;
             replace_site_file(site, patch_23, bytes);
         },
         {update_site::get(patch_23), update_site::get(zst_3)},
         {to_compressed}},
        {"a patch that makes another file (the patch to release 2 served for 3)",
         {1},
         [&](update_site &site, update_home &) {
             std::string folder = folder_of(site.site_dir());
             replace_site_file(site, patch_name(1, 3),
                               test_util::read_file(folder + "/" + patch_name(1, 2)));
         },
         {update_site::get(patch_name(1, 3)), update_site::get(zst_3)},
         {"The patch for file 'client_3' makes another file than the manifest lists.",
          to_compressed}},
        {"a 404 for the patch",
         {2},
         [&](update_site &site, update_home &) { site.remove_file(patch_23); },
         {update_site::get(patch_23, 404), update_site::get(zst_3)},
         {to_compressed}},
    };
    for (const delta_case &c : cases)
        check(c);
}

TEST_F(DeltaUpdate, AFailedCompressedFileFallsBackToTheWholeFile)
{
    const failure_rows f;
    const std::string &zst_3 = f.zst_3, &to_whole = f.to_whole;
    const delta_case cases[] = {
        {"a truncated compressed file",
         {},
         [&](update_site &site, update_home &) {
             std::string bytes = test_util::read_file(folder_of(site.site_dir()) + "/" + zst_3);
             replace_site_file(site, zst_3, bytes.substr(0, bytes.size() / 2));
         },
         {update_site::get(zst_3), update_site::get(client_name(3))},
         {"Compressed file not used: it ends early.", to_whole}},
        {"a 404 for the compressed file",
         {},
         [&](update_site &site, update_home &) { site.remove_file(zst_3); },
         {update_site::get(zst_3, 404), update_site::get(client_name(3))},
         {to_whole}},
    };
    for (const delta_case &c : cases)
        check(c);
}

TEST_F(DeltaUpdate, APatchThatMakesAFileOfTheWrongSizeFallsBack)
{
    // A real patch from release 2 to release 1 (a smaller file), made by the publisher.
    update_site scratch;
    ASSERT_TRUE(scratch.add_release_file(client_name(2), release_bytes(2)));
    ASSERT_EQ(scratch.publish({"--level", "1"}), "");
    unlink((scratch.release_dir() + "/" + client_name(2)).c_str());
    ASSERT_TRUE(scratch.add_release_file(client_name(1), release_bytes(1)));
    ASSERT_EQ(scratch.publish({"--level", "1"}), "");
    const std::string wrong = test_util::read_file(scratch.folder() + "/" + patch_name(2, 1));
    ASSERT_FALSE(wrong.empty());
    check({"the patch from release 2 makes release 1's size",
           {2},
           [&](update_site &site, update_home &) {
               replace_site_file(site, patch_name(2, 3), wrong);
           },
           {update_site::get(patch_name(2, 3)), update_site::get(compressed_name(3))},
           {"The patch for file 'client_3' makes 10305688 bytes where the manifest lists "
            "10358936.",
            "Unable to use the patch for file 'client_3', fetching the compressed file "
            "instead."}});
}

TEST_F(DeltaUpdate, SignedReleasesAnnounceAndCheckTheirPatches)
{
    const delta_case cases[] = {
        {"the signed manifest's patch", {2}, nullptr, {update_site::get(patch_name(2, 3))}, {}},
        {"a patch that makes another file than the signed SHA-256",
         {1},
         [&](update_site &site, update_home &) {
             replace_site_file(
                 site, patch_name(1, 3),
                 test_util::read_file(folder_of(site.site_dir()) + "/" + patch_name(1, 2)));
         },
         {update_site::get(patch_name(1, 3)), update_site::get(compressed_name(3))},
         {"The patch for file 'client_3' makes another file than the manifest lists."}},
    };
    for (const delta_case &c : cases)
        check(c, true);
}

TEST_F(DeltaUpdate, KilledWhilePatchingTheOldFileOrTheNewNeverAMix)
{
    std::string published = published_site();
    ASSERT_FALSE(published.empty());
    // The patch comes slowly: the launcher is killed while it applies it.
    update_site site("location ^~ " + e2e::download_root + "/deltas/ { limit_rate 40k; }");
    update_home home;
    ASSERT_EQ(test_util::run({"cp", "-a", published + "/.", site.site_dir()}).status, 0);
    const std::string v2 = release_bytes(2), v3 = release_bytes(3);
    ASSERT_TRUE(home.install(client_name(2), v2));
    ASSERT_TRUE(home.write_local_manifest({record_of(client_name(2), v2)}));
    ASSERT_EQ(site.start(), "");
    {
        test_util::child_process launcher({MORVELLE_LAUNCHER_BINARY}, home.run_options());
        ASSERT_TRUE(test_util::wait_until(
            [&] {
                struct stat st;
                return stat(home.executable("download.tmp").c_str(), &st) == 0 && st.st_size > 0;
            },
            20))
            << home.log();
        kill(launcher.pid(), SIGKILL);
        EXPECT_EQ(launcher.wait(10), 128 + SIGKILL);
    }
    EXPECT_TRUE(test_util::read_file(home.executable(client_name(2))) == v2);
    EXPECT_FALSE(test_util::file_exists(home.executable(client_name(3))));
    std::vector<record> listed;
    std::string why;
    ASSERT_TRUE(e2e::parse_local_manifest(home.local_manifest(), &listed, &why)) << why;
    EXPECT_EQ(listed.size(), 1u);
    // The next run finishes the update.
    (void)home.run({}, home.run_options());
    EXPECT_TRUE(test_util::read_file(home.executable(client_name(3))) == v3) << home.log();
}

// What a cut link may have in flight: the buffers of the sockets on either side of the cut (the
// namespace's TCP buffers, limited to half this) and the link's own read.
constexpr long long in_flight_bound = 512 * 1024;

// A link that breaks while a patch or a compressed file comes down: each break is taken up where
// it stopped (Range, If-Range), the applier or the inflater simply receives the rest, and one run
// installs release 3. Every byte reaches the launcher once.
TEST_F(DeltaUpdate, ABrokenPatchOrCompressedFileGoesOnWhereItStopped)
{
    struct row {
        const char *what;
        std::vector<int> installed;
        std::string fetched;
        int cut_every; // bytes of answers on the link between cuts, three cuts
    };
    const row rows[] = {
        {"the patch", {2}, patch_name(2, 3), 32 * 1024},
        {"the compressed file", {}, compressed_name(3), 1 << 20},
    };
    std::string published = published_site();
    ASSERT_FALSE(published.empty());
    const std::string v3 = release_bytes(3);
    ASSERT_EQ(test_util::limit_tcp_buffers(in_flight_bound / 2), "");
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        update_site site("", 8080);
        update_home home;
        ASSERT_EQ(test_util::run({"cp", "-a", published + "/.", site.site_dir()}).status, 0);
        std::vector<record> listed;
        for (int release : r.installed) {
            ASSERT_TRUE(home.install(client_name(release), release_bytes(release)));
            listed.push_back(record_of(client_name(release), release_bytes(release)));
        }
        ASSERT_TRUE(home.write_local_manifest(listed));
        ASSERT_EQ(site.start(), "");
        test_util::scripted_server link(
            "forward", "", 80, 16,
            {"--upstream", "8080", "--cut-every", std::to_string(r.cut_every), "--cuts", "3"});
        ASSERT_EQ(link.port(), 80);

        test_util::run_result run = test_util::run({MORVELLE_LAUNCHER_BINARY}, home.run_options());
        EXPECT_TRUE(test_util::read_file(home.executable(client_name(3))) == v3) << home.log();
        EXPECT_NE(run.err.find("Invalid build flag: \"-l\""), std::string::npos) << home.log();
        std::vector<std::string> requests = {update_site::get(e2e::remote_manifest_name),
                                             update_site::get(r.fetched)};
        for (int cut = 0; cut < 3; cut++)
            requests.push_back(update_site::get(r.fetched, 206));
        EXPECT_EQ(site.requests(), requests) << home.log();
        // Each request for the rest names the ETag nginx gave.
        int conditional = 0;
        for (const std::string &line : test_util::lines_of(link.requests()))
            conditional += line.rfind("If-Range: \"", 0) == 0;
        EXPECT_EQ(conditional, 3) << link.requests();
        long long size =
            (long long)test_util::read_file(folder_of(site.site_dir()) + "/" + r.fetched).size();
        // Sent again: only what was in flight at the cuts, in the buffers of a link this
        // namespace keeps small.
        long long sent = site.body_bytes_sent(r.fetched);
        EXPECT_GE(sent, size);
        EXPECT_LE(sent, size + 3 * in_flight_bound);
        std::cout << "[ link ] " << r.what << ": " << size << " bytes; nginx sent " << sent
                  << ", the link passed " << link.sent_body_bytes() << " (with the manifest)\n";
    }
}

TEST_F(DeltaUpdate, ASiteWithoutDeltasGetsTodaysRequests)
{
    // Published with --deltas 0: the manifest and the whole file, as before.
    update_site site;
    update_home home;
    ASSERT_TRUE(site.add_release_file(client_name(1), release_bytes(1)));
    ASSERT_EQ(site.publish(), "");
    ASSERT_TRUE(site.add_release_file(client_name(2), release_bytes(2)));
    ASSERT_EQ(site.publish(), "");
    EXPECT_FALSE(test_util::file_exists(site.folder() + "/deltas"));
    ASSERT_TRUE(home.install(client_name(1), release_bytes(1)));
    ASSERT_TRUE(home.write_local_manifest({record_of(client_name(1), release_bytes(1))}));
    ASSERT_EQ(site.start(), "");
    (void)home.run({}, home.run_options());
    EXPECT_EQ(site.requests(),
              (std::vector<std::string>{update_site::get(e2e::remote_manifest_name),
                                        update_site::get(client_name(2))}));
    EXPECT_TRUE(test_util::read_file(home.executable(client_name(2))) == release_bytes(2));
}

} // namespace

// The filesystem updater against a real nginx on port 80 of a private network namespace (and the
// scripted server for answers cut short or framed oddly): files arrive through the temporary
// file, replace the old version in one rename, land in the local manifest, and are refused when
// they are not whole, not theirs to write, or would end up outside the download directory.
#include "updater/filesystem_updater.h"

#include "net/sha256_digest.h"
#include "tests/common/compressed_text.h"
#include "tests/common/forked_call.h"
#include "tests/common/log_capture.h"
#include "tests/common/manifest_header.h"
#include "tests/common/nginx_server.h"
#include "tests/common/private_network.h"
#include "tests/common/scripted_server.h"
#include "tests/common/site_url.h"
#include "tests/common/test_util.h"
#include "tests/common/release_files.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using test_util::file_exists;
using test_util::manifest_text;
using test_util::read_file;
using test_util::site_file;
using test_util::site_file_bytes;
using test_util::site_file_hash;
using test_util::write_file;

// Test host name, mapped to the loopback address by SetUp inside the private network namespace.
// FailedDownloadLeavesTheOldFileAndRecord compares each case's host with it to tell whether a
// request should have reached the server.
const char *host = "updates.filesystem-updater-test.example";
// Folder under the served site where every published file sits. site_url joins it with the host
// for the updater, and requests() keeps only access-log lines below it.
const char *root = "/downloads/pelter_v3";
// A std::string copy, so the folder can be joined with operator+ when building site paths and
// expected messages.
const std::string root_path = root;

using lines = std::vector<std::string>;

// Uses lstat, which does not follow a link: a symbolic link to a regular file gives false. The
// tests use this to show the updater put a real file in the link's place.
bool is_regular(const std::string &path)
{
    struct stat st;
    // Gives false when the path is missing, as well as for links, folders and FIFOs.
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Records kept alive for one update_files call, and the pointer_array that lists them.
struct record_list {
    // Owns the records. The array below holds only raw pointers into them, so both are kept
    // together for as long as update_files may read the array.
    std::vector<std::unique_ptr<manifest_record>> records;
    // Declared after records, so it is destroyed first. When the destructor body releases the
    // array, the records it points at are still alive.
    pointer_array array;

    // The records go into the array in the order the files are given. Tests rely on this to
    // predict the order of requests, messages and manifest entries.
    explicit record_list(const std::vector<site_file> &files)
    {
        pointer_array_init(&array);
        for (const auto &f : files) {
            // record_of builds the manifest record (name, size, hash) that the updater compares
            // with the local manifest and then downloads.
            records.push_back(test_util::record_of(f));
            (void)pointer_array_append(&array, records.back().get());
        }
    }
    // Releases only the array. The records are freed afterwards by their unique_ptrs.
    ~record_list() { pointer_array_release(&array); }
};

// One throw-away setting: the executables folder, the site that nginx serves, and what the
// updater's callbacks said, in order.
struct scene {
    // Must stay the first member. The members are initialised in declaration order, and every path
    // below is built from dir or from exe.
    test_util::temp_dir dir;
    // The destination directory the updater installs into. The constructor creates it. The www
    // folder is made only when publish writes its first file.
    std::string exe = dir / "executables";
    std::string www = dir / "www";
    // The local manifest lives inside the destination directory. The refusal test relies on this
    // to check that the updater will not overwrite its own files.
    std::string manifest = exe + "/update_manifest.lst";
    // The temporary download file also lives in the destination directory. After a finished run it
    // must be gone, and the run's folder listing must not show it.
    std::string temporary = exe + "/download.tmp";
    // Every text that message_callback passed, in arrival order. Tests compare the whole list, so
    // any extra or missing message fails them.
    lines messages;
    // Each progress callback as (bytes done, bytes expected for the whole run).
    std::vector<std::pair<double, double>> progress;
    // Each per-file progress callback as (bytes received, file total).
    std::vector<std::pair<int, int>> file_progress;
    // Optional hook called on every progress callback. Tests use it to look at the disk while a
    // download is under way.
    std::function<void(double done)> on_progress;
    // Destroyed first, before the folder it covers.
    std::unique_ptr<test_util::read_only_mount> read_only;

    // Creates only the executables folder, mode 0700. The temporary file and the manifest are left
    // for the updater or the test to make.
    scene() { EXPECT_EQ(mkdir(exe.c_str(), 0700), 0); }

    std::string in_exe(const std::string &name) const { return exe + "/" + name; }

    // Puts the file's bytes where the server will serve them, making any missing folders. A failed
    // ASSERT here returns only from publish, and the test then goes on.
    void publish(const site_file &f) const
    {
        ASSERT_TRUE(test_util::write_file_making_folders(www + root_path + "/" + f.name,
                                                         site_file_bytes(f)));
    }
    // Writes the file straight into the destination directory, as if an earlier run had installed
    // it.
    void install(const site_file &f) const
    {
        ASSERT_TRUE(test_util::write_file_making_folders(in_exe(f.name), site_file_bytes(f)));
    }
    // The file list's order is the manifest's order. Tests later compare the saved manifest
    // against an order they expect.
    void write_manifest(const std::vector<site_file> &files) const
    {
        ASSERT_TRUE(write_file(manifest, manifest_text(files)));
    }

    // The owner's part of a run: callbacks, then destination, temporary file and manifest. The
    // manifest load's result (0 when there is none yet).
    int set_up(filesystem_updater &u, int verbose = 1)
    {
        // The callbacks are hooked before the manifest is loaded, so the "Loaded N entries"
        // message sent by load_manifest is recorded when verbose is on.
        hook(u, verbose);
        // Both setters return 1 on success. The set-up test covers the cases where they return 0.
        EXPECT_EQ(u.set_destination_directory(exe.c_str()), 1);
        EXPECT_EQ(u.set_temporary_file(temporary.c_str()), 1);
        // Gives 0 when no manifest file exists yet, 1 for a manifest that loaded, and 0 for a
        // damaged one, as LoadManifestDropsRecordsOfMissingFiles checks.
        return u.load_manifest(manifest.c_str());
    }
    void hook(filesystem_updater &u, int verbose)
    {
        // The updater passes this pointer back as the first argument of each callback. The lambdas
        // below capture nothing and recover the scene through it. The scene is declared before the
        // updater in every test, so it outlives the updater.
        u.user = this;
        // At 0 the updater sends fewer messages. The tests that want only failure messages pass 0.
        u.verbose = verbose;
        // Retries wait on a stepped clock of their own: none here waits for real.
        u.retry_sleep = [](int) {};
        // Captureless lambdas, so they convert to the plain function pointers the callback fields
        // can hold.
        u.message_callback = [](void *self, const char *text) {
            static_cast<scene *>(self)->messages.push_back(text);
        };
        // Records the pair first, so a hook that inspects s->progress already sees the current
        // call.
        u.progress_callback = [](void *self, double done, double expected) {
            auto *s = static_cast<scene *>(self);
            s->progress.emplace_back(done, expected);
            if (s->on_progress)
                s->on_progress(done);
        };
        // The last recorded pair is checked to reach (file size, file size) when a file completes.
        u.file_progress_callback = [](void *self, int received, int total) {
            static_cast<scene *>(self)->file_progress.emplace_back(received, total);
        };
    }
};

// The files nginx was asked for below the root path, as "/<name> <status>".
lines requests(const test_util::nginx_server &nginx, size_t expected)
{
    // nginx writes a request's line once it has sent the answer: give it a moment.
    test_util::wait_until(
        [&] { return test_util::lines_of(nginx.access_log()).size() >= expected; }, 5);
    // The count passed as expected is for all access-log lines, including those outside the root.
    // The redirect test waits for 4 lines and keeps only 2. If the wait runs out, the comparison
    // made by the caller is what fails.
    return test_util::requests_below(nginx.access_log(), root_path);
}

// Builds the updater's running-total message. %10.0f pads each number to ten characters without
// decimals, so received(70000, 73000) gives "Received      70000 /      73000 bytes.".
std::string received(double attempted, double expected)
{
    // 80 bytes cover the fixed text plus two ten-character numbers. snprintf cuts anything longer.
    char text[80];
    snprintf(text, sizeof text, "Received %10.0f / %10.0f bytes.", attempted, expected);
    return text;
}

std::string starting(const std::string &name)
{
    // The path in the message is the one requested from the server: the root folder followed by
    // the file's name.
    return "Starting download of file '" + root_path + "/" + name + "'.";
}

// Each test gets its own network namespace, so nginx or the scripted server can bind port 80, and
// an unreachable server means that nothing listens there.
class FilesystemUpdater : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty string means success. Otherwise the string carries the reason, which ASSERT_EQ
        // prints.
        ASSERT_EQ(test_util::enter_private_network(), "");
        // Must run after entering the namespace, so the host name resolves to this namespace's
        // loopback only.
        ASSERT_EQ(test_util::map_names_to_loopback({host}), "");
        // Without this, writing to a connection the server has already closed (the cut-short
        // cases) would end the test process with SIGPIPE instead of giving an error the updater
        // can handle.
        signal(SIGPIPE, SIG_IGN);
    }
};

// ---- files put in place -------------------------------------------------------------------------

TEST_F(FilesystemUpdater, InstallsNewFilesWithTheirFoldersAndRecordsThem)
{
    // Fresh folders for this test only. temp_dir removes them when the scene is destroyed.
    scene s;
    // The second name has folders that do not exist yet in the destination, so the updater has to
    // create them.
    site_file client{"pelter-1.1", 70000}, map{"data/maps/world.pak", 3000};
    s.publish(client);
    s.publish(map);
    test_util::nginx_server nginx(s.www);
    ASSERT_EQ(nginx.start(), "");

    filesystem_updater u;
    // verbose defaults to 1 in set_up, so the message list checked below includes the progress and
    // save messages.
    EXPECT_EQ(s.set_up(u), 0); // no manifest yet: the final save makes one
    record_list list({client, map});
    // Both files download. The manifest is saved once at the end, with the message checked below.
    EXPECT_EQ(u.update_files(test_util::site_url(host, root), &list.array), UPDATE_DONE);

    EXPECT_EQ(read_file(s.in_exe(client.name)), site_file_bytes(client));
    EXPECT_EQ(read_file(s.in_exe(map.name)), site_file_bytes(map));
    // Folders the updater creates are mode 0700. file_mode is compared with the permission bits
    // only.
    EXPECT_EQ(test_util::file_mode(s.in_exe("data")), 0700);
    EXPECT_EQ(test_util::file_mode(s.in_exe("data/maps")), 0700);
    // A name new to the manifest goes to its head.
    EXPECT_EQ(read_file(s.manifest), manifest_text({map, client}));
    // Only the top level is listed. The temporary file is absent, so it was renamed away or
    // removed.
    EXPECT_EQ(test_util::names_in(s.exe),
              (std::set<std::string>{"data", "pelter-1.1", "update_manifest.lst"}));
    // The received totals are cumulative over the run: 70000 of 73000 after the first file, then
    // 73000 of 73000.
    EXPECT_EQ(s.messages,
              (lines{"Updating file 'pelter-1.1'.", starting(client.name), received(70000, 73000),
                     "Updating file 'data/maps/world.pak'.", starting(map.name),
                     received(73000, 73000), "Saving file manifest due to completion."}));
    // Requests follow the list's order, one per file, each answered with 200.
    EXPECT_EQ(requests(nginx, 2), (lines{"/pelter-1.1 200", "/data/maps/world.pak 200"}));
    const filesystem_update_counts &c = u.counts();
    EXPECT_EQ(c.files_to_update, 2);
    EXPECT_EQ(c.files_updated, 2);
    EXPECT_EQ(c.download_failures + c.other_failures, 0);
    // bytes_expected is the sum of the listed sizes, 70000 + 3000. Here all three byte counts
    // agree because every file arrived whole.
    EXPECT_EQ(c.bytes_expected, 73000);
    EXPECT_EQ(c.bytes_attempted, 73000);
    EXPECT_EQ(c.bytes_updated, 73000);
    // The in-memory manifest holds the new record with the hash of the bytes published.
    ASSERT_NE(u.manifest().find_record("pelter-1.1"), nullptr);
    EXPECT_EQ(u.manifest().find_record("pelter-1.1")->hash, site_file_hash(client));
}

// With no manifest path set, update_files still installs the file but has nowhere to save a
// record.
TEST_F(FilesystemUpdater, WithoutManifestPathInstallsAndSavesNothing)
{
    scene s;
    site_file client{"pelter-1.1", 5000};
    s.publish(client);
    test_util::nginx_server nginx(s.www);
    ASSERT_EQ(nginx.start(), "");
    filesystem_updater u;
    // verbose 0 and no load_manifest call: the updater has no manifest path at all.
    s.hook(u, 0);
    ASSERT_EQ(u.set_destination_directory(s.exe.c_str()), 1);
    ASSERT_EQ(u.set_temporary_file(s.temporary.c_str()), 1);
    record_list list({client});
    // UPDATE_DONE even without a manifest path. Only run_update reports UPDATE_NO_MANIFEST_PATH,
    // as the set-up test shows.
    EXPECT_EQ(u.update_files(test_util::site_url(host, root), &list.array), UPDATE_DONE);
    EXPECT_EQ(u.counts().files_updated, 1);
    EXPECT_EQ(read_file(s.in_exe(client.name)), site_file_bytes(client));
    EXPECT_EQ(test_util::names_in(s.exe), std::set<std::string>{"pelter-1.1"});
    // No manifest was written anywhere under the scene's folder, not just in executables.
    EXPECT_EQ(test_util::names_in(s.dir.path()), (std::set<std::string>{"executables", "www"}));
    // With verbose 0 and no save, this successful run sends no message at all.
    EXPECT_EQ(s.messages, lines{});
}

TEST_F(FilesystemUpdater, ReplacesAnInstalledFileInOneStep)
{
    scene s;
    // old and fresh share a name but differ in size and in tag, so their bytes differ and a mix of
    // the two would show.
    site_file older{"pelter-1.0", 1000}, old{"pelter-1.1", 200000, 'a'},
        fresh{"pelter-1.1", 260000, 'b'};
    s.install(older);
    s.install(old);
    s.write_manifest({older, old});
    // A second name for the old file and an open descriptor on it: both must keep seeing the
    // whole old version, untouched, after the new one took its name.
    std::string held = s.dir / "held";
    // A hard link shares the inode. If the updater rewrote the installed file in place, held would
    // show the new bytes.
    ASSERT_EQ(link(s.in_exe(old.name).c_str(), held.c_str()), 0);
    // An open descriptor keeps the old inode readable even after its name is given to another
    // file.
    int descriptor = open(s.in_exe(old.name).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    struct stat before;
    ASSERT_EQ(fstat(descriptor, &before), 0);
    s.publish(fresh);
    test_util::nginx_server nginx(s.www);
    ASSERT_EQ(nginx.start(), "");

    // While the new version arrives, the installed one stays whole.
    int checks = 0, unchanged = 0;
    // Looks only strictly inside the download (0 < done < 260000), where the new bytes are partly
    // there. Each look compares the installed file with the old bytes.
    s.on_progress = [&](double done) {
        if (done <= 0 || done >= fresh.size)
            return;
        checks++;
        unchanged += read_file(s.in_exe(old.name)) == site_file_bytes(old);
    };
    filesystem_updater u;
    EXPECT_EQ(s.set_up(u, 0), 1);
    record_list list({fresh});
    EXPECT_EQ(u.update_files(test_util::site_url(host, root), &list.array), UPDATE_DONE);

    // More than three looks, so the old file was seen whole several times while the new one was
    // arriving.
    EXPECT_GT(checks, 3);
    EXPECT_EQ(unchanged, checks);
    EXPECT_EQ(read_file(s.in_exe(fresh.name)), site_file_bytes(fresh));
    EXPECT_EQ(read_file(held), site_file_bytes(old));
    std::string through_descriptor(size_t(old.size) + 1, '\0');
    // Asks for one byte more than the old size. Getting exactly old.size back shows the old inode
    // did not grow with new bytes.
    EXPECT_EQ(pread(descriptor, &through_descriptor[0], through_descriptor.size(), 0), old.size);
    through_descriptor.resize(size_t(old.size));
    EXPECT_EQ(through_descriptor, site_file_bytes(old));
    close(descriptor);
    struct stat after;
    ASSERT_EQ(stat(s.in_exe(fresh.name).c_str(), &after), 0);
    // A different inode under the name means a new file was renamed over the old one, not written
    // into it.
    EXPECT_NE(after.st_ino, before.st_ino);
    // A name the manifest knows keeps its place.
    EXPECT_EQ(read_file(s.manifest), manifest_text({older, fresh}));
    // The temporary file is gone after the rename.
    EXPECT_FALSE(file_exists(s.temporary));
    EXPECT_EQ(s.messages, lines{});
}

// ---- downloads that fail --------------------------------------------------------------------

struct failed_download {
    // Label shown by SCOPED_TRACE when a case fails.
    const char *name;
    const char *server; // "nginx", or the scripted server's case
    // With -1 nothing is published, so nginx answers 404. Otherwise the served bytes can be longer
    // or shorter than the 20000 listed.
    int served_size;    // bytes the server holds for the file; -1: none
    // Host put in the URL. An unresolvable one tests the path where no connection is made.
    const char *host;
    lines messages;
    // Only the first "{tmp}" in a line is replaced, which is all any case needs.
    lines log; // the debug log; "{tmp}" stands for the temporary file
};

// Log lines that several cases expect, kept once here. The cut-short case repeats them for each
// try.
const char *fetch_failed = "Error in tavi_http_downloader::download(), http data fetch failed.";
const char *retry = "Warning in tavi_http_downloader::download(), trying again from byte 0.";
const char *ended_inside = "Warning in tavi_http_data_processor_oline::end_of_input(), "
                           "connection ended inside a message.";
const char *closed_early = "Error in tavi_http_downloader::download(), connection closed before "
                           "the response was complete.";

TEST_F(FilesystemUpdater, FailedDownloadLeavesTheOldFileAndRecord)
{
    // Every case ends with this message: a failed file is reported once, whatever went wrong
    // underneath.
    const char *failed = "Unable to update file 'pelter-1.1' - download failed.";
    const failed_download cases[] = {
        {"not_found",
         "nginx",
         -1,
         host,
         {failed},
         {"Warning in tavi_http_downloader::callback_message_received(), download failed for "
          "file '{tmp}'.  Aborting download.",
          fetch_failed}},
        // Every answer breaks at the same byte and brings no validator: the file is asked for
        // again from its start, at once, then five times after waits, and given up.
        {"cut_short", "close_mid_body", 20000, host, {failed}, {ended_inside, closed_early, retry,
                                                                ended_inside, closed_early, retry,
                                                                ended_inside, closed_early, retry,
                                                                ended_inside, closed_early, retry,
                                                                ended_inside, closed_early, retry,
                                                                ended_inside, closed_early, retry,
                                                                ended_inside, closed_early}},
        // A length other than the listed size is refused before the file is opened, and a body
        // without a length as soon as it passes that size.
        {"more_bytes",
         "nginx",
         20007,
         host,
         {failed},
         {"Error in tavi_http_downloader::callback_message_received(), the answer announces "
          "20007 bytes where 20000 were expected.  Aborting download.",
          fetch_failed}},
        {"fewer_bytes",
         "nginx",
         19000,
         host,
         {failed},
         {"Error in tavi_http_downloader::callback_message_received(), the answer announces "
          "19000 bytes where 20000 were expected.  Aborting download.",
          fetch_failed}},
        {"more_bytes_until_close",
         "no_length",
         20007,
         host,
         {failed},
         {"Error in tavi_http_downloader::callback_content_data_received(), body longer than the "
          "20000 bytes expected.  Aborting download.",
          fetch_failed}},
        {"fewer_bytes_until_close",
         "no_length",
         19000,
         host,
         {"File 'pelter-1.1' arrived with 19000 bytes where the manifest lists 20000.", failed},
         {}},
        {"unresolvable_host",
         "nginx",
         20000,
         "no-such-host.invalid",
         {failed},
         {"Error in filesystem_updater::download_file(), unable to resolve the server's host "
          "name."}},
    };
    // The installed file and the listed one have the same name but differ in size and tag, so the
    // checks below can tell which bytes are on disk.
    site_file old{"pelter-1.1", 15000, 'a'}, fresh{"pelter-1.1", 20000, 'b'};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scene s;
        s.install(old);
        s.write_manifest({old});
        std::string manifest_before = read_file(s.manifest);
        // Same name and tag as fresh. Only the size varies by case, so the first 20000 bytes match
        // what was listed.
        site_file served{fresh.name, c.served_size, 'b'};
        std::unique_ptr<test_util::nginx_server> nginx;
        std::unique_ptr<test_util::scripted_server> scripted;
        // nginx serves the file from the published folder. The other cases give their case name to
        // the scripted server, which answers from the bytes directly.
        if (std::string(c.server) == "nginx") {
            if (c.served_size >= 0)
                s.publish(served);
            nginx = std::make_unique<test_util::nginx_server>(s.www);
            ASSERT_EQ(nginx->start(), "");
        } else {
            scripted = std::make_unique<test_util::scripted_server>(c.server,
                                                                    site_file_bytes(served), 80, 7);
            // The scripted server must have bound port 80, the port the URL implies.
            ASSERT_EQ(scripted->port(), 80);
        }

        // Captures the debug log for this run only. log.lines() is compared with the case's list
        // after the run.
        test_util::log_capture log;
        filesystem_updater u;
        EXPECT_EQ(s.set_up(u, 0), 1);
        record_list list({fresh});
        // A failed file does not change update_files' result. It is counted in download_failures,
        // and the run still ends with UPDATE_DONE.
        EXPECT_EQ(u.update_files(test_util::site_url(c.host, root), &list.array), UPDATE_DONE);

        EXPECT_EQ(s.messages, c.messages);
        lines expected_log;
        // Each line is copied by value so the placeholder can be replaced without touching the
        // case table.
        for (std::string line : c.log) {
            size_t at = line.find("{tmp}");
            if (at != std::string::npos)
                line.replace(at, 5, s.temporary);
            expected_log.push_back(line);
        }
        EXPECT_EQ(log.lines(), expected_log);
        // The installed old version, the manifest file and the folder listing are all as before:
        // nothing from the failed download was kept.
        EXPECT_EQ(read_file(s.in_exe(old.name)), site_file_bytes(old));
        EXPECT_EQ(read_file(s.manifest), manifest_before);
        EXPECT_FALSE(file_exists(s.temporary));
        EXPECT_EQ(test_util::names_in(s.exe),
                  (std::set<std::string>{"pelter-1.1", "update_manifest.lst"}));
        EXPECT_EQ(u.counts().download_failures, 1);
        EXPECT_EQ(u.counts().other_failures, 0);
        EXPECT_EQ(u.counts().files_updated, 0);
        // The listed 20000 counts as attempted even when no byte arrived, as in the
        // unresolvable-host case.
        EXPECT_EQ(u.counts().bytes_attempted, 20000);
        // The one request went to the file's path on the update host, or nowhere at all.
        bool resolvable = std::string(c.host) == host;
        if (nginx) {
            // The 404 case still records one request. Every other nginx case got a 200 and was
            // refused by the updater afterwards.
            EXPECT_EQ(requests(*nginx, resolvable ? 1 : 0),
                      resolvable ? lines{c.served_size < 0 ? "/pelter-1.1 404" : "/pelter-1.1 200"}
                                 : lines{});
        } else {
            // rfind(text, 0) == 0 is a starts-with test: the first recorded request begins with
            // the GET line for the file's path and the Host header.
            EXPECT_EQ(scripted->requests().rfind(std::string("GET ") + root +
                                                     "/pelter-1.1 HTTP/1.1"
                                                     "\r\nHost: " +
                                                     host + "\r\n",
                                                 0),
                      0u);
        }
        // The in-memory record still carries the old file's hash, so the next run will try again.
        ASSERT_NE(u.manifest().find_record("pelter-1.1"), nullptr);
        EXPECT_EQ(u.manifest().find_record("pelter-1.1")->hash, site_file_hash(old));
    }
}

// ---- names and places it must not write -----------------------------------------------------

TEST_F(FilesystemUpdater, RefusesTheLauncherOwnNamesAndUnsafeNames)
{
    scene s;
    site_file kept{"pelter-1.0", 1000}, client{"pelter-1.1", 4000};
    s.install(kept);
    s.write_manifest({kept});
    // A file in the destination directory that is none of the updater's own, but must survive,
    // since "lock.tmp" is among the refused names.
    ASSERT_TRUE(write_file(s.in_exe("lock.tmp"), "held by the window"));
    struct refusal {
        const char *name;
        const char *why;
    } refused[] = {
        {"update_manifest.lst", "the launcher keeps a file of its own by that name."},
        {"update_manifest.lst.tmp", "the launcher keeps a file of its own by that name."},
        {"lock.tmp", "the launcher keeps a file of its own by that name."},
        {"download.tmp", "the launcher keeps a file of its own by that name."},
        {"./lock.tmp", "the launcher keeps a file of its own by that name."},
        {"/download.tmp", "the launcher keeps a file of its own by that name."},
        {"lock.tmp/inner", "the launcher keeps a file of its own by that name."},
        {"..", "unsafe file name."},
        {"../escape", "unsafe file name."},
        {"data/../../escape", "unsafe file name."},
    };
    std::vector<site_file> files;
    lines expected;
    for (const auto &r : refused) {
        // Each refused name is listed with 3000 bytes, so the byte counts at the end show that
        // they were counted as expected but never attempted.
        files.push_back({r.name, 3000, 'x'});
        // On the server too, so that a request for it would be answered.
        if (std::string(r.name).find('/') == std::string::npos && std::string(r.name) != "..")
            s.publish(files.back());
        // The messages come in list order, each with the reason shown for its name.
        expected.push_back(std::string("Unable to update file '") + r.name + "' - " + r.why);
    }
    // Listed after all the refusals, so its success shows that refusals do not stop the run.
    files.push_back(client); // the run goes on after refusals
    s.publish(client);
    test_util::nginx_server nginx(s.www);
    ASSERT_EQ(nginx.start(), "");

    filesystem_updater u;
    EXPECT_EQ(s.set_up(u, 0), 1);
    record_list list(files);
    EXPECT_EQ(u.update_files(test_util::site_url(host, root), &list.array), UPDATE_DONE);

    EXPECT_EQ(s.messages, expected);
    // Only the good file was requested. Names are refused before any request is made.
    EXPECT_EQ(requests(nginx, 1), lines{"/pelter-1.1 200"});
    EXPECT_EQ(read_file(s.in_exe("lock.tmp")), "held by the window");
    // client is new and goes to the head. kept stays. No refused name gets a record.
    EXPECT_EQ(read_file(s.manifest), manifest_text({client, kept}));
    EXPECT_EQ(
        test_util::names_in(s.exe),
        (std::set<std::string>{"lock.tmp", "pelter-1.0", "pelter-1.1", "update_manifest.lst"}));
    // "../escape" and "data/../../escape" left nothing beside the executables folder either.
    EXPECT_EQ(test_util::names_in(s.dir.path()), (std::set<std::string>{"executables", "www"}));
    // The ten refusals count as other failures, none as download failures.
    EXPECT_EQ(u.counts().other_failures, 10);
    EXPECT_EQ(u.counts().download_failures, 0);
    EXPECT_EQ(u.counts().files_updated, 1);
    // bytes_expected covers every listed file (10 × 3000 + 4000 = 34000), while bytes_attempted
    // covers only the one downloaded.
    EXPECT_EQ(u.counts().bytes_expected, 10 * 3000 + 4000);
    EXPECT_EQ(u.counts().bytes_attempted, 4000);
}

TEST_F(FilesystemUpdater, NeverWritesThroughLinksLeadingOutside)
{
    scene s;
    std::string outside = s.dir / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    ASSERT_TRUE(write_file(outside + "/keep", "someone else's file"));
    // "out" is a link to a folder outside the destination, so any name below it would be written
    // outside.
    ASSERT_EQ(symlink(outside.c_str(), s.in_exe("out").c_str()), 0);
    // "linked" is a link by a file's own name, pointing at a file outside.
    ASSERT_EQ(symlink((outside + "/keep").c_str(), s.in_exe("linked").c_str()), 0);
    site_file in_link{"out/pelter.bin", 2000}, below_link{"out/new/pelter.bin", 2000},
        over_link{"linked", 3000}, client{"pelter-1.1", 4000};
    // Under www these names are plain folders and files, so nginx would answer requests for any of
    // them.
    for (const auto &f : {in_link, below_link, over_link, client})
        s.publish(f);
    test_util::nginx_server nginx(s.www);
    ASSERT_EQ(nginx.start(), "");

    filesystem_updater u;
    // No manifest exists yet, so the load gives 0 and the final save creates one.
    EXPECT_EQ(s.set_up(u, 0), 0);
    record_list list({in_link, below_link, over_link, client});
    EXPECT_EQ(u.update_files(test_util::site_url(host, root), &list.array), UPDATE_DONE);

    // Both names below the folder link are refused, including the one whose "new" folder would
    // have had to be created behind the link.
    EXPECT_EQ(s.messages,
              (lines{"Unable to update file 'out/pelter.bin' - its folder leads outside the "
                     "download directory.",
                     "Unable to update file 'out/new/pelter.bin' - its folder leads outside the "
                     "download directory."}));
    // Nothing was created in the outside folder, and its file kept its bytes.
    EXPECT_EQ(test_util::names_in(outside), std::set<std::string>{"keep"});
    EXPECT_EQ(read_file(outside + "/keep"), "someone else's file");
    // A link by the file's own name is replaced, not written through.
    EXPECT_TRUE(is_regular(s.in_exe("linked")));
    EXPECT_EQ(read_file(s.in_exe("linked")), site_file_bytes(over_link));
    // The two refused names were never requested. The link's own name was downloaded and
    // installed.
    EXPECT_EQ(requests(nginx, 2), (lines{"/linked 200", "/pelter-1.1 200"}));
    // Both new names went to the head in turn, so the later one, client, comes first.
    EXPECT_EQ(read_file(s.manifest), manifest_text({client, over_link}));
    // The two folder-link refusals are the only failures. over_link and client both count as
    // updated.
    EXPECT_EQ(u.counts().other_failures, 2);
    EXPECT_EQ(u.counts().files_updated, 2);
}

TEST_F(FilesystemUpdater, WithdrawnFilesLeaveTheFolderAndTheManifestAndNothingElse)
{
    const site_file kept{"pelter-1.0", 1000}, withdrawn{"pelter-1.1", 1100},
        nested{"sub/pelter-1.2", 1200};
    struct {
        const char *name;
        int result;
        // Compared as the only message when set, or as an empty list.
        std::string message; // "" for none
        // True only where the case expects the name itself, even when it is a link, to disappear.
        bool removed;        // the file by that name is gone
    } cases[] = {
        {"pelter-1.1", 1, "Removed file 'pelter-1.1', withdrawn by the game's publisher.", true},
        {"sub/pelter-1.2", 1, "Removed file 'sub/pelter-1.2', withdrawn by the game's publisher.",
         true},
        {"never-installed", 0, "", false},
        {"link", 1, "Removed file 'link', withdrawn by the game's publisher.", true},
        {"out/keep", -1,
         "Withdrawal of 'out/keep' ignored - its folder leads outside the download directory.",
         false},
        {"sub", -1, "Withdrawal of 'sub' ignored - it is a folder.", false},
        {"../outside/keep", -1,
         "Withdrawal of '../outside/keep' ignored - not a name the launcher downloads.", false},
        {"update_manifest.lst", -1,
         "Withdrawal of 'update_manifest.lst' ignored - not a name the launcher downloads.", false},
    };
    // Each case starts from a fresh scene, so one withdrawal cannot affect the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scene s;
        std::string outside = s.dir / "outside";
        ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
        ASSERT_TRUE(write_file(outside + "/keep", "someone else's file"));
        // Same layout as the link test: a folder link and a file link, both leading outside.
        ASSERT_EQ(symlink(outside.c_str(), s.in_exe("out").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/keep").c_str(), s.in_exe("link").c_str()), 0);
        for (const site_file &f : {kept, withdrawn, nested})
            s.install(f);
        // The order matters only for the manifest_text compare after a removal.
        s.write_manifest({withdrawn, nested, kept});
        const std::string manifest_before = read_file(s.manifest);

        filesystem_updater u;
        // The manifest exists here, so the load gives 1.
        EXPECT_EQ(s.set_up(u, 0), 1);
        EXPECT_EQ(u.withdraw_file(c.name), c.result);
        EXPECT_EQ(s.messages, c.message.empty() ? lines{} : lines{c.message});
        // A link counts as still present even when file_exists would not see it. The name must
        // remain only for refused cases: never-installed had nothing, and the removed names are
        // gone.
        EXPECT_EQ(test_util::file_exists(s.in_exe(c.name)) ||
                      !test_util::link_target(s.in_exe(c.name)).empty(),
                  !c.removed && c.result != 0);
        // What lies outside, and the other files, stay.
        EXPECT_EQ(read_file(outside + "/keep"), "someone else's file");
        EXPECT_EQ(read_file(s.in_exe(kept.name)), site_file_bytes(kept));
        // The manifest loses the record of a removed file, and is saved at once.
        std::vector<site_file> left;
        for (const site_file &f : {withdrawn, nested, kept})
            if (!(c.removed && f.name == c.name))
                left.push_back(f);
        // Read from disk right after withdraw_file, so the manifest was saved within that call.
        EXPECT_EQ(read_file(s.manifest), left.size() == 3 ? manifest_before : manifest_text(left));
    }
}

TEST_F(FilesystemUpdater, OldVersionThatCannotBeReplacedStays)
{
    struct in_the_way {
        const char *name;
        std::string file;
        // Puts something in the updater's way before the run starts.
        std::function<void(scene &)> block;
        // Checks, after the run, that whatever was in the way is as it was.
        std::function<void(scene &)> check;
        const char *message;
    } cases[] = {
        {"directory_by_the_name", "pelter-1.1",
         [](scene &s) {
             // A folder by the file's name, with a file inside, which the updater cannot remove to
             // make room.
             ASSERT_EQ(mkdir(s.in_exe("pelter-1.1").c_str(), 0700), 0);
             ASSERT_TRUE(write_file(s.in_exe("pelter-1.1/inside"), "inside"));
         },
         [](scene &s) { EXPECT_EQ(read_file(s.in_exe("pelter-1.1/inside")), "inside"); },
         "Unable to update file 'pelter-1.1' - cannot remove old version."},
        {"read_only_folder", "tools/pelter-1.1",
         [](scene &s) {
             ASSERT_TRUE(
                 test_util::write_file_making_folders(s.in_exe("tools/pelter-1.1"), "old version"));
             // A read-only mount over the folder that holds the old version. Writing the new
             // version there fails while reading still works.
             s.read_only = std::make_unique<test_util::read_only_mount>(s.in_exe("tools"));
             ASSERT_EQ(s.read_only->error(), "");
         },
         [](scene &s) { EXPECT_EQ(read_file(s.in_exe("tools/pelter-1.1")), "old version"); },
         "Unable to update file 'tools/pelter-1.1' - cannot write new version."},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        scene s;
        site_file fresh{c.file, 6000};
        s.publish(fresh);
        // An empty manifest exists, so set_up gives 1, and after the failure it must stay empty.
        s.write_manifest({});
        c.block(s);
        test_util::nginx_server nginx(s.www);
        ASSERT_EQ(nginx.start(), "");
        filesystem_updater u;
        EXPECT_EQ(s.set_up(u, 0), 1);
        record_list list({fresh});
        EXPECT_EQ(u.update_files(test_util::site_url(host, root), &list.array), UPDATE_DONE);
        EXPECT_EQ(s.messages, lines{c.message});
        // The file was downloaded before the failure: these failures happen at the replace step,
        // after a 200.
        EXPECT_EQ(requests(nginx, 1), lines{"/" + c.file + " 200"});
        c.check(s);
        // The temporary file holding the downloaded bytes is removed even though it could not be
        // put in place.
        EXPECT_FALSE(file_exists(s.temporary));
        EXPECT_EQ(read_file(s.manifest), manifest_text({}));
        // A failed replace counts as an other failure, not a download failure.
        EXPECT_EQ(u.counts().other_failures, 1);
        EXPECT_EQ(u.counts().download_failures, 0);
        EXPECT_EQ(u.counts().files_updated, 0);
    }
}

// ---- set-up ---------------------------------------------------------------------------------

TEST_F(FilesystemUpdater, SetUpChecksGiveTheirStatus)
{
    struct set_up_case {
        const char *name;
        std::function<void(scene &, filesystem_updater &)> set_up;
        // Picks run_update with a missing list name, or update_files with the one published file.
        bool run_update;
        filesystem_update_status status;
        lines messages;
        lines requests;
    } cases[] = {
        {"no_temporary_file",
         [](scene &s, filesystem_updater &u) {
             // The destination is set but the temporary file is not.
             ASSERT_EQ(u.set_destination_directory(s.exe.c_str()), 1);
         },
         false,
         UPDATE_NO_TEMPORARY_FILE,
         {"No temporary download filename set."},
         {}},
        {"temporary_file_under_a_file",
         [](scene &s, filesystem_updater &u) {
             ASSERT_TRUE(write_file(s.dir / "plain", "a file, not a folder"));
             ASSERT_EQ(u.set_destination_directory(s.exe.c_str()), 1);
             // A regular file in place of a folder makes set_temporary_file return 0. A later
             // update_files reports UPDATE_NOT_WRITABLE.
             ASSERT_EQ(u.set_temporary_file((s.dir / "plain/download.tmp").c_str()), 0);
         },
         false,
         UPDATE_NOT_WRITABLE,
         {"Temporary file unwriteable."},
         {}},
        {"no_destination",
         [](scene &s, filesystem_updater &u) {
             // "spare" does not exist. set_temporary_file creates missing folders, as the
             // temporary-file test shows, so this returns 1.
             ASSERT_EQ(u.set_temporary_file((s.dir / "spare/download.tmp").c_str()), 1);
         },
         false,
         UPDATE_NO_DESTINATION,
         {"No destination path set to store downloaded files."},
         {}},
        {"read_only_destination",
         [](scene &s, filesystem_updater &u) {
             // The read-only mount over the destination makes set_destination_directory return 0.
             s.read_only = std::make_unique<test_util::read_only_mount>(s.exe);
             ASSERT_EQ(s.read_only->error(), "");
             ASSERT_EQ(u.set_temporary_file((s.dir / "spare/download.tmp").c_str()), 1);
             ASSERT_EQ(u.set_destination_directory(s.exe.c_str()), 0);
         },
         false,
         UPDATE_NOT_WRITABLE,
         {"Download base path appears to be unwriteable."},
         {}},
        {"run_without_manifest_path",
         [](scene &s, filesystem_updater &u) {
             ASSERT_EQ(u.set_destination_directory(s.exe.c_str()), 1);
             ASSERT_EQ(u.set_temporary_file(s.temporary.c_str()), 1);
         },
         true,
         UPDATE_NO_MANIFEST_PATH,
         {"No manifest filename set."},
         {}},
        {"run_without_remote_list",
         [](scene &s, filesystem_updater &u) { EXPECT_EQ(s.set_up(u, 0), 0); },
         true,
         UPDATE_FETCH_FAILED,
         {"Error fetching update file 'missing.txt.gz' from remote server, aborting update."},
         {"/missing.txt.gz 404"}},
    };
    site_file client{"pelter-1.1", 4000};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        scene s;
        s.publish(client);
        test_util::nginx_server nginx(s.www);
        ASSERT_EQ(nginx.start(), "");
        test_util::log_capture log;
        filesystem_updater u;
        // Callbacks hooked first in every case, so messages from the setters themselves are
        // recorded too.
        s.hook(u, 0);
        c.set_up(s, u);
        record_list list({client});
        filesystem_update_status status =
            c.run_update ? u.run_update(test_util::site_url(host, root), "missing.txt.gz")
                         : u.update_files(test_util::site_url(host, root), &list.array);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(s.messages, c.messages);
        // Waits for as many log lines as the case expects. Most cases expect none, as they stop
        // before any network use.
        EXPECT_EQ(requests(nginx, c.requests.size()), c.requests);
        EXPECT_FALSE(file_exists(s.in_exe(client.name)));
        // In every case the run stops before any file is counted.
        EXPECT_EQ(u.counts().files_to_update, 0);
        EXPECT_EQ(u.counts().bytes_expected, 0);
    }
}

// ---- a part kept for the next run ------------------------------------------------------------

TEST_F(FilesystemUpdater, PartOfABrokenRunIsContinuedByTheNextWhenItsRecordStillFits)
{
    struct part_case {
        const char *name;
        // Done to the scene between the runs.
        std::function<void(const scene &s, site_file *listed)> between;
        // Read from the second request's headers. An empty string means the header was not sent.
        const char *range; // the second run's Range value, "" for none
        // For a resumed download this is the rest of the file: 65536 - 16384 = 49152 bytes.
        int sent_second;   // body bytes the second run's server sent
    } cases[] = {
        {"same_record", [](const scene &, site_file *) {}, "bytes=16384-", 65536 - 16384},
        {"manifest_lists_another_file", [](const scene &, site_file *f) { f->tag = 'c'; }, "",
         65536},
        {"part_longer_than_listed",
         [](const scene &s, site_file *) {
             // A part longer than the listed 65536 bytes cannot be a prefix of the listed file, so
             // the next run starts from zero.
             ASSERT_TRUE(write_file(s.temporary, std::string(70000, 'x')));
         },
         "", 65536},
        {"damaged_record",
         [](const scene &s, site_file *) {
             // The record file is cut short after its first lines, so it cannot be matched and the
             // part is not used.
             ASSERT_TRUE(write_file(s.temporary + ".record", "morvelle download record 1\nurl"));
         },
         "", 65536},
        {"no_record",
         [](const scene &s, site_file *) { unlink((s.temporary + ".record").c_str()); }, "", 65536},
    };
    site_file old{"pelter-1.1", 15000, 'a'};
    for (const part_case &c : cases) {
        SCOPED_TRACE(c.name);
        scene s;
        s.install(old);
        s.write_manifest({old});
        site_file fresh{"pelter-1.1", 65536, 'b'};
        // The URL the record file must name. It is built from the same host and root as site_url.
        const std::string url = std::string("http://") + host + root + "/pelter-1.1";
        {
            // The first run: the body breaks after 16 KiB and the server is gone after that.
            test_util::scripted_server broken("ranges", site_file_bytes(fresh), 80, 7,
                                              {"--plan", "break:16,drop,drop,drop,drop,drop,drop"});
            ASSERT_EQ(broken.port(), 80);
            filesystem_updater u;
            EXPECT_EQ(s.set_up(u, 0), 1);
            record_list list({fresh});
            EXPECT_EQ(u.update_files(test_util::site_url(host, root), &list.array), UPDATE_DONE);
            // The break and the drops make the first run fail. The part and its record stay behind
            // for the next run.
            EXPECT_EQ(u.counts().download_failures, 1);
            // 16384 bytes, the first 16 KiB of the file, are kept in the temporary file.
            EXPECT_EQ(read_file(s.temporary), site_file_bytes(fresh).substr(0, 16384));
            // The record beside the part holds the URL, the server's validator, the listed size
            // and the listed hash. The next run checks them before sending a Range.
            EXPECT_EQ(read_file(s.temporary + ".record"), "morvelle download record 1\nurl " + url +
                                                              "\nvalidator \"v1\"\nsize 65536\n" +
                                                              "hash " + site_file_hash(fresh) +
                                                              "\n");
        }
        // Runs after the first server is gone, since that server's block has ended.
        c.between(s, &fresh);
        // Built with the possibly changed tag, so the second server holds the bytes the second run
        // lists.
        site_file served{"pelter-1.1", 65536, fresh.tag};
        test_util::scripted_server whole("ranges", site_file_bytes(served), 80, 1);
        ASSERT_EQ(whole.port(), 80);
        filesystem_updater u;
        EXPECT_EQ(s.set_up(u, 0), 1);
        record_list list({fresh});
        EXPECT_EQ(u.update_files(test_util::site_url(host, root), &list.array), UPDATE_DONE);
        EXPECT_EQ(u.counts().files_updated, 1);
        EXPECT_TRUE(read_file(s.in_exe("pelter-1.1")) == site_file_bytes(served));
        std::string request = whole.requests();
        // "\r\nRange: " is 9 characters long, so the header's value starts at range + 9 and ends
        // at the next CRLF.
        size_t range = request.find("\r\nRange: ");
        EXPECT_EQ(range == std::string::npos
                      ? ""
                      : request.substr(range + 9, request.find("\r\n", range + 9) - range - 9),
                  c.range)
            << request;
        // Shows the resumed case received only the rest of the file, while the other cases
        // received all 65536 bytes.
        EXPECT_EQ(whole.sent_body_bytes(), c.sent_second);
        EXPECT_FALSE(file_exists(s.temporary));
        // After success both the part and its record file are gone.
        EXPECT_FALSE(file_exists(s.temporary + ".record"));
    }
}

// With SHA-256 checks (a signed release) the part a run left is digested before the rest comes:
// the file is put in place only when the whole of it, both runs' bytes, has the listed digest.
TEST_F(FilesystemUpdater, AContinuedFileIsCheckedWholeAgainstItsDigest)
{
    site_file fresh{"pelter-1.1", 65536, 'b'};
    const std::string bytes = site_file_bytes(fresh);
    // The expected SHA-256 of the whole published file, as hex text.
    sha256_digest digest;
    char hex[sha256_hex_length + 1];
    ASSERT_EQ(digest.update(bytes.data(), bytes.size()), 1);
    ASSERT_EQ(digest.finish(hex), 1);
    for (bool spoiled : {false, true}) {
        SCOPED_TRACE(spoiled ? "a byte of the part changed between the runs" : "as left");
        scene s;
        s.write_manifest({});
        // A record built straight from the digest, so the listed hash is SHA-256 and not the form
        // record_of uses.
        std::unique_ptr<manifest_record> record(
            manifest_record::create(hex, sha256_hex_length, fresh.name.data(), fresh.name.size()));
        record->size = fresh.size;
        // A bare pointer_array over one record. It is released by hand at the end of each pass.
        pointer_array list;
        pointer_array_init(&list);
        (void)pointer_array_append(&list, record.get());
        // Run 0 breaks after 16 KiB and leaves a part. Run 1 uses a plan-less server that serves
        // the rest.
        for (int run = 0; run < 2; run++) {
            test_util::scripted_server server("ranges", bytes, 80, 7,
                                              {"--plan", run == 0 ? "break:16,drop,drop,drop,"
                                                                    "drop,drop,drop"
                                                                  : ""});
            ASSERT_EQ(server.port(), 80);
            if (run == 1 && spoiled) {
                std::string part = read_file(s.temporary);
                // Flips the low bit of byte 100. The part keeps its length, so its record still
                // fits and the resume is attempted.
                part[100] ^= 1;
                ASSERT_TRUE(write_file(s.temporary, part));
            }
            filesystem_updater u;
            EXPECT_EQ(s.set_up(u, 0), 1);
            // Set after set_up, before the run. It makes the updater check SHA-256 digests.
            u.verify_sha256 = 1;
            EXPECT_EQ(u.update_files(test_util::site_url(host, root), &list), UPDATE_DONE);
            // Only the second, unspoiled run installs the file. A spoiled part is caught when the
            // whole file is digested.
            EXPECT_EQ(u.counts().files_updated, run == 1 && !spoiled ? 1 : 0);
            if (run == 1) {
                // In both passes the second run resumes from 16384, so the spoiled byte reaches
                // the digest check and is not thrown away beforehand.
                EXPECT_NE(server.requests().find("\r\nRange: bytes=16384-\r\n"), std::string::npos);
            }
        }
        EXPECT_EQ(file_exists(s.in_exe(fresh.name)), !spoiled);
        if (spoiled) {
            // The digest mismatch is reported somewhere in the messages of the two runs.
            EXPECT_NE(std::find(s.messages.begin(), s.messages.end(),
                                "File 'pelter-1.1' does not match the SHA-256 digest its "
                                "manifest lists."),
                      s.messages.end());
        } else {
            EXPECT_TRUE(read_file(s.in_exe(fresh.name)) == bytes);
        }
        pointer_array_release(&list);
    }
}

// A global, because the retry_sleep lambda captures nothing and must still count its calls.
int waits_seen = 0;

// A server that cannot be reached at all costs the retries once: the first file waits them out
// (five waits, six connects), the run's later files are tried once each.
TEST_F(FilesystemUpdater, AnUnreachableServerIsWaitedOutOncePerRun)
{
    scene s;
    s.write_manifest({});
    filesystem_updater u;
    EXPECT_EQ(s.set_up(u, 0), 1);
    // Reset here because the global keeps its value across tests.
    waits_seen = 0;
    // Replaces set_up's no-op sleep with one that counts.
    u.retry_sleep = [](int) { waits_seen++; };
    test_util::log_capture log;
    // Three small files, so the later two show what happens once the retries have been used up.
    record_list list({{"a.bin", 100, 'a'}, {"b.bin", 100, 'b'}, {"c.bin", 100, 'c'}});
    // Nothing listens on port 80 of this namespace.
    EXPECT_EQ(u.update_files(test_util::site_url(host, root), &list.array), UPDATE_DONE);
    // Only the first file waits out the retries: five waits.
    EXPECT_EQ(waits_seen, 5);
    EXPECT_EQ(u.counts().download_failures, 3);
    // The run remembers that the server could not be reached as its last problem.
    EXPECT_EQ(u.counts().last_problem, DOWNLOAD_UNREACHABLE);
    int connects = 0;
    for (const std::string &line : log.lines())
        connects += line == "Error in tavi_http_downloader::download(), connect failed.";
    // Six connects for the first file (the first try plus five retries), then one each for the
    // other two: 6 + 1 + 1 = 8.
    EXPECT_EQ(connects, 6 + 1 + 1);
}

TEST_F(FilesystemUpdater, TemporaryFileIsPreparedWithoutFollowingWhatIsThere)
{
    struct temporary_case {
        const char *name;
        std::string path; // below the scene's folder
        // Sets up what already sits at the path before set_temporary_file runs.
        std::function<void(const scene &, const std::string &path)> place;
        // What set_temporary_file must return, compared as text printed by the child.
        int result;
        std::function<void(const scene &, const std::string &path)> check;
    } cases[] = {
        {"regular_file_is_emptied", "executables/download.tmp",
         [](const scene &, const std::string &p) { ASSERT_TRUE(write_file(p, "left over")); }, 1,
         [](const scene &, const std::string &p) {
             EXPECT_TRUE(is_regular(p));
             EXPECT_EQ(read_file(p), "");
         }},
        {"link_to_a_file", "executables/download.tmp",
         [](const scene &s, const std::string &p) {
             ASSERT_TRUE(write_file(s.dir / "precious", "precious"));
             ASSERT_EQ(symlink((s.dir / "precious").c_str(), p.c_str()), 0);
         },
         1,
         [](const scene &s, const std::string &p) {
             EXPECT_EQ(read_file(s.dir / "precious"), "precious");
             EXPECT_TRUE(is_regular(p));
             EXPECT_EQ(read_file(p), "");
         }},
        {"dangling_link", "executables/download.tmp",
         [](const scene &s, const std::string &p) {
             ASSERT_EQ(symlink((s.dir / "nowhere").c_str(), p.c_str()), 0);
         },
         1,
         [](const scene &s, const std::string &p) {
             EXPECT_FALSE(file_exists(s.dir / "nowhere"));
             EXPECT_TRUE(is_regular(p));
         }},
        {"fifo", "executables/download.tmp",
         [](const scene &, const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, 1,
         [](const scene &, const std::string &p) { EXPECT_TRUE(is_regular(p)); }},
        {"directory", "executables/download.tmp",
         [](const scene &, const std::string &p) {
             ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
             ASSERT_TRUE(write_file(p + "/inside", "inside"));
         },
         0,
         [](const scene &, const std::string &p) {
             EXPECT_EQ(read_file(p + "/inside"), "inside");
         }},
        {"empty_directory_is_removed", "executables/download.tmp",
         [](const scene &, const std::string &p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, 1,
         [](const scene &, const std::string &p) {
             EXPECT_TRUE(is_regular(p));
             EXPECT_EQ(read_file(p), "");
         }},
        {"missing_folders", "executables/a/b/download.tmp",
         [](const scene &, const std::string &) {}, 1,
         [](const scene &s, const std::string &p) {
             EXPECT_TRUE(is_regular(p));
             EXPECT_EQ(test_util::file_mode(s.dir / "executables/a"), 0700);
             EXPECT_EQ(test_util::file_mode(s.dir / "executables/a/b"), 0700);
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        scene s;
        // The path is built under the scene's folder, so every case writes inside its own
        // temp_dir.
        std::string path = s.dir / c.path;
        c.place(s, path);
        // In a child, so that a wait on a FIFO ends in a timeout instead of a hung test.
        test_util::forked_result r = test_util::run_forked(
            [&] {
                filesystem_updater u;
                return std::to_string(u.set_temporary_file(path.c_str()));
            },
            10);
        // Status 0 means the child finished within its limit.
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.output, std::to_string(c.result));
        // Runs in the parent after the child has ended, checking what the child left on disk.
        c.check(s, path);
    }
}

// ---- the local manifest -----------------------------------------------------------------------

TEST_F(FilesystemUpdater, LoadManifestDropsRecordsOfMissingFiles)
{
    // Only a and b are installed, so gone stands for a file deleted by hand while its record
    // remained.
    site_file a{"pelter-1.0", 100}, b{"pelter-1.1", 200}, gone{"pelter-0.9", 300};
    // A line whose hash field does not parse, so a manifest containing it is damaged.
    const std::string broken = "zz 12 broken\n";
    struct load_case {
        const char *name;
        bool present;
        std::string text;
        int result;
        lines messages; // "{m}" stands for the manifest's path
        lines kept;
        // The counts entries_loaded and entries_kept after the load.
        int loaded, remaining;
        lines log;
    } cases[] = {
        {"missing", false, "", 0, {}, {}, 0, 0, {}},
        {"whole",
         true,
         manifest_text({a, b}),
         1,
         {"Loaded 2 entries from current manifest file '{m}'."},
         {"pelter-1.0", "pelter-1.1"},
         2,
         2,
         {}},
        {"file_deleted_by_hand",
         true,
         manifest_text({a, gone, b}),
         1,
         {"Loaded 3 entries from current manifest file '{m}'.",
          "Some files were deleted.  Only 2 entries remain."},
         {"pelter-1.0", "pelter-1.1"},
         3,
         2,
         {}},
        {"damaged",
         true,
         manifest_text({a}) + broken + test_util::manifest_line(b),
         0,
         {},
         {"pelter-1.0"},
         0,
         0,
         {"Syntax error in file manifest - bad or missing hash field for line:", "zz 12 broken"}},
        {"damaged_after_a_deleted_file",
         true,
         manifest_text({gone, a}) + broken,
         0,
         {},
         {"pelter-1.0"},
         0,
         0,
         {"Syntax error in file manifest - bad or missing hash field for line:", "zz 12 broken"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        scene s;
        s.install(a);
        s.install(b);
        if (c.present) {
            ASSERT_TRUE(write_file(s.manifest, c.text));
        }
        test_util::log_capture log;
        filesystem_updater u;
        // verbose 1, so the load messages are recorded.
        EXPECT_EQ(s.set_up(u), c.result);
        lines messages;
        // Each message is copied by value so the manifest path can replace "{m}" in the copy.
        for (std::string m : c.messages) {
            size_t at = m.find("{m}");
            if (at != std::string::npos)
                m.replace(at, 3, s.manifest);
            messages.push_back(m);
        }
        EXPECT_EQ(s.messages, messages);
        lines kept;
        // Walks the records through their link field from first_record, giving names in manifest
        // order.
        for (manifest_record *r = u.manifest().first_record(); r; r = r->link)
            kept.push_back(r->name);
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(u.counts().entries_loaded, c.loaded);
        EXPECT_EQ(u.counts().entries_kept, c.remaining);
        EXPECT_EQ(log.lines(), c.log);
        EXPECT_EQ(read_file(s.manifest), c.text); // loading never writes
    }
}

TEST_F(FilesystemUpdater, NeedsUpdateSaysWhyWhenVerbose)
{
    site_file local{"pelter-1.0", 100, 'a'};
    // Each differs from the local file in one way: hash only, size only, or a name the manifest
    // does not know.
    site_file other_hash{"pelter-1.0", 100, 'b'}, other_size{"pelter-1.0", 120, 'a'},
        unknown{"pelter-1.1", 100, 'a'};
    struct need_case {
        site_file remote;
        int result;
        lines messages;
    } cases[] = {
        {local, 0, {}},
        {other_hash,
         1,
         {"Expected      100, " + site_file_hash(other_hash),
          "Previous      100, " + site_file_hash(local) + " - file 'pelter-1.0'"}},
        {other_size,
         1,
         {"Expected      120, " + site_file_hash(other_size),
          "Previous      100, " + site_file_hash(local) + " - file 'pelter-1.0'"}},
        {unknown, 1, {"File 'pelter-1.1' missing, should update."}},
    };
    scene s;
    s.install(local);
    s.write_manifest({local});
    // The same cases with verbose 1 and then 0: the results match, and only the messages differ.
    for (int verbose : {1, 0}) {
        filesystem_updater u;
        // set_up runs with verbose 0, so its load message is not recorded. verbose is changed
        // afterwards.
        EXPECT_EQ(s.set_up(u, 0), 1);
        u.verbose = verbose;
        for (const auto &c : cases) {
            SCOPED_TRACE(c.remote.name + " " + c.remote.tag + " verbose " +
                         std::to_string(verbose));
            // Cleared per case, so each case sees only its own messages.
            s.messages.clear();
            auto record = test_util::record_of(c.remote);
            // The record is built fresh per case and freed at the end of the loop body.
            EXPECT_EQ(u.needs_update(record.get()), c.result);
            EXPECT_EQ(s.messages, verbose ? c.messages : lines{});
        }
    }
}

// The filter's verdicts and the names it was asked about.
lines filter_asked;
// The filter gets only a name, so the names it was asked about go to a global list.
int keep_all_but_vetoed(const char *name)
{
    filter_asked.push_back(name);
    // Nonzero keeps a file, and 0 vetoes it. Only "pelter-vetoed" is vetoed.
    return std::string(name) != "pelter-vetoed";
}

TEST_F(FilesystemUpdater, RunUpdateLeavesExcludedAndVetoedFilesAlone)
{
    scene s;
    // fresh is new, excluded is on the exclude list, current matches what is installed, changed
    // differs from the installed old, and vetoed is new but refused by the filter.
    site_file fresh{"pelter-1.0", 3000}, excluded{"tools/skipme.bin", 500},
        current{"pelter-1.1", 4000}, old{"pelter-1.2", 5000, 'a'}, changed{"pelter-1.2", 5000, 'b'},
        vetoed{"pelter-vetoed", 700};
    std::vector<site_file> remote = {fresh, excluded, current, changed, vetoed};
    for (const auto &f : remote)
        s.publish(f);
    // The remote list is served gzipped under the name passed to run_update.
    ASSERT_TRUE(test_util::write_file_making_folders(s.www + root_path + "/files.txt.gz",
                                                     test_util::gzipped(manifest_text(remote))));
    s.install(current);
    s.install(old);
    s.write_manifest({current, old});
    std::string exclude = s.dir / "exclude.txt";
    // Leading blanks go, trailing ones stay: "pelter-1.2 " is not "pelter-1.2".
    ASSERT_TRUE(write_file(exclude, "# files this machine keeps for itself\n"
                                    "\n"
                                    "  \t\n"
                                    "   tools/skipme.bin\n"
                                    "\tnot-listed.bin\n"
                                    "pelter-1.2 \n"));
    // Started after every file is in place, so nginx serves them all from the start.
    test_util::nginx_server nginx(s.www);
    ASSERT_EQ(nginx.start(), "");

    filesystem_updater u;
    EXPECT_EQ(s.set_up(u), 1);
    // A missing exclude file gives 0.
    EXPECT_EQ(u.load_exclude_manifest((s.dir / "no-such-file").c_str()), 0);
    // Read like the launcher's own files: a FIFO is refused, never waited on.
    std::string fifo = s.dir / "exclude-fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Returns 0 for the FIFO and does not block, since nothing ever writes to it.
    EXPECT_EQ(u.load_exclude_manifest(fifo.c_str()), 0);
    // Three entries remain from the file: comment, empty and blank-only lines are not counted. The
    // one with a trailing space does not match pelter-1.2.
    EXPECT_EQ(u.load_exclude_manifest(exclude.c_str()), 1);
    u.filter_callback = keep_all_but_vetoed;
    filter_asked.clear();
    // The filter is set before the run. filter_asked is cleared so it holds only this run's calls.
    EXPECT_EQ(u.run_update(test_util::site_url(host, root), "files.txt.gz"), UPDATE_DONE);

    // The decisions come in the remote list's order. vetoed is reported as missing before the
    // filter drops it, so only 2 files are to update.
    EXPECT_EQ(
        s.messages,
        (lines{"Loaded 2 entries from current manifest file '" + s.manifest + "'.",
               "Loaded 3 entries from current exclude manifest file '" + exclude + "'.",
               "Retrieved 5 records from remote server.",
               "File 'pelter-1.0' missing, should update.", "Skipping file 'tools/skipme.bin'.",
               "Expected     5000, " + site_file_hash(changed),
               "Previous     5000, " + site_file_hash(old) + " - file 'pelter-1.2'",
               "File 'pelter-vetoed' missing, should update.", "2 files to update.",
               "Updating file 'pelter-1.0'.", starting("pelter-1.0"), received(3000, 8000),
               "Updating file 'pelter-1.2'.", starting("pelter-1.2"), received(8000, 8000),
               "Saving file manifest due to completion."}));
    // The filter is asked only about files that need an update. The excluded and current files
    // never reach it.
    EXPECT_EQ(filter_asked, (lines{"pelter-1.0", "pelter-1.2", "pelter-vetoed"}));
    // The list, then the two accepted files. Neither the excluded nor the vetoed file is
    // requested.
    EXPECT_EQ(requests(nginx, 3),
              (lines{"/files.txt.gz 200", "/pelter-1.0 200", "/pelter-1.2 200"}));
    // fresh is new and goes to the head. changed takes old's place after current.
    EXPECT_EQ(read_file(s.manifest), manifest_text({fresh, current, changed}));
    EXPECT_FALSE(file_exists(s.in_exe(excluded.name)));
    EXPECT_FALSE(file_exists(s.in_exe(vetoed.name)));
    EXPECT_EQ(u.counts().records_retrieved, 5);
    // One file skipped by the exclude list. The vetoed file is not counted there.
    EXPECT_EQ(u.counts().files_skipped, 1);
    EXPECT_EQ(u.counts().files_to_update, 2);
    EXPECT_EQ(u.counts().files_updated, 2);
}

// A manifest that announces SHA-256 hashes: a file of the listed size with other bytes is
// refused and not recorded; the others go in.
TEST_F(FilesystemUpdater, RunUpdateChecksAnnouncedSha256Hashes)
{
    scene s;
    const std::string right = "the bytes the studio published\n";
    const std::string stale = "the bytes a stale cache kept!!\n";
    const std::string other = "another client\n";
    // Equal lengths, so only the digest can tell the stale bytes from the right ones.
    ASSERT_EQ(right.size(), stale.size());
    // The SHA-256 of a string as hex text, computed the same way the updater's check is.
    auto hex = [](const std::string &bytes) {
        sha256_digest digest;
        char text[sha256_hex_length + 1] = {};
        EXPECT_EQ(digest.update(bytes.data(), bytes.size()), 1);
        EXPECT_EQ(digest.finish(text), 1);
        return std::string(text);
    };
    // One list line: hash, size and name separated by spaces.
    auto line = [&](const std::string &bytes, const std::string &name) {
        return hex(bytes) + " " + std::to_string(bytes.size()) + " " + name + "\n";
    };
    // The "# hash sha256" header line announces SHA-256 hashes for the lines after it. The list is
    // served deflated.
    ASSERT_TRUE(test_util::write_file_making_folders(
        s.www + root_path + "/files.txt.gz",
        test_util::deflated("# hash sha256\n" + line(right, "pelter-2.0") +
                            line(other, "pelter-1.9"))));
    // The server holds the stale bytes under the name whose listed digest is that of the right
    // bytes.
    ASSERT_TRUE(test_util::write_file_making_folders(s.www + root_path + "/pelter-2.0", stale));
    ASSERT_TRUE(test_util::write_file_making_folders(s.www + root_path + "/pelter-1.9", other));
    test_util::nginx_server nginx(s.www);
    ASSERT_EQ(nginx.start(), "");

    filesystem_updater u;
    // No local manifest yet: the load gives 0 and the run's save creates one.
    EXPECT_EQ(s.set_up(u, 0), 0);
    EXPECT_EQ(u.run_update(test_util::site_url(host, root), "files.txt.gz"), UPDATE_DONE);
    // The mismatch is reported, then counted as a failed download.
    EXPECT_EQ(s.messages,
              (lines{"2 files to update.",
                     "File 'pelter-2.0' does not match the SHA-256 digest its manifest lists.",
                     "Unable to update file 'pelter-2.0' - download failed."}));
    EXPECT_FALSE(file_exists(s.in_exe("pelter-2.0")));
    EXPECT_EQ(read_file(s.in_exe("pelter-1.9")), other);
    // Only pelter-1.9 is recorded. Its size, 15, is written right-aligned in a ten-character field
    // after the manifest header.
    EXPECT_EQ(read_file(s.manifest),
              test_util::manifest_header + hex(other) + " " + "        15 pelter-1.9\n");
}

// With redirects followed, a manifest that moved brings its files from the folder it came from;
// without, the move fails the update.
TEST_F(FilesystemUpdater, RunUpdateTakesTheFilesBesideARedirectedManifest)
{
    scene s;
    site_file client{"pelter-3.0", 3000};
    s.publish(client);
    ASSERT_TRUE(test_util::write_file_making_folders(s.www + root_path + "/files.txt.gz",
                                                     test_util::gzipped(manifest_text({client}))));
    // nginx answers the list's path under /moved with a 302 to the list under the root folder.
    test_util::nginx_server nginx(s.www, 80,
                                  "location = /moved/files.txt.gz { return 302 " + root_path +
                                      "/files.txt.gz; }\n");
    ASSERT_EQ(nginx.start(), "");
    // The same run with redirects off, then on.
    for (int follow : {0, 1}) {
        SCOPED_TRACE(follow ? "followed" : "not followed");
        // A process-wide setting, so it is set for each pass and turned off at the end for later
        // tests.
        set_http_follow_redirects(follow);
        filesystem_updater u;
        EXPECT_EQ(s.set_up(u, 0), 0);
        // The list is asked for under /moved. After the redirect the files are fetched from the
        // root folder the list came from.
        EXPECT_EQ(u.run_update(test_util::site_url(host, "/moved"), "files.txt.gz"),
                  follow ? UPDATE_DONE : UPDATE_FETCH_FAILED);
        // Without following, the update fails at the list and installs nothing.
        EXPECT_EQ(file_exists(s.in_exe(client.name)), follow == 1);
    }
    set_http_follow_redirects(0);
    // Four log lines in all: two 302s, then the list and the file from the followed pass.
    EXPECT_EQ(requests(nginx, 4), (lines{"/files.txt.gz 200", "/pelter-3.0 200"}));
    // Each pass asked /moved once and got the 302.
    EXPECT_EQ(test_util::requests_below(nginx.access_log(), "/moved"),
              (lines{"/files.txt.gz 302", "/files.txt.gz 302"}));
}

// ---- progress and saving ----------------------------------------------------------------------

TEST_F(FilesystemUpdater, ProgressCountsEveryAttemptedFile)
{
    scene s;
    // The three listed sizes sum to 280000, the expected total for every progress call.
    site_file first{"pelter-1.0", 50000}, lost{"pelter-1.1", 30000}, last{"pelter-1.2", 200000};
    s.publish(first);
    // The missing file gets a 404 and fails, yet its size still counts in the total.
    s.publish(last); // `lost` is not on the server
    test_util::nginx_server nginx(s.www);
    ASSERT_EQ(nginx.start(), "");

    // Progress values in order, each with the number of "Updating" messages seen before it.
    std::vector<std::pair<int, double>> seen;
    // Counts the "Updating file" messages seen so far, to tell which file a progress value belongs
    // to.
    s.on_progress = [&](double done) {
        int files = int(std::count_if(s.messages.begin(), s.messages.end(), [](const auto &m) {
            return m.rfind("Updating file", 0) == 0;
        }));
        seen.emplace_back(files, done);
    };
    filesystem_updater u;
    EXPECT_EQ(s.set_up(u), 0);
    record_list list({first, lost, last});
    EXPECT_EQ(u.update_files(test_util::site_url(host, root), &list.array), UPDATE_DONE);
    EXPECT_EQ(u.counts().download_failures, 1);
    EXPECT_EQ(u.counts().files_updated, 2);

    ASSERT_FALSE(s.progress.empty());
    for (size_t i = 0; i < s.progress.size(); i++) {
        // The expected total stays 280000 in every call, failures included.
        EXPECT_EQ(s.progress[i].second, 280000) << i;
        if (i > 0) {
            // Progress never goes backwards.
            EXPECT_GE(s.progress[i].first, s.progress[i - 1].first) << i;
        }
    }
    // The run ends at the full total even though one file failed.
    EXPECT_EQ(s.progress.back().first, 280000);
    // The lost file's size counts from the moment its download was tried.
    int during_last = 0;
    for (const auto &[files, done] : seen) {
        // Before the second file's message, only the first file's 50000 can be counted.
        if (files < 2) {
            EXPECT_LE(done, 50000);
        }
        if (files == 3) {
            // While the last file downloads, at least 50000 + 30000 = 80000 is counted: the lost
            // file's size was added when it was tried.
            EXPECT_GE(done, 80000);
            during_last += done > 80000 && done < 280000;
        }
    }
    // More than two values strictly inside the last file's range, so its progress was seen as it
    // arrived.
    EXPECT_GT(during_last, 2);
    // The last per-file report is the last file, whole.
    EXPECT_EQ(s.file_progress.back(), std::make_pair(200000, 200000));
}

TEST_F(FilesystemUpdater, ProgressKeepsToTheListedSizesWhateverArrives)
{
    // A server that sends three times the listed bytes must not push the total past 100 % and
    // then back when the next file begins.
    scene s;
    // padded lists 20000 bytes, but the server holds 60000 under that name, so the download is
    // refused.
    site_file padded{"pelter-1.0", 20000}, served{"pelter-1.0", 60000}, next{"pelter-1.1", 100000};
    s.publish(served);
    s.publish(next);
    test_util::nginx_server nginx(s.www);
    ASSERT_EQ(nginx.start(), "");
    filesystem_updater u;
    EXPECT_EQ(s.set_up(u, 0), 0);
    record_list list({padded, next});
    // padded fails and next succeeds. The totals below count padded at its listed size only.
    EXPECT_EQ(u.update_files(test_util::site_url(host, root), &list.array), UPDATE_DONE);
    EXPECT_EQ(u.counts().download_failures, 1);
    EXPECT_EQ(u.counts().files_updated, 1);
    ASSERT_GT(s.progress.size(), 4u);
    for (size_t i = 0; i < s.progress.size(); i++) {
        // The total is 20000 + 100000 = 120000, and no value goes above it.
        EXPECT_LE(s.progress[i].first, 120000) << i;
        if (i > 0) {
            EXPECT_GE(s.progress[i].first, s.progress[i - 1].first) << i;
        }
    }
    // The run ends exactly at the listed total.
    EXPECT_EQ(s.progress.back().first, 120000);
}

TEST_F(FilesystemUpdater, ManifestIsSavedDuringALongRun)
{
    scene s;
    site_file quick{"pelter-1.0", 4000}, slow{"slow/pelter-1.1", 800000};
    s.publish(quick);
    s.publish(slow);
    // About 12.5 seconds for the second file: more than the ten seconds between saves.
    test_util::nginx_server nginx(s.www, 80,
                                  "location " + root_path + "/slow/ { limit_rate 64k; }");
    ASSERT_EQ(nginx.start(), "");

    int before_save = 0, after_save = 0, other = 0;
    s.on_progress = [&](double done) {
        // Looks only while the slow file is arriving, strictly between 4000 and 804000.
        if (done <= quick.size || done >= quick.size + slow.size)
            return;
        // Sorts each look: no manifest yet, a manifest with only quick's record, or anything else.
        if (!file_exists(s.manifest))
            before_save++;
        else if (read_file(s.manifest) == manifest_text({quick}))
            after_save++;
        else
            other++;
    };
    filesystem_updater u;
    EXPECT_EQ(s.set_up(u), 0);
    record_list list({quick, slow});
    EXPECT_EQ(u.update_files(test_util::site_url(host, root), &list.array), UPDATE_DONE);

    EXPECT_GT(before_save, 0);
    // Both kinds were seen, so a save took place partway through the slow download.
    EXPECT_GT(after_save, 0);
    // The mid-run manifest never held anything but quick's record.
    EXPECT_EQ(other, 0);
    // The mid-run save has its own message, distinct from the one sent at completion.
    EXPECT_EQ(
        s.messages,
        (lines{"Updating file 'pelter-1.0'.", starting(quick.name), received(4000, 804000),
               "Updating file 'slow/pelter-1.1'.", starting(slow.name), "Saving file manifest.",
               received(804000, 804000), "Saving file manifest due to completion."}));
    // At the end slow, new and processed later, sits at the head.
    EXPECT_EQ(read_file(s.manifest), manifest_text({slow, quick}));
}

TEST_F(FilesystemUpdater, UnsavableManifestEndsTheRunWithoutTheSave)
{
    scene s;
    site_file client{"pelter-1.1", 9000};
    s.publish(client);
    test_util::nginx_server nginx(s.www);
    ASSERT_EQ(nginx.start(), "");
    // A manifest path whose folder does not exist, so saving it fails.
    std::string manifest = s.dir / "gone/update_manifest.lst"; // its folder does not exist
    std::string messages = s.dir / "messages.txt", log = s.dir / "log.txt";

    // In a child: the process must go on after the failed save (the launcher then boots).
    test_util::forked_result r = test_util::run_forked(
        [&] {
            // The child's debug log goes to a file that the parent reads after the child ends.
            test_util::log_to(log, 1);
            FILE *out = fopen(messages.c_str(), "w");
            filesystem_updater u;
            // Messages are written to a file in the child, so the parent can read them.
            u.user = out;
            u.message_callback = [](void *file, const char *text) {
                fprintf(static_cast<FILE *>(file), "%s\n", text);
            };
            // The load must give 0, because no manifest exists there yet.
            if (!u.set_destination_directory(s.exe.c_str()) ||
                !u.set_temporary_file(s.temporary.c_str()) || u.load_manifest(manifest.c_str()))
                return std::string("set-up failed");
            record_list list({client});
            filesystem_update_status status =
                u.update_files(test_util::site_url(host, root), &list.array);
            // Closed before returning, so the parent sees every message in the file.
            fclose(out);
            return "update_files returned " + std::to_string(int(status)) + ", " +
                   std::to_string(u.counts().files_updated) + " updated";
        },
        30);
    EXPECT_EQ(r.status, 0);
    // The status is compared as its int value. One file counts as updated despite the failed save.
    EXPECT_EQ(r.output, "update_files returned 6, 1 updated");
    // The failed save is reported by exactly one message.
    EXPECT_EQ(read_file(messages), "Error - unable to save manifest file.  Bailing out.\n");
    EXPECT_EQ(test_util::lines_of(read_file(log)),
              lines{"Error in fenu_file_manifest::save_file() - unable to save file '" + manifest +
                    "'."});
    // The file put in place stays, unrecorded, and no temporary manifest is left.
    EXPECT_EQ(read_file(s.in_exe(client.name)), site_file_bytes(client));
    // The save did not create the missing folder.
    EXPECT_FALSE(file_exists(s.dir / "gone"));
}

} // namespace

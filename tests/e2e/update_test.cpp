// The whole update as a player meets it: the real launcher on the private X server, a release
// published with morvelle-publish (or a site laid out by hand for the odd cases) served by nginx
// under the shipped host name, and client programs that write down which of them ran. Each case
// says what nginx was asked for, what the local manifest holds byte for byte, which files lie in
// the executables folder, which client ran with which arguments, the marker, and the log's key
// lines.
#include "tests/e2e/screen_text.h"
#include "tests/e2e/update_site.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <functional>
#include <sys/mount.h>
#include <thread>

using e2e::record;
using e2e::record_of;
using e2e::update_home;
using e2e::update_site;

namespace {

// The window title e2e::find_window looks for on the private display, before geometry, screenshots
// and key presses can target the launcher.
const std::string title = "Morvelle Launcher";

// The releases the cases are made of: two ordinary clients and two beta ones, each a program
// that writes down its tag.
struct client {
    std::string name, tag, content;
    // The record that a manifest line for this client must equal; cases build both the expected
    // local manifest and hand-written manifests from it.
    record listed() const { return record_of(name, content); }
    // The line this client leaves in $HOME/ran.txt when it runs, so comparing home.ran() against
    // it shows which client booted.
    std::string ran() const { return e2e::ran_line(tag, name); }
};

// Four fixed clients shared by every case; the names are the ones the expected log lines spell out
// literally, so renaming one means editing those strings too.
struct releases {
    client v1{"pelter_0.9.1", "v0.9.1", e2e::client_program("v0.9.1", 3000)};
    client v2{"pelter_0.9.2", "v0.9.2", e2e::client_program("v0.9.2", 6000)};
    client beta3{"pelter_beta_0.9.3", "beta0.9.3", e2e::client_program("beta0.9.3", 4000)};
    client beta0{"pelter_beta_0.9.0", "beta0.9.0", e2e::client_program("beta0.9.0", 3500)};
};
// Built once on first use and then shared, so every case and test compares against the same
// generated contents.
const releases &clients()
{
    // A function-local static, so the client programs are generated on first call rather than at
    // static initialisation.
    static const releases r;
    return r;
}

// How e2e::read_tree describes a regular file, going by the comparisons below: "f:" and then its
// bytes. A folder is described as "d", as the folder-in-the-way case sets out.
std::string f(const std::string &content) { return "f:" + content; }

// What one run must leave behind. "$EXE" in a log line stands for the executables folder.
struct expectation {
    std::vector<std::string> requests;  // exactly these, in order
    std::vector<record> local_manifest; // the records, in the launcher's format
    bool no_local_manifest = false;     // ... or no local manifest at all
    // Keys are names relative to the executables folder; check_update puts "/" in front of each to
    // match the keys read_tree returns.
    std::map<std::string, std::string>
        files;                          // the executables folder, besides the launcher's own files
    bool empty_download_tmp = false;    // the run left its prepared, unused temporary file
    std::string ran;                    // $HOME/ran.txt
    // After a boot it holds the booted client's name and a newline; a case can seed it to make the
    // launcher treat that client as failed.
    std::string marker;                 // bootname.txt
    std::vector<std::string> log_lines; // in this order
};

// One scenario. `what` labels the failures through SCOPED_TRACE, `arguments` go to the launcher,
// and `prepare` fills the site and HOME before the server starts.
struct update_case {
    std::string what;
    std::vector<std::string> arguments;
    // Gets a fresh site and HOME from check_update, so no case sees another's files.
    std::function<void(update_site &, update_home &)> prepare;
    expectation expect;
};

// Publishes `files` with morvelle-publish.
void publish(update_site &site, const std::vector<client> &files)
{
    // An ASSERT here ends only this helper; check_update notices through HasFatalFailure and stops
    // the case.
    for (const client &c : files)
        ASSERT_TRUE(site.add_release_file(c.name, c.content));
    // An empty string means the publish step succeeded; any other text is printed by the failed
    // assertion.
    ASSERT_EQ(site.publish(), "");
}

// `files` are written to the executables folder, and `listed` goes into the local manifest in the
// order given. Keeping them apart lets a case make the folder and the manifest disagree.
void install(update_home &home, const std::vector<client> &files, const std::vector<client> &listed)
{
    for (const client &c : files)
        ASSERT_TRUE(home.install(c.name, c.content));
    std::vector<record> records;
    for (const client &c : listed)
        records.push_back(c.listed());
    // The order of `records` is the order written; the cases list the newest client first, as the
    // launcher's own manifests do.
    ASSERT_TRUE(home.write_local_manifest(records));
}

// Turns the "$EXE" placeholder in an expected log line into this run's executables folder path.
std::string substitute(std::string line, const update_home &home)
{
    // Each pass searches from the start again and replaces the first "$EXE" left, until none
    // remains.
    for (size_t at; (at = line.find("$EXE")) != std::string::npos;)
        line.replace(at, 4, home.executables());
    return line;
}

// Runs the launcher once on the case's site and HOME and checks everything the case expects.
void check_update(const update_case &c)
{
    // Every failure below is tagged with the case description, because the same test body runs
    // many cases.
    SCOPED_TRACE(c.what);
    update_site site;
    update_home home;
    // ASSERTs inside prepare return only from the lambda, so the check on the next line is what
    // stops a case whose setup failed.
    c.prepare(site, home);
    if (::testing::Test::HasFatalFailure())
        return;
    // nginx is started only after prepare, so the files and manifest it serves are the ones the
    // case laid out.
    ASSERT_EQ(site.start(), "");
    // Runs the launcher to completion. It ends by becoming the chosen client, so its exit status
    // is that client's.
    test_util::run_result r = home.run(c.arguments, home.run_options());
    ASSERT_EQ(r.status, 0) << "the launcher (become the client) should end by itself; log:\n"
                           << home.log();
    const expectation &e = c.expect;

    // Compares the whole ordered list of request lines: a fetch too many, a missing one or a
    // different order all fail.
    EXPECT_EQ(site.requests(), e.requests);
    // Either the file must be absent, or it must match the expected records byte for byte in
    // manifest_text's format.
    if (e.no_local_manifest)
        EXPECT_FALSE(test_util::file_exists(home.local_manifest_path()));
    else
        EXPECT_EQ(home.local_manifest(), e2e::manifest_text(e.local_manifest));

    // Builds the full expected folder description: the case's own files plus the files the
    // launcher keeps there.
    std::map<std::string, std::string> wanted;
    for (const auto &file : e.files)
        wanted["/" + file.first] = file.second;
    // lock.tmp is expected in every run, and always empty.
    wanted["/lock.tmp"] = f("");
    if (!e.no_local_manifest)
        wanted["/update_manifest.lst"] = f(e2e::manifest_text(e.local_manifest));
    if (e.empty_download_tmp)
        wanted["/download.tmp"] = f("");
    e2e::tree_state found = e2e::read_tree(home.executables());
    // The size check together with the two loops means the folder must hold exactly the wanted
    // entries, no more and no fewer.
    EXPECT_EQ(found.size(), wanted.size());
    for (const auto &w : wanted) {
        auto it = found.find(w.first);
        if (it == found.end())
            ADD_FAILURE() << "missing from the executables folder: " << w.first;
        else
            EXPECT_TRUE(it->second == w.second)
                << w.first << " differs: " << it->second.size() << " bytes of description, wanted "
                << w.second.size();
    }
    for (const auto &entry : found)
        EXPECT_TRUE(wanted.count(entry.first))
            << "unexpected in the executables folder: " << entry.first;

    // ran.txt shows which client the launcher handed over to; only one client ran if the text
    // equals one ran line.
    EXPECT_EQ(home.ran(), e.ran);
    EXPECT_EQ(test_util::read_file(home.marker_path()), e.marker);
    std::vector<std::string> lines;
    for (const auto &line : e.log_lines)
        lines.push_back(substitute(line, home));
    // The expected lines must appear in this order, but other log lines may come between them.
    EXPECT_TRUE(e2e::has_lines_in_order(home.log(), lines));
}

using Update = e2e::update_world_test;

// The request line nginx records for a successful fetch of the remote manifest; almost every case
// starts with it.
const std::string manifest_request = update_site::get(e2e::remote_manifest_name);
// Logged when the executables folder has no local manifest yet.
const std::string no_manifest_line =
    "Unable to load local manifest file '$EXE/update_manifest.lst', creating new.";

std::vector<update_case> ordinary_cases()
{
    const releases &k = clients();
    const client &v1 = k.v1, &v2 = k.v2, &beta3 = k.beta3, &beta0 = k.beta0;
    // Each case's expectation is filled in field order: requests, local manifest, no-manifest
    // flag, files, empty temporary file, ran line, marker, log lines.
    return {
        {"fresh install: the first ordinary client of a published release is downloaded and booted",
         {},
         [&](update_site &s, update_home &) {
             // A fresh install fetches only v2. v1 is published but never asked for, and the new
             // manifest lists v2 alone.
             publish(s, {v1, v2, beta3});
         },
         {{manifest_request, update_site::get(v2.name)},
          {v2.listed()},
          false,
          {{v2.name, f(v2.content)}},
          false,
          v2.ran(),
          v2.name + "\n",
          {"Retrieved 3 records from remote server.", no_manifest_line,
           "Found first file 'pelter_0.9.2'.", "One file to update.",
           "Updating file 'pelter_0.9.2'.", "Saving file manifest due to completion.",
           "Trying executable '$EXE/pelter_0.9.2'."}}},

        {"a newer version published: downloaded and booted, the old one kept",
         {},
         [&](update_site &s, update_home &h) {
             publish(s, {v1, v2});
             // v1 is installed and listed. The update adds v2 ahead of it in the manifest and
             // leaves v1's file as it was.
             install(h, {v1}, {v1});
         },
         {{manifest_request, update_site::get(v2.name)},
          {v2.listed(), v1.listed()},
          false,
          {{v1.name, f(v1.content)}, {v2.name, f(v2.content)}},
          false,
          v2.ran(),
          v2.name + "\n",
          {"Loaded 1 entries from current manifest file '$EXE/update_manifest.lst'.",
           "Found first file 'pelter_0.9.2'.", "File 'pelter_0.9.1' up to date.",
           "One file to update.", "Updating file 'pelter_0.9.2'.",
           "Saving file manifest due to completion.", "Got executable filename 'pelter_0.9.2'.",
           "Got executable filename 'pelter_0.9.1'.", "Trying executable '$EXE/pelter_0.9.2'."}}},

        {"everything up to date: only the manifest is asked for",
         {},
         [&](update_site &s, update_home &h) {
             publish(s, {v1, v2});
             // Nothing is fetched after the manifest, and the run leaves an empty download.tmp in
             // the folder.
             install(h, {v1, v2}, {v2, v1});
         },
         {{manifest_request},
          {v2.listed(), v1.listed()},
          false,
          {{v1.name, f(v1.content)}, {v2.name, f(v2.content)}},
          true,
          v2.ran(),
          v2.name + "\n",
          {"File 'pelter_0.9.2' up to date.", "File 'pelter_0.9.1' up to date.",
           "Everything appears to be up to date already.",
           "Trying executable '$EXE/pelter_0.9.2'."}}},

        {"beta on by -b: the first beta file is downloaded too and the beta client boots",
         {"-b"},
         [&](update_site &s, update_home &h) {
             // With -b the first beta file is fetched before the first ordinary one. Both go into
             // the manifest, beta first, and the beta client boots.
             publish(s, {v1, v2, beta3});
             install(h, {v1}, {v1});
         },
         {{manifest_request, update_site::get(beta3.name), update_site::get(v2.name)},
          {v2.listed(), beta3.listed(), v1.listed()},
          false,
          {{v1.name, f(v1.content)}, {v2.name, f(v2.content)}, {beta3.name, f(beta3.content)}},
          false,
          beta3.ran(),
          beta3.name + "\n",
          {"Forcing beta test mode.", "Found first beta file 'pelter_beta_0.9.3'.",
           "Found first file 'pelter_0.9.2'.", "2 files to update.",
           "Updating file 'pelter_beta_0.9.3'.", "Updating file 'pelter_0.9.2'.",
           "Saving file manifest due to completion.",
           "Trying executable '$EXE/pelter_beta_0.9.3'."}}},

        {"beta on by launcher.cfg: only the first of two beta files is downloaded",
         {},
         [&](update_site &s, update_home &h) {
             // Two beta files are published but only beta3 is fetched. beta0 is neither fetched
             // nor listed.
             publish(s, {v1, v2, beta3, beta0});
             install(h, {v1, v2}, {v2, v1});
             // Turns beta mode on through launcher.cfg instead of an argument.
             ASSERT_TRUE(h.write_beta_config(1));
         },
         {{manifest_request, update_site::get(beta3.name)},
          {beta3.listed(), v2.listed(), v1.listed()},
          false,
          {{v1.name, f(v1.content)}, {v2.name, f(v2.content)}, {beta3.name, f(beta3.content)}},
          false,
          beta3.ran(),
          beta3.name + "\n",
          {"Found first beta file 'pelter_beta_0.9.3'.", "File 'pelter_0.9.2' up to date.",
           "One file to update.", "Updating file 'pelter_beta_0.9.3'.",
           "Trying executable '$EXE/pelter_beta_0.9.3'."}}},

        {"beta off by -u over launcher.cfg: no beta file is asked for, the installed one is not "
         "booted",
         {"-u"},
         [&](update_site &s, update_home &h) {
             publish(s, {v1, v2, beta3});
             // beta0 is installed and listed first. With -u it is kept in the folder and the
             // manifest, but only the ordinary clients are offered as executables.
             install(h, {v1, v2, beta0}, {beta0, v2, v1});
             // The config asks for beta; the "-u" argument of this case has to win over it.
             ASSERT_TRUE(h.write_beta_config(1));
         },
         {{manifest_request},
          {beta0.listed(), v2.listed(), v1.listed()},
          false,
          {{v1.name, f(v1.content)}, {v2.name, f(v2.content)}, {beta0.name, f(beta0.content)}},
          true,
          v2.ran(),
          v2.name + "\n",
          {"Forcing non-beta test mode.", "File 'pelter_0.9.2' up to date.",
           "Everything appears to be up to date already.",
           "Got executable filename 'pelter_0.9.2'.", "Got executable filename 'pelter_0.9.1'.",
           "Trying executable '$EXE/pelter_0.9.2'."}}},

        {"the newest client shortened by hand: downloaded again",
         {},
         [&](update_site &s, update_home &h) {
             publish(s, {v1, v2});
             install(h, {v1, v2}, {v2, v1});
             // Overwrites the installed v2 with its first 1000 bytes. The manifest still records
             // the full size, and that size mismatch forces a download.
             ASSERT_TRUE(h.install(v2.name, v2.content.substr(0, 1000)));
         },
         {{manifest_request, update_site::get(v2.name)},
          {v2.listed(), v1.listed()},
          false,
          {{v1.name, f(v1.content)}, {v2.name, f(v2.content)}},
          false,
          v2.ran(),
          v2.name + "\n",
          {"File 'pelter_0.9.2' had different expected size, forcing update.",
           "One file to update.", "Updating file 'pelter_0.9.2'.",
           "Saving file manifest due to completion."}}},

        {"an older client shortened by hand: downloaded again although not listed first",
         {},
         [&](update_site &s, update_home &h) {
             publish(s, {v1, v2});
             install(h, {v1, v2}, {v2, v1});
             // A size mismatch on v1, which is not the first file in the list, still causes it to
             // be fetched again.
             ASSERT_TRUE(h.install(v1.name, v1.content.substr(0, 100)));
         },
         {{manifest_request, update_site::get(v1.name)},
          {v2.listed(), v1.listed()},
          false,
          {{v1.name, f(v1.content)}, {v2.name, f(v2.content)}},
          false,
          v2.ran(),
          v2.name + "\n",
          {"File 'pelter_0.9.2' up to date.",
           "File 'pelter_0.9.1' had different expected size, forcing update.",
           "One file to update.", "Updating file 'pelter_0.9.1'."}}},

        {"the marker names the newest client: the next one boots",
         {},
         [&](update_site &s, update_home &h) {
             publish(s, {v1, v2});
             install(h, {v1, v2}, {v2, v1});
             // The marker names v2, which the launcher reads as a failed previous boot of v2. It
             // skips v2 and boots v1, and the marker is rewritten to v1.
             ASSERT_TRUE(test_util::write_file(h.marker_path(), v2.name + "\n"));
         },
         {{manifest_request},
          {v2.listed(), v1.listed()},
          false,
          {{v1.name, f(v1.content)}, {v2.name, f(v2.content)}},
          true,
          v1.ran(),
          v1.name + "\n",
          {"Everything appears to be up to date already.",
           "Previous boot of image 'pelter_0.9.2' failed.", "Skipping, will try older images.",
           "Trying executable '$EXE/pelter_0.9.1'."}}},

        {"no local manifest, the files present: the first client is downloaded again and listed "
         "alone",
         {},
         [&](update_site &s, update_home &h) {
             publish(s, {v1, v2});
             // Both clients are on disk without a manifest. Only v2 is fetched and recorded, so v1
             // stays on disk but is no longer listed.
             ASSERT_TRUE(h.install(v1.name, v1.content));
             ASSERT_TRUE(h.install(v2.name, v2.content));
         },
         {{manifest_request, update_site::get(v2.name)},
          {v2.listed()},
          false,
          {{v1.name, f(v1.content)}, {v2.name, f(v2.content)}},
          false,
          v2.ran(),
          v2.name + "\n",
          {no_manifest_line, "Found first file 'pelter_0.9.2'.", "One file to update.",
           "Saving file manifest due to completion.",
           "Loaded 1 entries from current manifest file "
           "'$EXE/update_manifest.lst'.",
           "Trying executable '$EXE/pelter_0.9.2'."}}},

        {"the server lists the launcher's own file names first: skipped, the next client installed",
         {},
         [&](update_site &s, update_home &h) {
             // A site built by hand: the manifest starts with two records whose names clash with
             // the launcher's own lock and manifest files.
             std::string junk = e2e::client_program("junk", 200);
             ASSERT_TRUE(s.serve_file("lock.tmp", junk));
             ASSERT_TRUE(s.serve_file("update_manifest.lst", junk));
             ASSERT_TRUE(s.serve_file(v2.name, v2.content));
             ASSERT_TRUE(s.serve_file(v1.name, v1.content));
             ASSERT_TRUE(s.serve_manifest({record_of("lock.tmp", junk),
                                           record_of("update_manifest.lst", junk), v2.listed(),
                                           v1.listed()}));
             // check_update still expects lock.tmp empty and update_manifest.lst to hold the
             // launcher's own manifest, so neither junk file may overwrite them.
             install(h, {v1}, {v1});
         },
         {{manifest_request, update_site::get(v2.name)},
          {v2.listed(), v1.listed()},
          false,
          {{v1.name, f(v1.content)}, {v2.name, f(v2.content)}},
          false,
          v2.ran(),
          v2.name + "\n",
          {"Skipping file 'lock.tmp' - the launcher keeps a file of its own by that name.",
           "Skipping file 'update_manifest.lst' - the launcher keeps a file of its own by that "
           "name.",
           "Found first file 'pelter_0.9.2'.", "One file to update.",
           "Updating file 'pelter_0.9.2'."}}},
    };
}

// The local manifest and the installed clients as they were: what every failing case starts from.
void installed_v1(update_home &h) { install(h, {clients().v1}, {clients().v1}); }

// Each case starts from v1 installed and listed. Apart from the missing beta case, each must leave
// that install as it was and boot v1.
std::vector<update_case> failure_cases()
{
    const releases &k = clients();
    const client &v1 = k.v1, &v2 = k.v2, &beta3 = k.beta3;
    // One message covers three cases below: a 404, an uncompressed body and a truncated gzip
    // stream.
    const std::string fetch_failed =
        "Error fetching update file 'manifest_linux64_executables.txt.gz' from remote server, "
        "aborting update.";
    // What is installed boots, and nothing of it changed.
    auto untouched = [&](std::vector<std::string> requests, bool empty_download_tmp,
                         std::vector<std::string> log_lines) {
        // Fields in order: the given requests, v1 alone in the manifest, a manifest present, v1
        // alone in the folder, the given temporary-file flag, v1 ran, the marker names v1, and the
        // given log lines.
        return expectation{
            std::move(requests), {v1.listed()}, false,          {{v1.name, f(v1.content)}},
            empty_download_tmp,  v1.ran(),      v1.name + "\n", std::move(log_lines)};
    };
    // The same two records the site publishes, as plain text, for the cases that serve the
    // manifest bytes by hand.
    std::string manifest_text = e2e::manifest_text({v2.listed(), v1.listed()}, "# test site\n");
    // The same text gzipped; the truncation case cuts bytes off the end of it.
    std::string gzipped = update_site::gzipped(manifest_text);
    return {
        {"the manifest missing on the server (404)",
         {},
         [&](update_site &s, update_home &h) {
             publish(s, {v1, v2});
             // The manifest now answers 404, which is why the expected request line carries that
             // status.
             ASSERT_TRUE(s.hide_manifest());
             installed_v1(h);
         },
         untouched({update_site::get(e2e::remote_manifest_name, 404)}, false,
                   {fetch_failed, "Trying executable '$EXE/pelter_0.9.1'."})},

        {"the manifest served uncompressed",
         {},
         [=](update_site &s, update_home &h) {
             publish(s, {v1, v2});
             // Plain text is served where a gzip stream is expected; it must be rejected like a
             // failed fetch.
             ASSERT_TRUE(s.serve_manifest_bytes(manifest_text));
             installed_v1(h);
         },
         untouched({manifest_request}, false,
                   {fetch_failed, "Trying executable '$EXE/pelter_0.9.1'."})},

        {"the manifest's gzip stream cut short",
         {},
         [=](update_site &s, update_home &h) {
             publish(s, {v1, v2});
             // A gzip stream ends in an 8-byte trailer (CRC-32 and length). Cutting 12 bytes
             // removes the trailer and part of the compressed data, and the size check makes sure
             // some data is left.
             ASSERT_GT(gzipped.size(), 40u);
             ASSERT_TRUE(s.serve_manifest_bytes(gzipped.substr(0, gzipped.size() - 12)));
             installed_v1(h);
         },
         untouched({manifest_request}, false,
                   {fetch_failed, "Trying executable '$EXE/pelter_0.9.1'."})},

        {"a listed client missing on the server (404)",
         {},
         [&](update_site &s, update_home &h) {
             publish(s, {v1, v2});
             // The manifest still lists v2, but its file now answers 404.
             s.remove_file(v2.name);
             installed_v1(h);
         },
         untouched({manifest_request, update_site::get(v2.name, 404)}, false,
                   {"Found first file 'pelter_0.9.2'.", "Updating file 'pelter_0.9.2'.",
                    "Unable to update file 'pelter_0.9.2' - download failed.",
                    "Trying executable '$EXE/pelter_0.9.1'."})},

        {"a missing beta file does not stop the run: the ordinary one after it is installed",
         {"-b"},
         [&](update_site &s, update_home &h) {
             publish(s, {v1, v2, beta3});
             // beta3's file answers 404. v2 is still fetched and installed after it, and only v2
             // is added to the manifest.
             s.remove_file(beta3.name);
             installed_v1(h);
         },
         {{manifest_request, update_site::get(beta3.name, 404), update_site::get(v2.name)},
          {v2.listed(), v1.listed()},
          false,
          {{v1.name, f(v1.content)}, {v2.name, f(v2.content)}},
          false,
          v2.ran(),
          v2.name + "\n",
          {"2 files to update.", "Updating file 'pelter_beta_0.9.3'.",
           "Unable to update file 'pelter_beta_0.9.3' - download failed.",
           "Updating file 'pelter_0.9.2'.", "Saving file manifest due to completion.",
           "Trying executable '$EXE/pelter_0.9.2'."}}},

        {"a served client longer than its record: refused, not installed",
         {},
         [&](update_site &s, update_home &h) {
             publish(s, {v1, v2});
             // Appends 16 bytes ("# one line more\n" is 16 characters), which is why the expected
             // message announces size + 16.
             ASSERT_TRUE(s.serve_file(v2.name, v2.content + "# one line more\n"));
             installed_v1(h);
         },
         untouched({manifest_request, update_site::get(v2.name)}, false,
                   {"Updating file 'pelter_0.9.2'.",
                    "Error in tavi_http_downloader::callback_message_received(), the answer "
                    "announces " +
                        std::to_string(v2.content.size() + 16) + " bytes where " +
                        std::to_string(v2.content.size()) + " were expected.  Aborting download.",
                    "Unable to update file 'pelter_0.9.2' - download failed.",
                    "Trying executable '$EXE/pelter_0.9.1'."})},

        {"a served client shorter than its record: refused, not installed",
         {},
         [&](update_site &s, update_home &h) {
             publish(s, {v1, v2});
             // The file is served cut to 2500 bytes, so the answer announces 2500 bytes while the
             // record promises the full size.
             ASSERT_TRUE(s.serve_file(v2.name, v2.content.substr(0, 2500)));
             installed_v1(h);
         },
         untouched({manifest_request, update_site::get(v2.name)}, false,
                   {"Error in tavi_http_downloader::callback_message_received(), the answer "
                    "announces 2500 bytes where " +
                        std::to_string(v2.content.size()) + " were expected.  Aborting download.",
                    "Unable to update file 'pelter_0.9.2' - download failed.",
                    "Trying executable '$EXE/pelter_0.9.1'."})},

        {"a folder where the new client should go: reported, nothing fetched or replaced",
         {},
         [&](update_site &s, update_home &h) {
             publish(s, {v1, v2});
             installed_v1(h);
             // Installing "pelter_0.9.2/keep" creates a folder named like the new client, which
             // blocks putting the file in its place.
             ASSERT_TRUE(h.install(v2.name + "/keep", "kept\n"));
         },
         [&] {
             // The record can never be installed: it is skipped when the manifest is read, so
             // no start fetches the file only to throw it away.
             expectation e =
                 untouched({manifest_request}, true,
                           {"Skipping file 'pelter_0.9.2' - it names a folder that is in the way.",
                            "Everything appears to be up to date already.",
                            "Trying executable '$EXE/pelter_0.9.1'."});
             // Folders are described as "d", and the file inside is keyed by its path under the
             // folder.
             e.files[v2.name] = "d";
             e.files[v2.name + "/keep"] = f("kept\n");
             return e;
         }()},
    };
}

} // namespace

// All ordinary cases run in one test, one after another, each on its own fresh site and HOME.
TEST_F(Update, WhatIsDownloadedAndBooted)
{
    for (const update_case &c : ordinary_cases())
        check_update(c);
}

// Same pattern for the failure cases; the test name states what they share.
TEST_F(Update, FailuresLeaveWhatIsInstalledAndBootIt)
{
    for (const update_case &c : failure_cases())
        check_update(c);
}

namespace {

// The bar's place in the window and its two colours.
constexpr int bar_left = 10, bar_right = 469, bar_top = 280, bar_bottom = 289;
// 469 - 10 + 1 = 460 columns, both ends included.
constexpr int bar_width = bar_right - bar_left + 1;
// The third status line, with a pixel to spare above and below.
constexpr int status_left = 10, status_top = 259, status_width = 460, status_height = 17;

// Exact equality with no tolerance: a pixel blended between the two greys matches neither, and
// filled_columns then rejects the row.
bool is_grey(e2e::rgb c, int level) { return c.r == level && c.g == level && c.b == level; }

// How many columns of the bar are filled from the left, when every row of it is one run of the
// done colour followed by one run of the remaining colour; else -1.
int filled_columns(const e2e::screenshot &shot, int x0, int y0)
{
    // -1 until the first row is read; afterwards every row must have the same filled width.
    int filled = -1;
    for (int y = y0 + bar_top; y <= y0 + bar_bottom; y++) {
        int x = x0 + bar_left;
        // Counts the done colour (grey 128) from the left edge.
        while (x <= x0 + bar_right && is_grey(shot.at(x, y), 128))
            x++;
        int row = x - (x0 + bar_left);
        // Then the remaining colour (grey 32) must run on to the right edge.
        while (x <= x0 + bar_right && is_grey(shot.at(x, y), 32))
            x++;
        // Rejects the screenshot if a row does not end exactly at bar_right or differs from the
        // rows above it. For example, a row with 200 done and 260 remaining columns ends at 10 +
        // 460 = 470, which passes.
        if (x != x0 + bar_right + 1 || (filled >= 0 && row != filled))
            return -1;
        filled = row;
    }
    return filled;
}

// "Downloading - <digits>.<digit>%", as the window writes the percentage, and after it the hint
// that Enter starts the installed client.
bool is_download_status(std::string text)
{
    // The hint is checked and removed first, so that what remains must end in the percent sign.
    const std::string head = "Downloading - ", hint = " (press Enter to play now)";
    if (text.size() < hint.size() || text.compare(text.size() - hint.size(), hint.size(), hint))
        return false;
    text.resize(text.size() - hint.size());
    // head.size() + 4 leaves room for the shortest valid form, "0.0%".
    if (text.compare(0, head.size(), head) != 0 || text.size() < head.size() + 4 ||
        text.back() != '%')
        return false;
    // The text between the head and '%'; for "Downloading - 42.5%" this is "42.5".
    std::string number = text.substr(head.size(), text.size() - head.size() - 1);
    size_t point = number.find('.');
    // Exactly one point, at least one digit before it and exactly one after it: "42.5" passes
    // (point at 2 == 4 - 2), while "42", ".5" and "4.25" fail.
    return point != std::string::npos && point > 0 && point == number.size() - 2 &&
           number.find_first_not_of("0123456789.") == std::string::npos &&
           number.find('.', point + 1) == std::string::npos;
}

} // namespace

// The only test that looks at the window while a download runs; the slow nginx location keeps the
// download open long enough to look.
TEST_F(Update, BarAndStatusLineShowTheDownloadUnderway)
{
    const releases &k = clients();
    // About 2.5 MB at 200 KB/s: seconds in the middle of the download to look at the window,
    // also when a sanitizer build reads the screenshots slowly on a busy machine.
    client large{k.v2.name, "v0.9.2-large", e2e::client_program("v0.9.2-large", 2500000)};
    // An nginx location block that throttles only the large client, so the manifest still comes at
    // once.
    update_site site("location = " + e2e::download_root + "/" + large.name +
                     " { limit_rate 200k; }");
    publish(site, {k.v1, large});
    update_home home;
    install(home, {k.v1}, {k.v1});
    ASSERT_EQ(site.start(), "");
    const std::string &display = test_util::private_display();
    // The launcher is started in the background, so the test can inspect its window while it runs.
    test_util::child_process launcher({MORVELLE_LAUNCHER_BINARY}, home.run_options());
    std::string id = e2e::find_window(display, title);
    ASSERT_FALSE(id.empty()) << home.log();
    std::vector<int> place = e2e::window_geometry(display, id);
    // The launcher's 480x300 window must sit in the middle of the 1024x768 display, at (272, 234).
    ASSERT_EQ(place, (std::vector<int>{(1024 - 480) / 2, (768 - 300) / 2, 480, 300})) << "centred";
    const int x0 = place[0], y0 = place[1];
    // Screenshots are taken only after the log shows that the large download has begun.
    ASSERT_TRUE(test_util::wait_until(
        [&] { return e2e::count_lines(home.log(), "Updating file '" + large.name + "'.") == 1; },
        20))
        << home.log();

    // Between 5 % and 95 %: both colours show, in one split shared by every row. The bar and the
    // status line are repainted one after the other: a screenshot may catch the bar moved and the
    // line not yet, so with tesseract at hand, wait for a screenshot that shows both.
    const bool reading = e2e::have_tesseract();
    // Kept outside the lambda, so the failure message and the later checks can use the last
    // screenshot and reading.
    e2e::screenshot shot;
    int filled = -1;
    std::string text;
    bool partly = test_util::wait_until(
        [&] {
            shot = e2e::take_screenshot(display);
            filled = shot.ok() ? filled_columns(shot, x0, y0) : -1;
            // With bar_width 460, bar_width / 20 is 23, so a filled width from 23 to 437 columns
            // counts as partly done.
            if (filled < bar_width / 20 || filled > bar_width - bar_width / 20)
                return false;
            // Without tesseract, a bar in that range is enough.
            if (!reading)
                return true;
            text = e2e::plain_text(e2e::read_text(shot, x0 + status_left, y0 + status_top,
                                                  status_width, status_height));
            // With tesseract, the status text must also read as a download percentage, so a frame
            // where only one of the two was repainted is skipped.
            return is_download_status(text);
        },
        20);
    ASSERT_TRUE(partly) << "bar: " << filled << " columns filled, status line read '" << text
                        << "'; log:\n"
                        << home.log();
    // If the launcher had already finished, the bar may have been caught after the download ended.
    EXPECT_TRUE(launcher.running()) << "the download ended before the bar was seen";

    if (reading) {
        // Text and bar come from one progress value; the two may be drawn a step apart.
        double percent = std::stod(text.substr(strlen("Downloading - ")));
        // The tolerance is 3% of 460, which is 13.8 columns. At 42.5% the expected fill is 195.5
        // columns.
        EXPECT_NEAR(bar_width * percent / 100, filled, bar_width * 0.03) << text;
        std::cout << "[ shot ] bar " << filled << "/" << bar_width << " columns, status '" << text
                  << "'\n";
    } else {
        std::cout << "[ shot ] bar " << filled << "/" << bar_width
                  << " columns; no tesseract, the status text was not read\n";
    }

    // The launcher is expected to finish the download and hand over to the large client within 40
    // seconds.
    EXPECT_EQ(launcher.wait(40), 0) << home.log();
    EXPECT_EQ(home.ran(), large.ran());
    // The progress dots of the 2.5 MB download (a dot a block) come in lines a reader can follow.
    int dot_lines = 0;
    // Lines made only of dots are the progress dots; each may be at most 65 characters, and there
    // must be more than four such lines.
    for (const std::string &line : test_util::lines_of(home.log()))
        if (!line.empty() && line.find_first_not_of('.') == std::string::npos) {
            dot_lines++;
            EXPECT_LE(line.size(), 65u);
        }
    EXPECT_GT(dot_lines, 4);
    // After the run both clients are whole, the manifest lists the new one first, and the site got
    // exactly one GET for it.
    EXPECT_EQ(test_util::read_file(home.executable(large.name)), large.content);
    EXPECT_EQ(test_util::read_file(home.executable(k.v1.name)), k.v1.content);
    EXPECT_EQ(home.local_manifest(), e2e::manifest_text({large.listed(), k.v1.listed()}));
    EXPECT_EQ(site.requests(),
              (std::vector<std::string>{manifest_request, update_site::get(large.name)}));
}

using e2e::small_disk;

// The first run has too little room and must change nothing. After the disk grows, the second run
// completes the same update.
TEST_F(Update, FullDiskKeepsTheOldClientAndTheNextRunWithRoomCompletes)
{
    const releases &k = clients();
    client large{k.v2.name, "v0.9.2-large", e2e::client_program("v0.9.2-large", 2500000)};
    update_site site;
    publish(site, {k.v1, large});
    ASSERT_EQ(site.start(), "");
    update_home home;
    // The folders must exist before small_disk mounts over the executables folder.
    ASSERT_TRUE(home.make_folders());
    // Room for the old client and the manifest, and for less than half the new client.
    small_disk disk(home.executables(), "1m");
    // errno from the mount attempt explains a failure to mount.
    ASSERT_TRUE(disk.mounted()) << strerror(errno);
    install(home, {k.v1}, {k.v1});
    // Saved, so the manifest can be shown byte for byte unchanged after the failed run.
    const std::string manifest_before = home.local_manifest();

    test_util::run_result r = home.run({}, home.run_options());
    ASSERT_EQ(r.status, 0) << home.log();
    // The lack of room is seen before the file is asked for: no GET, one line with the figures,
    // then the installed client boots.
    std::string log = home.log();
    const std::string lacking = "Not enough disk space to update 'pelter_0.9.2': ";
    // The leading and trailing newlines match whole log lines only.
    size_t updating = log.find("\nUpdating file 'pelter_0.9.2'.\n");
    size_t full = log.find("\n" + lacking);
    size_t booted = log.find("\nTrying executable '" + home.executable(k.v1.name) + "'.\n");
    // npos is the largest size_t, so requiring booted != npos together with the ordering means all
    // three lines were found, in this order.
    ASSERT_TRUE(updating < full && full < booted && booted != std::string::npos) << log;
    long long needed = -1, free_mib = -1;
    // Reads the two figures that follow the fixed prefix of the lacking-room line.
    ASSERT_EQ(sscanf(log.c_str() + full + 1 + lacking.size(), "%lld MiB needed, %lld MiB free.\n",
                     &needed, &free_mib),
              2)
        << log;
    // The client and a margin of 1 MiB, rounded up; less than the 1 MiB disk free.
    EXPECT_EQ(needed, ((long long)large.content.size() + (2 << 20) - 1) >> 20);
    // The reported free space must be 0 MiB or less, below what is needed.
    EXPECT_LE(free_mib, 0);
    // The run stopped before any download, so no download failure was logged.
    EXPECT_EQ(log.find("download failed"), std::string::npos) << log;
    EXPECT_EQ(home.ran(), k.v1.ran());
    EXPECT_EQ(test_util::read_file(home.executable(k.v1.name)), k.v1.content);
    EXPECT_EQ(home.local_manifest(), manifest_before);
    EXPECT_FALSE(test_util::file_exists(home.executable(large.name)));
    EXPECT_FALSE(test_util::file_exists(home.executable("download.tmp")));
    // Only the manifest was fetched, which confirms the space check comes before the GET.
    EXPECT_EQ(site.requests(), (std::vector<std::string>{manifest_request}));

    // Growing the mount to 8 MiB gives room for the new client and its margin.
    ASSERT_TRUE(disk.resize("8m")) << strerror(errno);
    // Empties ran.txt, so the check below sees only what the second run started.
    ASSERT_TRUE(test_util::write_file(home.home() + "/ran.txt", ""));
    r = home.run({}, home.run_options());
    ASSERT_EQ(r.status, 0) << home.log();
    EXPECT_EQ(home.ran(), large.ran());
    EXPECT_EQ(test_util::read_file(home.executable(large.name)), large.content);
    EXPECT_EQ(test_util::read_file(home.executable(k.v1.name)), k.v1.content);
    EXPECT_EQ(home.local_manifest(), e2e::manifest_text({large.listed(), k.v1.listed()}));
    EXPECT_FALSE(test_util::file_exists(home.executable("download.tmp")));
    // The request log spans both runs on the same site: manifest, then manifest and the client.
    EXPECT_EQ(site.requests(), (std::vector<std::string>{manifest_request, manifest_request,
                                                         update_site::get(large.name)}));
}

// While an update waits on the network the player can start the installed client at once; the
// part of the new client that came down stays in download.tmp for the next start. Without an
// installed client there is nothing to offer, and Enter does nothing.
TEST_F(Update, EnterPlaysTheInstalledClientWithoutWaiting)
{
    // The hint can only be seen by reading the status line, so without tesseract the test is
    // skipped.
    if (!e2e::have_tesseract())
        GTEST_SKIP() << "no tesseract to read the window";
    const releases &k = clients();
    client large{k.v2.name, "v0.9.2-large", e2e::client_program("v0.9.2-large", 2500000)};
    const std::string hint = " (press Enter to play now)";
    // The same steps run twice: with v1 installed, Enter starts it; with nothing installed, Enter
    // is ignored and the download finishes.
    for (bool installed : {true, false}) {
        SCOPED_TRACE(installed ? "an installed client" : "nothing installed");
        update_site site("location = " + e2e::download_root + "/" + large.name +
                         " { limit_rate 200k; }");
        publish(site, {k.v1, large});
        update_home home;
        if (installed)
            install(home, {k.v1}, {k.v1});
        ASSERT_EQ(site.start(), "");
        const std::string &display = test_util::private_display();
        test_util::child_process launcher({MORVELLE_LAUNCHER_BINARY}, home.run_options(60));
        std::string id = e2e::find_window(display, title);
        ASSERT_FALSE(id.empty()) << home.log();
        std::vector<int> place = e2e::window_geometry(display, id);
        // Waits until more than 100000 bytes have arrived, so that a partial file is on disk
        // before Enter is pressed.
        ASSERT_TRUE(test_util::wait_until(
            [&] {
                return test_util::file_exists(home.executable("download.tmp")) &&
                       test_util::read_file(home.executable("download.tmp")).size() > 100000;
            },
            30))
            << home.log();
        std::string text;
        // The result is not asserted; `hinted` below is checked against whatever text was read
        // last.
        test_util::wait_until(
            [&] {
                e2e::screenshot shot = e2e::take_screenshot(display);
                if (!shot.ok())
                    return false;
                text = e2e::plain_text(e2e::read_text(shot, place[0] + status_left,
                                                      place[1] + status_top, status_width,
                                                      status_height));
                return text.rfind("Downloading - ", 0) == 0;
            },
            10);
        // The hint must be present exactly when a client is installed.
        bool hinted = text.size() > hint.size() &&
                      text.compare(text.size() - hint.size(), hint.size(), hint) == 0;
        EXPECT_EQ(hinted, installed) << text;
        ASSERT_TRUE(e2e::press_keys(display, id, "Return"));
        EXPECT_EQ(launcher.wait(40), 0) << home.log();
        std::string log = home.log();
        if (installed) {
            EXPECT_EQ(home.ran(), k.v1.ran());
            EXPECT_TRUE(e2e::has_lines_in_order(
                log, {"Updating file '" + large.name + "'.",
                      "Enter pressed: starting the installed game without waiting for the update.",
                      "Trying executable '" + home.executable(k.v1.name) + "'."}));
            // The partial file stays: larger than 100000 bytes, smaller than the whole client, and
            // equal to its start.
            size_t kept = test_util::read_file(home.executable("download.tmp")).size();
            EXPECT_GT(kept, 100000u) << "the part that came down is kept";
            EXPECT_LT(kept, large.content.size());
            EXPECT_EQ(large.content.compare(0, kept,
                                            test_util::read_file(home.executable("download.tmp"))),
                      0);
            // The manifest still lists only v1, because the interrupted download did not complete.
            EXPECT_EQ(home.local_manifest(), e2e::manifest_text({k.v1.listed()}));
        } else {
            // With nothing installed, the launcher waits for the download to end and then boots
            // the new client.
            EXPECT_EQ(home.ran(), large.ran()) << "Enter waits for the download to end";
            EXPECT_EQ(e2e::count_lines(log, "Enter pressed: starting the installed game without "
                                            "waiting for the update."),
                      0);
        }
    }
}

namespace {

// The body bytes nginx sent for the GETs of `name` (its access log's last field).
long long body_bytes_sent(const update_site &site, const std::string &name)
{
    // Adds up the body sizes over every access-log line for this file, so a continued download
    // counts both of its GETs.
    long long total = 0;
    for (const std::string &line : test_util::lines_of(site.server().access_log()))
        if (line.find(" " + e2e::download_root + "/" + name + " ") != std::string::npos)
            total += atoll(line.c_str() + line.rfind(' ') + 1);
    return total;
}

} // namespace

// A download limit in launcher.cfg: a 4 MiB client at 512 KiB/s takes about 8 s (the run
// besides: its start and the client's boot, measured without the limit), and the file keeps the
// element. Without it the same update goes at full speed.
TEST_F(Update, DownloadLimitPacesTheDownloadAndStaysInTheSettings)
{
    const releases &k = clients();
    // 4 << 20 is 4,194,304 bytes, which at 512 KiB/s takes 8 s.
    client large{k.v2.name, "v0.9.2-large", e2e::client_program("v0.9.2-large", 4 << 20)};
    // took[0] holds the run without a limit, took[1] the run with 512 KiB/s.
    double took[2] = {0, 0};
    for (int limited : {0, 1}) {
        SCOPED_TRACE(limited ? "512 KiB/s" : "no limit");
        update_site site;
        publish(site, {k.v1, large});
        ASSERT_EQ(site.start(), "");
        update_home home;
        install(home, {k.v1}, {k.v1});
        // Writes launcher.cfg, so the limited run has a file to insert its element into.
        ASSERT_TRUE(home.write_beta_config(0));
        std::string config = test_util::read_file(home.config("launcher.cfg"));
        if (limited) {
            // The element goes just before the closing tag, inside the config.
            config.insert(config.find("</launcher_config>"),
                          "  <download_limit_kib>512</download_limit_kib>\n");
            ASSERT_TRUE(test_util::write_file(home.config("launcher.cfg"), config));
        }
        double start = test_util::now_seconds();
        test_util::run_result r = home.run({}, home.run_options());
        took[limited] = test_util::now_seconds() - start;
        ASSERT_EQ(r.status, 0) << home.log();
        EXPECT_EQ(home.ran(), large.ran());
        // After each run the config must match, byte for byte, what this test wrote, so the
        // launcher keeps the limit element.
        EXPECT_EQ(test_util::read_file(home.config("launcher.cfg")), config);
        EXPECT_EQ(site.requests(),
                  (std::vector<std::string>{manifest_request, update_site::get(large.name)}));
    }
    std::cout << "[ limit ] run without limit " << took[0] << " s, at 512 KiB/s " << took[1]
              << " s\n";
    // At full speed the whole run, boot included, takes under 4 s.
    EXPECT_LT(took[0], 4.0) << "full speed";
    // 7.2 s is 90% of 8 s; 8.8 s is 110% of it, checked against the time the limit adds over the
    // unlimited run.
    EXPECT_GE(took[1], 7.2);
    EXPECT_LE(took[1] - took[0], 8.8);
}

// A run killed while a large client comes down slowly leaves its part and a record; the next run
// asks only for the rest (Range and If-Range), and the client that boots is the new one, whole.
TEST_F(Update, AKilledDownloadIsContinuedByTheNextRun)
{
    const releases &k = clients();
    client large{k.v2.name, "v0.9.2-large", e2e::client_program("v0.9.2-large", 2500000)};
    // 500k keeps the 2.5 MB download running for several seconds, enough to kill it part way
    // through.
    update_site site("location = " + e2e::download_root + "/" + large.name +
                     " { limit_rate 500k; }");
    publish(site, {k.v1, large});
    ASSERT_EQ(site.start(), "");
    update_home home;
    install(home, {k.v1}, {k.v1});
    // The partial file; its ".record" companion holds what is needed to resume.
    const std::string part = home.executable("download.tmp");
    {
        // A block, so the child_process object is gone before the second run.
        test_util::child_process launcher({MORVELLE_LAUNCHER_BINARY}, home.run_options());
        ASSERT_TRUE(test_util::wait_until(
            [&] {
                // Waits for the record file and more than 600000 bytes, so there is a part worth
                // resuming.
                return test_util::file_exists(part + ".record") &&
                       test_util::read_file(part).size() > 600000;
            },
            20))
            << home.log();
        // SIGKILL gives the launcher no chance to clean up, so whatever is on disk is left by an
        // abrupt stop.
        ASSERT_EQ(kill(launcher.pid(), SIGKILL), 0);
        EXPECT_NE(launcher.wait(10), -1);
    }
    size_t kept = test_util::read_file(part).size();
    ASSERT_GT(kept, 0u);
    // The kept bytes must equal the start of the real client.
    EXPECT_EQ(large.content.compare(0, kept, test_util::read_file(part)), 0) << "a true prefix";
    EXPECT_EQ(test_util::read_file(home.executable(k.v1.name)), k.v1.content);

    // The second run resumes the download, and the record file is removed once the client is
    // whole.
    test_util::run_result r = home.run({}, home.run_options());
    ASSERT_EQ(r.status, 0) << home.log();
    EXPECT_EQ(home.ran(), large.ran());
    EXPECT_EQ(test_util::read_file(home.executable(large.name)), large.content);
    EXPECT_FALSE(test_util::file_exists(part + ".record"));
    std::vector<std::string> requests = site.requests();
    // Four requests: manifest and full GET from the killed run, then manifest and the ranged GET.
    ASSERT_EQ(requests.size(), 4u);
    // Status 206 shows that the server answered the Range request with partial content.
    EXPECT_EQ(requests[3], "GET " + e2e::download_root + "/" + large.name + " HTTP/1.1 206");
    // The second run took what the first one did not keep, and no more; the first may have
    // had some bytes in flight when it was killed.
    long long sent = body_bytes_sent(site, large.name);
    // Up to 256 KiB more than one full copy is allowed, for bytes that were in flight when the
    // first run was killed.
    EXPECT_LE(sent, (long long)large.content.size() + 256 * 1024);
    // The two runs together must have received at least the whole client.
    EXPECT_GE(sent, (long long)large.content.size());
}

// Signed releases as a player meets them: the launcher built with the tests' release key (the
// signed build) and the default one, releases published with morvelle-publish --sign, served by
// nginx under the shipped host name, and every way a release can fail to prove itself. A refused
// release changes nothing in the executables folder and the installed client starts.
#include "tests/e2e/update_site.h"

#include <gtest/gtest.h>

#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using e2e::record;
using e2e::record_of;
using e2e::update_home;
using e2e::update_site;

namespace {

const std::string signature_name = e2e::remote_manifest_name + ".sig";
const std::string signed_launcher = MORVELLE_SIGNED_LAUNCHER_BINARY;
const std::string unsigned_launcher = MORVELLE_LAUNCHER_BINARY;
const std::string release_key = MORVELLE_TEST_RELEASE_KEY;

struct client {
    std::string name, tag, content;
    record listed() const { return record_of(name, content); }
};

const client &installed_client()
{
    static const client c{"pelter_1.0.1", "v1.0.1", e2e::client_program("v1.0.1", 3000)};
    return c;
}
const client &new_client()
{
    static const client c{"pelter_1.0.2", "v1.0.2", e2e::client_program("v1.0.2", 5000)};
    return c;
}

// morvelle-publish with `options` before the release and site folders; "" or what failed.
std::string publish(const update_site &site, const std::vector<std::string> &options)
{
    std::vector<std::string> argv = {MORVELLE_PUBLISH_BINARY};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(site.release_dir());
    argv.push_back(site.site_dir());
    test_util::run_result r = test_util::run(argv);
    return r.status == 0 ? "" : r.out + r.err;
}

void publish_both(update_site &site, const std::vector<std::string> &options)
{
    ASSERT_TRUE(site.add_release_file(installed_client().name, installed_client().content));
    ASSERT_TRUE(site.add_release_file(new_client().name, new_client().content));
    ASSERT_EQ(publish(site, options), "");
}

std::vector<std::string> signed_with(const std::string &key, int serial)
{
    return {"--sign", key, "--serial", std::to_string(serial)};
}

struct signed_case {
    std::string what;
    bool signed_build;
    std::function<void(update_site &, update_home &)> prepare;
    bool installs;                      // the new client is installed and starts
    std::vector<std::string> requests;  // what nginx was asked for, in order
    std::string serial_after;           // release_serial.txt afterwards; "-" for no file
    std::vector<std::string> log_lines; // in this order
};

const std::string manifest_request = update_site::get(e2e::remote_manifest_name);
const std::string signature_request = update_site::get(signature_name);
const std::string signature_missing = update_site::get(signature_name, 404);
const std::string new_client_request = update_site::get(new_client().name);

std::vector<signed_case> cases()
{
    const client &v2 = new_client();
    return {
        {"a signed release installs, and its serial is kept",
         true,
         [](update_site &s, update_home &) { publish_both(s, signed_with(release_key, 5)); },
         true,
         {manifest_request, signature_request, new_client_request},
         "5\n",
         {"Release signature verified, release serial 5.", "Found first file 'pelter_1.0.2'.",
          "Saving file manifest due to completion."}},

        {"the same serial again is the same release: accepted",
         true,
         [](update_site &s, update_home &h) {
             publish_both(s, signed_with(release_key, 5));
             ASSERT_TRUE(test_util::write_file(h.config("release_serial.txt"), "5\n"));
         },
         true,
         {manifest_request, signature_request, new_client_request},
         "5\n",
         {"Release signature verified, release serial 5."}},

        {"a tampered file of the same size is never put in place",
         true,
         [&](update_site &s, update_home &) {
             publish_both(s, signed_with(release_key, 6));
             std::string evil = v2.content;
             evil.replace(evil.find("v1.0.2"), 6, "EVIL!!");
             ASSERT_EQ(evil.size(), v2.content.size());
             ASSERT_TRUE(s.serve_file(v2.name, evil));
         },
         false,
         {manifest_request, signature_request, new_client_request},
         "6\n",
         {"Release signature verified, release serial 6.",
          "File 'pelter_1.0.2' does not match the SHA-256 digest its manifest lists.",
          "Unable to update file 'pelter_1.0.2' - download failed."}},

        {"a tampered manifest does not match its signature",
         true,
         [&](update_site &s, update_home &) {
             publish_both(s, signed_with(release_key, 7));
             record evil = v2.listed();
             evil.hash = std::string(64, 'e');
             ASSERT_TRUE(s.serve_manifest_bytes(
                 update_site::gzipped(e2e::manifest_text({evil}, "# release-serial 7\n"))));
         },
         false,
         {manifest_request, signature_request},
         "-",
         {"Release signature '" + signature_name +
          "' does not match the manifest, aborting update."}},

        {"a signature by another key",
         true,
         [](update_site &s, update_home &h) {
             std::string other = h.home() + "/other-studio.pem";
             ASSERT_EQ(test_util::run({MORVELLE_PUBLISH_BINARY, "--new-key", other}).status, 0);
             publish_both(s, signed_with(other, 8));
         },
         false,
         {manifest_request, signature_request},
         "-",
         {"Release signature '" + signature_name +
          "' does not match the manifest, aborting update."}},

        {"a missing signature",
         true,
         [](update_site &s, update_home &) {
             publish_both(s, signed_with(release_key, 9));
             s.remove_file(signature_name);
         },
         false,
         {manifest_request, signature_missing},
         "-",
         {"Unable to fetch release signature '" + signature_name +
          "' from remote server, aborting update."}},

        {"a truncated signature",
         true,
         [](update_site &s, update_home &) {
             publish_both(s, signed_with(release_key, 10));
             std::string signature = test_util::read_file(s.folder() + "/" + signature_name);
             ASSERT_EQ(signature.size(), 64u);
             ASSERT_TRUE(s.serve_file(signature_name, signature.substr(0, 63)));
         },
         false,
         {manifest_request, signature_request},
         "-",
         {"Release signature '" + signature_name + "' is malformed, aborting update."}},

        {"an older signed release replayed after a newer one was accepted",
         true,
         [](update_site &s, update_home &h) {
             publish_both(s, signed_with(release_key, 11));
             ASSERT_TRUE(test_util::write_file(h.config("release_serial.txt"), "12\n"));
         },
         false,
         {manifest_request, signature_request},
         "12\n",
         {"Release serial 11 is older than release serial 12 accepted before, aborting update."}},

        {"an unsigned release offered to the signed build",
         true,
         [](update_site &s, update_home &) { publish_both(s, {}); },
         false,
         {manifest_request, signature_missing},
         "-",
         {"Unable to fetch release signature '" + signature_name +
          "' from remote server, aborting update."}},

        {"the default build takes an unsigned release as before, with no extra request",
         false,
         [](update_site &s, update_home &) { publish_both(s, {}); },
         true,
         {manifest_request, new_client_request},
         "-",
         {"Found first file 'pelter_1.0.2'.", "Saving file manifest due to completion."}},

        {"the default build reads a signed release's serial line as a comment",
         false,
         [](update_site &s, update_home &) { publish_both(s, signed_with(release_key, 3)); },
         true,
         {manifest_request, new_client_request},
         "-",
         {"Found first file 'pelter_1.0.2'.", "Saving file manifest due to completion."}},
    };
}

using SignedRelease = e2e::update_world_test;

TEST_F(SignedRelease, OnlyWhatTheStudioSignedIsInstalled)
{
    const client &v1 = installed_client(), &v2 = new_client();
    for (const signed_case &c : cases()) {
        SCOPED_TRACE(c.what);
        update_site site;
        update_home home;
        ASSERT_TRUE(home.install(v1.name, v1.content));
        ASSERT_TRUE(home.write_local_manifest({v1.listed()}));
        c.prepare(site, home);
        if (HasFatalFailure())
            return;
        // What the executables folder holds before, apart from the files each run remakes.
        std::vector<std::string> remade = {home.executable("lock.tmp"),
                                           home.executable("download.tmp")};
        e2e::tree_state before = e2e::read_tree(home.executables(), remade);
        ASSERT_EQ(site.start(), "");

        std::vector<std::string> argv = {c.signed_build ? signed_launcher : unsigned_launcher};
        test_util::run_result r = test_util::run(argv, home.run_options());
        ASSERT_EQ(r.status, 0) << "the launcher (become the client) should end by itself; log:\n"
                               << home.log();

        EXPECT_EQ(site.requests(), c.requests);
        e2e::tree_state after = e2e::read_tree(home.executables(), remade);
        if (c.installs) {
            EXPECT_EQ(test_util::read_file(home.executable(v2.name)), v2.content);
            EXPECT_EQ(home.local_manifest(), e2e::manifest_text({v2.listed(), v1.listed()}));
            EXPECT_EQ(home.ran(), e2e::ran_line(v2.tag, v2.name));
        } else {
            EXPECT_TRUE(after == before) << "the executables folder changed";
            EXPECT_EQ(home.ran(), e2e::ran_line(v1.tag, v1.name));
        }
        EXPECT_FALSE(test_util::file_exists(home.executable("download.tmp")) &&
                     !test_util::read_file(home.executable("download.tmp")).empty())
            << "a download was left behind";
        std::string serial_path = home.config("release_serial.txt");
        if (c.serial_after == "-")
            EXPECT_FALSE(test_util::file_exists(serial_path));
        else
            EXPECT_EQ(test_util::read_file(serial_path), c.serial_after);
        EXPECT_TRUE(e2e::has_lines_in_order(home.log(), c.log_lines));
        // The default build says nothing of signatures.
        if (!c.signed_build) {
            EXPECT_EQ(home.log().find("signature"), std::string::npos) << home.log();
        }
    }
}

} // namespace

// Several update sites: the launcher given two URLs through MORVELLE_UPDATE_URL tries the first
// and, when it is dead, answers 404 or serves a damaged manifest, the second, with one log line
// per failed site; the files come from the site whose manifest was taken. Both sites are real
// nginx servers on loopback in the test's private namespaces, the first on another port.
#include "tests/e2e/update_site.h"

#include <functional>
#include <gtest/gtest.h>

using e2e::update_home;
using e2e::update_site;

namespace {

// The first site listens on its own port so that both nginx servers can run on loopback under the
// same host name; the second keeps update_site's default port, which is why second_url carries no
// port.
constexpr int first_port = 8081;
const std::string first_url =
    "http://" + e2e::update_host + ":" + std::to_string(first_port) + e2e::download_root;
const std::string second_url = "http://" + e2e::update_host + e2e::download_root;
// Nothing listens there.
const std::string dead_url = "http://127.0.0.1:8089" + e2e::download_root;

// content is built from tag in its default member initializer, so tag has to stay declared before
// content or content would be built from an unset string.
struct client {
    std::string name, tag;
    std::string content = e2e::client_program(tag, 2000);
};
const client v1{"pelter_0.9.1", "v0.9.1"};
const client v2{"pelter_0.9.2", "v0.9.2"};

// A failing ASSERT here returns only from publish, not from the test; callers inside a case's
// prepare rely on the HasFatalFailure check in the test body to stop.
void publish(update_site &site, const client &c)
{
    ASSERT_TRUE(site.add_release_file(c.name, c.content));
    ASSERT_EQ(site.publish(), "");
}

// The second form records the request answered with 404, so a case can expect exactly which status
// each site gave.
const std::string manifest_get = update_site::get(e2e::remote_manifest_name);
const std::string manifest_404 = update_site::get(e2e::remote_manifest_name, 404);

// With more false the line ends in a plain full stop, as for the last site tried:
// site_failed(second_url, "...", false) ends "failed: ...." with no "trying the next one".
std::string site_failed(const std::string &url, const std::string &why, bool more = true)
{
    return "Update site '" + url + "' failed: " + why + (more ? "; trying the next one." : ".");
}
std::string taking(const std::string &url)
{
    return "Taking the release of update site '" + url + "'.";
}

// prepare runs before either site starts, so it can publish or damage what the sites will serve
// and set up the home. log_lines may hold "$EXE", which the test swaps for the home's executables
// directory.
struct mirror_case {
    std::string what;
    std::string urls; // MORVELLE_UPDATE_URL
    std::function<void(update_site &first, update_site &second, update_home &)> prepare;
    std::vector<std::string> first_requests, second_requests;
    const client *ran;                  // the client that was booted
    std::vector<std::string> log_lines; // in this order, after the line naming the variable
    int failure_lines;                  // lines beginning "Update site '"
};

// Each call builds the cases afresh; the lambdas capture nothing and reach the clients through the
// globals.
std::vector<mirror_case> cases()
{
    const std::string both = first_url + " " + second_url;
    return {
        {"the first site serves: the files come from it, the second is never asked",
         both,
         [](update_site &first, update_site &second, update_home &) {
             publish(first, v2);
             publish(second, v1);
         },
         {manifest_get, update_site::get(v2.name)},
         {},
         &v2,
         {"Trying executable '$EXE/pelter_0.9.2'."},
         0},
        {"the first site is dead",
         dead_url + " " + second_url,
         [](update_site &, update_site &second, update_home &) { publish(second, v1); },
         {},
         {manifest_get, update_site::get(v1.name)},
         &v1,
         {site_failed(dead_url, "no connection could be made"), taking(second_url)},
         1},
        {"the first site answers 404",
         both,
         [](update_site &, update_site &second, update_home &) { publish(second, v1); },
         {manifest_404},
         {manifest_get, update_site::get(v1.name)},
         &v1,
         {site_failed(first_url, "its answer was no whole manifest"), taking(second_url)},
         1},
        {"the first site serves a damaged manifest",
         both,
         [](update_site &first, update_site &second, update_home &) {
             // A whole manifest for v2 is made first, then only its first half is served (say 300
             // bytes become 150), so the launcher reads a cut manifest and must move on to the
             // second site.
             publish(first, v2);
             std::string bytes = first.manifest_bytes();
             ASSERT_TRUE(first.serve_manifest_bytes(bytes.substr(0, bytes.size() / 2)));
             publish(second, v1);
         },
         {manifest_get},
         {manifest_get, update_site::get(v1.name)},
         &v1,
         {site_failed(first_url, "its answer was no whole manifest"), taking(second_url)},
         1},
        {"a word that is no URL is reported and passed over",
         "ftp://" + e2e::update_host + e2e::download_root + " " + second_url,
         [](update_site &, update_site &second, update_home &) { publish(second, v1); },
         {},
         {manifest_get, update_site::get(v1.name)},
         &v1,
         {"Update site URL 'ftp://" + e2e::update_host + e2e::download_root +
          "' is not used: the URL does not begin with http:// or https://."},
         1},
        {"every site fails: the installed client boots",
         both,
         [](update_site &, update_site &, update_home &home) {
             // Both sites answer 404, so the launcher can only boot what is already installed;
             // without this install and local manifest there would be no client to run.
             ASSERT_TRUE(home.install(v1.name, v1.content));
             ASSERT_TRUE(home.write_local_manifest({e2e::record_of(v1.name, v1.content)}));
         },
         {manifest_404},
         {manifest_404},
         &v1,
         {site_failed(first_url, "its answer was no whole manifest"),
          site_failed(second_url, "its answer was no whole manifest", false),
          "Error fetching update file '" + e2e::remote_manifest_name +
              "' from remote server, aborting update.",
          "Trying executable '$EXE/pelter_0.9.1'."},
         2},
    };
}

using UpdateMirrors = e2e::update_world_test;

} // namespace

TEST_F(UpdateMirrors, EachFailedSiteIsPassedOverAndTheFilesComeFromTheSiteTaken)
{
    for (const mirror_case &c : cases()) {
        SCOPED_TRACE(c.what);
        // New sites and a new home for every case, so requests and installed files never carry
        // over between cases.
        update_site first("", first_port), second;
        update_home home;
        c.prepare(first, second, home);
        // Needed because ASSERTs inside prepare only leave the lambda.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(first.start(), "");
        ASSERT_EQ(second.start(), "");
        test_util::run_options o = home.run_options();
        o.set.push_back("MORVELLE_UPDATE_URL=" + c.urls);
        test_util::run_result r = home.run({}, o);
        std::string log = home.log();
        EXPECT_EQ(r.status, 0) << log;
        EXPECT_EQ(first.requests(), c.first_requests);
        EXPECT_EQ(second.requests(), c.second_requests);
        EXPECT_EQ(home.ran(), e2e::ran_line(c.ran->tag, c.ran->name));
        EXPECT_EQ(test_util::read_file(home.executable(c.ran->name)), c.ran->content);
        // The launcher first names the variable and quotes its whole value, the URL list as given.
        std::vector<std::string> lines = {
            "Using the update site URLs of MORVELLE_UPDATE_URL in place of the built-in ones: '" +
            c.urls + "'."};
        // Taken by value so the replacement leaves the case's own lines untouched; only the first
        // "$EXE" in a line is replaced, 4 being its length.
        for (std::string line : c.log_lines) {
            size_t at = line.find("$EXE");
            if (at != std::string::npos)
                line.replace(at, 4, home.executables());
            lines.push_back(line);
        }
        EXPECT_TRUE(e2e::has_lines_in_order(log, lines));
        // The prefix also matches "Update site URL '...' is not used", so the ftp case counts 1
        // line though no site was asked.
        int failure_lines = 0;
        for (const std::string &line : test_util::lines_of(log))
            failure_lines += line.rfind("Update site ", 0) == 0;
        EXPECT_EQ(failure_lines, c.failure_lines) << log;
    }
}

TEST_F(UpdateMirrors, WithoutTheVariableTheBuiltInSiteIsUsedAndNothingIsAdded)
{
    // Both sites run with different releases, so the requests show which one the launcher chose
    // without the variable.
    update_site first("", first_port), second;
    publish(first, v2);
    publish(second, v1);
    ASSERT_EQ(first.start(), "");
    ASSERT_EQ(second.start(), "");
    update_home home;
    // "" leaves the variable unset and " " sets it to a single space; each run must fall back to
    // the built-in site.
    for (const char *blank : {"", " "}) {
        test_util::run_options o = home.run_options();
        if (*blank)
            o.set.push_back(std::string("MORVELLE_UPDATE_URL=") + blank);
        test_util::run_result r = home.run({}, o);
        EXPECT_EQ(r.status, 0) << home.log();
    }
    EXPECT_EQ(first.requests(), std::vector<std::string>{});
    // The first run fetches the manifest and v1; the second finds v1 already installed and fetches
    // only the manifest, hence three requests.
    EXPECT_EQ(second.requests(),
              (std::vector<std::string>{manifest_get, update_site::get(v1.name), manifest_get}));
    // Neither run mentions the variable or reports any site failure.
    EXPECT_EQ(home.log().find("MORVELLE_UPDATE_URL"), std::string::npos);
    EXPECT_EQ(home.log().find("Update site"), std::string::npos);
}

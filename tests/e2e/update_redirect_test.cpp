// Redirects from nginx (`return 301/302/303/307/308`) in front of the update site. A launcher
// built with MORVELLE_FOLLOW_REDIRECTS follows up to ten of them, one log line each, never from
// https to http, and takes the files from the folder the manifest finally came from; the
// default build takes only a 200 and boots the client it has.
#include "tests/common/ssl_peer.h"
#include "tests/e2e/update_site.h"

#include <gtest/gtest.h>

using e2e::update_home;
using e2e::update_site;

namespace {

const std::string manifest = e2e::remote_manifest_name;
const std::string host = e2e::update_host;
constexpr int other_port = 8080;

struct client {
    std::string name, tag;
    std::string content = e2e::client_program(tag, 2000);
};
const client v1{"pelter_1", "v1"};
const client v2{"pelter_2", "v2"};

// The path of hop `i` of a chain: the first is the folder the launcher is given.
std::string hop_path(size_t i)
{
    return (i == 0 ? std::string("/start/") : "/hop" + std::to_string(i) + "/") + manifest;
}

// nginx locations that answer the manifest's request in /start/ with codes[0] to the next hop,
// and so on; the last hop points at `target` (a Location as given). Every other file of /start/
// and of the hops is missing, so a file asked for in the wrong folder fails.
std::string chain(const std::vector<int> &codes, const std::string &target)
{
    std::string config = "    absolute_redirect off;\n"
                         "    listen 127.0.0.1:" +
                         std::to_string(other_port) + ";\n";
    for (size_t i = 0; i < codes.size(); i++)
        config += "    location = " + hop_path(i) + " { return " + std::to_string(codes[i]) + " " +
                  (i + 1 < codes.size() ? hop_path(i + 1) : target) + "; }\n";
    return config;
}

std::vector<int> codes_of(int hops)
{
    const int codes[] = {301, 302, 303, 307, 308};
    std::vector<int> out;
    for (int i = 0; i < hops; i++)
        out.push_back(codes[i % 5]);
    return out;
}

struct redirect_case {
    std::string what;
    std::string launcher;
    std::string scheme; // of the URL the launcher is given
    std::vector<int> codes;
    std::string target;     // the last hop's Location
    std::string target_url; // what it resolves to
    int followed;           // redirects the log shows
    std::string refusal;    // the beginning of the line that refuses; "" when v2 is installed
};

// The launcher's lines that begin with `start`.
std::vector<std::string> lines_beginning(const std::string &log, const std::string &start)
{
    std::vector<std::string> out;
    for (const std::string &line : test_util::lines_of(log))
        if (line.rfind(start, 0) == 0)
            out.push_back(line);
    return out;
}

struct redirect_certificates {
    static bool make(const std::string &dir)
    {
        return test_util::make_certificate_authority(dir, "ca", "Studio Test CA") &&
               test_util::issue_certificate(dir, "server", "ca", "DNS:" + host, 2);
    }
};

using UpdateRedirect = e2e::certificates_world_test<redirect_certificates>;

} // namespace

TEST_F(UpdateRedirect, ChainsAreFollowedToTheFolderTheManifestCameFrom)
{
    ASSERT_TRUE(made_) << "openssl could not make the test certificate";
    const std::string redirects = MORVELLE_REDIRECTS_LAUNCHER_BINARY;
    const std::string folder_path = e2e::download_root + "/" + manifest;
    const std::string http_folder = "http://" + host + folder_path;
    const std::string refused_after = "Error in tavi_http_downloader::download(), 'http://" + host +
                                      hop_path(10) + "' redirects (301) once more after 10";
    const redirect_case cases[] = {
        {"301 to an absolute path", redirects, "http", {301}, folder_path, http_folder, 1, ""},
        {"302 to an absolute URL", redirects, "http", {302}, http_folder, http_folder, 1, ""},
        {"303 to a relative path",
         redirects,
         "http",
         {303},
         "../downloads/pelter_v3/" + manifest,
         http_folder,
         1,
         ""},
        {"307 to another port",
         redirects,
         "http",
         {307},
         "http://" + host + ":" + std::to_string(other_port) + folder_path,
         "http://" + host + ":" + std::to_string(other_port) + folder_path,
         1,
         ""},
        {"308 from https to https",
         redirects,
         "https",
         {308},
         folder_path,
         "https://" + host + folder_path,
         1,
         ""},
        {"ten redirects", redirects, "http", codes_of(10), folder_path, http_folder, 10, ""},
        {"eleven redirects", redirects, "http", codes_of(11), folder_path, http_folder, 10,
         refused_after},
        {"from https to http",
         redirects,
         "https",
         {301},
         http_folder,
         http_folder,
         0,
         "Error in tavi_http_downloader::download(), refusing the redirect (301) from 'https://" +
             host + hop_path(0) + "' to '" + http_folder + "': it leaves HTTPS."},
        {"the default build",
         MORVELLE_LAUNCHER_BINARY,
         "http",
         {301},
         folder_path,
         http_folder,
         0,
         "Error fetching update file '" + manifest + "' from remote server, aborting update."},
    };
    const std::string tls = "    ssl_certificate " + (*dir_ / "server.crt") + ";\n" +
                            "    ssl_certificate_key " + (*dir_ / "server.key") + ";\n" +
                            "    listen 127.0.0.1:443 ssl;\n";
    for (const redirect_case &c : cases) {
        SCOPED_TRACE(c.what);
        update_site site(tls + chain(c.codes, c.target));
        ASSERT_TRUE(site.add_release_file(v2.name, v2.content));
        ASSERT_EQ(site.publish(), "");
        ASSERT_EQ(site.start(), "");
        update_home home;
        ASSERT_TRUE(home.install(v1.name, v1.content));
        ASSERT_TRUE(home.write_local_manifest({e2e::record_of(v1.name, v1.content)}));
        std::string manifest_before = home.local_manifest();

        test_util::run_options o = home.run_options();
        o.set.push_back("MORVELLE_UPDATE_URL=" + c.scheme + "://" + host + "/start");
        o.set.push_back("SSL_CERT_FILE=" + (*dir_ / "ca.crt"));
        o.set.push_back("SSL_CERT_DIR=" + dir_->path());
        test_util::run_result r = test_util::run({c.launcher}, o);
        std::string log = home.log();
        EXPECT_EQ(r.status, 0) << log;

        // Every hop asked once, with its code, up to the last one the launcher followed.
        std::vector<std::string> asked;
        size_t hops = std::min(c.codes.size(), size_t(c.followed + 1));
        for (size_t i = 0; i < hops; i++)
            asked.push_back("GET " + hop_path(i) + " HTTP/1.1 " + std::to_string(c.codes[i]));
        std::vector<std::string> lines = lines_beginning(log, "Redirected (");
        ASSERT_EQ(lines.size(), size_t(c.followed)) << log;
        if (c.followed > 0) {
            size_t last = size_t(c.followed);
            std::string to =
                last < c.codes.size() ? c.scheme + "://" + host + hop_path(last) : c.target_url;
            EXPECT_EQ(lines.back(), "Redirected (" + std::to_string(c.codes[last - 1]) +
                                        ") from '" + c.scheme + "://" + host + hop_path(last - 1) +
                                        "' to '" + to + "'.");
        }
        if (c.refusal.empty()) {
            asked.push_back(update_site::get(manifest));
            asked.push_back(update_site::get(v2.name));
            EXPECT_EQ(site.requests(), asked) << log;
            EXPECT_EQ(home.ran(), e2e::ran_line(v2.tag, v2.name)) << log;
            EXPECT_TRUE(test_util::read_file(home.executable(v2.name)) == v2.content);
            continue;
        }
        EXPECT_EQ(site.requests(), asked) << log;
        EXPECT_EQ(lines_beginning(log, c.refusal).size(), 1u) << log;
        EXPECT_EQ(home.ran(), e2e::ran_line(v1.tag, v1.name)) << log;
        EXPECT_EQ(home.local_manifest(), manifest_before);
        EXPECT_FALSE(test_util::file_exists(home.executable(v2.name)));
    }
}

// The update over HTTPS: nginx serves the site with TLS, its certificate issued by an authority
// the test makes with openssl and gives the launcher through SSL_CERT_FILE. A good certificate
// (for the name, or for the address in an https://127.0.0.1 URL) lets the update install and
// boot; a certificate for another name, an expired one, a self-signed one and one from an
// authority the launcher was not given are each refused with a line naming the cause, nothing is
// asked for or changed, and the installed client boots.
#include "tests/common/ssl_peer.h"
#include "tests/e2e/update_site.h"

#include <gtest/gtest.h>

using e2e::update_home;
using e2e::update_site;

namespace {

constexpr int https_port = 443, second_https_port = 8443;
const std::string https_url = "https://" + e2e::update_host + e2e::download_root;

struct client {
    std::string name, tag;
    std::string content = e2e::client_program(tag, 2000);
};
const client v1{"pelter_0.9.1", "v0.9.1"};
const client v2{"pelter_0.9.2", "v0.9.2"};

// The authority the launcher trusts, and one it was never given.
const std::string trusted_ca = "trusted_ca", other_ca = "other_ca";

struct https_case {
    std::string what;
    std::string url;
    std::string authority; // signs the server's certificate; "" self-signed
    std::string names;     // the certificate's subject alternative names
    int days;              // its validity from now; negative: expired
    std::string refusal;   // the launcher's line, or its beginning; "" when the update goes through
};

std::string refused(const std::string &cause)
{
    return "TLS connection to '" + e2e::update_host + "' refused: " + cause + ".";
}

// The log's one line that begins with `start`, or "" when there is none or more than one.
std::string only_line_beginning(const std::string &log, const std::string &start)
{
    std::string found;
    int count = 0;
    for (const std::string &line : test_util::lines_of(log))
        if (line.rfind(start, 0) == 0) {
            found = line;
            count++;
        }
    return count == 1 ? found : "";
}

struct https_certificates {
    static bool make(const std::string &dir)
    {
        return test_util::make_certificate_authority(dir, trusted_ca, "Studio Test CA") &&
               test_util::make_certificate_authority(dir, other_ca, "Unknown Test CA") &&
               mkdir((dir + "/no_certificates").c_str(), 0700) == 0;
    }
};

class UpdateHttps : public e2e::certificates_world_test<https_certificates> {
protected:
    static std::string empty_dir() { return (*dir_) / "no_certificates"; }
};

} // namespace

TEST_F(UpdateHttps, OnlyAVerifiedServerIsUpdatedFrom)
{
    ASSERT_TRUE(made_) << "openssl could not make the test authorities";
    const std::string name = "DNS:" + e2e::update_host;
    const https_case cases[] = {
        {"a certificate for the name from the trusted authority", https_url, trusted_ca, name, 2,
         ""},
        {"an address URL on another port, the certificate naming the address",
         "https://127.0.0.1:" + std::to_string(second_https_port) + e2e::download_root, trusted_ca,
         "IP:127.0.0.1", 2, ""},
        {"a certificate for another name", https_url, trusted_ca, "DNS:other.morvelle.example", 2,
         refused("its certificate is for another host name")},
        {"an expired certificate", https_url, trusted_ca, name, -1,
         refused("its certificate has expired")},
        {"a self-signed certificate", https_url, "", name, 2,
         refused("its certificate is self-signed")},
        {"a certificate from an authority the launcher was not given", https_url, other_ca, name, 2,
         refused("its certificate is issued by an authority this system does not trust")},
        {"no TLS at all on the port", "https://" + e2e::update_host + ":80" + e2e::download_root,
         trusted_ca, name, 2, "TLS handshake with '" + e2e::update_host + "' failed: "},
    };
    int number = 0;
    for (const https_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string stem = "server" + std::to_string(number++);
        ASSERT_TRUE(test_util::issue_certificate(dir_->path(), stem, c.authority, c.names, c.days));
        std::string tls = "    ssl_certificate " + (*dir_ / stem) + ".crt;\n" +
                          "    ssl_certificate_key " + (*dir_ / stem) + ".key;\n" +
                          "    listen 127.0.0.1:" + std::to_string(https_port) + " ssl;\n" +
                          "    listen 127.0.0.1:" + std::to_string(second_https_port) + " ssl;\n";
        update_site site(tls);
        ASSERT_TRUE(site.add_release_file(v2.name, v2.content));
        ASSERT_EQ(site.publish(), "");
        update_home home;
        ASSERT_TRUE(home.install(v1.name, v1.content));
        ASSERT_TRUE(home.write_local_manifest({e2e::record_of(v1.name, v1.content)}));
        std::string manifest_before = home.local_manifest();
        ASSERT_EQ(site.start(), "");

        test_util::run_options o = home.run_options();
        o.set.push_back("MORVELLE_UPDATE_URL=" + c.url);
        o.set.push_back("SSL_CERT_FILE=" + (*dir_ / trusted_ca) + ".crt");
        o.set.push_back("SSL_CERT_DIR=" + empty_dir());
        test_util::run_result r = home.run({}, o);
        std::string log = home.log();
        EXPECT_EQ(r.status, 0) << log;
        const client &booted = c.refusal.empty() ? v2 : v1;
        EXPECT_EQ(home.ran(), e2e::ran_line(booted.tag, booted.name)) << log;
        if (c.refusal.empty()) {
            EXPECT_EQ(site.requests(),
                      (std::vector<std::string>{update_site::get(e2e::remote_manifest_name),
                                                update_site::get(v2.name)}));
            EXPECT_EQ(test_util::read_file(home.executable(v2.name)), v2.content);
            EXPECT_EQ(log.find("TLS "), std::string::npos) << log;
            continue;
        }
        for (const std::string &request : site.requests())
            EXPECT_NE(request.substr(request.size() - 4), " 200") << request;
        std::string line = only_line_beginning(log, c.refusal);
        EXPECT_NE(line, "") << log;
        EXPECT_TRUE(e2e::has_lines_in_order(
            log, {line, "Error fetching update file '" + e2e::remote_manifest_name +
                            "' from remote server, aborting update."}));
        EXPECT_EQ(only_line_beginning(log, "TLS "), line);
        EXPECT_EQ(home.local_manifest(), manifest_before);
        EXPECT_FALSE(test_util::file_exists(home.executable(v2.name)));
    }
}

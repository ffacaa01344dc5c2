// The update through a real forwarding proxy: tinyproxy on 127.0.0.1:3128 between the launcher
// and nginx, named by the environment as curl reads it. http:// sites are asked in absolute form
// (tinyproxy's log shows the request lines), https:// ones through a CONNECT tunnel with the
// server's certificate verified inside it; no_proxy and the never-read HTTP_PROXY leave the proxy
// out; a proxy that is down, cannot reach the site, or wants credentials the launcher lacks is one
// line, and the installed client boots.
#include "tests/common/ssl_peer.h"
#include "tests/e2e/update_site.h"

#include <gtest/gtest.h>

using e2e::update_home;
using e2e::update_site;

namespace {

constexpr int proxy_port = 3128;
const std::string tinyproxy = "/usr/bin/tinyproxy";
const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy_port);
const std::string http_site = "http://" + e2e::update_host + e2e::download_root;
const std::string https_site = "https://" + e2e::update_host + e2e::download_root;
// A port where nothing listens.
const std::string dead_site = "http://" + e2e::update_host + ":8081" + e2e::download_root;
const std::string authority = "test_ca";

struct client {
    std::string name, tag;
    std::string content = e2e::client_program(tag, 2000);
};
const client v1{"pelter_0.9.1", "v0.9.1"};
const client v2{"pelter_0.9.2", "v0.9.2"};

// tinyproxy with a configuration of the test's own, in the foreground; stopped by PID.
class forwarding_proxy {
public:
    // `extra`: more configuration lines (BasicAuth, say). "" when it listens.
    std::string start(const std::string &extra)
    {
        std::string config = "Port " + std::to_string(proxy_port) +
                             "\n"
                             "Listen 127.0.0.1\n"
                             "Timeout 10\n"
                             "LogFile \"" +
                             log_path() +
                             "\"\n"
                             "LogLevel Connect\n"
                             "Allow 127.0.0.1\n"
                             "ConnectPort 443\n"
                             "MaxClients 8\n" +
                             extra;
        if (!test_util::write_file(dir_ / "tinyproxy.conf", config))
            return "cannot write tinyproxy.conf";
        child_ = std::make_unique<test_util::child_process>(
            std::vector<std::string>{tinyproxy, "-d", "-c", dir_ / "tinyproxy.conf"});
        bool up = test_util::wait_until(
            [this] { return !child_->running() || test_util::wait_for_port(proxy_port, 0); }, 10);
        return up && child_->running() ? "" : "tinyproxy did not start";
    }
    // The request lines it took, in order.
    std::vector<std::string> requests() const
    {
        std::vector<std::string> out;
        const std::string mark = "]: Request (file descriptor ";
        for (const std::string &line : test_util::lines_of(test_util::read_file(log_path()))) {
            size_t at = line.find(mark);
            size_t colon = at == std::string::npos ? at : line.find("): ", at + mark.size());
            if (colon != std::string::npos)
                out.push_back(line.substr(colon + 3));
        }
        return out;
    }

private:
    std::string log_path() const { return dir_ / "tinyproxy.log"; }
    test_util::temp_dir dir_;
    std::unique_ptr<test_util::child_process> child_;
};

struct proxy_case {
    const char *what;
    std::string site;                   // MORVELLE_UPDATE_URL
    std::vector<std::string> variables; // the proxy settings of the launcher's environment
    std::string proxy_config;           // tinyproxy's extra lines; "-" for no proxy running
    std::vector<std::string> through;   // the request lines the proxy took
    std::string line;                   // the launcher's line about the proxy; "" for none
    bool updated;                       // v2 installed and booted, else v1 boots
};

std::string absolute(const std::string &name)
{
    return "GET " + http_site + "/" + name + " HTTP/1.1";
}
const std::string tunnel = "CONNECT " + e2e::update_host + ":443 HTTP/1.1";
const std::string manifest_url = http_site + "/" + e2e::remote_manifest_name;
const std::string basic_auth = "BasicAuth player s3cret\n";

struct proxy_certificates {
    static bool make(const std::string &dir)
    {
        return test_util::make_certificate_authority(dir, authority, "Proxy Test CA") &&
               test_util::issue_certificate(dir, "server", authority, "DNS:" + e2e::update_host, 2);
    }
};

using UpdateProxy = e2e::certificates_world_test<proxy_certificates>;

} // namespace

TEST_F(UpdateProxy, RequestsGoWhereTheEnvironmentSays)
{
    if (!test_util::file_exists(tinyproxy))
        GTEST_SKIP() << "no tinyproxy (scripts/setup installs it)";
    ASSERT_TRUE(made_) << "openssl could not make the test authority";
    const std::string open_use =
        "Using the proxies of the environment: '" + proxy_url + "' for http:// URLs (http_proxy).";
    const proxy_case cases[] = {
        {"http through the proxy, in absolute form",
         http_site,
         {"http_proxy=" + proxy_url},
         "",
         {absolute(e2e::remote_manifest_name), absolute(v2.name)},
         "",
         true},
        {"https through a CONNECT tunnel, the certificate verified inside it",
         https_site,
         {"https_proxy=" + proxy_url},
         "",
         {tunnel, tunnel},
         "",
         true},
        {"no_proxy takes the update host past the proxy",
         http_site,
         {"http_proxy=" + proxy_url, "no_proxy=localhost,.morvelle.example"},
         "",
         {},
         "",
         true},
        {"the upper-case HTTP_PROXY is never read",
         http_site,
         {"HTTP_PROXY=" + proxy_url},
         "",
         {},
         "Not reading HTTP_PROXY: a web request can set it; http_proxy names a proxy for http:// "
         "URLs.",
         true},
        {"the proxy is down",
         http_site,
         {"http_proxy=http://127.0.0.1:3129"},
         "-",
         {},
         "Proxy 'http://127.0.0.1:3129' (http_proxy) cannot be reached: connection refused.",
         false},
        {"the proxy cannot reach the site (tinyproxy answers 500)",
         dead_site,
         {"http_proxy=" + proxy_url},
         "",
         {"GET " + dead_site + "/" + e2e::remote_manifest_name + " HTTP/1.1"},
         "Proxy '" + proxy_url + "' refused the request for '" + dead_site + "/" +
             e2e::remote_manifest_name + "': it answered 500.",
         false},
        {"credentials wanted, none given (http)",
         http_site,
         {"http_proxy=" + proxy_url},
         basic_auth,
         {absolute(e2e::remote_manifest_name)},
         "Proxy '" + proxy_url + "' refused the request for '" + manifest_url +
             "': it asks for credentials (407).",
         false},
        {"credentials wanted, wrong ones given (http; tinyproxy answers them 401)",
         http_site,
         {"http_proxy=http://player:guess@127.0.0.1:" + std::to_string(proxy_port)},
         basic_auth,
         {absolute(e2e::remote_manifest_name)},
         "Proxy '" + proxy_url + "' refused the request for '" + manifest_url +
             "': it did not take the credentials (401).",
         false},
        {"credentials wanted, wrong ones given (https)",
         https_site,
         {"HTTPS_PROXY=http://player:guess@127.0.0.1:" + std::to_string(proxy_port)},
         basic_auth,
         {tunnel},
         "Proxy '" + proxy_url + "' refused the tunnel to '" + e2e::update_host +
             ":443': it did not take the credentials (401).",
         false},
        {"credentials wanted, the right ones given (http, a letter of the password "
         "percent-encoded)",
         http_site,
         {"http_proxy=http://player:s3cr%65t@127.0.0.1:" + std::to_string(proxy_port)},
         basic_auth,
         {absolute(e2e::remote_manifest_name), absolute(v2.name)},
         "",
         true},
        {"credentials wanted, the right ones given (https)",
         https_site,
         {"https_proxy=http://player:s3cr%65t@127.0.0.1:" + std::to_string(proxy_port)},
         basic_auth,
         {tunnel, tunnel},
         "",
         true},
    };
    const std::string tls = "    ssl_certificate " + (*dir_ / "server") + ".crt;\n" +
                            "    ssl_certificate_key " + (*dir_ / "server") + ".key;\n" +
                            "    listen 127.0.0.1:443 ssl;\n";
    for (const proxy_case &c : cases) {
        SCOPED_TRACE(c.what);
        update_site site(tls);
        ASSERT_TRUE(site.add_release_file(v2.name, v2.content));
        ASSERT_EQ(site.publish(), "");
        ASSERT_EQ(site.start(), "");
        forwarding_proxy proxy;
        if (c.proxy_config != "-") {
            ASSERT_EQ(proxy.start(c.proxy_config), "");
        }
        update_home home;
        ASSERT_TRUE(home.install(v1.name, v1.content));
        ASSERT_TRUE(home.write_local_manifest({e2e::record_of(v1.name, v1.content)}));
        std::string manifest_before = home.local_manifest();

        test_util::run_options o = home.run_options();
        o.set.push_back("MORVELLE_UPDATE_URL=" + c.site);
        o.set.push_back("SSL_CERT_FILE=" + (*dir_ / authority) + ".crt");
        for (const std::string &v : c.variables)
            o.set.push_back(v);
        test_util::run_result r = home.run({}, o);
        std::string log = home.log();
        EXPECT_EQ(r.status, 0) << log;
        EXPECT_EQ(proxy.requests(), c.through) << log;

        const client &booted = c.updated ? v2 : v1;
        EXPECT_EQ(home.ran(), e2e::ran_line(booted.tag, booted.name)) << log;
        EXPECT_EQ(test_util::file_exists(home.executable(v2.name)), c.updated);
        if (!c.updated) {
            EXPECT_EQ(home.local_manifest(), manifest_before);
        }
        // Asked directly, or on the proxy's behalf: the server saw the files exactly when the
        // update went through.
        int served = 0;
        for (const std::string &request : site.requests())
            served += request.size() > 4 && request.substr(request.size() - 4) == " 200";
        EXPECT_EQ(served, c.updated ? 2 : 0) << log;
        if (c.through.empty() && c.updated) {
            EXPECT_EQ(site.requests(),
                      (std::vector<std::string>{update_site::get(e2e::remote_manifest_name),
                                                update_site::get(v2.name)}));
        }

        // The proxies in use are logged once; without one, no line about them.
        int use_lines = 0;
        for (const std::string &line : test_util::lines_of(log))
            use_lines += line.rfind("Using the proxies of the environment: ", 0) == 0;
        EXPECT_EQ(use_lines, c.variables[0].rfind("HTTP_PROXY=", 0) == 0 ? 0 : 1) << log;
        if (c.variables == std::vector<std::string>{"http_proxy=" + proxy_url}) {
            EXPECT_EQ(test_util::count_lines(log, open_use), 1) << log;
        }
        if (!c.line.empty()) {
            EXPECT_EQ(test_util::count_lines(log, c.line), 1) << log;
            if (!c.updated) {
                EXPECT_TRUE(e2e::has_lines_in_order(
                    log, {c.line, "Error fetching update file '" + e2e::remote_manifest_name +
                                      "' from remote server, aborting update."}));
            }
        }
        EXPECT_EQ(log.find("Proxy '") == std::string::npos, c.line.rfind("Proxy '", 0) != 0) << log;
    }
}

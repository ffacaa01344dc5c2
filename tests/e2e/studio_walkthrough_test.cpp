// The studio's walk-through in README.md run as written: publish a release folder with
// morvelle-publish, drop the block `--print-nginx` prints into an nginx laid out the Debian way
// (sites-available, sites-enabled, the default site still enabled), `nginx -t`, serve, and let
// the default launcher build update from it and start the newest client; then the README's curl
// check, and what the block answers outside the download folder and to other host names.
#include "tests/e2e/update_site.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using e2e::record_of;
using e2e::update_home;

namespace {

const std::string nginx_binary =
    test_util::file_exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
const std::string other_host = "www.example.org";
const std::string welcome_page =
    "<!DOCTYPE html>\n<html>\n<head>\n<title>Welcome to nginx!</title>\n"
    "</head>\n<body>\n<h1>Welcome to nginx!</h1>\n</body>\n</html>\n";

// The README's release: an older build, the newest ordinary one, a beta.
struct client {
    std::string name, tag, content;
};
const client older{"client_2024_04_02", "2024-04-02", e2e::client_program("2024-04-02", 3000)};
const client newest{"client_2024_05_17", "2024-05-17", e2e::client_program("2024-05-17", 7000)};
const client beta{"client_2024_06_01_beta", "2024-06-01-beta",
                  e2e::client_program("2024-06-01-beta", 4000)};
const client next{"client_2024_07_01", "2024-07-01", e2e::client_program("2024-07-01", 5000)};

// /etc/nginx as Debian ships it, below `root`: nginx.conf whose http context includes conf.d/*.conf
// and sites-enabled/*, and the default site enabled. Paths Debian keeps under /var and /run live
// below `root` too, so that nothing outside the test's folder is written.
std::string write_debian_nginx(const std::string &root)
{
    const std::string etc = root + "/etc/nginx";
    for (std::string folder :
         {"/etc", "/etc/nginx", "/etc/nginx/conf.d", "/etc/nginx/modules-enabled",
          "/etc/nginx/sites-available", "/etc/nginx/sites-enabled", "/var", "/var/log",
          "/var/log/nginx", "/var/lib", "/var/lib/nginx", "/var/www", "/var/www/html", "/run"})
        if (mkdir((root + folder).c_str(), 0755) != 0)
            return "cannot make " + root + folder;
    std::string mime_types = test_util::read_file("/etc/nginx/mime.types");
    if (mime_types.empty())
        mime_types = "types {\n    text/html html htm;\n    text/plain txt;\n}\n";
    std::string conf =
        "user www-data;\n"
        "worker_processes auto;\n"
        "pid " +
        root +
        "/run/nginx.pid;\n"
        "error_log " +
        root +
        "/var/log/nginx/error.log;\n"
        "include " +
        etc +
        "/modules-enabled/*.conf;\n"
        "\n"
        "events {\n"
        "\tworker_connections 768;\n"
        "}\n"
        "\n"
        "http {\n"
        "\tsendfile on;\n"
        "\ttcp_nopush on;\n"
        "\ttypes_hash_max_size 2048;\n"
        "\n"
        "\tinclude " +
        etc +
        "/mime.types;\n"
        "\tdefault_type application/octet-stream;\n"
        "\n"
        "\tssl_protocols TLSv1 TLSv1.1 TLSv1.2 TLSv1.3;\n"
        "\tssl_prefer_server_ciphers on;\n"
        "\n"
        "\taccess_log " +
        root +
        "/var/log/nginx/access.log;\n"
        "\n"
        "\tgzip on;\n"
        "\n"
        // Debian's build keeps these under /var/lib/nginx; named here to stay inside the test.
        "\tclient_body_temp_path " +
        root +
        "/var/lib/nginx/body;\n"
        "\tproxy_temp_path " +
        root +
        "/var/lib/nginx/proxy;\n"
        "\tfastcgi_temp_path " +
        root +
        "/var/lib/nginx/fastcgi;\n"
        "\tuwsgi_temp_path " +
        root +
        "/var/lib/nginx/uwsgi;\n"
        "\tscgi_temp_path " +
        root +
        "/var/lib/nginx/scgi;\n"
        "\n"
        "\tinclude " +
        etc +
        "/conf.d/*.conf;\n"
        "\tinclude " +
        etc +
        "/sites-enabled/*;\n"
        "}\n";
    std::string default_site = "server {\n"
                               "\tlisten 80 default_server;\n"
                               "\tlisten [::]:80 default_server;\n"
                               "\n"
                               "\troot " +
                               root +
                               "/var/www/html;\n"
                               "\n"
                               "\tindex index.html index.htm index.nginx-debian.html;\n"
                               "\n"
                               "\tserver_name _;\n"
                               "\n"
                               "\tlocation / {\n"
                               "\t\ttry_files $uri $uri/ =404;\n"
                               "\t}\n"
                               "}\n";
    if (!test_util::write_file(etc + "/nginx.conf", conf) ||
        !test_util::write_file(etc + "/mime.types", mime_types) ||
        !test_util::write_file(etc + "/sites-available/default", default_site) ||
        !test_util::write_file(root + "/var/www/html/index.nginx-debian.html", welcome_page) ||
        symlink("../sites-available/default", (etc + "/sites-enabled/default").c_str()) != 0)
        return "cannot write the nginx configuration";
    return "";
}

// curl as the README runs it, without any proxy from the environment.
test_util::run_result curl(const std::vector<std::string> &arguments)
{
    std::vector<std::string> argv = {"curl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    test_util::run_options o;
    o.unset = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    o.timeout_seconds = 20;
    return test_util::run(argv, o);
}

// One GET of http://`host``path` sent to 127.0.0.1:80, described as
// "<host> <path> -> <status> cache=<Cache-Control or -> body=<what the body is>".
std::string described_get(const std::string &host, const std::string &path,
                          const std::map<std::string, std::string> &known_bodies)
{
    test_util::run_result r =
        curl({"-s", "-i", "--resolve", host + ":80:127.0.0.1", "http://" + host + path});
    std::string line = host + " " + path + " -> ";
    size_t end = r.out.find("\r\n\r\n");
    if (r.status != 0 || end == std::string::npos || r.out.compare(0, 5, "HTTP/") != 0)
        return line + "no answer (curl status " + std::to_string(r.status) + ")";
    std::string head = r.out.substr(0, end + 2), body = r.out.substr(end + 4);
    line += head.substr(head.find(' ') + 1, 3);
    std::string cache = "-";
    for (const std::string &header : test_util::lines_of(head))
        if (header.compare(0, 15, "Cache-Control: ") == 0)
            cache = header.substr(15, header.size() - 16);
    line += " cache=" + cache + " body=";
    for (const auto &known : known_bodies)
        if (body == known.second)
            return line + known.first;
    return line + (body.find("404 Not Found") != std::string::npos ? "404-page" : "other");
}

// The access log in nginx's default (combined) format as "<request line> <status> <bytes>".
std::vector<std::string> requests_in(const std::string &log)
{
    std::vector<std::string> out;
    for (const std::string &line : test_util::lines_of(log)) {
        size_t open = line.find('"'), close = line.find('"', open + 1);
        if (open == std::string::npos || close == std::string::npos) {
            out.push_back("(unreadable) " + line);
            continue;
        }
        std::string after = line.substr(close + 2);
        size_t second_space = after.find(' ', after.find(' ') + 1);
        out.push_back(line.substr(open + 1, close - open - 1) + " " +
                      after.substr(0, second_space));
    }
    return out;
}

std::string logged_get(const client &c)
{
    return "GET " + e2e::download_root + "/" + c.name + " HTTP/1.1 200 " +
           std::to_string(c.content.size());
}

// The processes `pid` started, by their ids.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> children;
    std::string text = test_util::read_file("/proc/" + std::to_string(pid) + "/task/" +
                                            std::to_string(pid) + "/children");
    for (size_t at = 0, end; at < text.size(); at = end + 1) {
        end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            children.push_back(pid_t(std::stol(text.substr(at, end - at))));
    }
    return children;
}

// The real user id of process `pid`, or -1.
long user_of(pid_t pid)
{
    std::string status = test_util::read_file("/proc/" + std::to_string(pid) + "/status");
    for (const std::string &line : test_util::lines_of(status))
        if (line.compare(0, 4, "Uid:") == 0)
            return std::stol(line.substr(4));
    return -1;
}

using StudioWalkthrough = e2e::update_world_test;

} // namespace

TEST_F(StudioWalkthrough, PublishServeWithThePrintedBlockUpdateAndBoot)
{
    const passwd *web_user = getpwnam("www-data");
    ASSERT_NE(web_user, nullptr) << "Debian's web server user www-data is missing";
    const uid_t web_uid = web_user->pw_uid;
    test_util::temp_dir work;
    // nginx's workers run as www-data: the way down to the site must be open to others.
    ASSERT_EQ(chmod(work.path().c_str(), 0755), 0);
    const std::string release = work / "release", site = work / "srv/morvelle";
    const std::string folder = site + e2e::download_root;
    ASSERT_EQ(mkdir(release.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((work / "srv").c_str(), 0755), 0);
    for (const client *c : {&older, &newest, &beta})
        ASSERT_TRUE(e2e::put_file(release, c->name, c->content, 0755));

    // 2. Publish a release: `build/morvelle-publish release /srv/morvelle`.
    test_util::run_options in_work;
    in_work.cwd = work.path();
    test_util::run_result published =
        test_util::run({MORVELLE_PUBLISH_BINARY, "release", site}, in_work);
    ASSERT_EQ(published.status, 0) << published.err;
    EXPECT_EQ(published.err, "");
    const size_t bytes = older.content.size() + newest.content.size() + beta.content.size();
    EXPECT_EQ(published.out,
              "Published 3 files (" + std::to_string(bytes) + " bytes) into " + folder +
                  ": 3 linked, 0 copied, 0 already there.\n"
                  "Listed first, downloaded and started by launchers: 'client_2024_05_17'.\n"
                  "First beta file, for launchers in beta-test mode: 'client_2024_06_01_beta'.\n");
    // A file of the site outside the download folder, which the block must not send.
    ASSERT_TRUE(test_util::write_file(site + "/notes.txt", "not for players\n"));

    // 3. Serve it with nginx: the printed block into sites-available, linked from sites-enabled.
    ASSERT_EQ(write_debian_nginx(work.path()), "");
    const std::string etc = work / "etc/nginx";
    test_util::run_result printed =
        test_util::run({MORVELLE_PUBLISH_BINARY, "--print-nginx", site});
    ASSERT_EQ(printed.status, 0) << printed.err;
    ASSERT_TRUE(test_util::write_file(etc + "/sites-available/morvelle", printed.out));
    ASSERT_EQ(symlink("../sites-available/morvelle", (etc + "/sites-enabled/morvelle").c_str()), 0);
    const std::string conf = etc + "/nginx.conf", error_log = work / "var/log/nginx/error.log";
    test_util::run_result checked =
        test_util::run({nginx_binary, "-t", "-c", conf, "-e", error_log});
    EXPECT_EQ(checked.status, 0);
    // No warning either (a server name claimed twice, say): just the two lines of a clean check.
    EXPECT_EQ(checked.err, "nginx: the configuration file " + conf +
                               " syntax is ok\n"
                               "nginx: configuration file " +
                               conf + " test is successful\n");
    ASSERT_EQ(checked.status, 0);

    // nginx as Debian runs it, a master and its workers, but in the foreground and as the first
    // process of a PID namespace of its own: however this program ends, the workers end with it.
    test_util::child_process nginx({"unshare", "--pid", "--kill-child", nginx_binary, "-c", conf,
                                    "-e", error_log, "-g", "daemon off;"});
    ASSERT_TRUE(test_util::wait_until(
        [&] { return !nginx.running() || test_util::wait_for_port(80, 0); }, 10));
    ASSERT_TRUE(nginx.running()) << test_util::read_file(error_log);
    std::vector<pid_t> master = children_of(nginx.pid());
    ASSERT_EQ(master.size(), 1u);
    // A worker starts as root and takes on www-data's identity a moment later.
    std::string users;
    EXPECT_TRUE(test_util::wait_until(
        [&] {
            std::vector<pid_t> workers = children_of(master[0]);
            bool all_web = !workers.empty();
            users.clear();
            for (pid_t worker : workers) {
                long user = user_of(worker);
                users += " " + std::to_string(user);
                all_web &= user == long(web_uid);
            }
            return all_web;
        },
        5))
        << "the files must be sent by workers running as www-data; the workers' users:" << users;

    // 4. What players see: a new player gets the newest ordinary build and it starts.
    const std::string manifest_request =
        "GET " + e2e::download_root + "/" + e2e::remote_manifest_name + " HTTP/1.1 200 ";
    const std::string access_log = work / "var/log/nginx/access.log";
    const std::string manifest_bytes =
        test_util::read_file(folder + "/" + e2e::remote_manifest_name);
    update_home home;
    test_util::run_result first = home.run({}, home.run_options());
    ASSERT_EQ(first.status, 0) << "the launcher (become the client) should end by itself; log:\n"
                               << home.log();
    EXPECT_EQ(home.ran(), e2e::ran_line(newest.tag, newest.name));
    EXPECT_TRUE(test_util::read_file(home.executable(newest.name)) == newest.content)
        << "the newest build did not arrive whole";
    EXPECT_EQ(home.local_manifest(), e2e::manifest_text({record_of(newest.name, newest.content)}));
    EXPECT_EQ(requests_in(test_util::read_file(access_log)),
              (std::vector<std::string>{manifest_request + std::to_string(manifest_bytes.size()),
                                        logged_get(newest)}));
    EXPECT_TRUE(e2e::has_lines_in_order(
        home.log(),
        {"Retrieved 3 records from remote server.", "Found first file 'client_2024_05_17'.",
         "One file to update.", "Updating file 'client_2024_05_17'.",
         "Saving file manifest due to completion.",
         "Trying executable '" + home.executable(newest.name) + "'."}));

    // A build with a greater name, published into the same site: only it comes down, and it starts.
    ASSERT_TRUE(e2e::put_file(release, next.name, next.content, 0755));
    published = test_util::run({MORVELLE_PUBLISH_BINARY, "release", site}, in_work);
    ASSERT_EQ(published.status, 0) << published.err;
    EXPECT_EQ(published.out,
              "Published 4 files (" + std::to_string(bytes + next.content.size()) +
                  " bytes) into " + folder +
                  ": 1 linked, 0 copied, 3 already there.\n"
                  "Listed first, downloaded and started by launchers: 'client_2024_07_01'.\n"
                  "First beta file, for launchers in beta-test mode: 'client_2024_06_01_beta'.\n");
    const std::string new_manifest = test_util::read_file(folder + "/" + e2e::remote_manifest_name);
    ASSERT_TRUE(test_util::write_file(access_log, ""));
    test_util::run_result second = home.run({}, home.run_options());
    ASSERT_EQ(second.status, 0) << home.log();
    EXPECT_EQ(home.ran(),
              e2e::ran_line(newest.tag, newest.name) + e2e::ran_line(next.tag, next.name));
    EXPECT_EQ(home.local_manifest(), e2e::manifest_text({record_of(next.name, next.content),
                                                         record_of(newest.name, newest.content)}));
    EXPECT_EQ(requests_in(test_util::read_file(access_log)),
              (std::vector<std::string>{manifest_request + std::to_string(new_manifest.size()),
                                        logged_get(next)}));

    // The README's check from the server itself prints the manifest.
    test_util::run_options shell;
    shell.unset = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
    test_util::run_result check = test_util::run(
        {"sh", "-c",
         "curl -s --resolve " + e2e::update_host + ":80:127.0.0.1 \\\n  http://" +
             e2e::update_host + "/downloads/pelter_v3/manifest_linux64_executables.txt.gz | zcat"},
        shell);
    EXPECT_EQ(check.status, 0) << check.err;
    // The publisher announces its hashes as SHA-256 after the header.
    EXPECT_EQ(check.out,
              e2e::manifest_text(
                  {record_of(next.name, next.content), record_of(beta.name, beta.content),
                   record_of(newest.name, newest.content), record_of(older.name, older.content)},
                  e2e::local_manifest_header + "# hash sha256\n"));

    // The block sends the download folder's files, the manifest marked no-cache, and 404 for
    // everything else; other host names reach Debian's default site, the update host never does.
    const std::map<std::string, std::string> bodies = {
        {"manifest", new_manifest}, {"client", newest.content}, {"welcome", welcome_page}};
    const std::string d = e2e::download_root + "/", &host = e2e::update_host;
    const struct {
        std::string host, path, answer;
    } asked[] = {
        {host, d + e2e::remote_manifest_name, "200 cache=no-cache body=manifest"},
        {host, d + newest.name, "200 cache=- body=client"},
        {host, "/", "404 cache=- body=404-page"},
        {host, "/index.nginx-debian.html", "404 cache=- body=404-page"},
        {host, "/notes.txt", "404 cache=- body=404-page"},
        {host, "/downloads/", "404 cache=- body=404-page"},
        {host, d, "404 cache=- body=404-page"},
        {host, d + "missing", "404 cache=- body=404-page"},
        {other_host, "/", "200 cache=- body=welcome"},
        {other_host, d + e2e::remote_manifest_name, "404 cache=- body=404-page"},
        {"127.0.0.1", "/", "200 cache=- body=welcome"},
    };
    std::string seen, expected;
    for (const auto &a : asked) {
        seen += described_get(a.host, a.path, bodies) + "\n";
        expected += a.host + " " + a.path + " -> " + a.answer + "\n";
    }
    EXPECT_EQ(seen, expected);

    nginx.stop();
    EXPECT_FALSE(nginx.running());
    EXPECT_EQ(test_util::read_file(error_log), "");
}

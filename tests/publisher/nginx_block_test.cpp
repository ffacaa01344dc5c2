// The printed nginx block: nginx accepts it, and serves a published site the way the launcher
// asks for files (plain HTTP/1.1 GET on port 80, its own escaping), in a private network.
#include "tests/publisher/publish_fixture.h"

#include "tests/common/forked_call.h"
#include "tests/common/ssl_peer.h"
#include "tests/common/test_util.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace publish_test;
using test_util::read_file;
using test_util::temp_dir;

namespace {

// Prefers the absolute path when that file exists and otherwise passes the bare name on to the run
// helpers.
const std::string nginx_binary =
    test_util::file_exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";

// An nginx configuration around `block`, in `dir`, like a distribution's http context.
std::string write_nginx_config(const std::string &dir, const std::string &block)
{
    // The five *_temp_path directives below point into dir/tmp, so this folder has to exist before
    // nginx reads the configuration. The result is not checked, so a folder that already exists
    // does not stop the call.
    mkdir((dir + "/tmp").c_str(), 0755);
    // The printed block goes into a file of its own and is pulled in by an include inside the http
    // context. That way the publisher's output is tested verbatim, the way a distribution includes
    // a site snippet.
    EXPECT_TRUE(test_util::write_file(dir + "/morvelle.conf", block));
    // daemon off and master_process off keep nginx in one foreground process that the test can
    // wait for and stop. The pid file, access log and temp paths all live in dir, so nothing is
    // written to system folders. gzip is switched on for every type, so an identity reply later
    // shows the request's Accept-Encoding was honoured. The file /etc/nginx/mime.types must exist
    // on the host.
    std::string config = "daemon off;\n"
                         "master_process off;\n"
                         "pid " +
                         dir +
                         "/nginx.pid;\n"
                         "error_log stderr warn;\n"
                         "events { worker_connections 64; }\n"
                         "http {\n"
                         "    include /etc/nginx/mime.types;\n"
                         "    default_type text/plain;\n"
                         "    sendfile on;\n"
                         "    gzip on;\n"
                         "    gzip_types *;\n"
                         "    access_log " +
                         dir +
                         "/access.log;\n"
                         "    client_body_temp_path " +
                         dir +
                         "/tmp/body;\n"
                         "    proxy_temp_path " +
                         dir +
                         "/tmp/proxy;\n"
                         "    fastcgi_temp_path " +
                         dir +
                         "/tmp/fastcgi;\n"
                         "    uwsgi_temp_path " +
                         dir +
                         "/tmp/uwsgi;\n"
                         "    scgi_temp_path " +
                         dir +
                         "/tmp/scgi;\n"
                         "    include " +
                         dir +
                         "/morvelle.conf;\n"
                         "}\n";
    // The returned path is what nginx gets with -c.
    std::string path = dir + "/nginx.conf";
    EXPECT_TRUE(test_util::write_file(path, config));
    return path;
}

// The launcher's request path: bytes 0x21 to 0x7e as they are, every other byte as %xx.
std::string launcher_escape(const std::string &path)
{
    // Example: "data/level 1.pak" becomes "data/level%201.pak", a tab becomes "%09", and the two
    // UTF-8 bytes of é become "%c3%a9". '%', '?' and '#' lie inside 0x21..0x7e and pass through
    // unchanged, which is why the publisher's refusal tests reject names that hold them.
    std::string out;
    for (unsigned char c : path) {
        if (c >= 0x21 && c <= 0x7e) {
            out += char(c);
        } else {
            char escape[4];
            // Four bytes hold '%', two hex digits and the terminating NUL. Since c is unsigned,
            // %02x never needs more than two digits and prints them in lower case.
            snprintf(escape, sizeof escape, "%%%02x", c);
            out += escape;
        }
    }
    return out;
}

// A status of -1 means no reply that starts with an HTTP/1.1 status line and ends its header
// block.
struct response {
    int status = -1;
    std::string head; // status line and header lines
    std::string body;
};

// One launcher-shaped GET to 127.0.0.1:80; a status of -1 when no answer came in 10 seconds.
response launcher_get(const std::string &host, const std::string &path, bool over_ipv6 = false)
{
    // Every early return hands back this default, so callers only need to check for status -1.
    response r;
    // SOCK_CLOEXEC keeps processes started while the socket is open from inheriting it.
    int s = socket(over_ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return r;
    // Both addresses are filled in and one is chosen, and the length passed to connect must match
    // the chosen family.
    sockaddr_in v4 = {};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(80);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 v6 = {};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(80);
    v6.sin6_addr = in6addr_loopback;
    const sockaddr *address = over_ipv6 ? reinterpret_cast<const sockaddr *>(&v6)
                                        : reinterpret_cast<const sockaddr *>(&v4);
    socklen_t length = over_ipv6 ? sizeof v6 : sizeof v4;
    // Connection: close makes nginx end the connection after the reply, which is how the read loop
    // knows the response is complete. Accept-Encoding: identity keeps the config's gzip from
    // applying.
    std::string request = "GET " + launcher_escape(path) + " HTTP/1.1\r\nHost: " + host +
                          "\r\nContent-Length: 0\r\nAccept-Encoding: identity\r\n"
                          "Connection: close\r\n\r\n";
    std::string all;
    // The request is written once, and a short write counts as failure, leaving status -1.
    if (connect(s, address, length) == 0 &&
        write(s, request.data(), request.size()) == ssize_t(request.size())) {
        // The deadline bounds the whole exchange. Each poll waits at most one second, so the
        // deadline is re-checked even when nothing arrives.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p = {s, POLLIN, 0};
            // A timeout or an interrupted poll just goes round again until the deadline.
            if (poll(&p, 1, 1000) <= 0)
                continue;
            char block[65536];
            // A read of 0 means nginx closed the connection at the end of the reply, and an error
            // ends the loop as well.
            ssize_t n = read(s, block, sizeof block);
            if (n <= 0)
                break;
            all.append(block, size_t(n));
        }
    }
    close(s);
    size_t end = all.find("\r\n\r\n");
    // Bytes that arrive without a blank line after the headers, or without an HTTP/1.1 status
    // line, still give status -1.
    if (end == std::string::npos || all.compare(0, 9, "HTTP/1.1 ") != 0)
        return r;
    // The three status digits start at offset 9. For example, "HTTP/1.1 404 Not Found" yields 404.
    r.status = std::stoi(all.substr(9, 3));
    // The head keeps the CRLF that ends its last header line, so header() finds a terminating
    // "\r\n" after every value, the last one included.
    r.head = all.substr(0, end + 2);
    r.body = all.substr(end + 4);
    return r;
}

// The value of header `name` (as nginx spells it) in a response head, or "-".
std::string header(const response &r, const std::string &name)
{
    // Searching for the leading "\r\n" means the status line never matches and the name must match
    // nginx's capitalisation exactly. Only the first occurrence counts.
    size_t at = r.head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return "-";
    // The offset skips the CRLF (2), the name and ": " (2). For "Content-Length" it moves 14 + 4 =
    // 18 bytes past the match.
    at += name.size() + 4;
    // The search cannot fail, because the head always ends in "\r\n".
    return r.head.substr(at, r.head.find("\r\n", at) - at);
}

} // namespace

TEST(NginxBlock, NginxAcceptsItForAnySitePath)
{
    // The names cover a blank, a double quote, a backslash and a trailing slash. Each is relative,
    // so the publisher has to make it absolute against its working directory.
    for (std::string site : {"site", "a site with blanks", "quote\"and\\backslash", "site/"}) {
        SCOPED_TRACE(site);
        temp_dir work;
        // The publisher runs with the temporary folder as its working directory, which is what the
        // expected root is built from.
        test_util::run_result printed = publish({"--print-nginx", site}, work.path());
        ASSERT_EQ(printed.status, 0) << printed.err;
        EXPECT_EQ(printed.err, "");
        // The root is the site made absolute against the working directory, nginx-quoted.
        std::string root = work.path() + "/" + site;
        // A trailing slash is dropped. For example, "site/" gives root ".../site".
        if (root.back() == '/')
            root.pop_back();
        // Double quotes and backslashes get a backslash in front, as inside an nginx quoted
        // string. For example, quote"and\backslash becomes quote\"and\\backslash.
        std::string quoted;
        for (char c : root)
            quoted += (c == '"' || c == '\\') ? std::string("\\") + c : std::string(1, c);
        EXPECT_NE(printed.out.find("\n    root \"" + quoted + "\";\n"), std::string::npos)
            << printed.out;
        // The block listens on port 80 over both IPv4 and IPv6.
        EXPECT_NE(printed.out.find("\n    listen 80;\n    listen [::]:80;\n"), std::string::npos);
        // Without --server-name, this default host name is printed.
        EXPECT_NE(printed.out.find("\n    server_name updates.morvelle.example;\n"),
                  std::string::npos);

        std::string config = write_nginx_config(work.path(), printed.out);
        test_util::run_result checked =
            test_util::run({nginx_binary, "-t", "-p", work.path(), "-c", config});
        EXPECT_EQ(checked.status, 0) << checked.err;
        // A zero status alone is not trusted; nginx's success line on standard error is checked
        // too.
        EXPECT_NE(checked.err.find("test is successful"), std::string::npos) << checked.err;
    }
}

TEST(NginxBlock, ServerNameAndPathsNginxCannotTake)
{
    temp_dir work;
    // An absolute site path is printed as it stands.
    test_util::run_result named =
        publish({"--print-nginx", "--server-name", "updates.example-studio.com", "/srv/www"});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_NE(named.out.find("\n    server_name updates.example-studio.com;\n"), std::string::npos);
    EXPECT_NE(named.out.find("\n    root \"/srv/www\";\n"), std::string::npos);

    // nginx expands '$' as a variable in a root path, so such a folder is refused with status 1
    // and nothing on standard output.
    test_util::run_result dollar = publish({"--print-nginx", "/srv/$site"});
    EXPECT_EQ(dollar.status, 1);
    EXPECT_EQ(dollar.out, "");
    EXPECT_EQ(dollar.err, "morvelle-publish: nginx cannot serve a folder whose path holds '$' or a "
                          "control character\n");
    // Only the status and the empty output are pinned for a line feed, not the message.
    test_util::run_result line_feed = publish({"--print-nginx", "/srv/a\nb"});
    EXPECT_EQ(line_feed.status, 1);
    EXPECT_EQ(line_feed.out, "");
}

TEST(NginxBlock, WithTlsNginxAcceptsItAndServesPort443Too)
{
    temp_dir work;
    // This writes site.crt and site.key into the work folder for the default server name.
    ASSERT_TRUE(test_util::make_certificate(work.path(), "site", "updates.morvelle.example"));
    // The certificate and key are given relative to the working directory, and the expected lines
    // below show them printed as absolute paths.
    test_util::run_result printed =
        publish({"--print-nginx", "--tls", "site.crt", "site.key", "www"}, work.path());
    ASSERT_EQ(printed.status, 0) << printed.err;
    // With TLS, the block keeps port 80, adds 443 for both address families, and limits the
    // protocols to TLSv1.2 and 1.3.
    for (const std::string &line : std::vector<std::string>{
             "    listen 80;", "    listen [::]:80;", "    listen 443 ssl;",
             "    listen [::]:443 ssl;", "    ssl_certificate \"" + work.path() + "/site.crt\";",
             "    ssl_certificate_key \"" + work.path() + "/site.key\";",
             "    ssl_protocols TLSv1.2 TLSv1.3;"})
        EXPECT_NE(printed.out.find("\n" + line + "\n"), std::string::npos) << line << printed.out;
    std::string config = write_nginx_config(work.path(), printed.out);
    test_util::run_result checked =
        test_util::run({nginx_binary, "-t", "-p", work.path(), "-c", config});
    EXPECT_EQ(checked.status, 0) << checked.err;

    // Status 2 marks a usage error and status 1 a path nginx cannot take.
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string err;
    } refusals[] = {
        {{"--print-nginx", "www", "--tls", "c"},
         2,
         "morvelle-publish: --tls needs a certificate file and a key file\n"},
        {{"--tls", "c", "k", "release", "site"},
         2,
         "morvelle-publish: --tls goes with --print-nginx\n"},
        {{"--print-nginx", "--tls", "/srv/$c", "k", "www"},
         1,
         "morvelle-publish: nginx cannot read the TLS file '/srv/$c': it needs an absolute path "
         "without '$' or a control character\n"},
    };
    for (const auto &r : refusals) {
        test_util::run_result refused = publish(r.arguments, work.path());
        EXPECT_EQ(refused.status, r.status) << r.err;
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err.substr(0, r.err.size()), r.err);
    }
}

TEST(NginxBlock, ServesThePublishedSiteAsTheLauncherAsks)
{
    // Unsharing the network namespace and binding port 80 both need root, so the test is skipped
    // otherwise.
    if (geteuid() != 0)
        GTEST_SKIP() << "a private network namespace with port 80 needs root";
    temp_dir work;
    std::string release = work / "release";
    std::string site = work / "site";
    // The punctuation name holds every printable byte except '/', '%', '?' and '#', the last three
    // being ones the publisher refuses. "trailing blank " is the greatest name, so it is the one
    // listed first and must be a program. The 200003-byte file spans several 65536-byte reads.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"client_2024_02", std::string(200000, 'c') + "end"},
        {"data/level 1.pak", "a blank in the name"},
        {"data/\xc3\xa9t\xc3\xa9.txt", "UTF-8 in the name"},
        {"trailing blank ", program("a blank at the end")}, // listed first: a program
        {"tab\tinside", "a tab inside"},
        {"punctuation !\"$&'()*+,-.:;<=>@[\\]^_`{|}~", "every other printable byte"},
        {"empty", ""},
    };
    // Content starting with "#!" gets mode 0755 and everything else 0644.
    for (const auto &f : files)
        put_file(release, f.first, f.second, f.second.rfind("#!", 0) == 0 ? 0755 : 0644);
    // The release is published first, and the nginx block is then printed for that same site
    // folder.
    test_util::run_result published = publish({release, site});
    ASSERT_EQ(published.status, 0) << published.err;
    test_util::run_result printed = publish({"--print-nginx", site});
    ASSERT_EQ(printed.status, 0) << printed.err;
    std::string server_dir = work / "nginx";
    ASSERT_EQ(mkdir(server_dir.c_str(), 0755), 0);
    std::string config = write_nginx_config(server_dir, printed.out);
    // The Host header has to match the default server_name in the printed block.
    const std::string host = "updates.morvelle.example";
    // This is the download folder below the site root where the publisher places the release.
    const std::string folder = "/downloads/pelter_v3/";

    // One line per request: path, status, length, whether the body is the file, and headers.
    auto describe = [&](const std::string &path, const response &r, const std::string *file) {
        std::string line = path + " -> " + std::to_string(r.status);
        // A null file pointer means no content is expected, and then no body= field is written.
        if (file)
            line += r.body == *file ? " body=file" : " body=other";
        line += " length=" + header(r, "Content-Length") +
                " encoding=" + header(r, "Content-Encoding") + header(r, "Transfer-Encoding") +
                " cache=" + header(r, "Cache-Control");
        return line + "\n";
    };
    // Everything runs in a forked child, so the private namespace, its loopback and nginx go away
    // with it and the host network is untouched. The returned string becomes served.output.
    test_util::forked_result served = test_util::run_forked([&]() -> std::string {
        if (unshare(CLONE_NEWNET) != 0)
            return "no private network namespace";
        if (test_util::run({"ip", "link", "set", "lo", "up"}).status != 0)
            return "loopback stays down";
        test_util::run_options options;
        test_util::child_process nginx({nginx_binary, "-p", server_dir, "-c", config}, options);
        // The wait loops until "/" gives any HTTP reply or nginx has exited. The check that
        // follows tells those two outcomes apart.
        bool up = test_util::wait_until(
            [&] { return launcher_get(host, "/").status > 0 || !nginx.running(); }, 20);
        if (!up || !nginx.running())
            return "nginx did not start: " + read_file(server_dir + "/access.log");
        std::string out;
        for (const auto &f : files)
            out += describe(folder + f.first, launcher_get(host, folder + f.first), &f.second);
        // The manifest is read from disk, so its body can be compared byte for byte.
        std::string manifest = read_file(site + folder + manifest_name);
        out +=
            describe(folder + manifest_name, launcher_get(host, folder + manifest_name), &manifest);
        // The same over IPv6.
        out += "[::1] " + describe(folder + manifest_name,
                                   launcher_get(host, folder + manifest_name, true), &manifest);
        // These paths cover a folder with and without its slash, the download folder itself, a
        // missing file, the site root and a path outside the download folder. All of them are
        // expected to give 404.
        for (std::string path : {folder + "data", folder + "data/", folder, folder + "missing",
                                 std::string("/"), std::string("/elsewhere")})
            out += describe(path, launcher_get(host, path), nullptr);
        // nginx is stopped before the child returns its output.
        nginx.stop();
        return out;
    });
    ASSERT_EQ(served.status, 0);
    std::string expected;
    // Every release file must come back as 200 with its exact length, no content or transfer
    // encoding, and no Cache-Control header.
    for (const auto &f : files)
        expected += folder + f.first +
                    " -> 200 body=file length=" + std::to_string(f.second.size()) +
                    " encoding=-- cache=-\n";
    // The manifest is expected over both IPv4 and IPv6, and it alone carries Cache-Control:
    // no-cache.
    for (std::string over : {"", "[::1] "})
        expected += over + folder + manifest_name + " -> 200 body=file length=" +
                    std::to_string(read_file(site + folder + manifest_name).size()) +
                    " encoding=-- cache=no-cache\n";
    for (std::string path : {folder + "data", folder + "data/", folder, folder + "missing",
                             std::string("/"), std::string("/elsewhere")})
        expected += path + " -> 404 length=" + "?" + "\n";
    // The error pages' lengths are nginx's own; compare everything up to them.
    std::vector<std::string> got = test_util::lines_of(served.output);
    std::vector<std::string> want = test_util::lines_of(expected);
    ASSERT_EQ(got.size(), want.size()) << served.output;
    // For a line holding the placeholder, only the text before it is compared. "/ -> 404 length=?"
    // checks just "/ -> 404 ", so the length, encoding and cache of 404 replies are not checked.
    for (size_t i = 0; i < want.size(); i++) {
        size_t cut = want[i].find("length=?");
        if (cut == std::string::npos)
            EXPECT_EQ(got[i], want[i]);
        else
            EXPECT_EQ(got[i].substr(0, cut), want[i].substr(0, cut)) << got[i];
    }
}

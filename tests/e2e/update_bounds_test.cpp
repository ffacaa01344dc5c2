// The update against servers and networks that misbehave without end: the real launcher, an
// installed client, and a scripted server under the update host's name (or a DNS server that
// never answers). Whatever the server does, the run must end with the installed client started
// within the bounds the launcher promises, nothing written beyond the listed size, and the
// local manifest as it was.
#include "tests/common/scripted_server.h"
#include "tests/e2e/update_site.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sys/mount.h>

using e2e::record;
using e2e::update_home;
using e2e::update_site;

namespace {

struct client {
    std::string name, tag, content;
    record listed() const { return e2e::record_of(name, content); }
};

const client &installed()
{
    static const client c{"pelter_0.9.1", "v0.9.1", e2e::client_program("v0.9.1", 3000)};
    return c;
}
const client &published()
{
    static const client c{"pelter_0.9.2", "v0.9.2", e2e::client_program("v0.9.2", 256 * 1024)};
    return c;
}

// The remote manifest listing the published and the installed client.
std::string remote_manifest()
{
    return update_site::gzipped(
        e2e::manifest_text({published().listed(), installed().listed()}, "# test site\n"));
}

const std::string fetch_failed = "Error fetching update file "
                                 "'manifest_linux64_executables.txt.gz' from remote server, "
                                 "aborting update.";
const std::string file_failed = "Unable to update file 'pelter_0.9.2' - download failed.";

// One launcher run against a server that misbehaves in one way.
struct hostile_case {
    const char *name;
    const char *server_case; // of tests/servers/scripted_http_server.py
    bool manifest_served;    // the manifest is answered properly; the case answers the client
    double interval_s;       // between the bytes of the drip cases
    std::vector<std::string> log_lines; // in this order ("$EXE": the executables folder)
    // The longest the launcher may wait on the server, beyond the time a run takes when the
    // server refuses the connection at once (start-up and boot, slower in a sanitizer build).
    double waits_at_most_s;
};

std::vector<hostile_case> hostile_cases()
{
    const std::string size = std::to_string(published().content.size());
    const std::string booted = "Trying executable '$EXE/pelter_0.9.1'.";
    const std::string head_late = "Error in tavi_http_downloader::download(), no answer within "
                                  "10 seconds, giving up.";
    const std::string too_slow = "Error in tavi_http_downloader::download(), fewer than 10240 "
                                 "bytes in 10 seconds, giving up.";
    // A request that trickles is given up after 10 s (the head's deadline or the first window):
    // with start-up, the installed client starts within 15 s of the launcher's start. The rest
    // are refused as they show, without waiting on any deadline: well under the 10 s one, with
    // room for a start-up slower than the baseline's on a busy machine.
    const double refused_at_once = 6;
    return {
        {"status_line_trickle", "drip", false, 20, {head_late, fetch_failed, booted}, 11.5},
        {"manifest_body_trickle", "drip_body", false, 20, {too_slow, fetch_failed, booted}, 11.5},
        {"client_body_trickle",
         "drip_body",
         true,
         20,
         {"Updating file 'pelter_0.9.2'.", too_slow, file_failed, booted},
         11.5},
        {"endless_header_lines",
         "header_flood",
         false,
         0,
         {"Warning in tavi_http_data_processor_oline::process_data(), header section of more "
          "than 65536 bytes or 200 lines.",
          fetch_failed, booted},
         refused_at_once},
        {"client_of_2_GiB_announced",
         "huge_length",
         true,
         0,
         {"Error in tavi_http_downloader::callback_message_received(), the answer announces "
          "2147483000 bytes where " +
              size + " were expected.  Aborting download.",
          file_failed, booted},
         refused_at_once},
        {"client_without_end",
         "endless_no_length",
         true,
         0,
         {"Error in tavi_http_downloader::callback_content_data_received(), body longer than "
          "the " +
              size + " bytes expected.  Aborting download.",
          file_failed, booted},
         refused_at_once},
    };
}

std::string substitute(std::string line, const update_home &home)
{
    for (size_t at; (at = line.find("$EXE")) != std::string::npos;)
        line.replace(at, 4, home.executables());
    return line;
}

using UpdateBounds = e2e::update_world_test;

// Runs the launcher with the installed client and checks what every case must leave: the
// installed client started, the local manifest and the installed file as they were, and no
// download left behind. Returns the seconds from the launcher's start to its end (the client it
// becomes ends at once).
double run_and_check(update_home &home, const std::vector<std::string> &log_lines)
{
    double start = test_util::now_seconds();
    test_util::run_result r = home.run({}, home.run_options(90));
    double took = test_util::now_seconds() - start;
    EXPECT_EQ(r.status, 0) << home.log();
    EXPECT_EQ(home.ran(), e2e::ran_line(installed().tag, installed().name));
    EXPECT_EQ(home.local_manifest(), e2e::manifest_text({installed().listed()}));
    EXPECT_EQ(test_util::read_file(home.executable(installed().name)), installed().content);
    EXPECT_FALSE(test_util::file_exists(home.executable(published().name)));
    EXPECT_FALSE(test_util::file_exists(home.executable("download.tmp")))
        << test_util::read_file(home.executable("download.tmp")).size() << " bytes left";
    // In this order, each at the end of a line: a report may follow the progress dots.
    std::string log = home.log();
    size_t at = 0;
    for (const std::string &line : log_lines) {
        size_t found = log.find(substitute(line, home) + "\n", at);
        if (found == std::string::npos) {
            ADD_FAILURE() << "missing, or out of order: '" << line << "' in:\n" << log;
            break;
        }
        at = found + line.size();
    }
    return took;
}

// Seconds of a run with the client installed and nothing listening on the server's port: the
// launcher's start-up and boot alone, to be taken off the runs against a server that misbehaves.
double immediate_failure_seconds()
{
    update_home home;
    EXPECT_TRUE(home.install(installed().name, installed().content));
    EXPECT_TRUE(home.write_local_manifest({installed().listed()}));
    double took = run_and_check(home, {fetch_failed, "Trying executable '$EXE/pelter_0.9.1'."});
    std::cout << "[ time ] with the connection refused the installed client started after " << took
              << " s\n";
    return took;
}

} // namespace

TEST_F(UpdateBounds, TheInstalledClientStartsWhateverTheServerDoes)
{
    const double baseline = immediate_failure_seconds();
    for (const hostile_case &c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        test_util::temp_dir files;
        ASSERT_TRUE(test_util::write_file(files / "manifest", remote_manifest()));
        std::vector<std::string> options = {"--interval", std::to_string(c.interval_s)};
        if (c.manifest_served)
            options.push_back("--serve=" + e2e::remote_manifest_name + "=" + (files / "manifest"));
        std::string body = c.manifest_served ? published().content : remote_manifest();
        test_util::scripted_server server(c.server_case, body, 80, c.manifest_served ? 2 : 1,
                                          options);
        ASSERT_EQ(server.port(), 80);
        update_home home;
        ASSERT_TRUE(home.install(installed().name, installed().content));
        ASSERT_TRUE(home.write_local_manifest({installed().listed()}));

        double took = run_and_check(home, c.log_lines);
        EXPECT_LT(took - baseline, c.waits_at_most_s) << home.log();
        std::cout << "[ time ] " << c.name << ": the installed client started after " << took
                  << " s\n";
        std::string requests = server.requests();
        EXPECT_EQ(test_util::count_lines(requests, "GET " + e2e::download_root + "/" +
                                                       e2e::remote_manifest_name + " HTTP/1.1\r"),
                  1)
            << requests;
        EXPECT_EQ(test_util::count_lines(requests, "GET " + e2e::download_root + "/" +
                                                       published().name + " HTTP/1.1\r"),
                  c.manifest_served ? 1 : 0)
            << requests;
    }
}

namespace {

// Files bind-mounted over /etc for the life of the object (in the test program's private mount
// namespace): the update host then goes to the DNS server on 127.0.0.1.
class resolver_files {
public:
    resolver_files()
    {
        ok_ = test_util::write_file(dir_ / "hosts", "127.0.0.1 localhost\n") &&
              test_util::write_file(dir_ / "nsswitch.conf", "hosts: files dns\n") &&
              test_util::write_file(dir_ / "resolv.conf", "nameserver 127.0.0.1\n");
        for (const char *name : {"hosts", "nsswitch.conf", "resolv.conf"}) {
            std::string target = std::string("/etc/") + name;
            if (!ok_ || mount((dir_ / name).c_str(), target.c_str(), nullptr, MS_BIND, nullptr))
                ok_ = false;
            else
                mounted_.push_back(target);
        }
    }
    ~resolver_files()
    {
        for (const std::string &target : mounted_)
            umount2(target.c_str(), MNT_DETACH);
    }
    resolver_files(const resolver_files &) = delete;
    resolver_files &operator=(const resolver_files &) = delete;
    bool ok() const { return ok_; }

private:
    test_util::temp_dir dir_;
    std::vector<std::string> mounted_;
    bool ok_ = false;
};

} // namespace

// The system resolver asks a silent server twice for 5 s each; the launcher gives up its lookup
// after 5 s and starts the installed client.
TEST_F(UpdateBounds, ADnsServerThatNeverAnswersCostsAtMostTheLookupDeadline)
{
    const double baseline = immediate_failure_seconds();
    resolver_files resolver;
    ASSERT_TRUE(resolver.ok()) << strerror(errno);
    test_util::temp_dir dns_dir;
    test_util::child_process dns(
        {"python3", MORVELLE_SOURCE_DIR "/tests/servers/silent_dns_server.py", "--ready-file",
         dns_dir / "ready", "--query-log", dns_dir / "queries", "--lifetime", "60"});
    ASSERT_TRUE(test_util::wait_until(
        [&] { return test_util::file_exists(dns_dir / "ready") || !dns.running(); }, 20));
    ASSERT_TRUE(test_util::file_exists(dns_dir / "ready"));
    update_home home;
    ASSERT_TRUE(home.install(installed().name, installed().content));
    ASSERT_TRUE(home.write_local_manifest({installed().listed()}));

    double took = run_and_check(home, {fetch_failed, "Trying executable '$EXE/pelter_0.9.1'."});
    std::cout << "[ time ] the installed client started after " << took << " s\n";
    // The lookup went to the silent server, and the launcher did not wait out the resolver's
    // two tries of 5 s.
    EXPECT_GE(test_util::count_lines(test_util::read_file(dns_dir / "queries"), "udp query"), 1);
    EXPECT_LT(took - baseline, 6.5) << home.log();
    dns.stop();
}

// A link that breaks ten times while the client comes down: every break is taken up where it
// stopped (Range and If-Range), and the one run installs the new client and starts it. The server
// sends every body byte once.
TEST_F(UpdateBounds, ALinkBrokenTenTimesStillUpdatesInOneRun)
{
    test_util::temp_dir files;
    ASSERT_TRUE(test_util::write_file(files / "manifest", remote_manifest()));
    std::string plan;
    for (int i = 0; i < 10; i++)
        plan += (i ? "," : "") + std::string("break:24");
    test_util::scripted_server server(
        "ranges", published().content, 80, 12,
        {"--plan", plan, "--serve=" + e2e::remote_manifest_name + "=" + (files / "manifest")});
    ASSERT_EQ(server.port(), 80);
    update_home home;
    ASSERT_TRUE(home.install(installed().name, installed().content));
    ASSERT_TRUE(home.write_local_manifest({installed().listed()}));

    test_util::run_result r = home.run({}, home.run_options(60));
    ASSERT_EQ(r.status, 0) << home.log();
    EXPECT_EQ(home.ran(), e2e::ran_line(published().tag, published().name)) << home.log();
    EXPECT_TRUE(test_util::read_file(home.executable(published().name)) == published().content);
    EXPECT_FALSE(test_util::file_exists(home.executable("download.tmp.record")));
    // One line per break, each naming the byte the next request starts from.
    std::string log = home.log();
    for (int i = 1; i <= 10; i++)
        EXPECT_NE(log.find("Warning in tavi_http_downloader::download(), trying again from byte " +
                           std::to_string(i * 24 * 1024) + ".\n"),
                  std::string::npos)
            << i;
    std::string requests = server.requests();
    EXPECT_EQ(test_util::count_lines(requests, "GET " + e2e::download_root + "/" +
                                                   published().name + " HTTP/1.1\r"),
              11)
        << requests;
    for (int i = 1; i <= 10; i++)
        EXPECT_NE(requests.find("Range: bytes=" + std::to_string(i * 24 * 1024) +
                                "-\r\nIf-Range: "
                                "\"v1\"\r\n"),
                  std::string::npos)
            << i;
    EXPECT_EQ(server.sent_body_bytes(), (long long)published().content.size());
}

// nginx serves a 64 MiB client through a link that is cut ten times (every 6 MiB of answers): one
// run installs the client and starts it. nginx sends each byte of it once, and again only what
// was in flight at the cuts (the namespace keeps its sockets' buffers small).
TEST_F(UpdateBounds, ALargeClientThroughALinkCutTenTimesUpdatesInOneRun)
{
    constexpr long long in_flight_bound = 512 * 1024;
    constexpr int cuts = 10;
    ASSERT_EQ(test_util::limit_tcp_buffers(int(in_flight_bound / 2)), "");
    const client large{"pelter_0.9.3", "v0.9.3", e2e::client_program("v0.9.3", 64 << 20)};
    update_site site("", 8080);
    ASSERT_TRUE(site.serve_file(large.name, large.content));
    ASSERT_TRUE(site.serve_manifest({large.listed(), installed().listed()}));
    ASSERT_EQ(site.start(), "");
    test_util::scripted_server link("forward", "", 80, 16,
                                    {"--upstream", "8080", "--cut-every", std::to_string(6 << 20),
                                     "--cuts", std::to_string(cuts), "--lifetime", "170"});
    ASSERT_EQ(link.port(), 80);
    update_home home;
    ASSERT_TRUE(home.install(installed().name, installed().content));
    ASSERT_TRUE(home.write_local_manifest({installed().listed()}));

    auto began = std::chrono::steady_clock::now();
    // 64 MiB through a sanitizer build on a busy machine takes tens of seconds.
    test_util::run_result r = home.run({}, home.run_options(180));
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_EQ(r.status, 0) << home.log();
    EXPECT_EQ(home.ran(), e2e::ran_line(large.tag, large.name)) << home.log();
    EXPECT_TRUE(test_util::read_file(home.executable(large.name)) == large.content);
    std::vector<std::string> requests = {update_site::get(e2e::remote_manifest_name),
                                         update_site::get(large.name)};
    for (int cut = 0; cut < cuts; cut++)
        requests.push_back(update_site::get(large.name, 206));
    EXPECT_EQ(site.requests(), requests) << home.log();
    long long size = (long long)large.content.size();
    long long sent = site.body_bytes_sent("/" + large.name + " ");
    EXPECT_GE(sent, size);
    EXPECT_LE(sent, size + cuts * in_flight_bound);
    std::cout << "[ link ] " << size << " bytes through " << cuts << " cuts in " << seconds
              << " s: nginx sent " << sent << " (" << (sent - size) / cuts
              << " in flight a cut), the link passed " << link.sent_body_bytes()
              << " (with the manifest)\n";
}

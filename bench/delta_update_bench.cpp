// Updates that move only what changed, end to end, on consecutive releases of real programs
// (test-data/delta; scripts/delta-data --bench fetches the large pair):
//
// Publishing: `morvelle-publish --deltas 1` of the new release into a site holding the old one
// (its compressed copy, its patch from the old release, both checked by a round trip) beside
// `zstd -19 --long=27 --patch-from` and `bsdiff` on the same pair, interleaved round by round,
// each a process of its own timed from start to exit, its peak memory from wait4(). Patch sizes.
//
// Updating: the real launcher, with the old release installed, updating to the new one from nginx
// in a private network namespace, once from a site without deltas (the whole file), once from the
// site with deltas (the patch), and as a new player (the compressed file); on loopback, then over
// loopback limited to 100 Mbit/s by tc (tbf, MTU 1500). Each run is timed from start to exit
// (the launcher's window, the update, the start of the client, which exits at once), its peak
// memory from wait4(), the time until the new file is in place (renamed there at the end of the
// update), the bytes nginx sent from its access log; the installed file is compared with the new
// release. "nothing to do" is the same launcher with the new release installed.
//   delta_update_bench [ROUNDS [small|large|both]]     default: 3 rounds, both pairs
#include "bench/bench_server.h"
#include "tests/common/manifest_header.h"
#include "tests/common/xvfb.h"

#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string host = "updates.morvelle.example";
const std::string folder_below = "/downloads/pelter_v3";

void fail(const std::string &what)
{
    fprintf(stderr, "bench: %s\n", what.c_str());
    exit(1);
}

using bench::measured;

// bench::run_child, exiting when the child fails, unless `any_status` (the launcher ends with the
// status of the client it started).
measured run_child(const std::vector<std::string> &argv, bench::child_options options = {},
                   bool any_status = false)
{
    options.quiet = true;
    options.any_status = any_status;
    measured m = bench::run_child(argv, options);
    if (!m.ok && !any_status)
        exit(1);
    return m;
}

std::string fixed2(double value)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f", value);
    return text;
}

void sh(const std::string &command)
{
    test_util::run_result r = test_util::run({"sh", "-c", command});
    if (r.status != 0)
        fail(command + ": " + r.err);
}

std::string sha256_of(const std::string &path)
{
    test_util::run_result r = test_util::run({"sha256sum", path});
    if (r.status != 0 || r.out.size() < 64)
        fail("sha256sum " + path);
    return r.out.substr(0, 64);
}

struct series {
    long long bytes = 0;
    std::vector<double> seconds, mib, in_place, cpu;
    void add(const measured &m)
    {
        seconds.push_back(m.seconds);
        cpu.push_back(m.cpu_seconds);
        mib.push_back(m.peak_mib);
        in_place.push_back(m.in_place);
    }
    double placed() const { return bench::median(in_place); }
    double s() const { return bench::median(seconds); }
    double m() const { return bench::median(mib); }
    double c() const { return bench::median(cpu); }
};

// A release folder holding `from` as the program `name`.
std::string release_of(const std::string &work, const std::string &name, const std::string &from)
{
    std::string dir = work + "/r-" + name;
    mkdir(dir.c_str(), 0755);
    sh("cp '" + from + "' '" + dir + "/" + name + "' && chmod 0755 '" + dir + "/" + name + "'");
    return dir;
}

// The bytes nginx sent for the requests it logged after `lines_before` lines.
long long bytes_sent_since(const test_util::nginx_server &nginx, size_t lines_before,
                           size_t *lines_now)
{
    std::vector<std::string> lines = test_util::lines_of(nginx.access_log());
    long long sent = 0;
    for (size_t i = lines_before; i < lines.size(); i++) {
        size_t status = lines[i].find("\" 200 ");
        if (status != std::string::npos)
            sent += atoll(lines[i].c_str() + status + 6);
    }
    *lines_now = lines.size();
    return sent;
}

void run_pair(const std::string &label, const std::string &old_path, const std::string &new_path,
              int rounds)
{
    const auto [old_size, new_size] = bench::announce_pair(label, old_path, new_path, rounds);
    test_util::temp_dir work;
    std::string r1 = release_of(work.path(), "client_1", old_path);
    std::string r2 = release_of(work.path(), "client_2", new_path);
    std::string old_hash = sha256_of(old_path), new_hash = sha256_of(new_path);

    // The sites: release 1 with deltas (the start of each timed publish; its own compressed copy
    // is never fetched here, so it is made quickly), both releases without.
    std::string site1 = work / "site1", whole = work / "whole", deltas = work / "deltas";
    run_child({MORVELLE_PUBLISH_BINARY, "--level", "1", r1, site1});
    run_child({MORVELLE_PUBLISH_BINARY, "--deltas", "0", r1, whole});
    run_child({MORVELLE_PUBLISH_BINARY, "--deltas", "0", r2, whole});

    // ---- publishing, interleaved ----
    std::map<std::string, series> made;
    const char *makers[] = {"morvelle-publish --deltas 1", "zstd -19 --long=27 --patch-from",
                            "bsdiff"};
    std::string patch_name = "deltas/" + old_hash + "-" + new_hash + ".patch";
    for (int round = 0; round < rounds; round++)
        for (int k = 0; k < 3; k++) {
            int t = (k + round) % 3;
            std::string out = work / "patch";
            unlink(out.c_str());
            sync();
            if (t == 0) {
                sh("rm -rf '" + deltas + "' && cp -a '" + site1 + "' '" + deltas + "'");
                sync();
                made[makers[t]].add(
                    run_child({MORVELLE_PUBLISH_BINARY, "--deltas", "1", r2, deltas}));
                out = deltas + folder_below + "/" + patch_name;
            } else if (t == 1) {
                made[makers[t]].add(run_child({"zstd", "-q", "-f", "-19", "--long=27",
                                               "--patch-from=" + old_path, new_path, "-o", out}));
            } else {
                out = work / "bsdiff.patch"; // kept for bspatch below
                made[makers[t]].add(run_child({"bsdiff", old_path, new_path, out}));
            }
            made[makers[t]].bytes = bench::file_size(out);
            if (made[makers[t]].bytes <= 0)
                fail(std::string(makers[t]) + " made no patch");
        }
    long long compressed = bench::file_size(deltas + folder_below + "/deltas/" + new_hash + ".zst");
    // bspatch's apply time, the yardstick for the launcher's patch update.
    std::string bsdiff_patch = work / "bsdiff.patch", bsdiff_out = work / "bspatched";
    series bspatch;
    for (int round = 0; round < rounds; round++) {
        sync();
        bspatch.add(run_child({"bspatch", old_path, bsdiff_out, bsdiff_patch}));
    }
    if (!bench::same_file(bsdiff_out, new_path))
        fail("bspatch did not round-trip");

    double load_after = bench::load_average();
    printf("| publishing | patch bytes | of new | time s | CPU s | peak MiB |\n"
           "|---|---|---|---|---|---|\n");
    for (const char *name : makers)
        printf("| %s | %lld | %.2f %% | %.1f | %.1f | %.0f |\n", name, made[name].bytes,
               100.0 * double(made[name].bytes) / double(new_size), made[name].s(), made[name].c(),
               made[name].m());
    printf("(load average after publishing %.2f)\n", load_after);
    printf("(ours makes the compressed copy too, %lld bytes = %.1f %%, and checks both by a round "
           "trip)\n",
           compressed, 100.0 * double(compressed) / double(new_size));
    const series &ours = made[makers[0]], &zs = made[makers[1]], &bs = made[makers[2]];
    printf("ours / bsdiff: bytes %.3f, publish time %.2f, memory %.2f; ours / zstd: bytes %.3f, "
           "time %.2f, memory %.2f\n",
           double(ours.bytes) / double(bs.bytes), ours.s() / bs.s(), ours.m() / bs.m(),
           double(ours.bytes) / double(zs.bytes), ours.s() / zs.s(), ours.m() / zs.m());
    fflush(stdout);

    // ---- updating ----
    // nginx serves www; www/downloads leads to the site of the run.
    std::string www = work / "www";
    mkdir(www.c_str(), 0755);
    test_util::nginx_server nginx(www);
    bench::start(nginx);
    size_t log_lines = 0;
    struct way {
        const char *name;
        std::string site;
        bool installed_old, installed_new;
    } ways[] = {{"whole file", whole, true, false},
                {"patch", deltas, true, false},
                {"compressed (new player)", deltas, false, false},
                {"nothing to do", deltas, false, true}};
    const int way_count = sizeof ways / sizeof ways[0];
    struct link {
        const char *name;
        const char *set;
    } links[] = {{"loopback", "true"},
                 {"100 Mbit/s", "ip link set lo mtu 1500 && tc qdisc replace dev lo root tbf rate "
                                "100mbit burst 64kb latency 200ms"}};
    printf(
        "| link | update | bytes sent | new file in place s | run s | peak MiB | peak / new size "
        "|\n|---|---|---|---|---|---|---|\n");
    for (const link &l : links) {
        sh(l.set);
        std::map<int, series> runs;
        for (int round = 0; round < rounds; round++)
            for (int k = 0; k < way_count; k++) {
                int t = (k + round) % way_count;
                const way &w = ways[t];
                sh("ln -sfn '" + w.site + "/downloads' '" + www + "/downloads'");
                test_util::temp_dir home;
                std::string exe = home / ".Morvelle/executables";
                sh("mkdir -p '" + exe + "'");
                std::string listed;
                auto install = [&](const std::string &name, const std::string &from,
                                   const std::string &hash, long long size) {
                    sh("cp '" + from + "' '" + exe + "/" + name + "' && chmod 0700 '" + exe + "/" +
                       name + "'");
                    char line[160];
                    snprintf(line, sizeof line, "%s %10lld %s\n", hash.c_str(), size, name.c_str());
                    listed += line;
                };
                if (w.installed_old)
                    install("client_1", old_path, old_hash, old_size);
                if (w.installed_new)
                    install("client_2", new_path, new_hash, new_size);
                if (!test_util::write_file(exe + "/update_manifest.lst",
                                           test_util::manifest_header + listed))
                    fail("cannot write the local manifest");
                sync();
                measured m =
                    run_child({MORVELLE_LAUNCHER_BINARY},
                              {{"HOME=" + home.path(), "DISPLAY=" + test_util::private_display()},
                               home.path(),
                               w.installed_new ? "" : exe + "/client_2"},
                              true);
                series &s = runs[t];
                s.add(m);
                s.bytes = bytes_sent_since(nginx, log_lines, &log_lines);
                if (!bench::same_file(exe + "/client_2", new_path))
                    fail(std::string(w.name) + ": the launcher did not install the new release");
            }
        for (int t = 0; t < way_count; t++)
            printf("| %s | %s | %lld | %s | %.2f | %.0f | %.2f |\n", l.name, ways[t].name,
                   runs[t].bytes, ways[t].installed_new ? "-" : fixed2(runs[t].placed()).c_str(),
                   runs[t].s(), runs[t].m(), runs[t].m() * 1048576.0 / double(new_size));
        printf("%s: whole file / patch, time to the new file in place: %.2f x; whole run: %.2f x\n",
               l.name, runs[0].placed() / runs[1].placed(), runs[0].s() / runs[1].s());
        fflush(stdout);
        sh("tc qdisc del dev lo root 2>/dev/null; ip link set lo mtu 65536");
    }
    printf("bspatch applying the bsdiff patch: %.2f s\n", bspatch.s());
    printf("load average at the end %.2f\n", bench::load_average());
    fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 3;
    std::string which = argc > 2 ? argv[2] : "both";
    bench::enter_private_network({host});
    if (test_util::private_display().empty())
        fail("no Xvfb");
    const char *set = getenv("MORVELLE_DELTA_DATA");
    std::string data = set && *set ? set : std::string(MORVELLE_SOURCE_DIR) + "/test-data/delta";
    if (which != "large")
        run_pair("@esbuild/linux-x64 0.25.11 -> 0.25.12, bin/esbuild", data + "/esbuild-0.25.11",
                 data + "/esbuild-0.25.12", rounds < 1 ? 1 : rounds);
    if (which != "small")
        run_pair("@next/swc-linux-x64-gnu 16.5.0 -> 16.5.1, next-swc.linux-x64-gnu.node",
                 data + "/swc-16.5.0.node", data + "/swc-16.5.1.node", 1);
    return 0;
}

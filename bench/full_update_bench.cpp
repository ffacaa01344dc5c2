// A full update beside the shell loop a studio might write instead: 100 files of 1 MiB, and one
// file of 256 MiB, published with morvelle-publish's code and served by nginx on loopback.
//
// Ours: filesystem_updater::run_update into a fresh directory (the manifest fetched, every file
// downloaded into the temporary file, flushed to disk, renamed into place, the directory flushed,
// the local manifest saved). The yardstick, in another fresh directory, for each file:
//     curl -s -o tmp URL && sync tmp && mv tmp FILE
// The two alternate round by round (which goes first alternates too), each round starting with
// the disk flushed. Reported: the medians, and the median of the rounds' ours / yardstick (at
// most 1.0 is the goal).
//     full_update_bench [ROUNDS [CASE]]    e.g. full_update_bench 3 1x256MiB for a quick look
#include "bench/bench_server.h"
#include "publisher/publish.h"
#include "updater/filesystem_updater.h"
#include "tests/common/site_url.h"

#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char *const list_name = "manifest_linux64_executables.txt.gz";

void fail(const std::string &what)
{
    fprintf(stderr, "bench: %s\n", what.c_str());
    exit(1);
}

// What the owner of an update run sees: the share done (as a window would show it) and the
// messages (the last one must be the final save).
struct run_observer {
    double fraction = 0;
    long long file_progress_calls = 0;
    std::string last_message;
    int failure_messages = 0;

    static void progress(void *self, double done, double expected)
    {
        static_cast<run_observer *>(self)->fraction = expected > 0 ? done / expected : 1;
    }
    static void file_progress(void *self, int, int)
    {
        static_cast<run_observer *>(self)->file_progress_calls++;
    }
    static void message(void *self, const char *text)
    {
        auto *observer = static_cast<run_observer *>(self);
        observer->last_message = text;
        if (strncmp(text, "Unable", 6) == 0 || strncmp(text, "Error", 5) == 0)
            observer->failure_messages++;
    }
};

struct update_case {
    const char *name;
    int files;
    long long file_bytes;
    int rounds;
    std::string root_path;          // "/<name>/downloads/pelter_v3" on the server
    std::vector<std::string> names; // the published files, in the manifest's order
    std::string release;            // where the published files came from
};

// Makes the case's release and publishes it into www/<name>.
void publish_case(update_case &c, const test_util::temp_dir &releases, const std::string &www)
{
    c.release = releases / c.name;
    if (mkdir(c.release.c_str(), 0755) != 0)
        fail("cannot create " + c.release);
    for (int i = 0; i < c.files; i++) {
        char name[32];
        snprintf(name, sizeof name, "client_%03d", i);
        std::string path = c.release + "/" + name;
        bench::write_big_file(path, c.file_bytes);
        // A client build: the publisher lists it first only when it is a program.
        FILE *f = fopen(path.c_str(), "r+b");
        if (!f || fwrite("#!", 1, 2, f) != 2 || fclose(f) != 0 || chmod(path.c_str(), 0755) != 0)
            fail("cannot make " + path + " a program");
        c.names.insert(c.names.begin(), name); // greatest first, as the manifest lists them
    }
    publish_result result;
    std::string site = www + "/" + c.name;
    if (publish_release(c.release.c_str(), site.c_str(), &result, nullptr, nullptr) != 1 ||
        result.files != c.files)
        fail(std::string("publishing ") + c.name + " failed");
    c.root_path = std::string("/") + c.name + "/downloads/pelter_v3";
}

// 1 when `a` and `b` hold the same bytes.
bool same_content(const std::string &a, const std::string &b)
{
    FILE *fa = fopen(a.c_str(), "rb"), *fb = fopen(b.c_str(), "rb");
    bool same = fa && fb;
    std::vector<char> ba(1 << 20), bb(1 << 20);
    while (same) {
        size_t na = fread(ba.data(), 1, ba.size(), fa), nb = fread(bb.data(), 1, bb.size(), fb);
        same = na == nb && memcmp(ba.data(), bb.data(), na) == 0;
        if (na == 0)
            break;
    }
    if (fa)
        fclose(fa);
    if (fb)
        fclose(fb);
    return same;
}

// Every file of the case in `directory`, of its size (and, when `compare`, its bytes).
void check_files(const update_case &c, const std::string &directory, bool compare, const char *who)
{
    for (const auto &name : c.names) {
        std::string path = directory + "/" + name;
        if (bench::file_size(path) != c.file_bytes ||
            (compare && !same_content(path, c.release + "/" + name)))
            fail(std::string(who) + " left a wrong " + path);
    }
}

double run_ours(const update_case &c, bool compare)
{
    test_util::temp_dir round;
    std::string directory = round / "executables";
    run_observer observer;
    filesystem_updater updater;
    updater.user = &observer;
    updater.progress_callback = run_observer::progress;
    updater.file_progress_callback = run_observer::file_progress;
    updater.message_callback = run_observer::message;
    updater.verbose = 1; // as the launcher runs it
    sync();
    double seconds = bench::timed([&] {
        if (!updater.set_destination_directory(directory.c_str()) ||
            !updater.set_temporary_file((directory + "/download.tmp").c_str()))
            fail("cannot set up the update directory");
        (void)updater.load_manifest((directory + "/update_manifest.lst").c_str());
        if (updater.run_update(test_util::site_url("127.0.0.1", c.root_path), list_name) !=
            UPDATE_DONE)
            fail("run_update failed: " + observer.last_message);
    });
    const filesystem_update_counts &counts = updater.counts();
    if (counts.files_updated != c.files || counts.download_failures || counts.other_failures ||
        observer.failure_messages || observer.fraction != 1.0 ||
        observer.last_message != "Saving file manifest due to completion.")
        fail("run_update did not update every file: " + observer.last_message);
    check_files(c, directory, compare, "run_update");
    if (bench::file_size(directory + "/update_manifest.lst") <= 0 ||
        bench::file_size(directory + "/download.tmp") != -1)
        fail("run_update left no manifest, or its temporary file");
    return seconds;
}

double run_yardstick(const update_case &c, bool compare)
{
    test_util::temp_dir round;
    std::vector<std::string> argv = {
        "sh", "-c",
        "for f; do curl -s -o tmp \"$0/$f\" && sync tmp && mv tmp \"$f\" || exit 1; done",
        "http://127.0.0.1" + c.root_path};
    argv.insert(argv.end(), c.names.begin(), c.names.end());
    test_util::run_options options;
    options.cwd = round.path();
    options.timeout_seconds = 600;
    test_util::run_result result;
    sync();
    double seconds = bench::timed([&] { result = test_util::run(argv, options); });
    if (result.status != 0)
        fail("the curl loop failed: " + result.err);
    check_files(c, round.path(), compare, "the curl loop");
    return seconds;
}

} // namespace

int main(int argc, char **argv)
{
    int rounds_override = argc > 1 ? atoi(argv[1]) : 0;
    std::string only = argc > 2 ? argv[2] : "";
    bench::enter_private_network();
    signal(SIGPIPE, SIG_IGN);
    test_util::temp_dir releases, www;
    std::vector<update_case> cases = {{"100x1MiB", 100, 1ll << 20, 9, {}, {}, {}},
                                      {"1x256MiB", 1, 256ll << 20, 11, {}, {}, {}}};
    if (!only.empty())
        cases.erase(std::remove_if(cases.begin(), cases.end(),
                                   [&](const update_case &c) { return c.name != only; }),
                    cases.end());
    for (auto &c : cases) {
        publish_case(c, releases, www.path());
        if (rounds_override > 0)
            c.rounds = rounds_override;
    }
    test_util::nginx_server nginx(www.path());
    bench::start(nginx);

    printf("%-10s %6s %12s %12s %14s %10s\n", "case", "rounds", "ours", "yardstick",
           "ours/yardstick", "range");
    for (const auto &c : cases) {
        std::vector<double> ours, yardstick, ratios;
        for (int round = 0; round < c.rounds; round++) {
            bool compare = round == 0;
            double o, y;
            if (round % 2 == 0) {
                o = run_ours(c, compare);
                y = run_yardstick(c, compare);
            } else {
                y = run_yardstick(c, compare);
                o = run_ours(c, compare);
            }
            ours.push_back(o);
            yardstick.push_back(y);
            ratios.push_back(o / y);
        }
        double low = *std::min_element(ratios.begin(), ratios.end());
        double high = *std::max_element(ratios.begin(), ratios.end());
        printf("%-10s %6d %10.3f s %10.3f s %14.2f %4.2f-%4.2f\n", c.name, c.rounds,
               bench::median(ours), bench::median(yardstick), bench::median(ratios), low, high);
        fflush(stdout);
    }
    return 0;
}

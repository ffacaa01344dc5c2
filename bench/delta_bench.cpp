// The delta engine beside the delta tools studios know, on consecutive releases of real programs
// (scripts/delta-data --bench fetches them): bsdiff/bspatch, `zstd -19 --long=27 --patch-from`
// and xdelta3, interleaved round by round. Each making and each applying runs as a process of its
// own (ours too: this program started again with --make or --apply), timed from start to exit,
// its peak memory from wait4(); every result is compared with the new file. Reports the medians,
// the ratios to bsdiff, and our applier's peak memory against 1.5 times the client's size.
//   delta_bench                    both pairs
//   delta_bench --sweep            ours on the small pair at other zstd levels and windows
#include "bench/bench_server.h"
#include "delta/patch_applier.h"
#include "delta/patch_maker.h"
#include "delta/zstd_inflater.h"
#include "support/debug_log.h"

#include <cstring>
#include <map>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Filled in by main from /proc/self/exe before run_pair or sweep is called; the "ours" entries in
// tools and the compressed-copy rounds start this same program again through it, so it must be set
// before any of them runs.
std::string self_path;

using bench::measured;
using bench::run_child;

// ---- ours, as child processes ------------------------------------------------------------

int make_main(char **argv, const delta_make_options *options)
{
    // argv holds the old file, the new file and the patch path. A return of 1 from
    // delta_make_patch becomes exit status 0 and anything else becomes 1. --make passes null
    // options; --make-with passes the three numbers it parsed.
    return delta_make_patch(argv[0], argv[1], argv[2], options) == 1 ? 0 : 1;
}

// Applies the patch read in 64 KiB pieces, as it would arrive from the network, into a file.
int apply_main(char **argv)
{
    // argv holds the old file, the patch and the output, in that order.
    FILE *in = fopen(argv[1], "rb");
    FILE *out = fopen(argv[2], "wb");
    if (!in || !out)
        return 1;
    delta_patch_applier applier;
    int ok = applier.start(argv[0], out);
    // Static, so the 64 KiB buffer is not on the stack; each child process calls this only once.
    static unsigned char block[65536];
    size_t got;
    // Stops at the first feed that fails, or when fread returns 0 at end of file or on a read
    // error.
    while (ok && (got = fread(block, 1, sizeof block, in)) > 0)
        ok = applier.feed(block, got);
    // finish runs only when every feed succeeded. The exit status also needs fclose to succeed,
    // which flushes buffered output, so a late write error still counts as a failure.
    ok = ok && applier.finish();
    return ok && fclose(out) == 0 ? 0 : 1;
}

// argv holds the file to compress and the compressed output.
int compress_main(char **argv) { return delta_compress_file(argv[0], argv[1]) == 1 ? 0 : 1; }

int inflate_main(char **argv)
{
    FILE *in = fopen(argv[0], "rb");
    FILE *out = fopen(argv[1], "wb");
    if (!in || !out)
        return 1;
    delta_zstd_inflater inflater;
    // argv[2] is the expected inflated size, which run_pair passes as new_size in decimal; atoll
    // gives 0 for text that is not a number.
    int ok = inflater.start(out, uint64_t(atoll(argv[2])));
    static unsigned char block[65536];
    size_t got;
    while (ok && (got = fread(block, 1, sizeof block, in)) > 0)
        ok = inflater.feed(block, got);
    ok = ok && inflater.finish();
    return ok && fclose(out) == 0 ? 0 : 1;
}

// ---- the tools ---------------------------------------------------------------------------

struct tool {
    // Shown in the tables and error messages; run_pair reads the entries by index.
    const char *name;
    // Builds the argv that turns old and new into a patch at p.
    std::vector<std::string> (*make)(const std::string &o, const std::string &n,
                                     const std::string &p);
    // Builds the argv that rebuilds the new file at out. The argument order differs per tool:
    // bspatch takes the output before the patch.
    std::vector<std::string> (*apply)(const std::string &o, const std::string &p,
                                      const std::string &out);
};

// Index 0 must stay ours and index 1 bsdiff, because run_pair's ratio line reads all[0] and
// all[1].
const tool tools[] = {
    {"ours",
     [](const std::string &o, const std::string &n, const std::string &p) {
         return std::vector<std::string>{self_path, "--make", o, n, p};
     },
     [](const std::string &o, const std::string &p, const std::string &out) {
         return std::vector<std::string>{self_path, "--apply", o, p, out};
     }},
    {"bsdiff",
     [](const std::string &o, const std::string &n, const std::string &p) {
         return std::vector<std::string>{"bsdiff", o, n, p};
     },
     [](const std::string &o, const std::string &p, const std::string &out) {
         return std::vector<std::string>{"bspatch", o, out, p};
     }},
    {"zstd -19 --long=27 --patch-from",
     [](const std::string &o, const std::string &n, const std::string &p) {
         return std::vector<std::string>{
             "zstd", "-q", "-f", "-19", "--long=27", "--patch-from=" + o, n, "-o", p};
     },
     [](const std::string &o, const std::string &p, const std::string &out) {
         return std::vector<std::string>{"zstd", "-q", "-f", "-d", "--long=27", "--patch-from=" + o,
                                         p,      "-o", out};
     }},
    {"xdelta3 -9",
     [](const std::string &o, const std::string &n, const std::string &p) {
         return std::vector<std::string>{"xdelta3", "-f", "-e", "-9", "-s", o, n, p};
     },
     [](const std::string &o, const std::string &p, const std::string &out) {
         return std::vector<std::string>{"xdelta3", "-f", "-d", "-s", o, p, out};
     }},
};
// Four with the entries above.
constexpr int tool_count = sizeof tools / sizeof tools[0];

// bytes is overwritten each round, so it holds the last round's size. The vectors hold one entry
// per round for the medians.
struct results {
    long long bytes = 0;
    std::vector<double> make_s, make_mib, apply_s, apply_mib;
};

void run_pair(const std::string &label, const std::string &old_path, const std::string &new_path,
              int rounds)
{
    const auto [old_size, new_size] = bench::announce_pair(label, old_path, new_path, rounds);
    test_util::temp_dir work;
    std::map<int, results> all;
    // The compressed whole file, the fallback a patch must beat.
    results compressed;
    for (int round = 0; round < rounds; round++) {
        for (int k = 0; k < tool_count; k++) {
            // Rotates the order. With four tools, round 0 runs 0,1,2,3 and round 1 runs 1,2,3,0,
            // so a warm cache or a load spike does not always favour the same tool.
            int t = (k + round) % tool_count;
            std::string patch = work / ("patch" + std::to_string(t));
            std::string out = work / ("out" + std::to_string(t));
            measured made = run_child(tools[t].make(old_path, new_path, patch));
            // Flushes the patch just written before the apply is timed.
            sync();
            measured applied = run_child(tools[t].apply(old_path, patch, out));
            // A failed make, a failed apply or a byte mismatch ends the whole benchmark with
            // status 1.
            if (!made.ok || !applied.ok || !bench::same_file(out, new_path)) {
                fprintf(stderr, "bench: %s did not round-trip\n", tools[t].name);
                exit(1);
            }
            // Keyed by tool index; operator[] creates the entry on first use.
            results &r = all[t];
            r.bytes = bench::file_size(patch);
            r.make_s.push_back(made.seconds);
            r.make_mib.push_back(made.peak_mib);
            r.apply_s.push_back(applied.seconds);
            r.apply_mib.push_back(applied.peak_mib);
            // Removed after each tool so that no later step sees a stale file.
            unlink(out.c_str());
            unlink(patch.c_str());
        }
        // Once per round, after every tool has run. The compression and inflation times fill the
        // make and apply columns.
        std::string packed = work / "packed.zst", out = work / "unpacked";
        measured made = run_child({self_path, "--compress", new_path, packed});
        // The size travels as a decimal string and comes back through atoll in inflate_main.
        measured inflated =
            run_child({self_path, "--inflate", packed, out, std::to_string(new_size)});
        if (!made.ok || !inflated.ok || !bench::same_file(out, new_path)) {
            fprintf(stderr, "bench: the compressed copy did not round-trip\n");
            exit(1);
        }
        compressed.bytes = bench::file_size(packed);
        compressed.make_s.push_back(made.seconds);
        compressed.make_mib.push_back(made.peak_mib);
        compressed.apply_s.push_back(inflated.seconds);
        compressed.apply_mib.push_back(inflated.peak_mib);
        unlink(packed.c_str());
        unlink(out.c_str());
    }
    printf("| tool | bytes | of new | make s | make MiB | apply s | apply MiB |\n");
    printf("|---|---|---|---|---|---|---|\n");
    auto row = [&](const char *name, const results &r) {
        // "of new" is the patch as a percentage of the new file; for example, a 1 MiB patch of a
        // 10 MiB file prints 10.00 %.
        printf("| %s | %lld | %.2f %% | %.1f | %.0f | %.2f | %.0f |\n", name, r.bytes,
               100.0 * double(r.bytes) / double(new_size), bench::median(r.make_s),
               bench::median(r.make_mib), bench::median(r.apply_s), bench::median(r.apply_mib));
    };
    for (int t = 0; t < tool_count; t++)
        row(tools[t].name, all[t]);
    row("ours, compressed whole file", compressed);
    // Each ratio divides our median by bsdiff's, so below 1 means ours is smaller, faster or
    // lighter.
    const results &ours = all[0], &bs = all[1];
    printf("ours / bsdiff: bytes %.3f, make time %.2f, make memory %.2f, apply time %.2f, apply "
           "memory %.2f (goals: <= 1 each)\n",
           double(ours.bytes) / double(bs.bytes),
           bench::median(ours.make_s) / bench::median(bs.make_s),
           bench::median(ours.make_mib) / bench::median(bs.make_mib),
           bench::median(ours.apply_s) / bench::median(bs.apply_s),
           bench::median(ours.apply_mib) / bench::median(bs.apply_mib));
    // This program links the whole tree: what it holds before it applies anything.
    measured idle = run_child({self_path, "--idle"});
    // The peak in MiB times 1048576, divided by the new file's bytes, gives a multiple of its
    // size; for example, a 150 MiB peak for a 100 MiB file prints 1.50.
    printf("our applier's peak memory: %.0f MiB = %.2f x the client's size (goal: <= 1.5); "
           "this program at rest: %.0f MiB\n",
           bench::median(ours.apply_mib),
           bench::median(ours.apply_mib) * 1048576.0 / double(new_size), idle.peak_mib);
    // Compared with the load average announce_pair printed at the start, this shows whether the
    // machine was busy during the run.
    printf("load average at the end %.2f\n", bench::load_average());
    fflush(stdout);
}

// Ours alone on the small pair, at other settings: what chose the defaults.
void sweep(const std::string &old_path, const std::string &new_path)
{
    // One patch path is reused, and each run overwrites it.
    test_util::temp_dir work;
    std::string patch = work / "patch";
    printf("| level | window log | long distance | bytes | make s | make MiB |\n");
    printf("|---|---|---|---|---|---|\n");
    // 4 levels × 3 windows × 2 long-distance settings gives 24 runs.
    for (int level : {9, 15, 19, 22})
        for (int window : {20, 23, delta_window_log_limit})
            for (int ldm : {0, 1}) {
                // After --make-with come the level, window log and long-distance flag, then the
                // three paths main expects.
                measured m = run_child({self_path, "--make-with", std::to_string(level),
                                        std::to_string(window), std::to_string(ldm), old_path,
                                        new_path, patch});
                printf("| %d | %d | %d | %lld | %.2f | %.0f |\n", level, window, ldm,
                       m.ok ? bench::file_size(patch) : -1, m.seconds, m.peak_mib);
                // Each row appears as soon as its run ends.
                fflush(stdout);
            }
}

} // namespace

// The child modes are checked first; none of them needs self_path or the data directory.
int main(int argc, char **argv)
{
    report_error_enable();
    log_level = 1;
    // Exits at once, so its peak memory is what the program holds before doing anything.
    if (argc == 2 && strcmp(argv[1], "--idle") == 0)
        return 0;
    // argc 5 is the program, the flag and three paths.
    if (argc == 5 && strcmp(argv[1], "--make") == 0)
        return make_main(argv + 2, nullptr);
    // argc 8 is the program, the flag, three numbers and three paths. atoi gives 0 for text that
    // is not a number.
    if (argc == 8 && strcmp(argv[1], "--make-with") == 0) {
        delta_make_options options;
        options.level = atoi(argv[2]);
        options.window_log = atoi(argv[3]);
        options.long_distance = atoi(argv[4]);
        return make_main(argv + 5, &options);
    }
    if (argc == 5 && strcmp(argv[1], "--apply") == 0)
        return apply_main(argv + 2);
    if (argc == 4 && strcmp(argv[1], "--compress") == 0)
        return compress_main(argv + 2);
    if (argc == 5 && strcmp(argv[1], "--inflate") == 0)
        return inflate_main(argv + 2);

    char self[4096];
    // readlink does not add a terminator. Reading at most size − 1 bytes leaves room for the one
    // written below.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return 2;
    self[n] = '\0';
    self_path = self;
    // A non-empty MORVELLE_DELTA_DATA overrides the directory under the source tree.
    const char *set = getenv("MORVELLE_DELTA_DATA");
    std::string data = set && *set ? set : std::string(MORVELLE_SOURCE_DIR) + "/test-data/delta";
    // The sweep uses only the small esbuild pair.
    if (argc == 2 && strcmp(argv[1], "--sweep") == 0) {
        sweep(data + "/esbuild-0.25.11", data + "/esbuild-0.25.12");
        return 0;
    }
    // The small pair gets three rounds and the large pair one.
    run_pair("@esbuild/linux-x64 0.25.11 -> 0.25.12, bin/esbuild", data + "/esbuild-0.25.11",
             data + "/esbuild-0.25.12", 3);
    run_pair("@next/swc-linux-x64-gnu 16.5.0 -> 16.5.1, next-swc.linux-x64-gnu.node",
             data + "/swc-16.5.0.node", data + "/swc-16.5.1.node", 1);
    return 0;
}

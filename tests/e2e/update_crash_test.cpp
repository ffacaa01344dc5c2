// The update killed at random moments: the real launcher updates three installed clients (two of
// them large, served slowly) and is killed with SIGKILL somewhere in the middle, again and again.
// After every kill the folder is looked at, and the launcher is started again with the server out
// of reach, so that it boots whatever the kill left: every client that boots, and every client on
// disk, is wholly the old or wholly the new file, the local manifest loads and never claims a file
// newer than the one on disk, leftovers never pile up, and nothing outside HOME changes. Two
// HOMEs are worked in turn by two threads, one from a manifest as the format has it, one from a
// manifest that announces SHA-256 hashes as morvelle-publish writes it: there a killed download is
// continued by the next run and a file already in place is recognised, so over the whole test
// nginx sends less than half as much again as that lane installs. A third HOME updates from a
// site that offers a patch, served slowly, so that its kills come while the patch is applied. The
// boots after the kills overlap.
#include "tests/e2e/update_site.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <thread>

using e2e::record;
using e2e::record_of;
using e2e::update_home;
using e2e::update_site;

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start)
{
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// One client in its two versions.
struct versions {
    std::string name;
    std::string old_tag, new_tag;
    std::string old_content, new_content;
    record old_listed, new_listed;
    const record &old_record() const { return old_listed; }
    const record &new_record() const { return new_listed; }
};

versions make_versions(const std::string &name, size_t old_size, size_t new_size)
{
    versions v{name, name + "-old", name + "-new", "", "", {}, {}};
    // The client clears the crash marker once it runs, as the game does after a good start.
    v.old_content = e2e::client_program(v.old_tag, old_size);
    v.new_content = e2e::client_program(v.new_tag, new_size);
    for (std::string *content : {&v.old_content, &v.new_content})
        content->insert(content->find("exit 0\n"), "rm -f \"$HOME/.Morvelle/bootname.txt\"\n");
    v.old_listed = record_of(name, v.old_content);
    v.new_listed = record_of(name, v.new_content);
    return v;
}

// The release: the greatest name (the one booted) is listed last, so it is replaced at the end
// of the update, after the other two; every size changes, so all three are downloaded.
struct release {
    std::vector<versions> files; // in the order listed (and downloaded)
    const versions &booted() const { return files.back(); }
};

// A client whose two versions share most of their bytes, as two builds of a program do: random
// comment lines after the script, one line in 64 changed in the new version. A patch between
// them is small; the file compressed is not.
versions make_patched_versions(const std::string &name, size_t size)
{
    std::mt19937 random(7);
    std::string shared;
    const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::string> lines;
    for (size_t total = 0; total < size; total += 66) {
        std::string line = "# ";
        for (int i = 0; i < 63; i++)
            line += alphabet[random() % 64];
        lines.push_back(line + "\n");
    }
    versions v{name, name + "-old", name + "-new", "", "", {}, {}};
    for (bool is_new : {false, true}) {
        std::string &content = is_new ? v.new_content : v.old_content;
        content = e2e::client_program(is_new ? v.new_tag : v.old_tag);
        content.insert(content.find("exit 0\n"), "rm -f \"$HOME/.Morvelle/bootname.txt\"\n");
        for (size_t i = 0; i < lines.size(); i++) {
            if (is_new && i % 64 == 0)
                std::shuffle(lines[i].begin() + 2, lines[i].end() - 1, random);
            content += lines[i];
        }
    }
    v.old_listed = record_of(name, v.old_content);
    v.new_listed = record_of(name, v.new_content);
    return v;
}

const release &the_patched_release()
{
    static const release r{{make_patched_versions("pelter_3.0.1", 2000000)}};
    return r;
}

const release &the_release()
{
    static const release r{{make_versions("pelter_2.0.2", 300000, 900000),
                            make_versions("pelter_2.0.1", 5000, 20000),
                            make_versions("pelter_2.0.3", 400000, 1200000)}};
    return r;
}

const std::set<std::string> launcher_files = {"update_manifest.lst", "lock.tmp",
                                              "download.tmp",        "update_manifest.lst.tmp",
                                              "download.tmp.record", "download.tmp.record.tmp"};
const std::set<std::string> config_files = {"executables",      "launcher.cfg",
                                            "launcher.cfg.tmp", "pelter_launcher_log.txt",
                                            "bootname.txt",     "bootname.txt.tmp"};

// What a lane saw, added up at the end.
struct tally {
    int kills = 0;
    int episodes = 0;           // updates started from the old release and seen through
    int runs_that_finished = 0; // update runs that went through to a boot moment
    int boots_old = 0, boots_new = 0;
    std::map<std::string, int> leftovers; // leftover name -> kills after which it was there
    int stale_records = 0;                // old records of new files, when an update got through
    long long bytes_installed = 0;        // of the new files, each time one came into place
    std::vector<std::string> failures;
};

class crash_lane {
public:
    // The lane updates `files`; with `update_hosts` its update runs see that hosts file. A lane
    // given `own_kills` adds nothing to the total of kills: it stops after that many of its own,
    // or when the others are done.
    crash_lane(int number, unsigned seed, double update_seconds, std::atomic<int> *total_kills,
               int wanted_kills, double deadline_seconds, const std::string &unreachable_hosts,
               const release &files = the_release(), const std::string &update_hosts = "",
               int own_kills = 0)
        : number_(number), random_(seed), update_seconds_(update_seconds),
          total_kills_(total_kills), wanted_kills_(wanted_kills),
          deadline_seconds_(deadline_seconds), unreachable_hosts_(unreachable_hosts),
          release_(files), update_hosts_(update_hosts), own_kills_(own_kills)
    {
    }

    const update_home &home() const { return home_; }
    const tally &result() const { return tally_; }

    void run(clock_type::time_point started)
    {
        while (total_kills_->load() < wanted_kills_ && seconds_since(started) < deadline_seconds_ &&
               tally_.failures.size() < 5 && !done_aside()) {
            if (!reset())
                return;
            if (run_episode(started))
                tally_.episodes++;
        }
    }

private:
    void fail(const std::string &what)
    {
        tally_.failures.push_back("lane " + std::to_string(number_) + ", kill " +
                                  std::to_string(tally_.kills) + ": " + what);
    }

    // The old release installed and recorded, no marker, nothing left over.
    bool reset()
    {
        std::vector<record> records;
        for (const versions &v : release_.files) {
            if (!home_.install(v.name, v.old_content)) {
                fail("cannot install " + v.name);
                return false;
            }
            records.push_back(v.old_record());
        }
        for (const char *name : {"download.tmp", "download.tmp.record", "update_manifest.lst.tmp"})
            unlink(home_.executable(name).c_str());
        now_new_.clear();
        unlink(home_.marker_path().c_str());
        if (!home_.write_local_manifest(records)) {
            fail("cannot write the local manifest");
            return false;
        }
        return true;
    }

    // Runs the launcher, killing it at random moments, until the update is through; true when
    // it got through (rather than ran out of time or failed). The local manifest is saved at the
    // end of a run (or every 10 s), so a killed run's work is mostly done again by the next: after
    // a few kills a run is let go to the end.
    bool run_episode(clock_type::time_point started)
    {
        constexpr int most_kills = 4;
        for (int run = 0; run <= most_kills; run++) {
            if (seconds_since(started) > deadline_seconds_ || done_aside())
                return false;
            bool killed = false;
            if (!update_run(run < most_kills, &killed))
                return false;
            if (!killed) {
                tally_.runs_that_finished++;
                check_folder(false);
                check_all_new();
                return true;
            }
            tally_.kills++;
            if (!own_kills_)
                total_kills_->fetch_add(1);
            check_folder(true);
            boot_without_update();
        }
        fail("the last run was killed:\n" + last_run_log_);
        return false;
    }

    // A lane aside from the total has its kills, or the others are done.
    bool done_aside() const
    {
        return own_kills_ && (tally_.kills >= own_kills_ || total_kills_->load() >= wanted_kills_);
    }

    std::string log_from(size_t offset) const
    {
        std::ifstream in(home_.log_path(), std::ios::binary);
        in.seekg(std::streamoff(offset));
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    size_t log_size() const { return test_util::read_file(home_.log_path()).size(); }

    // One run of the launcher, killed at a random moment of its update when `to_kill`; *killed
    // says whether the kill came first or the run booted the client. False when the run could
    // not be made.
    bool update_run(bool to_kill, bool *killed)
    {
        size_t offset = log_size();
        size_t ran_before = home_.ran().size();
        test_util::child_process launcher(with_hosts(update_hosts_), home_.run_options());
        std::string text;
        bool began = test_util::wait_until(
            [&] {
                text = log_from(offset);
                return text.find(" to update.\n") != std::string::npos ||
                       text.find("Everything appears to be up to date already.\n") !=
                           std::string::npos ||
                       text.find("aborting update.\n") != std::string::npos || !launcher.running();
            },
            40);
        if (!began || text.find("aborting update.\n") != std::string::npos) {
            fail("no update began:\n" + text);
            return false;
        }
        std::uniform_real_distribution<double> moment(0, update_seconds_ * 1.15);
        double delay =
            to_kill && text.find(" to update.\n") != std::string::npos ? moment(random_) : 60;
        test_util::wait_until([&] { return !launcher.running(); }, delay);
        // Not yet reaped, so the PID is still this process's (or its zombie's).
        if (launcher.running())
            kill(launcher.pid(), SIGKILL);
        int status = launcher.wait(10);
        // The client may have ended on its own just before the kill.
        *killed = status == 128 + SIGKILL;
        if (!*killed && status != 0) {
            fail("the launcher ended with status " + std::to_string(status) + ":\n" +
                 log_from(offset));
            return false;
        }
        // A kill that came after the exec stopped the client itself: whatever it wrote counts.
        std::string ran = home_.ran().substr(ran_before);
        if (!*killed && ran.empty())
            fail("the finished run booted nothing:\n" + log_from(offset));
        if (!ran.empty())
            check_boot(ran);
        last_run_log_ = log_from(offset);
        return true;
    }

    // The launcher's command line; with `hosts`, it sees that file as /etc/hosts (in a mount
    // namespace of its own, the PID still the launcher's).
    static std::vector<std::string> with_hosts(const std::string &hosts)
    {
        if (hosts.empty())
            return {MORVELLE_LAUNCHER_BINARY};
        return {"unshare",
                "--mount",
                "--propagation",
                "private",
                "sh",
                "-c",
                "mount --bind \"$0\" /etc/hosts && exec \"$1\"",
                hosts,
                MORVELLE_LAUNCHER_BINARY};
    }

    // The launcher started again while the update server cannot be reached (its name leads to
    // a loopback address where nothing listens): it boots what the kill left.
    void boot_without_update()
    {
        size_t ran_before = home_.ran().size();
        size_t offset = log_size();
        test_util::run_result r =
            test_util::run(with_hosts(unreachable_hosts_), home_.run_options());
        std::string log = log_from(offset);
        if (r.status != 0 ||
            log.find("Error fetching update file 'manifest_linux64_executables.txt.gz' "
                     "from remote server, aborting update.\n") == std::string::npos) {
            fail("the boot without the server: status " + std::to_string(r.status) + r.err + "\n" +
                 log);
            return;
        }
        std::string ran = home_.ran().substr(ran_before);
        if (ran.empty())
            fail("nothing booted after the kill:\n" + log);
        else
            check_boot(ran);
    }

    // `ran` is what clients wrote in one run: one line, from a client wholly old or wholly new,
    // and the file now at its name is that same version byte for byte.
    void check_boot(const std::string &ran)
    {
        std::vector<std::string> lines = test_util::lines_of(ran);
        if (lines.size() != 1) {
            fail("one boot wrote '" + ran + "'");
            return;
        }
        for (const versions &v : release_.files) {
            for (bool is_new : {false, true}) {
                const std::string &tag = is_new ? v.new_tag : v.old_tag;
                if (ran != e2e::ran_line(tag, v.name))
                    continue;
                const std::string &content = is_new ? v.new_content : v.old_content;
                if (test_util::read_file(home_.executable(v.name)) != content)
                    fail(v.name + " ran as " + tag + " but the file there is not that version");
                (is_new ? tally_.boots_new : tally_.boots_old)++;
                return;
            }
        }
        fail("an unknown client ran: '" + ran + "'");
    }

    // Every client wholly old or new; the local manifest loads and records no version newer than
    // the file on disk; nothing but the launcher's own files beside them, one of each at most.
    void check_folder(bool after_kill)
    {
        std::set<std::string> clients;
        for (const versions &v : release_.files) {
            clients.insert(v.name);
            std::string content = test_util::read_file(home_.executable(v.name));
            if (content != v.old_content && content != v.new_content)
                fail(v.name + " is neither version (" + std::to_string(content.size()) + " bytes)");
            if (content == v.new_content && !now_new_.count(v.name)) {
                now_new_.insert(v.name);
                tally_.bytes_installed += (long long)content.size();
            }
        }
        for (const std::string &name : test_util::names_in(home_.executables())) {
            if (clients.count(name))
                continue;
            if (!launcher_files.count(name))
                fail("unexpected in executables/: " + name);
            else if (after_kill && name != "update_manifest.lst" && name != "lock.tmp")
                tally_.leftovers[name]++;
        }
        for (const std::string &name : test_util::names_in(home_.config_dir()))
            if (!config_files.count(name))
                fail("unexpected in .Morvelle/: " + name);
            else if (after_kill && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0)
                tally_.leftovers[name]++;

        std::vector<record> records;
        std::string why;
        if (!e2e::parse_local_manifest(home_.local_manifest(), &records, &why)) {
            fail("the local manifest does not load: " + why + "\n" + home_.local_manifest());
            return;
        }
        std::set<std::string> seen;
        for (const record &r : records) {
            const versions *v = nullptr;
            for (const versions &candidate : release_.files)
                if (candidate.name == r.name)
                    v = &candidate;
            if (!v || !seen.insert(r.name).second) {
                fail("the local manifest lists '" + r.name + "' wrongly");
                continue;
            }
            const record &o = v->old_record(), &n = v->new_record();
            bool is_old = r.hash == o.hash && r.size == o.size;
            bool is_new = r.hash == n.hash && r.size == n.size;
            if (!is_old && !is_new)
                fail("the local manifest holds another record for " + r.name);
            // Recorded new only once the new file is in place; the reverse is a file put in
            // place whose record was not yet saved, which the next run mends by its size.
            if (is_new && test_util::read_file(home_.executable(r.name)) != v->new_content)
                fail("the local manifest records the new " + r.name + " before it is in place");
        }
        if (seen.size() != release_.files.size())
            fail("the local manifest lost a client:\n" + home_.local_manifest());
    }

    // Every client on disk is the new one.
    bool all_new() const
    {
        for (const versions &v : release_.files)
            if (test_util::read_file(home_.executable(v.name)) != v.new_content)
                return false;
        return true;
    }

    // How many records of the local manifest still name the old version of a client that is new
    // on disk: a kill between putting the file in place and saving the manifest leaves that, and
    // only the first ordinary file is fetched again for it (a later one has the listed size).
    int stale_records() const
    {
        std::vector<record> records;
        std::string why;
        if (!e2e::parse_local_manifest(home_.local_manifest(), &records, &why))
            return -1;
        int stale = 0;
        for (const record &r : records)
            for (const versions &v : release_.files)
                stale += v.name == r.name && v.old_record().hash == r.hash;
        return stale;
    }

    void check_all_new()
    {
        int stale = stale_records();
        if (stale > 0)
            tally_.stale_records += stale;
        const versions &first = release_.files.front();
        bool first_recorded_new =
            home_.local_manifest().find(first.new_record().hash) != std::string::npos;
        if (!all_new() || stale < 0 || !first_recorded_new)
            fail("a finished update left old files or records:\n" + home_.local_manifest());
        if (test_util::file_exists(home_.executable("update_manifest.lst.tmp")))
            fail("a finished update left update_manifest.lst.tmp");
        std::string download = home_.executable("download.tmp");
        if (test_util::file_exists(download) && !test_util::read_file(download).empty())
            fail("a finished update left a download.tmp with data");
    }

    int number_;
    std::mt19937 random_;
    double update_seconds_;
    std::atomic<int> *total_kills_;
    int wanted_kills_;
    double deadline_seconds_;
    std::string unreachable_hosts_;
    const release &release_;
    std::string update_hosts_;
    int own_kills_;
    update_home home_;
    tally tally_;
    std::string last_run_log_;
    std::set<std::string> now_new_; // clients new on disk since the last reset
};

using UpdateCrash = e2e::update_world_test;

// Serves the release: the large clients at 2 MB/s in small steps, so that a download takes a
// while and moves evenly through it.
std::string slow_locations()
{
    std::string config;
    for (const versions &v : the_release().files)
        if (v.new_content.size() > 100000)
            config += "location = " + e2e::download_root + "/" + v.name +
                      " { limit_rate 2m; sendfile_max_chunk 16k; }\n";
    return config;
}

// The directories of nginx's own files (their logs grow with every request) under `root`.
std::vector<std::string> nginx_prefixes_under(const std::string &root)
{
    std::vector<std::string> prefixes;
    for (const auto &entry : e2e::read_tree(root))
        if (entry.first.size() > 11 &&
            entry.first.compare(entry.first.size() - 11, 11, "/nginx.conf") == 0)
            prefixes.push_back(root + entry.first.substr(0, entry.first.size() - 11));
    return prefixes;
}

// How many requests of `site` named `part` in their line.
int requests_for(const update_site &site, const std::string &part)
{
    int count = 0;
    for (const std::string &line : site.requests())
        count += line.find(part) != std::string::npos;
    return count;
}

} // namespace

TEST_F(UpdateCrash, KilledAnywhereTheUpdateLeavesWholeClientsThatBoot)
{
    const release &r = the_release();
    update_site site(slow_locations());
    std::vector<record> listed;
    for (const versions &v : r.files) {
        ASSERT_TRUE(site.serve_file(v.name, v.new_content));
        listed.push_back(v.new_record());
    }
    ASSERT_TRUE(site.serve_manifest(listed));
    ASSERT_EQ(site.start(), "");
    test_util::temp_dir elsewhere;
    const std::string unreachable_hosts = elsewhere / "hosts";
    ASSERT_TRUE(test_util::write_file(unreachable_hosts,
                                      "127.0.0.1 localhost\n127.0.0.2 " + e2e::update_host + "\n"));

    // The site that offers a patch, published from the old release and then the new one, on
    // another loopback address (the third lane's runs see the update host there). Its patches
    // come at 16 KB/s: a kill finds the launcher applying one.
    const versions &patched_client = the_patched_release().files.front();
    update_site patched("location ^~ " + e2e::download_root + "/deltas/ { limit_rate 16k; }", 80,
                        "127.0.0.3");
    // Published while the first run below measures the update.
    std::future<std::string> published = std::async(std::launch::async, [&] {
        for (const std::string *content :
             {&patched_client.old_content, &patched_client.new_content}) {
            if (!patched.add_release_file(patched_client.name, *content))
                return std::string("cannot write the release");
            std::string error = patched.publish({"--level", "3"});
            if (!error.empty())
                return error;
        }
        return std::string();
    });
    // The same release with the SHA-256 announcement morvelle-publish writes, for the second
    // lane: a file a killed run put in place but did not record yet is recognised, so only what
    // a kill cut off is fetched again.
    update_site announced(slow_locations(), 80, "127.0.0.4");
    for (const versions &v : r.files)
        ASSERT_TRUE(announced.serve_file(v.name, v.new_content));
    ASSERT_TRUE(announced.serve_manifest_bytes(
        update_site::gzipped(e2e::manifest_text(listed, "# test site\n# hash sha256\n"))));
    ASSERT_EQ(announced.start(), "");
    const std::string announced_hosts = elsewhere / "announced-hosts";
    ASSERT_TRUE(test_util::write_file(announced_hosts,
                                      "127.0.0.1 localhost\n127.0.0.4 " + e2e::update_host + "\n"));

    // How long an update takes here, from its first log line to its last: one run seen through,
    // which also shows the new release booting.
    double update_seconds = 0;
    {
        update_home home;
        std::vector<record> old_records;
        for (const versions &v : r.files) {
            ASSERT_TRUE(home.install(v.name, v.old_content));
            old_records.push_back(v.old_record());
        }
        ASSERT_TRUE(home.write_local_manifest(old_records));
        test_util::child_process launcher({MORVELLE_LAUNCHER_BINARY}, home.run_options());
        clock_type::time_point began;
        ASSERT_TRUE(test_util::wait_until(
            [&] { return home.log().find("3 files to update.\n") != std::string::npos; }, 40))
            << home.log();
        began = clock_type::now();
        ASSERT_TRUE(test_util::wait_until(
            [&] {
                return home.log().find("Saving file manifest due to completion.\n") !=
                       std::string::npos;
            },
            40))
            << home.log();
        update_seconds = seconds_since(began);
        ASSERT_EQ(launcher.wait(40), 0) << home.log();
        EXPECT_EQ(home.ran(), e2e::ran_line(r.booted().new_tag, r.booted().name));
        std::vector<record> new_records;
        for (const versions &v : r.files)
            new_records.push_back(v.new_record());
        // Each record is changed where it stands.
        EXPECT_EQ(home.local_manifest(), e2e::manifest_text(new_records));
        ASSERT_GT(update_seconds, 0.3) << "the download should take a while";
    }

    ASSERT_EQ(published.get(), "");
    const std::string patch = "deltas/" + patched_client.old_record().hash + "-" +
                              patched_client.new_record().hash + ".patch";
    const double patch_size = double(test_util::read_file(patched.folder() + "/" + patch).size());
    ASSERT_GT(patch_size, 0) << "no patch published";
    ASSERT_EQ(patched.start(), "");
    const std::string patched_hosts = elsewhere / "patched-hosts";
    ASSERT_TRUE(test_util::write_file(patched_hosts,
                                      "127.0.0.1 localhost\n127.0.0.3 " + e2e::update_host + "\n"));

    // What lies outside the HOMEs: the private /tmp (the site, nginx's folder less its logs, the
    // X server's sockets) and the folder that holds the unreachable hosts file.
    std::vector<std::string> nginx_prefixes = nginx_prefixes_under("/tmp");
    ASSERT_EQ(nginx_prefixes.size(), 3u);

    unsigned seed = unsigned(std::random_device{}());
    if (const char *given = getenv("MORVELLE_CRASH_SEED"))
        seed = unsigned(strtoul(given, nullptr, 10));
    // The patched lane's update is its patch's download at the rate it is served.
    const double patch_seconds = patch_size / (16 * 1024) + 0.2;
    std::cout << "[ crash ] seed " << seed << " (MORVELLE_CRASH_SEED=" << seed
              << " repeats it), update " << update_seconds << " s, patched update " << patch_seconds
              << " s (" << patch_size << " bytes of patch)\n";

    constexpr int wanted_kills = 50;
    // A bound for a machine far slower than expected (a sanitizer build on a busy machine takes
    // about four seconds a kill); the test program's time-out lies beyond it.
    constexpr double deadline_seconds = 600;
    std::atomic<int> total_kills{0};
    crash_lane lane0(0, seed, update_seconds, &total_kills, wanted_kills, deadline_seconds,
                     unreachable_hosts);
    crash_lane lane1(1, seed + 1, update_seconds, &total_kills, wanted_kills, deadline_seconds,
                     unreachable_hosts, r, announced_hosts);
    crash_lane lane2(2, seed + 2, patch_seconds, &total_kills, wanted_kills, deadline_seconds,
                     unreachable_hosts, the_patched_release(), patched_hosts, 12);
    std::vector<std::string> skip = {lane0.home().home(), lane1.home().home(), lane2.home().home()};
    for (const std::string &prefix : nginx_prefixes)
        for (const char *log : {"/access.log", "/error.log", "/stderr.log"})
            skip.push_back(prefix + log);
    // A checkout or build under /tmp stays reachable there, and other tests write into it.
    for (const std::string &tree : test_util::test_trees())
        if (char *resolved = realpath(tree.c_str(), nullptr)) {
            skip.push_back(resolved);
            free(resolved);
        }
    e2e::tree_state outside_before = e2e::read_tree("/tmp", skip);

    clock_type::time_point started = clock_type::now();
    std::thread second([&] { lane1.run(started); });
    std::thread third([&] { lane2.run(started); });
    lane0.run(started);
    second.join();
    third.join();
    double elapsed = seconds_since(started);

    tally all;
    for (const crash_lane *lane : {&lane0, &lane1}) {
        const tally &t = lane->result();
        all.kills += t.kills;
        all.episodes += t.episodes;
        all.runs_that_finished += t.runs_that_finished;
        all.boots_old += t.boots_old;
        all.boots_new += t.boots_new;
        all.stale_records += t.stale_records;
        all.bytes_installed += t.bytes_installed;
        for (const auto &l : t.leftovers)
            all.leftovers[l.first] += l.second;
        for (const auto &f : t.failures)
            ADD_FAILURE() << f;
    }
    std::cout << "[ crash ] " << all.kills << " kills in " << elapsed << " s over " << all.episodes
              << " updates; boots: " << all.boots_old << " old, " << all.boots_new << " new; "
              << all.runs_that_finished << " update runs went through to a boot\n";
    for (const auto &l : all.leftovers)
        std::cout << "[ crash ] " << l.first << " left after " << l.second << " kills\n";
    std::cout << "[ crash ] " << all.stale_records
              << " records of clients already new still named the old version when an update got "
                 "through\n";

    // The whole files: what nginx sent against what the lanes (and the first run) installed.
    // From the site without the announcement, a file put in place but not yet recorded when the
    // kill came is fetched again when it is the first file, and that drops the part of a later
    // file: printed, not bounded.
    long long installed_plain = lane0.result().bytes_installed;
    for (const versions &v : r.files)
        installed_plain += (long long)v.new_content.size();
    long long sent_plain = site.body_bytes_sent();
    long long installed = lane1.result().bytes_installed, sent = announced.body_bytes_sent();
    std::cout << "[ crash ] whole files, SHA-256 announced: nginx sent " << sent << " body bytes, "
              << installed << " installed (" << double(sent) / double(std::max(installed, 1LL))
              << " x); without: " << sent_plain << ", " << installed_plain << " ("
              << double(sent_plain) / double(installed_plain) << " x)\n";
    EXPECT_GT(installed, 0);
    EXPECT_LT(double(sent), 1.5 * double(installed));
    // The patched lane: killed while applying its patch, it never fell back to the whole file.
    const tally &by_patch = lane2.result();
    for (const auto &f : by_patch.failures)
        ADD_FAILURE() << f;
    std::cout << "[ crash ] patched lane: " << by_patch.kills << " kills over " << by_patch.episodes
              << " updates; boots: " << by_patch.boots_old << " old, " << by_patch.boots_new
              << " new; " << requests_for(patched, ".patch ") << " patch requests, "
              << requests_for(patched, "/" + patched_client.name + " ") << " whole-file requests; "
              << (by_patch.leftovers.count("download.tmp") ? by_patch.leftovers.at("download.tmp")
                                                           : 0)
              << " kills found download.tmp; nginx sent " << patched.body_bytes_sent()
              << " body bytes, " << by_patch.bytes_installed << " installed\n";
    EXPECT_GT(by_patch.kills, 0);
    EXPECT_GE(by_patch.boots_new, by_patch.episodes);
    EXPECT_GT(by_patch.episodes, 0);
    EXPECT_EQ(requests_for(patched, "/" + patched_client.name + " "), 0);

    EXPECT_GE(all.kills, wanted_kills);
    // Every kill is followed by a boot, and every update is seen through to a boot of its own.
    EXPECT_GE(all.boots_old + all.boots_new, all.kills + all.runs_that_finished);
    EXPECT_LE(all.runs_that_finished, all.episodes);
    EXPECT_GE(all.boots_new, all.episodes);
    EXPECT_GT(all.boots_old, 0) << "no kill came before the booted client was replaced";
    EXPECT_TRUE(e2e::read_tree("/tmp", skip) == outside_before) << "something outside HOME changed";
}

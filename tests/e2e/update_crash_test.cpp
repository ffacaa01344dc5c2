// The update killed at random moments: the real launcher updates three installed clients (two of
// them large, served slowly) and is killed with SIGKILL somewhere in the middle, again and again.
// After every kill the folder is looked at, and the launcher is started again with the server out
// of reach, so that it boots whatever the kill left: every client that boots, and every client on
// disk, is wholly the old or wholly the new file, the local manifest loads and never claims a file
// newer than the one on disk, leftovers never pile up, and nothing outside HOME changes. Two HOMEs
// are worked in turn by two threads, so that the boots after the kills overlap.
#include "tests/e2e/update_site.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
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
    std::vector<std::string> failures;
};

class crash_lane {
public:
    crash_lane(int number, unsigned seed, double update_seconds, std::atomic<int> *total_kills,
               int wanted_kills, double deadline_seconds, const std::string &unreachable_hosts)
        : number_(number), random_(seed), update_seconds_(update_seconds),
          total_kills_(total_kills), wanted_kills_(wanted_kills),
          deadline_seconds_(deadline_seconds), unreachable_hosts_(unreachable_hosts)
    {
    }

    const update_home &home() const { return home_; }
    const tally &result() const { return tally_; }

    void run(clock_type::time_point started)
    {
        while (total_kills_->load() < wanted_kills_ && seconds_since(started) < deadline_seconds_ &&
               tally_.failures.size() < 5) {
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
        for (const versions &v : the_release().files) {
            if (!home_.install(v.name, v.old_content)) {
                fail("cannot install " + v.name);
                return false;
            }
            records.push_back(v.old_record());
        }
        for (const char *name : {"download.tmp", "download.tmp.record", "update_manifest.lst.tmp"})
            unlink(home_.executable(name).c_str());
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
            if (seconds_since(started) > deadline_seconds_)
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
            total_kills_->fetch_add(1);
            check_folder(true);
            boot_without_update();
        }
        fail("the last run was killed:\n" + last_run_log_);
        return false;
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
        test_util::child_process launcher({MORVELLE_LAUNCHER_BINARY}, home_.run_options());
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

    // The launcher started again while the update server cannot be reached (its name leads to
    // a loopback address where nothing listens): it boots what the kill left.
    void boot_without_update()
    {
        size_t ran_before = home_.ran().size();
        size_t offset = log_size();
        test_util::run_result r =
            test_util::run({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                            "mount --bind \"$0\" /etc/hosts && exec \"$1\"", unreachable_hosts_,
                            MORVELLE_LAUNCHER_BINARY},
                           home_.run_options());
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
        for (const versions &v : the_release().files) {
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
        for (const versions &v : the_release().files) {
            clients.insert(v.name);
            std::string content = test_util::read_file(home_.executable(v.name));
            if (content != v.old_content && content != v.new_content)
                fail(v.name + " is neither version (" + std::to_string(content.size()) + " bytes)");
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
            for (const versions &candidate : the_release().files)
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
        if (seen.size() != the_release().files.size())
            fail("the local manifest lost a client:\n" + home_.local_manifest());
    }

    // Every client on disk is the new one.
    bool all_new() const
    {
        for (const versions &v : the_release().files)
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
            for (const versions &v : the_release().files)
                stale += v.name == r.name && v.old_record().hash == r.hash;
        return stale;
    }

    void check_all_new()
    {
        int stale = stale_records();
        if (stale > 0)
            tally_.stale_records += stale;
        const versions &first = the_release().files.front();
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
    update_home home_;
    tally tally_;
    std::string last_run_log_;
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

// The directory of nginx's own files (its logs grow with every request) under `root`.
std::string nginx_prefix_under(const std::string &root)
{
    for (const auto &entry : e2e::read_tree(root))
        if (entry.first.size() > 11 &&
            entry.first.compare(entry.first.size() - 11, 11, "/nginx.conf") == 0)
            return root + entry.first.substr(0, entry.first.size() - 11);
    return "";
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

    // What lies outside the HOMEs: the private /tmp (the site, nginx's folder less its logs, the
    // X server's sockets) and the folder that holds the unreachable hosts file.
    std::string nginx_prefix = nginx_prefix_under("/tmp");
    ASSERT_FALSE(nginx_prefix.empty());

    unsigned seed = unsigned(std::random_device{}());
    if (const char *given = getenv("MORVELLE_CRASH_SEED"))
        seed = unsigned(strtoul(given, nullptr, 10));
    std::cout << "[ crash ] seed " << seed << " (MORVELLE_CRASH_SEED=" << seed
              << " repeats it), update " << update_seconds << " s\n";

    constexpr int wanted_kills = 50;
    // A bound for a machine far slower than expected (a sanitizer build on a busy machine takes
    // about four seconds a kill); the test program's time-out lies beyond it.
    constexpr double deadline_seconds = 600;
    std::atomic<int> total_kills{0};
    crash_lane lane0(0, seed, update_seconds, &total_kills, wanted_kills, deadline_seconds,
                     unreachable_hosts);
    crash_lane lane1(1, seed + 1, update_seconds, &total_kills, wanted_kills, deadline_seconds,
                     unreachable_hosts);
    std::vector<std::string> skip = {lane0.home().home(), lane1.home().home(),
                                     nginx_prefix + "/access.log", nginx_prefix + "/error.log",
                                     nginx_prefix + "/stderr.log"};
    // A checkout or build under /tmp stays reachable there, and other tests write into it.
    for (const std::string &tree : test_util::test_trees())
        if (char *resolved = realpath(tree.c_str(), nullptr)) {
            skip.push_back(resolved);
            free(resolved);
        }
    e2e::tree_state outside_before = e2e::read_tree("/tmp", skip);

    clock_type::time_point started = clock_type::now();
    std::thread second([&] { lane1.run(started); });
    lane0.run(started);
    second.join();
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

    EXPECT_GE(all.kills, wanted_kills);
    // Every kill is followed by a boot, and every update is seen through to a boot of its own.
    EXPECT_GE(all.boots_old + all.boots_new, all.kills + all.runs_that_finished);
    EXPECT_LE(all.runs_that_finished, all.episodes);
    EXPECT_GE(all.boots_new, all.episodes);
    EXPECT_GT(all.boots_old, 0) << "no kill came before the booted client was replaced";
    EXPECT_TRUE(e2e::read_tree("/tmp", skip) == outside_before) << "something outside HOME changed";
}

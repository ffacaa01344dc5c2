// The update run of the launcher's executables against nginx on port 80 of a private network
// namespace, the update host's name leading there: which files the selection rule takes (read
// from nginx's access log), what the local manifest holds afterwards, the lines the log gets and
// the percentages the window gets.
#include "updater/executable_updater.h"

#include "support/debug_log.h"
#include "tests/common/log_capture.h"
#include "tests/common/nginx_server.h"
#include "tests/common/private_network.h"
#include "tests/common/test_util.h"
#include "tests/common/release_files.h"
#include "tests/common/site_url.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using test_util::file_exists;
using test_util::manifest_text;
using test_util::read_file;
using test_util::site_file;
using test_util::site_file_bytes;
using test_util::write_file;

using lines = std::vector<std::string>;
using files = std::vector<site_file>;

const char *host = "updates.executable-updater-test.example";
const char *root = "/downloads/pelter_v3";
const std::string root_path = root;
const char *list_name = "manifest_linux64_executables.txt.gz";
const char *fetch_failed = "Error in tavi_http_downloader::download(), http data fetch failed.";
const std::string fetch_aborted = std::string("Error fetching update file '") + list_name +
                                  "' from remote server, aborting update.";

// The window's part of a run: keeps every percentage, answers for beta-test mode from a list
// (its last answer repeating), and notes the last log line at the moment of each question.
class recording_client final : public executable_updater_client {
public:
    std::vector<int> answers = {0};
    std::vector<std::vector<double>> runs; // the percentages, one list per run
    lines asked_after;
    const test_util::log_capture *log = nullptr;
    std::string exe;

    void set_download_progress(double percent) override
    {
        if (runs.empty())
            runs.emplace_back();
        runs.back().push_back(percent);
    }
    int beta_test_enabled() override
    {
        lines seen = normalised(log->text(), exe);
        asked_after.push_back(seen.empty() ? "" : seen.back());
        size_t i = asked_after.size() - 1;
        return answers[i < answers.size() ? i : answers.size() - 1];
    }

    // The log's lines as the tables give them: progress dots gone, the executables folder
    // written "{exe}", and the lines that only echo sizes and hashes (pinned by the filesystem
    // updater's own tests) left out.
    static lines normalised(const std::string &text, const std::string &exe)
    {
        lines out;
        for (std::string line : test_util::lines_of(text)) {
            line.erase(0, line.find_first_not_of('.'));
            if (line.empty() || line.rfind("Expected ", 0) == 0 ||
                line.rfind("Previous ", 0) == 0 || line.rfind("Received ", 0) == 0 ||
                line.rfind("Starting download of file '", 0) == 0)
                continue;
            for (size_t at = line.find(exe); !exe.empty() && at != std::string::npos;
                 at = line.find(exe, at))
                line.replace(at, exe.size(), "{exe}");
            out.push_back(line);
        }
        return out;
    }
};

// The names in a folder with their bytes.
std::map<std::string, std::string> contents(const std::string &folder)
{
    std::map<std::string, std::string> found;
    for (const std::string &name : test_util::names_in(folder))
        found[name] = read_file(folder + "/" + name);
    return found;
}

enum remote_list { list_published, list_missing, list_not_gzip };

// One setting of the launcher's executables folder and the update site.
struct update_setting {
    test_util::temp_dir dir;
    std::string exe = dir / "executables";
    std::string www = dir / "www";
    std::string manifest = exe + "/update_manifest.lst";
    std::string temporary = exe + "/download.tmp";

    update_setting(const files &remote, remote_list list, const files &installed,
                   const std::optional<files> &local)
    {
        EXPECT_EQ(mkdir(exe.c_str(), 0700), 0);
        for (const auto &f : remote)
            EXPECT_TRUE(test_util::write_file_making_folders(www + root_path + "/" + f.name,
                                                             site_file_bytes(f)));
        std::string list_path = www + root_path + "/" + list_name;
        std::string list_text = manifest_text(remote);
        if (list == list_published) {
            EXPECT_TRUE(write_file(list_path, test_util::gzipped(list_text)));
        } else if (list == list_not_gzip) {
            EXPECT_TRUE(write_file(list_path, list_text));
        }
        for (const auto &f : installed)
            EXPECT_TRUE(write_file(exe + "/" + f.name, site_file_bytes(f)));
        if (local) {
            EXPECT_TRUE(write_file(manifest, manifest_text(*local)));
        }
    }

    int run(recording_client &client, const char *to = host)
    {
        client.runs.emplace_back();
        return run_executable_updater(&client, test_util::site_list(to, root), list_name,
                                      manifest.c_str(), exe.c_str(), temporary.c_str());
    }
};

// The files nginx served below the root path, in order, the list itself left out; waits until
// nginx has logged `expected` requests in all.
lines files_served(const test_util::nginx_server &nginx, size_t expected)
{
    test_util::wait_until(
        [&] { return test_util::lines_of(nginx.access_log()).size() >= expected; }, 5);
    lines names;
    for (const auto &r : test_util::requests_below(nginx.access_log(), root_path + "/")) {
        if (r.rfind(list_name, 0) == 0)
            continue;
        names.push_back(r.substr(0, r.rfind(' ')));
        EXPECT_EQ(r.substr(r.rfind(' ') + 1), "200") << r;
    }
    return names;
}

class ExecutableUpdater : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(test_util::enter_private_network(), "");
        ASSERT_EQ(test_util::map_names_to_loopback({host}), "");
        signal(SIGPIPE, SIG_IGN);
        saved_verbose_ = verbose_printing;
        verbose_printing = 1; // the launcher's normal state
    }
    void TearDown() override { verbose_printing = saved_verbose_; }

private:
    int saved_verbose_ = 0;
};

// ---- the selection rule ---------------------------------------------------------------------

const site_file v10{"pelter-1.0", 1000}, v10_short{"pelter-1.0", 990}, v11{"pelter-1.1", 1100},
    v11_new{"pelter-1.1", 1100, 'b'}, v11_grown{"pelter-1.1", 1150, 'b'}, v12{"pelter-1.2", 1200},
    beta{"pelter-beta-2.0", 2000}, beta_new{"pelter-beta-2.0", 2000, 'b'},
    beta3{"pelter-beta-3.0", 2100}, own_manifest{"update_manifest.lst", 300},
    own_lock{"lock.tmp", 40}, lock_held{"lock.tmp", 5, 'z'};

struct scenario {
    const char *name;
    files remote; // the server's list, in its order
    remote_list list;
    files installed;            // in the executables folder
    std::optional<files> local; // the local manifest; none when missing
    std::vector<int> beta;      // the client's answers, the last repeating
    int runs;
    int result;                 // of each run
    lines requested;            // files downloaded, in order, over all runs
    std::optional<files> after; // the local manifest afterwards; none: untouched
    lines log;                  // normalised, over all runs
    lines beta_asked_after;     // the last log line at each beta question
};

std::string loaded(int entries)
{
    return "Loaded " + std::to_string(entries) +
           " entries from current manifest file '{exe}/update_manifest.lst'.";
}
const std::string loaded_1 = loaded(1), loaded_2 = loaded(2), loaded_3 = loaded(3);
const std::string saved = "Saving file manifest due to completion.",
                  up_to_date = "Everything appears to be up to date already.";

std::string no_backing(const std::string &name)
{
    return "No backing file for '{exe}/" + name + "'.";
}
std::string missing(const std::string &name)
{
    return "File '" + name + "' missing, should update.";
}
std::string current(const std::string &name) { return "File '" + name + "' up to date."; }
std::string updating(const std::string &name) { return "Updating file '" + name + "'."; }

const scenario scenarios[] = {
    {"three_installed_only_the_second_has_a_new_hash",
     {v12, v11_new, v10},
     list_published,
     {v12, v11, v10},
     files{v12, v11, v10},
     {1},
     1,
     1,
     {},
     std::nullopt,
     {"Retrieved 3 records from remote server.", loaded_3, current("pelter-1.2"),
      current("pelter-1.0"), up_to_date},
     {}},
    {"beta_off_skips_a_changed_beta_file_listed_first",
     {beta_new, v11_new, v10},
     list_published,
     {beta, v11, v10},
     files{beta, v11, v10},
     {0},
     1,
     1,
     {"pelter-1.1"},
     files{beta, v11_new, v10},
     {"Retrieved 3 records from remote server.", loaded_3, "Found first file 'pelter-1.1'.",
      current("pelter-1.0"), "One file to update.", updating("pelter-1.1"), saved},
     {loaded_3}},
    {"beta_on_takes_it_and_the_first_ordinary_file",
     {beta_new, v11_new, v10},
     list_published,
     {beta, v11, v10},
     files{beta, v11, v10},
     {1},
     1,
     1,
     {"pelter-beta-2.0", "pelter-1.1"},
     files{beta_new, v11_new, v10},
     {"Retrieved 3 records from remote server.", loaded_3,
      "Found first beta file 'pelter-beta-2.0'.", "Found first file 'pelter-1.1'.",
      current("pelter-1.0"), "2 files to update.", updating("pelter-beta-2.0"),
      updating("pelter-1.1"), saved},
     {loaded_3}},
    {"installed_file_of_another_size_is_taken_though_not_first",
     {v12, v11_grown, v10},
     list_published,
     {v11, v10},
     files{v11, v10},
     {1},
     1,
     1,
     {"pelter-1.2", "pelter-1.1"},
     files{v12, v11_grown, v10},
     {"Retrieved 3 records from remote server.", loaded_2, no_backing("pelter-1.2"),
      missing("pelter-1.2"), "Found first file 'pelter-1.2'.",
      "File 'pelter-1.1' had different expected size, forcing update.", current("pelter-1.0"),
      "2 files to update.", updating("pelter-1.2"), updating("pelter-1.1"), saved},
     {}},
    {"file_shortened_on_disk_is_fetched_again",
     {v11, v10},
     list_published,
     {v11, v10_short},
     files{v11, v10},
     {1},
     1,
     1,
     {"pelter-1.0"},
     files{v11, v10},
     {"Retrieved 2 records from remote server.", loaded_2, current("pelter-1.1"),
      "File 'pelter-1.0' had different expected size, forcing update.", "One file to update.",
      updating("pelter-1.0"), saved},
     {}},
    {"no_local_manifest_fetches_the_first_file_and_makes_one",
     {v11, v10},
     list_published,
     {v11, v10},
     std::nullopt,
     {1},
     1,
     1,
     {"pelter-1.1"},
     files{v11},
     {"Retrieved 2 records from remote server.",
      "Unable to load local manifest file '{exe}/update_manifest.lst', creating new.",
      missing("pelter-1.1"), "Found first file 'pelter-1.1'.", missing("pelter-1.0"),
      "One file to update.", updating("pelter-1.1"), saved},
     {}},
    {"own_names_listed_first_are_skipped_and_not_counted",
     {own_manifest, own_lock, v11, v10},
     list_published,
     {v10, lock_held},
     files{v10},
     {1},
     1,
     1,
     {"pelter-1.1"},
     files{v11, v10},
     {"Retrieved 4 records from remote server.", loaded_1,
      "Skipping file 'update_manifest.lst' - the launcher keeps a file of its own by that name.",
      "Skipping file 'lock.tmp' - the launcher keeps a file of its own by that name.",
      no_backing("pelter-1.1"), missing("pelter-1.1"), "Found first file 'pelter-1.1'.",
      current("pelter-1.0"), "One file to update.", updating("pelter-1.1"), saved},
     {}},
    {"beta_answer_is_asked_when_the_beta_file_is_reached_in_each_run",
     {v11, beta, v10},
     list_published,
     {v10},
     files{v10},
     {0, 1},
     2,
     1,
     {"pelter-1.1", "pelter-beta-2.0"},
     files{beta, v11, v10},
     {"Retrieved 3 records from remote server.", loaded_1, no_backing("pelter-1.1"),
      missing("pelter-1.1"), "Found first file 'pelter-1.1'.", no_backing("pelter-beta-2.0"),
      missing("pelter-beta-2.0"), current("pelter-1.0"), "One file to update.",
      updating("pelter-1.1"), saved,
      // beta-test mode switched on before the next run
      "Retrieved 3 records from remote server.", loaded_2, current("pelter-1.1"),
      no_backing("pelter-beta-2.0"), missing("pelter-beta-2.0"),
      "Found first beta file 'pelter-beta-2.0'.", current("pelter-1.0"), "One file to update.",
      updating("pelter-beta-2.0"), saved},
     {missing("pelter-beta-2.0"), missing("pelter-beta-2.0")}},
    {"only_the_first_beta_file_listed_is_considered",
     {beta3, beta, v10},
     list_published,
     {v10},
     files{v10},
     {0, 1},
     1,
     1,
     {},
     std::nullopt,
     {"Retrieved 3 records from remote server.", loaded_1, no_backing("pelter-beta-3.0"),
      missing("pelter-beta-3.0"), no_backing("pelter-beta-2.0"), missing("pelter-beta-2.0"),
      current("pelter-1.0"), up_to_date},
     {missing("pelter-beta-3.0")}},
    {"list_not_found",
     {v11, v10},
     list_missing,
     {v10},
     files{v10},
     {1},
     1,
     0,
     {},
     std::nullopt,
     {"Warning in tavi_http_downloader::callback_message_received(), download failed in "
      "callback mode.",
      fetch_failed, fetch_aborted},
     {}},
    {"list_not_compressed",
     {v11, v10},
     list_not_gzip,
     {v10},
     files{v10},
     {1},
     1,
     0,
     {},
     std::nullopt,
     {"Error in http_fetch_remote_manifest_data::download_data_callback(), ZLip inflate failed?",
      fetch_failed, fetch_aborted},
     {}},
};

// Test names and failure reports show a scenario by its name.
void PrintTo(const scenario &c, std::ostream *out) { *out << c.name; }

class Selection : public ExecutableUpdater, public ::testing::WithParamInterface<scenario> {};

TEST_P(Selection, TakesTheFilesTheRuleNames)
{
    const scenario &c = GetParam();
    update_setting setting(c.remote, c.list, c.installed, c.local);
    auto before = contents(setting.exe);
    test_util::nginx_server nginx(setting.www);
    ASSERT_EQ(nginx.start(), "");

    test_util::log_capture log(1);
    recording_client client;
    client.answers = c.beta;
    client.log = &log;
    client.exe = setting.exe;
    for (int run = 0; run < c.runs; run++)
        EXPECT_EQ(setting.run(client), c.result) << "run " << run;

    EXPECT_EQ(files_served(nginx, size_t(c.runs) + c.requested.size()), c.requested);
    EXPECT_EQ(recording_client::normalised(log.text(), setting.exe), c.log);
    EXPECT_EQ(client.asked_after, c.beta_asked_after);

    auto after = contents(setting.exe);
    if (c.after) {
        EXPECT_EQ(after["update_manifest.lst"], manifest_text(*c.after));
    } else {
        EXPECT_EQ(after.count("update_manifest.lst"), before.count("update_manifest.lst"));
        EXPECT_EQ(after["update_manifest.lst"], before["update_manifest.lst"]);
    }
    for (const auto &name : c.requested)
        for (const auto &f : c.remote)
            if (f.name == name) {
                EXPECT_EQ(after[name], site_file_bytes(f)) << name;
            }
    for (const auto &f : c.installed)
        if (std::find(c.requested.begin(), c.requested.end(), f.name) == c.requested.end()) {
            EXPECT_EQ(after[f.name], site_file_bytes(f)) << f.name;
        }
    if (c.result == 0) {
        EXPECT_EQ(after, before); // nothing on disk changed, not even a temporary file
    }
    if (!c.requested.empty()) {
        EXPECT_FALSE(file_exists(setting.temporary));
    }

    // Each run that downloaded gave the window a rising percentage ending at 100.
    ASSERT_EQ(client.runs.size(), size_t(c.runs));
    for (const auto &percents : client.runs) {
        if (c.requested.empty()) {
            EXPECT_TRUE(percents.empty());
            continue;
        }
        ASSERT_FALSE(percents.empty());
        for (size_t i = 0; i < percents.size(); i++) {
            EXPECT_GE(percents[i], 0);
            EXPECT_LE(percents[i], 100);
            if (i > 0) {
                EXPECT_GE(percents[i], percents[i - 1]);
            }
        }
        EXPECT_EQ(percents.back(), 100);
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, Selection, ::testing::ValuesIn(scenarios),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- what the log and the window get --------------------------------------------------------

// 1 when `line` is "%5.1f%% complete." for a percentage of 0 to 100, which goes to *percent.
bool is_percentage_line(const std::string &line, double *percent)
{
    const std::string tail = "% complete.";
    if (line.size() != 5 + tail.size() || line.compare(5, std::string::npos, tail) != 0)
        return false;
    std::string number = line.substr(0, 5);
    *percent = atof(number.c_str());
    char formatted[32];
    snprintf(formatted, sizeof formatted, "%5.1f", *percent);
    return number == formatted && *percent >= 0 && *percent <= 100;
}

TEST_F(ExecutableUpdater, PercentageLinesOnlyWithoutVerbosePrinting)
{
    const site_file client{"pelter-2.0", 300000};
    for (int verbose : {1, 0}) {
        SCOPED_TRACE("verbose_printing " + std::to_string(verbose));
        update_setting setting({client}, list_published, {}, std::nullopt);
        // Two seconds or so: the second changes at least once while the file arrives.
        test_util::nginx_server nginx(setting.www, 80,
                                      "location " + root_path + "/ { limit_rate 100k; }");
        ASSERT_EQ(nginx.start(), "");
        test_util::log_capture log(1);
        verbose_printing = verbose;
        recording_client window;
        window.log = &log;
        EXPECT_EQ(setting.run(window), 1);
        EXPECT_EQ(read_file(setting.exe + "/" + client.name), site_file_bytes(client));

        const std::vector<double> &percents = window.runs.back();
        ASSERT_GT(percents.size(), 10u);
        EXPECT_EQ(percents.back(), 100);
        std::vector<double> logged;
        for (const auto &line : log.lines()) {
            if (line.find("% complete.") == std::string::npos)
                continue;
            double percent = -1;
            EXPECT_TRUE(is_percentage_line(line, &percent)) << line;
            logged.push_back(percent);
        }
        if (verbose) {
            EXPECT_TRUE(logged.empty());
            EXPECT_EQ(log.count("Found first file 'pelter-2.0'."), 1);
        } else {
            // At most one a second: far fewer lines than values the window got.
            ASSERT_FALSE(logged.empty());
            EXPECT_LT(logged.size() * 4, percents.size());
            for (size_t i = 1; i < logged.size(); i++)
                EXPECT_GE(logged[i], logged[i - 1]);
            EXPECT_LE(logged.back(), 100);
            EXPECT_EQ(log.count("Found first file 'pelter-2.0'."), 0);
            EXPECT_EQ(log.occurrences("Updating file"), 0);
        }
        EXPECT_EQ(log.count("One file to update."), 1);
    }
}

TEST_F(ExecutableUpdater, BannerAtTracingLevelWhenVerbose)
{
    update_setting setting({}, list_missing, {}, std::nullopt);
    test_util::nginx_server nginx(setting.www);
    ASSERT_EQ(nginx.start(), "");
    lines banner = {"Filesystem updater -------",
                    "Server name:       " + std::string(host),
                    "Root path:         " + root_path,
                    "Remote file list:  " + std::string(list_name),
                    "Local manifest:    " + setting.manifest,
                    "Destination path:  " + setting.exe,
                    "Temporary file:    " + setting.temporary};
    for (int level : {3, 2}) {
        SCOPED_TRACE("log_level " + std::to_string(level));
        test_util::log_capture log(level);
        recording_client window;
        EXPECT_EQ(setting.run(window), 0);
        lines seen = log.lines();
        if (level == 3) {
            ASSERT_GE(seen.size(), banner.size());
            EXPECT_EQ(lines(seen.begin(), seen.begin() + long(banner.size())), banner);
        } else {
            EXPECT_EQ(log.count(banner[0]), 0);
            EXPECT_EQ(log.count(banner[1]), 0);
        }
    }
}

TEST_F(ExecutableUpdater, UnusableFoldersEndTheRunBeforeAnyDownload)
{
    struct set_up_case {
        const char *name;
        const char *host;
        std::function<void(update_setting &, std::unique_ptr<test_util::read_only_mount> &)> spoil;
        lines log; // "{tmp}" stands for the temporary file
    } cases[] = {
        {"read_only_executables_folder",
         host,
         [](update_setting &s, std::unique_ptr<test_util::read_only_mount> &mount) {
             mount = std::make_unique<test_util::read_only_mount>(s.exe);
             ASSERT_EQ(mount->error(), "");
         },
         {"Retrieved 1 records from remote server.",
          "Unable to set download target directory, to '{exe}', aborting update."}},
        {"temporary_file_below_a_file",
         host,
         [](update_setting &s, std::unique_ptr<test_util::read_only_mount> &) {
             ASSERT_TRUE(write_file(s.dir / "plain", "a file"));
             s.temporary = s.dir / "plain/download.tmp";
         },
         {"Retrieved 1 records from remote server.",
          "Unable to access temporary download file '{tmp}', aborting update."}},
        {"temporary_file_is_a_folder",
         host,
         [](update_setting &s, std::unique_ptr<test_util::read_only_mount> &) {
             ASSERT_EQ(mkdir(s.temporary.c_str(), 0700), 0);
             ASSERT_TRUE(write_file(s.temporary + "/inside", "inside"));
         },
         {"Retrieved 1 records from remote server.",
          "Unable to access temporary download file '{tmp}', aborting update."}},
        {"unresolvable_host",
         "no-such-host.invalid",
         [](update_setting &, std::unique_ptr<test_util::read_only_mount> &) {},
         {"Error in http_fetch_remote_manifest_data::fetch(), unable to resolve the server's "
          "host name.",
          fetch_aborted}},
    };
    const site_file client{"pelter-1.1", 3000}, installed{"pelter-1.0", 1000};
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        update_setting setting({client}, list_published, {installed}, files{installed});
        std::unique_ptr<test_util::read_only_mount> mount;
        c.spoil(setting, mount);
        auto before = contents(setting.exe);
        test_util::nginx_server nginx(setting.www);
        ASSERT_EQ(nginx.start(), "");
        test_util::log_capture log(1);
        recording_client window;
        window.log = &log;
        EXPECT_EQ(setting.run(window, c.host), 0);
        std::string expected;
        for (std::string line : c.log) {
            size_t at = line.find("{tmp}");
            if (at != std::string::npos)
                line.replace(at, 5, setting.temporary);
            expected += line + "\n";
        }
        // The temporary file lies in the executables folder: both sides name it alike.
        EXPECT_EQ(recording_client::normalised(log.text(), setting.exe),
                  recording_client::normalised(expected, setting.exe));
        bool reached_server = std::string(c.host) == host;
        EXPECT_EQ(files_served(nginx, reached_server ? 1 : 0), lines{});
        EXPECT_EQ(contents(setting.exe), before);
        EXPECT_TRUE(window.runs.back().empty());
    }
}

} // namespace

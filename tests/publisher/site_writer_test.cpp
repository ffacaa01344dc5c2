// Writing the site when the system says no: copies when links are refused, and failures that
// leave the published manifest as it was, with no temporary file behind; the temporary files a
// run stopped half way left, removed by the next run and nothing else with them.
#include "publisher/publish.h"
#include "publisher/site_writer.h"

#include "tests/publisher/publish_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace publish_test;
using test_util::read_file;
using test_util::temp_dir;

namespace {

// The seam's state: which call fails, how, and what the test saw.
struct fault {
    int link_errno = 0;    // every linkat fails with this, when not 0
    int fail_write_at = 0; // the Nth write fails with write_errno (1 = the first)
    int write_errno = 0;
    std::string fail_rename_to;      // a rename whose new path ends with this fails with EIO
    int fail_fsync_at = 0;           // the Nth fsync fails with EIO
    std::string change_before_link;  // a release file rewritten just before it is linked
    bool keep_size_and_time = false; // ...with the same size and modification time
    std::string refuse_unlink;       // removing a name ending with this fails with EACCES
    int writes = 0;
    int fsyncs = 0;
};
fault faults;

void rewrite_keeping_size_and_time(const std::string &path, bool keep)
{
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    std::string content = read_file(path);
    for (char &c : content)
        c = char(c ^ 0x5a);
    if (!keep)
        content += "more";
    int descriptor = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(write(descriptor, content.data(), content.size()), ssize_t(content.size()));
    close(descriptor);
    if (keep) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    } else {
        const struct timespec later[2] = {{st.st_mtim.tv_sec + 5, 0}, {st.st_mtim.tv_sec + 5, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    }
}

int fake_linkat(int from_dir, const char *from, int to_dir, const char *to, int flags)
{
    if (!faults.change_before_link.empty() &&
        std::string(from).size() >= faults.change_before_link.size() &&
        std::string(from).compare(std::string(from).size() - faults.change_before_link.size(),
                                  std::string::npos, faults.change_before_link) == 0) {
        rewrite_keeping_size_and_time(from, faults.keep_size_and_time);
        faults.change_before_link.clear();
    }
    if (faults.link_errno) {
        errno = faults.link_errno;
        return -1;
    }
    return ::linkat(from_dir, from, to_dir, to, flags);
}

ssize_t fake_write(int descriptor, const void *data, size_t length)
{
    if (++faults.writes == faults.fail_write_at) {
        errno = faults.write_errno;
        return -1;
    }
    return ::write(descriptor, data, length);
}

int fake_rename(const char *from, const char *to)
{
    const std::string &tail = faults.fail_rename_to;
    std::string target = to;
    if (!tail.empty() && target.size() >= tail.size() &&
        target.compare(target.size() - tail.size(), std::string::npos, tail) == 0) {
        errno = EIO;
        return -1;
    }
    return ::rename(from, to);
}

int fake_fsync(int descriptor)
{
    if (++faults.fsyncs == faults.fail_fsync_at) {
        errno = EIO;
        return -1;
    }
    return ::fsync(descriptor);
}

int fake_unlinkat(int folder, const char *name, int flags)
{
    const std::string &tail = faults.refuse_unlink;
    std::string removed = name;
    if (!tail.empty() && removed.size() >= tail.size() &&
        removed.compare(removed.size() - tail.size(), std::string::npos, tail) == 0) {
        errno = EACCES;
        return -1;
    }
    return ::unlinkat(folder, name, flags);
}

void collect(void *user, const char *text)
{
    static_cast<std::vector<std::string> *>(user)->push_back(text);
}

class SiteWriter : public ::testing::Test {
protected:
    temp_dir work;
    std::string release = work / "release";
    std::string site = work / "site";
    std::string folder = site + "/downloads/pelter_v3";
    std::vector<std::string> messages;
    publish_result result;

    void SetUp() override
    {
        faults = fault();
        site_calls = {fake_linkat, fake_write, fake_rename, fake_fsync, fake_unlinkat};
        put_file(release, "client_1", program("first build\n"), 0755);
        put_file(release, "client_2", program(std::string(3 << 20, 'z') + "second build"), 0755);
        put_file(release, "assets/readme.txt", "read me\n", 0644);
    }
    void TearDown() override { site_calls = {::linkat, ::write, ::rename, ::fsync, ::unlinkat}; }

    int run_publish(const std::string &to)
    {
        messages.clear();
        return publish_release(release.c_str(), to.c_str(), &result, collect, &messages);
    }
    // Names in the site that are neither the release's files nor the manifest nor folders.
    std::vector<std::string> strays()
    {
        std::vector<std::string> out;
        for (const auto &e : snapshot(site))
            if (e.first.find(".publish-") != std::string::npos)
                out.push_back(e.first);
        return out;
    }
};

} // namespace

TEST_F(SiteWriter, RefusedLinksGiveCopies)
{
    temp_dir linked_site;
    ASSERT_EQ(
        publish_release(release.c_str(), linked_site.path().c_str(), &result, nullptr, nullptr), 1);
    std::string linked_manifest = read_file(linked_site / ("downloads/pelter_v3/" + manifest_name));

    for (int refusal : {EXDEV, EPERM, EMLINK}) {
        SCOPED_TRACE(strerror(refusal));
        test_util::remove_tree(site);
        faults.link_errno = refusal;
        ASSERT_EQ(run_publish(site), 1);
        EXPECT_TRUE(messages.empty()) << messages.front();
        EXPECT_EQ(result.copied, 3);
        EXPECT_EQ(result.linked, 0);
        for (auto [name, mode] :
             {std::make_pair("client_1", 0755), std::make_pair("client_2", 0755),
              std::make_pair("assets/readme.txt", 0644)}) {
            struct stat in_release, in_site;
            ASSERT_EQ(stat((release + "/" + name).c_str(), &in_release), 0);
            ASSERT_EQ(stat((folder + "/" + name).c_str(), &in_site), 0);
            EXPECT_NE(in_site.st_ino, in_release.st_ino) << name;
            EXPECT_EQ(int(in_site.st_mode & 07777), mode) << name;
            EXPECT_EQ(read_file(folder + "/" + name), read_file(release + "/" + name)) << name;
        }
        // Linked or copied, the manifest is the same.
        EXPECT_EQ(read_file(folder + "/" + manifest_name), linked_manifest);
        EXPECT_TRUE(strays().empty());
    }
}

TEST_F(SiteWriter, FailuresLeaveTheManifestAsItWas)
{
    ASSERT_EQ(run_publish(site), 1);
    tree published = snapshot(site);
    // The next release, published while the system fails at one step after another: a new
    // client, and a rebuilt file (a new file, where the old one stays linked into the site).
    put_file(release, "client_3", program(std::string(2 << 20, 'y') + "third build"), 0755);
    ASSERT_EQ(unlink((release + "/assets/readme.txt").c_str()), 0);
    put_file(release, "assets/readme.txt", "read me again\n", 0644);
    const std::string manifest_before = read_file(folder + "/" + manifest_name);
    // Puts back what the site held before the last run placed anything.
    auto reset_site = [&] {
        unlink((folder + "/client_3").c_str());
        std::string readme = folder + "/assets/readme.txt";
        if (read_file(readme) != "read me\n") {
            ASSERT_TRUE(test_util::write_file(readme + ".old", "read me\n"));
            ASSERT_EQ(::rename((readme + ".old").c_str(), readme.c_str()), 0);
        }
    };

    struct {
        const char *label;
        void (*arrange)();
        std::string message; // the first message; "$F" is the download folder
    } cases[] = {
        {"a copy runs out of space",
         [] {
             faults.link_errno = EXDEV;
             faults.fail_write_at = 2;
             faults.write_errno = ENOSPC;
         },
         "cannot publish '$R/client_3': cannot write $F/.publish-$P-0.tmp: No space left on "
         "device"},
        {"the manifest cannot be renamed", [] { faults.fail_rename_to = "/" + manifest_name; },
         "cannot publish the manifest: cannot rename $F/.publish-$P-0.tmp to $F/" + manifest_name +
             ": Input/output error"},
        {"the manifest cannot be flushed",
         [] { faults.fail_fsync_at = 3; }, // two folders, then the manifest
         "cannot publish the manifest: cannot flush $F/.publish-$P-0.tmp to disk: Input/output "
         "error"},
        {"a folder cannot be flushed", [] { faults.fail_fsync_at = 1; },
         "cannot publish the manifest: cannot flush the folder $F to disk: Input/output error"},
        {"a copied file cannot be flushed",
         [] {
             faults.link_errno = EXDEV;
             faults.fail_fsync_at = 1;
         },
         "cannot publish '$R/client_3': cannot flush $F/.publish-$P-0.tmp to disk: "
         "Input/output error"},
        {"a file is renamed over a file the site cannot replace",
         [] { faults.fail_rename_to = "/client_3"; },
         "cannot publish '$R/client_3': cannot rename $F/.publish-$P-0.tmp to $F/client_3: "
         "Input/output error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        reset_site();
        faults = fault();
        c.arrange();
        EXPECT_EQ(run_publish(site), -1);
        std::string expected = c.message;
        for (auto [key, value] : {std::make_pair("$R", release), std::make_pair("$F", folder),
                                  std::make_pair("$P", std::to_string(getpid()))})
            for (size_t at; (at = expected.find(key)) != std::string::npos;)
                expected.replace(at, 2, value);
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], expected);
        EXPECT_EQ(messages[1], "the site's manifest was not changed; launchers still see the "
                               "release published before.");
        EXPECT_EQ(read_file(folder + "/" + manifest_name), manifest_before);
        EXPECT_TRUE(strays().empty()) << strays().front();
        // What was there before is still there, unchanged where the failure came first.
        tree now = snapshot(site);
        for (const auto &e : published)
            EXPECT_EQ(now.count(e.first), 1u) << e.first;
        EXPECT_EQ(now[std::string("downloads/pelter_v3/client_1")],
                  published[std::string("downloads/pelter_v3/client_1")]);
    }
    // Once the system works again the release is published whole.
    reset_site();
    faults = fault();
    ASSERT_EQ(run_publish(site), 1);
    EXPECT_EQ(read_file(folder + "/assets/readme.txt"), "read me again\n");
    EXPECT_EQ(read_file(folder + "/client_3"), read_file(release + "/client_3"));
    EXPECT_NE(read_file(folder + "/" + manifest_name), manifest_before);
}

TEST_F(SiteWriter, AFileChangedAfterItWasDigestedIsNotPublished)
{
    ASSERT_EQ(run_publish(site), 1);
    const std::string manifest_before = read_file(folder + "/" + manifest_name);
    put_file(release, "client_3", program("third build\n"), 0755);
    // Linked: the file's size and time differ from those digested. Copied: the same size and
    // time, other bytes; the copy's own digest tells.
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy ? "copy" : "link");
        // The release's build as it was before the last round changed it.
        put_file(release, "client_3", program("third build\n"), 0755);
        faults = fault();
        faults.change_before_link = "/client_3";
        faults.keep_size_and_time = copy;
        faults.link_errno = copy ? EXDEV : 0;
        EXPECT_EQ(run_publish(site), -1);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0], "cannot publish '" + release +
                                   "/client_3': was changed in the release while it was being "
                                   "published");
        EXPECT_FALSE(test_util::file_exists(folder + "/client_3"));
        EXPECT_EQ(read_file(folder + "/" + manifest_name), manifest_before);
        EXPECT_TRUE(strays().empty());
    }
}

TEST_F(SiteWriter, ASecondRunIntoTheSameSiteStops)
{
    ASSERT_EQ(run_publish(site), 1);
    const std::string manifest_before = read_file(folder + "/" + manifest_name);
    put_file(release, "client_3", program("third build\n"), 0755);
    // A leftover of a run that was stopped: only a run that holds the lock removes it.
    const std::string leftover = folder + "/.publish-4242-0.tmp";
    ASSERT_TRUE(test_util::write_file(leftover, "part of a file"));
    int held = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    EXPECT_EQ(run_publish(site), -1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "cannot publish: '" + folder +
                               "' is being written by another "
                               "morvelle-publish; nothing was published.");
    EXPECT_FALSE(test_util::file_exists(folder + "/client_3"));
    EXPECT_EQ(read_file(folder + "/" + manifest_name), manifest_before);
    EXPECT_EQ(read_file(leftover), "part of a file");
    close(held);
    EXPECT_EQ(run_publish(site), 1);
    EXPECT_EQ(read_file(folder + "/client_3"), program("third build\n"));
    EXPECT_FALSE(test_util::file_exists(leftover));
}

TEST_F(SiteWriter, LeftoversOfAStoppedRunAreRemovedAndNothingElse)
{
    ASSERT_EQ(run_publish(site), 1);
    // What a run stopped half way leaves: a part of a copy, a hard link to a release file (the
    // release's file must stay), and one in a subfolder and one in a folder of its own name.
    const std::vector<std::string> leftovers = {".publish-4242-0.tmp", ".publish-99999-3.tmp",
                                                "assets/.publish-1-17.tmp",
                                                ".publish-6-0.tmp/.publish-7-0.tmp"};
    ASSERT_TRUE(test_util::write_file(folder + "/.publish-4242-0.tmp", "part of a co"));
    ASSERT_EQ(link((release + "/client_1").c_str(), (folder + "/.publish-99999-3.tmp").c_str()), 0);
    ASSERT_TRUE(test_util::write_file(folder + "/assets/.publish-1-17.tmp", ""));
    put_file(folder, ".publish-6-0.tmp/.publish-7-0.tmp", "x");
    // Names that merely resemble them, and what is not a regular file, stay. So do the release
    // files whose names resemble them: the publisher takes those as ordinary names.
    for (const char *name :
         {".publish-4242-0.tmp.keep", "publish-1-0.tmp", ".publish-x-0.tmp", ".publish-1-.tmp",
          ".publish--0.tmp", ".publish-1.tmp", ".publish-1-0.TMP", ".publish-1-0.tmpx",
          "x.publish-1-0.tmp", ".publish-6-0.tmp/keep", "assets/.Publish-1-0.tmp"})
        put_file(folder, name, std::string("look-alike ") + name);
    put_file(work.path(), "outside/.publish-9-0.tmp", "outside the site");
    ASSERT_EQ(symlink((work / "outside/.publish-9-0.tmp").c_str(),
                      (folder + "/.publish-5-0.tmp").c_str()),
              0);
    ASSERT_EQ(symlink((work / "outside").c_str(), (folder + "/linked").c_str()), 0);
    ASSERT_EQ(mkfifo((folder + "/.publish-8-0.tmp").c_str(), 0644), 0);
    const std::vector<std::string> release_look_alikes = {".publish-1-0.tmp.old",
                                                          "assets/publish-2-0.tmp"};
    for (const std::string &name : release_look_alikes)
        put_file(release, name, "a release file named " + name);
    const tree release_before = snapshot(release);
    const tree outside_before = snapshot(work / "outside");
    const tree site_before = snapshot(site);
    const std::string manifest_path = "downloads/pelter_v3/" + manifest_name;

    ASSERT_EQ(run_publish(site), 1);
    EXPECT_TRUE(messages.empty()) << messages.front();
    tree site_after = snapshot(site);
    for (const std::string &name : leftovers)
        EXPECT_EQ(site_after.count("downloads/pelter_v3/" + name), 0u) << name;
    // Everything else is as it was, the manifest aside; what is new is the release's own.
    for (const auto &e : site_before) {
        bool leftover = false;
        for (const std::string &name : leftovers)
            leftover |= e.first == "downloads/pelter_v3/" + name;
        if (leftover)
            continue;
        ASSERT_EQ(site_after.count(e.first), 1u) << e.first << " is gone";
        if (e.first != manifest_path) {
            EXPECT_TRUE(site_after[e.first] == e.second) << e.first << " changed";
        }
    }
    std::vector<std::string> added;
    for (const auto &e : site_after)
        if (!site_before.count(e.first))
            added.push_back(e.first);
    EXPECT_EQ(added, (std::vector<std::string>{"downloads/pelter_v3/" + release_look_alikes[0],
                                               "downloads/pelter_v3/" + release_look_alikes[1]}));
    EXPECT_TRUE(snapshot(release) == release_before) << "the release changed";
    EXPECT_TRUE(snapshot(work / "outside") == outside_before) << "a file outside the site changed";
    bool inflated = false;
    std::string listed = inflate_all(read_file(folder + "/" + manifest_name), &inflated);
    EXPECT_TRUE(inflated);
    for (const std::string &name : release_look_alikes)
        EXPECT_NE(listed.find(" " + name + "\n"), std::string::npos) << name << " is not listed";

    // A leftover that cannot be removed is a warning: the rest go, the release is published.
    put_file(release, "client_3", program("third build\n"), 0755);
    ASSERT_TRUE(test_util::write_file(folder + "/.publish-1-1.tmp", "part"));
    ASSERT_TRUE(test_util::write_file(folder + "/assets/.publish-1-2.tmp", "part"));
    faults.refuse_unlink = ".publish-1-1.tmp";
    ASSERT_EQ(run_publish(site), 1);
    EXPECT_EQ(messages, (std::vector<std::string>{
                            "warning: cannot clear the temporary files an earlier, interrupted "
                            "run left in the site: cannot remove " +
                            folder + "/.publish-1-1.tmp: Permission denied"}));
    EXPECT_TRUE(test_util::file_exists(folder + "/.publish-1-1.tmp"));
    EXPECT_FALSE(test_util::file_exists(folder + "/assets/.publish-1-2.tmp"));
    EXPECT_EQ(read_file(folder + "/client_3"), program("third build\n"));
}

// The publish run: scan, check, digest, place the files, then the manifest last.
#include "publisher/publish.h"

#include "updater/file_digest.h"
#include "publisher/manifest_gzip.h"
#include "publisher/nginx_block.h"
#include "publisher/release_checks.h"
#include "updater/update_site.h"
#include "publisher/release_scan.h"
#include "publisher/release_signing.h"
#include "publisher/site_release.h"
#include "publisher/site_writer.h"
#include "support/files.h"
#include "support/paths.h"
#include "updater/file_manifest.h"
#include "updater/manifest_announcements.h"
#include "updater/release_trust.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A release file with what its digest found.
struct digested_file {
    const release_file *file;
    file_identity identity;
    char hash[sha256_hex_length + 1];
};

struct run {
    publish_message_callback message;
    void *user;
    std::string release_shown; // the release folder as the user named it, for messages

    void say(const std::string &text) const
    {
        if (message)
            message(user, text.c_str());
    }
    std::string shown(const std::string &name) const
    {
        return quoted_name(name.empty() ? release_shown : release_shown + "/" + name);
    }
};

bool greater_name(const release_file &a, const release_file &b)
{
    return strcmp(a.name.c_str(), b.name.c_str()) > 0;
}

// What stands in the site where the release needs folders and files. Every path below the
// download folder that exists must be a folder where a name needs one and must not be a
// folder where a file goes.
void check_site(const run &r, const std::string &folder, const std::vector<release_file> &files,
                std::vector<std::string> *refusals)
{
    struct stat st;
    // The download folder and the folders above it.
    for (std::string path = folder; path != "/"; path = path_parent(path))
        if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
            refusals->push_back(quoted_name(path) + " is in the way: it is not a folder");
            return;
        }
    std::set<std::string> checked;
    auto check_target = [&](const std::string &name) {
        std::string path = folder;
        size_t start = 0;
        for (size_t slash; (slash = name.find('/', start)) != std::string::npos;
             start = slash + 1) {
            path = path_join(path, name.substr(start, slash - start));
            if (!checked.insert(path).second)
                continue;
            if (stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
                refusals->push_back(quoted_name(path) + " is in the way of " + r.shown(name) +
                                    ": the site has a file where the release has a folder");
                return;
            }
        }
        path = path_join(path, name.substr(start));
        if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            refusals->push_back(quoted_name(path) + " is in the way of " + r.shown(name) +
                                ": the site has a folder where the release has a file");
    };
    for (const release_file &file : files)
        check_target(file.name);
    std::string manifest = path_join(folder, update_site_manifest_name);
    if (stat(manifest.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        refusals->push_back(quoted_name(manifest) + " is in the way: it is not a file");
}

// Reads and digests one file; false with a problem added when it cannot be read or changed.
bool digest_one(const release_file &file, digested_file *out,
                std::vector<release_problem> *problems)
{
    out->file = &file;
    int descriptor = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        problems->push_back({file.name, std::string("cannot be read: ") + strerror(errno)});
        return false;
    }
    struct stat before, after;
    int64_t bytes = 0;
    const char *problem = nullptr;
    int error = 0;
    if (fstat(descriptor, &before) != 0 || !S_ISREG(before.st_mode))
        problem = "was changed while it was being read";
    else if (int64_t(before.st_size) > release_file_max_size)
        problem = release_too_large_text;
    else if (!digest_file(descriptor, out->hash, &bytes)) {
        problem = "cannot be read";
        error = errno;
    } else if (fstat(descriptor, &after) != 0 ||
               !same_identity(identity_of(before), identity_of(after)) ||
               bytes != int64_t(after.st_size))
        problem = "was changed while it was being read";
    close(descriptor);
    if (problem) {
        problems->push_back({file.name, error ? std::string(problem) + ": " + strerror(error)
                                              : std::string(problem)});
        return false;
    }
    out->identity = identity_of(before);
    return true;
}

// Sends one refusal per problem of the release, then the site's, then the closing line.
int refuse(const run &r, const std::vector<release_problem> &problems,
           const std::vector<std::string> &site_refusals,
           const char *closing = "nothing was written: the release was not published.")
{
    for (const release_problem &p : problems)
        r.say("refused: " + r.shown(p.name) + " " + p.what);
    for (const std::string &text : site_refusals)
        r.say("refused: " + text);
    r.say(closing);
    return 0;
}

// An exclusive lock on a folder, taken without waiting and held while the object lives.
class folder_lock {
public:
    explicit folder_lock(const std::string &path)
        : descriptor_(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (descriptor_ >= 0 && flock(descriptor_, LOCK_EX | LOCK_NB) != 0) {
            close(descriptor_);
            descriptor_ = -1;
        }
    }
    ~folder_lock()
    {
        if (descriptor_ >= 0)
            close(descriptor_);
    }
    folder_lock(const folder_lock &) = delete;
    folder_lock &operator=(const folder_lock &) = delete;
    bool held() const { return descriptor_ >= 0; }

private:
    int descriptor_;
};

int write_failure(const run &r, const std::string &name, const site_error &error)
{
    std::string text = "cannot publish " +
                       (name.empty() ? std::string("the manifest") : r.shown(name)) + ": " +
                       error.what;
    if (error.error)
        text += std::string(": ") + strerror(error.error);
    r.say(text);
    r.say("the site's manifest was not changed; launchers still see the release published before.");
    return -1;
}

} // namespace

namespace {

// `path` (absolute) with its longest existing leading part resolved by realpath; the rest, which
// does not exist yet, follows as written with "." dropped and ".." taking back the component
// before it, or going up from the resolved part.
std::string resolve_existing_part(const std::string &path)
{
    std::vector<std::string> components;
    for (size_t start = 0; start < path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > start)
            components.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    size_t existing = components.size();
    std::string resolved;
    for (;; existing--) {
        std::string head;
        for (size_t i = 0; i < existing; i++)
            head += "/" + components[i];
        char *full = realpath(head.empty() ? "/" : head.c_str(), nullptr);
        if (full) {
            resolved = full;
            free(full);
            break;
        }
        if (existing == 0)
            return path;
    }
    std::vector<std::string> rest;
    for (size_t i = existing; i < components.size(); i++) {
        if (components[i] == ".")
            continue;
        if (components[i] != "..")
            rest.push_back(components[i]);
        else if (!rest.empty())
            rest.pop_back();
        else
            resolved = path_parent(resolved);
    }
    for (const std::string &component : rest)
        resolved = path_join(resolved, component);
    return resolved;
}

} // namespace

std::string absolute_path(const char *path)
{
    std::string text = path ? path : "";
    if (text.empty() || text[0] != '/') {
        char *cwd = getcwd(nullptr, 0);
        if (!cwd)
            return std::string();
        text = std::string(cwd) + (text.empty() ? "" : "/" + text);
        free(cwd);
    }
    // A second pass resolves what the first one's ".." steps brought back onto existing ground
    // ("missing/../link" is "link", which may be a symlink).
    return resolve_existing_part(resolve_existing_part(text));
}

namespace {

// What a run has learnt by each phase, for the next.
struct release_plan {
    std::vector<release_file> files; // greatest name first
    std::string folder;              // the download folder in the site (absolute)
    std::vector<digested_file> digests;
    std::string compressed; // the manifest, gzip-compressed
    std::string signature;  // of `compressed`, for a signed release
    site_release current;   // what the site carries now
    bool current_readable = true;
    // What the new manifest announces besides its release serial.
    std::vector<std::string> withdrawn;
    std::vector<manifest_rollout> rollouts;
};

// The announcement lines of a new manifest, each with its line feed, in a fixed order: the
// release serial of a signed release, the withdrawn files, the rollouts. Empty for none.
std::string announcement_lines(const publish_signing *signing, const release_plan &plan)
{
    std::string lines;
    if (signing)
        lines += release_serial_prefix + std::to_string(signing->serial) + "\n";
    for (const std::string &name : plan.withdrawn)
        lines += withdrawn_prefix + name + "\n";
    for (const manifest_rollout &rollout : plan.rollouts)
        lines += rollout_prefix + std::to_string(rollout.percent) + " " + rollout.name + "\n";
    return lines;
}

// Whether the site's release lists `name` with `hash`.
bool listed_now(const site_release &current, const std::string &name, const char *hash)
{
    for (const site_record &record : current.records)
        if (record.name == name)
            return record.hash == hash;
    return false;
}

// The index in `files` (greatest name first) of the first ordinary and the first beta file, -1
// for none: the files launchers download and start.
void find_listed_first(const std::vector<release_file> &files, int *ordinary, int *beta)
{
    *ordinary = *beta = -1;
    for (size_t i = 0; i < files.size(); i++) {
        int &first = files[i].name.find("beta") != std::string::npos ? *beta : *ordinary;
        if (first < 0)
            first = int(i);
    }
}

// A signed release must carry a serial above the one the site's release carries, unless forced.
void check_serial(const publish_signing *signing, const std::string &folder,
                  const site_release &current, bool readable, const std::string &unreadable_why,
                  std::vector<std::string> *site_refusals)
{
    if (!signing || signing->force_serial)
        return;
    std::string manifest = quoted_name(path_join(folder, update_site_manifest_name));
    if (!readable)
        site_refusals->push_back(manifest + " " + unreadable_why +
                                 ", so its release serial cannot be compared; --force-serial "
                                 "publishes all the same");
    else if (current.serial >= 0 && signing->serial <= current.serial)
        site_refusals->push_back(
            "release serial " + std::to_string(signing->serial) + " is not above release serial " +
            std::to_string(current.serial) + ", which the site's manifest " + manifest +
            " carries: launchers that accepted it would refuse this release; --force-serial "
            "publishes all the same");
}

// Phase 1: the release walked and checked, and the site looked at, before anything is read.
// False with the problems and the site's refusals filled when the release cannot be published.
bool check_release_and_site(const run &r, const char *release_dir, const char *site_dir,
                            const publish_signing *signing, release_plan *plan,
                            std::vector<release_problem> *problems,
                            std::vector<std::string> *site_refusals)
{
    std::string release_root;
    if (!scan_release(release_dir, &plan->files, problems, &release_root))
        return false;
    (void)check_release(plan->files, problems);
    std::sort(plan->files.begin(), plan->files.end(), greater_name);

    std::string site = absolute_path(site_dir);
    if (site.empty()) {
        site_refusals->push_back(quoted_name(site_dir ? site_dir : "") +
                                 " cannot be made an absolute path");
        return false;
    }
    plan->folder = path_join(site, update_site_folder);
    const std::string &folder = plan->folder;
    if (path_lies_inside(folder.c_str(), release_root.c_str(), PATH_INSIDE_OR_SAME) ||
        path_lies_inside(release_root.c_str(), folder.c_str(), PATH_INSIDE_OR_SAME))
        site_refusals->push_back(quoted_name(folder) + " and the release folder " +
                                 quoted_name(release_root) +
                                 " overlap: the site would write "
                                 "into the release or serve it as it is");
    else
        check_site(r, folder, plan->files, site_refusals);
    if (site_refusals->empty()) {
        std::string why;
        plan->current_readable = read_site_release(folder, &plan->current, &why);
        check_serial(signing, folder, plan->current, plan->current_readable, why, site_refusals);
        // A withdrawn build stays withdrawn: publishing it again would hand it back to everyone.
        plan->withdrawn = plan->current.announced.withdrawn;
        for (const release_file &file : plan->files)
            if (plan->current.announced.is_withdrawn(file.name.c_str()))
                problems->push_back({file.name, "was withdrawn from the site; take it out of the "
                                                "release (a fixed build takes a new name)"});
    }
    return problems->empty() && site_refusals->empty();
}

// Phase 2: every file read and digested. Everything is read before anything is written, so that
// a file that cannot be read refuses the release as a whole. False with the problems filled.
bool digest_release(release_plan *plan, std::vector<release_problem> *problems)
{
    plan->digests.resize(plan->files.size());
    for (size_t i = 0; i < plan->files.size(); i++)
        (void)digest_one(plan->files[i], &plan->digests[i], problems);
    return problems->empty();
}

// Phase 2b: the files launchers download and start must be programs. False with the problems
// filled; otherwise the files that no launcher downloads are named in `warnings`.
bool check_listed_first(const release_plan &plan, std::vector<release_problem> *problems,
                        std::vector<std::string> *never_downloaded)
{
    int ordinary, beta;
    find_listed_first(plan.files, &ordinary, &beta);
    for (size_t i = 0; i < plan.files.size(); i++) {
        const release_file &file = plan.files[i];
        const char *problem = release_program_problem(file.path.c_str());
        if (int(i) != ordinary && int(i) != beta) {
            if (problem)
                never_downloaded->push_back(file.name);
            continue;
        }
        if (problem)
            problems->push_back(
                {file.name, std::string(int(i) == ordinary ? "is listed first"
                                                           : "is the first beta file listed") +
                                ", so launchers download and start it, but it " + problem});
    }
    return problems->empty();
}

// Phase 2c: the first files a rollout holds back from all but `percent` of the players: those
// the site's release does not list as they are now, or lists under a rollout still.
void plan_rollout(int percent, release_plan *plan)
{
    if (percent >= 100)
        return;
    int ordinary, beta;
    find_listed_first(plan->files, &ordinary, &beta);
    for (int first : {ordinary, beta}) {
        if (first < 0)
            continue;
        const digested_file &d = plan->digests[size_t(first)];
        const std::string &name = d.file->name;
        if (!listed_now(plan->current, name, d.hash) ||
            plan->current.announced.rollout_percent(name.c_str()) < 100)
            plan->rollouts.push_back({percent, name});
    }
}

// `manifest` with the plan's announcement lines, compressed and, for a signed release, signed
// into the plan, still in memory. False after its message when that fails.
bool compress_and_sign(const run &r, const publish_signing *signing,
                       const fenu_file_manifest &manifest, release_plan *plan)
{
    std::string lines = announcement_lines(signing, *plan);
    // Every hash is the file's SHA-256: saying so lets every launcher check what it downloads.
    std::string hash_line = std::string(hash_sha256_line) + "\n";
    if (!manifest_gzip(manifest, &plan->compressed, lines.empty() ? nullptr : lines.c_str(),
                       hash_line.c_str())) {
        r.say("cannot write or compress the manifest; nothing was written.");
        return false;
    }
    if (signing && !signing->signer->sign_digest_of(plan->compressed.data(),
                                                    plan->compressed.size(), &plan->signature)) {
        r.say("cannot sign the manifest; nothing was written.");
        return false;
    }
    return true;
}

// Phase 3: the manifest built, compressed and, for a signed release, signed, still in memory.
// False after its message when that fails; nothing is written.
bool build_manifest(const run &r, const publish_signing *signing, release_plan *plan)
{
    fenu_file_manifest manifest;
    for (const digested_file &d : plan->digests) {
        const std::string &name = d.file->name;
        manifest_record *record =
            manifest_record::create(d.hash, sha256_hex_length, name.c_str(), name.size());
        if (!record || !manifest.append_record(record)) {
            r.say("cannot build the manifest: out of memory; nothing was written.");
            return false;
        }
        record->size = int32_t(d.identity.size);
    }
    return compress_and_sign(r, signing, manifest, plan);
}

// The signature (first: until the manifest follows, signed launchers refuse the pair and start
// what they have), then the manifest. 1, or -1 after the messages.
int put_manifest(const run &r, const publish_signing *signing, const release_plan &plan)
{
    site_error error;
    if (signing && !replace_file(path_join(plan.folder, update_site_signature_name),
                                 plan.signature.data(), plan.signature.size(), &error))
        return write_failure(r, "", error);
    if (!replace_file(path_join(plan.folder, update_site_manifest_name), plan.compressed.data(),
                      plan.compressed.size(), &error))
        return write_failure(r, "", error);
    return 1;
}

// An exclusive hold on the download folder for one writer, or a message when another has it.
bool hold_folder(const run &r, const folder_lock &lock, const std::string &folder)
{
    if (lock.held())
        return true;
    r.say("cannot publish: " + quoted_name(folder) +
          " is being written by another "
          "morvelle-publish; nothing was published.");
    return false;
}

// Phase 4: the files put in place under the folder's lock, their folders flushed, then the
// signature and the manifest last. 1 with the counts in *result, or -1 after the messages.
int write_site(const run &r, const publish_signing *signing, const release_plan &plan,
               publish_result *result)
{
    const std::string &folder = plan.folder;
    site_error error;
    if (!make_folders(folder, &error))
        return write_failure(r, "", error);
    // Two runs into one site at once would mix their files under either manifest.
    folder_lock lock(folder);
    if (!hold_folder(r, lock, folder))
        return -1;
    // A run stopped half way leaves its temporary files in the site; with the lock held, no run
    // is writing any now. Removing them is tidying: a failure is worth a warning, no more.
    if (remove_leftover_temporaries(folder, &error) < 0)
        r.say("warning: cannot clear the temporary files an earlier, interrupted run left in the "
              "site: " +
              error.what +
              (error.error ? std::string(": ") + strerror(error.error) : std::string()));
    std::set<std::string> touched;
    for (const digested_file &d : plan.digests) {
        const std::string &name = d.file->name;
        std::string target = path_join(folder, name);
        std::string parent = path_parent(target);
        if (!make_folders(parent, &error))
            return write_failure(r, name, error);
        placed_as how = placed_as::unchanged;
        if (!place_file(d.file->path, target, d.identity, d.hash, &how, &error))
            return write_failure(r, name, error);
        touched.insert(parent);
        struct stat st;
        if (stat(target.c_str(), &st) == 0 && !(st.st_mode & S_IROTH))
            r.say("warning: " + r.shown(name) +
                  " is not readable by others: a web server "
                  "running as another user cannot send it");
        result->linked += how == placed_as::linked;
        result->copied += how == placed_as::copied;
        result->unchanged += how == placed_as::unchanged;
        result->bytes += d.identity.size;
    }
    // The files' folder entries reach the disk before the manifest that names them.
    for (const std::string &path : touched)
        if (!sync_folder(path, &error))
            return write_failure(r, "", error);
    return put_manifest(r, signing, plan);
}

} // namespace

int publish_release(const char *release_dir, const char *site_dir, publish_result *result,
                    publish_message_callback message, void *user, const publish_signing *signing,
                    int rollout_percent)
{
    run r{message, user, release_dir ? release_dir : ""};
    while (r.release_shown.size() > 1 && r.release_shown.back() == '/')
        r.release_shown.pop_back();
    *result = publish_result();

    release_plan plan;
    std::vector<release_problem> problems;
    std::vector<std::string> site_refusals;
    std::vector<std::string> never_downloaded;
    if (!check_release_and_site(r, release_dir, site_dir, signing, &plan, &problems,
                                &site_refusals) ||
        !digest_release(&plan, &problems) ||
        !check_listed_first(plan, &problems, &never_downloaded))
        return refuse(r, problems, site_refusals);
    if (!plan.current_readable)
        r.say("warning: the site's manifest cannot be read: the withdrawals it announced are not "
              "carried over");
    plan_rollout(rollout_percent, &plan);
    if (!build_manifest(r, signing, &plan))
        return -1;
    int written = write_site(r, signing, plan, result);
    if (written < 0)
        return written;

    result->files = int(plan.files.size());
    result->folder = plan.folder;
    result->never_downloaded = never_downloaded;
    int ordinary, beta;
    find_listed_first(plan.files, &ordinary, &beta);
    if (ordinary >= 0)
        result->first_ordinary = plan.files[size_t(ordinary)].name;
    if (beta >= 0)
        result->first_beta = plan.files[size_t(beta)].name;
    for (const manifest_rollout &rollout : plan.rollouts)
        result->rolled_out.push_back(rollout.name);
    return 1;
}

int withdraw_from_site(const char *name, const char *site_dir, publish_result *result,
                       publish_message_callback message, void *user, const publish_signing *signing)
{
    run r{message, user, ""};
    *result = publish_result();
    const char *closing = "nothing was written: nothing was withdrawn.";
    release_plan plan;
    std::vector<std::string> refusals;
    std::string site = absolute_path(site_dir);
    if (site.empty()) {
        refusals.push_back(quoted_name(site_dir ? site_dir : "") +
                           " cannot be made an absolute path");
        return refuse(r, {}, refusals, closing);
    }
    plan.folder = path_join(site, update_site_folder);
    std::string manifest_path = path_join(plan.folder, update_site_manifest_name);
    std::string why;
    if (!read_site_release(plan.folder, &plan.current, &why))
        refusals.push_back(quoted_name(manifest_path) + " " + why);
    else if (!plan.current.exists)
        refusals.push_back(quoted_name(manifest_path) +
                           " does not exist: the site carries no release");
    if (!refusals.empty())
        return refuse(r, {}, refusals, closing);

    const site_release &current = plan.current;
    bool listed = false;
    for (const site_record &record : current.records)
        listed = listed || record.name == name;
    if (!listed)
        refusals.push_back(quoted_name(name) + " is not listed in the site's manifest " +
                           quoted_name(manifest_path));
    if (current.serial >= 0 && !signing)
        refusals.push_back("the site's release is signed (release serial " +
                           std::to_string(current.serial) +
                           "): withdraw with --sign KEYFILE and a --serial above it, or signed "
                           "launchers refuse the withdrawal");
    check_serial(signing, plan.folder, current, true, "", &refusals);
    if (!refusals.empty())
        return refuse(r, {}, refusals, closing);

    fenu_file_manifest manifest;
    for (const site_record &record : current.records) {
        if (record.name == name)
            continue;
        manifest_record *copy = manifest_record::create(record.hash.data(), record.hash.size(),
                                                        record.name.data(), record.name.size());
        if (!copy || !manifest.append_record(copy)) {
            r.say("cannot build the manifest: out of memory; nothing was written.");
            return -1;
        }
        copy->size = record.size;
        bool beta = record.name.find("beta") != std::string::npos;
        std::string &first = beta ? result->first_beta : result->first_ordinary;
        if (first.empty())
            first = record.name;
        result->files++;
        result->bytes += record.size;
    }
    plan.withdrawn = current.announced.withdrawn;
    plan.withdrawn.push_back(name);
    std::sort(plan.withdrawn.begin(), plan.withdrawn.end());
    for (const manifest_rollout &rollout : current.announced.rollouts)
        if (rollout.name != name)
            plan.rollouts.push_back(rollout);
    if (!compress_and_sign(r, signing, manifest, &plan))
        return -1;

    folder_lock lock(plan.folder);
    if (!hold_folder(r, lock, plan.folder) || put_manifest(r, signing, plan) < 0)
        return -1;
    result->folder = plan.folder;
    // The served copy goes too: only the file itself, never what a link there leads to.
    std::string served = path_join(plan.folder, name);
    struct stat st;
    if (lstat(served.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
        tavi_folder_of_path_is_within(served.c_str(), plan.folder.c_str(), true) &&
        unlink(served.c_str()) != 0)
        r.say("warning: cannot remove " + quoted_name(served) +
              " from the site: " + strerror(errno));
    return 1;
}

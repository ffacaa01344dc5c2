// Compressed copies and patches of a release's first files, made, checked and put in place.
#include "publisher/site_deltas.h"

#include "delta/patch_maker.h"
#include "delta/round_trip.h"
#include "updater/file_digest.h"
#include "publisher/release_checks.h"
#include "publisher/site_writer.h"
#include "support/paths.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct maker {
    std::string folder;
    const delta_settings &settings;
    delta_warning_callback warn;
    void *user;
    int attempt = 0;

    void say(const std::string &text) const
    {
        if (warn)
            warn(user, text);
    }
    std::string temporary()
    {
        return temporary_name(path_join(folder, site_delta_folder), 1000 + attempt++);
    }
    delta_make_options options() const
    {
        delta_make_options o;
        o.level = settings.level;
        return o;
    }
};

// The size of the regular file `path`, or -1.
int64_t size_of(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) ? int64_t(st.st_size) : -1;
}

// Whether the file at `path` is the one `entry` names (size, then SHA-256).
bool is_file(const std::string &path, const history_file &entry)
{
    if (size_of(path) != entry.size)
        return false;
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (descriptor < 0)
        return false;
    char hex[sha256_hex_length + 1];
    int64_t bytes = 0;
    bool same = digest_file(descriptor, hex, &bytes) && bytes == entry.size && entry.hash == hex;
    close(descriptor);
    return same;
}

// Flushes `path` to disk and renames it to `target`; removes it on failure.
bool put_in_place(const std::string &path, const std::string &target)
{
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    bool ok = descriptor >= 0 && fsync(descriptor) == 0;
    if (descriptor >= 0)
        close(descriptor);
    ok = ok && rename(path.c_str(), target.c_str()) == 0;
    if (!ok)
        unlink(path.c_str());
    return ok;
}

// The compressed copy of `file` at its site name: kept when it is there and checks, else made.
// Its size, or -1 when there is none to offer.
int64_t compressed_copy(maker &m, const std::string &file_path, const history_file &file)
{
    std::string target = path_join(m.folder, site_compressed_name(file.hash));
    if (size_of(target) > 0 && delta_check_compressed(file_path.c_str(), target.c_str()))
        return size_of(target);
    std::string work = m.temporary();
    delta_make_options options = m.options();
    uint64_t bytes = 0;
    if (!delta_compress_file(file_path.c_str(), work.c_str(), &options, &bytes) ||
        !delta_check_compressed(file_path.c_str(), work.c_str())) {
        unlink(work.c_str());
        m.say("warning: no compressed copy of " + quoted_name(file.name) +
              ": it could not be made or did not give the file back");
        return -1;
    }
    if (int64_t(bytes) >= file.size) {
        unlink(work.c_str());
        return -1;
    }
    if (!put_in_place(work, target)) {
        m.say("warning: no compressed copy of " + quoted_name(file.name) + ": cannot write " +
              quoted_name(target) + ": " + strerror(errno));
        return -1;
    }
    return int64_t(bytes);
}

// The patch from `old` to `file`: its size, or -1 when there is none to offer (it must be
// smaller than `limit`).
int64_t patch_from(maker &m, const history_file &old, const std::string &file_path,
                   const history_file &file, int64_t limit)
{
    std::string old_path = path_join(m.folder, old.name);
    if (!is_file(old_path, old)) {
        m.say("warning: no patch from " + quoted_name(old.name) + " (release " +
              std::to_string(old.release) + "): the site's copy is gone or was changed");
        return -1;
    }
    std::string target = path_join(m.folder, site_patch_name(old.hash, file.hash));
    if (size_of(target) > 0 &&
        delta_check_patch(old_path.c_str(), file_path.c_str(), target.c_str()))
        return size_of(target) < limit ? size_of(target) : -1;
    std::string work = m.temporary();
    delta_make_options options = m.options();
    delta_make_result made;
    if (!delta_make_patch(old_path.c_str(), file_path.c_str(), work.c_str(), &options, &made) ||
        !delta_check_patch(old_path.c_str(), file_path.c_str(), work.c_str())) {
        unlink(work.c_str());
        m.say("warning: no patch from " + quoted_name(old.name) + " to " + quoted_name(file.name) +
              ": it could not be made or did not give the file back");
        return -1;
    }
    if (int64_t(made.output_bytes) >= limit) {
        unlink(work.c_str());
        return -1;
    }
    if (!put_in_place(work, target)) {
        m.say("warning: no patch from " + quoted_name(old.name) + ": cannot write " +
              quoted_name(target) + ": " + strerror(errno));
        return -1;
    }
    return int64_t(made.output_bytes);
}

} // namespace

int make_site_deltas(const std::string &folder, const std::vector<history_file> &files,
                     const std::vector<std::string> &file_paths,
                     const std::vector<history_file> &history, const delta_settings &settings,
                     manifest_announcements *announced, std::vector<delta_offer> *offers,
                     delta_warning_callback warn, void *user)
{
    maker m{folder, settings, warn, user};
    std::string delta_folder = path_join(folder, site_delta_folder);
    site_error error;
    if (!make_folders(delta_folder, &error)) {
        m.say("warning: no compressed copies or patches: " + error.what + ": " +
              strerror(error.error));
        return 0;
    }
    for (size_t i = 0; i < files.size() && i < file_paths.size(); i++) {
        const history_file &file = files[i];
        const std::string &file_path = file_paths[i];
        int64_t whole = file.size;
        int64_t compressed = -1;
        if (file.size >= site_delta_min_file_size)
            compressed = compressed_copy(m, file_path, file);
        if (compressed > 0)
            announced->compressed.push_back({file.hash, compressed});
        int64_t fallback = compressed > 0 ? compressed : whole;
        offers->push_back(
            {file.name, "", 0, fallback, compressed > 0 ? "compressed" : "whole file"});
        if (file.size < site_delta_min_file_size)
            continue;
        for (const history_file &old :
             earlier_first_files(history, file.beta, file.hash, settings.deltas)) {
            int64_t patch = patch_from(m, old, file_path, file, fallback);
            if (patch > 0)
                announced->patches.push_back({old.hash, old.size, file.hash, patch});
            offers->push_back({file.name, old.name, old.release, patch > 0 ? patch : fallback,
                               patch > 0        ? "patch"
                               : compressed > 0 ? "compressed"
                                                : "whole file"});
        }
    }
    // The entries reach the disk before the manifest that announces them.
    if (!sync_folder(delta_folder, &error)) {
        m.say("warning: no compressed copies or patches: " + error.what);
        announced->compressed.clear();
        announced->patches.clear();
        return 0;
    }
    return 1;
}

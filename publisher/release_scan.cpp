// The release walk: regular files below a folder, symlinks kept inside it.
#include "publisher/release_scan.h"

#include "support/paths.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <sys/stat.h>

namespace {

struct folder_id {
    dev_t device;
    ino_t inode;
};

struct walk {
    std::string root; // resolved release folder
    std::vector<release_file> *files;
    std::vector<release_problem> *problems;
    std::vector<folder_id> ancestors; // the folders open above the current one

    void problem(const std::string &name, const std::string &what)
    {
        problems->push_back({name, what});
    }
};

std::string system_error_text(int error) { return strerror(error); }

// The resolved form of `path`, or empty with errno set.
std::string resolved(const std::string &path)
{
    char *full = realpath(path.c_str(), nullptr);
    if (!full)
        return std::string();
    std::string text(full);
    free(full);
    return text;
}

bool walk_folder(walk &w, const std::string &folder, const std::string &prefix);

// Takes one entry: `path` to reach it, `name` relative to the release.
void take_entry(walk &w, const std::string &path, const std::string &name)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        w.problem(name, "cannot be examined: " + system_error_text(errno));
        return;
    }
    if (S_ISLNK(st.st_mode)) {
        std::string target = resolved(path);
        if (target.empty()) {
            w.problem(name, errno == ELOOP ? "is a symlink that loops"
                                           : "is a symlink that points nowhere");
            return;
        }
        if (!path_lies_inside(target.c_str(), w.root.c_str(), PATH_INSIDE_OR_SAME)) {
            w.problem(name, "is a symlink that leaves the release folder (to " + target + ")");
            return;
        }
        if (stat(path.c_str(), &st) != 0) {
            w.problem(name,
                      "is a symlink whose target cannot be examined: " + system_error_text(errno));
            return;
        }
    }
    if (S_ISREG(st.st_mode)) {
        w.files->push_back({name, path_join(w.root, name), int64_t(st.st_size)});
    } else if (S_ISDIR(st.st_mode)) {
        for (const folder_id &above : w.ancestors)
            if (above.device == st.st_dev && above.inode == st.st_ino) {
                w.problem(name, "is a symlink to a folder above it");
                return;
            }
        w.ancestors.push_back({st.st_dev, st.st_ino});
        (void)walk_folder(w, path, name + "/");
        w.ancestors.pop_back();
    } else {
        w.problem(name, "is neither a regular file nor a folder");
    }
}

// Takes every entry of `folder`, whose entries are named `prefix` + their own name. False when
// the folder cannot be listed (one problem added).
bool walk_folder(walk &w, const std::string &folder, const std::string &prefix)
{
    std::string folder_name = prefix.empty() ? prefix : prefix.substr(0, prefix.size() - 1);
    DIR *listing = opendir(folder.c_str());
    if (!listing) {
        w.problem(folder_name, "is a folder that cannot be read: " + system_error_text(errno));
        return false;
    }
    // Names first, so that no descriptor stays open while the folders below are walked.
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent *entry = readdir(listing)) {
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
        errno = 0;
    }
    int read_error = errno;
    closedir(listing);
    if (read_error != 0) {
        w.problem(folder_name, "is a folder that cannot be read: " + system_error_text(read_error));
        return false;
    }
    // In byte order, so that problems are reported in the same order on every run.
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
        take_entry(w, path_join(folder, name), prefix + name);
    return true;
}

} // namespace

int scan_release(const char *release_dir, std::vector<release_file> *files,
                 std::vector<release_problem> *problems, std::string *resolved_dir)
{
    walk w;
    w.files = files;
    w.problems = problems;
    w.root = release_dir ? resolved(release_dir) : std::string();
    struct stat st;
    if (w.root.empty() || stat(w.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        int error = errno;
        problems->push_back({"", w.root.empty() ? "cannot be found: " + system_error_text(error)
                                                : "is not a folder"});
        return 0;
    }
    if (resolved_dir)
        *resolved_dir = w.root;
    w.ancestors.push_back({st.st_dev, st.st_ino});
    return walk_folder(w, w.root, "") ? 1 : 0;
}

// Walks a release folder: every regular file below it, named by its path relative to the folder.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// One regular file found in the release, links followed.
struct release_file {
    std::string name; // relative to the release folder, components joined by '/'
    std::string path; // the release folder's resolved path + "/" + name, for opening
    int64_t size = 0; // bytes, as stat saw them during the walk
};

// Something in the release that cannot be published.
struct release_problem {
    std::string name; // relative to the release folder; empty for the folder itself
    std::string what; // why, as a clause: "is a symlink that leaves the release folder"
};

// Walks `release_dir` (after resolving it with realpath) depth first, each folder's entries in
// byte order of their names. Appends every regular file
// to `files` and everything that keeps the release from being published to `problems`: a
// symlink that leaves the folder, points nowhere or loops back to a folder above it; anything
// that is neither a regular file nor a folder; a folder that cannot be read. Symlinks that stay
// inside are followed: the file or folder they reach is published under the link's name.
// Returns 1 when the walk ran (problems may have been found); 0 when `release_dir` is not a
// readable folder, with one problem naming it. `resolved_dir` (optional) gets the resolved path.
[[nodiscard]] int scan_release(const char *release_dir, std::vector<release_file> *files,
                               std::vector<release_problem> *problems,
                               std::string *resolved_dir = nullptr);

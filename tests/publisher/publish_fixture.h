// Release folders and site snapshots for the publisher's tests.
#pragma once

#include "tests/common/manifest_header.h"
#include "tests/common/test_util.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace publish_test {

const std::string publish_binary = MORVELLE_PUBLISH_BINARY;
const std::string manifest_name = "manifest_linux64_executables.txt.gz";
using test_util::manifest_header;

// Writes `content` to `root`/`name`, making `root` and the folders between.
inline void put_file(const std::string &root, const std::string &name, const std::string &content,
                     int mode = 0644)
{
    std::string path = root;
    mkdir(root.c_str(), 0755);
    for (size_t start = 0, slash; (slash = name.find('/', start)) != std::string::npos;
         start = slash + 1) {
        path = root + "/" + name.substr(0, slash);
        mkdir(path.c_str(), 0755);
    }
    ASSERT_TRUE(test_util::write_file(root + "/" + name, content, mode)) << root << "/" << name;
}

// A client build as launchers start it: a "#!" script (publish it with an execute bit) whose
// remaining bytes are `body`.
inline std::string program(const std::string &body) { return "#!/bin/sh\n" + body; }

// What one entry of a tree is: kind, contents or link target, and its inode.
struct entry {
    char kind;           // 'f' file, 'd' folder, 'l' symlink, '?' other
    std::string content; // file bytes or link target
    int mode;
    ino_t inode;
    bool operator==(const entry &o) const
    {
        return kind == o.kind && content == o.content && mode == o.mode && inode == o.inode;
    }
};
using tree = std::map<std::string, entry>;

constexpr off_t large_file_size = 1 << 24;

// Every entry below `root` by its relative path; empty when `root` does not exist.
inline tree snapshot(const std::string &root)
{
    tree t;
    test_util::walk_tree(root, [&](const std::string &relative, const struct stat &st) {
        std::string path = root + "/" + relative;
        entry e{'?', "", int(st.st_mode & 07777), st.st_ino};
        if (S_ISREG(st.st_mode)) {
            e.kind = 'f';
            // Large (sparse) files are told apart by size and time rather than read whole.
            e.content = st.st_size <= large_file_size
                            ? test_util::read_file(path)
                            : std::to_string(st.st_size) + "@" + std::to_string(st.st_mtime);
        } else if (S_ISLNK(st.st_mode)) {
            e.kind = 'l';
            e.content = test_util::link_target(path);
        } else if (S_ISDIR(st.st_mode)) {
            e.kind = 'd';
            e.inode = 0; // a folder's own inode says nothing about what it holds
        }
        t[relative] = e;
        return true;
    });
    return t;
}

// The names of a snapshot's entries, for readable failure output.
inline std::vector<std::string> names_of(const tree &t)
{
    std::vector<std::string> names;
    for (const auto &e : t)
        names.push_back(e.first);
    return names;
}

// A gzip or zlib stream inflated as the launcher inflates it (window bits 47); empty on failure.
inline std::string inflate_all(const std::string &compressed, bool *ok)
{
    *ok = false;
    z_stream s = {};
    if (inflateInit2(&s, 47) != Z_OK)
        return "";
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.data()));
    s.avail_in = uInt(compressed.size());
    std::string out;
    int result = Z_OK;
    while (result == Z_OK) {
        char block[4096];
        s.next_out = reinterpret_cast<Bytef *>(block);
        s.avail_out = sizeof block;
        result = inflate(&s, Z_NO_FLUSH);
        out.append(block, sizeof block - s.avail_out);
    }
    *ok = result == Z_STREAM_END && s.avail_in == 0;
    inflateEnd(&s);
    return out;
}

// Runs morvelle-publish with `arguments`.
inline test_util::run_result publish(const std::vector<std::string> &arguments,
                                     const std::string &cwd = "")
{
    std::vector<std::string> argv = {publish_binary};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    test_util::run_options options;
    options.cwd = cwd;
    options.timeout_seconds = 120;
    return test_util::run(argv, options);
}

} // namespace publish_test

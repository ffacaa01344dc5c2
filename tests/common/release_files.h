// Files of a client release for updater tests: their bytes and hash texts made from a name, a
// size and a tag, the manifest lines that list them, a site folder for nginx that serves them
// with the compressed manifest, and the requests nginx logged for them.
#pragma once

#include "tests/common/manifest_header.h"
#include "tests/common/test_util.h"
#include "updater/file_manifest.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <vector>

namespace test_util {

// One file of a release. Another tag gives other bytes and another hash text at the same size.
struct site_file {
    std::string name;
    int size;
    char tag = 'a';
};

inline uint64_t site_file_seed(const site_file &f)
{
    uint64_t h = 1469598103934665603ull;
    for (char c : f.name + '/' + f.tag) {
        h ^= uint8_t(c);
        h *= 1099511628211ull;
    }
    return h;
}

inline std::string site_file_bytes(const site_file &f)
{
    std::mt19937_64 random(site_file_seed(f));
    std::string bytes(size_t(f.size), '\0');
    for (auto &b : bytes)
        b = char(random() & 0xFF);
    return bytes;
}

// 40 lower-case hex digits, as a SHA-1 text would be.
inline std::string site_file_hash(const site_file &f)
{
    uint64_t h = site_file_seed(f);
    char text[48];
    snprintf(text, sizeof text, "%016llx%016llx%08x", (unsigned long long)h,
             (unsigned long long)(h * 0x9E3779B97F4A7C15ull), unsigned(h >> 17));
    return text;
}

// The file's line as a manifest writes it: "%s %10d %s\n".
inline std::string manifest_line(const site_file &f)
{
    char size[16];
    snprintf(size, sizeof size, "%10d", f.size);
    return site_file_hash(f) + " " + size + " " + f.name + "\n";
}

inline std::string manifest_text(const std::vector<site_file> &files)
{
    std::string text = manifest_header;
    for (const auto &f : files)
        text += manifest_line(f);
    return text;
}

// A remote record of the file, as the manifest fetch would hand it over.
inline std::unique_ptr<manifest_record> record_of(const site_file &f)
{
    std::string hash = site_file_hash(f);
    std::unique_ptr<manifest_record> r(
        manifest_record::create(hash.data(), hash.size(), f.name.data(), f.name.size()));
    if (r)
        r->size = f.size;
    return r;
}

// `text` compressed by the gzip command, as the publisher's site holds it.
inline std::string gzipped(const std::string &text)
{
    temp_dir dir;
    std::string plain = dir / "manifest";
    if (!write_file(plain, text))
        return "";
    run_result r = run({"gzip", "-9", "-n", "-c", plain});
    return r.status == 0 ? r.out : "";
}

// Writes `content` to `path`, creating the folders on the way. True on success.
inline bool write_file_making_folders(const std::string &path, const std::string &content)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        if (mkdir(path.substr(0, slash).c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    return write_file(path, content);
}

// Each request of an nginx access log (log_format '"$request" $status $body_bytes_sent') for a
// path below `prefix`, as "<rest of the path> <status>".
inline std::vector<std::string> requests_below(const std::string &access_log,
                                               const std::string &prefix)
{
    std::vector<std::string> found;
    for (const auto &line : lines_of(access_log)) {
        std::string start = "\"GET " + prefix;
        if (line.compare(0, start.size(), start) != 0)
            continue;
        size_t end = line.find(" HTTP/1.1\" ", start.size());
        if (end == std::string::npos)
            continue;
        std::string rest = line.substr(end + 11);
        found.push_back(line.substr(start.size(), end - start.size()) + " " +
                        rest.substr(0, rest.find(' ')));
    }
    return found;
}

// A folder made read-only by a bind mount of itself, so that even root cannot write in it. Needs
// a private mount namespace (private_network.h); unmounted on destruction.
class read_only_mount {
public:
    explicit read_only_mount(std::string path) : path_(std::move(path))
    {
        if (mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error_ = std::string("bind mount: ") + strerror(errno);
            return;
        }
        mounted_ = true;
        if (mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
            error_ = std::string("read-only remount: ") + strerror(errno);
    }
    ~read_only_mount()
    {
        if (mounted_)
            umount2(path_.c_str(), MNT_DETACH);
    }
    read_only_mount(const read_only_mount &) = delete;
    read_only_mount &operator=(const read_only_mount &) = delete;
    // "" when the folder is read-only now, else what failed.
    const std::string &error() const { return error_; }

private:
    std::string path_;
    std::string error_;
    bool mounted_ = false;
};

} // namespace test_util

// Private network and mount namespaces for tests.
#include "tests/common/private_network.h"

#include "tests/common/test_util.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace test_util {

namespace {

bool entered = false;

std::string failure(const char *what) { return std::string(what) + ": " + strerror(errno); }

std::string bring_loopback_up()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return failure("socket");
    struct ifreq request;
    memset(&request, 0, sizeof request);
    strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    if (ioctl(s, SIOCGIFFLAGS, &request) != 0) {
        error = failure("SIOCGIFFLAGS lo");
    } else {
        request.ifr_flags = short(request.ifr_flags | IFF_UP);
        if (ioctl(s, SIOCSIFFLAGS, &request) != 0)
            error = failure("SIOCSIFFLAGS lo");
    }
    close(s);
    return error;
}

std::string bind_file(const std::string &source, const char *target)
{
    if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0)
        return failure((std::string("bind mount over ") + target).c_str());
    return "";
}

} // namespace

std::string enter_private_network()
{
    if (entered)
        return "";
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0)
        return failure("unshare(CLONE_NEWNET | CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failure("making mounts private");
    std::string error = bring_loopback_up();
    if (error.empty())
        entered = true;
    return error;
}

std::string map_names_to_loopback(const std::vector<std::string> &names)
{
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto &name : names)
        entries.emplace_back("127.0.0.1", name);
    return map_names(entries);
}

std::string map_names(const std::vector<std::pair<std::string, std::string>> &entries)
{
    if (!entered)
        return "not in a private network namespace";
    std::string hosts = "127.0.0.1 localhost\n";
    for (const auto &entry : entries)
        hosts += entry.first + " " + entry.second + "\n";
    // A later call rewrites the file in place through its mount (its own folder may be hidden
    // under a /tmp put in place since).
    static bool mounted = false;
    if (mounted)
        return write_file("/etc/hosts", hosts) ? "" : "cannot rewrite /etc/hosts";
    // Kept for the life of the process: the mounts refer to these files.
    static temp_dir files;
    if (files.path().empty())
        return "no temporary directory";
    if (!write_file(files / "hosts", hosts) ||
        !write_file(files / "nsswitch.conf", "hosts: files\n"))
        return "cannot write the hosts files";
    std::string error = bind_file(files / "hosts", "/etc/hosts");
    if (error.empty())
        error = bind_file(files / "nsswitch.conf", "/etc/nsswitch.conf");
    mounted = error.empty();
    return error;
}

std::string limit_tcp_buffers(int most_bytes)
{
    std::string sizes = "4096 " + std::to_string(std::min(most_bytes, 65536)) + " " +
                        std::to_string(most_bytes) + "\n";
    for (const char *name : {"/proc/sys/net/ipv4/tcp_rmem", "/proc/sys/net/ipv4/tcp_wmem"}) {
        int fd = open(name, O_WRONLY | O_CLOEXEC);
        bool written = fd >= 0 && write(fd, sizes.data(), sizes.size()) == ssize_t(sizes.size());
        if (fd >= 0)
            close(fd);
        if (!written)
            return failure(name);
    }
    return "";
}

std::string replace_tmp(const std::string &replacement, const std::vector<std::string> &keep)
{
    // Open what must stay reachable before it is covered; mount it back from the descriptors.
    struct kept {
        std::string path;
        int descriptor;
    };
    std::vector<kept> held;
    std::string error;
    for (const auto &wanted : keep) {
        char *resolved = realpath(wanted.c_str(), nullptr);
        std::string path = resolved ? resolved : "";
        free(resolved);
        if (path.compare(0, 5, "/tmp/") != 0)
            continue;
        int descriptor = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (descriptor < 0) {
            error = failure(("opening " + path).c_str());
            break;
        }
        held.push_back({path, descriptor});
    }
    if (error.empty()) {
        int mounted =
            replacement.empty()
                ? mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=512m")
                : mount(replacement.c_str(), "/tmp", nullptr, MS_BIND | MS_REC, nullptr);
        if (mounted != 0)
            error = failure("mounting a private /tmp");
    }
    for (const kept &k : held) {
        if (error.empty()) {
            for (size_t slash = k.path.find('/', 5);; slash = k.path.find('/', slash + 1)) {
                mkdir(k.path.substr(0, slash).c_str(), 0755);
                if (slash == std::string::npos)
                    break;
            }
            std::string source = "/proc/self/fd/" + std::to_string(k.descriptor);
            if (mount(source.c_str(), k.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
                error = failure(("keeping " + k.path + " reachable").c_str());
        }
        close(k.descriptor);
    }
    return error;
}

std::vector<std::string> test_trees()
{
#if defined(MORVELLE_SOURCE_DIR) && defined(MORVELLE_TEST_BINARY_DIR)
    return {MORVELLE_SOURCE_DIR, std::string(MORVELLE_TEST_BINARY_DIR) + "/.."};
#else
    return {};
#endif
}

} // namespace test_util

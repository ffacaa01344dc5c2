// Private network and mount namespaces for tests.
#include "tests/common/private_network.h"

#include "tests/common/test_util.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_util {

namespace {

bool entered = false;

std::string failure(const char *what)
{
    return std::string(what) + ": " + strerror(errno);
}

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
    if (!entered)
        return "not in a private network namespace";
    // Kept for the life of the process: the mounts refer to these files.
    static temp_dir files;
    if (files.path().empty())
        return "no temporary directory";
    std::string hosts = "127.0.0.1 localhost\n";
    for (const auto &name : names)
        hosts += "127.0.0.1 " + name + "\n";
    if (!write_file(files / "hosts", hosts) ||
        !write_file(files / "nsswitch.conf", "hosts: files\n"))
        return "cannot write the hosts files";
    std::string error = bind_file(files / "hosts", "/etc/hosts");
    if (error.empty())
        error = bind_file(files / "nsswitch.conf", "/etc/nsswitch.conf");
    return error;
}

} // namespace test_util

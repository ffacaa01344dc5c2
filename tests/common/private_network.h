// A private network and mount namespace for a test process: its servers bind 127.0.0.1:80 and the
// update server's host name resolves to loopback, without touching the machine's network or files.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace test_util {

// Moves the calling process into new network and mount namespaces (needs root): loopback is up
// and is the only interface, and mounts made afterwards stay private to this process and its
// children. Call it before the process starts any thread. A second call does nothing. Returns
// "" on success, else what failed.
std::string enter_private_network();

// After enter_private_network(): bind-mounts over /etc/hosts a file that maps "localhost" and
// each of `names` to 127.0.0.1, and over /etc/nsswitch.conf one that looks host names up in
// that file alone. Returns "" on success, else what failed.
std::string map_names_to_loopback(const std::vector<std::string> &names);
// The same with an address for each name: `entries` are {address, name} pairs ({"::1",
// "updates.example"}), written in order after "127.0.0.1 localhost", a name given twice getting
// both addresses. A later call (of either) replaces the entries.
std::string map_names(const std::vector<std::pair<std::string, std::string>> &entries);

// Puts a fresh /tmp in place for this process's mount namespace (after enter_private_network()):
// a new tmpfs when `replacement` is empty, else a bind of that folder. The folders of `keep` that
// lie under /tmp (a checkout or build there, the X server's sockets) stay reachable at their
// paths. Returns "" on success, else what failed.
std::string replace_tmp(const std::string &replacement, const std::vector<std::string> &keep);

// After enter_private_network(): the most a TCP socket of this namespace buffers, each way
// (net.ipv4.tcp_rmem and tcp_wmem, which belong to the namespace), so that little of a transfer
// is in flight when a link is cut. Returns "" on success, else what failed.
std::string limit_tcp_buffers(int most_bytes);

// The folders a test program needs to reach whatever /tmp holds: its source and build trees.
std::vector<std::string> test_trees();

} // namespace test_util

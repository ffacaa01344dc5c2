// nginx serving a folder on a loopback address, started by a test and stopped by its PID.
#pragma once

#include "tests/common/test_util.h"

#include <string>
#include <sys/types.h>

namespace test_util {

class nginx_server {
public:
    // Serves `root` on `address`:`port` (80 needs a private network namespace, see
    // private_network.h; any 127.x.y.z is loopback, "::1" for IPv6). `server_config` is added
    // inside the server block, for locations such as "location /slow/ { limit_rate 200k; }".
    // Nothing runs until start().
    nginx_server(std::string root, int port = 80, std::string server_config = "",
                 std::string address = "127.0.0.1");
    // Stops the server.
    ~nginx_server();
    nginx_server(const nginx_server &) = delete;
    nginx_server &operator=(const nginx_server &) = delete;

    // Starts one nginx process (no master, no daemon) and waits up to 10 s until it accepts
    // connections. "" on success, else what failed (with nginx's own error output).
    std::string start();
    // Stops it by PID (SIGQUIT, then SIGKILL after 5 s); does nothing when it is not running.
    void stop();

    // The access log: one line per request, "<request line>" <status> <body bytes sent>.
    std::string access_log() const;
    std::string error_log() const;
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

private:
    temp_dir prefix_;
    std::string root_;
    int port_;
    std::string server_config_;
    std::string address_;
    pid_t pid_ = -1;
};

// 1 when a TCP connection to `address` ("127.0.0.1", "::1"):`port` succeeds within `seconds`.
bool wait_for_port(int port, double seconds, const std::string &address = "127.0.0.1");

} // namespace test_util

// The misbehaving HTTP server of tests/servers/scripted_http_server.py, started by a test and
// stopped by its PID.
#pragma once

#include "tests/common/test_util.h"

#include <memory>
#include <string>
#include <vector>

namespace test_util {

class scripted_server {
public:
    // Answers up to `connections` requests with the framing `case_name` (see the script's table)
    // around `body`; port 0 picks a free port. `options` go to the script as they are
    // (--interval, --serve ...). Waits until it listens; port() is 0 when it could not start.
    scripted_server(const std::string &case_name, const std::string &body, int port = 0,
                    int connections = 1, const std::vector<std::string> &options = {});
    // Stops it by PID.
    ~scripted_server();
    scripted_server(const scripted_server &) = delete;
    scripted_server &operator=(const scripted_server &) = delete;

    int port() const { return port_; }
    // Every request head received so far, byte for byte.
    std::string requests() const;
    // Body bytes the "ranges" case sent (the "forward" case passed back), over all its answers.
    long long sent_body_bytes() const;

private:
    temp_dir dir_;
    std::unique_ptr<child_process> process_;
    int port_ = 0;
};

} // namespace test_util

// Starts the scripted HTTP server and waits for the port it listens on.
#include "tests/common/scripted_server.h"

#include <cstdlib>
#include <sstream>

namespace test_util {

scripted_server::scripted_server(const std::string &case_name, const std::string &body, int port,
                                 int connections, const std::vector<std::string> &script_options)
{
    if (dir_.path().empty() || !write_file(dir_ / "body", body))
        return;
    std::string port_file = dir_ / "port";
    std::vector<std::string> argv = {
        "python3",       MORVELLE_SOURCE_DIR "/tests/servers/scripted_http_server.py",
        "--case",        case_name,
        "--body",        dir_ / "body",
        "--port",        std::to_string(port),
        "--port-file",   port_file,
        "--request-log", dir_ / "requests",
        "--connections", std::to_string(connections),
        "--sent-log",    dir_ / "sent"};
    argv.insert(argv.end(), script_options.begin(), script_options.end());
    run_options options;
    options.timeout_seconds = 120;
    process_ = std::make_unique<child_process>(argv, options);
    if (!wait_until([&] { return file_exists(port_file) || !process_->running(); }, 20))
        return;
    port_ = atoi(read_file(port_file).c_str());
}

scripted_server::~scripted_server()
{
    if (process_)
        process_->stop();
}

std::string scripted_server::requests() const { return read_file(dir_ / "requests"); }

long long scripted_server::sent_body_bytes() const
{
    long long total = 0;
    std::istringstream lines(read_file(dir_ / "sent"));
    for (long long count = 0; lines >> count;)
        total += count;
    return total;
}

} // namespace test_util

// nginx for tests: a throw-away prefix directory with its configuration, logs and temp paths.
#include "tests/common/nginx_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace test_util {

bool wait_for_port(int port, double seconds, const std::string &address_text)
{
    return wait_until(
        [port, &address_text] {
            int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (s < 0)
                return false;
            struct sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_port = htons(uint16_t(port));
            if (inet_pton(AF_INET, address_text.c_str(), &address.sin_addr) != 1)
                return false;
            bool ok = connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
            close(s);
            return ok;
        },
        seconds);
}

nginx_server::nginx_server(std::string root, int port, std::string server_config,
                           std::string address)
    : root_(std::move(root)), port_(port), server_config_(std::move(server_config)),
      address_(std::move(address))
{
}

nginx_server::~nginx_server() { stop(); }

std::string nginx_server::start()
{
    if (pid_ > 0)
        return "";
    if (prefix_.path().empty())
        return "no temporary directory";
    const std::string &p = prefix_.path();
    if (mkdir((p + "/tmp").c_str(), 0700) != 0)
        return "cannot create " + p + "/tmp";
    std::string config = "daemon off;\n"
                         "master_process off;\n"
                         "worker_processes 1;\n"
                         "pid " +
                         p +
                         "/nginx.pid;\n"
                         "error_log " +
                         p +
                         "/error.log warn;\n"
                         "events { worker_connections 256; }\n"
                         "http {\n"
                         "  log_format requests '\"$request\" $status $body_bytes_sent';\n"
                         "  access_log " +
                         p +
                         "/access.log requests;\n"
                         "  client_body_temp_path " +
                         p +
                         "/tmp/body;\n"
                         "  proxy_temp_path " +
                         p +
                         "/tmp/proxy;\n"
                         "  fastcgi_temp_path " +
                         p +
                         "/tmp/fastcgi;\n"
                         "  uwsgi_temp_path " +
                         p +
                         "/tmp/uwsgi;\n"
                         "  scgi_temp_path " +
                         p +
                         "/tmp/scgi;\n"
                         "  default_type application/octet-stream;\n"
                         "  sendfile on;\n"
                         "  server {\n"
                         "    listen " +
                         address_ + ":" + std::to_string(port_) +
                         ";\n"
                         "    root " +
                         root_ + ";\n" + server_config_ +
                         "\n  }\n"
                         "}\n";
    if (!write_file(p + "/nginx.conf", config))
        return "cannot write nginx.conf";

    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        int err = open((p + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        execlp("nginx", "nginx", "-p", p.c_str(), "-c", (p + "/nginx.conf").c_str(),
               static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid < 0)
        return "fork failed";
    pid_ = pid;
    bool up = wait_until(
        [this] {
            int status;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            return wait_for_port(port_, 0, address_);
        },
        10);
    if (pid_ < 0 || !up) {
        stop();
        return "nginx did not start: " + read_file(p + "/stderr.log") + error_log();
    }
    return "";
}

void nginx_server::stop()
{
    if (pid_ <= 0)
        return;
    kill(pid_, SIGQUIT);
    bool ended = wait_until([this] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 5);
    if (!ended) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
}

std::string nginx_server::access_log() const { return read_file(prefix_ / "access.log"); }

std::string nginx_server::error_log() const { return read_file(prefix_ / "error.log"); }

} // namespace test_util

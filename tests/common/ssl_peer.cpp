// TLS peers for the tests: certificates from the openssl command, servers driven with OpenSSL.
#include "tests/common/ssl_peer.h"

#include <cerrno>
#include <cstring>
#include <openssl/err.h>
#include <poll.h>
#include <vector>
#include <sys/socket.h>
#include <sys/time.h>

namespace test_util {

const char ssl_greeting[] = "greetings through SSL\n";

bool make_certificate(const std::string &folder, const std::string &stem,
                      const std::string &common_name)
{
    run_options options;
    options.set = {"HOME=" + folder};
    run_result made = run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           folder + "/" + stem + ".key", "-out", folder + "/" + stem + ".crt",
                           "-days", "2", "-subj", "/CN=" + common_name},
                          options);
    return made.status == 0;
}

namespace {

// The openssl command with its HOME in `folder`: true when it succeeded.
bool run_openssl(const std::string &folder, std::vector<std::string> arguments)
{
    run_options options;
    options.set = {"HOME=" + folder};
    arguments.insert(arguments.begin(), "openssl");
    return run(arguments, options).status == 0;
}

// P-256 keys: quick to make, and every TLS library takes them.
const std::vector<std::string> new_ec_key = {"-newkey", "ec", "-pkeyopt",
                                             "ec_paramgen_curve:prime256v1", "-nodes"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

bool make_certificate_authority(const std::string &folder, const std::string &stem,
                                const std::string &common_name)
{
    std::string base = folder + "/" + stem;
    return run_openssl(
        folder, joined({"req", "-x509"},
                       joined(new_ec_key, {"-keyout", base + ".key", "-out", base + ".crt", "-days",
                                           "2", "-subj", "/CN=" + common_name, "-addext",
                                           "basicConstraints=critical,CA:TRUE", "-addext",
                                           "keyUsage=critical,keyCertSign,cRLSign"})));
}

bool issue_certificate(const std::string &folder, const std::string &stem,
                       const std::string &authority, const std::string &names, int days)
{
    std::string base = folder + "/" + stem;
    if (authority.empty())
        return run_openssl(
            folder,
            joined({"req", "-x509"},
                   joined(new_ec_key, {"-keyout", base + ".key", "-out", base + ".crt", "-days",
                                       std::to_string(days), "-subj", "/CN=" + stem, "-addext",
                                       "subjectAltName=" + names})));
    std::string extensions = base + ".ext", ca = folder + "/" + authority;
    return write_file(extensions, "subjectAltName=" + names + "\n") &&
           run_openssl(folder, joined({"req"}, joined(new_ec_key,
                                                      {"-keyout", base + ".key", "-out",
                                                       base + ".csr", "-subj", "/CN=" + stem}))) &&
           run_openssl(folder, {"x509", "-req", "-in", base + ".csr", "-CA", ca + ".crt", "-CAkey",
                                ca + ".key", "-CAcreateserial", "-out", base + ".crt", "-days",
                                std::to_string(days), "-extfile", extensions});
}

ssl_test_server::ssl_test_server()
{
    if (!make_certificate(dir_.path(), "server"))
        return;
    std::string certificate = dir_ / "server.crt", key = dir_ / "server.key";
    SSL_CTX *context = SSL_CTX_new(TLS_server_method());
    bool loaded =
        context &&
        SSL_CTX_use_certificate_file(context, certificate.c_str(), SSL_FILETYPE_PEM) == 1 &&
        SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) == 1;
    if (!loaded) {
        SSL_CTX_free(context);
        ERR_clear_error();
        return;
    }
    context_ = context;
    certificate_ = certificate;
    key_ = key;
}

ssl_test_server::~ssl_test_server() { SSL_CTX_free(context_); }

void wait_for_client_to_go(int connection, loopback_peer &peer)
{
    char buffer[4096];
    while (!peer.stopping()) {
        if (!(peer.wait_for(connection, POLLIN, 20) & (POLLIN | POLLHUP | POLLERR)))
            continue;
        ssize_t n = recv(connection, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return;
    }
}

loopback_peer::handler ssl_peer_handler(SSL_CTX *context, ssl_peer_mode mode)
{
    return [context, mode](int &connection, loopback_peer &peer) {
        timeval limit = {10, 0};
        setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        SSL *ssl = SSL_new(context);
        if (!ssl)
            return;
        SSL_set_fd(ssl, connection);
        if (SSL_accept(ssl) == 1) {
            switch (mode) {
            case ssl_peer_mode::echo: {
                char buffer[65536];
                while (!peer.stopping()) {
                    if (SSL_pending(ssl) == 0 &&
                        !(peer.wait_for(connection, POLLIN, 20) & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    int n = SSL_read(ssl, buffer, sizeof buffer);
                    if (n <= 0 || SSL_write(ssl, buffer, n) != n)
                        break;
                }
                break;
            }
            case ssl_peer_mode::notify:
                SSL_write(ssl, ssl_greeting, int(strlen(ssl_greeting)));
                SSL_shutdown(ssl);
                wait_for_client_to_go(connection, peer);
                break;
            case ssl_peer_mode::reset: {
                struct linger abort_on_close = {1, 0};
                setsockopt(connection, SOL_SOCKET, SO_LINGER, &abort_on_close,
                           sizeof abort_on_close);
                break;
            }
            case ssl_peer_mode::eof:
                break;
            case ssl_peer_mode::one_record:
                SSL_write(ssl, "abcdef", 6);
                wait_for_client_to_go(connection, peer);
                break;
            }
        }
        SSL_free(ssl);
        ERR_clear_error();
    };
}

} // namespace test_util

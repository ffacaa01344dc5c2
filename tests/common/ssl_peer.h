// A TLS server for the tests, on loopback: a throw-away self-signed certificate made by the
// openssl command, a server context that uses it, and loopback_peer handlers that speak TLS
// from it, each ending the connection in a way of its own.
#pragma once

#include "tests/common/loopback_peer.h"
#include "tests/common/test_util.h"

#include <openssl/ssl.h>
#include <string>

namespace test_util {

// Makes a self-signed RSA certificate for `common_name` and its key with the openssl command, as
// `<stem>.crt` and `<stem>.key` in `folder` (openssl's HOME is that folder too). true when made.
bool make_certificate(const std::string &folder, const std::string &stem,
                      const std::string &common_name = "localhost");

// Makes a certificate authority, `<stem>.crt` (self-signed, allowed to sign others) and
// `<stem>.key`, in `folder`. true when made.
bool make_certificate_authority(const std::string &folder, const std::string &stem,
                                const std::string &common_name);
// Makes `<stem>.crt` and `<stem>.key` in `folder` for the subject alternative names `names`
// ("DNS:a.example,IP:127.0.0.1"), signed by the authority `<authority>.crt`/`.key` of the same
// folder, or self-signed when `authority` is empty. It is valid from now for `days` days; a
// negative count makes one that ended before it began (expired). true when made.
bool issue_certificate(const std::string &folder, const std::string &stem,
                       const std::string &authority, const std::string &names, int days);

// A certificate for "localhost" in a folder of its own, and a server context that uses it.
class ssl_test_server {
public:
    ssl_test_server();
    // Frees the context and removes the folder.
    ~ssl_test_server();
    ssl_test_server(const ssl_test_server &) = delete;
    ssl_test_server &operator=(const ssl_test_server &) = delete;

    // Whether the certificate and the context were made; the rest is empty or null otherwise.
    bool ok() const { return context_ != nullptr; }
    SSL_CTX *context() const { return context_; }
    const std::string &certificate() const { return certificate_; }
    const std::string &key() const { return key_; }

private:
    temp_dir dir_;
    std::string certificate_, key_;
    SSL_CTX *context_ = nullptr;
};

// What a TLS peer does once its handshake is done.
enum class ssl_peer_mode {
    echo,       // echoes until the client goes
    notify,     // sends ssl_greeting, then shuts TLS down in order (close_notify)
    reset,      // resets the connection
    eof,        // closes the connection without close_notify
    one_record, // sends "abcdef" in one record, then waits for the client to go
};

// What ssl_peer_mode::notify sends.
extern const char ssl_greeting[];

// A handler that serves each connection over TLS from `context` in `mode`, with blocking calls
// each bounded by 10-second socket time-outs. A handshake that fails ends the connection.
loopback_peer::handler ssl_peer_handler(SSL_CTX *context, ssl_peer_mode mode);

// Waits (bounded, cut short by stop()) until the client closes its end of `connection`.
void wait_for_client_to_go(int connection, loopback_peer &peer);

} // namespace test_util

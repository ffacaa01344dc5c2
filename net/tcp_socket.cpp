// The client TCP connection: connecting, the SSL handshake, reads and writes, name lookup.
#include "net/tcp_socket.h"

#include "net/name_lookup.h"
#include "net/socket_calls.h"
#include "net/ssl_context.h"
#include "support/char_class.h"
#include "support/debug_log.h"
#include "support/monotonic_clock.h"
#include "support/string_util.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace {

// The largest value one part of a dotted quad may take; the digit bounds below allow four parts of
// one to three digits each, 4 to 12 digits in all.
constexpr int dotted_quad_part_limit = 255;
constexpr int dotted_quad_min_digits = 4;
constexpr int dotted_quad_max_digits = 12;
// The deadline value that means no time limit: deadline_after gives it for a negative time-out,
// and time_left turns it back into -1 for socket.wait.
constexpr long long no_deadline = -1;

// An absolute deadline on the monotonic clock, so that several waits can share one time-out. At
// clock 10000 a time-out of 500 gives 10500, a time-out of 0 gives 10000 (the first wait then
// looks once), and -3 gives no_deadline.
long long deadline_after(int timeout_ms)
{
    return timeout_ms < 0 ? no_deadline : monotonic_ms() + timeout_ms;
}

// The time-out for the next wait: what is left until the deadline (never below 0), or -1.
int time_left(long long deadline)
{
    if (deadline == no_deadline)
        return -1;
    // At clock 10620 a deadline of 10500 leaves -120, which becomes 0: the wait looks once and the
    // caller sees a time-out. A negative value passed on would mean a wait without limit.
    long long left = deadline - monotonic_ms();
    return left > 0 ? int(left) : 0;
}

} // namespace

void report_ssl_error_text(int number)
{
    char text[tcp_ssl_error_text_size];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    report_errorf(REPORT_TRACE, "%s - err code %d.", text, number);
    ERR_clear_error();
}

tavi_tcp_socket::~tavi_tcp_socket()
{
    // Only a descriptor still open is reported. close() leaves -1 behind, so a socket closed in
    // the usual way is destroyed silently.
    if (socket.descriptor != -1) {
        report_error("Error in ~tavi_tcp_socket(), socket not closed.", REPORT_RUNTIME);
        socket.close();
    }
    // Frees whatever SSL object the latest attempt left; close() never frees it.
    SSL_free(ssl);
}

// ---- SSL switch ------------------------------------------------------------------------------

int tavi_tcp_socket::enable_ssl()
{
    // The SSL choice is read by start_handshake at the next connect, so it may change only while
    // no connection exists or is being made.
    if (state != TCP_STATE_UNCONNECTED) {
        report_error("Error in tavi_tcp_socket::enable_ssl(), socket not in unconnected state.",
                     REPORT_RUNTIME);
        return 0;
    }
    if (ssl_enabled)
        report_error("Error in tavi_server_socket_writeable::make_ssl_capable(), socket already "
                     "SSL enabled.",
                     REPORT_RUNTIME);
    ssl_enabled = 1;
    // Clearing the name leaves verified mode, so the next handshake uses ssl_context and the
    // cipher list instead of ssl_verifying_context().
    verify_name[0] = '\0';
    return 1;
}

int tavi_tcp_socket::enable_verified_ssl(const char *name)
{
    if (state != TCP_STATE_UNCONNECTED) {
        report_error("Error in tavi_tcp_socket::enable_verified_ssl(), socket not in unconnected "
                     "state.",
                     REPORT_RUNTIME);
        return 0;
    }
    return take_verify_name(name, "enable_verified_ssl");
}

int tavi_tcp_socket::take_verify_name(const char *name, const char *caller)
{
    // The length bound keeps the strcpy below within verify_name, which has room for
    // tcp_verify_name_max_length characters plus the terminator.
    if (!name || !*name || strlen(name) > size_t(tcp_verify_name_max_length)) {
        report_errorf(REPORT_MISUSE, "Error in tavi_tcp_socket::%s(), no host name to verify.",
                      caller);
        return 0;
    }
    ssl_enabled = 1;
    strcpy(verify_name, name);
    // Reading the trust store can take a while on a first call: here, not inside a connect's
    // time limit. A context that cannot be made is reported, and tried again at the handshake.
    (void)ssl_verifying_context();
    return 1;
}

int tavi_tcp_socket::disable_ssl()
{
    if (state != TCP_STATE_UNCONNECTED) {
        report_error("Error in tavi_tcp_socket::disable_ssl(), socket not in unconnected state.",
                     REPORT_RUNTIME);
        return 0;
    }
    ssl_enabled = 0;
    verify_name[0] = '\0';
    // Setting ssl back to null matters because nonblocking_read and nonblocking_write choose the
    // SSL path by testing ssl, not ssl_enabled.
    SSL_free(ssl);
    ssl = nullptr;
    return 1;
}

// ---- failures that end the connection ------------------------------------------------------

int tavi_tcp_socket::fail_write(int code)
{
    // The shared end for connect and write failures: it records the code, leaves the socket
    // unconnected with its descriptor closed, and returns -1 so that callers can return its result
    // directly.
    last_write_error = code;
    close();
    return -1;
}

int tavi_tcp_socket::fail_read(int code)
{
    // The read-side twin of fail_write; a code of 0 records an orderly end by the peer.
    last_read_error = code;
    close();
    return -1;
}

int tavi_tcp_socket::fail_setup(const char *message)
{
    report_error(message, REPORT_RUNTIME);
    // Empties OpenSSL's queue so that this set-up failure's entries are not reported later as the
    // cause of another failure.
    ERR_clear_error();
    return fail_write(NETERR_CONNECTION_RESET);
}

// ---- connecting ------------------------------------------------------------------------------

namespace {

// The address of an IPv4 one.
net_address from_ipv4(const sockaddr_in &address)
{
    // Zero-filled so the bytes of the union beyond the IPv4 part are zero. The family is forced so
    // that start_nonblocking_connect's family check accepts the address whatever the caller left
    // in sin_family.
    net_address any{};
    any.v4 = address;
    any.v4.sin_family = AF_INET;
    return any;
}

} // namespace

int tavi_tcp_socket::start_nonblocking_connect(const sockaddr_in &address, int port)
{
    return start_nonblocking_connect(from_ipv4(address), port);
}

int tavi_tcp_socket::start_nonblocking_connect(const net_address &address, int port)
{
    // Checked first, so an attempt in progress or a live connection is never closed by a new
    // start.
    if (busy())
        return -1;
    // The family is checked before anything is closed, so a bad argument leaves the socket as it
    // was.
    int family = address.any.sa_family;
    if (family != AF_INET && family != AF_INET6) {
        last_write_error = NETERR_BAD_ARGUMENT;
        return -1;
    }
    close_left_open("Error in tavi_tcp_socket::start_nonblocking_connect(), socket not closed.");
    if (!socket.create(family, SOCK_STREAM, 0)) {
        report_error("Error in tavi_tcp_socket::start_nonblocking_connect(), unable to create "
                     "new socket?",
                     REPORT_RESOURCE);
        last_write_error = NETERR_NO_DESCRIPTORS;
        return -1;
    }
    state = TCP_STATE_CONNECTING;
    peer_address = address;
    // The port replaces whatever port the given address carried.
    net_address_set_port(peer_address, port);

    // A socket left blocking would let connect() wait without any time-out.
    if (!socket.set_nonblocking()) {
        int code = net_last_error();
        // A transient code is replaced so that this failure is not recorded as one of the codes
        // that elsewhere mean "try again".
        if (net_error_is_transient(code))
            code = NETERR_UNKNOWN;
        fail_write(code);
        return code;
    }
    int result = socket.connect(&peer_address.any, net_address_length(peer_address));
    // Connected at once: the handshake starts right away. Without SSL, ssl_try_connect simply sets
    // TCP_STATE_CONNECTED and returns 1.
    if (result == 0 || result == NETERR_IS_CONNECTED) {
        last_write_error = 0;
        return ssl_try_connect(0);
    }
    // The connect is under way. Its code stays in last_write_error, and the owner continues with
    // check_connect, or blocking_connect continues with complete_connect.
    if (net_error_is_transient(result) || result == NETERR_ALREADY) {
        last_write_error = result;
        return 0;
    }
    fail_write(result);
    return result;
}

int tavi_tcp_socket::blocking_connect(const sockaddr_in &address, int port, int timeout_ms)
{
    return blocking_connect(from_ipv4(address), port, timeout_ms);
}

int tavi_tcp_socket::blocking_connect(const net_address &address, int port, int timeout_ms)
{
    // Taken before the start, so the TCP connect and the SSL handshake share one time-out.
    long long deadline = deadline_after(timeout_ms);
    int started = start_nonblocking_connect(address, port);
    if (started == 1)
        return 1;
    if (started < 0)
        return -1;
    // A start result of 0 means a TCP connect or a handshake is pending, or no SSL object could be
    // made; complete_connect takes it from whichever state is left.
    return complete_connect(deadline);
}

int tavi_tcp_socket::take_connection(tavi_tcp_socket &from, int timeout_ms)
{
    long long deadline = deadline_after(timeout_ms);
    if (busy())
        return -1;
    if (&from == this || from.state != TCP_STATE_CONNECTED || from.ssl_enabled ||
        from.socket.descriptor == -1) {
        last_write_error = NETERR_NOT_CONNECTED;
        return -1;
    }
    close_left_open("Error in tavi_tcp_socket::take_connection(), socket not closed.");
    socket.descriptor = from.socket.descriptor;
    // Resets `from`'s descriptor, so its close() or destructor cannot close the descriptor that
    // now belongs here.
    from.socket.init();
    from.state = TCP_STATE_UNCONNECTED;
    peer_address = from.peer_address;
    last_write_error = 0;
    // start_handshake takes only TCP_STATE_CONNECTING, the state a finished TCP connect would
    // leave.
    state = TCP_STATE_CONNECTING;
    return handshake_after_connect(deadline);
}

int tavi_tcp_socket::busy()
{
    if (state == TCP_STATE_CONNECTING || state == TCP_STATE_SSL_CONNECTING) {
        last_write_error = NETERR_IN_PROGRESS;
        return 1;
    }
    if (state == TCP_STATE_CONNECTED) {
        last_write_error = NETERR_IS_CONNECTED;
        return 1;
    }
    return 0;
}

void tavi_tcp_socket::close_left_open(const char *report)
{
    if (socket.descriptor == -1)
        return;
    report_error(report, REPORT_RUNTIME);
    socket.close();
}

int tavi_tcp_socket::handshake_after_connect(long long deadline)
{
    int wants_write = 0;
    int result = start_handshake(0, &wants_write);
    // A result of 1 means done and -1 means failed. State still TCP_STATE_CONNECTING with 0 means
    // no SSL object was made; there is nothing to wait for, so 0 is returned.
    if (result != 0 || state != TCP_STATE_SSL_CONNECTING)
        return result;
    return finish_handshake(deadline, wants_write);
}

int tavi_tcp_socket::complete_connect(long long deadline)
{
    if (state == TCP_STATE_CONNECTING) {
        // Waits for writability, which a non-blocking connect signals when it ends.
        int ready = wait_connect(1, deadline);
        if (ready < 0)
            return -1;
        if (!(ready & NET_READY_WRITE))
            return fail_write(NETERR_CONNECTION_RESET);
        // Writable means the connect has ended, not that it succeeded.
        int outcome = socket.connect_result();
        if (outcome != 0)
            return fail_write(outcome);
        return handshake_after_connect(deadline);
    }
    if (state == TCP_STATE_SSL_CONNECTING)
        return finish_handshake(deadline, SSL_want_write(ssl));
    return 0;
}

int tavi_tcp_socket::start_verified_ssl(const char *name, int timeout_ms)
{
    if (state != TCP_STATE_CONNECTED || ssl_enabled) {
        report_error("Error in tavi_tcp_socket::start_verified_ssl(), no plain connection.",
                     REPORT_RUNTIME);
        return -1;
    }
    long long deadline = deadline_after(timeout_ms);
    if (!take_verify_name(name, "start_verified_ssl"))
        return -1;
    // The handshake starts where a TCP connect would have handed over to it.
    state = TCP_STATE_CONNECTING;
    int wants_write = 0;
    int result = start_handshake(0, &wants_write);
    if (result != 0 || state != TCP_STATE_SSL_CONNECTING)
        return result;
    return finish_handshake(deadline, wants_write);
}

// The rest of blocking_connect's handshake, bounded by the same deadline as the TCP connect:
// waits for what the last step asked for, then takes the next step.
int tavi_tcp_socket::finish_handshake(long long deadline, int wants_write)
{
    while (true) {
        // Each pass waits in the direction the last step asked for, then takes exactly one
        // handshake step. The loop ends on 1 (done) or -1; a failed wait has already closed the
        // socket through fail_write.
        if (wait_connect(wants_write, deadline) < 0)
            return -1;
        int result = handshake(&wants_write);
        if (result != 0)
            return result;
    }
}

int tavi_tcp_socket::wait_connect(int for_write, long long deadline)
{
    int ready;
    // A signal ends the wait early; the connect itself goes on, so wait out the rest.
    do
        ready = socket.wait(for_write, time_left(deadline));
    while (ready < 0 && net_error_is_transient(ready));
    // time_left is recomputed on every pass, so waits retried after a signal still end at the
    // original deadline, and 0 means that deadline passed with nothing ready.
    if (ready == 0)
        return fail_write(NETERR_TIMEOUT);
    if (ready < 0)
        return fail_write(NETERR_UNKNOWN);
    if (ready & NET_READY_EXCEPTION)
        return fail_write(NETERR_CONNECTION_RESET);
    return ready;
}

int tavi_tcp_socket::check_connect()
{
    switch (state) {
    case TCP_STATE_CONNECTED:
        last_write_error = NETERR_IS_CONNECTED;
        return -1;
    case TCP_STATE_SSL_CONNECTING:
        return ssl_retry_connect();
    case TCP_STATE_CONNECTING:
        break;
    default:
        last_write_error = NETERR_NOT_CONNECTED;
        return -1;
    }
    // Looks once without waiting, for writability, which means the TCP connect has ended.
    int ready = socket.wait(1, 0);
    if (ready < 0) {
        last_write_error = ready;
        // A transient failure of the look itself leaves the connect pending. The code stays
        // recorded, and the next call looks again.
        if (net_error_is_transient(ready))
            return 0;
        return fail_write(ready);
    }
    if (ready == 0)
        return 0;
    if (ready & NET_READY_EXCEPTION)
        return fail_write(NETERR_CONNECTION_RESET);
    if (ready & NET_READY_WRITE) {
        // Writability says only that the connect ended; the socket's pending error gives the
        // outcome.
        int outcome = socket.connect_result();
        if (outcome != 0)
            return fail_write(outcome);
        return ssl_try_connect(0);
    }
    // The socket is ready, but not for writing: the connect has not ended yet.
    return 0;
}

int tavi_tcp_socket::get_state()
{
    // Only a pending TCP connect is advanced here; a handshake in TCP_STATE_SSL_CONNECTING moves
    // only through check_connect or ssl_retry_connect.
    if (state == TCP_STATE_CONNECTING)
        check_connect();
    return state;
}

// ---- SSL handshake ---------------------------------------------------------------------------

int tavi_tcp_socket::ssl_try_connect(int blocking) { return start_handshake(blocking, nullptr); }

int tavi_tcp_socket::start_handshake(int blocking, int *wants_write)
{
    if (!ssl_enabled) {
        state = TCP_STATE_CONNECTED;
        return 1;
    }
    if (state != TCP_STATE_CONNECTING)
        return fail_setup("Error in tavi_tcp_socket::ssl_try_connect(), socket not in connecting "
                          "state.");
    // Each attempt gets a fresh SSL object, so nothing of an earlier connection's session is
    // driven over this descriptor.
    SSL_free(ssl);
    // A verify name chooses the verifying context, which take_verify_name tried to make earlier;
    // otherwise the shared ssl_context is used.
    SSL_CTX *context = verify_name[0] ? ssl_verifying_context() : ssl_context;
    ssl = context ? SSL_new(context) : nullptr;
    if (!ssl) {
        report_error("Unable to allocate SSL struct in tavi_tcp_socket::ssl_try_connect(), did "
                     "you run tavi_ssl_startup()?",
                     REPORT_RUNTIME);
        report_ssl_error_text(0);
        // Returns 0 with state and descriptor untouched, so a later call can try again with a
        // context.
        return 0;
    }
    // Verified mode relies on the verifying context's settings; only the unverified mode sets
    // ssl_cipher_list, and a missing list fails.
    if (verify_name[0]) {
        if (!set_up_verification())
            return fail_setup("Error in tavi_tcp_socket::ssl_try_connect(), unable to set the "
                              "name to verify.");
    } else if (!ssl_cipher_list || SSL_set_cipher_list(ssl, ssl_cipher_list) != 1) {
        return fail_setup("Error in tavi_tcp_socket::ssl_try_connect(), unable to set cipher "
                          "list?");
    }
    if (socket_calls.ssl_set_fd(ssl, socket.descriptor) != 1)
        return fail_setup("Error in tavi_tcp_socket::ssl_try_connect(), set_fd failed?");
    // Set before the first step, because handshake() refuses any other state except
    // TCP_STATE_CONNECTED.
    state = TCP_STATE_SSL_CONNECTING;
    if (!blocking)
        return handshake(wants_write);
    // Both switches report their own failure; the handshake then runs in the mode it finds.
    (void)socket.set_blocking();
    // In blocking mode the handshake runs to its end without any time-out. The socket is then made
    // non-blocking again for the reads and writes that follow.
    int result = ssl_retry_connect();
    (void)socket.set_nonblocking();
    return result;
}

int tavi_tcp_socket::ssl_retry_connect() { return handshake(nullptr); }

int tavi_tcp_socket::handshake(int *wants_write)
{
    if (!ssl) {
        report_error("Error in tavi_tcp_socket::ssl_retry_connect(), NULL ssl context?",
                     REPORT_RUNTIME);
        last_write_error = NETERR_CONNECTION_RESET;
        return -1;
    }
    // An SSL object left from an earlier connection must not be driven over a descriptor
    // number that may now belong to another socket.
    if (state != TCP_STATE_SSL_CONNECTING && state != TCP_STATE_CONNECTED) {
        last_write_error = NETERR_NOT_CONNECTED;
        return -1;
    }
    // Emptied first, so the errors the reports below read come from this step only.
    ERR_clear_error();
    int result = socket_calls.ssl_connect(ssl);
    if (result > 0) {
        state = TCP_STATE_CONNECTED;
        return 1;
    }
    // SSL_connect returning 0 means the handshake was shut down by the protocol. In verified mode
    // the single cause line replaces the general warning.
    if (result == 0 && verify_name[0]) {
        report_verification_failure();
        ERR_clear_error();
        last_write_error = NETERR_CONNECTION_RESET;
        return -1;
    }
    if (result == 0) {
        report_error("Warning in tavi_tcp_socket::ssl_retry_connect(), SSL connect failed due to "
                     "protocol issue.",
                     REPORT_CONNECTION);
        ERR_clear_error();
        last_write_error = NETERR_CONNECTION_RESET;
        return -1;
    }
    // A negative result is classified by SSL_get_error. Only the two "want" answers mean the
    // handshake can go on.
    int error = socket_calls.ssl_get_error(ssl, result);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
        if (wants_write)
            *wants_write = error == SSL_ERROR_WANT_WRITE;
        return 0;
    }
    // Recorded before the branches, so every failure path below leaves the same code. The socket
    // stays open in TCP_STATE_SSL_CONNECTING for the owner.
    last_write_error = NETERR_CONNECTION_RESET;
    if (verify_name[0]) {
        report_verification_failure();
        ERR_clear_error();
        return -1;
    }
    if (error == SSL_ERROR_ZERO_RETURN) {
        report_error("Controlled ssl close in tavi_tcp_socket::ssl_retry_connect(), bailing.",
                     REPORT_CONNECTION);
        ERR_clear_error();
        return -1;
    }
    report_error("SSL connect failed in tavi_tcp_socket::ssl_retry_connect().", REPORT_CONNECTION);
    // Also empties the error queue for the next call.
    report_ssl_error_text(error);
    return -1;
}

// ---- verified mode ---------------------------------------------------------------------------

namespace {

// The causes a player or a studio can act on, each with its words; other verification failures
// are named by OpenSSL's text.
struct verify_failure_text {
    // Compared with SSL_get_verify_result's value.
    long code;
    const char *text;
};
// One text shared by the four chain failures that all come down to an issuer outside the trust
// store.
const char untrusted_issuer[] = "its certificate is issued by an authority this system does not "
                                "trust";
// Searched in order by report_verification_failure; the first row whose code matches gives the
// text.
const verify_failure_text verify_failure_texts[] = {
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, untrusted_issuer},
    {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT, untrusted_issuer},
    {X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN, untrusted_issuer},
    {X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE, untrusted_issuer},
    {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "its certificate is self-signed"},
    {X509_V_ERR_CERT_HAS_EXPIRED, "its certificate has expired"},
    {X509_V_ERR_CERT_NOT_YET_VALID, "its certificate is not valid yet"},
    {X509_V_ERR_HOSTNAME_MISMATCH, "its certificate is for another host name"},
    {X509_V_ERR_IP_ADDRESS_MISMATCH, "its certificate is for another address"},
};

bool is_ip_address(const char *name)
{
    // Sixteen bytes hold an IPv6 address and so an IPv4 one too. Only whether either parse
    // succeeds is used.
    unsigned char address[16];
    return inet_pton(AF_INET, name, address) == 1 || inet_pton(AF_INET6, name, address) == 1;
}

} // namespace

int tavi_tcp_socket::set_up_verification()
{
    if (is_ip_address(verify_name))
        return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), verify_name) == 1;
    // With this flag a wildcard must stand for a whole label: a certificate name "f*.a.b" does not
    // match "foo.a.b".
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    // Sends the name as SNI and makes it the name the certificate must carry; both calls must
    // succeed.
    return SSL_set_tlsext_host_name(ssl, verify_name) == 1 && SSL_set1_host(ssl, verify_name) == 1;
}

void tavi_tcp_socket::report_verification_failure()
{
    long code = SSL_get_verify_result(ssl);
    // Any value other than X509_V_OK means the certificate check itself failed, so the cause is
    // the certificate's.
    if (code != X509_V_OK) {
        for (const verify_failure_text &row : verify_failure_texts)
            if (row.code == code) {
                report_errorf(REPORT_CONNECTION, "TLS connection to '%s' refused: %s.", verify_name,
                              row.text);
                return;
            }
        report_errorf(REPORT_CONNECTION,
                      "TLS connection to '%s' refused: its certificate cannot be verified (%s).",
                      verify_name, X509_verify_cert_error_string(code));
        return;
    }
    // The certificate passed, or was never reached. ERR_peek_error reads the cause without
    // removing it, and the caller then clears the queue.
    unsigned long error = ERR_peek_error();
    const char *reason = error ? ERR_reason_error_string(error) : nullptr;
    report_errorf(REPORT_CONNECTION, "TLS handshake with '%s' failed: %s.", verify_name,
                  reason ? reason : "the connection ended during the handshake");
}

// ---- reading and writing ---------------------------------------------------------------------

int tavi_tcp_socket::nonblocking_read(void *buffer, int size)
{
    if (state != TCP_STATE_CONNECTED) {
        last_read_error = NETERR_NOT_CONNECTED;
        return -1;
    }
    // Checked after the state, so an unconnected socket still reports -1 whatever the buffer.
    if (!buffer || size < 1)
        return 0;
    if (ssl) {
        ERR_clear_error();
        // Zeroed so that errno after SSL_read belongs to this call. An SSL_ERROR_SYSCALL with no
        // error behind it is the peer closing without an SSL shutdown, and it is taken as an
        // orderly end.
        errno = 0;
        int result = socket_calls.ssl_read(ssl, buffer, size);
        int read_errno = errno;
        if (result > 0)
            return result;
        int error = socket_calls.ssl_get_error(ssl, result);
        // A read may need to write, for instance while the peer renegotiates; either way nothing
        // can move now.
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            return 0;
        if (error == SSL_ERROR_ZERO_RETURN ||
            (error == SSL_ERROR_SYSCALL && net_error_for_errno(read_errno) == NETERR_NONE)) {
            ERR_clear_error();
            return fail_read(0);
        }
        report_error("Unexpected ssl close in tavi_tcp_socket::nonblocking_read().", REPORT_TRACE);
        report_ssl_error_text(error);
        return fail_read(NETERR_CONNECTION_RESET);
    }
    int result = socket.read(buffer, size);
    if (result > 0)
        return result;
    // On a plain socket, 0 bytes read means the peer has ended the connection in order, so 0 is
    // recorded.
    if (result == 0)
        return fail_read(0);
    // Recorded even when transient, so the owner can see why 0 came back.
    last_read_error = result;
    if (net_error_is_transient(result))
        return 0;
    return fail_read(result);
}

int tavi_tcp_socket::blocking_read(void *buffer, int size, int timeout_ms)
{
    if (state != TCP_STATE_CONNECTED) {
        last_read_error = NETERR_NOT_CONNECTED;
        return -1;
    }
    if (!buffer || size < 1)
        return 0;
    // Bytes already there (in the socket, or decrypted inside the SSL object) come without a
    // wait: a busy transfer then costs one call per block instead of two.
    int earlier_error = last_read_error;
    int result = nonblocking_read(buffer, size);
    if (result != 0)
        return result;
    last_read_error = earlier_error;
    int ready = wait_ready(0, timeout_ms);
    // A wait result of 0 (time-out, signal, not ready) or -1 (connection closed) is returned as it
    // is.
    return ready == 1 ? nonblocking_read(buffer, size) : ready;
}

int tavi_tcp_socket::nonblocking_write(const void *data, int length)
{
    if (state != TCP_STATE_CONNECTED) {
        last_write_error = NETERR_NOT_CONNECTED;
        return -1;
    }
    if (!data || length < 1)
        return 0;
    if (ssl) {
        ERR_clear_error();
        int result = socket_calls.ssl_write(ssl, data, length);
        if (result > 0)
            return result;
        int error = socket_calls.ssl_get_error(ssl, result);
        if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
            return 0;
        ERR_clear_error();
        if (error == SSL_ERROR_ZERO_RETURN) {
            report_error("Clean SSL shutdown in tavi_tcp_socket::nonblocking_write().",
                         REPORT_TRACE);
            return fail_write(0);
        }
        report_error("Unexpected ssl close in tavi_tcp_socket::nonblocking_write().", REPORT_TRACE);
        return fail_write(NETERR_CONNECTION_RESET);
    }
    int result = socket.write(data, length);
    // A result of 0 bytes taken is passed on as "nothing can move now", not as a failure.
    if (result >= 0)
        return result;
    last_write_error = result;
    if (net_error_is_transient(result))
        return 0;
    return fail_write(result);
}

int tavi_tcp_socket::blocking_write(const void *data, int length, int timeout_ms)
{
    if (state != TCP_STATE_CONNECTED) {
        last_write_error = NETERR_NOT_CONNECTED;
        return -1;
    }
    if (!data || length < 1)
        return 0;
    // The write waits first and then writes once. With SSL a writable socket may still give 0 when
    // SSL_write needs to read.
    int ready = wait_ready(1, timeout_ms);
    return ready == 1 ? nonblocking_write(data, length) : ready;
}

int tavi_tcp_socket::wait_ready(int for_write, int timeout_ms)
{
    int ready = socket.wait(for_write, timeout_ms);
    // A signal cut the wait short: nothing happened to the connection.
    if (ready == 0 || (ready < 0 && net_error_is_transient(ready)))
        return 0;
    if (ready < 0)
        return for_write ? fail_write(NETERR_UNKNOWN) : fail_read(ready);
    if (ready & NET_READY_EXCEPTION)
        return for_write ? fail_write(NETERR_CONNECTION_RESET) : fail_read(NETERR_CONNECTION_RESET);
    // The socket is ready, but not in the asked direction, so the call reports 0.
    return (ready & (for_write ? NET_READY_WRITE : NET_READY_READ)) ? 1 : 0;
}

void tavi_tcp_socket::close()
{
    state = TCP_STATE_UNCONNECTED;
    socket.close();
}

// ---- addresses -------------------------------------------------------------------------------

namespace {

// The value of a text is_dotted_quad took, read as decimal, as is_dotted_quad judged it
// (inet_addr would take "010" as octal and give 255.255.255.255 for "08"); host order.
uint32_t dotted_quad_value(const char *text)
{
    uint32_t value = 0;
    for (const char *part = text;; part++) {
        int number = 0;
        (void)parse_int_text(part, &number);
        value = value << 8 | uint32_t(number);
        while (is_decimal_digit(*part))
            part++;
        if (*part != '.')
            return value;
    }
}

} // namespace

int tavi_tcp_socket::resolve_host_address(const char *host, sockaddr_in *address)
{
    if (!host || !address)
        return 0;
    if (is_dotted_quad(host)) {
        address->sin_family = AF_INET;
        // The value is in host order, so htonl gives the network order sin_addr expects.
        address->sin_addr.s_addr = htonl(dotted_quad_value(host));
        return 1;
    }
    // Set-up before the resolver is used, not needed for a literal address.
    net_subsystem_init();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *found = nullptr;
    // Only the first answer is taken, even when the resolver gives several IPv4 addresses.
    if (lookup_host(host, &hints, &found, name_lookup_timeout_ms) != 0 || !found)
        return 0;
    // The family and the length are checked before the cast, so sin_addr is read only from an
    // answer large enough to hold it.
    int ok = found->ai_family == AF_INET && found->ai_addr &&
             found->ai_addrlen >= socklen_t(sizeof(sockaddr_in));
    if (ok) {
        address->sin_family = AF_INET;
        address->sin_addr = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    }
    // Freed whether or not the answer was usable.
    freeaddrinfo(found);
    return ok;
}

int tavi_tcp_socket::resolve_host_addresses(const char *host, net_address *addresses, int capacity)
{
    if (!host || !addresses || capacity < 1)
        return 0;
    // Zero-filled, so a literal address comes back with port 0 and no other fields set.
    net_address literal{};
    if (is_dotted_quad(host)) {
        literal.v4.sin_family = AF_INET;
        literal.v4.sin_addr.s_addr = htonl(dotted_quad_value(host));
        addresses[0] = literal;
        return 1;
    }
    // An IPv6 literal is answered without a lookup, as a dotted quad is above.
    if (inet_pton(AF_INET6, host, &literal.v6.sin6_addr) == 1) {
        literal.v6.sin6_family = AF_INET6;
        addresses[0] = literal;
        return 1;
    }
    net_subsystem_init();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // One answer per address, not one per socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (lookup_host(host, &hints, &found, name_lookup_timeout_ms) != 0 || !found)
        return 0;
    int count = 0;
    // Stops at `capacity` even when more answers remain. Answers of any other family, or too short
    // for their family, are skipped.
    for (const addrinfo *at = found; at && count < capacity; at = at->ai_next) {
        net_address address{};
        if (at->ai_family == AF_INET && at->ai_addr &&
            at->ai_addrlen >= socklen_t(sizeof(sockaddr_in))) {
            address.v4.sin_family = AF_INET;
            address.v4.sin_addr = reinterpret_cast<const sockaddr_in *>(at->ai_addr)->sin_addr;
        } else if (at->ai_family == AF_INET6 && at->ai_addr &&
                   at->ai_addrlen >= socklen_t(sizeof(sockaddr_in6))) {
            const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(at->ai_addr);
            address.v6.sin6_family = AF_INET6;
            address.v6.sin6_addr = v6->sin6_addr;
            // The scope id is kept, since a link-local IPv6 address is not usable without it.
            address.v6.sin6_scope_id = v6->sin6_scope_id;
        } else {
            continue;
        }
        bool seen = false;
        // A linear search over those already taken, so an address that the resolver gives twice
        // fills one slot. The result keeps the resolver's order of first appearance.
        for (int i = 0; i < count && !seen; i++)
            seen = net_address_equal(addresses[i], address);
        if (!seen)
            addresses[count++] = address;
    }
    freeaddrinfo(found);
    return count;
}

int tavi_tcp_socket::is_dotted_quad(const char *text)
{
    if (!text || !*text)
        return 0;
    int value = 0;
    // Only the first part is parsed here; each later part is parsed at its dot in the loop below.
    if (!parse_int_text(text, &value) || value > dotted_quad_part_limit)
        return 0;
    int digits = 0, dots = 0;
    for (const char *c = text; *c; c++) {
        if (is_decimal_digit(*c)) {
            digits++;
        } else if (*c == '.') {
            dots++;
            if (!parse_int_text(c + 1, &value) || value > dotted_quad_part_limit)
                return 0;
        } else {
            return 0;
        }
    }
    return dots == 3 && digits >= dotted_quad_min_digits && digits <= dotted_quad_max_digits;
}

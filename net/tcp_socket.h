// The client's TCP connection over IPv4 or IPv6, optionally in SSL: non-blocking underneath, with
// non-blocking calls and blocking calls that wait at most a time-out, and a small state machine.
#pragma once

#include "net/network_socket.h"

#include <netinet/in.h>
#include <openssl/ssl.h>

// Exactly one is set in tavi_tcp_socket::state.
enum tcp_socket_state : int {
    TCP_STATE_UNCONNECTED = 1,    // no connection, descriptor closed
    TCP_STATE_CONNECTING = 2,     // TCP connect in progress
    TCP_STATE_SSL_CONNECTING = 4, // TCP connected, SSL handshake in progress
    TCP_STATE_CONNECTED = 8,      // ready for reads and writes
};

// OpenSSL's error texts are cut to this many bytes.
constexpr int tcp_ssl_error_text_size = 256;
// The longest peer name verified mode takes: a DNS name's longest text form.
constexpr int tcp_verify_name_max_length = 253;

// Reports the first error of OpenSSL's queue as "<text> - err code <number>." (category
// REPORT_TRACE), then empties the queue so that no stale error is taken for a later one.
void report_ssl_error_text(int number);

// Time-outs are in milliseconds: negative waits without limit, 0 looks once.
//
// Results: reads and writes return the bytes moved, 0 when nothing can move now, and -1 when
// the connection is over. After -1 the state is TCP_STATE_UNCONNECTED and the descriptor closed,
// except for a call made while not connected, which only records NETERR_NOT_CONNECTED and
// touches nothing. last_read_error (reads) or last_write_error (connects and writes) then says
// why: 0 when the peer ended the connection in order, otherwise the library code
// (network_socket.h).
//
// Reports: misuse and SSL set-up in REPORT_RUNTIME, socket creation in REPORT_RESOURCE,
// handshake failures in REPORT_CONNECTION, SSL read/write ends and OpenSSL's own texts in
// REPORT_TRACE. Plain socket failures are not reported: the owner reads the error fields.
class tavi_tcp_socket {
public:
    // Read freely; only the calls below change them.
    SSL *ssl = nullptr;  // the SSL object of the latest SSL attempt; close() keeps it
    int ssl_enabled = 0; // the next connection is to use SSL
    // In verified mode the name the peer must prove, else "".
    char verify_name[tcp_verify_name_max_length + 1] = "";
    tavi_network_socket socket;
    net_address peer_address{};
    int state = TCP_STATE_UNCONNECTED;
    int last_read_error = 0;
    int last_write_error = 0;

    tavi_tcp_socket() = default;
    // A descriptor still open is reported ("socket not closed", REPORT_RUNTIME) and closed; the
    // SSL object is freed.
    ~tavi_tcp_socket();
    tavi_tcp_socket(const tavi_tcp_socket &) = delete;
    tavi_tcp_socket &operator=(const tavi_tcp_socket &) = delete;

    // ---- SSL switch (only while unconnected) ----

    // 1 with SSL switched on without any check of the peer (a second call is reported, and still
    // 1); 0 after a report when the socket is not unconnected, nothing changed.
    int enable_ssl();
    // 1 with SSL switched on in verified mode: the next connections come from
    // ssl_verifying_context(), send `name` in the handshake (SNI, unless it is an IP address) and
    // take only a certificate that the trust store vouches for, that is valid now and that names
    // `name` (a DNS name, or an IP address in its text form). A check that fails ends the
    // handshake with one line naming the cause (REPORT_CONNECTION) in place of the usual
    // handshake report. 0 after a report when not unconnected, or for a null, empty or too long
    // name, nothing changed. Makes ssl_verifying_context() when it is not made yet.
    int enable_verified_ssl(const char *name);
    // 1 with SSL switched off (verified mode too) and the SSL object freed; 0 after a report
    // when not unconnected.
    int disable_ssl();

    // ---- connecting ----

    // Starts a connection to `address`, an AF_INET or AF_INET6 address whose port is replaced by
    // `port` (host order), on a new non-blocking socket of its family. 1 when connected at once
    // (SSL done too),
    // 0 while in progress (TCP or handshake; also when no SSL object could be made), negative on
    // failure: -1 with NETERR_IN_PROGRESS recorded when an attempt is under way and
    // NETERR_IS_CONNECTED when connected, both leaving the connection alone; -1 with
    // NETERR_NO_DESCRIPTORS recorded when no socket could be made; otherwise the code of the
    // failed connect (recorded too), the socket then closed and unconnected. A descriptor left
    // open from earlier is reported and closed first. -1 with NETERR_BAD_ARGUMENT recorded,
    // nothing touched, for an address of another family.
    int start_nonblocking_connect(const net_address &address, int port);
    // The same for an IPv4 address, whose family is replaced by AF_INET.
    int start_nonblocking_connect(const sockaddr_in &address, int port);
    // Connects and completes any SSL handshake within `timeout_ms` in all. 1 connected; 0 when
    // no SSL object could be made (state TCP_STATE_CONNECTING, descriptor open); -1 on failure,
    // recorded in last_write_error (the connect's own code, NETERR_REFUSED say; NETERR_TIMEOUT
    // when time ran out; -1 when the wait itself failed; NETERR_CONNECTION_RESET for urgent
    // data) with the socket closed, except after a failed handshake, which leaves
    // TCP_STATE_SSL_CONNECTING and the descriptor to the owner. A signal does not end the wait.
    int blocking_connect(const net_address &address, int port, int timeout_ms);
    int blocking_connect(const sockaddr_in &address, int port, int timeout_ms);
    // Takes over the plain TCP connection of `from` (connected, SSL off; one of several
    // attempts raced against each other, say): its descriptor and peer address move here, `from`
    // is left unconnected without a descriptor, and the SSL handshake this socket is set up for
    // completes within `timeout_ms`. Results as blocking_connect's after its TCP connect. -1,
    // nothing touched, when this socket is busy (NETERR_IN_PROGRESS, NETERR_IS_CONNECTED
    // recorded) or `from` holds no such connection (NETERR_NOT_CONNECTED recorded).
    int take_connection(tavi_tcp_socket &from, int timeout_ms);
    // Advances a pending connect without waiting: 1 connected, 0 still pending, -1 on failure
    // (the TCP connect's failures, recorded as blocking_connect's, close the socket; a
    // handshake's leave it to the owner). -1 with NETERR_IS_CONNECTED or NETERR_NOT_CONNECTED
    // recorded, nothing touched, when there is no connect to advance.
    int check_connect();
    // The state, after a check_connect() when the TCP connect is in progress.
    int get_state();

    // On a plain connection already made (a tunnel through a proxy, say): switches to SSL in
    // verified mode for `name`, as enable_verified_ssl does, and completes the handshake within
    // `timeout_ms`. As blocking_connect: 1 connected, 0 when no SSL object could be made, -1 on
    // failure (the handshake's failure reported as in verified mode), the descriptor then left
    // to the owner. -1 after a report, nothing changed, when not connected without SSL or for
    // a name enable_verified_ssl refuses.
    int start_verified_ssl(const char *name, int timeout_ms);

    // ---- SSL handshake (called by the connect calls) ----

    // After the TCP connect: without SSL sets TCP_STATE_CONNECTED and returns 1. With SSL
    // makes a fresh SSL object on the descriptor and starts the handshake (with `blocking`, in
    // blocking mode and without time-out): as ssl_retry_connect. 0 after a report when no SSL
    // object can be made, state and descriptor unchanged. -1 after a report when not in
    // TCP_STATE_CONNECTING or when the object cannot take the cipher list or the descriptor:
    // NETERR_CONNECTION_RESET recorded, the socket closed.
    int ssl_try_connect(int blocking);
    // Drives the handshake: 1 done (TCP_STATE_CONNECTED), 0 waiting for the peer, -1 failed
    // (reported, NETERR_CONNECTION_RESET recorded; the state stays TCP_STATE_SSL_CONNECTING and
    // the descriptor open). -1 with NETERR_NOT_CONNECTED recorded, nothing reported, when the
    // SSL object belongs to no live TCP connection (unconnected, or TCP still connecting).
    int ssl_retry_connect();

    // ---- reading and writing ----

    // No buffer or a size below 1 gives 0 on a connected socket.
    int nonblocking_read(void *buffer, int size);
    // As nonblocking_read, waiting for data up to the time-out; 0 also on time-out or when a
    // signal cut the wait short. Bytes already there come without waiting. Urgent data seen by
    // the wait ends the connection (NETERR_CONNECTION_RESET recorded); an urgent byte already
    // there when the call begins is passed over by that first read, as nonblocking_read does.
    int blocking_read(void *buffer, int size, int timeout_ms);
    // Possibly fewer bytes than asked. A failed write with SSL records 0 when the peer had shut
    // SSL down in order.
    int nonblocking_write(const void *data, int length);
    // As nonblocking_write, waiting up to the time-out until the socket takes data; 0 also on
    // time-out or when a signal cut the wait short. A failed wait records -1.
    int blocking_write(const void *data, int length, int timeout_ms);
    // Unconnected, descriptor closed; the SSL object stays until the next attempt.
    void close();

    // ---- addresses ----

    // Fills the family (AF_INET) and IPv4 address of `address` from `host`: a dotted quad read
    // as decimal without any lookup, else the first IPv4 answer of the system resolver within
    // name_lookup_timeout_ms (net/name_lookup.h). 1 on
    // success; 0 for an unresolvable (or null) host, `address` untouched. The port is left to
    // the connect calls.
    static int resolve_host_address(const char *host, sockaddr_in *address);
    // Fills `addresses` with up to `capacity` addresses of `host`, both families, ports 0: a
    // dotted quad (read as decimal) or an IPv6 address in text form without any lookup, else
    // the system resolver's answers within name_lookup_timeout_ms, in its order, each address
    // once. The count filled (at least 1); 0 for an unresolvable or null host, or a capacity
    // below 1, `addresses` untouched.
    static int resolve_host_addresses(const char *host, net_address *addresses, int capacity);
    // 1 for "a.b.c.d": digits and exactly three dots only, each part a decimal number of at most
    // 255, 4 to 12 digits in all (leading zeros allowed); else 0 (also for null).
    static int is_dotted_quad(const char *text);

private:
    // ssl_try_connect and ssl_retry_connect, telling a caller that waits which way to wait.
    int start_handshake(int blocking, int *wants_write);
    int handshake(int *wants_write);
    int finish_handshake(long long deadline_ms, int wants_write);
    // blocking_connect after its start: waits for the TCP connect, then does the handshake.
    int complete_connect(long long deadline_ms);
    // Once the TCP connect is made (TCP_STATE_CONNECTING): the handshake by `deadline_ms`.
    int handshake_after_connect(long long deadline_ms);
    // 1 with NETERR_IN_PROGRESS or NETERR_IS_CONNECTED recorded while a connection is being made
    // or is made; else 0.
    int busy();
    // Reports `report` and closes a descriptor still open; nothing when there is none.
    void close_left_open(const char *report);
    // The wait of blocking_connect and its handshake, through signals, until `deadline_ms`: the
    // NET_READY_* bits found; -1 after fail_write with NETERR_TIMEOUT when time ran out,
    // NETERR_UNKNOWN when the wait failed, NETERR_CONNECTION_RESET for urgent data.
    int wait_connect(int for_write, long long deadline_ms);
    // The wait of blocking_read (`for_write` 0) and blocking_write: 1 when the socket is ready
    // for the call, 0 when it is not (time-out, or a signal cut the wait short); -1 when the
    // connection is over, closed through fail_read or fail_write: NETERR_CONNECTION_RESET for
    // urgent data; for a failed wait the wait's own code (reads) or NETERR_UNKNOWN (writes).
    int wait_ready(int for_write, int timeout_ms);
    int fail_setup(const char *message);
    // Verified mode's name: 1 when taken (the trust store read); 0 after a report, nothing changed.
    int take_verify_name(const char *name, const char *caller);
    // Verified mode's settings on a new SSL object: 1, or 0 when OpenSSL refuses them.
    int set_up_verification();
    // Verified mode's report of a failed handshake: the cause, in one line.
    void report_verification_failure();
    int fail_write(int code);
    int fail_read(int code);
};

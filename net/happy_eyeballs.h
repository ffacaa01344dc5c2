// Connecting to a host of several addresses the way dual-stack clients do (Happy Eyeballs): IPv6
// first, the next address once the attempts under way have had a short while to themselves or
// have failed, the first connection made wins and the other attempts are closed.
#pragma once

#include "net/tcp_socket.h"

// The most addresses of one host that are kept and tried.
constexpr int happy_eyeballs_max_addresses = 16;
// How long the attempts under way have to themselves before the next address is tried too.
constexpr int happy_eyeballs_attempt_delay_ms = 250;

// Puts the first `count` of `addresses` in the order they are tried: an IPv6 address first,
// then the two families taking turns, each family in the order given, the rest of the longer
// family at the end. Addresses of other families go last.
void happy_eyeballs_order(net_address *addresses, int count);

// Connects `socket` to `port` (host order) at one of the first `count` of `addresses`, SSL
// handshake included (as the socket is set up for it), within `timeout_ms` in all (negative:
// without limit). Results and the state left as tavi_tcp_socket::blocking_connect.
//
// One address, addresses of one family that is not IPv6, or a socket that is not unconnected:
// blocking_connect to the first address, nothing else. Otherwise the addresses (at most
// happy_eyeballs_max_addresses) are tried in happy_eyeballs_order: each attempt a plain TCP
// connect on a socket of its own, the next started `attempt_delay_ms` after the one before or at
// once when every attempt under way has failed. The first to connect is handed to `socket`
// (tavi_tcp_socket::take_connection, with the time left) and the others are closed at once; a
// winner that was not the first address tried is logged with the time it took (REPORT_TRACE).
// When none connects, every attempt is closed, each failure is logged (REPORT_TRACE), and
// socket.last_write_error holds NETERR_TIMEOUT when time ran out, else the code of the attempt
// that failed last, the socket unconnected.
int happy_eyeballs_connect(tavi_tcp_socket &socket, const net_address *addresses, int count,
                           int port, int timeout_ms,
                           int attempt_delay_ms = happy_eyeballs_attempt_delay_ms);

// Racing connection attempts to a host's addresses, IPv6 first.
#include "net/happy_eyeballs.h"

#include "net/socket_calls.h"
#include "support/debug_log.h"
#include "support/monotonic_clock.h"

#include <algorithm>
#include <poll.h>

namespace {

constexpr long long no_deadline = -1;

// The attempts of one race. Every socket is closed by the time the race returns.
struct race {
    net_address order[happy_eyeballs_max_addresses];
    tavi_tcp_socket attempts[happy_eyeballs_max_addresses];
    int errors[happy_eyeballs_max_addresses] = {};
    int count = 0;
    int started = 0;
    int pending = 0;
    int last_error = NETERR_TIMEOUT;

    ~race()
    {
        for (tavi_tcp_socket &attempt : attempts)
            attempt.close();
    }

    void failed(int index)
    {
        errors[index] = attempts[index].last_write_error;
        last_error = errors[index];
        attempts[index].close();
    }

    // Starts the next address: 1 when it connected at once, else 0 (pending or failed).
    int start_next(int port)
    {
        int index = started++;
        int result = attempts[index].start_nonblocking_connect(order[index], port);
        if (result == 1)
            return 1;
        if (result == 0)
            pending++;
        else
            failed(index);
        return 0;
    }

    // Waits up to `wait_ms` for the pending attempts: the index of one that connected, or -1.
    int wait(int wait_ms)
    {
        pollfd descriptors[happy_eyeballs_max_addresses];
        int index_of[happy_eyeballs_max_addresses];
        int watched = 0;
        for (int i = 0; i < started; i++) {
            if (attempts[i].state != TCP_STATE_CONNECTING)
                continue;
            descriptors[watched] = {attempts[i].socket.descriptor, POLLOUT, 0};
            index_of[watched++] = i;
        }
        // A signal or a failed wait: the caller looks again with the time then left.
        if (socket_calls.poll(descriptors, nfds_t(watched), wait_ms) <= 0)
            return -1;
        for (int w = 0; w < watched; w++) {
            if (!descriptors[w].revents)
                continue;
            int i = index_of[w];
            int result = attempts[i].check_connect();
            if (result == 1)
                return i;
            if (result < 0) {
                pending--;
                failed(i);
            }
        }
        return -1;
    }

    void report_failures(int port) const
    {
        for (int i = 0; i < started; i++) {
            char text[net_address_text_size];
            net_address_text(order[i], text, sizeof text);
            int code = errors[i] ? errors[i] : NETERR_TIMEOUT;
            report_errorf(REPORT_TRACE, "No connection to %s port %d: %s.", text, port,
                          net_error_text(code));
        }
    }
};

int family_count(const net_address *addresses, int count, int family)
{
    int found = 0;
    for (int i = 0; i < count; i++)
        found += addresses[i].any.sa_family == family;
    return found;
}

} // namespace

void happy_eyeballs_order(net_address *addresses, int count)
{
    count = std::clamp(count, 0, happy_eyeballs_max_addresses);
    net_address v6[happy_eyeballs_max_addresses], v4[happy_eyeballs_max_addresses],
        other[happy_eyeballs_max_addresses];
    int v6_count = 0, v4_count = 0, other_count = 0;
    for (int i = 0; i < count; i++) {
        if (addresses[i].any.sa_family == AF_INET6)
            v6[v6_count++] = addresses[i];
        else if (addresses[i].any.sa_family == AF_INET)
            v4[v4_count++] = addresses[i];
        else
            other[other_count++] = addresses[i];
    }
    int at = 0;
    for (int i = 0; i < std::max(v6_count, v4_count); i++) {
        if (i < v6_count)
            addresses[at++] = v6[i];
        if (i < v4_count)
            addresses[at++] = v4[i];
    }
    for (int i = 0; i < other_count; i++)
        addresses[at++] = other[i];
}

int happy_eyeballs_connect(tavi_tcp_socket &socket, const net_address *addresses, int count,
                           int port, int timeout_ms, int attempt_delay_ms)
{
    if (!addresses || count < 1) {
        socket.last_write_error = NETERR_BAD_ARGUMENT;
        return -1;
    }
    count = std::min(count, happy_eyeballs_max_addresses);
    if (count == 1 || family_count(addresses, count, AF_INET6) == 0 ||
        socket.state != TCP_STATE_UNCONNECTED)
        return socket.blocking_connect(addresses[0], port, timeout_ms);

    long long start = monotonic_ms();
    long long deadline = timeout_ms < 0 ? no_deadline : start + timeout_ms;
    race r;
    r.count = count;
    std::copy(addresses, addresses + count, r.order);
    happy_eyeballs_order(r.order, count);
    long long next_start = start;
    int winner = -1;
    while (winner < 0) {
        long long now = monotonic_ms();
        if (deadline != no_deadline && now >= deadline) {
            r.last_error = NETERR_TIMEOUT;
            break;
        }
        if (r.started < r.count && (r.pending == 0 || now >= next_start)) {
            int pending_before = r.pending;
            if (r.start_next(port))
                winner = r.started - 1;
            // An attempt that failed at once lets the next address start at once too.
            next_start = r.pending > pending_before ? now + attempt_delay_ms : now;
            continue;
        }
        if (r.pending == 0)
            break;
        long long until = deadline;
        if (r.started < r.count && (until == no_deadline || next_start < until))
            until = next_start;
        int wait_ms = until == no_deadline ? -1 : int(std::max(0LL, until - now));
        int pending_before = r.pending;
        winner = r.wait(wait_ms);
        // An attempt that failed lets the next address start at once.
        if (r.pending < pending_before)
            next_start = monotonic_ms();
    }
    if (winner < 0) {
        r.report_failures(port);
        socket.last_write_error = r.last_error;
        return -1;
    }
    int elapsed = int(monotonic_ms() - start);
    for (int i = 0; i < r.started; i++)
        if (i != winner)
            r.attempts[i].close();
    if (winner > 0) {
        char won[net_address_text_size], first[net_address_text_size];
        net_address_text(r.order[winner], won, sizeof won);
        net_address_text(r.order[0], first, sizeof first);
        report_errorf(REPORT_TRACE,
                      "Connected to %s port %d after %d ms (attempt %d; %s was "
                      "tried first).",
                      won, port, elapsed, winner + 1, first);
    }
    int left = deadline == no_deadline ? -1 : int(std::max(0LL, deadline - monotonic_ms()));
    return socket.take_connection(r.attempts[winner], left);
}

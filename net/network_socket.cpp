// Socket descriptor calls, the error code table and waiting.
#include "net/network_socket.h"

#include "net/socket_calls.h"
#include "support/debug_log.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

// Each row of the error table may list at most this many errno values; errnos_of stops the build
// when a row lists more.
constexpr int errnos_per_code = 4;

struct errno_list {
    int values[errnos_per_code];
    int count;
};

// Turns the parenthesised list of a TAVI_NET_ERRORS row into an errno_list: (EPIPE, ESHUTDOWN)
// gives values {EPIPE, ESHUTDOWN, 0, 0} with count 2, and () gives count 0, so the zero fill is
// never read as errno 0.
template <class... Errnos> constexpr errno_list errnos_of(Errnos... values)
{
    static_assert(sizeof...(values) <= errnos_per_code, "too many errno values for one code");
    return {{int(values)...}, int(sizeof...(values))};
}

// One row of TAVI_NET_ERRORS as data; the lookup arrays below are derived from these rows at
// compile time.
struct error_row {
    int code;
    const char *text;
    int transient;
    errno_list errnos;
};

// Expanded from the same X-macro list as the enum in the header, so codes, texts, transient flags
// and errno mappings come from one place.
constexpr error_row error_rows[] = {
#define TAVI_NET_ERROR_ROW(constant, code, text, transient, errnos) \
    {code, text, transient, errnos_of errnos},
    TAVI_NET_ERRORS(TAVI_NET_ERROR_ROW)
#undef TAVI_NET_ERROR_ROW
};

constexpr const char unknown_text[] = "unknown error";
// Rows from net_error_lowest_code to NETERR_NONE; the text table is indexed by code + 44.
constexpr int text_rows = NETERR_NONE - net_error_lowest_code + 1;

// Lookup arrays built from error_rows: errno to code, and code to text and transient flag at index
// code - net_error_lowest_code. The two flags record table mistakes for the static_asserts below.
struct derived_tables {
    int code_of_errno[net_error_errno_limit];
    const char *text_of_code[text_rows];
    int transient_of_code[text_rows];
    int errno_listed_twice;
    int code_out_of_range;
};

// Every errno starts as NETERR_UNKNOWN and every code slot as unknown_text with transient 0, so
// gaps in the codes (-3 to -9, for instance) need no rows.
constexpr derived_tables derive_tables()
{
    derived_tables t{};
    for (int &code : t.code_of_errno)
        code = NETERR_UNKNOWN;
    for (const char *&text : t.text_of_code)
        text = unknown_text;
    int listed[net_error_errno_limit] = {};
    for (const error_row &row : error_rows) {
        for (int i = 0; i < row.errnos.count; i++) {
            int e = row.errnos.values[i];
            // An errno seen before, or outside 0..115, marks the table bad rather than overwriting
            // the first mapping, so each errno belongs to exactly one code.
            if (e < 0 || e >= net_error_errno_limit || listed[e]) {
                t.errno_listed_twice = 1;
                continue;
            }
            listed[e] = 1;
            t.code_of_errno[e] = row.code;
        }
        // NETERR_UNKNOWN must be skipped: text_rows is -2 - (-44) + 1 = 43, and code -1 would land
        // at index 43, just past the end, tripping the static_assert; row_index sends -1 to
        // unknown_text anyway.
        if (row.code == NETERR_UNKNOWN)
            continue;
        // NETERR_REFUSED (-40) lands at index 4, NETERR_NONE (-2) at index 42.
        int index = row.code - net_error_lowest_code;
        if (index < 0 || index >= text_rows) {
            t.code_out_of_range = 1;
            continue;
        }
        t.text_of_code[index] = row.text;
        t.transient_of_code[index] = row.transient;
    }
    return t;
}

// Built by the compiler, so a bad row is a build error and not a wrong mapping at run time.
constexpr derived_tables tables = derive_tables();
static_assert(!tables.errno_listed_twice, "an errno value is mapped twice or out of range");
static_assert(!tables.code_out_of_range, "an error code lies outside the text table");

// Range first: code + 44 would overflow near INT_MAX.
int row_index(int code)
{
    // Anything above NETERR_NONE, including -1, 0 and positive byte counts, gets -1 here, so
    // callers fall back to unknown_text and to not transient.
    if (code < net_error_lowest_code || code > NETERR_NONE)
        return -1;
    return code - net_error_lowest_code;
}

// Changes O_NONBLOCK alone. The report must not change errno: the caller maps it afterwards.
int change_blocking(int descriptor, int nonblocking, const char *failure)
{
    // The current flags are read first so that F_SETFL writes back every other status flag
    // unchanged.
    int flags = socket_calls.fcntl(descriptor, F_GETFL, 0);
    // Without the current flags there is nothing sound to write back.
    if (flags >= 0) {
        flags = nonblocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
        if (socket_calls.fcntl(descriptor, F_SETFL, flags) != -1)
            return 1;
    }
    int saved = errno;
    report_error(failure, REPORT_RUNTIME);
    errno = saved;
    return 0;
}

} // namespace

// ---- error codes ---------------------------------------------------------------------------

int net_error_for_errno(int errno_value)
{
    // Values outside 0..115 would index past code_of_errno; they read as NETERR_UNKNOWN.
    if (errno_value < 0 || errno_value >= net_error_errno_limit)
        return NETERR_UNKNOWN;
    return tables.code_of_errno[errno_value];
}

int net_last_error() { return net_error_for_errno(errno); }

int net_error_is_transient(int code)
{
    int index = row_index(code);
    // NETERR_WOULD_BLOCK (-30) gives index 14 with transient 1; a gap code such as -5 finds the
    // default 0.
    return index >= 0 ? tables.transient_of_code[index] : 0;
}

const char *net_error_text(int code)
{
    int index = row_index(code);
    return index >= 0 ? tables.text_of_code[index] : unknown_text;
}

void net_subsystem_init() {}

int net_select(int descriptor_count, fd_set *read_set, fd_set *write_set, fd_set *exception_set,
               timeval *timeout)
{
    // select's -1 becomes a negative library code; a ready count is never negative, so it passes
    // through unchanged.
    int ready = ::select(descriptor_count, read_set, write_set, exception_set, timeout);
    return ready < 0 ? net_last_error() : ready;
}

// ---- the socket ----------------------------------------------------------------------------

int tavi_network_socket::create(int family, int type, int protocol)
{
    descriptor = socket_calls.socket(family, type, protocol);
    // Any negative result is stored as -1, the value close() and shutdown() test for.
    if (descriptor < 0) {
        descriptor = -1;
        return 0;
    }
    return 1;
}

int tavi_network_socket::connect(const sockaddr *address, socklen_t length)
{
    // On a non-blocking socket EINPROGRESS comes back as NETERR_IN_PROGRESS; wait(1, ...) then
    // connect_result() give the outcome.
    return socket_calls.connect(descriptor, address, length) < 0 ? net_last_error() : 0;
}

int tavi_network_socket::read(void *buffer, int count)
{
    // A negative count would reach the system as an enormous size.
    if (count < 0)
        return NETERR_BAD_ARGUMENT;
    int result = int(socket_calls.read(descriptor, buffer, size_t(count)));
    return result < 0 ? net_last_error() : result;
}

int tavi_network_socket::write(const void *data, int count)
{
    if (count < 0)
        return NETERR_BAD_ARGUMENT;
    int result = int(socket_calls.write(descriptor, data, size_t(count)));
    return result < 0 ? net_last_error() : result;
}

int tavi_network_socket::connect_result()
{
    // SO_ERROR both reads and clears the pending error; a refused connect shows ECONNREFUSED here,
    // which maps to NETERR_REFUSED.
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ERROR, &pending, &length) != 0)
        return net_last_error();
    if (pending != 0)
        return net_error_for_errno(pending);
    // A socket whose connect never started is writable too; only a peer makes it connected.
    sockaddr_storage peer;
    socklen_t peer_length = sizeof peer;
    // A socket with no peer fails here with ENOTCONN, which maps to NETERR_NOT_CONNECTED.
    if (getpeername(descriptor, reinterpret_cast<sockaddr *>(&peer), &peer_length) != 0)
        return net_last_error();
    return 0;
}

void tavi_network_socket::close()
{
    if (descriptor == -1)
        return;
    ::close(descriptor);
    // With -1 stored, a second close() does nothing, so a descriptor number the system hands out
    // again is not closed by this object.
    descriptor = -1;
}

void tavi_network_socket::shutdown()
{
    // The descriptor stays open after a shutdown; close() is still needed to release it.
    if (descriptor != -1)
        ::shutdown(descriptor, SHUT_RDWR);
}

int tavi_network_socket::set_blocking()
{
    return change_blocking(descriptor, 0,
                           "Error in tavi_network_socket::set_blocking(), setting blocking mode "
                           "failed.");
}

int tavi_network_socket::set_nonblocking()
{
    return change_blocking(descriptor, 1,
                           "Error in tavi_network_socket::set_nonblocking(), setting nonblocking "
                           "mode failed.");
}

int tavi_network_socket::wait(int for_write, int timeout_ms)
{
    // The conditions select() reports for a read or write set and an exception set. A hang-up
    // alone also counts as writable: poll() returns on it, and the write that follows tells.
    constexpr short readable = POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR;
    constexpr short writable = POLLOUT | POLLWRNORM | POLLWRBAND | POLLERR | POLLHUP;
    // Only the asked direction plus POLLPRI is requested; poll() reports POLLHUP, POLLERR and
    // POLLNVAL without being asked.
    pollfd entry = {descriptor, short((for_write ? POLLOUT : POLLIN) | POLLPRI), 0};
    // Any negative timeout becomes -1, poll's wait without limit; -5 waits for ever just as -1
    // does.
    int ready = socket_calls.poll(&entry, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (ready < 0)
        return net_last_error();
    if (ready == 0)
        return 0;
    // POLLNVAL means the descriptor is not open; it is checked before the ready bits so it is
    // never returned as readiness.
    if (entry.revents & POLLNVAL)
        return NETERR_BAD_ARGUMENT;
    int found = 0;
    // A peer that closed gives POLLIN or POLLHUP on a read wait, so NET_READY_READ is set and the
    // next read returns 0.
    if (entry.revents & (for_write ? writable : readable))
        found |= for_write ? NET_READY_WRITE : NET_READY_READ;
    if (entry.revents & POLLPRI)
        found |= NET_READY_EXCEPTION;
    return found;
}

int tavi_network_socket::set_reuse_address()
{
    int on = 1;
    return setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0;
}

int tavi_network_socket::bind(const sockaddr *address, socklen_t length)
{
    return ::bind(descriptor, address, length) == 0;
}

int tavi_network_socket::listen() { return ::listen(descriptor, listen_backlog) == 0; }

int tavi_network_socket::accept(tavi_network_socket &destination, sockaddr *address,
                                socklen_t *length)
{
    // Success returns 1 rather than 0 as connect() does; every mapped code is negative, so the
    // sign tells the two apart.
    int accepted = ::accept(descriptor, address, length);
    if (accepted < 0)
        return net_last_error();
    destination.descriptor = accepted;
    return 1;
}

// ---- addresses -------------------------------------------------------------------------------

socklen_t net_address_length(const net_address &address)
{
    // sa_family sits at the start of every member of the union, so reading it through `any` tells
    // which member is in use.
    switch (address.any.sa_family) {
    case AF_INET:
        return sizeof address.v4;
    case AF_INET6:
        return sizeof address.v6;
    default:
        return 0;
    }
}

int net_address_port(const net_address &address)
{
    switch (address.any.sa_family) {
    case AF_INET:
        return ntohs(address.v4.sin_port);
    case AF_INET6:
        return ntohs(address.v6.sin6_port);
    default:
        return 0;
    }
}

void net_address_set_port(net_address &address, int port)
{
    // The uint16_t cast keeps the low 16 bits: 65536 becomes port 0.
    if (address.any.sa_family == AF_INET)
        address.v4.sin_port = htons(uint16_t(port));
    else if (address.any.sa_family == AF_INET6)
        address.v6.sin6_port = htons(uint16_t(port));
}

int net_address_equal(const net_address &a, const net_address &b)
{
    // Addresses of different families never compare equal, even an IPv4 address and its
    // IPv4-mapped IPv6 form.
    if (a.any.sa_family != b.any.sa_family)
        return 0;
    if (a.any.sa_family == AF_INET)
        return a.v4.sin_port == b.v4.sin_port && a.v4.sin_addr.s_addr == b.v4.sin_addr.s_addr;
    if (a.any.sa_family == AF_INET6)
        return a.v6.sin6_port == b.v6.sin6_port && a.v6.sin6_scope_id == b.v6.sin6_scope_id &&
               memcmp(&a.v6.sin6_addr, &b.v6.sin6_addr, sizeof a.v6.sin6_addr) == 0;
    return 0;
}

void net_address_text(const net_address &address, char *text, size_t size)
{
    const void *bytes = address.any.sa_family == AF_INET ? &address.v4.sin_addr
                        : address.any.sa_family == AF_INET6
                            ? static_cast<const void *>(&address.v6.sin6_addr)
                            : nullptr;
    // With size 0 not even a terminator fits, so the buffer is left untouched.
    if (size == 0)
        return;
    if (!bytes || !inet_ntop(address.any.sa_family, bytes, text, socklen_t(size)))
        snprintf(text, size, "%s", size >= 2 ? "?" : "");
}

// One POSIX socket descriptor behind thin calls that turn every system failure into a library
// error code, the table of those codes with their texts, waiting on descriptors, and socket
// addresses of both families.
#pragma once

#include <cerrno>
#include <cstddef>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/time.h>

// ---- library error codes -------------------------------------------------------------------

// The one table of codes: X(constant, code, text, transient, (errno values mapped to it)).
// A transient code means nothing has happened yet and the call may be repeated. Codes missing
// here (-3..-9, -17..-19, -27..-29, -33..-39) read as "unknown error"; errno values missing here
// map to NETERR_UNKNOWN.
#define TAVI_NET_ERRORS(X)                                                                     \
    X(NETERR_UNKNOWN, -1, "unknown error", 0, ())                                              \
    X(NETERR_NONE, -2, "no error", 1, (0))                                                     \
    X(NETERR_UNINITIALIZED, -10, "network socket subsystem uninitialized", 0, ())              \
    X(NETERR_BAD_ARGUMENT, -11, "bad function argument", 0, (EBADF, EINVAL, EBADFD, ENOTSOCK)) \
    X(NETERR_FAULT, -12, "address/segmentation fault", 0, (EFAULT))                            \
    X(NETERR_NO_DESCRIPTORS, -13, "out of file descriptors", 0, (ENFILE, EMFILE))              \
    X(NETERR_NO_MEMORY, -14, "oom or buffer space", 0, (ENOMEM, ENOBUFS))                      \
    X(NETERR_TOO_BIG, -15, "data too big for operation", 0, (EMSGSIZE))                        \
    X(NETERR_ADDRESS_IN_USE, -16, "address in use", 0, (EADDRINUSE))                           \
    X(NETERR_BROKEN_PIPE, -20, "broken network pipe", 0, (EPIPE, ESHUTDOWN))                   \
    X(NETERR_CONNECTION_RESET, -21, "connection aborted/reset", 0, (ECONNABORTED, ECONNRESET)) \
    X(NETERR_HOST_DOWN, -22, "remote host down", 0, (EHOSTDOWN))                               \
    X(NETERR_HOST_UNREACHABLE, -23, "remote host unreachable", 0, (EHOSTUNREACH))              \
    X(NETERR_NETWORK_DOWN, -24, "network down", 0, (ENETDOWN))                                 \
    X(NETERR_NETWORK_UNREACHABLE, -25, "network unreachable", 0, (ENETUNREACH))                \
    X(NETERR_NETWORK_RESET, -26, "network was reset", 0, (ENETRESET))                          \
    X(NETERR_WOULD_BLOCK, -30, "would block", 1, (EAGAIN, ERESTART))                           \
    X(NETERR_IN_PROGRESS, -31, "in progress", 1, (EINPROGRESS))                                \
    X(NETERR_INTERRUPTED, -32, "interrupted", 1, (EINTR))                                      \
    X(NETERR_REFUSED, -40, "connection refused", 0, (ECONNREFUSED))                            \
    X(NETERR_TIMEOUT, -41, "timeout", 0, (ETIMEDOUT))                                          \
    X(NETERR_ALREADY, -42, "already done", 0, (EALREADY))                                      \
    X(NETERR_IS_CONNECTED, -43, "already is connected", 0, (EISCONN))                          \
    X(NETERR_NOT_CONNECTED, -44, "is not connected", 0, (ENOTCONN))

enum net_error_code : int {
#define TAVI_NET_ERROR_ENUM(constant, code, text, transient, errnos) constant = code,
    TAVI_NET_ERRORS(TAVI_NET_ERROR_ENUM)
#undef TAVI_NET_ERROR_ENUM
};

// The lowest code with a row of its own, and the errno values the table covers (0..115).
constexpr int net_error_lowest_code = -44;
constexpr int net_error_errno_limit = 116;

// The code for `errno_value`: its row's code for 0..115, NETERR_UNKNOWN for anything else.
int net_error_for_errno(int errno_value);
// The code for the calling thread's current errno.
int net_last_error();
// 1 for NETERR_INTERRUPTED, NETERR_IN_PROGRESS, NETERR_WOULD_BLOCK and NETERR_NONE; else 0.
int net_error_is_transient(int code);
// The code's text; "unknown error" for codes without a row, 0 and positive values included.
const char *net_error_text(int code);
// Nothing to set up on this platform; kept for the callers that ask before a name lookup.
void net_subsystem_init();

// select() over the caller's sets (each set and the time-out may be null). The number of ready
// descriptors, 0 on time-out, or the mapped code. The sets can hold descriptors below
// FD_SETSIZE only; tavi_network_socket::wait has no such limit.
int net_select(int descriptor_count, fd_set *read_set, fd_set *write_set, fd_set *exception_set,
               timeval *timeout);

// ---- addresses -----------------------------------------------------------------------------

// An IPv4 or an IPv6 socket address: `any.sa_family` (AF_INET or AF_INET6) tells which member
// holds it.
union net_address {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
};

// Room for any address in its text form, terminator included.
constexpr int net_address_text_size = INET6_ADDRSTRLEN;

// The length connect() takes for `address`: its family's structure, 0 for any other family.
socklen_t net_address_length(const net_address &address);
// The port, host order; 0 for other families.
int net_address_port(const net_address &address);
// Sets the port (host order) of an AF_INET or AF_INET6 address; nothing for other families.
void net_address_set_port(net_address &address, int port);
// 1 when both are of the same family with the same address and port; else 0.
int net_address_equal(const net_address &a, const net_address &b);
// The address without its port in text form ("127.0.0.1", "::1") into `text` (`size` bytes,
// net_address_text_size is always enough); "?" for another family or a `size` too small.
void net_address_text(const net_address &address, char *text, size_t size);

// ---- the socket ----------------------------------------------------------------------------

// What tavi_network_socket::wait found, as bits of its positive result.
enum net_ready : int {
    NET_READY_READ = 1,      // readable, or at end of stream, or in error
    NET_READY_WRITE = 2,     // writable, or in error
    NET_READY_EXCEPTION = 4, // urgent (out-of-band) data
};

// Apart from set_blocking and set_nonblocking, no call reports: each returns its result or the
// mapped code and leaves reporting to the owner. Nothing is closed behind the owner's back.
class tavi_network_socket {
public:
    int descriptor = -1; // -1 when no socket is open

    // Forgets any descriptor (sets -1) without closing it.
    void init() { descriptor = -1; }
    // socket(); stores the new descriptor, or -1. 1 on success, 0 on failure.
    [[nodiscard]] int create(int family, int type, int protocol);
    // connect(): 0, or the mapped code (NETERR_IN_PROGRESS for a non-blocking start).
    int connect(const sockaddr *address, socklen_t length);
    // read(): bytes read, 0 at end of stream, or the mapped code. A negative count is refused
    // with NETERR_BAD_ARGUMENT before any call.
    int read(void *buffer, int count);
    // write(): bytes written or the mapped code; a negative count as for read().
    int write(const void *data, int count);
    // The outcome of a non-blocking connect once the descriptor is writable: 0 when connected
    // to a peer, else the mapped code of the socket's pending error (NETERR_REFUSED, say; the
    // call clears it), or NETERR_NOT_CONNECTED when no connect ever started.
    int connect_result();
    // Closes an open descriptor and sets -1; nothing when already -1.
    void close();
    // Shuts both directions of an open descriptor; nothing when -1.
    void shutdown();

    // Clear / set O_NONBLOCK, keeping the other status flags. 1 on success; 0 after a report
    // (category REPORT_RUNTIME), the descriptor then in its old mode and errno still that of
    // the failed fcntl().
    [[nodiscard]] int set_blocking();
    [[nodiscard]] int set_nonblocking();

    // Waits up to `timeout_ms` (negative: without limit) until the descriptor is readable
    // (`for_write` 0) or writable (`for_write` 1), or has urgent data. The NET_READY_* bits of
    // what is ready (only the asked direction and NET_READY_EXCEPTION), 0 on time-out, or the
    // mapped code of a failed wait (NETERR_INTERRUPTED when a signal came first,
    // NETERR_BAD_ARGUMENT for a descriptor that is not open). Any descriptor number works.
    int wait(int for_write, int timeout_ms);

    // ---- server side: 1 on success, 0 on failure (accept: the mapped code) ----
    [[nodiscard]] int set_reuse_address();
    [[nodiscard]] int bind(const sockaddr *address, socklen_t length);
    // Listens with a backlog of listen_backlog.
    [[nodiscard]] int listen();
    // Stores the accepted descriptor in `destination` (which should hold none) and returns 1;
    // on failure returns the mapped code and leaves `destination` alone.
    int accept(tavi_network_socket &destination, sockaddr *address, socklen_t *length);

    static constexpr int listen_backlog = 3;
};

// The system and OpenSSL calls the sockets make, gathered in one table so that a test can put a
// wrapper in front of any of them (to fail the Nth call with a chosen errno, say).
#pragma once

#include <netdb.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

struct socket_call_table {
    int (*socket)(int family, int type, int protocol);
    int (*connect)(int descriptor, const sockaddr *address, socklen_t length);
    ssize_t (*read)(int descriptor, void *buffer, size_t count);
    ssize_t (*write)(int descriptor, const void *data, size_t count);
    int (*poll)(pollfd *descriptors, nfds_t count, int timeout_ms);
    // Only F_GETFL and F_SETFL are asked for.
    int (*fcntl)(int descriptor, int command, int argument);
    int (*getaddrinfo)(const char *host, const char *service, const addrinfo *hints,
                       addrinfo **result);
    int (*ssl_set_fd)(SSL *ssl, int descriptor);
    int (*ssl_connect)(SSL *ssl);
    int (*ssl_read)(SSL *ssl, void *buffer, int count);
    int (*ssl_write)(SSL *ssl, const void *data, int count);
    int (*ssl_get_error)(const SSL *ssl, int result);
};

// The real calls.
extern const socket_call_table system_socket_calls;
// The calls in use; system_socket_calls unless a test has changed them. Not locked: change it
// only while no other thread uses a socket.
extern socket_call_table socket_calls;

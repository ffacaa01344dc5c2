// The table of system and OpenSSL calls the sockets make.
#include "net/socket_calls.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// fcntl() takes its argument through varargs, which a function pointer cannot name.
int system_fcntl(int descriptor, int command, int argument)
{
    return ::fcntl(descriptor, command, argument);
}

} // namespace

// Constant-initialised, so that no start-up order can see an empty table.
constexpr socket_call_table system_socket_calls = {
    ::socket,      ::connect,    ::read,        ::write,    ::poll,      system_fcntl,
    ::getaddrinfo, ::SSL_set_fd, ::SSL_connect, ::SSL_read, ::SSL_write, ::SSL_get_error,
};

socket_call_table socket_calls = system_socket_calls;

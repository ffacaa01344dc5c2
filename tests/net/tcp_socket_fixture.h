// What the TCP socket's two test programs (plain and SSL) share: the fixture, and reads, writes
// and connects driven to their end within a bound.
#pragma once

#include "net/tcp_socket.h"
#include "support/debug_log.h"
#include "tests/common/test_util.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>

namespace tcp_socket_test {

// Writing to a reset peer must give EPIPE, not kill the test program.
inline const bool sigpipe_ignored = signal(SIGPIPE, SIG_IGN) != SIG_ERR;

using test_util::now_seconds;

inline bool is_open(int fd) { return fd >= 0 && fcntl(fd, F_GETFD) != -1; }

inline sockaddr_in ipv4(const char *dotted, int port = 0)
{
    sockaddr_in at{};
    at.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &at.sin_addr);
    at.sin_port = htons(uint16_t(port));
    return at;
}

// Reads with blocking_read until `wanted` bytes came, the connection ended or `seconds` passed.
inline std::string read_bytes(tavi_tcp_socket &s, size_t wanted, double seconds = 10)
{
    std::string got;
    double until = now_seconds() + seconds;
    char buffer[65536];
    while (got.size() < wanted && now_seconds() < until) {
        int n = s.blocking_read(buffer, int(std::min(sizeof buffer, wanted - got.size())), 100);
        if (n < 0)
            break;
        got.append(buffer, size_t(n));
    }
    return got;
}

// Writes all of `data` with blocking_write; false when the connection ended or time ran out.
inline bool write_all(tavi_tcp_socket &s, const std::string &data, double seconds = 10)
{
    size_t done = 0;
    double until = now_seconds() + seconds;
    while (done < data.size() && now_seconds() < until) {
        int n = s.blocking_write(data.data() + done, int(data.size() - done), 100);
        if (n < 0)
            return false;
        done += size_t(n);
    }
    return done == data.size();
}

// Bytes that tell where they are: a short run would show a lost or repeated piece.
inline std::string pattern(size_t length)
{
    std::string text(length, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < length; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        text[i] = char(x);
    }
    return text;
}

// Drives a started connect with check_connect (bounded): its last result.
inline int drive_connect(tavi_tcp_socket &s, double seconds = 10)
{
    double until = now_seconds() + seconds;
    int result = 0;
    while (now_seconds() < until) {
        result = s.check_connect();
        if (result != 0)
            return result;
        (void)s.socket.wait(s.state == TCP_STATE_CONNECTING, 50);
    }
    return result;
}

class TcpSocket : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sigpipe_ignored);
        report_error_set_mask(0);
    }
    void TearDown() override { report_error_set_mask(0); }
};

} // namespace tcp_socket_test

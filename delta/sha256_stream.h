// An incremental SHA-256 for the delta code, over OpenSSL's EVP interface. (The network layer
// has its own; this layer may not include it.)
#pragma once

#include <cstddef>

class delta_sha256 {
public:
    delta_sha256();
    ~delta_sha256();
    delta_sha256(const delta_sha256 &) = delete;
    delta_sha256 &operator=(const delta_sha256 &) = delete;

    // Starts over. 1 on success, 0 when OpenSSL cannot set the digest up (every call then fails).
    [[nodiscard]] int reset();
    // Adds bytes. 1 on success, 0 on failure.
    [[nodiscard]] int update(const void *data, size_t length);
    // Writes the 32 bytes of the digest. 1 on success, 0 on failure. reset() before reusing.
    [[nodiscard]] int finish(unsigned char value[32]);

private:
    void *context_; // EVP_MD_CTX
    bool ready_ = false;
};

// SHA-256 of `length` bytes at once. 1 on success, 0 on failure.
[[nodiscard]] int delta_sha256_of(const void *data, size_t length, unsigned char value[32]);
// The 64 lower-case hex digits and a terminator of a 32-byte digest.
void delta_sha256_hex(const unsigned char value[32], char hex[65]);

// An incremental SHA-256 over OpenSSL's EVP interface, as raw bytes or lower-case hex.
#pragma once

#include <cstddef>

constexpr int sha256_length = 32;
constexpr int sha256_hex_length = 2 * sha256_length;

class sha256_digest {
public:
    sha256_digest();
    ~sha256_digest();
    sha256_digest(const sha256_digest &) = delete;
    sha256_digest &operator=(const sha256_digest &) = delete;

    // 1 when the digest could be set up; every other call fails on a digest that was not.
    bool ready() const { return context_ != nullptr; }
    // Adds bytes. 1 on success, 0 on failure (the digest is then unusable).
    [[nodiscard]] int update(const void *data, size_t length);
    // Forgets every byte added: the digest starts afresh (also after a failure or finish()).
    // 1 on success, 0 when it could not be set up again.
    [[nodiscard]] int restart();
    // Writes the 32 bytes of the digest and ends it: further calls fail. 1 on success, 0 on
    // failure.
    [[nodiscard]] int finish(unsigned char value[sha256_length]);
    // The same as 64 lower-case hex digits and a terminator.
    [[nodiscard]] int finish(char hex[sha256_hex_length + 1]);

private:
    void *context_; // EVP_MD_CTX
};

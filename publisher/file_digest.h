// SHA-256 of file contents, in lower-case hex, as the published manifest records them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int sha256_hex_length = 64;
// Bytes read from a file at a time.
constexpr size_t digest_read_block = 1 << 20;

// An incremental SHA-256.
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
    // Writes the 64 hex digits and a terminator to `hex` and ends the digest: further calls
    // fail. 1 on success, 0 on failure.
    [[nodiscard]] int finish(char hex[sha256_hex_length + 1]);

private:
    void *context_;   // EVP_MD_CTX
};

// Reads the open file `descriptor` from its current offset to its end. 1 with the digest in
// `hex` and the count of bytes read in *bytes; 0 on a read or digest failure (errno from the
// read, or 0 for a digest failure), `hex` and *bytes then undefined.
[[nodiscard]] int digest_file(int descriptor, char hex[sha256_hex_length + 1], int64_t *bytes);

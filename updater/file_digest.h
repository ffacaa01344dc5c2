// SHA-256 of file contents, in lower-case hex, as a published manifest lists them and the
// launcher checks them.
#pragma once

#include "net/sha256_digest.h"

#include <cstddef>
#include <cstdint>

// Bytes read from a file at a time.
constexpr size_t digest_read_block = 1 << 20;

// Reads the open file `descriptor` from its current offset to its end. 1 with the digest in
// `hex` and the count of bytes read in *bytes; 0 on a read or digest failure (errno from the
// read, or 0 for a digest failure), `hex` and *bytes then undefined.
[[nodiscard]] int digest_file(int descriptor, char hex[sha256_hex_length + 1], int64_t *bytes);

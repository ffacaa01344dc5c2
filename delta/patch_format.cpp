// Encoding and decoding of the patch header and its numbers.
#include "delta/patch_format.h"
#include "delta/delta_failure.h"

#include <cstring>

namespace {

void put_le(unsigned char *out, uint64_t value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        out[i] = static_cast<unsigned char>(value >> (8 * i));
}

uint64_t get_le(const unsigned char *in, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; i++)
        value |= uint64_t(in[i]) << (8 * i);
    return value;
}

} // namespace

void delta_encode_header(const delta_patch_header &header, unsigned char out[delta_header_size])
{
    memcpy(out, delta_patch_magic, sizeof delta_patch_magic);
    put_le(out + 8, delta_patch_version, 4);
    put_le(out + 12, 0, 4);
    put_le(out + 16, header.old_size, 8);
    put_le(out + 24, header.new_size, 8);
    memcpy(out + 32, header.old_sha256, delta_sha256_length);
    memcpy(out + 64, header.new_sha256, delta_sha256_length);
}

int delta_decode_header(const unsigned char in[delta_header_size], delta_patch_header *header)
{
    if (memcmp(in, delta_patch_magic, sizeof delta_patch_magic) != 0)
        return DELTA_NOT_A_PATCH;
    if (get_le(in + 8, 4) != delta_patch_version)
        return DELTA_UNKNOWN_VERSION;
    if (get_le(in + 12, 4) != 0)
        return DELTA_BAD_HEADER;
    header->old_size = get_le(in + 16, 8);
    header->new_size = get_le(in + 24, 8);
    if (header->old_size > delta_file_size_limit || header->new_size > delta_file_size_limit)
        return DELTA_TOO_LARGE;
    memcpy(header->old_sha256, in + 32, delta_sha256_length);
    memcpy(header->new_sha256, in + 64, delta_sha256_length);
    return DELTA_NO_FAILURE;
}

int delta_put_varint(unsigned char *out, uint64_t value)
{
    unsigned char groups[delta_varint_max_bytes];
    int count = 0;
    do {
        groups[count++] = static_cast<unsigned char>(value & 0x7f);
        value >>= 7;
    } while (value != 0);
    for (int i = 0; i < count; i++)
        out[i] = static_cast<unsigned char>(groups[count - 1 - i] | (i + 1 < count ? 0x80 : 0));
    return count;
}

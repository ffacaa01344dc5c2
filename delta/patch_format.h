// The patch file's layout, shared by the maker and the applier.
//
// A patch is a 96-byte header followed by one zstd frame (with its content checksum) and nothing
// after it. Header fields, integers little-endian:
//
//   offset  size  field
//        0     8  magic "MVDELTA\n"
//        8     4  format version (1)
//       12     4  flags, 0 (anything else is refused)
//       16     8  size of the old file
//       24     8  size of the new file
//       32    32  SHA-256 of the old file
//       64    32  SHA-256 of the new file
//
// The frame's content is a sequence of groups. A group is:
//   - a count n (1 to delta_group_entries), then n entries of three numbers each: the diff
//     length, the extra length and the seek;
//   - the group's diff bytes in sparse form (most are 0 where code only moved): the count k of
//     the ones that are not 0 and the count c of those among them that start a cluster (the
//     first of the group, and each one after a zero byte); the c starting values (bytes); the
//     k - c others; then k numbers, each the count of zero bytes before the next value (a value
//     after a 0 count, but the first, is taken from the others, in order). Diff bytes after the
//     last value are 0. Values that start a cluster and values that continue one differ in
//     their statistics and compress better apart;
//   - the extra bytes of the n entries, in order.
// Numbers are base-128, high group first (7 bits a byte, the top bit set on every byte but the
// last, at most 10 bytes, no leading zero group: the first byte is never 0x80); the seek is
// signed (zigzag: 2v for v >= 0, -2v-1 for v < 0). High-first numbers compress better here: the
// first byte tells the size.
//
// Applying an entry: the old position moves by the seek (it starts at 0 and each entry's diff
// leaves it at the end of the old bytes it used); then diff-length new bytes are the old bytes
// from there plus the diff bytes (bytewise, modulo 256); then extra-length new bytes are the
// extra bytes as they are. Every entry makes at least one byte; a group's diff bytes add up to
// at most delta_group_diff_bytes, and the applier holds them and their values: twice that much.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t delta_header_size = 96;
constexpr unsigned char delta_patch_magic[8] = {'M', 'V', 'D', 'E', 'L', 'T', 'A', '\n'};
constexpr uint32_t delta_patch_version = 1;
constexpr int delta_sha256_length = 32;

// Largest old or new file a patch or a compressed file may have (positions fit 32 bits; the
// publisher refuses files of 2 GiB or more anyway).
constexpr uint64_t delta_file_size_limit = (uint64_t(1) << 31) - 1;
// Most entries in one group.
constexpr uint32_t delta_group_entries = 16384;
// Most diff bytes in one group.
constexpr uint64_t delta_group_diff_bytes = uint64_t(1) << 22;
// Largest zstd window (log2 of bytes, 16 MiB) a patch or a compressed file may ask for: the
// applier's and the inflater's memory grow with it. The maker never uses more.
constexpr int delta_window_log_limit = 24;
// Longest number.
constexpr int delta_varint_max_bytes = 10;

struct delta_patch_header {
    uint64_t old_size = 0;
    uint64_t new_size = 0;
    unsigned char old_sha256[delta_sha256_length] = {};
    unsigned char new_sha256[delta_sha256_length] = {};
};

// Writes `header` as the 96 bytes above.
void delta_encode_header(const delta_patch_header &header, unsigned char out[delta_header_size]);

// Reads the 96 bytes of a header. Returns DELTA_NO_FAILURE with *header filled, or (leaving
// *header undefined) DELTA_NOT_A_PATCH for another magic, DELTA_UNKNOWN_VERSION,
// DELTA_BAD_HEADER for flags other than 0, DELTA_TOO_LARGE for a size over
// delta_file_size_limit. (The value is a delta_failure.)
int delta_decode_header(const unsigned char in[delta_header_size], delta_patch_header *header);

// Writes `value` as a number at `out` (room for delta_varint_max_bytes); returns the bytes used.
int delta_put_varint(unsigned char *out, uint64_t value);
// The zigzag form of a signed value, and back.
inline uint64_t delta_zigzag(int64_t value)
{
    return value >= 0 ? uint64_t(value) << 1 : ((uint64_t(-(value + 1))) << 1) | 1;
}
inline int64_t delta_unzigzag(uint64_t value)
{
    return (value & 1) ? -int64_t(value >> 1) - 1 : int64_t(value >> 1);
}

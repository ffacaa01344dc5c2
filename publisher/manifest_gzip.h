// The published manifest: the launcher's manifest text, gzip-compressed the same way every time.
#pragma once

#include "updater/file_manifest.h"

#include <string>

// zlib level used for the manifest; fixed, so that the same records give the same bytes.
constexpr int manifest_gzip_level = 9;

// Replaces *out with `manifest` as fenu_file_manifest::write_to writes it, compressed as one
// gzip member whose header holds no time and no name. `comment_line` (a '#' line with its line
// feed), when given, follows the header's comment lines; `first_line` (the same), when given,
// follows the header's empty line, before the first record. 1 on success; 0 when the text cannot
// be written or compressed (out of memory), *out then empty.
[[nodiscard]] int manifest_gzip(const fenu_file_manifest &manifest, std::string *out,
                                const char *comment_line = nullptr,
                                const char *first_line = nullptr);

// Replaces *out with `length` bytes of `data` compressed as manifest_gzip compresses. 1 or 0.
[[nodiscard]] int gzip_bytes(const void *data, size_t length, std::string *out);

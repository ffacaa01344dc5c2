// Writing the manifest text to memory and compressing it with zlib.
#include "publisher/manifest_gzip.h"

#include <cstdio>
#include <cstdlib>
#include <zlib.h>

namespace {

// Window bits for a gzip wrapper: 15 for the full window, + 16 for the gzip header.
constexpr int gzip_window_bits = 15 + 16;
constexpr int gzip_memory_level = 8;
constexpr size_t deflate_block = 1 << 16;

} // namespace

int gzip_bytes(const void *data, size_t length, std::string *out)
{
    out->clear();
    z_stream stream = {};
    // Without deflateSetHeader zlib writes a header with time 0, no name and no comment.
    if (deflateInit2(&stream, manifest_gzip_level, Z_DEFLATED, gzip_window_bits, gzip_memory_level,
                     Z_DEFAULT_STRATEGY) != Z_OK)
        return 0;
    stream.next_in = static_cast<Bytef *>(const_cast<void *>(data));
    // zlib counts input in 32 bits; the manifest is far smaller, but feed it in pieces anyway.
    size_t left = length;
    int result = Z_OK;
    unsigned char block[deflate_block];
    while (result == Z_OK) {
        if (stream.avail_in == 0 && left > 0) {
            uInt piece = left > 1u << 30 ? 1u << 30 : uInt(left);
            stream.avail_in = piece;
            left -= piece;
        }
        stream.next_out = block;
        stream.avail_out = sizeof block;
        result = deflate(&stream, left == 0 ? Z_FINISH : Z_NO_FLUSH);
        if (result == Z_BUF_ERROR)
            result = Z_OK; // no progress possible this round: more room or input comes next
        out->append(reinterpret_cast<char *>(block), sizeof block - stream.avail_out);
    }
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        out->clear();
        return 0;
    }
    return 1;
}

int manifest_gzip(const fenu_file_manifest &manifest, std::string *out, const char *comment_line,
                  const char *first_line)
{
    out->clear();
    char *text = nullptr;
    size_t length = 0;
    FILE *stream = open_memstream(&text, &length);
    if (!stream)
        return 0;
    int written = manifest.write_to(stream);
    // The buffer and its length are valid only after the stream is closed.
    if (fclose(stream) != 0)
        written = 0;
    int ok = 0;
    if (written && (comment_line || first_line)) {
        // The header's comment lines end at its empty line.
        std::string whole(text, length);
        size_t empty_line = whole.find("\n\n");
        size_t header_end = empty_line == std::string::npos ? 0 : empty_line + 1;
        if (first_line)
            whole.insert(empty_line == std::string::npos ? 0 : empty_line + 2, first_line);
        if (comment_line)
            whole.insert(header_end, comment_line);
        ok = gzip_bytes(whole.data(), whole.size(), out);
    } else if (written) {
        ok = gzip_bytes(text, length, out);
    }
    free(text);
    return ok;
}

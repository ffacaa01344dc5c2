// Fuzzes the patch applier against a small fixed base. The first input byte picks the mode: even,
// bytes 2-3 are a new size and the rest is the decompressed body of a patch that names the real
// base (compressed here, so that the fuzzer works on the body's parser rather than on zstd); odd,
// the rest is a whole patch file as it would arrive. The second byte sets the size of the pieces
// fed. Whatever the input, the
// applier never writes past the size the header names and accepts only the file it names.
#include "delta/patch_applier.h"
#include "delta/patch_format.h"
#include "delta/sha256_stream.h"
#include "fuzz/fuzz_input.h"
#include "support/debug_log.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unistd.h>
#include <zstd.h>

namespace {

// The base: 4 KiB of text with repeats, written once to a file of the process's own.
const std::string &base_path(std::string *bytes)
{
    static std::string content, path;
    if (path.empty()) {
        for (int i = 0; content.size() < 4096; i++)
            content += "base line " + std::to_string(i % 37) + " of the fuzz fixture\n";
        char name[] = "/tmp/delta_patch_fuzz_base.XXXXXX";
        int descriptor = mkstemp(name);
        fuzz_check(descriptor >= 0);
        fuzz_check(write(descriptor, content.data(), content.size()) == ssize_t(content.size()));
        close(descriptor);
        path = name;
    }
    *bytes = content;
    return path;
}

std::string patch_for_body(const std::string &base, uint64_t new_size, const uint8_t *body,
                           size_t size)
{
    delta_patch_header header;
    header.old_size = base.size();
    header.new_size = new_size;
    fuzz_check(delta_sha256_of(base.data(), base.size(), header.old_sha256) == 1);
    unsigned char bytes[delta_header_size];
    delta_encode_header(header, bytes);
    std::string patch(reinterpret_cast<char *>(bytes), sizeof bytes);
    ZSTD_CCtx *context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    std::string frame(ZSTD_compressBound(size), '\0');
    size_t n = ZSTD_compress2(context, &frame[0], frame.size(), body, size);
    ZSTD_freeCCtx(context);
    fuzz_check(!ZSTD_isError(n));
    return patch + frame.substr(0, n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4)
        return 0;
    report_error_disable();
    std::string base;
    const std::string &path = base_path(&base);
    std::string patch =
        (data[0] & 1) ? std::string(reinterpret_cast<const char *>(data + 2), size - 2)
                      : patch_for_body(base, uint64_t(data[2]) << 8 | data[3], data + 4, size - 4);
    size_t piece = size_t(data[1]) + 1;

    char *buffer = nullptr;
    size_t written = 0;
    FILE *out = open_memstream(&buffer, &written);
    fuzz_check(out != nullptr);
    int finished = 0;
    uint64_t named_size = 0;
    {
        delta_patch_applier applier;
        int ok = applier.start(path.c_str(), out);
        for (size_t at = 0; ok && at < patch.size(); at += piece)
            ok = applier.feed(patch.data() + at, std::min(piece, patch.size() - at));
        finished = ok && applier.finish();
        if (applier.header())
            named_size = applier.header()->new_size;
        fuzz_check(finished || applier.failure() != DELTA_NO_FAILURE);
    }
    fclose(out);
    fuzz_check(written <= named_size || (written == 0 && named_size == 0));
    if (finished) {
        // Accepted: the file has the size and the SHA-256 the header names.
        unsigned char digest[32];
        fuzz_check(written == named_size);
        fuzz_check(delta_sha256_of(buffer, written, digest) == 1);
        fuzz_check(memcmp(digest, patch.data() + 64, 32) == 0);
    }
    free(buffer);
    return 0;
}

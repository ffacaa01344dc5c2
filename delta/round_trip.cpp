// Round-trip checks: apply or inflate into a stream that compares with the expected file.
#include "delta/round_trip.h"
#include "delta/delta_report.h"
#include "delta/mapped_file.h"
#include "delta/patch_applier.h"
#include "delta/patch_format.h"
#include "delta/zstd_inflater.h"
#include "support/debug_log.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Bytes read from the patch or the compressed file at a time.
constexpr size_t check_read_block = 256 * 1024;

// A write-only stream that compares what it is given with the expected bytes.
struct comparison {
    const unsigned char *expected;
    size_t size;
    size_t offset = 0;
    bool differs = false;
    size_t first_difference = 0;
};

ssize_t compare_write(void *cookie, const char *data, size_t length)
{
    comparison *c = static_cast<comparison *>(cookie);
    if (!c->differs) {
        size_t common = c->offset < c->size ? std::min(length, c->size - c->offset) : 0;
        size_t same = 0;
        while (same < common && c->expected[c->offset + same] == (unsigned char)data[same])
            same++;
        if (same < length) {
            c->differs = true;
            c->first_difference = c->offset + same;
        }
    }
    c->offset += length;
    return ssize_t(length);
}

// Feeds the file `path` to `taker` (an applier or an inflater) and finishes it; then checks the
// comparison. 1 when everything matched.
template <typename Taker>
int feed_and_compare(Taker &taker, const char *path, comparison &c, FILE *stream, const char *what)
{
    FILE *in = fopen(path, "rb");
    if (!in) {
        delta_report(REPORT_RUNTIME, "Cannot check %s %s: %s", what, path, strerror(errno));
        return 0;
    }
    std::vector<unsigned char> block(check_read_block);
    int ok = 1;
    size_t got;
    while (ok && (got = fread(block.data(), 1, block.size(), in)) > 0)
        ok = taker.feed(block.data(), got);
    if (ok && ferror(in)) {
        delta_report(REPORT_RUNTIME, "Cannot read %s %s", what, path);
        ok = 0;
    }
    fclose(in);
    ok = ok && taker.finish() == 1;
    if (fflush(stream) != 0)
        ok = 0;
    if (ok && (c.differs || c.offset != c.size)) {
        delta_report(REPORT_FORMAT, "Check of %s %s failed: the result differs at byte %zu", what,
                     path, c.differs ? c.first_difference : std::min(c.offset, c.size));
        ok = 0;
    }
    return ok;
}

FILE *comparing_stream(comparison *c)
{
    cookie_io_functions_t functions = {nullptr, compare_write, nullptr, nullptr};
    return fopencookie(c, "w", functions);
}

// Maps the expected file `new_path`, starts a `Taker` writing into a stream that compares with
// it (`start` is given the taker, the stream and the expected size), then feeds it the file
// `input_path` and checks the result. `what` names the input in messages.
template <typename Taker, typename Start>
int check_against(const char *new_path, const char *input_path, const char *what, Start start)
{
    delta_mapped_file expected;
    if (!new_path || !input_path || expected.open(new_path, delta_file_size_limit) != 1) {
        delta_report(REPORT_RUNTIME, "Cannot check a %s against %s: %s", what,
                     new_path ? new_path : "(null)", strerror(errno));
        return 0;
    }
    comparison c{expected.data(), expected.size()};
    FILE *stream = comparing_stream(&c);
    if (!stream)
        return 0;
    int ok;
    {
        Taker taker;
        ok = start(taker, stream, uint64_t(expected.size())) == 1 &&
             feed_and_compare(taker, input_path, c, stream, what) == 1;
    }
    fclose(stream);
    return ok;
}

} // namespace

int delta_check_patch(const char *old_path, const char *new_path, const char *patch_path)
{
    if (!old_path) {
        delta_report(REPORT_RUNTIME, "Cannot check a patch without its old file");
        return 0;
    }
    return check_against<delta_patch_applier>(
        new_path, patch_path, "patch",
        [old_path](delta_patch_applier &applier, FILE *stream, uint64_t) {
            return applier.start(old_path, stream);
        });
}

int delta_check_compressed(const char *new_path, const char *compressed_path)
{
    return check_against<delta_zstd_inflater>(
        new_path, compressed_path, "compressed file",
        [](delta_zstd_inflater &inflater, FILE *stream, uint64_t size) {
            return inflater.start(stream, size);
        });
}

// Shared by the fuzz entry points: the input as a stream, and the invariant check.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A read-only stream over an exactly sized heap copy of the input, so that a read past its end
// is caught; an empty input gives an empty stream.
class fuzz_stream {
public:
    fuzz_stream(const uint8_t *data, size_t size)
        : bytes_(static_cast<char *>(malloc(size ? size : 1)))
    {
        if (bytes_ && size)
            memcpy(bytes_, data, size);
        stream_ = bytes_ ? (size ? fmemopen(bytes_, size, "r") : fopen("/dev/null", "r")) : nullptr;
    }
    ~fuzz_stream()
    {
        if (stream_)
            fclose(stream_);
        free(bytes_);
    }
    fuzz_stream(const fuzz_stream &) = delete;
    fuzz_stream &operator=(const fuzz_stream &) = delete;

    FILE *get() const { return stream_; }

private:
    char *bytes_;
    FILE *stream_;
};

// A broken invariant ends the run so that libFuzzer keeps the input.
inline void fuzz_check(bool condition)
{
    if (!condition)
        abort();
}

// A regular file mapped read-only, for the patch maker and the applier.
#pragma once

#include <cstddef>
#include <cstdint>

class delta_mapped_file {
public:
    delta_mapped_file() = default;
    ~delta_mapped_file() { close(); }
    delta_mapped_file(const delta_mapped_file &) = delete;
    delta_mapped_file &operator=(const delta_mapped_file &) = delete;

    // Maps the regular file `path` (links followed) read-only, never waiting on it (a FIFO or a
    // device is refused before anything is read). Returns 1 on success; an empty file has
    // size() 0 and data() null. Returns 0 with errno set and nothing left open when the file
    // cannot be opened or mapped, is not a regular file (EINVAL), or is larger than `max_bytes`
    // (EFBIG). Any earlier mapping is closed first.
    [[nodiscard]] int open(const char *path, uint64_t max_bytes);
    // Unmaps and closes; harmless when nothing is open.
    void close();
    // Gives back the pages of the mapping that reading has brought into this process: the
    // bytes stay readable (read again from the page cache or the file when next touched), but
    // no longer count in the process's resident memory. Harmless when nothing is open.
    void release() const;

    const unsigned char *data() const { return data_; }
    size_t size() const { return size_; }
    bool is_open() const { return open_; }

private:
    const unsigned char *data_ = nullptr;
    size_t size_ = 0;
    bool open_ = false;
};

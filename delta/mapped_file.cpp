// Read-only mapping of a regular file.
#include "delta/mapped_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

int delta_mapped_file::open(const char *path, uint64_t max_bytes)
{
    close();
    if (!path) {
        errno = EINVAL;
        return 0;
    }
    int descriptor = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return 0;
    struct stat info;
    int saved = 0;
    if (fstat(descriptor, &info) != 0)
        saved = errno;
    else if (!S_ISREG(info.st_mode))
        saved = EINVAL;
    else if (uint64_t(info.st_size) > max_bytes)
        saved = EFBIG;
    if (saved == 0 && info.st_size > 0) {
        void *mapping = mmap(nullptr, size_t(info.st_size), PROT_READ, MAP_PRIVATE, descriptor, 0);
        if (mapping == MAP_FAILED)
            saved = errno;
        else
            data_ = static_cast<const unsigned char *>(mapping);
    }
    ::close(descriptor); // the mapping stays valid without the descriptor
    if (saved != 0) {
        errno = saved;
        return 0;
    }
    size_ = size_t(info.st_size);
    open_ = true;
    return 1;
}

void delta_mapped_file::close()
{
    if (data_)
        munmap(const_cast<unsigned char *>(data_), size_);
    data_ = nullptr;
    size_ = 0;
    open_ = false;
}

void delta_mapped_file::release() const
{
    // The mapping is private and read-only, never written: dropping its pages loses nothing.
    if (data_)
        madvise(const_cast<unsigned char *>(data_), size_, MADV_DONTNEED);
}

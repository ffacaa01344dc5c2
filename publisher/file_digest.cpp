// SHA-256 through OpenSSL's EVP interface.
#include "publisher/file_digest.h"

#include <cerrno>
#include <cstdlib>
#include <openssl/evp.h>
#include <unistd.h>

// The context is allocated in the initializer; if that allocation fails or SHA-256 cannot be set
// up, context_ ends null, so ready() is false and update and finish return 0.
sha256_digest::sha256_digest() : context_(EVP_MD_CTX_new())
{
    EVP_MD_CTX *context = static_cast<EVP_MD_CTX *>(context_);
    if (context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        context_ = nullptr;
    }
}

sha256_digest::~sha256_digest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(context_)); }

int sha256_digest::update(const void *data, size_t length)
{
    EVP_MD_CTX *context = static_cast<EVP_MD_CTX *>(context_);
    if (!context)
        return 0;
    // A failed update frees the context, so later update and finish calls return 0 rather than
    // finish a digest that is missing bytes.
    if (EVP_DigestUpdate(context, data, length) != 1) {
        EVP_MD_CTX_free(context);
        context_ = nullptr;
        return 0;
    }
    return 1;
}

int sha256_digest::finish(char hex[sha256_hex_length + 1])
{
    EVP_MD_CTX *context = static_cast<EVP_MD_CTX *>(context_);
    if (!context)
        return 0;
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-256 yields 32 bytes, so length * 2 must equal 64; the context is freed whether this
    // succeeds or not, so finish ends the digest.
    int ok = EVP_DigestFinal_ex(context, value, &length) == 1 && length * 2 == sha256_hex_length;
    EVP_MD_CTX_free(context);
    context_ = nullptr;
    if (!ok)
        return 0;
    static const char digits[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; i++) {
        // Each byte becomes two digits, high nibble first: 0xa5 gives "a5".
        hex[2 * i] = digits[value[i] >> 4];
        hex[2 * i + 1] = digits[value[i] & 15];
    }
    hex[sha256_hex_length] = '\0';
    return 1;
}

int digest_file(int descriptor, char hex[sha256_hex_length + 1], int64_t *bytes)
{
    sha256_digest digest;
    // One 1 MiB block on the heap, reused for every read.
    char *block = static_cast<char *>(malloc(digest_read_block));
    if (!block || !digest.ready()) {
        free(block);
        // errno 0 tells a memory or digest failure apart from a read failure, which keeps the
        // errno read set.
        errno = 0;
        return 0;
    }
    int64_t total = 0;
    int ok = 1;
    for (;;) {
        ssize_t got = read(descriptor, block, digest_read_block);
        // A read interrupted by a signal is retried.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ok = 0;
            break;
        }
        // End of file; an empty file gives the SHA-256 of no bytes, with *bytes 0.
        if (got == 0)
            break;
        if (!digest.update(block, size_t(got))) {
            errno = 0;
            ok = 0;
            break;
        }
        total += got;
    }
    free(block);
    if (ok && !digest.finish(hex)) {
        errno = 0;
        ok = 0;
    }
    // *bytes is written only on success.
    if (ok)
        *bytes = total;
    return ok;
}

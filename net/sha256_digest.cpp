// SHA-256 through OpenSSL's EVP interface.
#include "net/sha256_digest.h"

#include <openssl/evp.h>

// A failed setup leaves context_ null; update() and finish() then return 0 until restart()
// succeeds.
sha256_digest::sha256_digest() : context_(nullptr) { (void)restart(); }

int sha256_digest::restart()
{
    // Any context in use is freed first, so restart() can discard a digest halfway through.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(context_));
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    if (context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        context = nullptr;
    }
    context_ = context;
    return context != nullptr;
}

sha256_digest::~sha256_digest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(context_)); }

int sha256_digest::update(const void *data, size_t length)
{
    EVP_MD_CTX *context = static_cast<EVP_MD_CTX *>(context_);
    if (!context)
        return 0;
    // A failed update frees the context, so the digest stays failed and is never finished over
    // partial data.
    if (EVP_DigestUpdate(context, data, length) != 1) {
        EVP_MD_CTX_free(context);
        context_ = nullptr;
        return 0;
    }
    return 1;
}

int sha256_digest::finish(unsigned char value[sha256_length])
{
    EVP_MD_CTX *context = static_cast<EVP_MD_CTX *>(context_);
    if (!context)
        return 0;
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The length check guards the copy into the caller's 32-byte array. The context is freed
    // either way, so each digest can be finished only once; restart() begins the next.
    int ok = EVP_DigestFinal_ex(context, full, &length) == 1 && length == sha256_length;
    EVP_MD_CTX_free(context);
    context_ = nullptr;
    for (int i = 0; ok && i < sha256_length; i++)
        value[i] = full[i];
    return ok;
}

int sha256_digest::finish(char hex[sha256_hex_length + 1])
{
    unsigned char value[sha256_length];
    if (!finish(value))
        return 0;
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < sha256_length; i++) {
        // High nibble first: byte 0xa5 gives "a5", so the text is 64 lowercase digits plus the
        // terminator.
        hex[2 * i] = digits[value[i] >> 4];
        hex[2 * i + 1] = digits[value[i] & 15];
    }
    hex[sha256_hex_length] = '\0';
    return 1;
}

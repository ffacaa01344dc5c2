// SHA-256 through OpenSSL's EVP interface.
#include "delta/sha256_stream.h"

#include <openssl/evp.h>

delta_sha256::delta_sha256() : context_(EVP_MD_CTX_new())
{
    if (reset() != 1)
        ready_ = false;
}

delta_sha256::~delta_sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX *>(context_)); }

int delta_sha256::reset()
{
    ready_ = context_ &&
             EVP_DigestInit_ex(static_cast<EVP_MD_CTX *>(context_), EVP_sha256(), nullptr) == 1;
    return ready_ ? 1 : 0;
}

int delta_sha256::update(const void *data, size_t length)
{
    if (!ready_)
        return 0;
    if (length == 0)
        return 1;
    if (EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(context_), data, length) != 1) {
        ready_ = false;
        return 0;
    }
    return 1;
}

int delta_sha256::finish(unsigned char value[32])
{
    if (!ready_)
        return 0;
    ready_ = false;
    unsigned int length = 0;
    return EVP_DigestFinal_ex(static_cast<EVP_MD_CTX *>(context_), value, &length) == 1 &&
                   length == 32
               ? 1
               : 0;
}

int delta_sha256_of(const void *data, size_t length, unsigned char value[32])
{
    delta_sha256 digest;
    return digest.update(data, length) == 1 && digest.finish(value) == 1 ? 1 : 0;
}

void delta_sha256_hex(const unsigned char value[32], char hex[65])
{
    static const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        hex[2 * i] = digits[value[i] >> 4];
        hex[2 * i + 1] = digits[value[i] & 15];
    }
    hex[64] = '\0';
}

// Ed25519 verification through OpenSSL's one-shot EVP_DigestVerify.
#include "net/ed25519_signature.h"

#include "support/base64.h"

#include <cstring>
#include <openssl/err.h>
#include <openssl/evp.h>

int ed25519_public_key_from_text(const char *text, unsigned char key[ed25519_public_key_length])
{
    if (!text || strlen(text) != size_t(ed25519_public_key_text_length))
        return 0;
    for (int i = 0; i < ed25519_public_key_text_length - 1; i++)
        if (text[i] != 'A' && base64_char_value(text[i]) == 0)
            return 0;
    // 43 characters carry 258 bits: the last one must leave its two spare bits clear, so that
    // one key has one text.
    if (text[ed25519_public_key_text_length - 1] != '=' ||
        (base64_char_value(text[ed25519_public_key_text_length - 2]) & 3) != 0)
        return 0;
    unsigned char decoded[ed25519_public_key_length + 2];
    if (base64_decode(decoded, sizeof decoded, text) != ed25519_public_key_length)
        return 0;
    memcpy(key, decoded, ed25519_public_key_length);
    return 1;
}

void ed25519_public_key_to_text(const unsigned char key[ed25519_public_key_length],
                                char text[ed25519_public_key_text_length + 1])
{
    fixed_string encoded;
    (void)base64_encode(encoded, key, ed25519_public_key_length);
    memcpy(text, encoded.c_str(), ed25519_public_key_text_length);
    text[ed25519_public_key_text_length] = '\0';
}

int ed25519_verify(const unsigned char key[ed25519_public_key_length], const void *message,
                   size_t length, const unsigned char signature[ed25519_signature_length])
{
    EVP_PKEY *public_key =
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, ed25519_public_key_length);
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    int valid = public_key && context &&
                EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, public_key) == 1 &&
                EVP_DigestVerify(context, signature, ed25519_signature_length,
                                 static_cast<const unsigned char *>(message), length) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(public_key);
    // A refused signature leaves texts in the thread's error queue that are no error of the
    // next OpenSSL call.
    if (!valid)
        ERR_clear_error();
    return valid;
}

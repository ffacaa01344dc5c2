// Ed25519 key pairs and signatures through OpenSSL's EVP interface.
#include "publisher/release_signing.h"

#include "net/ed25519_signature.h"
#include "net/sha256_digest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

namespace {

// OpenSSL's reason for the last failure, or `fallback`.
std::string openssl_reason(const char *fallback)
{
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (!code)
        return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string public_text_of(EVP_PKEY *key)
{
    unsigned char raw[ed25519_public_key_length];
    size_t length = sizeof raw;
    if (!key || EVP_PKEY_get_raw_public_key(key, raw, &length) != 1 || length != sizeof raw)
        return std::string();
    char text[ed25519_public_key_text_length + 1];
    ed25519_public_key_to_text(raw, text);
    return text;
}

} // namespace

int release_key_generate(const char *key_path, std::string *public_text, std::string *error)
{
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (!context || EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &key) != 1) {
        *error = "cannot make a key: " + openssl_reason("unknown error");
        EVP_PKEY_CTX_free(context);
        return 0;
    }
    EVP_PKEY_CTX_free(context);
    // Created here and now, readable by its owner alone; an existing file is never replaced.
    int descriptor = open(key_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        *error = std::string("cannot create '") + key_path + "': " + strerror(errno);
        EVP_PKEY_free(key);
        return 0;
    }
    FILE *stream = fdopen(descriptor, "w");
    bool written =
        stream && PEM_write_PrivateKey(stream, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (written)
        written = fflush(stream) == 0 && fsync(descriptor) == 0;
    int closed = stream ? fclose(stream) : close(descriptor);
    if (!written || closed != 0) {
        *error = std::string("cannot write '") + key_path +
                 "': " + openssl_reason(strerror(errno ? errno : EIO));
        unlink(key_path);
        EVP_PKEY_free(key);
        return 0;
    }
    *public_text = public_text_of(key);
    EVP_PKEY_free(key);
    return 1;
}

release_signer::~release_signer() { EVP_PKEY_free(static_cast<EVP_PKEY *>(key_)); }

int release_signer::load(const char *key_path, std::string *error)
{
    FILE *stream = fopen(key_path, "r");
    if (!stream) {
        *error = std::string("cannot read the key '") + key_path + "': " + strerror(errno);
        return 0;
    }
    EVP_PKEY *key = PEM_read_PrivateKey(stream, nullptr, nullptr, nullptr);
    fclose(stream);
    if (!key || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
        *error = std::string("'") + key_path + "' holds no Ed25519 private key" +
                 (key ? "" : ": " + openssl_reason("unreadable"));
        EVP_PKEY_free(key);
        return 0;
    }
    EVP_PKEY_free(static_cast<EVP_PKEY *>(key_));
    key_ = key;
    return 1;
}

std::string release_signer::public_text() const
{
    return public_text_of(static_cast<EVP_PKEY *>(key_));
}

int release_signer::sign_digest_of(const void *data, size_t length, std::string *signature) const
{
    sha256_digest digest;
    unsigned char value[sha256_length];
    if (!key_ || !digest.update(data, length) || !digest.finish(value))
        return 0;
    unsigned char bytes[ed25519_signature_length];
    size_t signed_length = sizeof bytes;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    int ok = context &&
             EVP_DigestSignInit(context, nullptr, nullptr, nullptr,
                                static_cast<EVP_PKEY *>(key_)) == 1 &&
             EVP_DigestSign(context, bytes, &signed_length, value, sizeof value) == 1 &&
             signed_length == sizeof bytes;
    EVP_MD_CTX_free(context);
    if (!ok) {
        ERR_clear_error();
        return 0;
    }
    signature->assign(reinterpret_cast<char *>(bytes), sizeof bytes);
    return 1;
}

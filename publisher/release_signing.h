// Signing releases: the studio's Ed25519 key pair, and the detached signature of a manifest.
#pragma once

#include <cstddef>
#include <string>

// Makes a new key pair. The private key goes to `key_path` as PEM (PKCS #8), mode 0600, never
// over anything that exists there; *public_text gets the public key's text, the value that the
// launcher's MORVELLE_RELEASE_PUBKEY build setting takes. 1, or 0 with *error saying why and
// nothing left at `key_path`.
[[nodiscard]] int release_key_generate(const char *key_path, std::string *public_text,
                                       std::string *error);

// A studio's private key, loaded for signing.
class release_signer {
public:
    release_signer() = default;
    ~release_signer();
    release_signer(const release_signer &) = delete;
    release_signer &operator=(const release_signer &) = delete;

    // Loads the Ed25519 private key in the PEM file `key_path`. 1, or 0 with *error.
    [[nodiscard]] int load(const char *key_path, std::string *error);
    // The text of the matching public key; empty before a load.
    std::string public_text() const;
    // *signature becomes the 64-byte signature of the SHA-256 of the `length` bytes of `data`,
    // which is what the launcher checks a manifest's compressed bytes against. 1, or 0.
    [[nodiscard]] int sign_digest_of(const void *data, size_t length, std::string *signature) const;

private:
    void *key_ = nullptr; // EVP_PKEY
};

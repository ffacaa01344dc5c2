// Ed25519 signatures (OpenSSL EVP): checking one against a raw public key, and the key's text.
#pragma once

#include <cstddef>

constexpr int ed25519_public_key_length = 32;
constexpr int ed25519_signature_length = 64;
// A public key as text: the standard base64 of its 32 raw bytes, 43 characters and one '='.
constexpr int ed25519_public_key_text_length = 44;

// Decodes a public key's text. 1 with the key in `key`; 0 (key untouched) for a null text or
// anything but exactly 43 base64 characters and '=' with no bits left over.
[[nodiscard]] int ed25519_public_key_from_text(const char *text,
                                               unsigned char key[ed25519_public_key_length]);

// Writes the text of `key` and a terminator into `text`.
void ed25519_public_key_to_text(const unsigned char key[ed25519_public_key_length],
                                char text[ed25519_public_key_text_length + 1]);

// 1 when `signature` is the signature of the `length` bytes of `message` by the holder of `key`;
// 0 otherwise, also for a key that is not a point of the curve or when OpenSSL fails.
[[nodiscard]] int ed25519_verify(const unsigned char key[ed25519_public_key_length],
                                 const void *message, size_t length,
                                 const unsigned char signature[ed25519_signature_length]);

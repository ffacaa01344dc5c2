// Ed25519 checks and key texts against keys and signatures made by the openssl command, and the
// SHA-256 digest against known values.
#include "net/ed25519_signature.h"
#include "net/sha256_digest.h"

#include "tests/common/test_util.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

using test_util::read_file;
using test_util::run;
using test_util::temp_dir;
using test_util::write_file;

namespace {

// A key pair made by the openssl command: its private key file and its public key's text.
struct openssl_key {
    temp_dir dir;
    std::string private_key = dir / "key.pem";
    std::string public_text;

    openssl_key()
    {
        EXPECT_EQ(run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", private_key}).status,
                  0);
        test_util::run_result r = run(
            {"sh", "-c", "openssl pkey -in \"$0\" -pubout -outform DER | tail -c 32 | base64 -w 0",
             private_key});
        EXPECT_EQ(r.status, 0) << r.err;
        public_text = r.out;
    }

    // The signature openssl makes of `message`.
    std::string sign(const std::string &message)
    {
        EXPECT_TRUE(write_file(dir / "message", message));
        test_util::run_result r = run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                                       private_key, "-in", dir / "message", "-out", dir / "sig"});
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(dir / "sig");
    }

    std::string raw_public_key()
    {
        unsigned char key[ed25519_public_key_length];
        EXPECT_EQ(ed25519_public_key_from_text(public_text.c_str(), key), 1) << public_text;
        return std::string(reinterpret_cast<char *>(key), sizeof key);
    }
};

int verify(const std::string &key, const std::string &message, const std::string &signature)
{
    EXPECT_EQ(key.size(), size_t(ed25519_public_key_length));
    EXPECT_EQ(signature.size(), size_t(ed25519_signature_length));
    return ed25519_verify(reinterpret_cast<const unsigned char *>(key.data()), message.data(),
                          message.size(),
                          reinterpret_cast<const unsigned char *>(signature.data()));
}

TEST(Ed25519Signature, ChecksWhatOpensslSigned)
{
    openssl_key key, other;
    std::string message(32, '\0');
    for (int i = 0; i < 32; i++)
        message[i] = char(i * 37);
    std::string signature = key.sign(message);
    ASSERT_EQ(signature.size(), size_t(ed25519_signature_length));

    EXPECT_EQ(verify(key.raw_public_key(), message, signature), 1);
    std::string flipped = signature;
    flipped[17] = char(flipped[17] ^ 0x04);
    EXPECT_EQ(verify(key.raw_public_key(), message, flipped), 0);
    std::string changed = message;
    changed[31] = char(changed[31] ^ 1);
    EXPECT_EQ(verify(key.raw_public_key(), changed, signature), 0);
    EXPECT_EQ(verify(other.raw_public_key(), message, signature), 0);
    EXPECT_EQ(verify(key.raw_public_key(), message, std::string(64, '\0')), 0);
    // Short and long messages are signed whole, not in part.
    EXPECT_EQ(verify(key.raw_public_key(), "m", key.sign("m")), 1);
    std::string long_message(100000, 'm');
    EXPECT_EQ(verify(key.raw_public_key(), long_message, key.sign(long_message)), 1);
}

TEST(Ed25519Signature, KeyTexts)
{
    openssl_key key;
    unsigned char decoded[ed25519_public_key_length];
    ASSERT_EQ(ed25519_public_key_from_text(key.public_text.c_str(), decoded), 1);
    char text[ed25519_public_key_text_length + 1];
    ed25519_public_key_to_text(decoded, text);
    EXPECT_EQ(text, key.public_text);

    std::string valid = key.public_text;
    std::string spare_bits = valid;
    // The character before '=' carries two spare bits: a text with them set names no other key.
    spare_bits[42] = spare_bits[42] == 'B' ? 'C' : 'B';
    const struct {
        const char *what;
        std::string text;
    } refused[] = {
        {"empty", ""},
        {"one character short", valid.substr(0, 43)},
        {"one character more", valid + "A"},
        {"no padding", valid.substr(0, 43) + "A"},
        {"a character outside the alphabet", "*" + valid.substr(1)},
        {"a URL-safe character", "-" + valid.substr(1)},
        {"spare bits set", spare_bits},
        {"a blank inside", valid.substr(0, 20) + " " + valid.substr(21)},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.what);
        unsigned char out[ed25519_public_key_length];
        memset(out, 0x5a, sizeof out);
        EXPECT_EQ(ed25519_public_key_from_text(c.text.c_str(), out), 0) << c.text;
        for (unsigned char b : out)
            ASSERT_EQ(b, 0x5a) << "the key was changed";
    }
    EXPECT_EQ(ed25519_public_key_from_text(nullptr, decoded), 0);
}

TEST(Sha256Digest, KnownValuesWholeAndInPieces)
{
    // FIPS 180-2's examples.
    const struct {
        std::string input;
        const char *hex;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto &c : cases) {
        sha256_digest whole;
        ASSERT_TRUE(whole.ready());
        ASSERT_EQ(whole.update(c.input.data(), c.input.size()), 1);
        char hex[sha256_hex_length + 1];
        ASSERT_EQ(whole.finish(hex), 1);
        EXPECT_STREQ(hex, c.hex);

        sha256_digest pieces;
        for (char byte : c.input)
            ASSERT_EQ(pieces.update(&byte, 1), 1);
        unsigned char raw[sha256_length];
        ASSERT_EQ(pieces.finish(raw), 1);
        for (int i = 0; i < sha256_length; i++)
            EXPECT_EQ(std::string(c.hex).substr(2 * i, 2),
                      (std::string("0123456789abcdef").substr(raw[i] >> 4, 1) +
                       std::string("0123456789abcdef").substr(raw[i] & 15, 1)));
        // A finished digest takes nothing more.
        EXPECT_EQ(pieces.update("x", 1), 0);
        EXPECT_EQ(pieces.finish(raw), 0);
    }
}

} // namespace

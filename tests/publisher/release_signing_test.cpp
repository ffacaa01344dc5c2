// morvelle-publish's signing: key pairs and signed releases, checked with the openssl command,
// and what the command line refuses.
#include "tests/publisher/publish_fixture.h"

#include "tests/common/test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace publish_test;
using test_util::read_file;
using test_util::run;
using test_util::temp_dir;
using test_util::write_file;

namespace {

const std::string signature_name = manifest_name + ".sig";

// The public key's text as the openssl command derives it from a private key file.
std::string openssl_public_text(const std::string &private_key)
{
    test_util::run_result r =
        run({"sh", "-c", "openssl pkey -in \"$0\" -pubout -outform DER | tail -c 32 | base64 -w 0",
             private_key});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

// 1 when the openssl command finds `signature` to be the key's signature of SHA-256(`data`).
bool openssl_verifies(const std::string &private_key, const std::string &data,
                      const std::string &signature)
{
    temp_dir dir;
    EXPECT_TRUE(write_file(dir / "data", data));
    EXPECT_TRUE(write_file(dir / "sig", signature));
    test_util::run_result r =
        run({"sh", "-c",
             "openssl dgst -sha256 -binary \"$1/data\" > \"$1/digest\" && "
             "openssl pkey -in \"$0\" -pubout -out \"$1/public.pem\" && "
             "openssl pkeyutl -verify -rawin -pubin -inkey \"$1/public.pem\" -in \"$1/digest\" "
             "-sigfile \"$1/sig\"",
             private_key, dir.path()});
    return r.status == 0;
}

TEST(ReleaseSigning, NewKeyWritesAPrivateKeyAndPrintsItsPublicHalf)
{
    temp_dir work;
    std::string key = work / "studio.pem";
    test_util::run_result r = publish({"--new-key", key}, work.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test_util::file_mode(key), 0600);
    std::string public_text = openssl_public_text(key);
    EXPECT_EQ(public_text.size(), 44u);
    EXPECT_EQ(r.out, public_text + "\n");
    EXPECT_NE(r.err.find("-DMORVELLE_RELEASE_PUBKEY=" + public_text), std::string::npos) << r.err;

    // Never over what exists: a key, a link to a file elsewhere.
    std::string before = read_file(key);
    r = publish({"--new-key", key}, work.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot create '" + key + "'"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(key), before);
    std::string victim = work / "victim", link = work / "link.pem";
    ASSERT_TRUE(write_file(victim, "victim\n"));
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_EQ(publish({"--new-key", link}, work.path()).status, 1);
    EXPECT_EQ(read_file(victim), "victim\n");
    // Two keys are two keys.
    std::string second = work / "second.pem";
    ASSERT_EQ(publish({"--new-key", second}, work.path()).status, 0);
    EXPECT_NE(openssl_public_text(second), public_text);
}

TEST(ReleaseSigning, SignedReleaseCarriesItsSerialAndASignatureOpensslAccepts)
{
    temp_dir work;
    std::string key = work / "studio.pem";
    ASSERT_EQ(publish({"--new-key", key}, work.path()).status, 0);
    put_file(work / "release", "client_v2", "#!/bin/sh\necho two\n", 0755);
    put_file(work / "release", "client_v1", "#!/bin/sh\necho one\n", 0755);

    test_util::run_result r =
        publish({"--sign", key, "--serial", "7", work / "release", work / "site"}, work.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Signed as release serial 7, for launchers built with the public key " +
                         openssl_public_text(key) + "."),
              std::string::npos)
        << r.out;
    std::string folder = work / "site/downloads/pelter_v3/";
    std::string compressed = read_file(folder + manifest_name);
    std::string signature = read_file(folder + signature_name);
    EXPECT_EQ(signature.size(), 64u);
    EXPECT_TRUE(openssl_verifies(key, compressed, signature));
    EXPECT_FALSE(openssl_verifies(key, compressed + "x", signature));

    bool ok = false;
    std::string text = inflate_all(compressed, &ok);
    ASSERT_TRUE(ok);
    std::string header_lines = manifest_header.substr(0, manifest_header.size() - 1);
    EXPECT_EQ(text.rfind(header_lines + "# release-serial 7\n\n", 0), 0u) << text;

    // Ed25519 signs deterministically: the same release and serial give the same bytes.
    r = publish({"--sign", key, "--serial", "7", work / "release", work / "site2"}, work.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(work / "site2/downloads/pelter_v3/" + manifest_name), compressed);
    EXPECT_EQ(read_file(work / "site2/downloads/pelter_v3/" + signature_name), signature);

    // Unsigned, the manifest is the plain one, with no serial and no signature beside it.
    ASSERT_EQ(publish({work / "release", work / "plain"}, work.path()).status, 0);
    text = inflate_all(read_file(work / "plain/downloads/pelter_v3/" + manifest_name), &ok);
    EXPECT_EQ(text.rfind(manifest_header, 0), 0u) << text;
    EXPECT_EQ(text.find("release-serial"), std::string::npos);
    EXPECT_FALSE(test_util::file_exists(work / "plain/downloads/pelter_v3/" + signature_name));
}

TEST(ReleaseSigning, CommandLineRefusals)
{
    temp_dir keys;
    std::string key = keys / "studio.pem";
    ASSERT_EQ(publish({"--new-key", key}, keys.path()).status, 0);
    std::string rsa = keys / "rsa.pem";
    ASSERT_EQ(run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                   "-out", rsa})
                  .status,
              0);
    const struct {
        std::vector<std::string> arguments;
        int status;
        std::string error_line;
    } cases[] = {
        {{"--sign", key, "release", "site"},
         2,
         "morvelle-publish: --sign and --serial go together"},
        {{"--serial", "3", "release", "site"},
         2,
         "morvelle-publish: --sign and --serial go together"},
        {{"--sign", key, "--serial", "three", "release", "site"},
         2,
         "morvelle-publish: --serial needs a number of 1 to 18 digits"},
        {{"--sign", key, "--serial", "-3", "release", "site"},
         2,
         "morvelle-publish: --serial needs a number of 1 to 18 digits"},
        {{"--sign", key, "--serial", "1000000000000000000", "release", "site"},
         2,
         "morvelle-publish: --serial needs a number of 1 to 18 digits"},
        {{"--sign"}, 2, "morvelle-publish: --sign needs a key file"},
        {{"--serial"}, 2, "morvelle-publish: --serial needs a number"},
        {{"--new-key"}, 2, "morvelle-publish: --new-key needs a key file"},
        {{"--new-key", keys / "k2.pem", "release"},
         2,
         "morvelle-publish: --new-key takes no other arguments"},
        {{"--print-nginx", "--sign", key, "--serial", "1", "site"},
         2,
         "morvelle-publish: --print-nginx does not sign"},
        {{"--sign", keys / "missing.pem", "--serial", "1", "release", "site"},
         1,
         "morvelle-publish: cannot read the key '" + keys / "missing.pem" +
             "': No such file or directory; nothing was published."},
        {{"--sign", rsa, "--serial", "1", "release", "site"},
         1,
         "morvelle-publish: '" + rsa + "' holds no Ed25519 private key; nothing was published."},
    };
    for (const auto &c : cases) {
        temp_dir work;
        put_file(work / "release", "client", "x");
        test_util::run_result r = publish(c.arguments, work.path());
        SCOPED_TRACE(r.err);
        EXPECT_EQ(r.status, c.status);
        ASSERT_FALSE(r.err.empty());
        EXPECT_EQ(test_util::lines_of(r.err).at(0), c.error_line);
        EXPECT_FALSE(test_util::file_exists(work / "site")) << "something was published";
        EXPECT_FALSE(test_util::file_exists(keys / "k2.pem"));
    }
}

} // namespace

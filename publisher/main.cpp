// morvelle-publish: turns a release folder into the folder an update server serves.
#include "publisher/nginx_block.h"
#include "publisher/publish.h"
#include "publisher/release_signing.h"
#include "updater/release_trust.h"
#include "updater/update_site.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The first line of the help, which a usage error repeats.
#define MORVELLE_PUBLISH_USAGE \
    "Usage: morvelle-publish [--sign KEYFILE --serial N] RELEASE_DIR SITE_DIR\n"

// The help: this, the default server name, and usage_text_after_name.
const char *const usage_text = MORVELLE_PUBLISH_USAGE
    "       morvelle-publish --print-nginx [--server-name HOST] [--tls CERT KEY] SITE_DIR\n"
    "       morvelle-publish --new-key KEYFILE\n"
    "\n"
    "Publishes every regular file of RELEASE_DIR (subfolders kept) into\n"
    "SITE_DIR/downloads/pelter_v3/ with the manifest the launcher reads,\n"
    "manifest_linux64_executables.txt.gz, listing the files by name, greatest first.\n"
    "\n"
    "  --sign KEYFILE       sign the release with the private key in KEYFILE, for\n"
    "                       launchers built with its public key\n"
    "  --serial N           the release serial of a signed release (0 to 10^18 - 1); a\n"
    "                       launcher refuses a release older than one it accepted\n"
    "  --new-key KEYFILE    make a new signing key pair: the private key goes to KEYFILE\n"
    "                       (mode 0600, never over an existing file), the public key is\n"
    "                       printed as the launcher's MORVELLE_RELEASE_PUBKEY takes it\n"
    "  --print-nginx        print an nginx server block that serves SITE_DIR on port 80\n"
    "  --tls CERT KEY       ... and by HTTPS on port 443, with the certificate chain in\n"
    "                       CERT and its private key in KEY (PEM files)\n"
    "  --server-name HOST   the host name in that block (default: the host of the\n"
    "                       launcher's first update URL, ";
// ... the default server name, then:
const char *const usage_text_after_name =
    ")\n"
    "  -h, --help           show this text\n"
    "      --version        show the version of this program\n"
    "\n"
    "Exit status: 0 published, 1 refused or failed (see the messages), 2 bad command line.\n";

constexpr int exit_refused = 1;
constexpr int exit_usage = 2;

void to_standard_error(void *, const char *text)
{
    fprintf(stderr, "morvelle-publish: %s\n", text);
}

// What went wrong, the usage line and where the rest is, on standard error.
int usage_error(const char *text)
{
    fprintf(stderr,
            "morvelle-publish: %s\n" MORVELLE_PUBLISH_USAGE
            "Try 'morvelle-publish --help' for more information.\n",
            text);
    return exit_usage;
}

int print_nginx(const char *site_dir, const char *server_name, const char *certificate,
                const char *key)
{
    std::string site = absolute_path(site_dir);
    nginx_tls tls;
    if (certificate) {
        tls.certificate = absolute_path(certificate);
        tls.key = absolute_path(key);
    }
    std::string text;
    if (!nginx_server_block(site, server_name, certificate ? &tls : nullptr, &text)) {
        to_standard_error(nullptr, text.c_str());
        return exit_refused;
    }
    fputs(text.c_str(), stdout);
    return fflush(stdout) == 0 ? 0 : exit_refused;
}

int new_key(const char *key_path)
{
    std::string public_text, error;
    if (!release_key_generate(key_path, &public_text, &error)) {
        to_standard_error(nullptr, error.c_str());
        return exit_refused;
    }
    fprintf(stderr,
            "morvelle-publish: the private key is in '%s'; keep it secret and off the update "
            "server. Build the launcher with -DMORVELLE_RELEASE_PUBKEY=%s\n",
            key_path, public_text.c_str());
    printf("%s\n", public_text.c_str());
    return fflush(stdout) == 0 ? 0 : exit_refused;
}

int publish(const char *release_dir, const char *site_dir, const char *key_path, int64_t serial)
{
    release_signer signer;
    publish_signing signing;
    if (key_path) {
        std::string error;
        if (!signer.load(key_path, &error)) {
            to_standard_error(nullptr, (error + "; nothing was published.").c_str());
            return exit_refused;
        }
        signing.signer = &signer;
        signing.serial = serial;
    }
    publish_result result;
    int status = publish_release(release_dir, site_dir, &result, to_standard_error, nullptr,
                                 key_path ? &signing : nullptr);
    if (status != 1)
        return exit_refused;
    printf("Published %d file%s (%lld bytes) into %s: %d linked, %d copied, %d already there.\n",
           result.files, result.files == 1 ? "" : "s", static_cast<long long>(result.bytes),
           result.folder.c_str(), result.linked, result.copied, result.unchanged);
    if (!result.first_ordinary.empty())
        printf("Listed first, downloaded and started by launchers: '%s'.\n",
               result.first_ordinary.c_str());
    else
        printf("No ordinary file: outside beta-test mode launchers download nothing.\n");
    if (!result.first_beta.empty())
        printf("First beta file, for launchers in beta-test mode: '%s'.\n",
               result.first_beta.c_str());
    if (key_path)
        printf("Signed as release serial %lld, for launchers built with the public key %s.\n",
               static_cast<long long>(serial), signer.public_text().c_str());
    return fflush(stdout) == 0 ? 0 : exit_refused;
}

} // namespace

int main(int argc, char **argv)
{
    bool nginx = false;
    static update_site_list built_in_sites;
    (void)update_site_list_parse(MORVELLE_UPDATE_URL, &built_in_sites);
    const char *server_name = built_in_sites.count > 0 ? built_in_sites.urls[0].host : "";
    const char *sign_key = nullptr;
    const char *new_key_path = nullptr;
    const char *serial_text = nullptr;
    const char *tls_certificate = nullptr, *tls_key = nullptr;
    const char *operands[2] = {nullptr, nullptr};
    int count = 0;
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (!options_done && arg[0] == '-' && arg[1] != '\0') {
            if (strcmp(arg, "--") == 0) {
                options_done = true;
            } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
                printf("%s%s%s", usage_text, server_name, usage_text_after_name);
                return fflush(stdout) == 0 ? 0 : exit_refused;
            } else if (strcmp(arg, "--version") == 0) {
                printf("morvelle-publish %s\n", MORVELLE_PACKAGE_VERSION);
                return fflush(stdout) == 0 ? 0 : exit_refused;
            } else if (strcmp(arg, "--print-nginx") == 0) {
                nginx = true;
            } else if (strcmp(arg, "--sign") == 0) {
                if (++i == argc)
                    return usage_error("--sign needs a key file");
                sign_key = argv[i];
            } else if (strcmp(arg, "--serial") == 0) {
                if (++i == argc)
                    return usage_error("--serial needs a number");
                serial_text = argv[i];
            } else if (strcmp(arg, "--new-key") == 0) {
                if (++i == argc)
                    return usage_error("--new-key needs a key file");
                new_key_path = argv[i];
            } else if (strcmp(arg, "--tls") == 0) {
                if (argc - i < 3)
                    return usage_error("--tls needs a certificate file and a key file");
                tls_certificate = argv[++i];
                tls_key = argv[++i];
            } else if (strcmp(arg, "--server-name") == 0) {
                if (++i == argc)
                    return usage_error("--server-name needs a host name");
                server_name = argv[i];
            } else {
                return usage_error((std::string("unknown option ") + arg).c_str());
            }
        } else if (count < 2) {
            operands[count++] = arg;
        } else {
            return usage_error("too many arguments");
        }
    }
    if (new_key_path) {
        if (count != 0 || nginx || sign_key || serial_text)
            return usage_error("--new-key takes no other arguments");
        return new_key(new_key_path);
    }
    if (nginx && (sign_key || serial_text))
        return usage_error("--print-nginx does not sign");
    if (tls_certificate && !nginx)
        return usage_error("--tls goes with --print-nginx");
    if (!sign_key != !serial_text)
        return usage_error("--sign and --serial go together");
    int64_t serial = 0;
    if (serial_text && !parse_release_serial(serial_text, &serial))
        return usage_error("--serial needs a number of 1 to 18 digits");
    if (nginx) {
        if (count != 1)
            return usage_error("--print-nginx needs SITE_DIR alone");
        return print_nginx(operands[0], server_name, tls_certificate, tls_key);
    }
    if (count != 2)
        return usage_error("needs RELEASE_DIR and SITE_DIR");
    return publish(operands[0], operands[1], sign_key, serial);
}

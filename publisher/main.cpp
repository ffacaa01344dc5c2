// morvelle-publish: turns a release folder into the folder an update server serves.
#include "publisher/nginx_block.h"
#include "publisher/publish.h"
#include "publisher/release_checks.h"
#include "publisher/release_signing.h"
#include "support/paths.h"
#include "updater/release_trust.h"
#include "updater/update_site.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The first line of the help, which a usage error repeats.
#define MORVELLE_PUBLISH_USAGE \
    "Usage: morvelle-publish [--sign KEYFILE --serial N] RELEASE_DIR SITE_DIR\n"

// The help: this, the default server name, and usage_text_after_name.
const char *const usage_text = MORVELLE_PUBLISH_USAGE
    "       morvelle-publish [--sign KEYFILE --serial N] --withdraw NAME SITE_DIR\n"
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
    "                       launcher refuses a release older than one it accepted, so\n"
    "                       it must be above the serial the site carries\n"
    "  --force-serial       publish even when --serial is not above the site's serial\n"
    "  --rollout PERCENT    give the release's new first file (and first beta file) to\n"
    "                       PERCENT (1 to 100, default 100) of the players; publish\n"
    "                       again with a higher share to let more players in\n"
    "  --deltas N           offer the first files as patches from the first files of\n"
    "                       the last N (0 to 16, default 2) releases published into\n"
    "                       SITE_DIR, and compressed; 0 writes the site as before,\n"
    "                       without compressed files, patches or site history\n"
    "  --level N            zstd level of the patches and compressed files (1 to 19,\n"
    "                       default 19 for patches and 18 for compressed files; lower\n"
    "                       publishes faster, players fetch more)\n"
    "  --withdraw NAME      withdraw the file NAME from the release SITE_DIR carries:\n"
    "                       launchers remove it and start the build listed before it\n"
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

// Exit status: 0 done, 1 refused or failed, 2 bad command line.
constexpr int exit_refused = 1;
constexpr int exit_usage = 2;

// This has the callback shape that publish_release and withdraw_from_site take; the context
// pointer is ignored.
void to_standard_error(void *, const char *text)
{
    fprintf(stderr, "morvelle-publish: %s\n", text);
}

// What went wrong, the usage line and where the rest is, on standard error.
int usage_error(const char *text)
{
    // The usage line is pasted into the format string at compile time; the message goes through
    // %s, so a '%' in an unknown option is printed as it is.
    fprintf(stderr,
            "morvelle-publish: %s\n" MORVELLE_PUBLISH_USAGE
            "Try 'morvelle-publish --help' for more information.\n",
            text);
    return exit_usage;
}

int print_nginx(const char *site_dir, const char *server_name, const char *certificate,
                const char *key)
{
    // Paths are made absolute, since nginx_server_block refuses a relative site folder or TLS
    // file.
    std::string site = absolute_path(site_dir);
    nginx_tls tls;
    if (certificate) {
        tls.certificate = absolute_path(certificate);
        tls.key = absolute_path(key);
    }
    std::string text;
    // On refusal, text holds the reason instead of the block.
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
    // The note goes to standard error and the public key alone to standard output, so the key can
    // be captured from the output.
    fprintf(stderr,
            "morvelle-publish: the private key is in '%s'; keep it secret and off the update "
            "server. Build the launcher with -DMORVELLE_RELEASE_PUBKEY=%s\n",
            key_path, public_text.c_str());
    printf("%s\n", public_text.c_str());
    // fflush is checked so that a failed write to standard output, such as a full disk, gives
    // status 1 instead of 0.
    return fflush(stdout) == 0 ? 0 : exit_refused;
}

// The first files now listed, as the publish and withdraw runs print them.
void print_first_files(const publish_result &result)
{
    // An empty first_ordinary means the site lists no ordinary file.
    if (!result.first_ordinary.empty())
        printf("Listed first, downloaded and started by launchers: '%s'.\n",
               result.first_ordinary.c_str());
    else
        printf("No ordinary file: outside beta-test mode launchers download nothing.\n");
    if (!result.first_beta.empty())
        printf("First beta file, for launchers in beta-test mode: '%s'.\n",
               result.first_beta.c_str());
}

// Thousands separated by commas, as the byte counts are printed.
std::string grouped(int64_t value)
{
    std::string digits = std::to_string(value), out;
    for (size_t i = 0; i < digits.size(); i++) {
        // A comma goes before each digit that has a multiple of three digits after it: "1234567"
        // has 6 digits after index 1 and 3 after index 4, giving "1,234,567".
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// Per first file: what a new player and a player of each earlier release download.
void print_offers(const publish_result &result)
{
    for (const delta_offer &offer : result.offers) {
        // An offer with no earlier file is the full download for a new player.
        std::string who = offer.from.empty() ? std::string("a new player")
                                             : "a player with '" + offer.from + "' (release " +
                                                   std::to_string(offer.release) + ")";
        printf("'%s': %s downloads %s bytes (%s).\n", offer.file.c_str(), who.c_str(),
               grouped(offer.bytes).c_str(), offer.how.c_str());
    }
}

int publish(const char *release_dir, const char *site_dir, const char *key_path, int64_t serial,
            bool force_serial, int rollout_percent, const char *withdraw_name,
            const delta_settings &deltas)
{
    // The signer is declared here so that it outlives the publish or withdraw call that reaches it
    // through signing.signer.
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
        signing.force_serial = force_serial;
    }
    publish_result result;
    // Withdrawing leaves release_dir, rollout and deltas unused; any failure has already been
    // reported through to_standard_error.
    if (withdraw_name) {
        if (withdraw_from_site(withdraw_name, site_dir, &result, to_standard_error, nullptr,
                               key_path ? &signing : nullptr) != 1)
            return exit_refused;
        printf("Withdrew '%s' from %s: launchers remove it and start the build listed before "
               "it.\n",
               withdraw_name, result.folder.c_str());
        print_first_files(result);
        if (key_path)
            printf("Signed as release serial %lld.\n", static_cast<long long>(serial));
        return fflush(stdout) == 0 ? 0 : exit_refused;
    }
    // Only status 1 counts as published; every other status has already been reported through the
    // callback.
    int status = publish_release(release_dir, site_dir, &result, to_standard_error, nullptr,
                                 key_path ? &signing : nullptr, rollout_percent, &deltas);
    if (status != 1)
        return exit_refused;
    // Each file that launchers never fetch gets a warning, then one explanation for all of them.
    for (const std::string &name : result.never_downloaded)
        fprintf(stderr,
                "morvelle-publish: warning: %s is neither listed first nor a program: launchers "
                "never download it\n",
                quoted_name(path_join(release_dir, name)).c_str());
    if (!result.never_downloaded.empty())
        fputs("morvelle-publish: warning: launchers download only the first file listed whose "
              "name holds no \"beta\" (names sort greatest first) and, in beta-test mode, the "
              "first beta file: ship the client as one program file.\n",
              stderr);
    // Only result.files picks the singular or plural; the byte total is printed ungrouped.
    printf("Published %d file%s (%lld bytes) into %s: %d linked, %d copied, %d already there.\n",
           result.files, result.files == 1 ? "" : "s", static_cast<long long>(result.bytes),
           result.folder.c_str(), result.linked, result.copied, result.unchanged);
    print_first_files(result);
    print_offers(result);
    for (const std::string &name : result.rolled_out)
        printf("Rolled out to %d%% of players: '%s'; the others keep what they have.\n",
               rollout_percent, name.c_str());
    // A partial rollout with nothing rolled out means the first files did not change.
    if (rollout_percent < 100 && result.rolled_out.empty())
        printf("Nothing new to roll out: the first files are the ones the site listed before.\n");
    if (key_path)
        printf("Signed as release serial %lld, for launchers built with the public key %s.\n",
               static_cast<long long>(serial), signer.public_text().c_str());
    return fflush(stdout) == 0 ? 0 : exit_refused;
}

} // namespace

int main(int argc, char **argv)
{
    bool nginx = false;
    // It is static so it lasts the whole run; the parse result is ignored, and with no URL the
    // default server name is empty, which nginx_server_block refuses unless --server-name gives
    // one.
    static update_site_list built_in_sites;
    (void)update_site_list_parse(MORVELLE_UPDATE_URL, &built_in_sites);
    const char *server_name = built_in_sites.count > 0 ? built_in_sites.urls[0].host : "";
    const char *sign_key = nullptr;
    const char *new_key_path = nullptr;
    const char *serial_text = nullptr;
    const char *tls_certificate = nullptr, *tls_key = nullptr;
    bool force_serial = false;
    const char *rollout_text = nullptr;
    const char *withdraw_name = nullptr;
    const char *deltas_text = nullptr;
    const char *level_text = nullptr;
    // The options that take one value: the option, what its value is (for the refusal when it
    // is missing) and where the value goes.
    const struct {
        // Each entry maps an option to the pointer its value is stored in; the value text fills
        // the "needs ..." refusal.
        const char *option;
        const char *value;
        const char **to;
    } valued[] = {
        {"--sign", "a key file", &sign_key},
        {"--serial", "a number", &serial_text},
        {"--rollout", "a percentage", &rollout_text},
        {"--deltas", "a number", &deltas_text},
        {"--level", "a number", &level_text},
        {"--withdraw", "a file name", &withdraw_name},
        {"--new-key", "a key file", &new_key_path},
        {"--server-name", "a host name", &server_name},
    };
    // At most two operands are kept; a third is refused.
    const char *operands[2] = {nullptr, nullptr};
    int count = 0;
    bool options_done = false;
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        // A lone "-" counts as an operand, as does everything after "--".
        if (!options_done && arg[0] == '-' && arg[1] != '\0') {
            if (strcmp(arg, "--") == 0) {
                options_done = true;
            } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
                // The default server name is printed between the two parts of the help, so the
                // help shows the host actually in use.
                printf("%s%s%s", usage_text, server_name, usage_text_after_name);
                return fflush(stdout) == 0 ? 0 : exit_refused;
            } else if (strcmp(arg, "--version") == 0) {
                printf("morvelle-publish %s\n", MORVELLE_PACKAGE_VERSION);
                return fflush(stdout) == 0 ? 0 : exit_refused;
            } else if (strcmp(arg, "--print-nginx") == 0) {
                nginx = true;
            } else if (strcmp(arg, "--force-serial") == 0) {
                force_serial = true;
            } else if (strcmp(arg, "--tls") == 0) {
                // Two values must follow: with argc 4 and --tls at i 2, only argv[3] remains, so 4
                // - 2 < 3 refuses.
                if (argc - i < 3)
                    return usage_error("--tls needs a certificate file and a key file");
                tls_certificate = argv[++i];
                tls_key = argv[++i];
            } else {
                // A repeated option keeps its last value, since each match overwrites *to.
                auto *v = std::find_if(std::begin(valued), std::end(valued),
                                       [&](const auto &o) { return strcmp(arg, o.option) == 0; });
                if (v == std::end(valued))
                    return usage_error((std::string("unknown option ") + arg).c_str());
                // An option given last has no value.
                if (++i == argc)
                    return usage_error((std::string(v->option) + " needs " + v->value).c_str());
                *v->to = argv[i];
            }
        } else if (count < 2) {
            operands[count++] = arg;
        } else {
            return usage_error("too many arguments");
        }
    }
    // --new-key is handled before the other checks and refuses operands and the publishing
    // options.
    if (new_key_path) {
        if (count != 0 || nginx || sign_key || serial_text || rollout_text || withdraw_name)
            return usage_error("--new-key takes no other arguments");
        return new_key(new_key_path);
    }
    if (nginx && (sign_key || serial_text))
        return usage_error("--print-nginx does not sign");
    if (tls_certificate && !nginx)
        return usage_error("--tls goes with --print-nginx");
    if (nginx && (rollout_text || withdraw_name))
        return usage_error("--print-nginx takes SITE_DIR alone");
    // Negating both makes each side a plain present-or-absent flag, so this refuses exactly one of
    // the two being given.
    if (!sign_key != !serial_text)
        return usage_error("--sign and --serial go together");
    if (force_serial && !serial_text)
        return usage_error("--force-serial goes with --sign and --serial");
    int64_t serial = 0;
    // The same digit parser reads --rollout, --deltas and --level below, each with its own range.
    if (serial_text && !parse_release_serial(serial_text, &serial))
        return usage_error("--serial needs a number of 1 to 18 digits");
    int rollout_percent = 100;
    if (rollout_text) {
        int64_t value = 0;
        // Zero fails the range check; the leading-digit test also refuses forms such as "050".
        if (!parse_release_serial(rollout_text, &value) || value < 1 || value > 100 ||
            rollout_text[0] == '0')
            return usage_error("--rollout needs a percentage of 1 to 100");
        rollout_percent = int(value);
    }
    delta_settings deltas;
    if (deltas_text) {
        int64_t value = 0;
        // "0" is accepted here (no deltas), but a leading zero such as "02" is not.
        if (!parse_release_serial(deltas_text, &value) || value > site_deltas_max ||
            (deltas_text[0] == '0' && deltas_text[1] != '\0'))
            return usage_error("--deltas needs a number of 0 to 16");
        deltas.deltas = int(value);
    }
    if (level_text) {
        int64_t value = 0;
        if (!parse_release_serial(level_text, &value) || value < 1 || value > 19 ||
            level_text[0] == '0')
            return usage_error("--level needs a number of 1 to 19");
        deltas.level = int(value);
    }
    // Delta settings only matter when a release is published.
    if ((deltas_text || level_text) && (nginx || withdraw_name || new_key_path))
        return usage_error("--deltas and --level go with publishing a release");
    if (nginx) {
        if (count != 1)
            return usage_error("--print-nginx needs SITE_DIR alone");
        return print_nginx(operands[0], server_name, tls_certificate, tls_key);
    }
    if (withdraw_name) {
        if (rollout_text)
            return usage_error("--withdraw and --rollout do not go together");
        if (count != 1)
            return usage_error("--withdraw NAME needs SITE_DIR alone");
        // A withdraw has no release folder and uses a rollout of 100.
        return publish(nullptr, operands[0], sign_key, serial, force_serial, 100, withdraw_name,
                       deltas);
    }
    // An ordinary publish needs exactly RELEASE_DIR and SITE_DIR.
    if (count != 2)
        return usage_error("needs RELEASE_DIR and SITE_DIR");
    return publish(operands[0], operands[1], sign_key, serial, force_serial, rollout_percent,
                   nullptr, deltas);
}

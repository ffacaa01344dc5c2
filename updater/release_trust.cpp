// Signed releases: the trusted key, the release serial line and the stored serial.
#include "updater/release_trust.h"

#include "support/bounded_read.h"
#include "support/char_class.h"
#include "support/paths.h"
#include "support/safe_replace.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Up to 18 digits, so that the value always fits in int64_t.
constexpr int serial_max_digits = 18;

// 1 with *serial when `text` is 1 to 18 digits followed by `end` (or the text's end for null).
int parse_serial(const char *text, const char *end, int64_t *serial)
{
    int64_t value = 0;
    int digits = 0;
    for (; is_decimal_digit(*text); text++, digits++) {
        if (digits == serial_max_digits)
            return 0;
        value = value * 10 + (*text - '0');
    }
    if (digits == 0 || strcmp(text, end ? end : "") != 0)
        return 0;
    *serial = value;
    return 1;
}

} // namespace

int release_trust_set_up(release_trust *trust, const char *key_text, const char *config_dir)
{
    trust->key_ok = ed25519_public_key_from_text(key_text, trust->public_key);
    trust->serial_path.assign(config_dir);
    path_append(&trust->serial_path, release_serial_file_name);
    return trust->key_ok;
}

int parse_release_serial(const char *text, int64_t *serial)
{
    return text && parse_serial(text, nullptr, serial);
}

int release_serial_load(const char *path, int64_t *serial)
{
    *serial = 0;
    tavi_read_refusal refusal;
    FILE *stream = tavi_open_bounded_read(path, release_serial_max_file_size, &refusal);
    if (!stream)
        return refusal == TAVI_READ_MISSING ? 0 : -1;
    char text[release_serial_max_file_size + 2];
    size_t length = fread(text, 1, sizeof text - 1, stream);
    fclose(stream);
    text[length] = '\0';
    if (strlen(text) != length || !parse_serial(text, "\n", serial)) {
        *serial = 0;
        return -1;
    }
    return 1;
}

int release_serial_store(const char *path, int64_t serial)
{
    tavi_safe_replace save;
    if (!tavi_safe_replace_begin(&save, path))
        return 0;
    if (fprintf(save.stream, "%" PRId64 "\n", serial) > 0)
        return tavi_safe_replace_commit(&save);
    tavi_safe_replace_abort(&save);
    return 0;
}

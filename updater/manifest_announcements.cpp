// Reading the manifest's announcement lines through one table of {prefix, handler} rows.
#include "updater/manifest_announcements.h"

#include "updater/release_trust.h"

#include <cstring>

namespace {

// Each handler reads the text after its row's prefix. 1 when it is well formed (and recorded
// in *out); 0 leaves *out untouched.
typedef int (*announcement_handler)(const char *rest, manifest_announcements *out);

int take_release_serial(const char *rest, manifest_announcements *out)
{
    int64_t serial = 0;
    if (!parse_release_serial(rest, &serial))
        return 0;
    // The first release-serial line names the release; a later one changes nothing.
    if (out->release_serial < 0)
        out->release_serial = serial;
    return 1;
}

int take_hash_kind(const char *rest, manifest_announcements *out)
{
    if (strcmp(rest, hash_kind_sha256) != 0)
        return 0;
    out->hash_is_sha256 = true;
    return 1;
}

struct announcement_row {
    const char *prefix;
    announcement_handler take;
};

constexpr announcement_row announcement_rows[] = {
    {release_serial_prefix, take_release_serial},
    {hash_kind_prefix, take_hash_kind},
};

} // namespace

int take_manifest_announcement(const char *line, manifest_announcements *out)
{
    if (!line)
        return 0;
    for (const announcement_row &row : announcement_rows) {
        size_t length = strlen(row.prefix);
        if (strncmp(line, row.prefix, length) == 0)
            return row.take(line + length, out);
    }
    return 0;
}

int parse_release_serial_line(const char *line, int64_t *serial)
{
    manifest_announcements said;
    if (!line || strncmp(line, release_serial_prefix, strlen(release_serial_prefix)) != 0 ||
        !take_manifest_announcement(line, &said))
        return 0;
    *serial = said.release_serial;
    return 1;
}

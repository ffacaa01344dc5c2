// Reading the manifest's announcement lines through one table of {prefix, handler} rows.
#include "updater/manifest_announcements.h"

#include "support/char_class.h"
#include "updater/file_manifest.h"
#include "updater/release_trust.h"

#include <algorithm>
#include <cstring>
#include <utility>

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

// A name as a record names a file: not empty, no ".." component (see manifest_name_is_safe).
int take_withdrawn(const char *rest, manifest_announcements *out)
{
    if (!manifest_name_is_safe(rest) || out->withdrawn.size() >= size_t(manifest_withdrawn_max))
        return 0;
    // Kept sorted, each name once, so that every record of a large manifest is looked up fast.
    auto at = std::lower_bound(out->withdrawn.begin(), out->withdrawn.end(), rest);
    if (at == out->withdrawn.end() || *at != rest)
        out->withdrawn.emplace(at, rest);
    return 1;
}

// PERCENT is 1 to 99 without leading zeros, then one space and the name.
int take_rollout(const char *rest, manifest_announcements *out)
{
    int percent = 0, digits = 0;
    for (; is_decimal_digit(rest[digits]) && digits < 3; digits++)
        percent = percent * 10 + (rest[digits] - '0');
    if (digits == 0 || rest[0] == '0' || percent > 99 || rest[digits] != ' ' ||
        !manifest_name_is_safe(rest + digits + 1) ||
        out->rollouts.size() >= size_t(manifest_rollouts_max))
        return 0;
    manifest_rollout rollout;
    rollout.percent = percent;
    rollout.name = rest + digits + 1;
    out->rollouts.push_back(std::move(rollout));
    return 1;
}

struct announcement_row {
    const char *prefix;
    announcement_handler take;
};

constexpr announcement_row announcement_rows[] = {
    {release_serial_prefix, take_release_serial},
    {hash_kind_prefix, take_hash_kind},
    {withdrawn_prefix, take_withdrawn},
    {rollout_prefix, take_rollout},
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

bool manifest_announcements::is_withdrawn(const char *name) const
{
    return name && std::binary_search(withdrawn.begin(), withdrawn.end(), name);
}

int manifest_announcements::rollout_percent(const char *name) const
{
    for (const manifest_rollout &rollout : rollouts)
        if (name && rollout.name == name)
            return rollout.percent;
    return 100;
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

// Reading the manifest's announcement lines through one table of {prefix, handler} rows.
#include "updater/manifest_announcements.h"

#include "support/char_class.h"
#include "updater/file_manifest.h"
#include "updater/release_trust.h"

#include <algorithm>
#include <cstdint>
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

// A hash as the publisher writes it: 64 lower-case hex digits, then `end`. Moves *text past it.
bool take_hash(const char **text, std::string *hash, char end)
{
    const char *at = *text;
    for (int i = 0; i < 64; i++)
        if (!is_decimal_digit(at[i]) && !(at[i] >= 'a' && at[i] <= 'f'))
            return false;
    if (at[64] != end)
        return false;
    hash->assign(at, 64);
    *text = at + 64 + (end ? 1 : 0);
    return true;
}

// A size: 1 to 10 digits without leading zero, at most delta-able (2^31 - 1), then `end`.
bool take_size(const char **text, int64_t *size, char end)
{
    const char *at = *text;
    int64_t value = 0;
    int digits = 0;
    for (; is_decimal_digit(at[digits]) && digits < 11; digits++)
        value = value * 10 + (at[digits] - '0');
    if (digits == 0 || digits > 10 || (at[0] == '0' && digits > 1) || value > INT32_MAX ||
        at[digits] != end)
        return false;
    *size = value;
    *text = at + digits + (end ? 1 : 0);
    return true;
}

int take_compressed(const char *rest, manifest_announcements *out)
{
    manifest_compressed compressed;
    if (out->compressed.size() >= size_t(manifest_compressed_max) ||
        !take_hash(&rest, &compressed.hash, ' ') || !take_size(&rest, &compressed.size, '\0') ||
        compressed.size == 0)
        return 0;
    out->compressed.push_back(std::move(compressed));
    return 1;
}

int take_patch(const char *rest, manifest_announcements *out)
{
    manifest_patch patch;
    if (out->patches.size() >= size_t(manifest_patches_max) ||
        !take_hash(&rest, &patch.old_hash, ' ') || !take_size(&rest, &patch.old_size, ' ') ||
        !take_hash(&rest, &patch.new_hash, ' ') || !take_size(&rest, &patch.size, '\0') ||
        patch.size == 0)
        return 0;
    out->patches.push_back(std::move(patch));
    return 1;
}

struct announcement_row {
    const char *prefix;
    announcement_handler take;
};

constexpr announcement_row announcement_rows[] = {
    {release_serial_prefix, take_release_serial}, {hash_kind_prefix, take_hash_kind},
    {withdrawn_prefix, take_withdrawn},           {rollout_prefix, take_rollout},
    {compressed_prefix, take_compressed},         {patch_prefix, take_patch},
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

const manifest_compressed *manifest_announcements::find_compressed(const char *hash) const
{
    for (const manifest_compressed &c : compressed)
        if (hash && c.hash == hash)
            return &c;
    return nullptr;
}

const manifest_patch *manifest_announcements::find_patch(const char *old_hash, int64_t old_size,
                                                         const char *new_hash) const
{
    for (const manifest_patch &p : patches)
        if (old_hash && new_hash && p.old_hash == old_hash && p.old_size == old_size &&
            p.new_hash == new_hash)
            return &p;
    return nullptr;
}

std::string site_compressed_name(const std::string &hash)
{
    return std::string(site_delta_folder) + "/" + hash + ".zst";
}

std::string site_patch_name(const std::string &old_hash, const std::string &new_hash)
{
    return std::string(site_delta_folder) + "/" + old_hash + "-" + new_hash + ".patch";
}

std::string compressed_line(const manifest_compressed &compressed)
{
    return compressed_prefix + compressed.hash + " " + std::to_string(compressed.size);
}

std::string patch_line(const manifest_patch &patch)
{
    return patch_prefix + patch.old_hash + " " + std::to_string(patch.old_size) + " " +
           patch.new_hash + " " + std::to_string(patch.size);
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

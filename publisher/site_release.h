// The release a site carries now: its compressed manifest read back the way launchers read it.
#pragma once

#include "updater/manifest_announcements.h"

#include <cstdint>
#include <string>
#include <vector>

// The manifest is read only up to this size: a larger one is not the publisher's.
constexpr int64_t site_manifest_max_size = 256LL * 1024 * 1024;

struct site_record {
    std::string hash;
    int32_t size = 0;
    std::string name;
};

struct site_release {
    bool exists = false;              // the download folder holds a manifest
    std::vector<site_record> records; // in manifest order, greatest name first
    int64_t serial = -1;              // its release-serial line, or -1 for none
    manifest_announcements announced; // everything its comment lines announce
};

// Reads the manifest in the download folder `folder`. 1 with *release filled (exists false when
// there is no manifest); 0 when a manifest is there but is not one launchers read whole (not a
// regular file, too large, unreadable, not a whole gzip stream, a line that is no manifest line),
// *error then says why as a clause.
[[nodiscard]] int read_site_release(const std::string &folder, site_release *release,
                                    std::string *error);

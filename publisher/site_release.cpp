// Reading back the manifest a site carries, through the launcher's own manifest reader.
#include "publisher/site_release.h"

#include "publisher/release_checks.h"
#include "support/bounded_read.h"
#include "support/debug_log.h"
#include "support/paths.h"
#include "updater/remote_manifest_fetch.h"
#include "updater/update_site.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t read_block = 1 << 16;

} // namespace

int read_site_release(const std::string &folder, site_release *release, std::string *error)
{
    *release = site_release();
    tavi_read_refusal refusal = TAVI_READ_FAILED;
    FILE *stream = tavi_open_bounded_read(path_join(folder, update_site_manifest_name).c_str(),
                                          site_manifest_max_size, &refusal);
    if (!stream) {
        if (refusal == TAVI_READ_MISSING)
            return 1;
        *error = tavi_read_refusal_text(refusal);
        return 0;
    }
    release->exists = true;
    http_fetch_remote_manifest_data reader;
    // The reader reports what it refuses to the launcher's log; here the refusal is the message.
    report_error_disable();
    int ok = reader.start_fetch();
    char block[read_block];
    size_t length;
    while (ok && (length = fread(block, 1, sizeof block, stream)) > 0)
        ok = reader.download_data_callback(block, int(length));
    ok = ok && !ferror(stream);
    fclose(stream);
    int count = reader.finish_fetch(ok);
    report_error_enable();
    if (count < 0) {
        *error = "is not a whole manifest";
        return 0;
    }
    for (const manifest_record *r = reader.first_record(); r; r = r->link)
        release->records.push_back({r->hash ? r->hash : "", r->size, r->name ? r->name : ""});
    release->announced = reader.announcements();
    release->serial = release->announced.release_serial;
    return 1;
}

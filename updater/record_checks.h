// Records a launcher can never install or keep: refused when the manifest is read, each with a
// line naming it, so that the rest of the release is still used instead of fetching and throwing
// away the same file on every start. The publisher refuses every name refused here
// (publisher/release_checks).
#pragma once

#include "support/fixed_string.h"
#include "support/hash_table.h"
#include "updater/file_manifest.h"

#include <cstdint>

// A component of a name (the text between two '/') longer than this is no Linux file name.
constexpr int record_component_max_length = 255;
// The largest size a record may list. INT32_MAX itself, the size field's ceiling, is refused: a
// body that long leaves the transfer's 32-bit counts no room, and such a record was seen fetched
// and thrown away on every start.
constexpr int32_t record_max_size = INT32_MAX - 1;

// Why a file of this name could never be put in place, as a clause after "it" ("has a \"..\"
// component"), or null when it could: an empty or null name, a ".." component, a name ending in
// '/' or in a "." component (it names a folder), a component longer than
// record_component_max_length bytes, a line feed or carriage return.
const char *record_name_problem(const char *name);

// record_name_problem's clause for the record's name, or one for a size below 0 or above
// record_max_size, or for a record whose line the local manifest could not read back
// (manifest_record_reads_back: a name too long beside its hash). Null when the record is fine.
const char *record_problem(const manifest_record *record);

// The records of one manifest, checked in manifest order: record_problem, then a name that is a
// folder below the destination directory, then a name that an earlier record of the manifest
// already listed (the first listing counts). Keeps the names it let through, not the records'
// memory: the records must outlive the checker.
class manifest_record_checks {
public:
    // `destination_dir` (copied) is where the records' files go; null or "" for none.
    explicit manifest_record_checks(const char *destination_dir);
    ~manifest_record_checks() = default;
    manifest_record_checks(const manifest_record_checks &) = delete;
    manifest_record_checks &operator=(const manifest_record_checks &) = delete;

    // The clause that refuses `record`, or null when it may be used; a record let through is
    // remembered, so that a later record of its name is refused.
    const char *problem_of(const manifest_record *record);

private:
    fixed_string destination_;
    VoidPointerHashTable listed_;
};

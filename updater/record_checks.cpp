// The checks that refuse records a launcher could never install or keep.
#include "updater/record_checks.h"

#include "support/paths.h"

#include <cstring>
#include <sys/stat.h>

namespace {

// Hashes a stored record by its name only, so that a record and the bare name it carries land in
// the same bucket; listed_ hashes what it holds with this, and what find is given with name_hash.
uint32_t record_name_hash(const void *record)
{
    return string_hash(static_cast<const manifest_record *>(record)->name);
}
uint32_t name_hash(const void *name) { return string_hash(static_cast<const char *>(name)); }
// Matches a stored record against a looked-up name, bytewise.
int record_has_name(const void *record, const void *name)
{
    return strcmp(static_cast<const manifest_record *>(record)->name,
                  static_cast<const char *>(name)) == 0;
}

} // namespace

// The checks run in this order and the first one that fails names the problem, so "a/../b" is
// reported for its ".." even if another component is also too long.
const char *record_name_problem(const char *name)
{
    if (!name || !*name)
        return "has an empty name";
    if (!manifest_name_is_safe(name))
        return "has a \"..\" component";
    if (strpbrk(name, "\n\r"))
        return "holds a line feed or carriage return";
    // Only the last component decides whether the name is a folder: "dir/" leaves an empty last
    // component, and "dir/." leaves ".".
    const char *last = strrchr(name, '/');
    last = last ? last + 1 : name;
    if (*last == '\0' || strcmp(last, ".") == 0)
        return "ends in '/' or in a \".\" component, which names a folder, not a file";
    // Walks the components between slashes; for "ab/c" it checks "ab" (2 bytes), steps past the
    // '/', checks "c" and returns null at the terminator. The last component always ends at '\0',
    // so the loop always returns.
    for (const char *component = name;;) {
        size_t length = strcspn(component, "/");
        if (length > size_t(record_component_max_length))
            return "has a component longer than 255 bytes";
        if (component[length] == '\0')
            return nullptr;
        component += length + 1;
    }
}

const char *record_problem(const manifest_record *record)
{
    if (const char *problem = record_name_problem(record->name))
        return problem;
    if (record->size < 0 || record->size > record_max_size)
        return "lists a size below 0 or above 2147483646 bytes";
    if (!manifest_record_reads_back(record))
        return "would not fit a line of the launcher's own manifest";
    return nullptr;
}

manifest_record_checks::manifest_record_checks(const char *destination_dir)
    : destination_(destination_dir ? destination_dir : ""),
      listed_(record_name_hash, name_hash, record_has_name)
{
}

const char *manifest_record_checks::problem_of(const manifest_record *record)
{
    if (const char *problem = record_problem(record))
        return problem;
    // A duplicate is refused before the disk is looked at. Only names let through are added, so a
    // refused record never blocks a later record of its name.
    if (listed_.find(record->name))
        return "is listed before; the first listing counts";
    if (!destination_.empty()) {
        fixed_string path(destination_.c_str());
        path_append(&path, record->name);
        // A link is replaced by the rename itself, whatever it points at.
        struct stat st;
        // lstat does not follow a final link, so only a real folder at the path refuses the
        // record.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return "names a folder that is in the way";
    }
    // Out of memory, the name is simply not remembered: a later duplicate then goes through.
    (void)listed_.add(const_cast<manifest_record *>(record));
    return nullptr;
}

// The launcher's own files in its executables directory.
#include "updater/launcher_files.h"

#include <cstring>

const char *const launcher_own_files[] = {
    local_manifest_name,  local_manifest_temporary_name,  updater_lock_name, download_file_name,
    download_record_name, download_record_temporary_name, nullptr,
};

int name_starts_with_component(const char *name, const char *top)
{
    if (!name || !top)
        return 0;
    // "dir" + "/" + "/x" and "dir/./x" are the same file as "dir/x".
    for (;;) {
        if (name[0] == '/')
            name++;
        else if (name[0] == '.' && name[1] == '/')
            name += 2;
        else
            break;
    }
    size_t length = strcspn(name, "/");
    return length == strlen(top) && memcmp(name, top, length) == 0;
}

int launcher_file_name_is_reserved(const char *name)
{
    for (const char *const *own = launcher_own_files; *own; own++)
        if (name_starts_with_component(name, *own))
            return 1;
    return 0;
}

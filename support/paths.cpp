// Path texts: join, parent, and the lexical inside-a-folder check.
#include "support/paths.h"

#include "support/fixed_string.h"

#include <cstring>

namespace {

// Whether a folder of this text needs a '/' between itself and a name joined to it.
bool needs_separator(const char *folder, size_t length)
{
    return length > 0 && !(length == 1 && folder[0] == '/');
}

} // namespace

std::string path_join(const std::string &folder, const std::string &name)
{
    return needs_separator(folder.data(), folder.size()) ? folder + "/" + name : folder + name;
}

void path_append(fixed_string *path, const char *name)
{
    if (needs_separator(path->c_str(), size_t(path->size())))
        path->append('/');
    path->append(name);
}

path_text path_parent(const char *path, size_t length)
{
    size_t slash = length;
    while (slash > 0 && path[slash - 1] != '/')
        slash--;
    if (slash == 0)
        return {".", 1};
    // `slash` is one past the last '/'; the parent is what comes before it.
    if (slash == 1)
        return {"/", 1};
    return {path, slash - 1};
}

std::string path_parent(const std::string &path)
{
    path_text parent = path_parent(path.data(), path.size());
    return std::string(parent.text, parent.length);
}

int path_lies_inside(const char *path, const char *folder, path_inside_rule rule)
{
    if (!path || !folder || !*path || !*folder)
        return 0;
    size_t length = strlen(folder);
    if (strncmp(path, folder, length) != 0)
        return 0;
    char after = path[length];
    if (after == '\0')
        return rule == PATH_INSIDE_OR_SAME;
    // The root rule: "/" ends at a component boundary itself.
    return after == '/' || (length == 1 && folder[0] == '/');
}

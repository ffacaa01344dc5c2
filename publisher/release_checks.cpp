// Names and sizes a release must keep to.
#include "publisher/release_checks.h"

#include "publisher/site_writer.h"
#include "support/char_class.h"
#include "updater/launcher_files.h"

#include <cstdio>
#include <cstring>

namespace {

bool has_dot_dot_component(const char *name)
{
    for (const char *component = name;;) {
        size_t length = strcspn(component, "/");
        if (length == 2 && component[0] == '.' && component[1] == '.')
            return true;
        if (component[length] == '\0')
            return false;
        component += length + 1;
    }
}

static_assert(release_name_max_length == 947, "the refusal text names the limit");

} // namespace

const char *release_name_problem(const char *name)
{
    if (!name || !*name)
        return "has an empty name";
    if (has_dot_dot_component(name))
        return "has a \"..\" component";
    if (strpbrk(name, "\n\r"))
        return "holds a line feed or carriage return, which would split its manifest line";
    if (is_space_or_tab(name[0]))
        return "begins with a blank, which the launcher's manifest reader drops";
    if (launcher_file_name_is_reserved(name))
        return "is one of the launcher's own files in its executables folder";
    if (name_starts_with_component(name, update_site_manifest_name))
        return "has the name of the manifest itself";
    if (name_starts_with_component(name, update_site_signature_name))
        return "has the name of the manifest's signature";
    const char *slash = strrchr(name, '/');
    if (is_site_temporary_name(slash ? slash + 1 : name))
        return "has the form of the publisher's temporary files (.publish-N-N.tmp), which a later "
               "run removes from the site";
    if (strpbrk(name, "%?#"))
        return "holds '%', '?' or '#', which the launcher sends unescaped in its requests";
    if (strlen(name) > size_t(release_name_max_length))
        return "is longer than 947 bytes, too long for the launcher's manifest";
    return nullptr;
}

int check_release(const std::vector<release_file> &files, std::vector<release_problem> *problems)
{
    int added = 0;
    for (const release_file &file : files) {
        const char *name_problem = release_name_problem(file.name.c_str());
        if (name_problem) {
            problems->push_back({file.name, name_problem});
            added++;
        } else if (file.size > release_file_max_size) {
            problems->push_back({file.name, release_too_large_text});
            added++;
        }
    }
    if (files.empty()) {
        problems->push_back({"", "holds no files: an empty release"});
        added++;
    }
    return added;
}

std::string quoted_name(const std::string &name)
{
    std::string out = "'";
    for (unsigned char c : name) {
        char escape[8];
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\\')
            out += "\\\\";
        else if (c < 0x20 || c == 0x7f) {
            snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        } else
            out += char(c);
    }
    return out + "'";
}

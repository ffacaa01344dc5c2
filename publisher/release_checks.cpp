// Names and sizes a release must keep to.
#include "publisher/release_checks.h"

#include "publisher/site_writer.h"
#include "support/char_class.h"
#include "updater/launcher_files.h"
#include "updater/record_checks.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Whether the first bytes of a file are those of a program the kernel starts: a "#!" line, or an
// ELF header of an executable (a position-independent one has the type of a shared object).
bool starts_as_program(const unsigned char *head, size_t length)
{
    if (length >= 2 && head[0] == '#' && head[1] == '!')
        return true;
    if (length < EI_NIDENT + 2 || memcmp(head, ELFMAG, SELFMAG) != 0)
        return false;
    unsigned type = head[EI_DATA] == ELFDATA2MSB
                        ? unsigned(head[EI_NIDENT]) << 8 | head[EI_NIDENT + 1]
                        : unsigned(head[EI_NIDENT + 1]) << 8 | head[EI_NIDENT];
    return type == ET_EXEC || type == ET_DYN;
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

const char *release_program_problem(const char *path)
{
    int descriptor = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0)
        return strerror(errno);
    struct stat st;
    unsigned char head[EI_NIDENT + 2];
    ssize_t length = -1;
    if (fstat(descriptor, &st) == 0 && S_ISREG(st.st_mode))
        length = read(descriptor, head, sizeof head);
    int error = errno;
    close(descriptor);
    if (length < 0)
        return strerror(error);
    if (!(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)))
        return "has no execute bit";
    if (!starts_as_program(head, size_t(length)))
        return "is neither an ELF executable nor a \"#!\" script";
    return nullptr;
}

int check_release(const std::vector<release_file> &files, std::vector<release_problem> *problems)
{
    int added = 0;
    for (const release_file &file : files) {
        // Then whatever else the launcher would refuse to install (a component past 255 bytes).
        const char *name_problem = release_name_problem(file.name.c_str());
        if (!name_problem)
            name_problem = record_name_problem(file.name.c_str());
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

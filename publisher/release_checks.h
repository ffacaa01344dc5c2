// What a release must satisfy before anything is written: names and sizes the launcher can take.
#pragma once

#include "publisher/release_scan.h"
#include "updater/file_manifest.h"
#include "updater/record_checks.h"
#include "updater/update_site.h"

#include <cstdint>
#include <string>
#include <vector>

// A manifest line holds a SHA-256 hash (64 characters), a space, the size in at least ten
// columns and a space before the name; the launcher reads its own manifest back in lines of at
// most manifest_line_buffer_size - 1 characters, so longer names would come back cut.
constexpr int published_hash_length = 64;
constexpr int release_name_max_length = manifest_line_buffer_size - 1 - published_hash_length - 12;
// The size field is a signed 32-bit number, and launchers skip a record at its very ceiling: a
// file is published only when every launcher would take it.
constexpr int64_t release_file_max_size = record_max_size;
// The refusal of a larger file.
constexpr const char *release_too_large_text =
    "is too large; launchers take files of at most 2147483646 bytes (just under 2 GiB)";

// Why a file of this name (relative to the release folder) cannot be published, as a clause
// ("has a \"..\" component"), or null when it can. Refused: a ".." component; a line feed or
// carriage return; a leading space or tab; a name that is, or lies below, one of the launcher's
// own files, the manifest or its signature; a last component of the form of the publisher's
// temporary files (is_site_temporary_name: a later run removes such files from the site); '%',
// '?' or '#' (the launcher sends them unescaped, so the web server would read them as an escape,
// a query or a fragment); an empty name; a name longer than release_name_max_length bytes.
const char *release_name_problem(const char *name);

// Checks every file's name (release_name_problem, then every name the launcher refuses to
// install: record_name_problem) and size and that there is at least one file; appends a problem
// per refused file (and one, with an empty name, for an empty release). Returns the number added.
int check_release(const std::vector<release_file> &files, std::vector<release_problem> *problems);

// Why the file at `path`, listed first (the first ordinary or the first beta file, which
// launchers download and start), cannot be started, as a clause, or null when it is a program: a
// regular file with an execute bit that begins as an ELF executable (or position-independent
// executable) or as a "#!" script. A file that cannot be opened gives its error as the clause.
const char *release_program_problem(const char *path);

// `name` in single quotes for a message, with line feed, carriage return, tab, backslash and
// other control bytes written as \n, \r, \t, \\ and \xNN, so that one problem stays one line.
std::string quoted_name(const std::string &name);

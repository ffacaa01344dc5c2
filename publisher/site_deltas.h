// The compressed copies and patches a release's first files are offered as, beside the files in
// the site's "deltas" folder (see updater/manifest_announcements.h for the names and lines).
//
// For each first file (the first ordinary and the first beta file) of at least
// site_delta_min_file_size bytes: a zstd-compressed copy, and a patch from the corresponding first
// file of each of the last `deltas` earlier releases the site history names. Each is checked by
// applying or inflating it and comparing the result with the file; one that fails, or is not
// smaller than what a player would fetch otherwise (the compressed copy, else the file), is left
// out with a warning. A copy or patch already on the site is checked and kept, not made again.
#pragma once

#include "publisher/site_history.h"
#include "updater/manifest_announcements.h"

#include <cstdint>
#include <string>
#include <vector>

// Smaller files are offered whole: an extra request saves little on them.
constexpr int64_t site_delta_min_file_size = 64 * 1024;
// The most earlier releases a publisher makes patches from, and the default.
constexpr int site_deltas_max = 16;
constexpr int site_deltas_default = 2;

// What a player who has `from` (empty: nothing yet) downloads to get `file`.
struct delta_offer {
    std::string file;
    std::string from;
    int64_t release = 0; // of `from` in the site history; 0 for a new player
    int64_t bytes = 0;
    std::string how; // "patch", "compressed" or "whole file"
};

struct delta_settings {
    int deltas = site_deltas_default; // earlier releases to patch from; 0 for none
    int level = 0;                    // zstd level, 0 for the delta engine's defaults
};

// Receives each warning as a complete line.
typedef void (*delta_warning_callback)(void *user, const std::string &text);

// Makes (or checks) the offers for `files` (the release's first files as history entries, their
// bytes at `file_paths`) from the files of `history`, whose copies lie in the download folder
// `folder` under their names. Appends the announcements to *announced and what each player downloads to *offers.
// Failures are warnings: what failed is not offered. Returns 0 when the deltas folder cannot be
// made or flushed (nothing is then offered), else 1.
int make_site_deltas(const std::string &folder, const std::vector<history_file> &files,
                     const std::vector<std::string> &file_paths,
                     const std::vector<history_file> &history, const delta_settings &settings,
                     manifest_announcements *announced, std::vector<delta_offer> *offers,
                     delta_warning_callback warn, void *user);

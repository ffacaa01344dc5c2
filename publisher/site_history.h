// The releases a site has carried, oldest first: what the patches of a new release start from.
//
// The history is the text file "deltas/history.txt" in the download folder, one line per first
// file of a release: "<release number> <ordinary|beta> <hash> <size> <name>". Release numbers
// count up from 1; a release whose first files are those of the one before adds no line. Only the
// last site_history_max_releases releases are kept. The files themselves stay in the site under
// their names (publishing never removes a file), so a patch is made from the copy there once its
// digest is found to be the one the history names.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char *site_history_name = "deltas/history.txt";
constexpr int site_history_max_releases = 64;

struct history_file {
    int64_t release = 0;
    bool beta = false;
    std::string hash;
    int64_t size = 0;
    std::string name;
};

// Reads the history of the download folder `folder`. Missing: empty. Lines that are not history
// lines are passed over (the file is the publisher's own; a damaged line costs a patch, no more).
std::vector<history_file> read_site_history(const std::string &folder);

// The first files of kind `beta` of the last `count` releases in `history` that differ from the
// file of hash `hash` and from each other, newest first: the files a new first file is patched
// from.
std::vector<history_file> earlier_first_files(const std::vector<history_file> &history, bool beta,
                                              const std::string &hash, int count);

// `history` with the release made of `files` (their `release` fields are set here) added, unless
// its first files are those of the newest release already; trimmed to site_history_max_releases.
std::vector<history_file> history_with(std::vector<history_file> history,
                                       std::vector<history_file> files);

// The text of a history file.
std::string site_history_text(const std::vector<history_file> &history);

// The site's history of releases: read, extended and written as text.
#include "publisher/site_history.h"

#include "support/bounded_read.h"
#include "support/char_class.h"
#include "support/paths.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace {

// The history is small: a larger file is not the publisher's.
constexpr int64_t history_max_bytes = 4 * 1024 * 1024;

bool parse_number(const std::string &text, int64_t *value)
{
    if (text.empty() || text.size() > 18 || (text[0] == '0' && text.size() > 1))
        return false;
    int64_t v = 0;
    for (char c : text) {
        if (!is_decimal_digit(c))
            return false;
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

bool parse_line(const std::string &line, history_file *out)
{
    std::string field[4];
    size_t at = 0;
    for (std::string &f : field) {
        size_t space = line.find(' ', at);
        if (space == std::string::npos)
            return false;
        f = line.substr(at, space - at);
        at = space + 1;
    }
    out->name = line.substr(at);
    out->hash = field[2];
    bool hex = out->hash.size() == 64;
    for (char c : out->hash)
        hex = hex && (is_decimal_digit(c) || (c >= 'a' && c <= 'f'));
    return hex && parse_number(field[0], &out->release) && out->release > 0 &&
           (field[1] == "ordinary" || field[1] == "beta") && parse_number(field[3], &out->size) &&
           !out->name.empty() && ((out->beta = field[1] == "beta"), true);
}

} // namespace

std::vector<history_file> read_site_history(const std::string &folder)
{
    std::vector<history_file> history;
    std::string path = path_join(folder, site_history_name);
    FILE *file = tavi_open_bounded_read(path.c_str(), history_max_bytes);
    if (!file)
        return history;
    std::string line;
    for (int c; (c = getc(file)) != EOF;) {
        if (c != '\n') {
            line += char(c);
            continue;
        }
        history_file entry;
        if (parse_line(line, &entry))
            history.push_back(entry);
        line.clear();
    }
    fclose(file);
    return history;
}

std::vector<history_file> earlier_first_files(const std::vector<history_file> &history, bool beta,
                                              const std::string &hash, int count)
{
    std::vector<history_file> out;
    std::set<std::string> seen = {hash};
    for (auto at = history.rbegin(); at != history.rend() && int(out.size()) < count; ++at)
        if (at->beta == beta && seen.insert(at->hash).second)
            out.push_back(*at);
    return out;
}

std::vector<history_file> history_with(std::vector<history_file> history,
                                       std::vector<history_file> files)
{
    int64_t newest = history.empty() ? 0 : history.back().release;
    std::vector<history_file> last;
    for (const history_file &entry : history)
        if (entry.release == newest)
            last.push_back(entry);
    auto same = [](const history_file &a, const history_file &b) {
        return a.beta == b.beta && a.hash == b.hash && a.size == b.size && a.name == b.name;
    };
    if (files.empty() ||
        (last.size() == files.size() && std::equal(last.begin(), last.end(), files.begin(), same)))
        return history;
    for (history_file &entry : files) {
        entry.release = newest + 1;
        history.push_back(entry);
    }
    // Only the newest releases are kept: nobody is patched from older ones.
    int64_t oldest_kept = newest + 1 - site_history_max_releases + 1;
    history.erase(std::remove_if(history.begin(), history.end(),
                                 [&](const history_file &e) { return e.release < oldest_kept; }),
                  history.end());
    return history;
}

std::string site_history_text(const std::vector<history_file> &history)
{
    std::string text;
    for (const history_file &e : history)
        text += std::to_string(e.release) + (e.beta ? " beta " : " ordinary ") + e.hash + " " +
                std::to_string(e.size) + " " + e.name + "\n";
    return text;
}

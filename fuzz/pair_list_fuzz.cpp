// Reads a (name, text) pair list from arbitrary bytes and checks it against what the reader
// promises: each '#' line is a name and the tilde-ended text after it its text, until a '#' line
// whose first word is END or the end of the input. A name whose text is cut off by the end of
// the input gets an empty text.
#include "fuzz/fuzz_input.h"
#include "support/debug_log.h"
#include "support/record_file.h"

#include <string>
#include <utility>
#include <vector>

namespace {

// The '#' line from `at` on, as fget_hash_line reads it; false when no '#' is left.
bool next_hash_line(const std::string &bytes, size_t &at, std::string &line)
{
    size_t hash = bytes.find('#', at);
    if (hash == std::string::npos)
        return false;
    size_t end = bytes.find_first_of("\n\r", hash + 1);
    if (end == std::string::npos)
        end = bytes.size();
    line = bytes.substr(hash + 1, std::min(end - hash - 1, size_t(hash_line_buffer_size - 1)));
    at = end < bytes.size() ? end + 1 : end;
    return true;
}

// The tilde-ended text from `at` on, as fget_tilde_text reads it.
std::string next_tilde_text(const std::string &bytes, size_t &at)
{
    std::string text;
    while (at < bytes.size() && text.size() <= 3989) {
        char c = bytes[at++];
        if (c != '~') {
            text += c;
            continue;
        }
        if (at >= bytes.size())
            break;
        char after = bytes[at++];
        if (!((after >= 'A' && after <= 'Z') || after == '~'))
            break;
        text += c;
        text += after;
    }
    return text;
}

bool is_end(const std::string &line)
{
    size_t end = line.find_first_of(std::string(" \t\n\0", 4));
    std::string word = line.substr(0, end);
    for (char &c : word)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return word == "end";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    report_error_disable();
    fuzz_stream input(data, size);
    if (!input.get())
        return 0;
    const std::string bytes(reinterpret_cast<const char *>(data), size);

    std::vector<std::pair<std::string, std::string>> expected;
    size_t at = 0;
    std::string name;
    while (next_hash_line(bytes, at, name) && !is_end(name))
        expected.emplace_back(name, next_tilde_text(bytes, at));

    extra_desc *list = nullptr;
    int records = fget_pair_list(input.get(), &list);
    fuzz_check(records == int(expected.size()));
    const extra_desc *record = list;
    for (const auto &pair : expected) {
        fuzz_check(record && record->s_text && record->l_text);
        // Texts are C strings: a zero byte ends them.
        fuzz_check(record->s_text == pair.first.substr(0, pair.first.find('\0')));
        fuzz_check(record->l_text == pair.second.substr(0, pair.second.find('\0')));
        record = record->next;
    }
    fuzz_check(!record);
    free_extra_list(&list);
    return 0;
}

// The command line's reader on arbitrary arguments (the input split at zero bytes): each argument
// turns into bounded printable ASCII, and it names an option exactly when its first word, in any
// case, is one of that option's forms.
#include "fuzz/fuzz_input.h"
#include "launcher/command_line.h"
#include "support/fixed_string.h"

#include <string>

namespace {

std::string first_word_lower(const char *text)
{
    std::string word;
    for (const char *p = text; *p && *p != ' ' && *p != '\t' && *p != '\n'; p++)
        word += (*p >= 'A' && *p <= 'Z') ? char(*p - 'A' + 'a') : *p;
    return word;
}

command_option expected_option(const std::string &word)
{
    struct {
        const char *form;
        command_option option;
    } forms[] = {{"-h", command_option::help},          {"--help", command_option::help},
                 {"-b", command_option::beta},          {"--beta", command_option::beta},
                 {"-u", command_option::unbeta},        {"--unbeta", command_option::unbeta},
                 {"-v", command_option::verbose},       {"--verbose", command_option::verbose},
                 {"--version", command_option::version}};
    for (const auto &f : forms)
        if (word == f.form)
            return f.option;
    return command_option::unknown;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string bytes(reinterpret_cast<const char *>(data), size);
    size_t start = 0;
    while (start <= bytes.size()) {
        size_t end = bytes.find('\0', start);
        if (end == std::string::npos)
            end = bytes.size();
        // Exactly sized, so that a read past the terminator is caught.
        std::string argument = bytes.substr(start, end - start);
        char *copy = static_cast<char *>(malloc(argument.size() + 1));
        memcpy(copy, argument.c_str(), argument.size() + 1);

        fixed_string converted("left over from before");
        command_option option = read_command_line_option(copy, converted);
        fuzz_check(converted.size() <= fixed_string::max_length);
        fuzz_check(int32_t(strlen(converted.c_str())) == converted.size());
        for (const char *p = converted.c_str(); *p; p++)
            fuzz_check(*p == '\t' || *p == '\n' || *p == '\r' || (*p >= 32 && *p <= 126));
        fuzz_check(option == expected_option(first_word_lower(converted.c_str())));
        // Plain ASCII arguments convert to themselves.
        bool plain = true;
        for (unsigned char c : argument)
            plain = plain && (c == '\t' || c == '\n' || c == '\r' || (c >= 32 && c <= 126));
        if (plain && argument.size() <= size_t(fixed_string::max_length))
            fuzz_check(argument == converted.c_str());
        free(copy);
        start = end + 1;
    }
    return 0;
}

// The launcher's command-line options: what one argument asks for.
#pragma once

class fixed_string;

// The options, each with the forms that name it (matched on the argument's first word, any case).
enum class command_option { help, beta, unbeta, verbose, version, unknown };

struct command_option_form {
    command_option option;
    const char *forms; // a word list for word_in_list
};

// In the order they are tried.
inline constexpr command_option_form command_option_forms[] = {
    {command_option::help, "-h --help"},     {command_option::beta, "-b --beta"},
    {command_option::unbeta, "-u --unbeta"}, {command_option::verbose, "-v --verbose"},
    {command_option::version, "--version"},
};

// Converts `argument` to ASCII into `converted` (emptied first; cut at its capacity) and returns
// the first option whose forms hold the converted text's first word, else unknown. A null
// argument converts to nothing and is unknown.
command_option read_command_line_option(const char *argument, fixed_string &converted);

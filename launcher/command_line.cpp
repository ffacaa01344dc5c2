// The launcher's command-line options: an argument's first word against each option's forms.
#include "launcher/command_line.h"

#include "support/fixed_string.h"
#include "support/string_util.h"
#include "support/transliterate.h"

command_option read_command_line_option(const char *argument, fixed_string &converted)
{
    converted.clear();
    utf8_to_ascii(argument, converted);
    for (const command_option_form &form : command_option_forms)
        if (word_in_list(converted.c_str(), form.forms))
            return form.option;
    return command_option::unknown;
}

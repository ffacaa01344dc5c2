// The command-line reader: which option an argument names, and the ASCII form it is logged in.
#include "launcher/command_line.h"

#include "support/fixed_string.h"

#include <gtest/gtest.h>

#include <string>

TEST(CommandLine, OptionsByFirstWordInAnyCase)
{
    struct {
        const char *argument;
        command_option option;
        const char *converted;
    } cases[] = {
        {"-h", command_option::help, "-h"},
        {"--HELP", command_option::help, "--HELP"},
        {"-b", command_option::beta, "-b"},
        {"-B", command_option::beta, "-B"},
        {"--Beta", command_option::beta, "--Beta"},
        {"-b and more words", command_option::beta, "-b and more words"},
        {"-b\tafter a tab", command_option::beta, "-b\tafter a tab"},
        {"-u", command_option::unbeta, "-u"},
        {"--unbeta", command_option::unbeta, "--unbeta"},
        {"-v", command_option::verbose, "-v"},
        {"--VERBOSE", command_option::verbose, "--VERBOSE"},
        {"--version", command_option::version, "--version"},
        {"--Version now", command_option::version, "--Version now"},
        {"-V", command_option::verbose, "-V"}, // the short form stays the verbose switch
        {"-bx", command_option::unknown, "-bx"},
        {" -b", command_option::unknown, " -b"}, // a leading blank: the first word is empty
        {"", command_option::unknown, ""},
        {"-beta", command_option::unknown, "-beta"},
        {"b", command_option::unknown, "b"},
        {"\xc3\xa9t\xc3\xa9", command_option::unknown, "ete"},
        {nullptr, command_option::unknown, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.argument ? c.argument : "(null)");
        fixed_string converted("something from before");
        EXPECT_EQ(read_command_line_option(c.argument, converted), c.option);
        EXPECT_STREQ(converted.c_str(), c.converted);
    }
}

TEST(CommandLine, LongArgumentsAreCutToTheStringCapacity)
{
    std::string argument = "-u " + std::string(7000, 'x');
    fixed_string converted;
    EXPECT_EQ(read_command_line_option(argument.c_str(), converted), command_option::unbeta);
    EXPECT_EQ(converted.size(), fixed_string::max_length);
    EXPECT_EQ(std::string(converted.c_str()), argument.substr(0, size_t(fixed_string::max_length)));
}

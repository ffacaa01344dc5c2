// The character classes: every byte value (and EOF) against the set each class names.
#include "support/char_class.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

TEST(CharClass, EachClassAcceptsExactlyItsBytes)
{
    struct {
        const char *name;
        bool (*accepts)(int);
        std::string bytes; // every byte the class accepts
    } cases[] = {
        {"is_space_or_tab", is_space_or_tab, " \t"},
        {"is_space_tab_or_line_feed", is_space_tab_or_line_feed, " \t\n"},
        {"is_decimal_digit", is_decimal_digit, "0123456789"},
        {"is_lower_hex_digit", [](int c) { return is_lower_hex_digit(char(c)); },
         "0123456789abcdef"},
        {"hex_digit_value >= 0", [](int c) { return hex_digit_value(c) >= 0; },
         "0123456789abcdefABCDEF"},
    };
    for (const auto &c : cases) {
        for (int byte = 0; byte < 256; byte++) {
            bool expected = c.bytes.find(char(byte)) != std::string::npos;
            EXPECT_EQ(c.accepts(byte), expected) << c.name << " byte " << byte;
            // A plain char above 127 is negative: the same byte, the same answer.
            EXPECT_EQ(c.accepts(char(byte)), expected) << c.name << " char " << byte;
        }
        EXPECT_FALSE(c.accepts(EOF)) << c.name;
    }
}

TEST(CharClass, HexDigitValues)
{
    const char *lower = "0123456789abcdef";
    const char *upper = "0123456789ABCDEF";
    for (int value = 0; value < 16; value++) {
        EXPECT_EQ(hex_digit_value(lower[value]), value) << lower[value];
        EXPECT_EQ(hex_digit_value(upper[value]), value) << upper[value];
    }
    EXPECT_EQ(hex_digit_value('g'), -1);
    EXPECT_EQ(hex_digit_value(EOF), -1);
}

TEST(CharClass, SkipSpaceTabOrLineFeed)
{
    struct {
        const char *text;
        long skipped;
    } cases[] = {
        {"", 0}, {"word", 0}, {" \t\nword", 3}, {"\r word", 0}, {" \t \n", 4}, {"  a b", 2},
    };
    for (const auto &c : cases)
        EXPECT_EQ(skip_space_tab_or_line_feed(c.text) - c.text, c.skipped) << '"' << c.text << '"';
}

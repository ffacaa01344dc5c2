// Character classes, each named for the bytes it accepts. Unlike <cctype> none depends on the
// locale, and each takes a plain char without a cast; those taking an int also take a stream's
// EOF (-1), which no class accepts.
#pragma once

// ' ' and '\t': the blanks within one line.
inline bool is_space_or_tab(int c) { return c == ' ' || c == '\t'; }

// ' ', '\t' and '\n': the blanks that separate words where a line feed separates too.
inline bool is_space_tab_or_line_feed(int c) { return c == ' ' || c == '\t' || c == '\n'; }

// The first byte at or after `text` that is not ' ', '\t' or '\n'. Short runs such as the blanks
// between two words are quicker walked than handed to strspn.
inline const char *skip_space_tab_or_line_feed(const char *text)
{
    while (is_space_tab_or_line_feed(*text))
        text++;
    return text;
}

// '0' to '9'.
inline bool is_decimal_digit(int c) { return c >= '0' && c <= '9'; }

// The value of a hexadecimal digit of either case: 0 to 15 for '0'-'9', 'a'-'f' and 'A'-'F';
// -1 for anything else (EOF and negative chars included).
inline int hex_digit_value(int c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// '0'-'9' and 'a'-'f', the digits of a lower-case hexadecimal text such as a SHA-256 digest.
// Looked up rather than compared: in a digest digits and letters come in random order, and a
// branch per character on which kind it is would mostly be mispredicted.
struct lower_hex_digit_table {
    bool accepts[256] = {};
    constexpr lower_hex_digit_table()
    {
        for (int c = '0'; c <= '9'; c++)
            accepts[c] = true;
        for (int c = 'a'; c <= 'f'; c++)
            accepts[c] = true;
    }
};
inline constexpr lower_hex_digit_table lower_hex_digits;
inline bool is_lower_hex_digit(char c)
{
    return lower_hex_digits.accepts[static_cast<unsigned char>(c)];
}

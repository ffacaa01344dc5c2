// fixed_string: bounded appends.
#include "support/fixed_string.h"

#include <gtest/gtest.h>
#include <string>

TEST(FixedString, AppendStopsAtMaxLength)
{
    fixed_string s;
    std::string long_text(6000, 'x');
    long_text[5998] = 'y';
    long_text[5999] = 'z';
    s.append(long_text.c_str());
    EXPECT_EQ(s.size(), 5999);
    EXPECT_EQ(std::string(s.c_str()), long_text.substr(0, 5999));
    s.append("more");
    s.append('c');
    EXPECT_EQ(s.size(), 5999);
    EXPECT_EQ(s.c_str()[5998], 'y');
    EXPECT_EQ(s.c_str()[5999], '\0');
}

TEST(FixedString, AppendPieces)
{
    struct {
        const char *first;
        const char *second;
        const char *expected;
    } cases[] = {
        {"", "", ""},
        {"a", nullptr, "a(null)"},
        {nullptr, "", "(null)"},
        {"/home", "/.Morvelle", "/home/.Morvelle"},
    };
    for (const auto &c : cases) {
        fixed_string s;
        s.append(c.first);
        s.append(c.second);
        EXPECT_STREQ(s.c_str(), c.expected);
        EXPECT_EQ(size_t(s.size()), strlen(c.expected));
    }
}

TEST(FixedString, CharactersAndNumbers)
{
    fixed_string s("n=");
    s.append_int(-2147483648LL);
    s.append(' ');
    s.append_int(0);
    EXPECT_STREQ(s.c_str(), "n=-2147483648 0");
    s.append('\0'); // a byte like any other: counted, though C-string readers stop at it
    s.append('z');
    EXPECT_EQ(s.size(), 17);
    EXPECT_EQ(std::string(s.c_str(), size_t(s.size())), std::string("n=-2147483648 0\0z", 17));
    s.assign("again");
    EXPECT_STREQ(s.c_str(), "again");
    s.clear();
    EXPECT_TRUE(s.empty());
    EXPECT_STREQ(s.c_str(), "");
}

TEST(FixedString, AppendCountedBytesKeepsZerosAndStopsAtMaxLength)
{
    fixed_string s("a");
    s.append("b\0c", 3);
    EXPECT_EQ(std::string(s.c_str(), size_t(s.size())), std::string("ab\0c", 4));
    s.append("ignored", 0);
    s.append("ignored", -5);
    s.append(nullptr, 4);
    EXPECT_EQ(s.size(), 4);

    std::string block(7000, 'q');
    block[5994] = 'w';
    s.append(block.data(), int32_t(block.size()));
    EXPECT_EQ(s.size(), 5999);
    EXPECT_EQ(s.c_str()[5998], 'w');
    EXPECT_EQ(s.c_str()[5999], '\0');
    s.append("x", 1);
    EXPECT_EQ(s.size(), 5999);
}

TEST(FixedString, AppendFormatIsCutLikeAppend)
{
    std::string near_full(fixed_string::max_length - 3, 'a');
    struct {
        std::string start;
        std::string appended; // what append_format("%s-%d", "xy", 42) leaves
    } cases[] = {
        {"", "xy-42"},
        {"file ", "file xy-42"},
        {near_full, near_full + "xy-"},         // cut at max_length, as append() cuts
        {near_full + "bcd", near_full + "bcd"}, // already full: nothing more
    };
    for (const auto &c : cases) {
        fixed_string s(c.start.c_str());
        s.append_format("%s-%d", "xy", 42);
        EXPECT_EQ(std::string(s.c_str()), c.appended);
        EXPECT_EQ(size_t(s.size()), c.appended.size());
        fixed_string by_append(c.start.c_str());
        by_append.append("xy-42");
        EXPECT_STREQ(s.c_str(), by_append.c_str());
        EXPECT_EQ(s.size(), by_append.size());
    }
}

// Bounded text buffer: appends cut silently at max_length characters.
#include "support/fixed_string.h"

#include <cstdio>
#include <cstring>

void fixed_string::append(const char *text)
{
    if (!text)
        text = "(null)";
    while (*text && length_ < max_length)
        text_[length_++] = *text++;
    text_[length_] = '\0';
}

void fixed_string::append(char c)
{
    if (length_ >= max_length)
        return;
    text_[length_++] = c;
    text_[length_] = '\0';
}

void fixed_string::append(const char *data, int32_t length)
{
    if (!data || length < 1)
        return;
    int32_t room = max_length - length_;
    int32_t n = length < room ? length : room;
    memcpy(text_ + length_, data, size_t(n));
    length_ += n;
    text_[length_] = '\0';
}

void fixed_string::append_int(long long n)
{
    char number[32];
    snprintf(number, sizeof number, "%lld", n);
    append(number);
}

void fixed_string::append_format(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    append_vformat(format, arguments);
    va_end(arguments);
}

void fixed_string::append_vformat(const char *format, va_list arguments)
{
    int written = vsnprintf(text_ + length_, size_t(capacity - length_), format, arguments);
    if (written < 0) {
        text_[length_] = '\0';
        return;
    }
    int32_t room = max_length - length_;
    length_ += written < room ? written : room;
}

// Manifest bodies made in the test itself: a line repeated, and a text deflated by zlib (a zlib
// stream, which the launcher's inflater takes as it takes gzip).
#pragma once

#include <cstddef>
#include <gtest/gtest.h>
#include <string>
#include <zlib.h>

namespace test_util {

// `line` repeated `count` times.
inline std::string repeated(const std::string &line, size_t count)
{
    std::string text;
    text.reserve(line.size() * count);
    for (size_t i = 0; i < count; i++)
        text += line;
    return text;
}

// `text` deflated at level 9 as one zlib stream; a failure is a test failure.
inline std::string deflated(const std::string &text)
{
    uLongf size = compressBound(uLong(text.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef *>(&out[0]), &size,
                        reinterpret_cast<const Bytef *>(text.data()), uLong(text.size()), 9),
              Z_OK);
    out.resize(size);
    return out;
}

} // namespace test_util

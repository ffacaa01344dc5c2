// Reading the 8-bit RGBA PNG files the packaging tests look at (icons, the picture), with zlib.
#pragma once

#include "tests/common/test_util.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>
#include <zlib.h>

namespace test_util {

// An 8-bit RGBA PNG decoded: width, height and the pixels, 4 bytes each. Empty on any fault.
struct picture {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
    const uint8_t *at(uint32_t x, uint32_t y) const { return &rgba[(size_t(y) * width + x) * 4]; }
};

inline uint32_t big_endian(const std::string &s, size_t at)
{
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
           uint32_t(uint8_t(s[at + 2])) << 8 | uint32_t(uint8_t(s[at + 3]));
}

inline picture read_png(const std::string &path)
{
    picture p;
    std::string data = read_file(path);
    if (data.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return p;
    std::string idat;
    uint32_t width = 0, height = 0;
    for (size_t at = 8; at + 12 <= data.size();) {
        uint32_t length = big_endian(data, at);
        std::string kind = data.substr(at + 4, 4);
        if (kind == "IHDR") {
            width = big_endian(data, at + 8);
            height = big_endian(data, at + 12);
            // 8 bits, RGBA, no interlace.
            if (data[at + 16] != 8 || data[at + 17] != 6 || data[at + 20] != 0)
                return p;
        } else if (kind == "IDAT") {
            idat += data.substr(at + 8, length);
        }
        at += 12 + length;
    }
    size_t stride = size_t(width) * 4;
    std::vector<uint8_t> raw((stride + 1) * height);
    uLongf raw_length = raw.size();
    if (uncompress(raw.data(), &raw_length, reinterpret_cast<const Bytef *>(idat.data()),
                   idat.size()) != Z_OK ||
        raw_length != raw.size())
        return p;
    std::vector<uint8_t> out(stride * height);
    for (uint32_t y = 0; y < height; y++) {
        uint8_t filter = raw[y * (stride + 1)];
        for (size_t x = 0; x < stride; x++) {
            int a = x >= 4 ? out[y * stride + x - 4] : 0;
            int b = y > 0 ? out[(y - 1) * stride + x] : 0;
            int c = x >= 4 && y > 0 ? out[(y - 1) * stride + x - 4] : 0;
            int v = raw[y * (stride + 1) + 1 + x];
            int predicted = 0;
            if (filter == 1)
                predicted = a;
            else if (filter == 2)
                predicted = b;
            else if (filter == 3)
                predicted = (a + b) / 2;
            else if (filter == 4) {
                int e = a + b - c, pa = abs(e - a), pb = abs(e - b), pc = abs(e - c);
                predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
            } else if (filter != 0)
                return p;
            out[y * stride + x] = uint8_t(v + predicted);
        }
    }
    p.width = width;
    p.height = height;
    p.rgba = out;
    return p;
}

} // namespace test_util

// Reading the launcher's window from a screenshot: where the window is (found by its progress
// bar, so it works wherever a desktop put it and at any scale) and what its lines say (tesseract).
#pragma once

#include "tests/e2e/x_window.h"

#include <string>
#include <vector>

namespace e2e {

inline bool have_tesseract()
{
    return test_util::run({"sh", "-c", "command -v tesseract"}).status == 0;
}

// Light text on a dark ground, read by tesseract from a part of the screenshot scaled up
// `zoom` times and inverted; `page_mode` is tesseract's --psm (7: one line, 6: a block). What it
// read, blanks at the ends removed.
inline std::string read_text(const screenshot &shot, int x, int y, int width, int height,
                             int page_mode = 7, int zoom = 4)
{
    test_util::temp_dir dir;
    std::string image = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    for (int row = y; row < y + height; row++)
        for (int column = x; column < x + width; column++) {
            rgb c = shot.at(column, row);
            image += {char(c.r), char(c.g), char(c.b)};
        }
    if (!test_util::write_file(dir / "text.ppm", image) ||
        test_util::run({"convert", dir / "text.ppm", "-resize", std::to_string(zoom * 100) + "%",
                        "-negate", "-colorspace", "Gray", dir / "text.png"})
                .status != 0)
        return "(no picture for tesseract)";
    std::string text = test_util::run({"tesseract", dir / "text.png", "stdout", "--psm",
                                       std::to_string(page_mode)})
                           .out;
    size_t begin = text.find_first_not_of(" \t\r\n\f");
    size_t end = text.find_last_not_of(" \t\r\n\f");
    return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

// The launcher's window in a screenshot: its top-left corner and its scale (2 at GDK_SCALE=2),
// found by the bar, 460 × 10 pixels a scale unit at (10, 280) of the window in its two greys
// (done and remaining). scale 0: not found.
struct window_place {
    int x = 0, y = 0, scale = 0;
};

inline window_place find_launcher_window(const screenshot &shot)
{
    auto bar_colour = [&](int x, int y) {
        rgb c = shot.at(x, y);
        return c.r == c.g && c.g == c.b && (c.r == 32 || c.r == 128);
    };
    for (int y = 0; y < shot.height; y++)
        for (int x = 0; x < shot.width; x++) {
            if (!bar_colour(x, y) || (x > 0 && bar_colour(x - 1, y)) ||
                (y > 0 && bar_colour(x, y - 1)))
                continue;
            int run = 0;
            while (x + run < shot.width && bar_colour(x + run, y))
                run++;
            for (int scale = 1; scale <= 2; scale++)
                if (run == 460 * scale && y + 10 * scale <= shot.height &&
                    bar_colour(x, y + 10 * scale - 1) && !bar_colour(x - 1, y + 5 * scale))
                    return {x - 10 * scale, y - 280 * scale, scale};
        }
    return {};
}

// The status lines as tesseract reads them: the window's strip above the bar from `top` (in
// window units) down to the bar, one entry per line read, empty lines left out.
inline std::vector<std::string> read_status_lines(const screenshot &shot, const window_place &at,
                                                  int top = 150)
{
    int s = at.scale;
    std::string text =
        read_text(shot, at.x + 5 * s, at.y + top * s, 470 * s, (278 - top) * s, 6, 4 / s);
    std::vector<std::string> lines;
    for (const std::string &line : test_util::lines_of(text))
        if (line.find_first_not_of(" \t") != std::string::npos)
            lines.push_back(line);
    return lines;
}

// The text as it would compare with what tesseract reads: typographic quotes as plain ones, "é"
// as "e" (tesseract reads it either way at small sizes; a text decoded wrongly, "Ã©", still
// differs) and runs of blanks as one.
inline std::string plain_text(const std::string &text)
{
    static const std::vector<std::pair<std::string, std::string>> table = {
        {"\xe2\x80\x98", "'"},  {"\xe2\x80\x99", "'"}, {"\xe2\x80\x9c", "\""},
        {"\xe2\x80\x9d", "\""}, {"\xc3\xa9", "e"},
    };
    std::string out = text;
    for (const auto &row : table)
        for (size_t at; (at = out.find(row.first)) != std::string::npos;)
            out.replace(at, row.first.size(), row.second);
    std::string squeezed;
    for (char c : out)
        if (!(c == ' ' && !squeezed.empty() && squeezed.back() == ' '))
            squeezed += c;
    return squeezed;
}

} // namespace e2e

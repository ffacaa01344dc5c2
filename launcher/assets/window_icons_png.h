// The desktop icon at 16, 32, 48, 64 and 128 pixels as RGBA PNG files, compiled into a launcher
// that shows itself in the taskbar (drawn at build time from the picture by make_icon.py).
#pragma once

extern const unsigned char window_icon_16_png[];
extern const unsigned long window_icon_16_png_size;
extern const unsigned char window_icon_32_png[];
extern const unsigned long window_icon_32_png_size;
extern const unsigned char window_icon_48_png[];
extern const unsigned long window_icon_48_png_size;
extern const unsigned char window_icon_64_png[];
extern const unsigned long window_icon_64_png_size;
extern const unsigned char window_icon_128_png[];
extern const unsigned long window_icon_128_png_size;

// The launcher's background picture, a 480 x 300 RGBA PNG compiled into the program, and the same
// picture drawn at twice the resolution (960 x 600) for screens that scale windows by 2.
#pragma once

extern const unsigned char background_png[];
extern const unsigned long background_png_size; // bytes in background_png
extern const unsigned char background_2x_png[];
extern const unsigned long background_2x_png_size; // bytes in background_2x_png

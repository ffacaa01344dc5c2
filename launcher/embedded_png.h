// Pictures compiled into the program as PNG files, decoded through the toolkit.
#pragma once

#include <wx/image.h>

// A PNG file's bytes as the program carries them.
struct embedded_png {
    const unsigned char *data;
    unsigned long size;
};

// Decodes `png` into `image` (the toolkit's PNG handler must be registered). Returns 1 on success;
// on failure returns 0 and leaves `image` invalid.
[[nodiscard]] int decode_embedded_png(embedded_png png, wxImage *image);

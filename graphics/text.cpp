// Text of glyph bitmaps, laid out left to right on one line.
#include "graphics/text.h"

#include <climits>

namespace {

using wide = long long;

// Calls draw(glyph, x) for each character of `text` that has a glyph, x moving by the glyph
// widths from `x`. Stops where no later glyph can reach the bitmap.
template <class Draw> void draw_glyphs(const wxBitmap &dest, const glyph_font &font,
                                       const char *text, int x, int y, Draw draw)
{
    if (!text)
        return;
    // An invalid destination has no size: every glyph then reports the failed pixel access.
    wide limit = dest.IsOk() ? dest.GetWidth() : wide(INT_MAX) + 1;
    if (dest.IsOk() && (y > dest.GetHeight() || x > dest.GetWidth()))
        return;
    wide at = x;
    for (const char *p = text; *p; p++) {
        const tavi_bitmap *glyph = font.glyph(static_cast<unsigned char>(*p));
        if (!glyph)
            continue;
        // Glyphs are at least one column wide, so every later one falls to the right too.
        if (at >= limit)
            break;
        draw(*glyph, int(at));
        at += glyph->IsOk() ? glyph->GetWidth() : 0;
    }
}

} // namespace

void draw_text(tavi_bitmap &bitmap, const glyph_font &font, const char *text, int x, int y,
               bitmap_rgb foreground, bitmap_rgb background)
{
    draw_glyphs(bitmap, font, text, x, y, [&](const tavi_bitmap &glyph, int at) {
        bitmap.DrawTextGlyph(glyph, at, y, foreground, background);
    });
}

void draw_text_transparent(tavi_bitmap &bitmap, const glyph_font &font, const char *text, int x,
                           int y, bitmap_rgb foreground)
{
    draw_glyphs(bitmap, font, text, x, y, [&](const tavi_bitmap &glyph, int at) {
        bitmap.DrawTextGlyphTransparent(glyph, at, y, foreground);
    });
}

void measure_text(const glyph_font &font, const char *text, int *width, int *height)
{
    if (!text)
        return;
    wide total = 0;
    int last_height = 0;
    for (const char *p = text; *p; p++) {
        const tavi_bitmap *glyph = font.glyph(static_cast<unsigned char>(*p));
        if (!glyph || !glyph->IsOk())
            continue;
        total += glyph->GetWidth();
        if (total > INT_MAX)
            total = INT_MAX;
        last_height = glyph->GetHeight();
    }
    if (width)
        *width = int(total);
    if (height)
        *height = last_height;
}

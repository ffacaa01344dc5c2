// Text drawn into a tavi_bitmap with a glyph_font, and its measure: the layer above both, so that
// the bitmap knows nothing of fonts and the font only holds glyph bitmaps.
#pragma once

#include "graphics/bitmap.h"
#include "graphics/glyph_font.h"

// Draws each character's glyph (by its low seven bits) at x, y with
// tavi_bitmap::DrawTextGlyph and moves x by the glyph's width; characters without a glyph are
// skipped without moving. Nothing is drawn for a null text, or when x is beyond the bitmap's
// width or y beyond its height. An invalid bitmap logs DrawTextGlyph's failure once per glyph.
void draw_text(tavi_bitmap &bitmap, const glyph_font &font, const char *text, int x, int y,
               bitmap_rgb foreground, bitmap_rgb background);
// The same with tavi_bitmap::DrawTextGlyphTransparent.
void draw_text_transparent(tavi_bitmap &bitmap, const glyph_font &font, const char *text, int x,
                           int y, bitmap_rgb foreground);

// Sum of the glyph widths of `text` and the height of its last glyph (0 and 0 when it has
// none). A null text stores nothing; null out pointers are skipped. The width saturates at
// the largest int.
void measure_text(const glyph_font &font, const char *text, int *width, int *height);

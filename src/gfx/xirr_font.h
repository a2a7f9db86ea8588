// xirr_font: a bitmap font made of pre-rendered glyphs, drawn by xirr_bitmap's text operations.
//
// glyphs holds one bitmap per character code 0 to 127 (null where the font has no glyph); bytes 128
// to 255 use the glyph of their low 7 bits. A glyph pixel's coverage is its green channel (0 empty,
// 255 full); its other channels and its alpha are never read. A glyph advances the pen by its width.
// The font owns its glyph bitmaps and deletes them with itself.
#ifndef VELDRITH_GFX_XIRR_FONT_H
#define VELDRITH_GFX_XIRR_FONT_H

class xirr_bitmap;

class xirr_font {
public:
    enum { glyph_count = 128 };

    xirr_bitmap *glyphs[glyph_count];
    // Distance between two text lines in pixels; a font property for callers that lay out several
    // lines. The drawing code does not read it.
    int line_height = 0;

    xirr_font();
    ~xirr_font();
    xirr_font(const xirr_font &) = delete;
    xirr_font &operator=(const xirr_font &) = delete;

    // Installs glyph (owned from here on) for the code's low 7 bits, deleting any glyph it replaces.
    void set_glyph(int code, xirr_bitmap *glyph);
    // The glyph used for the byte c, or null.
    const xirr_bitmap *get_glyph(unsigned char c) const { return glyphs[c & 127]; }
};

#endif

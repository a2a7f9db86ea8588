// xirr_bitmap: the off-screen 32-bit raster with alpha that every custom-drawn window paints into
// with the integer pixel routines below, before the finished picture goes to the screen in one copy.
//
// The pixels are the wxBitmap's own; each primitive opens raw pixel access (wxAlphaPixelData) for the
// length of the call only, draws, marks the bitmap as carrying alpha and releases the access. When raw
// access cannot be had the primitive draws nothing (and, at debug level 2 or more, logs why).
//
// Coordinates: x grows to the right, y downward, (0, 0) is the top-left pixel. Everything outside the
// bitmap is clipped, never an error. The primitives change red, green and blue and leave alpha alone,
// except InitClearAlpha and Clear (alpha 255) and DrawBitmapIgnoreAlpha (copies alpha too).
//
// Lines, polygon spans and text outlines go through DrawPixel, which opens raw access per point: they
// suit small drawings; large areas belong to the rectangle and circle primitives. Lines and polygons
// compute their coordinates in 64 bits and walk only the rows and columns that lie on the bitmap, so
// far-off coordinates neither overflow nor cost more than a shape across the bitmap.
//
// Used on the GUI thread only. Copies never share pixels: drawing on a copy leaves the source alone.
#ifndef VELDRITH_GFX_XIRR_BITMAP_H
#define VELDRITH_GFX_XIRR_BITMAP_H

#include <wx/bitmap.h>
#include <wx/gdicmn.h>
#include <wx/image.h>

#include "gfx/xirr_color.h"

class xirr_font;

class xirr_bitmap : public wxBitmap {
public:
    // A 16 by 16 bitmap with alpha 255; colours as the library created them.
    xirr_bitmap();
    // A width by height bitmap at 32 bits a pixel with alpha 255; colours as the library created them.
    xirr_bitmap(int width, int height);
    // Colours and alpha from the image (alpha is not reset).
    explicit xirr_bitmap(const wxImage &image);
    // Independent copies of the source's pixels.
    xirr_bitmap(const xirr_bitmap &source);
    xirr_bitmap &operator=(const xirr_bitmap &source);
    ~xirr_bitmap() override;

    int GetWidth() const override;
    int GetHeight() const override;

    // Alpha of every pixel becomes 255; colours stay.
    void InitClearAlpha();
    // Every pixel becomes the colour with alpha 255.
    void Clear(const xirr_color &color);

    // One pixel's red, green and blue; outside the bitmap nothing happens.
    void DrawPixel(int x, int y, const xirr_color &color);
    void DrawPixel(int x, int y, int red, int green, int blue);

    // Solid rectangle, both corners included, corners in any order.
    void DrawFilledRectangle(int x1, int y1, int x2, int y2, const xirr_color &color);
    // Rectangles whose colour runs from color1 towards color2, left to right (X) or top to bottom
    // (Y), in 8.8 fixed point. Neither end colour is reached exactly, and clipping does not move the
    // gradient: the first drawn column (row) always gets the first step.
    void DrawXGradientRectangle(int x1, int y1, int x2, int y2, const xirr_color &color1,
                                const xirr_color &color2);
    void DrawYGradientRectangle(int x1, int y1, int x2, int y2, const xirr_color &color1,
                                const xirr_color &color2);

    // Copies the source's pixels whole (alpha included) with its top-left pixel at (x, y).
    void DrawBitmapIgnoreAlpha(const xirr_bitmap &source, int x, int y);
    // Writes the source's colours scaled by its alpha ((channel * alpha) >> 8), i.e. the source
    // composed over black; the destination's alpha and previous colours do not enter.
    void DrawBitmapUseAlpha(const xirr_bitmap &source, int x, int y);

    // One-colour line, both ends included; the same pixels whichever end comes first.
    void DrawLine(int x1, int y1, int x2, int y2, const xirr_color &color);
    // Line from (x1, y1) to (x2, y2) whose colour starts at color1 and steps towards color2.
    void DrawGradientLine(int x1, int y1, int x2, int y2, const xirr_color &color1,
                          const xirr_color &color2);
    // Filled circle; each row is widened a little (radius 1 is a 3 by 3 block). One raw access.
    void DrawFilledCircle(int center_x, int center_y, int radius, const xirr_color &color);
    // Even-odd scanline fill in fill_color, then the outline in outline_color over it. 3 to 1000
    // points, each moved by the offsets; other counts are logged and draw nothing.
    void DrawPolygon(int point_count, const wxPoint *points, int x_offset, int y_offset,
                     const xirr_color &outline_color, const xirr_color &fill_color);

    enum { polygon_max_points = 1000 };

    // Width: the sum of the advances of the text's glyphs; height: the height of the last glyph
    // found, or 0. A null text leaves both outputs untouched.
    void GetTextSize(const xirr_font &font, const char *text, int &width, int &height);
    // Draws the text's glyphs from (x, y) on a band of the background colour. Characters without a
    // glyph are skipped and do not advance.
    void RenderText(const xirr_font &font, const char *text, int x, int y, const xirr_color &text_color,
                    const xirr_color &background_color);
    // The same, blending into what the bitmap already holds.
    void RenderTextTransparent(const xirr_font &font, const char *text, int x, int y,
                               const xirr_color &text_color);
    // One glyph, its whole box painted: background where coverage is 0, otherwise the coverage's
    // blend of background and text colour.
    void DrawTextGlyph(const xirr_bitmap &glyph, int x, int y, const xirr_color &text_color,
                       const xirr_color &background_color);
    // One glyph blended into the destination; pixels of coverage 0 stay as they are.
    void DrawTextGlyphTransparent(const xirr_bitmap &glyph, int x, int y, const xirr_color &text_color);

private:
    // DrawLine at 64-bit coordinates (polygon corners plus offsets can pass the int range).
    void draw_line_64(long long x1, long long y1, long long x2, long long y2, const xirr_color &color);
    // DrawPolygon's outline, drawn after its fill.
    void draw_polygon_outline(int point_count, const wxPoint *points, int x_offset, int y_offset,
                              const xirr_color &color);
};

#endif

// xirr_color: a colour as three int channels, red, green and blue, with no alpha.
//
// Used by every drawing primitive of xirr_bitmap and by the windows that draw with them. Primitives
// that store a colour keep the low 8 bits of each channel (callers pass 0 to 255); primitives that
// compute with colours (gradients, text blending) use the full int values.
#ifndef VELDRITH_GFX_XIRR_COLOR_H
#define VELDRITH_GFX_XIRR_COLOR_H

struct xirr_color {
    int red = 0;
    int green = 0;
    int blue = 0;

    xirr_color() = default;
    xirr_color(int r, int g, int b) : red(r), green(g), blue(b) {}
};

#endif

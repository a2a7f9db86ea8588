// The software bitmap: construction and copies, clears, pixels, solid and gradient rectangles, the
// two bitmap copies, and what happens when raw pixel access is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <utility>

#include "picture.h"
#include "wx_test_env.h"
#include "gfx/xirr_bitmap.h"
#include "support/test_support.h"

using wx_test::pixel;
using wx_test::rgba;
using wx_test::set_pixel;

// The three channels of paint differ from each other and from zero, so a swapped or dropped
// channel shows in a comparison with black. DrawPixelTest also relies on its green being non-zero
// to recognise a changed pixel.
static const xirr_color black(0, 0, 0);
static const xirr_color paint(10, 200, 30);

// A w by h bitmap of black pixels whose alpha is 77, so that a primitive which touches alpha shows.
static xirr_bitmap black_bitmap(int w, int h) {
    xirr_bitmap b(w, h);
    wx_test::fill(b, {0, 0, 0, 77});
    return b;
}

// Width 7 and height 3 differ, so exchanged dimensions would be noticed. Only alpha is asserted
// here; the starting colours of a new bitmap are left open.
TEST(BitmapConstruction, SizedAndDefaultBitmapsStartWithAlpha255) {
    xirr_bitmap sized(7, 3);
    xirr_bitmap standard;
    ASSERT_EQ(sized.GetWidth(), 7);
    ASSERT_EQ(sized.GetHeight(), 3);
    ASSERT_EQ(standard.GetWidth(), 16);
    ASSERT_EQ(standard.GetHeight(), 16);
    for (xirr_bitmap *b : {&sized, &standard})
        for (int y = 0; y < b->GetHeight(); y++)
            for (int x = 0; x < b->GetWidth(); x++) ASSERT_EQ(pixel(*b, x, y).alpha, 255) << x << "," << y;
}

TEST(BitmapConstruction, FromImageKeepsColoursAndAlpha) {
    wxImage image(3, 2);
    // SetAlpha needs an alpha channel, and a wxImage built from a size has none until InitAlpha
    // adds it.
    image.InitAlpha();
    image.SetRGB(1, 1, 200, 100, 50);
    image.SetAlpha(1, 1, 40);
    image.SetAlpha(0, 0, 0);
    xirr_bitmap b(image);
    ASSERT_EQ(b.GetWidth(), 3);
    EXPECT_EQ(pixel(b, 1, 1), (rgba{200, 100, 50, 40}));
    // At zero alpha only the alpha value is checked, so this test makes no promise about the
    // colour of a fully transparent pixel.
    EXPECT_EQ(pixel(b, 0, 0).alpha, 0);
}

// Sharing is looked for in both directions: the copies are written first and the source compared,
// then the source is written and the copies compared.
TEST(BitmapConstruction, CopiesNeverSharePixels) {
    xirr_bitmap source(4, 4);
    source.Clear(xirr_color(1, 2, 3));

    xirr_bitmap constructed(source);
    // The target starts smaller than the source, so the assignment has to replace the size as well
    // as the pixels. Pixel 3,3, read below, does not exist in a 2 by 2 bitmap.
    xirr_bitmap assigned(2, 2);
    assigned = source;
    ASSERT_EQ(assigned.GetWidth(), 4);
    EXPECT_EQ(pixel(assigned, 3, 3), (rgba{1, 2, 3, 255}));

    constructed.DrawPixel(0, 0, paint);
    assigned.Clear(xirr_color(9, 9, 9));
    EXPECT_EQ(pixel(source, 0, 0), (rgba{1, 2, 3, 255}));
    EXPECT_EQ(pixel(source, 3, 3), (rgba{1, 2, 3, 255}));

    // Pixel 1,1 has not been drawn on in the constructed copy, so it must still hold the colour
    // copied at the start, while the assigned copy holds its own later clear.
    source.DrawPixel(1, 1, paint);
    EXPECT_EQ(pixel(constructed, 1, 1), (rgba{1, 2, 3, 255}));
    EXPECT_EQ(pixel(assigned, 1, 1), (rgba{9, 9, 9, 255}));
    EXPECT_EQ(pixel(constructed, 0, 0), (rgba{10, 200, 30, 255}));
}

TEST(BitmapClear, ClearSetsColourAndAlphaInitClearAlphaOnlyAlpha) {
    xirr_bitmap b = black_bitmap(5, 4);
    b.InitClearAlpha();
    EXPECT_EQ(pixel(b, 4, 3), (rgba{0, 0, 0, 255}));
    // A colour other than black and an alpha of 1 make both halves of the rule visible: the colour
    // must survive, and the 255 can only come from the call.
    wx_test::fill(b, {5, 6, 7, 1});
    b.InitClearAlpha();
    EXPECT_EQ(pixel(b, 2, 2), (rgba{5, 6, 7, 255}));
    wx_test::fill(b, {5, 6, 7, 1});
    b.Clear(xirr_color(300, 20, 30));  // the low 8 bits of each channel are stored
    // Red 300 is 256 + 44, so 44 is what remains in the pixel; 20 and 30 fit in 8 bits and stay as
    // they are. Clear also replaces the alpha of 1 with 255.
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 5; x++) ASSERT_EQ(pixel(b, x, y), (rgba{44, 20, 30, 255}));
}

// ---- single pixels

struct pixel_case {
    int x, y;
    // True when x,y lies within the 6 by 4 bitmap that the test draws on.
    bool drawn;
};

class DrawPixelTest : public ::testing::TestWithParam<pixel_case> {};

TEST_P(DrawPixelTest, OnlyPixelsInsideTheBitmapChange) {
    const pixel_case &c = GetParam();
    // Form 0 passes a colour object and form 1 passes three separate channels. Both overloads must
    // clip alike, and each starts from a fresh bitmap so that one cannot hide a miss by the other.
    for (int form = 0; form < 2; form++) {
        xirr_bitmap b = black_bitmap(6, 4);
        if (form == 0)
            b.DrawPixel(c.x, c.y, paint);
        else
            b.DrawPixel(c.x, c.y, paint.red, paint.green, paint.blue);
        int changed = 0;
        // The whole bitmap is scanned, not just the target, so an out-of-range point that ended up
        // on some other row or column would be counted.
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 6; x++) {
                rgba p = pixel(b, x, y);
                ASSERT_EQ(p.alpha, 77);
                // Green alone is enough to spot a drawn pixel, since black_bitmap starts it at 0
                // and paint sets it to 200.
                if (p.green) {
                    changed++;
                    EXPECT_EQ(x, c.x);
                    EXPECT_EQ(y, c.y);
                    EXPECT_EQ(p, (rgba{10, 200, 30, 77}));
                }
            }
        EXPECT_EQ(changed, c.drawn ? 1 : 0) << "form " << form;
    }
}

// The drawn points include both extreme corners, 0,0 and 5,3. Each refused point is one step past
// a single edge with its other coordinate valid, so the four limits are tested separately.
INSTANTIATE_TEST_SUITE_P(Cases, DrawPixelTest,
                         ::testing::Values(pixel_case{0, 0, true}, pixel_case{5, 3, true}, pixel_case{2, 1, true},
                                           pixel_case{-1, 0, false}, pixel_case{0, -1, false},
                                           pixel_case{6, 0, false}, pixel_case{0, 4, false}));

// ---- solid rectangles

struct rectangle_case {
    // Two opposite corners, both part of the rectangle and given in either order; they may lie
    // outside the 10 by 10 bitmap.
    int x1, y1, x2, y2;
    // Expected filled block, inclusive; xmin > xmax means nothing is filled.
    int xmin, ymin, xmax, ymax;
};

class FilledRectangleTest : public ::testing::TestWithParam<rectangle_case> {};

TEST_P(FilledRectangleTest, FillsExactlyTheClippedBlockAndKeepsAlpha) {
    const rectangle_case &c = GetParam();
    xirr_bitmap b = black_bitmap(10, 10);
    b.DrawFilledRectangle(c.x1, c.y1, c.x2, c.y2, paint);
    for (int y = 0; y < 10; y++)
        for (int x = 0; x < 10; x++) {
            // Both ends are inclusive, so 4,6 to 4,6 is one pixel. The empty block 1,0,0,-1 would
            // need x >= 1 and x <= 0 together, so all 100 pixels are then expected to stay black.
            bool inside = x >= c.xmin && x <= c.xmax && y >= c.ymin && y <= c.ymax;
            rgba want = inside ? rgba{10, 200, 30, 77} : rgba{0, 0, 0, 77};
            ASSERT_EQ(pixel(b, x, y), want) << "pixel " << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FilledRectangleTest,
    ::testing::Values(rectangle_case{5, 5, 2, 3, 2, 3, 5, 5},        // corners in any order
                      rectangle_case{2, 3, 5, 5, 2, 3, 5, 5},        //
                      rectangle_case{-10, -10, -1, 4, 1, 0, 0, -1},  // larger x negative: nothing
                      rectangle_case{-10, -10, 0, 4, 0, 0, 0, 4},    // clipped to column 0
                      rectangle_case{8, 8, 20, 20, 8, 8, 9, 9},      // clipped at the far edges
                      rectangle_case{4, 6, 4, 6, 4, 6, 4, 6},        // one pixel
                      rectangle_case{10, 0, 12, 3, 1, 0, 0, -1},     // starts at the width
                      rectangle_case{0, 10, 3, 12, 1, 0, 0, -1},     // starts at the height
                      rectangle_case{-5, -5, 20, 20, 0, 0, 9, 9}));  // covers everything

// ---- gradient rectangles

struct gradient_case {
    // Used as the test name suffix by the generator at the end of the table, so it must be unique
    // and hold only letters, digits and underscores.
    const char *name;
    int a1, b1, a2, b2;        // corners along (a) and across (b) the gradient
    xirr_color from, to;
    int length;                // bitmap size along the gradient
    // Needs at least length entries, because the test indexes it with every position on a covered
    // line, including those expected to stay untouched.
    std::vector<int> values;   // expected red at positions 0, 1, ... along the gradient; -1 untouched
};

class GradientTest : public ::testing::TestWithParam<gradient_case> {};

// The same table runs as an X gradient (a is x) and, transposed, as a Y gradient (a is y).
TEST_P(GradientTest, StepsAlongTheGradientInBothDirections) {
    const gradient_case &c = GetParam();
    for (int axis = 0; axis < 2; axis++) {
        SCOPED_TRACE(axis == 0 ? "X gradient" : "Y gradient");
        int across = 3;
        xirr_bitmap b = axis == 0 ? black_bitmap(c.length, across) : black_bitmap(across, c.length);
        // The Y call passes each corner as b, a instead of a, b. Together with the exchanged
        // bitmap size this transposes the picture, so one set of expected values serves both
        // directions.
        if (axis == 0)
            b.DrawXGradientRectangle(c.a1, c.b1, c.a2, c.b2, c.from, c.to);
        else
            b.DrawYGradientRectangle(c.b1, c.a1, c.b2, c.a2, c.from, c.to);
        for (int a = 0; a < c.length; a++) {
            for (int k = 0; k < across; k++) {
                bool covered = k >= std::min(c.b1, c.b2) && k <= std::max(c.b1, c.b2);
                rgba p = axis == 0 ? pixel(b, a, k) : pixel(b, k, a);
                ASSERT_EQ(p.alpha, 77);
                int want = covered ? c.values[a] : -1;
                if (want < 0) {
                    ASSERT_EQ(p, (rgba{0, 0, 0, 77})) << "position " << a << " across " << k;
                } else {
                    ASSERT_EQ(p.red, want) << "position " << a << " across " << k;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GradientTest,
    ::testing::Values(
        // n = 4, d = 16320: 63, 127, 191; neither end colour is reached.
        gradient_case{"three_pixels", 0, 0, 2, 0, {0, 0, 0}, {255, 255, 255}, 5, {63, 127, 191, -1, -1}},
        gradient_case{"corners_swapped", 2, 0, 0, 0, {0, 0, 0}, {255, 255, 255}, 5, {63, 127, 191, -1, -1}},
        gradient_case{"falling", 0, 0, 2, 0, {255, 255, 255}, {0, 0, 0}, 5, {191, 127, 63, -1, -1}},
        // n = 6, d = 10880: the clipped start keeps the first steps (42, 85, 127), not steps 3 to 5.
        gradient_case{"clipped_at_start", -2, 0, 2, 0, {0, 0, 0}, {255, 255, 255}, 10,
                      {42, 85, 127, -1, -1, -1, -1, -1, -1, -1}},
        // Clipped at the far end: the drawn part is the first steps of a 7-wide gradient (n = 8).
        gradient_case{"clipped_at_end", 2, 0, 8, 1, {0, 0, 0}, {255, 0, 0}, 5, {-1, -1, 31, 63, 95}},
        gradient_case{"one_pixel", 1, 2, 1, 2, {100, 0, 0}, {200, 0, 0}, 3, {-1, 150, -1}},
        gradient_case{"outside", 5, 0, 9, 2, {0, 0, 0}, {255, 0, 0}, 5, {-1, -1, -1, -1, -1}}),
    [](const ::testing::TestParamInfo<gradient_case> &info) { return std::string(info.param.name); });

TEST(GradientChannels, EachChannelStepsOnItsOwn) {
    xirr_bitmap b = black_bitmap(4, 1);
    // n = 5: d = (+200, 0, -250) * 256 / 5 = 10240, 0, -12800 a column.
    b.DrawXGradientRectangle(0, 0, 3, 0, xirr_color(0, 80, 250), xirr_color(200, 80, 0));
    // Column 0 is already one step in: red 0 + 40 and blue 250 - 50. Column 3 is four steps in:
    // red 160 and blue 250 - 200 = 50. Green has equal ends and stays at 80.
    EXPECT_EQ(pixel(b, 0, 0), (rgba{40, 80, 200, 77}));
    EXPECT_EQ(pixel(b, 1, 0), (rgba{80, 80, 150, 77}));
    EXPECT_EQ(pixel(b, 3, 0), (rgba{160, 80, 50, 77}));
}

// ---- bitmap copies

TEST(BitmapCopy, IgnoreAlphaCopiesWholePixelsWithClipping) {
    xirr_bitmap source(5, 5);
    // Red encodes the column and green the row, so a copy shifted by one pixel cannot match. Alpha
    // runs from 100 to 108 and never equals the destination's 77, which shows that alpha is copied
    // too.
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 5; x++) set_pixel(source, x, y, {x * 10, y * 10, 7, 100 + x + y});

    struct {
        // At -3,-3 only the last two rows and columns of the source are visible, and at 8,8 only
        // the first two. At 2,-4 only source row 4 is left, on destination row 0. At 0,0 the
        // source fits whole.
        int x, y;
    } places[] = {{-3, -3}, {8, 8}, {2, -4}, {0, 0}};
    for (auto place : places) {
        xirr_bitmap dest = black_bitmap(10, 10);
        dest.DrawBitmapIgnoreAlpha(source, place.x, place.y);
        for (int y = 0; y < 10; y++)
            for (int x = 0; x < 10; x++) {
                // Maps a destination pixel back to the source: with the place at -3,-3, pixel 0,0
                // shows source pixel 3,3, which is 30, 30, 7 with alpha 106.
                int sx = x - place.x, sy = y - place.y;
                bool from_source = sx >= 0 && sx < 5 && sy >= 0 && sy < 5;
                rgba want = from_source ? rgba{sx * 10, sy * 10, 7, 100 + sx + sy} : rgba{0, 0, 0, 77};
                ASSERT_EQ(pixel(dest, x, y), want) << "at " << place.x << "," << place.y << " pixel " << x << ","
                                                   << y;
            }
    }
    // Copying must leave the source as it was; its last pixel still has alpha 100 + 4 + 4.
    EXPECT_EQ(pixel(source, 4, 4), (rgba{40, 40, 7, 108}));
}

TEST(BitmapCopy, IgnoreAlphaWhollyOutsideDrawsNothing) {
    xirr_bitmap source(3, 3);
    source.Clear(paint);
    xirr_bitmap dest = black_bitmap(4, 4);
    // Each offset is the nearest one with no overlap: a 3-wide source at -3 ends in column -1, and
    // one at 4 starts just past column 3. One destination can serve all the draws, because none of
    // them may change it.
    for (auto place : {std::make_pair(-3, 0), std::make_pair(4, 0), std::make_pair(0, -3), std::make_pair(0, 4)}) {
        dest.DrawBitmapIgnoreAlpha(source, place.first, place.second);
        dest.DrawBitmapUseAlpha(source, place.first, place.second);
    }
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 4; x++) ASSERT_EQ(pixel(dest, x, y), (rgba{0, 0, 0, 77}));
}

struct use_alpha_case {
    rgba source;
    rgba dest_before;
    // Colour comes from the source alone, as channel * alpha / 256 rounded down, and alpha comes
    // from dest_before. With source alpha 64, 50 becomes 12.5 and is stored as 12, and the old 9
    // adds nothing.
    rgba dest_after;
};

class UseAlphaTest : public ::testing::TestWithParam<use_alpha_case> {};

TEST_P(UseAlphaTest, ComposesOverBlackAndKeepsDestinationAlpha) {
    const use_alpha_case &c = GetParam();
    xirr_bitmap source(1, 1);
    set_pixel(source, 0, 0, c.source);
    // The single source pixel lands in the middle of three, so a write that spills to either side
    // shows in the neighbours.
    xirr_bitmap dest(3, 1);
    wx_test::fill(dest, c.dest_before);
    dest.DrawBitmapUseAlpha(source, 1, 0);
    EXPECT_EQ(pixel(dest, 1, 0), c.dest_after);
    EXPECT_EQ(pixel(dest, 0, 0), c.dest_before);
    EXPECT_EQ(pixel(dest, 2, 0), c.dest_before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UseAlphaTest,
    ::testing::Values(use_alpha_case{{200, 0, 0, 128}, {0, 0, 0, 255}, {100, 0, 0, 255}},
                      // a transparent source pixel turns the destination black, whatever it held
                      use_alpha_case{{200, 90, 40, 0}, {250, 251, 252, 255}, {0, 0, 0, 255}},
                      // opaque: channel * 255 / 256, so 255 becomes 254
                      use_alpha_case{{255, 128, 1, 255}, {9, 9, 9, 60}, {254, 127, 0, 60}},
                      use_alpha_case{{100, 200, 50, 64}, {9, 9, 9, 33}, {25, 50, 12, 33}}));

TEST(BitmapCopy, ClearThenUseAlphaOfHalfTransparentImageKeepsAlpha255) {
    wxImage image(4, 3);
    image.InitAlpha();
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 4; x++) {
            image.SetRGB(x, y, 255, 100, 0);
            image.SetAlpha(x, y, 128);
        }
    xirr_bitmap source(image);
    xirr_bitmap dest(6, 5);
    // Clear is what makes the destination opaque. The copy keeps destination alpha, so the
    // source's 128 never reaches it.
    dest.Clear(xirr_color(1, 1, 1));
    dest.DrawBitmapUseAlpha(source, 1, 1);
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 6; x++) {
            rgba p = pixel(dest, x, y);
            ASSERT_EQ(p.alpha, 255);
            bool covered = x >= 1 && x < 5 && y >= 1 && y < 4;
            // 255 * 128 / 256 is 127.5, stored as 127, and 100 becomes 50. The 4 by 3 source at
            // 1,1 covers columns 1 to 4 and rows 1 to 3, so a border of the cleared colour remains
            // on all four sides.
            ASSERT_EQ(p, covered ? (rgba{127, 50, 0, 255}) : (rgba{1, 1, 1, 255})) << x << "," << y;
        }
}

// ---- refused raw access

// A bitmap made from an image that failed to load has no pixels to open, and one made from an image
// without alpha has no 32-bit access: every primitive draws nothing and, from debug level 2, says
// which access failed.
TEST(BitmapAccessFailure, EachPrimitiveLogsItsMessageAtLevel2) {
    struct failure_case {
        // The complete expected log, newline included; the comparison is exact, so a second
        // message from the same call would fail the test.
        const char *message;
        // Receives both bitmaps so that a copy can be tried with the refused one as destination
        // and then as source. Primitives without a source ignore the second argument.
        std::function<void(xirr_bitmap &bad, xirr_bitmap &good)> draw;
    } cases[] = {
        {"Error in xirr_bitmap::ClearAlpha(), pixel data failed?\n", [](xirr_bitmap &bad, xirr_bitmap &) {
             bad.InitClearAlpha();
         }},
        {"Error in xirr_bitmap::Clear(), pixel data failed?\n",
         [](xirr_bitmap &bad, xirr_bitmap &) { bad.Clear(paint); }},
        {"Error in xirr_bitmap::DrawFilledRectangle(), pixel data failed?\n",
         [](xirr_bitmap &bad, xirr_bitmap &) { bad.DrawFilledRectangle(0, 0, 3, 3, paint); }},
        {"Error in xirr_bitmap::DrawXGradientRectangle(), pixel data failed?\n",
         [](xirr_bitmap &bad, xirr_bitmap &) { bad.DrawXGradientRectangle(0, 0, 3, 3, paint, black); }},
        {"Error in xirr_bitmap::DrawYGradientRectangle(), pixel data failed?\n",
         [](xirr_bitmap &bad, xirr_bitmap &) { bad.DrawYGradientRectangle(0, 0, 3, 3, paint, black); }},
        {"Error in xirr_bitmap::DrawBitmapIgnoreAlpha(), pixel data dest failed?\n",
         [](xirr_bitmap &bad, xirr_bitmap &good) { bad.DrawBitmapIgnoreAlpha(good, 0, 0); }},
        {"Error in xirr_bitmap::DrawBitmapIgnoreAlpha(), pixel data src failed?\n",
         [](xirr_bitmap &bad, xirr_bitmap &good) { good.DrawBitmapIgnoreAlpha(bad, 0, 0); }},
        {"Error in xirr_bitmap::DrawBitmapUseAlpha(), pixel data dest failed?\n",
         [](xirr_bitmap &bad, xirr_bitmap &good) { bad.DrawBitmapUseAlpha(good, 0, 0); }},
        {"Error in xirr_bitmap::DrawBitmapUseAlpha(), pixel data src failed?\n",
         [](xirr_bitmap &bad, xirr_bitmap &good) { good.DrawBitmapUseAlpha(bad, 0, 0); }},
        {"Error in xirr_bitmap::DrawFilledCircle(), pixel data failed?\n",
         [](xirr_bitmap &bad, xirr_bitmap &) { bad.DrawFilledCircle(1, 1, 1, paint); }},
        {"Error in xirr_bitmap::DrawTextGlyph(), pixel data dest failed?\n",
         [](xirr_bitmap &bad, xirr_bitmap &good) { bad.DrawTextGlyph(good, 0, 0, paint, black); }},
        {"Error in xirr_bitmap::DrawTextGlyph(), pixel data src failed?\n",
         [](xirr_bitmap &bad, xirr_bitmap &good) { good.DrawTextGlyph(bad, 0, 0, paint, black); }},
        {"Error in xirr_bitmap::DrawTextGlyphTransparent(), pixel data dest failed?\n",
         [](xirr_bitmap &bad, xirr_bitmap &good) { bad.DrawTextGlyphTransparent(good, 0, 0, paint); }},
        {"Error in xirr_bitmap::DrawTextGlyphTransparent(), pixel data src failed?\n",
         [](xirr_bitmap &bad, xirr_bitmap &good) { good.DrawTextGlyphTransparent(bad, 0, 0, paint); }},
    };
    for (int kind = 0; kind < 2; kind++) {
        for (const auto &c : cases) {
            SCOPED_TRACE(c.message);
            SCOPED_TRACE(kind == 0 ? "image that failed to load" : "image without alpha");
            xirr_bitmap bad = kind == 0 ? xirr_bitmap(wxImage()) : xirr_bitmap(wxImage(4, 4));
            xirr_bitmap good(4, 4);
            // This colour is neither paint nor black, so anything drawn here by a copy with a
            // refused source would show in the final scan.
            good.Clear(xirr_color(5, 5, 5));
            {
                // The inner block ends this capture before the level 2 capture begins. The same
                // draw then runs twice, first expected to be silent and then to log.
                testing_support::LogCapture quiet(1);
                c.draw(bad, good);
                EXPECT_EQ(quiet.text(), "");
            }
            testing_support::LogCapture log(2);
            c.draw(bad, good);
            EXPECT_EQ(log.text(), c.message);
            // The good bitmap is never drawn on when the other side of a copy is refused.
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++) ASSERT_EQ(pixel(good, x, y), (rgba{5, 5, 5, 255}));
        }
    }
}

TEST(BitmapAccessFailure, DrawPixelFailsSilently) {
    // Braces are needed: with parentheses, this line would declare a function taking a function
    // that returns wxImage, not a bitmap.
    xirr_bitmap bad{wxImage()};
    // Level 3 is above the level 2 at which the other primitives report a refused access, so an
    // empty log here means that DrawPixel and DrawLine have no message at that level either.
    testing_support::LogCapture log(3);
    bad.DrawPixel(0, 0, paint);
    bad.DrawLine(0, 0, 3, 3, paint);
    EXPECT_EQ(log.text(), "");
}

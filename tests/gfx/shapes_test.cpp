// Lines, gradient lines, filled circles, polygons and glyph text, checked as exact pictures.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <unistd.h>

#include <string>
#include <vector>

#include "picture.h"
#include "wx_test_env.h"
#include "gfx/xirr_bitmap.h"
#include "gfx/xirr_font.h"
#include "support/test_support.h"

using wx_test::picture;
using wx_test::pixel;
using wx_test::rgba;
using wx_test::rows;

static const xirr_color black(0, 0, 0);
static const xirr_color ink(255, 0, 0);
static const xirr_color fill_colour(0, 0, 255);
static const wx_test::legend ink_legend = {{'.', black}, {'#', ink}, {'f', fill_colour}};

static xirr_bitmap blank(int w, int h) {
    xirr_bitmap b(w, h);
    b.Clear(black);
    return b;
}

// ---- one-colour lines

struct line_case {
    const char *name;
    int x1, y1, x2, y2;
    std::vector<std::string> expected;
};

class LineTest : public ::testing::TestWithParam<line_case> {};

TEST_P(LineTest, DrawsTheSamePixelsFromEitherEnd) {
    const line_case &c = GetParam();
    int h = static_cast<int>(c.expected.size()), w = static_cast<int>(c.expected[0].size());
    xirr_bitmap forward = blank(w, h);
    forward.DrawLine(c.x1, c.y1, c.x2, c.y2, ink);
    EXPECT_EQ(picture(forward, ink_legend), rows(c.expected));
    xirr_bitmap backward = blank(w, h);
    backward.DrawLine(c.x2, c.y2, c.x1, c.y1, ink);
    EXPECT_EQ(picture(backward, ink_legend), rows(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, LineTest,
                         ::testing::Values(line_case{"x_major", 0, 0, 4, 2, {"##...", "..##.", "....#"}},
                                           line_case{"diagonal_tie_is_y_major", 0, 0, 3, 3,
                                                     {"#...", ".#..", "..#.", "...#"}},
                                           line_case{"y_major", 0, 0, 1, 3, {"#.", "#.", ".#", ".#"}},
                                           line_case{"rising", 0, 2, 4, 0, {"....#", "..##.", "##..."}},
                                           line_case{"vertical", 1, 0, 1, 2, {".#.", ".#.", ".#."}},
                                           line_case{"one_point", 2, 1, 2, 1, {"...", "..#"}},
                                           line_case{"clipped_points_dropped", -3, 1, 2, 1,
                                                     {"....", "###.", "...."}},
                                           line_case{"wholly_outside", -5, -1, 9, -1, {"...", "..."}}),
                         [](const ::testing::TestParamInfo<line_case> &info) { return std::string(info.param.name); });

// ---- two-colour lines

TEST(GradientLine, StepsFromTheFirstEndAndFallsShortOfTheSecond) {
    struct point_value {
        int x, y, value;
    };
    struct gradient_line_case {
        int x1, y1, x2, y2;
        std::vector<point_value> pixels;  // every pixel drawn, with its red channel
    } cases[] = {
        // d = 255 * 256 / 2: the second pixel gets 127, on the same row
        {0, 0, 1, 0, {{0, 0, 0}, {1, 0, 127}}},
        {5, 5, 5, 5, {{5, 5, 0}}},
        // y-major, d = 16320: 0, 63, 127, 191
        {2, 0, 2, 3, {{2, 0, 0}, {2, 1, 63}, {2, 2, 127}, {2, 3, 191}}},
        // drawn from (x1, y1): the colour runs the other way when the ends are swapped
        {3, 0, 0, 0, {{3, 0, 0}, {2, 0, 63}, {1, 0, 127}, {0, 0, 191}}},
        // x-major with a minor step: e starts at -2 and the minor coordinate moves on e >= 0 after
        // adding dy, so at the ties it picks other pixels than the one-colour line
        {0, 0, 4, 2, {{0, 0, 0}, {1, 1, 51}, {2, 1, 102}, {3, 2, 153}, {4, 2, 204}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x1 << "," << c.y1 << " to " << c.x2 << "," << c.y2);
        xirr_bitmap b(8, 8);
        wx_test::fill(b, {0, 0, 99, 255});  // untouched pixels keep blue 99
        b.DrawGradientLine(c.x1, c.y1, c.x2, c.y2, xirr_color(0, 0, 0), xirr_color(255, 255, 255));
        int drawn = 0;
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++)
                if (pixel(b, x, y).blue != 99) drawn++;
        EXPECT_EQ(drawn, static_cast<int>(c.pixels.size()));
        for (const auto &p : c.pixels) {
            EXPECT_EQ(pixel(b, p.x, p.y), (rgba{p.value, p.value, p.value, 255})) << "pixel " << p.x << "," << p.y;
        }
    }
}

// ---- filled circles

struct circle_case {
    const char *name;
    int cx, cy, r;
    std::vector<std::string> expected;
};

class CircleTest : public ::testing::TestWithParam<circle_case> {};

TEST_P(CircleTest, FillsWidenedRows) {
    const circle_case &c = GetParam();
    int h = static_cast<int>(c.expected.size()), w = static_cast<int>(c.expected[0].size());
    xirr_bitmap b = blank(w, h);
    b.DrawFilledCircle(c.cx, c.cy, c.r, ink);
    EXPECT_EQ(picture(b, ink_legend), rows(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CircleTest,
    ::testing::Values(
        circle_case{"radius_0", 2, 2, 0, {".....", ".....", "..#..", ".....", "....."}},
        circle_case{"negative_radius_is_0", 2, 2, -4, {".....", ".....", "..#..", ".....", "....."}},
        circle_case{"radius_1", 2, 2, 1, {".....", ".###.", ".###.", ".###.", "....."}},
        circle_case{"radius_2", 3, 3, 2,
                    {".......", "..###..", ".#####.", ".#####.", ".#####.", "..###..", "......."}},
        circle_case{"clipped_at_corner", 0, 0, 2, {"###..", "###..", "##...", ".....", "....."}},
        circle_case{"clipped_at_far_edges", 4, 4, 2, {".....", ".....", "...##", "..###", "..###"}},
        circle_case{"wholly_above", 2, -3, 2, {".....", ".....", ".....", ".....", "....."}},
        circle_case{"wholly_right", 8, 2, 2, {".....", ".....", ".....", ".....", "....."}}),
    [](const ::testing::TestParamInfo<circle_case> &info) { return std::string(info.param.name); });

// ---- polygons

TEST(Polygon, TriangleSkipsTheHorizontalEdgeAndOutlinesOverTheFill) {
    xirr_bitmap b = blank(6, 6);
    wxPoint triangle[] = {{0, 0}, {4, 0}, {0, 4}};
    b.DrawPolygon(3, triangle, 0, 0, ink, fill_colour);
    // Spans 0..3, 0..2, 0..1, 0..0 on rows 1 to 4, then the three outline lines over them.
    EXPECT_EQ(picture(b, ink_legend), rows({"#####.", "#ff#..", "#f#...", "##....", "#.....", "......"}));
}

TEST(Polygon, SpansWithoutOutlineShowTheEvenOddFill) {
    // Outline in the background colour leaves only what the scanline fill drew.
    xirr_bitmap b = blank(8, 8);
    wxPoint triangle[] = {{0, 0}, {4, 0}, {0, 4}};
    b.DrawPolygon(3, triangle, 0, 0, black, fill_colour);
    EXPECT_EQ(picture(b, ink_legend),
              rows({"........", ".ff.....", ".f......", "........", "........", "........", "........",
                    "........"}));

    // A diamond: where one edge ends and the next begins (the side corners) the vertex counts once,
    // so the middle row is one span; the top corner's row is left to the outline.
    xirr_bitmap diamond = blank(6, 6);
    wxPoint corners[] = {{2, 0}, {4, 2}, {2, 4}, {0, 2}};
    diamond.DrawPolygon(4, corners, 0, 0, black, fill_colour);
    EXPECT_EQ(picture(diamond, ink_legend), rows({"......", "..f...", ".fff..", "..f...", "......", "......"}));

    // An arch: rows below the inner corners have two spans with a gap between them.
    xirr_bitmap arch = blank(8, 8);
    wxPoint points[] = {{0, 0}, {6, 0}, {6, 6}, {4, 6}, {4, 2}, {2, 2}, {2, 6}, {0, 6}};
    arch.DrawPolygon(8, points, 0, 0, black, fill_colour);
    EXPECT_EQ(picture(arch, ink_legend),
              rows({"........", ".fffff..", ".f...f..", ".f...f..", ".f...f..", ".f...f..", "........",
                    "........"}));
}

TEST(Polygon, OffsetsMoveTheWholeShape) {
    xirr_bitmap b = blank(16, 5);
    wxPoint square[] = {{0, 0}, {4, 0}, {4, 4}, {0, 4}};
    b.DrawPolygon(4, square, 0, 0, ink, fill_colour);
    b.DrawPolygon(4, square, 10, 0, ink, fill_colour);
    EXPECT_EQ(picture(b, ink_legend), rows({"#####.....#####.", "#fff#.....#fff#.", "#fff#.....#fff#.",
                                             "#fff#.....#fff#.", "#####.....#####."}));
}

TEST(Polygon, PointCountLimits) {
    xirr_bitmap b = blank(4, 4);
    wxPoint two[] = {{0, 0}, {3, 3}};
    {
        testing_support::LogCapture log(1);
        b.DrawPolygon(2, two, 0, 0, ink, fill_colour);
        EXPECT_EQ(log.text(), "Error in xirr_bitmap::DrawPolygon(), only got 2 points, need a minimum of 3.\n");
    }
    std::vector<wxPoint> many(1001);
    for (int i = 0; i < 1001; i++) many[i] = wxPoint(i % 2 ? 3 : 0, i % 4 < 2 ? 0 : 3);
    {
        testing_support::LogCapture log(1);
        b.DrawPolygon(1001, many.data(), 0, 0, ink, fill_colour);
        EXPECT_EQ(log.text(), "Error in xirr_bitmap::DrawPolygon(), got 1001 points, max is 1000.\n");
    }
    EXPECT_EQ(picture(b, ink_legend), rows({"....", "....", "....", "...."}));
    {
        testing_support::LogCapture log(0);
        b.DrawPolygon(2, two, 0, 0, ink, fill_colour);
        EXPECT_EQ(log.text(), "");
    }
    // 1000 points is allowed: a square whose corners are repeated 250 times each.
    std::vector<wxPoint> square(1000);
    wxPoint corners[] = {{0, 0}, {3, 0}, {3, 3}, {0, 3}};
    for (int i = 0; i < 1000; i++) square[i] = corners[i / 250];
    testing_support::LogCapture log(1);
    b.DrawPolygon(1000, square.data(), 0, 0, ink, fill_colour);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(picture(b, ink_legend), rows({"####", "#ff#", "#ff#", "####"}));
}

// ---- text

// A glyph w by h whose coverage (green) is the given value everywhere; red and blue carry noise
// that must not be read.
static xirr_bitmap *solid_glyph(int w, int h, int coverage) {
    xirr_bitmap *g = new xirr_bitmap(w, h);
    wx_test::fill(*g, {77, coverage, 200, 13});
    return g;
}

class TextTest : public ::testing::Test {
protected:
    void SetUp() override {
        font.set_glyph('A', solid_glyph(6, 3, 255));
        font.set_glyph('B', solid_glyph(7, 4, 128));
    }
    xirr_font font;
};

TEST_F(TextTest, GetTextSizeAddsAdvancesAndTakesTheLastGlyphsHeight) {
    struct size_case {
        const char *text;
        int width, height;
    } cases[] = {{"AB", 13, 4}, {"BA", 13, 3}, {"A\x01" "B", 13, 4}, {"", 0, 0}, {"zz", 0, 0},
                 // bytes 128 to 255 use the glyphs of their low 7 bits: 0xC1 is A, 0xC2 is B
                 {"\xC1\xC2\xC2", 20, 4}};
    for (const auto &c : cases) {
        int w = -1, h = -1;
        xirr_bitmap b(1, 1);
        b.GetTextSize(font, c.text, w, h);
        EXPECT_EQ(w, c.width) << c.text;
        EXPECT_EQ(h, c.height) << c.text;
    }
    int w = 55, h = 66;
    xirr_bitmap b(1, 1);
    b.GetTextSize(font, nullptr, w, h);
    EXPECT_EQ(w, 55);
    EXPECT_EQ(h, 66);
}

TEST_F(TextTest, RenderTextAdvancesByGlyphWidthAndSkipsMissingGlyphs) {
    const xirr_color white(255, 255, 255), grey(0, 0, 0);
    std::string expected;
    for (const char *text : {"AB", "A\x05" "B"}) {
        xirr_bitmap b = blank(16, 5);
        b.RenderText(font, text, 1, 1, white, grey);
        // A (full coverage) at x 1..6 gives 254; B (coverage 128) at x 7..13 gives 127.
        wx_test::legend legend = {{'.', black}, {'A', xirr_color(254, 254, 254)}, {'B', xirr_color(127, 127, 127)}};
        std::string got = picture(b, legend);
        EXPECT_EQ(got, rows({"................", ".AAAAAABBBBBBB..", ".AAAAAABBBBBBB..", ".AAAAAABBBBBBB..",
                             ".......BBBBBBB.."}))
            << text;
    }
}

TEST_F(TextTest, RenderTextStartingBeyondTheBitmapDrawsNothing) {
    struct place {
        int x, y;
        bool drawn;
    } places[] = {{17, 0, false}, {0, 6, false}, {16, 0, false}, {0, 5, false}, {-6, -2, true}};
    for (auto p : places) {
        for (int transparent = 0; transparent < 2; transparent++) {
            xirr_bitmap b = blank(16, 5);
            if (transparent)
                b.RenderTextTransparent(font, "AB", p.x, p.y, ink);
            else
                b.RenderText(font, "AB", p.x, p.y, ink, fill_colour);
            std::string got = picture(b, {{'.', black}});
            EXPECT_EQ(got.find('?') != std::string::npos, p.drawn) << p.x << "," << p.y << " " << got;
        }
    }
    xirr_bitmap b = blank(4, 4);
    b.RenderText(font, nullptr, 0, 0, ink, fill_colour);
    b.RenderTextTransparent(font, nullptr, 0, 0, ink);
    EXPECT_EQ(picture(b, {{'.', black}}), rows({"....", "....", "....", "...."}));
}

TEST(TextGlyph, BlendsCoverageBetweenBackgroundAndText) {
    struct blend_case {
        int coverage;
        xirr_color text, background;
        rgba dest_before;
        rgba opaque_result;       // DrawTextGlyph
        rgba transparent_result;  // DrawTextGlyphTransparent
    } cases[] = {
        {128, {255, 255, 255}, {0, 0, 0}, {0, 0, 0, 40}, {127, 127, 127, 40}, {127, 127, 127, 40}},
        {255, {255, 255, 255}, {0, 0, 0}, {0, 0, 0, 40}, {254, 254, 254, 40}, {254, 254, 254, 40}},
        // coverage 0: the background colour, or the destination unchanged
        {0, {255, 255, 255}, {10, 20, 30}, {100, 100, 100, 40}, {10, 20, 30, 40}, {100, 100, 100, 40}},
        // ((255 - 64) * under + 64 * text) / 256
        {64, {200, 100, 0}, {0, 50, 255}, {100, 100, 100, 9}, {50, 62, 190, 9}, {124, 99, 74, 9}},
        {128, {255, 255, 255}, {0, 0, 0}, {100, 100, 100, 255}, {127, 127, 127, 255}, {177, 177, 177, 255}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "coverage " << c.coverage);
        xirr_bitmap glyph(1, 1);
        wx_test::set_pixel(glyph, 0, 0, {255, c.coverage, 255, 0});
        xirr_bitmap b(2, 1);
        wx_test::fill(b, c.dest_before);
        b.DrawTextGlyph(glyph, 1, 0, c.text, c.background);
        EXPECT_EQ(pixel(b, 1, 0), c.opaque_result);
        EXPECT_EQ(pixel(b, 0, 0), c.dest_before);
        wx_test::fill(b, c.dest_before);
        b.DrawTextGlyphTransparent(glyph, 1, 0, c.text);
        EXPECT_EQ(pixel(b, 1, 0), c.transparent_result);
        EXPECT_EQ(pixel(b, 0, 0), c.dest_before);
    }
}

TEST(TextGlyph, PlacedAndClippedLikeABitmapCopy) {
    xirr_bitmap glyph(3, 3);
    for (int y = 0; y < 3; y++)
        for (int x = 0; x < 3; x++) wx_test::set_pixel(glyph, x, y, {0, x == 2 && y == 2 ? 255 : 0, 0, 255});
    xirr_bitmap b = blank(4, 4);
    // At (-2, -2) only the glyph's bottom-right pixel lands, on (0, 0).
    b.DrawTextGlyph(glyph, -2, -2, xirr_color(255, 0, 0), xirr_color(0, 0, 255));
    EXPECT_EQ(picture(b, {{'.', black}, {'t', xirr_color(254, 0, 0)}, {'b', fill_colour}}),
              rows({"t...", "....", "....", "...."}));
    // At (2, 2) the glyph's top-left 2 by 2 block lands: all background.
    b.DrawTextGlyph(glyph, 2, 2, xirr_color(255, 0, 0), xirr_color(0, 0, 255));
    EXPECT_EQ(picture(b, {{'.', black}, {'t', xirr_color(254, 0, 0)}, {'b', fill_colour}}),
              rows({"t...", "....", "..bb", "..bb"}));
}

// ---- ends off the bitmap

// The whole walk of each line, as plain loops over every point between its ends: the pixels (and
// gradient values) that fall on a w by h bitmap.
static std::map<std::pair<int, int>, int> whole_line(int x1, int y1, int x2, int y2, int w, int h) {
    std::map<std::pair<int, int>, int> on;
    auto plot = [&](int x, int y) {
        if (x >= 0 && y >= 0 && x < w && y < h) on[{x, y}] = 255;
    };
    if (x1 == x2 && y1 == y2) {
        plot(x1, y1);
        return on;
    }
    bool x_major = std::abs(x1 - x2) > std::abs(y1 - y2);
    int a1 = x_major ? x1 : y1, b1 = x_major ? y1 : x1, a2 = x_major ? x2 : y2, b2 = x_major ? y2 : x2;
    if (a2 < a1) {
        std::swap(a1, a2);
        std::swap(b1, b2);
    }
    int da = a2 - a1, db = std::abs(b2 - b1), step = b2 > b1 ? 1 : -1, e = da / 2;
    for (int a = a1, b = b1; a <= a2; a++) {
        x_major ? plot(a, b) : plot(b, a);
        e -= db;
        if (e < 0) {
            e += da;
            b += step;
        }
    }
    return on;
}

static std::map<std::pair<int, int>, int> whole_gradient_line(int x1, int y1, int x2, int y2, int w, int h) {
    std::map<std::pair<int, int>, int> on;
    int dx = std::abs(x2 - x1), dy = std::abs(y2 - y1);
    bool x_major = dx > dy;
    int n = x_major ? dx : dy, minor = x_major ? dy : dx;
    int sx = x2 > x1 ? 1 : x2 < x1 ? -1 : 0, sy = y2 > y1 ? 1 : y2 < y1 ? -1 : 0;
    int d = (255 * 256) / (n + 1), value = 0, e = -(n / 2), x = x1, y = y1;
    for (int i = 0; i <= n; i++) {
        if (x >= 0 && y >= 0 && x < w && y < h) on[{x, y}] = (value >> 8) & 255;
        e += minor;
        bool move = e >= 0;
        if (move) e -= n;
        if (x_major) {
            x += sx;
            if (move) y += sy;
        } else {
            y += sy;
            if (move) x += sx;
        }
        value += d;
    }
    return on;
}

// What no line draws: every line pixel has equal red, green and blue.
static const rgba kUntouched = {0, 7, 99, 255};

static std::map<std::pair<int, int>, int> drawn_pixels(xirr_bitmap &b) {
    std::map<std::pair<int, int>, int> on;
    for (int y = 0; y < b.GetHeight(); y++)
        for (int x = 0; x < b.GetWidth(); x++) {
            rgba p = pixel(b, x, y);
            if (!(p == kUntouched)) on[{x, y}] = p.red;
        }
    return on;
}

// Lines are walked only where they cross the bitmap, starting from a computed state: the pixels must
// be those of the whole walk, for ends on, beside and far beyond every side.
TEST(LineClipping, TheClippedWalkDrawsWhatTheWholeWalkDraws) {
    const int w = 9, h = 7;
    const int xs[] = {-40, -13, -7, -2, -1, 0, 3, 6, 8, 9, 11, 17, 51};
    const int ys[] = {-33, -9, -1, 0, 2, 5, 6, 7, 12, 44};
    unsigned seed = 12345;
    auto next = [&seed](int n) {
        seed = seed * 1103515245u + 12345u;
        return (int)((seed >> 16) % (unsigned)n);
    };
    int compared = 0;
    for (int round = 0; round < 1500; round++) {
        int x1 = xs[next(13)], y1 = ys[next(10)], x2 = xs[next(13)], y2 = ys[next(10)];
        SCOPED_TRACE(::testing::Message() << x1 << "," << y1 << " to " << x2 << "," << y2);
        xirr_bitmap line(w, h);
        wx_test::fill(line, kUntouched);
        line.DrawLine(x1, y1, x2, y2, xirr_color(255, 255, 255));
        ASSERT_EQ(drawn_pixels(line), whole_line(x1, y1, x2, y2, w, h));
        xirr_bitmap gradient(w, h);
        wx_test::fill(gradient, kUntouched);
        gradient.DrawGradientLine(x1, y1, x2, y2, xirr_color(0, 0, 0), xirr_color(255, 255, 255));
        ASSERT_EQ(drawn_pixels(gradient), whole_gradient_line(x1, y1, x2, y2, w, h));
        compared += !whole_line(x1, y1, x2, y2, w, h).empty();
    }
    EXPECT_GT(compared, 300) << "enough of the lines cross the bitmap";
}

// Ends and corners billions of pixels away: no overflow, and no walk along the far-off part (the
// drawing runs in a child that a 30-second alarm would end).
TEST(LineClipping, FarOffEndsAndCornersDrawOnlyWhatCrossesTheBitmap) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto draw_all = [] {
        alarm(30);
        int wrong = 0;
        xirr_bitmap row = blank(6, 5);
        row.DrawLine(INT_MIN, 3, INT_MAX, 3, ink);
        wrong += picture(row, ink_legend) != rows({"......", "......", "......", "######", "......"});
        xirr_bitmap diagonal = blank(5, 5);
        diagonal.DrawLine(-1000000000, -1000000000, 1000000000, 1000000000, ink);
        wrong += picture(diagonal, ink_legend) != rows({"#....", ".#...", "..#..", "...#.", "....#"});
        xirr_bitmap steep = blank(4, 4);
        steep.DrawLine(1, INT_MIN, 2, INT_MAX, ink);  // crosses in the middle of its run
        wrong += picture(steep, ink_legend) != rows({"..#.", "..#.", "..#.", "..#."}) &&
                 picture(steep, ink_legend) != rows({".#..", ".#..", ".#..", ".#.."});
        xirr_bitmap gradient(6, 3);
        wx_test::fill(gradient, kUntouched);
        gradient.DrawGradientLine(INT_MAX, 1, INT_MIN, 1, xirr_color(0, 0, 0), xirr_color(255, 255, 255));
        wrong += drawn_pixels(gradient).size() != 6;
        xirr_bitmap covered = blank(5, 4);
        wxPoint huge[] = {{-2000000000, -2000000000}, {2000000000, -2000000000}, {2000000000, 2000000000},
                          {-2000000000, 2000000000}};
        covered.DrawPolygon(4, huge, 0, 0, ink, fill_colour);
        wrong += picture(covered, ink_legend) != rows({"fffff", "fffff", "fffff", "fffff"});
        xirr_bitmap shifted = blank(5, 4);
        wxPoint square[] = {{INT_MAX - 4, 0}, {INT_MAX, 0}, {INT_MAX, 3}, {INT_MAX - 4, 3}};
        shifted.DrawPolygon(4, square, INT_MAX, 0, ink, fill_colour);  // far right, beyond the int range
        wrong += picture(shifted, ink_legend) != rows({".....", ".....", ".....", "....."});
        fprintf(stderr, "wrong pictures: %d\n", wrong);
        _exit(wrong ? 1 : 0);
    };
    EXPECT_EXIT(draw_all(), ::testing::ExitedWithCode(0), "wrong pictures: 0");
}

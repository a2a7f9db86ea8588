// xirr_bitmap: construction, the pixel access protocol, and every drawing primitive (fills,
// gradients, copies, lines, circle, polygon and glyph text).
//
// Each primitive is self-contained: it opens raw 32-bit access (wxAlphaPixelData, which holds its own
// reference to the bitmap's data), draws row by row over raw memory, and on the way out marks the
// bitmap as carrying alpha and releases the access. Nothing is held between calls.
#include "gfx/xirr_bitmap.h"

// GCC cannot see that the pixel iterators inside the optional access object are set before use and
// warns from within the toolkit's header; the warning is wrong here and only this file needs it off.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <wx/rawbmp.h>

#include <climits>
#include <cmath>
#include <optional>
#include <utility>

#include "base/notify.h"
#include "gfx/xirr_font.h"

namespace {

// Raw access to one bitmap for the length of one primitive. A bitmap without pixels (an image that
// failed to decode) is refused before the library is asked, which would stop on an assertion.
class pixel_access {
public:
    explicit pixel_access(wxBitmap &bitmap) : bitmap_(bitmap) {
        if (bitmap.IsOk()) data_.emplace(bitmap);
    }
    ~pixel_access() {
        // Alpha is marked in use before the access is released.
        if (ok()) bitmap_.UseAlpha();
        data_.reset();
    }
    pixel_access(const pixel_access &) = delete;
    pixel_access &operator=(const pixel_access &) = delete;

    bool ok() const { return data_ && static_cast<bool>(*data_); }
    int width() const { return data_->GetWidth(); }
    int height() const { return data_->GetHeight(); }
    // Iterator on pixel (x, y).
    wxAlphaPixelData::Iterator at(int x, int y) {
        wxAlphaPixelData::Iterator p(*data_);
        p.MoveTo(*data_, x, y);
        return p;
    }
    // Moves an iterator count pixels to the right.
    void move_right(wxAlphaPixelData::Iterator &p, int count) { p.OffsetX(*data_, count); }
    // Moves a row iterator down by one row (one stride).
    void next_row(wxAlphaPixelData::Iterator &row) { row.OffsetY(*data_, 1); }

private:
    wxBitmap &bitmap_;
    std::optional<wxAlphaPixelData> data_;
};

// The clipped rectangle of a fill, or false when it lies wholly outside.
struct clipped_span {
    int xmin, xmax, ymin, ymax;
};

static void order_corners(int x1, int y1, int x2, int y2, clipped_span &s) {
    s.xmin = x1 < x2 ? x1 : x2;
    s.xmax = x1 < x2 ? x2 : x1;
    s.ymin = y1 < y2 ? y1 : y2;
    s.ymax = y1 < y2 ? y2 : y1;
}

static bool outside(const clipped_span &s, int width, int height) {
    return s.xmax < 0 || s.ymax < 0 || s.xmin >= width || s.ymin >= height;
}

static void clip(clipped_span &s, int width, int height) {
    if (s.xmin < 0) s.xmin = 0;
    if (s.ymin < 0) s.ymin = 0;
    if (s.xmax > width - 1) s.xmax = width - 1;
    if (s.ymax > height - 1) s.ymax = height - 1;
}

static inline void store_rgb(wxAlphaPixelData::Iterator &p, int red, int green, int blue) {
    p.Red() = static_cast<unsigned char>(red);
    p.Green() = static_cast<unsigned char>(green);
    p.Blue() = static_cast<unsigned char>(blue);
}

// The destination area of a bitmap copy: columns [x0, x1), rows [y0, y1). False when empty.
struct copy_area {
    int x0, x1, y0, y1;
};

static bool copy_area_for(int x, int y, int src_width, int src_height, int dest_width, int dest_height,
                          copy_area &a) {
    a.x0 = x > 0 ? x : 0;
    a.y0 = y > 0 ? y : 0;
    a.x1 = x + src_width < dest_width ? x + src_width : dest_width;
    a.y1 = y + src_height < dest_height ? y + src_height : dest_height;
    return a.x0 < a.x1 && a.y0 < a.y1;
}

// Runs pixel(dest, src) over the area where source placed at (x, y) meets the destination. Reports
// (in the name of function, the drawing call) and draws nothing when either raw access is refused.
template <typename PixelFn>
static void copy_pixels(wxBitmap &dest, const wxBitmap &source, int x, int y, const char *function, PixelFn pixel) {
    pixel_access d(dest);
    if (!d.ok()) {
        log_error_at(LOG_DETAIL, function, "pixel data dest failed?\n");
        return;
    }
    wxBitmap source_ref(source);
    pixel_access s(source_ref);
    if (!s.ok()) {
        log_error_at(LOG_DETAIL, function, "pixel data src failed?\n");
        return;
    }
    copy_area a;
    if (!copy_area_for(x, y, s.width(), s.height(), d.width(), d.height(), a)) return;
    wxAlphaPixelData::Iterator drow = d.at(a.x0, a.y0);
    wxAlphaPixelData::Iterator srow = s.at(a.x0 - x, a.y0 - y);
    for (int j = a.y0; j < a.y1; j++) {
        wxAlphaPixelData::Iterator dp = drow;
        wxAlphaPixelData::Iterator sp = srow;
        for (int i = a.x0; i < a.x1; i++, ++dp, ++sp) pixel(dp, sp);
        d.next_row(drow);
        s.next_row(srow);
    }
}

// One channel of a glyph blend: ((255 - m) * under + m * over) / 256.
static inline int blend_channel(int m, int under, int over) { return ((255 - m) * under + m * over) / 256; }

}  // namespace

// ---- construction and copying

xirr_bitmap::xirr_bitmap() : xirr_bitmap(16, 16) {}

xirr_bitmap::xirr_bitmap(int width, int height) {
    Create(width, height, 32);
    InitClearAlpha();
}

// An image that failed to load gives an empty bitmap (the library would stop on an assertion).
xirr_bitmap::xirr_bitmap(const wxImage &image) : wxBitmap(image.IsOk() ? wxBitmap(image, -1, 1.0) : wxBitmap()) {}

xirr_bitmap::xirr_bitmap(const xirr_bitmap &source)
    : wxBitmap(source.IsOk() ? source.GetSubBitmap(wxRect(0, 0, source.GetWidth(), source.GetHeight()))
                             : wxBitmap()) {}

xirr_bitmap &xirr_bitmap::operator=(const xirr_bitmap &source) {
    if (this != &source) {
        if (source.IsOk())
            wxBitmap::operator=(source.GetSubBitmap(wxRect(0, 0, source.GetWidth(), source.GetHeight())));
        else
            wxBitmap::operator=(wxBitmap());
    }
    return *this;
}

xirr_bitmap::~xirr_bitmap() {}

int xirr_bitmap::GetWidth() const { return wxBitmap::GetWidth(); }
int xirr_bitmap::GetHeight() const { return wxBitmap::GetHeight(); }

// ---- clears

void xirr_bitmap::InitClearAlpha() {
    pixel_access d(*this);
    if (!d.ok()) {
        log_error_at(LOG_DETAIL, "xirr_bitmap::ClearAlpha", "pixel data failed?\n");
        return;
    }
    wxAlphaPixelData::Iterator row = d.at(0, 0);
    for (int y = 0; y < d.height(); y++) {
        wxAlphaPixelData::Iterator p = row;
        for (int x = 0; x < d.width(); x++, ++p) p.Alpha() = 255;
        d.next_row(row);
    }
}

void xirr_bitmap::Clear(const xirr_color &color) {
    pixel_access d(*this);
    if (!d.ok()) {
        log_error_at(LOG_DETAIL, REPORT_FUNCTION, "pixel data failed?\n");
        return;
    }
    wxAlphaPixelData::Iterator row = d.at(0, 0);
    for (int y = 0; y < d.height(); y++) {
        wxAlphaPixelData::Iterator p = row;
        for (int x = 0; x < d.width(); x++, ++p) {
            store_rgb(p, color.red, color.green, color.blue);
            p.Alpha() = 255;
        }
        d.next_row(row);
    }
}

// ---- pixels and rectangles

void xirr_bitmap::DrawPixel(int x, int y, const xirr_color &color) {
    DrawPixel(x, y, color.red, color.green, color.blue);
}

void xirr_bitmap::DrawPixel(int x, int y, int red, int green, int blue) {
    if (x < 0 || y < 0) return;
    pixel_access d(*this);
    if (!d.ok()) return;
    if (x >= d.width() || y >= d.height()) return;
    wxAlphaPixelData::Iterator p = d.at(x, y);
    store_rgb(p, red, green, blue);
}

void xirr_bitmap::DrawFilledRectangle(int x1, int y1, int x2, int y2, const xirr_color &color) {
    pixel_access d(*this);
    if (!d.ok()) {
        log_error_at(LOG_DETAIL, REPORT_FUNCTION, "pixel data failed?\n");
        return;
    }
    clipped_span s;
    order_corners(x1, y1, x2, y2, s);
    if (outside(s, d.width(), d.height())) return;
    clip(s, d.width(), d.height());
    wxAlphaPixelData::Iterator row = d.at(s.xmin, s.ymin);
    for (int y = s.ymin; y <= s.ymax; y++) {
        wxAlphaPixelData::Iterator p = row;
        for (int x = s.xmin; x <= s.xmax; x++, ++p) store_rgb(p, color.red, color.green, color.blue);
        d.next_row(row);
    }
}

// The gradient rectangles: the colour steps along x (columns) or along y (rows). The step comes
// from the unclipped length, so clipping never moves the gradient.
static void draw_gradient_rectangle(wxBitmap &bitmap, int x1, int y1, int x2, int y2, const xirr_color &color1,
                                    const xirr_color &color2, bool along_y, const char *function) {
    pixel_access d(bitmap);
    if (!d.ok()) {
        log_error_at(LOG_DETAIL, function, "pixel data failed?\n");
        return;
    }
    clipped_span s;
    order_corners(x1, y1, x2, y2, s);
    if (outside(s, d.width(), d.height())) return;
    int n = along_y ? s.ymax - s.ymin + 2 : s.xmax - s.xmin + 2;
    int dr = (color2.red * 256 - color1.red * 256) / n;
    int dg = (color2.green * 256 - color1.green * 256) / n;
    int db = (color2.blue * 256 - color1.blue * 256) / n;
    clip(s, d.width(), d.height());
    int r = color1.red * 256, g = color1.green * 256, b = color1.blue * 256;
    int steps = along_y ? s.ymax - s.ymin + 1 : s.xmax - s.xmin + 1;
    int span = along_y ? s.xmax - s.xmin + 1 : s.ymax - s.ymin + 1;
    wxAlphaPixelData::Iterator line = d.at(s.xmin, s.ymin);
    for (int k = 0; k < steps; k++) {
        r += dr;
        g += dg;
        b += db;
        wxAlphaPixelData::Iterator p = line;
        for (int i = 0; i < span; i++) {
            store_rgb(p, r >> 8, g >> 8, b >> 8);
            if (along_y)
                ++p;
            else
                d.next_row(p);
        }
        if (along_y)
            d.next_row(line);
        else
            ++line;
    }
}

void xirr_bitmap::DrawXGradientRectangle(int x1, int y1, int x2, int y2, const xirr_color &color1,
                                         const xirr_color &color2) {
    draw_gradient_rectangle(*this, x1, y1, x2, y2, color1, color2, false, REPORT_FUNCTION);
}

void xirr_bitmap::DrawYGradientRectangle(int x1, int y1, int x2, int y2, const xirr_color &color1,
                                         const xirr_color &color2) {
    draw_gradient_rectangle(*this, x1, y1, x2, y2, color1, color2, true, REPORT_FUNCTION);
}

// ---- bitmap copies

void xirr_bitmap::DrawBitmapIgnoreAlpha(const xirr_bitmap &source, int x, int y) {
    copy_pixels(*this, source, x, y, REPORT_FUNCTION,
                [](wxAlphaPixelData::Iterator &dp, wxAlphaPixelData::Iterator &sp) {
                    dp.Red() = sp.Red();
                    dp.Green() = sp.Green();
                    dp.Blue() = sp.Blue();
                    dp.Alpha() = sp.Alpha();
                });
}

void xirr_bitmap::DrawBitmapUseAlpha(const xirr_bitmap &source, int x, int y) {
    copy_pixels(*this, source, x, y, REPORT_FUNCTION,
                [](wxAlphaPixelData::Iterator &dp, wxAlphaPixelData::Iterator &sp) {
                    unsigned a = sp.Alpha();
                    dp.Red() = static_cast<unsigned char>((sp.Red() * a) >> 8);
                    dp.Green() = static_cast<unsigned char>((sp.Green() * a) >> 8);
                    dp.Blue() = static_cast<unsigned char>((sp.Blue() * a) >> 8);
                });
}

// ---- lines

// Lines are computed in 64 bits, so that no coordinate difference overflows, and walked only over the
// part of the major axis that lies on the bitmap: the state of the error term at the first drawn
// step is computed directly, so a line with far-off ends costs no more than one across the bitmap,
// and gives the same pixels there as the whole walk would.
typedef long long coord64;

// The smallest m with m * divisor >= numerator, for divisor > 0 and numerator > -divisor.
static coord64 minor_steps_before(coord64 numerator, coord64 divisor) {
    if (numerator <= 0) return 0;
    return (coord64)(((__int128)numerator + divisor - 1) / divisor);
}

// Walks the major coordinate a from a1 to a2 (either order) over [0, a_size), the minor coordinate
// b following with the error term; plot(a, b) for each point. Ends are put in order first, so that
// both directions give the same pixels.
template <typename Plot>
static void walk_line(coord64 a1, coord64 b1, coord64 a2, coord64 b2, coord64 a_size, Plot plot) {
    if (a2 < a1) {
        std::swap(a1, a2);
        std::swap(b1, b2);
    }
    coord64 da = a2 - a1;
    coord64 db = b2 > b1 ? b2 - b1 : b1 - b2;
    coord64 step = b2 > b1 ? 1 : -1;
    coord64 first = a1 < 0 ? 0 : a1;
    coord64 last = a2 > a_size - 1 ? a_size - 1 : a2;
    if (first > last) return;
    // Before each step 0 <= e < da, so the minor moves of the first k steps are the m that puts
    // da / 2 - k * db + m * da into that range.
    coord64 k = first - a1;
    coord64 moves = minor_steps_before((coord64)((__int128)k * db - da / 2), da);
    coord64 e = (coord64)(da / 2 - (__int128)k * db + (__int128)moves * da);
    coord64 b = b1 + step * moves;
    for (coord64 a = first; a <= last; a++) {
        plot(a, b);
        e -= db;
        if (e < 0) {
            e += da;
            b += step;
        }
    }
}

// A pixel at 64-bit coordinates: dropped unless it lies on the bitmap.
static bool on_int_range(coord64 x, coord64 y) { return x >= 0 && y >= 0 && x <= INT_MAX && y <= INT_MAX; }

void xirr_bitmap::draw_line_64(coord64 x1, coord64 y1, coord64 x2, coord64 y2, const xirr_color &color) {
    if (!IsOk()) return;  // no pixels to draw on, as DrawPixel would find
    if (x1 == x2 && y1 == y2) {
        if (on_int_range(x1, y1)) DrawPixel((int)x1, (int)y1, color);
        return;
    }
    coord64 dx = x1 > x2 ? x1 - x2 : x2 - x1;
    coord64 dy = y1 > y2 ? y1 - y2 : y2 - y1;
    auto plot = [&](coord64 x, coord64 y) {
        if (on_int_range(x, y)) DrawPixel((int)x, (int)y, color);
    };
    if (dx > dy)
        walk_line(x1, y1, x2, y2, GetWidth(), plot);
    else  // ties are y-major
        walk_line(y1, x1, y2, x2, GetHeight(), [&](coord64 y, coord64 x) { plot(x, y); });
}

void xirr_bitmap::DrawLine(int x1, int y1, int x2, int y2, const xirr_color &color) {
    draw_line_64(x1, y1, x2, y2, color);
}

void xirr_bitmap::DrawGradientLine(int x1, int y1, int x2, int y2, const xirr_color &color1,
                                   const xirr_color &color2) {
    if (!IsOk()) return;
    coord64 dx = x2 > x1 ? (coord64)x2 - x1 : (coord64)x1 - x2;
    coord64 dy = y2 > y1 ? (coord64)y2 - y1 : (coord64)y1 - y2;
    bool x_major = dx > dy;
    coord64 n = x_major ? dx : dy;
    coord64 minor_delta = x_major ? dy : dx;
    coord64 step_x = x2 > x1 ? 1 : (x2 < x1 ? -1 : 0);
    coord64 step_y = y2 > y1 ? 1 : (y2 < y1 ? -1 : 0);
    coord64 dr = ((coord64)color2.red * 256 - (coord64)color1.red * 256) / (n + 1);
    coord64 dg = ((coord64)color2.green * 256 - (coord64)color1.green * 256) / (n + 1);
    coord64 db = ((coord64)color2.blue * 256 - (coord64)color1.blue * 256) / (n + 1);

    // The steps whose major coordinate lies on the bitmap: i from first to last.
    coord64 major = x_major ? x1 : y1;
    coord64 major_step = x_major ? step_x : step_y;
    coord64 major_size = x_major ? GetWidth() : GetHeight();
    coord64 first = 0, last = n;
    if (major_step > 0) {
        if (-major > first) first = -major;
        if (major_size - 1 - major < last) last = major_size - 1 - major;
    } else if (major_step < 0) {
        if (major - (major_size - 1) > first) first = major - (major_size - 1);
        if (major < last) last = major;
    }
    if (first > last) return;

    // The error term e starts at -(n / 2); a minor move comes when it reaches 0. Written as
    // h = -1 - e, that is the one-colour walk's rule (h < 0 moves), with 0 <= h < n for n >= 2, so
    // the moves of the skipped steps follow directly. Lines of one or two points are walked whole.
    if (n < 2) first = 0;
    coord64 e = -(n / 2);
    coord64 moves = 0;
    if (first > 0) {
        coord64 h0 = n / 2 - 1;
        moves = minor_steps_before((coord64)((__int128)first * minor_delta - h0), n);
        e = (coord64)(-(n / 2) + (__int128)first * minor_delta - (__int128)moves * n);
    }
    coord64 x = x1 + (x_major ? first * step_x : moves * step_x);
    coord64 y = y1 + (x_major ? moves * step_y : first * step_y);
    coord64 r = (coord64)color1.red * 256 + first * dr;
    coord64 g = (coord64)color1.green * 256 + first * dg;
    coord64 b = (coord64)color1.blue * 256 + first * db;
    for (coord64 i = first; i <= last; i++) {
        if (on_int_range(x, y)) DrawPixel((int)x, (int)y, (int)(r >> 8), (int)(g >> 8), (int)(b >> 8));
        e += minor_delta;
        bool move_minor = false;
        if (e >= 0) {
            e -= n;
            move_minor = true;
        }
        if (x_major) {
            x += step_x;
            if (move_minor) y += step_y;
        } else {
            y += step_y;
            if (move_minor) x += step_x;
        }
        r += dr;
        g += dg;
        b += db;
    }
}

// ---- circle

void xirr_bitmap::DrawFilledCircle(int center_x, int center_y, int radius, const xirr_color &color) {
    pixel_access d(*this);
    if (!d.ok()) {
        log_error_at(LOG_DETAIL, REPORT_FUNCTION, "pixel data failed?\n");
        return;
    }
    int r = radius < 0 ? 0 : radius;
    int width = d.width(), height = d.height();
    // Row bounds in 64 bits so that a huge radius or centre cannot overflow.
    long long top = static_cast<long long>(center_y) - r, bottom = static_cast<long long>(center_y) + r;
    if (top >= height || bottom < 0) return;
    int y_first = top < 0 ? 0 : static_cast<int>(top);
    int y_last = bottom > height - 1 ? height - 1 : static_cast<int>(bottom);
    wxAlphaPixelData::Iterator row = d.at(0, y_first);
    for (int y = y_first; y <= y_last; y++, d.next_row(row)) {
        long long dy = static_cast<long long>(y) - center_y;
        long long square = static_cast<long long>(r) * r + r - dy * dy;
        int half = static_cast<int>(std::sqrt(static_cast<double>(static_cast<float>(square))));
        long long left = static_cast<long long>(center_x) - half, right = static_cast<long long>(center_x) + half;
        if (left >= width || right < 0) continue;
        int x_first = left < 0 ? 0 : static_cast<int>(left);
        int x_last = right > width - 1 ? width - 1 : static_cast<int>(right);
        wxAlphaPixelData::Iterator p = row;
        d.move_right(p, x_first);
        for (int x = x_first; x <= x_last; x++, ++p) store_rgb(p, color.red, color.green, color.blue);
    }
}

// ---- polygon

namespace {

// One non-horizontal edge of the polygon fill, walked down one row at a time.
struct polygon_edge {
    long long top;
    long long bottom;
    int seen;
    double x;
    double slope;
};

}  // namespace

// Stable ascending sort by x (adjacent swaps only when strictly greater).
static void sort_edges_by_x(polygon_edge *edges, int count) {
    for (int pass = 0; pass < count - 1; pass++) {
        int swapped = 0;
        for (int i = 0; i < count - 1 - pass; i++) {
            if (edges[i].x > edges[i + 1].x) {
                polygon_edge t = edges[i];
                edges[i] = edges[i + 1];
                edges[i + 1] = t;
                swapped = 1;
            }
        }
        if (!swapped) break;
    }
}

// The edge table: every non-horizontal side of the polygon (moved by the offsets) with its upper
// end as top, and the rows the polygon spans in y_first..y_last. Returns the number of edges.
static int polygon_edge_table(int point_count, const wxPoint *points, int x_offset, int y_offset,
                              polygon_edge *edges, coord64 *y_first_out, coord64 *y_last_out) {
    int edge_count = 0;
    coord64 y_first = (coord64)points[point_count - 1].y + y_offset;
    coord64 y_last = y_first;
    for (int i = 0; i < point_count; i++) {
        const wxPoint &from = points[i == 0 ? point_count - 1 : i - 1];
        const wxPoint &to = points[i];
        coord64 fx = (coord64)from.x + x_offset, fy = (coord64)from.y + y_offset;
        coord64 tx = (coord64)to.x + x_offset, ty = (coord64)to.y + y_offset;
        if (fy == ty) continue;
        polygon_edge &e = edges[edge_count++];
        e.seen = 0;
        if (fy < ty) {
            e.top = fy;
            e.bottom = ty;
            e.x = fx;
            e.slope = static_cast<double>(tx - fx) / (ty - fy);
        } else {
            e.top = ty;
            e.bottom = fy;
            e.x = tx;
            e.slope = static_cast<double>(fx - tx) / (fy - ty);
        }
        if (e.top < y_first) y_first = e.top;
        if (e.bottom > y_last) y_last = e.bottom;
    }
    *y_first_out = y_first;
    *y_last_out = y_last;
    return edge_count;
}

// Rows above the bitmap draw nothing: start at row 0 with every edge as those rows leave it
// (gone when it ends above, else seen, its top at 0 and its x moved on by one slope per row).
// Returns the number of edges left.
static int skip_rows_above_bitmap(polygon_edge *edges, int edge_count) {
    int kept = 0;
    for (int i = 0; i < edge_count; i++) {
        polygon_edge e = edges[i];
        if (e.bottom < 0) continue;
        if (e.top < 0) {
            e.x += e.slope * (double)(-e.top);
            e.top = 0;
            e.seen = 1;
        }
        edges[kept++] = e;
    }
    return kept;
}

// Moves the edges on past row y: those ending on it are dropped, the others start on the next row
// with x one slope further, still in order of x. Returns the number of edges left.
static int step_edges_past_row(polygon_edge *edges, int edge_count, coord64 y) {
    int kept = 0;
    for (int i = 0; i < edge_count; i++)
        if (edges[i].bottom > y) edges[kept++] = edges[i];
    edge_count = kept;
    for (int i = 0; i < edge_count; i++) {
        if (edges[i].top < y + 1) {
            edges[i].top = y + 1;
            edges[i].x += edges[i].slope;
        }
    }
    sort_edges_by_x(edges, edge_count);
    return edge_count;
}

// The scan lines: fills rows y_first..y_last between pairs of edges, left to right, through
// span(x1, y, x2). A span's ends are clamped to just outside the bitmap (width wide) before they
// become integers.
template <class Span>
static void fill_polygon_rows(polygon_edge *edges, int edge_count, coord64 y_first, coord64 y_last, int width,
                              Span span) {
    const double x_low = -1, x_high = width;
    auto span_end = [&](double x) { return (coord64)(x < x_low ? x_low : x > x_high ? x_high : x); };
    for (coord64 y = y_first; y <= y_last && edge_count > 0; y++) {
        // An edge becomes a boundary from the row after its top, so a shared vertex counts once.
        int have_first = 0;
        double first_x = 0;
        for (int i = 0; i < edge_count; i++) {
            polygon_edge &e = edges[i];
            if (e.top > y) continue;
            if (!e.seen) {
                e.seen = 1;
                continue;
            }
            if (!have_first) {
                first_x = e.x;
                have_first = 1;
            } else {
                span(span_end(first_x), y, span_end(e.x));
                have_first = 0;
            }
        }
        edge_count = step_edges_past_row(edges, edge_count, y);
    }
}

void xirr_bitmap::DrawPolygon(int point_count, const wxPoint *points, int x_offset, int y_offset,
                              const xirr_color &outline_color, const xirr_color &fill_color) {
    if (point_count < 3 || !points) {
        log_error_at(LOG_NORMAL, REPORT_FUNCTION, "only got %d points, need a minimum of 3.\n", point_count);
        return;
    }
    if (point_count > polygon_max_points) {
        log_error_at(LOG_NORMAL, REPORT_FUNCTION, "got %d points, max is %d.\n", point_count, (int)polygon_max_points);
        return;
    }

    if (!IsOk()) return;
    polygon_edge edges[polygon_max_points];
    coord64 y_first, y_last;
    int edge_count = polygon_edge_table(point_count, points, x_offset, y_offset, edges, &y_first, &y_last);
    if (y_first < 0) {
        edge_count = skip_rows_above_bitmap(edges, edge_count);
        y_first = 0;
    }
    if (y_last > GetHeight() - 1) y_last = GetHeight() - 1;  // rows below draw nothing either
    sort_edges_by_x(edges, edge_count);
    fill_polygon_rows(edges, edge_count, y_first, y_last, GetWidth(),
                      [&](coord64 x1, coord64 y, coord64 x2) { draw_line_64(x1, y, x2, y, fill_color); });
    draw_polygon_outline(point_count, points, x_offset, y_offset, outline_color);
}

// The outline: every side of the polygon, moved by the offsets, drawn over the fill.
void xirr_bitmap::draw_polygon_outline(int point_count, const wxPoint *points, int x_offset, int y_offset,
                                       const xirr_color &color) {
    for (int i = 0; i < point_count; i++) {
        const wxPoint &p = points[i];
        const wxPoint &q = points[i == 0 ? point_count - 1 : i - 1];
        draw_line_64((coord64)p.x + x_offset, (coord64)p.y + y_offset, (coord64)q.x + x_offset,
                     (coord64)q.y + y_offset, color);
    }
}

// ---- text

void xirr_bitmap::GetTextSize(const xirr_font &font, const char *text, int &width, int &height) {
    if (!text) return;
    int w = 0, h = 0;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; c++) {
        const xirr_bitmap *glyph = font.get_glyph(*c);
        if (!glyph) continue;
        w += glyph->GetWidth();
        h = glyph->GetHeight();
    }
    width = w;
    height = h;
}

void xirr_bitmap::RenderText(const xirr_font &font, const char *text, int x, int y, const xirr_color &text_color,
                             const xirr_color &background_color) {
    if (y > GetHeight() || x > GetWidth() || !text) return;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; c++) {
        const xirr_bitmap *glyph = font.get_glyph(*c);
        if (!glyph) continue;
        DrawTextGlyph(*glyph, x, y, text_color, background_color);
        x += glyph->GetWidth();
    }
}

void xirr_bitmap::RenderTextTransparent(const xirr_font &font, const char *text, int x, int y,
                                        const xirr_color &text_color) {
    if (y > GetHeight() || x > GetWidth() || !text) return;
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(text); *c; c++) {
        const xirr_bitmap *glyph = font.get_glyph(*c);
        if (!glyph) continue;
        DrawTextGlyphTransparent(*glyph, x, y, text_color);
        x += glyph->GetWidth();
    }
}

void xirr_bitmap::DrawTextGlyph(const xirr_bitmap &glyph, int x, int y, const xirr_color &text_color,
                                const xirr_color &background_color) {
    copy_pixels(*this, glyph, x, y, REPORT_FUNCTION,
                [&](wxAlphaPixelData::Iterator &dp, wxAlphaPixelData::Iterator &sp) {
                    int m = sp.Green();
                    if (m == 0) {
                        store_rgb(dp, background_color.red, background_color.green, background_color.blue);
                        return;
                    }
                    store_rgb(dp, blend_channel(m, background_color.red, text_color.red),
                              blend_channel(m, background_color.green, text_color.green),
                              blend_channel(m, background_color.blue, text_color.blue));
                });
}

void xirr_bitmap::DrawTextGlyphTransparent(const xirr_bitmap &glyph, int x, int y, const xirr_color &text_color) {
    copy_pixels(*this, glyph, x, y, REPORT_FUNCTION,
                [&](wxAlphaPixelData::Iterator &dp, wxAlphaPixelData::Iterator &sp) {
                    int m = sp.Green();
                    if (m == 0) return;
                    store_rgb(dp, blend_channel(m, dp.Red(), text_color.red),
                              blend_channel(m, dp.Green(), text_color.green),
                              blend_channel(m, dp.Blue(), text_color.blue));
                });
}

// ---- font

xirr_font::xirr_font() {
    for (int i = 0; i < glyph_count; i++) glyphs[i] = nullptr;
}

xirr_font::~xirr_font() {
    for (int i = 0; i < glyph_count; i++) delete glyphs[i];
}

void xirr_font::set_glyph(int code, xirr_bitmap *glyph) {
    xirr_bitmap *&slot = glyphs[code & 127];
    if (slot != glyph) delete slot;
    slot = glyph;
}

// Pictures of small bitmaps as rows of characters, so that shape tests can state the expected
// drawing as a picture: each pixel's colour becomes the character the legend gives it ('?' for a
// colour not in the legend).
#ifndef VELDRITH_TESTS_GFX_PICTURE_H
#define VELDRITH_TESTS_GFX_PICTURE_H

#include <string>
#include <utility>
#include <vector>

#include "wx_test_env.h"
#include "gfx/xirr_color.h"

namespace wx_test {

using legend = std::vector<std::pair<char, xirr_color>>;

inline std::string picture(wxBitmap &bitmap, const legend &colours) {
    std::string out;
    for (int y = 0; y < bitmap.GetHeight(); y++) {
        for (int x = 0; x < bitmap.GetWidth(); x++) {
            rgba p = pixel(bitmap, x, y);
            char c = '?';
            for (const auto &entry : colours)
                if (entry.second.red == p.red && entry.second.green == p.green && entry.second.blue == p.blue)
                    c = entry.first;
            out += c;
        }
        out += '\n';
    }
    return out;
}

inline std::string rows(const std::vector<std::string> &lines) {
    std::string out;
    for (const auto &l : lines) out += l + "\n";
    return out;
}

}  // namespace wx_test

#endif

// Helpers for tests that need wxWidgets with a display: the library started once per test binary
// (a GoogleTest environment), an event pump, and pixel reading and writing on bitmaps.
#ifndef VELDRITH_TESTS_GFX_WX_TEST_ENV_H
#define VELDRITH_TESTS_GFX_WX_TEST_ENV_H

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/rawbmp.h>

#include <chrono>
#include <thread>

namespace wx_test {

// Starts the GUI library (under the virtual display) before the first test and stops it after the
// last. Assertions of the library fail the running test instead of opening a dialog.
class environment : public ::testing::Environment {
public:
    void SetUp() override {
        static int argc = 1;
        static char arg0[] = "wx_test";
        static char *argv[] = {arg0, nullptr};
        // The virtual display resets itself whenever its last client leaves, and a connection that
        // arrives just then is refused: try again for a moment before giving up.
        for (int attempt = 0; attempt < 20 && !started_; attempt++) {
            if (attempt) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            wxApp::SetInstance(new wxApp);
            started_ = wxEntryStart(argc, argv);
        }
        ASSERT_TRUE(started_) << "no display? run under xvfb-run";
        wxSetAssertHandler([](const wxString &file, int line, const wxString &func, const wxString &cond,
                              const wxString &msg) {
            ADD_FAILURE() << "wx assertion " << cond.ToStdString() << " " << msg.ToStdString() << " at "
                          << file.ToStdString() << ":" << line;
        });
        loop_ = new wxEventLoop;
        wxEventLoopBase::SetActive(loop_);
    }
    void TearDown() override {
        if (!started_) return;
        wxEventLoopBase::SetActive(nullptr);
        delete loop_;
        loop_ = nullptr;
        wxEntryCleanup();
    }

private:
    wxEventLoop *loop_ = nullptr;
    bool started_ = false;
};

// Runs the GUI library's pending work (X events, paints, posted events) for about ms milliseconds.
inline void pump_events(int ms = 150) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        wxTheApp->Yield(true);
        wxTheApp->ProcessPendingEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
    wxTheApp->Yield(true);
}

// Pumps until done() holds or the time runs out; returns done().
template <typename Done>
inline bool pump_until(Done done, int timeout_ms = 3000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done() && std::chrono::steady_clock::now() < end) pump_events(10);
    return done();
}

struct rgba {
    int red, green, blue, alpha;
    bool operator==(const rgba &o) const {
        return red == o.red && green == o.green && blue == o.blue && alpha == o.alpha;
    }
};

inline std::ostream &operator<<(std::ostream &out, const rgba &p) {
    return out << "(" << p.red << ", " << p.green << ", " << p.blue << ", a " << p.alpha << ")";
}

// Reads pixel (x, y); alpha -1 when raw access fails.
inline rgba pixel(wxBitmap &bitmap, int x, int y) {
    wxAlphaPixelData data(bitmap);
    if (!data) return {-1, -1, -1, -1};
    wxAlphaPixelData::Iterator p(data);
    p.MoveTo(data, x, y);
    return {p.Red(), p.Green(), p.Blue(), p.Alpha()};
}

inline void set_pixel(wxBitmap &bitmap, int x, int y, rgba value) {
    wxAlphaPixelData data(bitmap);
    ASSERT_TRUE(static_cast<bool>(data));
    wxAlphaPixelData::Iterator p(data);
    p.MoveTo(data, x, y);
    p.Red() = value.red;
    p.Green() = value.green;
    p.Blue() = value.blue;
    p.Alpha() = value.alpha;
}

// Fills the whole bitmap with one pixel value, alpha included.
inline void fill(wxBitmap &bitmap, rgba value) {
    wxAlphaPixelData data(bitmap);
    ASSERT_TRUE(static_cast<bool>(data));
    wxAlphaPixelData::Iterator row(data);
    for (int y = 0; y < data.GetHeight(); y++) {
        wxAlphaPixelData::Iterator p = row;
        for (int x = 0; x < data.GetWidth(); x++, ++p) {
            p.Red() = value.red;
            p.Green() = value.green;
            p.Blue() = value.blue;
            p.Alpha() = value.alpha;
        }
        row.OffsetY(data, 1);
    }
}

}  // namespace wx_test

#endif

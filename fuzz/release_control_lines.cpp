// Fuzzes the manifest's release control lines (rollout shares and withdrawals), which arrive from the
// update server: every line goes through release_control::note_line. A line taken must hold a share
// of 0 to 100 and a safe name, or a digest of 64 lowercase hexadecimal digits; written again by the
// publisher's own functions it must read back to the same values; a rollout line refused holds its
// release back; and a larger share must never leave out an installation that a smaller one includes.
#include "base/notify.h"
#include "update/manifest_name.h"
#include "update/release_control.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static void check_round_trip(const release_control &control, int kind_is_rollout) {
    release_control again;
    if (kind_is_rollout) {
        const release_rollout &r = control.rollouts.back();
        if (r.percent < 0 || r.percent > 100 || !manifest_name_is_safe(r.name.c_str())) abort();
        if (again.note_line(release_rollout_line(r.percent, r.name).c_str()) != 1) abort();
        if (again.rollouts.size() != 1 || again.rollouts[0].percent != r.percent || again.rollouts[0].name != r.name)
            abort();
        if (again.percent_for(r.name.c_str()) != r.percent) abort();
    } else {
        const release_withdrawal &w = control.withdrawals.back();
        if (strlen(w.hash) != content_digest_hex_length || strspn(w.hash, "0123456789abcdef") != strlen(w.hash)) abort();
        if (w.name.empty()) abort();
        if (again.note_line(release_withdrawn_line(w.hash, w.name).c_str()) != 1) abort();
        if (again.withdrawals.size() != 1 || strcmp(again.withdrawals[0].hash, w.hash) != 0) abort();
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    disable_library_code_notify();
    std::string text((const char *)data, size);
    release_control control;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        size_t rollouts = control.rollouts.size(), withdrawals = control.withdrawals.size();
        size_t held = control.malformed_names.size();
        int unnamed = control.malformed_unnamed;
        int result = control.note_line(line.c_str());
        if (result < -1 || result > 1) abort();
        // A rollout line that cannot be read holds something back: a name it gives, or the newest.
        bool rollout_line = line.compare(0, strlen(release_rollout_line_prefix), release_rollout_line_prefix) == 0;
        if (result == -1 && rollout_line && control.malformed_names.size() == held && control.malformed_unnamed == unnamed &&
            !unnamed)
            abort();
        size_t added = control.rollouts.size() - rollouts + control.withdrawals.size() - withdrawals;
        if (added != (result == 1 ? 1u : 0u)) abort();
        if (result == 1) check_round_trip(control, control.rollouts.size() > rollouts);
    }
    // The share rule: monotonic in the percentage for any draw the input names.
    if (size >= 2) {
        int draw = ((data[0] << 8) | data[1]) % release_rollout_draw_range;
        for (int p = 0; p < 100; p++)
            if (release_rollout_includes(p, draw) && !release_rollout_includes(p + 1, draw)) abort();
        if (release_rollout_includes(0, draw) || !release_rollout_includes(100, draw)) abort();
    }
    return 0;
}

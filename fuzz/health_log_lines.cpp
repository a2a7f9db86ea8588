// Fuzzes the health check's reading of access log lines, which anyone who can send a request to the
// update server writes into: any bytes, quotes and escapes, fields missing or far too long. A boot
// counted must name a build a launcher could have installed, with nothing a log escapes in it, and
// the same line written again around that name must read back to the same name and outcome.
#include "base/notify.h"
#include "health.h"
#include "update/manifest_name.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    disable_library_code_notify();
    std::string line((const char *)data, size);
    std::string name;
    bool failed = false;
    if (!health_parse_log_line(line, &name, &failed)) return 0;
    if (name.empty() || !manifest_name_is_safe(name.c_str())) abort();
    if (name.find_first_of("\"\\()") != std::string::npos) abort();
    std::string again = "192.0.2.1 - - [18/Dec/2026:06:00:00 +0000] \"GET /downloads/qorvex_v3/"
                        "manifest_macos_executables.txt.gz HTTP/1.1\" 200 1 \"-\" \"veldrith-launcher/1 (boot " +
                        name + (failed ? " failed)\"" : " ok)\"");
    std::string name_again;
    bool failed_again = !failed;
    if (health_parse_log_line(again, &name_again, &failed_again) != 1 || name_again != name || failed_again != failed)
        abort();
    return 0;
}

// The version text compiled in from the build's setting (this file alone gets it, so that a new
// version rebuilds one file).
#include "launcher/build_version.h"

#ifndef VELDRITH_BUILD_VERSION
#define VELDRITH_BUILD_VERSION "0"
#endif

const char *launcher_build_version() { return VELDRITH_BUILD_VERSION; }

void launcher_product_token(Buffer *out) {
    out->clear();
    out->append("veldrith-launcher/");
    out->append(VELDRITH_BUILD_VERSION);
}

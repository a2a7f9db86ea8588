// The launcher's own version, as the build names it: the CMake setting VELDRITH_VERSION (the
// project's version unless the packager gives another, scripts/package --version). It is what
// --version prints, what the options display and the log show, and what every request names in its
// User-Agent, so that an operator's access log tells which launchers are out there.
//
// It is not the version handed to the game ("-l" and config_get_launcher_version(), which the game's
// side of the contract expects unchanged) nor the one stored in launcher.cfg.
#ifndef VELDRITH_LAUNCHER_BUILD_VERSION_H
#define VELDRITH_LAUNCHER_BUILD_VERSION_H

#include "base/buffer.h"

// The build's version text: a digit first, then letters, digits and . + ~ - (the build refuses any
// other), at most 64 characters.
const char *launcher_build_version();

// "veldrith-launcher/" + the build's version, written into the cleared out: the product token of the
// launcher's User-Agent.
void launcher_product_token(Buffer *out);

#endif

// veldrith-publish health: how the published builds boot on players' machines, read from the update
// server's access logs, and a halt of the build being rolled out when it fails too often.
//
// A launcher names the outcome of its last boot in the comment of its User-Agent on every manifest
// request: "veldrith-launcher/VERSION (boot NAME ok)" or "... (boot NAME failed)". The health check
// counts those per build in combined access logs (plain or gzip, from veldrith-update-server or
// nginx) and compares each build with the one before it in the launcher's order (names in
// descending byte order). With --halt-above it republishes the site with the build's rollout at 0
// through the ordinary publish steps.
#ifndef VELDRITH_TOOLS_PUBLISH_HEALTH_H
#define VELDRITH_TOOLS_PUBLISH_HEALTH_H

#include <string>
#include <vector>

// The exit statuses of the health check (main returns them as they are).
enum health_status : int {
    health_nothing_changed = 0,  // healthy, or not enough reports: the site is as it was
    health_error = 1,            // a log or the site could not be read, or the publish failed
    health_usage = 2,            // a usage error
    health_halted = 3,           // the build's rollout was republished at 0
};

// One boot outcome from a combined access log line: 1 with *name and *failed set when the line is a
// GET of the manifest whose User-Agent carries a well-formed boot comment, else 0.
int health_parse_log_line(const std::string &line, std::string *name, bool *failed);

// Runs "health LOG... [options]" (argv[1] is "health"). publish runs the ordinary publisher with the
// arguments given (program name first) and returns its exit status.
health_status health_command(int argc, char **argv, int (*publish)(const std::vector<std::string> &args));

extern const char health_usage_text[];

#endif

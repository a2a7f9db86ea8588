// The safety rule for names from a manifest.
#include "update/manifest_name.h"

#include <cstring>

// Judges a manifest name from its text alone, without touching the file system. One pass over the
// whole string refuses control characters and backslashes, then a walk from slash to slash checks
// each component, and the first problem met is the one returned. The reserved names are compared
// with ASCII letters folded to lower case.
const char *const launcher_reserved_prefix = "launcher.";

static char fold(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c; }

// 1 when the first length characters of text start with prefix, letters folded.
static int starts_with_folded(const char *text, size_t length, const char *prefix) {
    // Only text is folded, so prefix must be given in lower case or it can never match.
    size_t n = strlen(prefix);
    if (length < n) return 0;
    for (size_t i = 0; i < n; i++)
        if (fold(text[i]) != prefix[i]) return 0;
    return 1;
}

static int ends_with_folded(const char *text, size_t length, const char *suffix) {
    size_t n = strlen(suffix);
    // The length test comes first because the unsigned length - n would wrap for a text shorter
    // than the suffix.
    return length >= n && starts_with_folded(text + length - n, n, suffix);
}

static int is_reserved_component(const char *component, size_t length) {
    static const char *const prefixes[] = {"update_manifest", "download.", "lock.", "xx-rw-test.qqq"};
    for (const char *prefix : prefixes)
        if (starts_with_folded(component, length, prefix)) return 1;
    return starts_with_folded(component, length, launcher_reserved_prefix) || ends_with_folded(component, length, ".tmp");
}

const char *manifest_name_problem(const char *name) {
    if (!name || !*name) return "an empty name";
    if (name[0] == '/') return "a leading '/'";
    for (const char *p = name; *p; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 0x20 || c == 0x7f) return "a control character";
        if (c == '\\') return "a backslash";
    }
    const char *component = name;
    for (;;) {
        const char *end = strchr(component, '/');
        size_t length = end ? (size_t)(end - component) : strlen(component);
        // Catches "a//b" and also a trailing slash: "a/" leaves an empty last component.
        if (length == 0) return "an empty component";
        if (length == 1 && component[0] == '.') return "a '.' component";
        if (length == 2 && component[0] == '.' && component[1] == '.') return "a '..' component";
        // Reserved names count only at the top level: "Lock.x" is refused, "sub/lock.x" passes.
        if (component == name && is_reserved_component(component, length))
            return "a name the launcher keeps for its own files";
        if (!end) return nullptr;
        component = end + 1;
    }
}

int manifest_name_is_safe(const char *name) { return manifest_name_problem(name) ? 0 : 1; }

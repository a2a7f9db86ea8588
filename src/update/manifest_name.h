// The one rule for file names that come from a manifest (the remote manifest, the local manifest, a
// release being published). Such a name is used as a path below the executables directory: the
// file updater downloads and renames to it, the boot changes its permissions and runs it, and the
// publisher serves it. A safe name stays inside that directory, survives a manifest line and its
// reading back, and never names one of the launcher's own files there.
//
// Used by the file updater, the boot and veldrith-publish. Nothing here allocates or reports: the
// caller logs the reason in its own words.
#ifndef VELDRITH_UPDATE_MANIFEST_NAME_H
#define VELDRITH_UPDATE_MANIFEST_NAME_H

// The launcher's own files in the executables directory are matched, without regard to letter case,
// against the first component of a name:
//   - "update_manifest" and everything starting with it: the local manifest, its serial file and
//     their temporary files;
//   - "download." and "lock." and everything after them: the download file, the updater lock, and
//     later state of the download (a resume record, for example);
//   - the writeability probe "xx-rw-test.qqq";
//   - every name ending in ".tmp": temporary files of any kind;
//   - every name starting with launcher_reserved_prefix: files a later feature of the launcher keeps
//     there (a transfers list, for example) take a name starting with it.
extern const char *const launcher_reserved_prefix;  // "launcher."

// Why name must not be used, as a short text ("an empty name", "a '..' component", ...), or null
// when it is safe. Refused: null or empty, a leading "/", an empty, "." or ".." component, a
// backslash (the directory walk takes it as a separator), bytes below 0x20 and 0x7f, and the
// reserved names above.
const char *manifest_name_problem(const char *name);

// 1 when manifest_name_problem(name) is null, else 0.
int manifest_name_is_safe(const char *name);

#endif

// The per-user configuration directory: chosen and created once at start-up, then read by everyone
// who builds a path in it (settings file, manifests, executables, lock file, crash-detect file, the
// debug log).
//
// xirr_client_set_up_config_directory tries, in order, $HOME/Library/<base>, ./.<base>,
// /tmp/<base> and ./<base>, and records the first that can be created and written. Without HOME it
// fails at once. Progress is reported as category-256 notices (module 71), so at the default log
// level only failures show.
#ifndef VELDRITH_PLATFORM_CONFIG_DIRECTORY_H
#define VELDRITH_PLATFORM_CONFIG_DIRECTORY_H

// The chosen directory without a trailing slash (a heap copy), or null before set-up.
extern const char *xirr_client_config_directory_path;

// Chooses, creates and records the configuration directory for base_name. 1 on success; 0 when
// base_name is null (no notice), HOME is unset, or no candidate is usable. A second call reports
// the change as an error and then replaces the recorded directory.
int xirr_client_set_up_config_directory(const char *base_name);

// Creates path if needed and proves it writeable. A directory owned by another user is refused,
// since the launcher later runs programs from it. 1 or 0, with a progress notice either way.
int xirr_client_verify_config_directory_path(const char *path);

// The recorded directory, or null.
const char *xirr_client_get_config_directory_path();

// Makes the recorded directory the working directory. 1 on success; 0 when nothing is recorded (no
// notice) or chdir fails (a notice for access denied, not a directory and missing path).
int xirr_client_cd_to_config_directory();

#endif

// The boot of the game: choosing the installed executable to start (newest first, by descending
// byte order of the names), skipping the newest one when its previous boot failed (it is named in
// the crash-detect file bootname.txt), and replacing the launcher's process with it, falling back
// to older images.
//
// The main window's timer runs launcher_boot_step once the update run is over; it returns only when
// no game could be started.
// The other functions are its pieces, kept separate so that each can be exercised on its own.
#ifndef VELDRITH_LAUNCHER_BOOT_H
#define VELDRITH_LAUNCHER_BOOT_H

#include "base/buffer.h"
#include "update/file_manifest.h"
#include "util/pointer_array.h"

// The executables to try, in the order of trying; the names belong to local_file_manifest_list.
extern PointerArray<char const> executable_name_list;
// The local manifest as loaded for the boot.
extern mzu_file_manifest local_file_manifest_list;

// Boot order of two names (C strings): strcmp of the second with the first, so that a sorted heap
// yields the names in descending byte order.
int executable_filename_cmp(const void *first, const void *second);

// Loads manifest from manifest_path (a damaged file: the entries before the damage), drops entries
// whose file is not in dest_dir, and appends the remaining names to names in boot order. Names that
// are not safe (update/manifest_name.h) or whose directory parts are links are left out with a log
// line; names containing "beta" are left out unless beta_enabled. The names stay owned by manifest. Returns the number of names appended.
// With report 0 nothing is logged (a look that is not the boot's).
int build_sorted_executable_list(mzu_file_manifest *manifest, const char *manifest_path, const char *dest_dir,
                                 int beta_enabled, PointerArray<char const> *names, int report = 1);

// 1 when the local manifest at manifest_path names at least one game executable in dest_dir that the
// boot would try (beta builds only in beta mode), else 0. Reads the files; changes nothing.
int launcher_game_installed(const char *manifest_path, const char *dest_dir);

// Fills the global executable_name_list from local_file_manifest_list (the local manifest).
void generate_sorted_executable_list();

// Writes image_name and a line feed to the crash-detect file, created anew (never through a link);
// a failure is logged and ignored.
void write_crash_detect_file(const char *image_name);

// The first line of the crash-detect file at path, or the empty text when it cannot be read.
void read_crash_detect_name(const char *path, Buffer *name);

// Tries the images of names in order from dest_dir, skipping the first when it is the one named
// crash_name, unless it is the only one. Before each attempt it writes the crash-detect file and the
// launcher's own record (launcher/boot_outcome.h) and logs the build with its size and digest from
// manifest (null: the name alone). Returns only when none of them could be started.
void boot_executable_list(const PointerArray<char const> &names, const char *crash_name, const char *dest_dir,
                          const mzu_file_manifest *manifest = nullptr);

// The whole boot step: builds the list (anew at every call), reads the crash-detect file and boots. A successful boot
// never returns. When nothing can be booted it logs why and returns boot_nothing_installed or
// boot_none_started; the main window then shows the reason until the player leaves.
enum class boot_failure : int { nothing_installed = 0, none_started = 1 };
constexpr boot_failure boot_nothing_installed = boot_failure::nothing_installed;
constexpr boot_failure boot_none_started = boot_failure::none_started;
boot_failure launcher_boot_step();

#endif

// Whether the launcher's last boot of the game went well, told to the update server so that the
// operator's access log shows releases that do not start: the manifest request (only that one)
// carries "User-Agent: veldrith-launcher/VERSION (boot NAME ok)" or "(boot NAME failed)", and no
// comment before the first boot. Nothing else is sent; the setting report_boot_outcome in
// launcher.cfg (launcher/system_config.h) turns it off.
//
// How it is known: just before each boot attempt the launcher writes the image's name into the
// crash-detect file bootname.txt, which the game empties once it has started well, and into its own
// record last_boot.txt beside it, which nothing else touches (both one line: the name and a line
// feed). At the next start, a recorded name L with bootname.txt still holding L means the boot of L
// failed; any other content of bootname.txt (empty, missing, another name) means it went well.
//
// The update worker asks for the comment at the start of each run; the boot writes the record. Both
// files are read as regular files only (a FIFO at the name cannot hang the launcher).
#ifndef VELDRITH_LAUNCHER_BOOT_OUTCOME_H
#define VELDRITH_LAUNCHER_BOOT_OUTCOME_H

#include "base/buffer.h"

enum class boot_outcome_kind : int { none = 0, ok = 1, failed = 2 };
constexpr boot_outcome_kind boot_outcome_none = boot_outcome_kind::none;
constexpr boot_outcome_kind boot_outcome_ok = boot_outcome_kind::ok;
constexpr boot_outcome_kind boot_outcome_failed = boot_outcome_kind::failed;

// The longest image name told; a longer one is not told at all.
static const int boot_outcome_max_name = 100;

// The outcome of the boot recorded at record_path, judged by the crash-detect file at
// crash_detect_path; the recorded name in the cleared *name (empty for boot_outcome_none).
boot_outcome_kind read_boot_outcome(const char *record_path, const char *crash_detect_path, Buffer *name);

// 1 when name may be told: a safe manifest name (update/manifest_name.h) of visible ASCII other than
// '(', ')' and backslash, at most boot_outcome_max_name characters, so that it can never end the
// comment or the header line; else 0.
int boot_outcome_name_is_plain(const char *name);

// "boot NAME ok" or "boot NAME failed" into the cleared out; empty for boot_outcome_none or a name
// that may not be told.
void boot_outcome_comment(boot_outcome_kind outcome, const char *name, Buffer *out);

// The comment for this launcher's manifest request, from the files at last_boot_filename and
// crash_detect_filename (launcher/launcher_globals.h); empty when the setting is off.
void launcher_boot_outcome_comment(Buffer *out);

// Writes image_name and a line feed to the record at last_boot_filename, created anew (never through
// a link); a failure is logged and ignored. Nothing happens while last_boot_filename is empty.
void write_last_boot_file(const char *image_name);

#endif

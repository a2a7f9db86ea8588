// Process launching: turning the launcher into the game client, starting detached programs, judging
// whether an executable file is plausible, and opening an address with the desktop's default
// application. The boot step of the launcher uses xirr_boot_exec; the others serve tools and tests.
//
// Every failure is reported with library_code_notify (module 1, category 2); progress notices use
// category 256.
#ifndef VELDRITH_PLATFORM_PROCESS_H
#define VELDRITH_PLATFORM_PROCESS_H

// Sets path to mode 0700 and replaces this process with it, passing argv (null-terminated) and the
// environment unchanged. Returns only when the program could not be started (after a notice).
void xirr_boot_exec(const char *path, char *const argv[]);

// Sets path to mode 0700 and starts it as a detached child in a session of its own. Returns 1 when
// the child was created (whether or not its exec then succeeds), 0 otherwise. Never waits.
int xirr_fork_exec(const char *path, char *const argv[]);

// 1 when the file cannot be opened or holds fewer than 100 bytes, 0 when it is plausible.
int xirr_is_boot_file_bad(const char *path);

// Runs the desktop opener (xdg-open) with text as its single argument, without a shell, and waits
// for it. 1 when it ran and ended normally (any exit code), 0 when it was killed by a signal or
// could not be run.
int xirr_http_fork(const char *text);

#endif

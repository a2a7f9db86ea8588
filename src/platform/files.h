// Files, directories and locks: thin wrappers over the POSIX file calls.
//
// Start-up uses them to create the configuration directory and prove it writeable, and to take the
// updater lock that keeps two launchers from updating the same executables at once; the manifests
// and the file updater use the path tests and file information.
//
// Nothing here throws. Functions return 1 for success and 0 for failure, or pass on the result of
// the POSIX call they wrap (then the error number is left as the call set it). Misuse (a null path
// or a null result record) is reported with library_code_notify, category 4, module 1.
//
// The launcher's own files (temporary files, the crash-detect file) are created with
// xirr_create_new_file, which never follows a symbolic link planted where the file goes.
//
// Locks are advisory lockf() locks, which belong to the process: a second lock attempt on the same
// file from another thread of the same process succeeds. A lock lasts as long as its descriptor is
// open and goes away with the process.
#ifndef VELDRITH_PLATFORM_FILES_H
#define VELDRITH_PLATFORM_FILES_H

#include <cstdint>
#include <cstdio>

class Buffer;

// What a path names, as filled in by xirr_filename_get_file_info.
struct xirr_file_stat_info {
    int is_directory = 0;             // 0 or 1
    int is_regular_file = 0;          // 0 or 1
    int64_t size = 0;                 // bytes
    int64_t modification_time = 0;    // whole seconds since 1 January 1970 UTC
};

// getcwd(dest, size): the array, or null.
char *xirr_getcwd(char *dest, int size);
// chdir(path): 0, or -1 with the error number set.
int xirr_chdir(const char *path);
// unlink(path): 0 or -1.
int xirr_file_unlink(const char *path);

// Creates every directory on the way to the last separator ("/" or "\") of path, with mode.
// "a/b/c" creates a and a/b (c is left to the caller, a file name for instance); "a/b/c/" also
// creates a/b/c. Directories that already exist are accepted. When a mkdir fails for another
// reason, the path that failed is appended to error (when given) and 0 is returned; else 1.
int xirr_recursive_mkdir(const char *path, int mode, Buffer *error);

// Creates the directory path (with mode 0700; mode is not consulted) and proves that it can be
// written by creating and deleting the probe file "xx-rw-test.qqq" in it. An empty path probes the
// working directory. 1 when writeable; 0 otherwise, with the failed directory or the probe's path
// appended to error when given.
int xirr_create_and_check_writeable_directory(const char *path, int mode, Buffer *error);

// Removes whatever is at path (a file, or a symbolic link itself, never what it points to; a directory
// as xirr_clear_own_name does) and creates a new empty file there with O_CREAT|O_EXCL|O_NOFOLLOW and
// mode, for reading and writing. Returns the descriptor (close-on-exec), or -1 when the file cannot
// be created (the error number is left as open set it).
int xirr_create_new_file(const char *path, int mode);

// Opens path for reading ("rb") when it is a regular file, a symbolic link to one included, without
// waiting on whatever else is there (a FIFO at the name does not hang the open or the reads after it).
// Returns the stream, or null; *found (when given) is then 1 when something else than a regular file
// is at path (or it cannot be opened), 0 when nothing is. For the small files the launcher reads back.
FILE *xirr_open_regular_file(const char *path, int *found);

// Opens path with flags (O_RDONLY or O_RDWR) only when it is a regular file with one link, owned by
// the process's user: never through a symbolic link, and without waiting on whatever else is there
// (a FIFO does not hang the open). Returns the descriptor (close-on-exec), or -1; *found (when
// given) is then 1 when something else than such a file is at path, 0 when nothing is.
int xirr_open_own_file(const char *path, int flags, int *found);

// What is at path, one of the launcher's own names: xirr_own_name_free (nothing), xirr_own_name_file
// (a regular file with one link, owned by the process's user, who may read and write it, and that the
// file system lets be changed) or xirr_own_name_foreign (anything else: a directory, a link, a FIFO,
// a device, a socket, a hard-linked, foreign, unreadable or immutable file).
enum { xirr_own_name_free = 0, xirr_own_name_file = 1, xirr_own_name_directory = 2, xirr_own_name_foreign = -1 };
int xirr_own_name_state(const char *path);
// The same for a name that must hold a directory: xirr_own_name_directory for a real directory (not a
// link) of the process's user, who may enter and change it, and that the file system lets be changed.
int xirr_own_directory_state(const char *path);

// Where something found at an own name is kept: path + ".set-aside", else path + ".set-aside.1" ...
// ".set-aside.99", the first one free. A set-aside never replaces an earlier one.
inline constexpr const char *xirr_set_aside_suffix = ".set-aside";
enum { xirr_set_aside_limit = 100 };
// Renames path to the first free set-aside name (into *aside when given). 1, or 0 when every name is
// taken or the rename failed (errno set). Logs nothing.
int xirr_set_aside(const char *path, Buffer *aside);

// Frees path, one of the launcher's own names, of what is there: an empty directory is removed, a
// directory with entries is set aside (xirr_set_aside), anything else is unlinked (the name only,
// never what a link leads to). Each step is logged. 1 when the name is free afterwards, else 0 (logged).
int xirr_clear_own_name(const char *path);

// Makes path, one of the launcher's own names, usable as a file (directory 0) or a directory
// (directory 1): nothing or the right kind of entry is left as it is; anything else is cleared as
// xirr_clear_own_name does, except that where a directory belongs every other kind is set aside
// (logged as "'<path>' was not a directory; set aside as '<aside>'."). Never waits and never follows
// a link. The log line goes to said (one line each, ending in a line feed) when given, else to the
// log. 1 when the name is usable afterwards; 0 when what is there cannot be cleared (an immutable
// file, say).
int xirr_free_own_name(const char *path, int directory, Buffer *said);

// Replaces the small file at path as one step: write_content(file, context) writes the new content
// to a temporary file beside it (path + ".tmp", made with xirr_create_new_file, mode 0600), which is
// flushed to the disk, renamed over path and its directory flushed. A reader sees the old file or the
// whole new one, never a part; a link at path is replaced, never followed. write_content returns 1,
// or 0 when it could not write everything. Nothing is logged: the caller reports a failure in its
// own words. Returns xirr_replace_done; xirr_replace_not_created when the temporary file cannot be
// made (a null or too long path, a missing or unwritable directory); xirr_replace_not_written when
// writing, flushing or the rename failed. On failure path is untouched and the temporary is gone.
enum { xirr_replace_done = 1, xirr_replace_not_created = 0, xirr_replace_not_written = -1 };
int xirr_replace_file(const char *path, int (*write_content)(FILE *file, void *context), void *context);

// The last step of xirr_replace_file, for a complete file written elsewhere: renames temporary over
// path (same file system) and flushes path's directory. 1, or 0 when the rename failed (the error
// number is left as rename set it; both files are then as they were).
int xirr_move_into_place(const char *temporary, const char *path);

// Flushes the directory that holds path (its entries, such as a finished rename) to the disk.
// Returns 1, or 0 when the directory cannot be opened or synced.
int xirr_sync_parent_directory(const char *path);

// 1 when every directory part of name below base ("a" and "a/b" of "a/b/c") exists as a real
// directory, not a symbolic link; 0 otherwise (a part missing, a link or another kind of file).
// A name without "/" has no directory parts: 1.
int xirr_directory_parts_are_real(const char *base, const char *name);

// Opens path (created 0600 if missing, never truncated; a symbolic link there is refused) and takes an exclusive lock on the whole
// file without waiting. Returns the descriptor that holds the lock, or -1 when the file cannot be
// opened or the lock is held by another process.
int xirr_try_get_file_lock(const char *path);
// Unlocks and closes fd. 1 when the unlock succeeded; 0 for a negative fd (nothing done) or a
// failed unlock (the descriptor is closed anyway).
int xirr_release_file_lock(int fd);

// 1 when stat(path) succeeds, else 0. Symbolic links are judged by what they point to.
int xirr_filename_in_use(const char *path);
// 1 when stat(path) succeeds and names a directory.
int xirr_filename_is_directory(const char *path);
// 1 when stat(path) succeeds and names a regular file.
int xirr_filename_is_regular_file(const char *path);
// Fills info from stat(path) and returns 1; 0 when stat fails (info is left untouched) or info is
// null (with a notice).
int xirr_filename_get_file_info(const char *path, xirr_file_stat_info *info);

// The process-wide run lock: one lock, taken with xirr_try_get_file_lock and remembered here.
// 1 when taken, else 0.
int xirr_get_program_run_lock(const char *path);
// Releases the run lock if it is held; otherwise does nothing.
void xirr_release_program_run_lock();

#endif

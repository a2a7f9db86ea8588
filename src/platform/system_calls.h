// The few system calls whose best form differs from one system to the next, each behind one function.
//
// Every function has a POSIX.1-2008 form (the *_posix one, declared beside it) that any POSIX system
// can run, and uses the system's own better call where there is one (Linux: SOCK_CLOEXEC,
// MSG_NOSIGNAL, O_TMPFILE, renameat2, getrandom, the inode flags, sync_file_range). A build configured with
// VELDRITH_PORTABLE_FALLBACKS uses the POSIX form everywhere, so that the form another system would
// run is tested here too. The rest of the launcher calls only these, never the Linux calls; the
// POSIX forms are public so that tests run both forms side by side. docs/porting.md lists them.
//
// Each function keeps errno as the failing call set it, like the call it stands for.
#ifndef VELDRITH_PLATFORM_SYSTEM_CALLS_H
#define VELDRITH_PLATFORM_SYSTEM_CALLS_H

#include <cstddef>
#include <sys/types.h>

// 1 when this build uses the POSIX form of every function below (VELDRITH_PORTABLE_FALLBACKS, or a
// system without the better calls), else 0.
int platform_uses_posix_forms();

// socket(family, type, protocol) whose descriptor is close-on-exec from the start (where the system
// allows: the POSIX form sets the flag just after, which leaves a thread that execs at that instant
// a copy). The descriptor, or -1.
int platform_socket_cloexec(int family, int type, int protocol);
int platform_socket_cloexec_posix(int family, int type, int protocol);

// send(fd, data, size, 0) that never raises SIGPIPE: a peer that has gone gives -1 with EPIPE even
// where SIGPIPE is not ignored. The POSIX form holds SIGPIPE blocked in the calling thread around the
// send and takes back a SIGPIPE the send raised, so that no other thread's handling changes.
ssize_t platform_send_no_signal(int fd, const void *data, size_t size);
ssize_t platform_send_no_signal_posix(int fd, const void *data, size_t size);

// A new empty file without a name in directory ("" or null: the working directory), open for
// writing, close-on-exec, mode 0600; it goes away with its descriptor. The POSIX form makes a
// uniquely named file there and removes the name at once. The descriptor, or -1.
int platform_anonymous_file(const char *directory);
int platform_anonymous_file_posix(const char *directory);

// Renames from to to only when nothing is at to: 1, or 0 with errno set (EEXIST when to is taken;
// neither name is then changed). Works for files, links, other special files and directories. The
// POSIX form links the new name (which fails when it is taken) and removes the old one; a directory
// claims the new name with mkdir and is renamed over that claim. Where the file system allows neither,
// it checks that the name is free first, which leaves only a narrow race.
int platform_rename_no_replace(const char *from, const char *to);
int platform_rename_no_replace_posix(const char *from, const char *to);

// Fills destination with size random bytes from the system's generator: 1, or 0 with errno set.
// The POSIX form reads /dev/urandom.
int platform_random_bytes(void *destination, size_t size);
int platform_random_bytes_posix(void *destination, size_t size);

// 1 when the file system keeps path from being changed or replaced (an immutable or append-only
// file or directory) where the system can tell; never follows a link and never waits. 0 otherwise.
// POSIX has no call that reads such flags: its form asks for write access, which Linux and macOS
// refuse an immutable entry with EPERM; it cannot tell an append-only file (whose change then fails
// later, logged as a failure).
int platform_file_is_fixed(const char *path);
int platform_file_is_fixed_posix(const char *path);

// Starts writing the range [offset, offset + length) of fd's file to the disk without waiting for it
// (a hint for large downloads; makes nothing durable). POSIX has no such call: its form does nothing.
// 1 when the hint was given, else 0.
int platform_start_writeback(int fd, off_t offset, off_t length);
int platform_start_writeback_posix(int fd, off_t offset, off_t length);

#endif

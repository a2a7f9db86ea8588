// Files, directories and locks over the POSIX calls. The directory walk and the writeability probe
// come first, then the locks, then the path tests.
#include "platform/files.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "platform/system_calls.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static const char probe_file_name[] = "xx-rw-test.qqq";

char *xirr_getcwd(char *dest, int size) { return getcwd(dest, size < 0 ? 0 : (size_t)size); }

int xirr_chdir(const char *path) { return chdir(path); }

int xirr_file_unlink(const char *path) { return unlink(path); }

// ---------------------------------------------------------------------------------------------
// Directories

static bool is_separator(char c) { return c == '/' || c == '\\'; }

int xirr_recursive_mkdir(const char *path, int mode, Buffer *error) {
    if (!path) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "NULL path.");
        return 0;
    }
    Buffer built;
    const char *p = path;
    if (is_separator(*p)) {
        built.append("/");
        p++;
    }
    // A component keeps at most 5999 characters; append_char drops the rest.
    Buffer component;
    for (; *p; p++) {
        if (!is_separator(*p)) {
            component.append_char(*p);
            continue;
        }
        if (component.length == 0) continue;  // two separators in a row
        built.append(component.text);
        component.clear();
        if (mkdir(built.text, (mode_t)mode) != 0 && errno != EEXIST) {
            if (error) error->append(built.text);
            return 0;
        }
        built.append("/");
    }
    return 1;
}

static int open_probe(const char *path, int *named);

int xirr_create_and_check_writeable_directory(const char *path, int mode, Buffer *error) {
    if (!path) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "NULL path.");
        return 0;
    }
    Buffer probe;
    if (*path) {
        probe.append(path);
        probe.append("/");
        if (!xirr_recursive_mkdir(probe.text, 0700, error)) return 0;
    }
    probe.append(probe_file_name);
    // The directory may be a shared one (a candidate under /tmp): never follow a planted link, and
    // never wait on a FIFO.
    int named = 0;
    int fd = open_probe(probe.text, &named);
    if (fd >= 0) {
        close(fd);
        if (named) unlink(probe.text);
        return 1;
    }
    if (error) error->append(probe.text);
    return 0;
}

int xirr_create_new_file(const char *path, int mode) {
    if (!path) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "NULL path.");
        return -1;
    }
    // unlink removes a link itself; O_EXCL|O_NOFOLLOW then refuses anything that appears in between.
    // A directory at the name would block the file for good: it is cleared away.
    if (unlink(path) != 0 && (errno == EISDIR || errno == EPERM)) {
        struct stat st;
        if (lstat(path, &st) == 0 && S_ISDIR(st.st_mode)) xirr_clear_own_name(path);
    }
    return open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, (mode_t)mode);
}

// 1 when the file system keeps path from being changed or replaced (immutable or append-only), where
// it can tell. Never follows a link and never waits.
static int is_fixed(const char *path) { return platform_file_is_fixed(path); }

static int is_own_file(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() &&
           (st.st_mode & (S_IRUSR | S_IWUSR)) == (S_IRUSR | S_IWUSR);
}

static int is_own_directory(const struct stat &st) {
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & S_IRWXU) == S_IRWXU;
}

// Creates the probe file at path afresh, without following a link and without waiting on a FIFO. A
// probe left behind by an earlier run is replaced; anything else at the name (which the launcher's own
// start-up clears later, with a log line: the log does not exist yet) is left alone, and a file without
// a name in the same directory proves as much (*named is then 0). The descriptor, or -1.
static int open_probe(const char *path, int *named) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    *named = 1;
    int fd = open(path, flags, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
    struct stat st;
    if (lstat(path, &st) == 0 && is_own_file(st) && unlink(path) == 0) {
        fd = open(path, flags, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    *named = 0;
    Buffer directory;
    directory.append(path);
    char *slash = strrchr(directory.text, '/');
    if (slash) *slash = 0;
    fd = platform_anonymous_file(slash ? (*directory.text ? directory.text : "/") : ".");
    if (fd < 0) errno = EEXIST;
    return fd;
}


FILE *xirr_open_regular_file(const char *path, int *found) {
    if (found) *found = 0;
    int fd = path ? open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    if (fd < 0) {
        if (found) *found = path && errno != ENOENT;
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        if (found) *found = 1;
        return nullptr;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    FILE *file = fdopen(fd, "rb");
    if (!file) {
        close(fd);
        if (found) *found = 1;
    }
    return file;
}

int xirr_open_own_file(const char *path, int flags, int *found) {
    if (found) *found = 0;
    if (!path) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "NULL path.");
        return -1;
    }
    int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (found) *found = errno != ENOENT;
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !is_own_file(st)) {
        close(fd);
        if (found) *found = 1;
        return -1;
    }
    // The file is a regular one: its reads and writes never wait anyway, but the flag is not kept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int xirr_own_name_state(const char *path) {
    struct stat st;
    if (!path || lstat(path, &st) != 0) return errno == ENOENT || !path ? xirr_own_name_free : xirr_own_name_foreign;
    return is_own_file(st) && !is_fixed(path) ? xirr_own_name_file : xirr_own_name_foreign;
}

int xirr_own_directory_state(const char *path) {
    struct stat st;
    if (!path || lstat(path, &st) != 0) return errno == ENOENT || !path ? xirr_own_name_free : xirr_own_name_foreign;
    return is_own_directory(st) && !is_fixed(path) ? xirr_own_name_directory : xirr_own_name_foreign;
}

// What is at path (st), in a word for the log.
static const char *kind_of(const char *path, const struct stat &st) {
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (is_fixed(path)) return S_ISDIR(st.st_mode) ? "an unchangeable directory" : "an unchangeable file";
    if (S_ISDIR(st.st_mode)) {
        if (st.st_uid != geteuid() || is_own_directory(st)) return "a directory";
        return "a directory the launcher may not change";
    }
    if (st.st_nlink != 1) return "a file with other links";
    if (st.st_uid != geteuid()) return "a file of another user";
    if (!is_own_file(st)) return "a file the launcher may not read and write";
    return "a file";
}

// Renames path to aside without replacing anything there: 1, or 0 with errno set (EEXIST when taken).
static int rename_no_replace(const char *path, const char *aside) { return platform_rename_no_replace(path, aside); }

int xirr_set_aside(const char *path, Buffer *aside) {
    if (!path) return 0;
    for (int n = 0; n < xirr_set_aside_limit; n++) {
        Buffer name;
        name.append(path);
        name.append(xirr_set_aside_suffix);
        if (n > 0) {
            char number[16];
            snprintf(number, sizeof number, ".%d", n);
            name.append(number);
        }
        if (name.length >= Buffer::capacity - 1) return 0;  // a cut name could be another file
        if (rename_no_replace(path, name.text)) {
            if (aside) {
                aside->clear();
                aside->append(name.text);
            }
            return 1;
        }
        if (errno != EEXIST && errno != ENOTEMPTY) return 0;
    }
    errno = EEXIST;
    return 0;
}

// The launcher's own file or directory that only lacks its owner's permissions: given them back
// rather than removed, so that nothing of the player's is lost.
static int lacks_only_permission(const char *path, const struct stat &st) {
    if (st.st_uid != geteuid() || is_fixed(path)) return 0;
    if (S_ISDIR(st.st_mode)) return !is_own_directory(st);
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && !is_own_file(st);
}

// Frees path of what is there, for xirr_clear_own_name and xirr_free_own_name; the log line goes to
// said when given, else to the log.
static int clear_name(const char *path, Buffer *said) {
    struct stat st;
    if (!path || lstat(path, &st) != 0) return 1;
    const char *kind = kind_of(path, st);
    char text[Buffer::capacity];
    int done = 1;
    Buffer aside;
    if (lacks_only_permission(path, st)) {
        done = chmod(path, S_ISDIR(st.st_mode) ? 0700 : 0600) == 0;
        snprintf(text, sizeof text, "%s permissions back to %s at '%s', the launcher's own name%s%s.",
                 done ? "Gave" : "Cannot give", kind, path, done ? "" : ": ", done ? "" : strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        done = unlink(path) == 0 || errno == ENOENT;
        if (done)
            snprintf(text, sizeof text, "Removed %s at '%s', the launcher's own name.", kind, path);
        else
            snprintf(text, sizeof text, "Cannot remove %s at '%s', the launcher's own name: %s.", kind, path,
                     strerror(errno));
    } else if (rmdir(path) == 0) {
        snprintf(text, sizeof text, "Removed an empty directory at '%s', the launcher's own name.", path);
    } else if (xirr_set_aside(path, &aside)) {
        // A directory with entries may hold something of the player's: it is kept, under another name.
        snprintf(text, sizeof text, "Set aside %s at '%s', the launcher's own name, as '%s'.", kind, path, aside.text);
    } else {
        done = 0;
        snprintf(text, sizeof text, "Cannot set aside %s at '%s', the launcher's own name: %s.", kind, path,
                 strerror(errno));
    }
    if (said) {
        said->append(text);
        said->append("\n");
    } else {
        notifyf(NOTIFY_RUNTIME, "%s", text);
    }
    return done;
}

int xirr_clear_own_name(const char *path) { return clear_name(path, nullptr); }

int xirr_free_own_name(const char *path, int directory, Buffer *said) {
    int state = directory ? xirr_own_directory_state(path) : xirr_own_name_state(path);
    if (state != xirr_own_name_foreign) return 1;
    struct stat st;
    if (!directory || lstat(path, &st) != 0 || S_ISDIR(st.st_mode) || lacks_only_permission(path, st))
        return clear_name(path, said);
    // Anything else where a directory belongs is kept for the player, under another name.
    Buffer aside;
    char text[Buffer::capacity];
    int done = xirr_set_aside(path, &aside);
    if (done)
        snprintf(text, sizeof text, "'%s' was not a directory; set aside as '%s'.", path, aside.text);
    else
        snprintf(text, sizeof text, "'%s' is not a directory and cannot be set aside (%s).", path, strerror(errno));
    if (said) {
        said->append(text);
        said->append("\n");
    } else {
        notifyf(NOTIFY_RUNTIME, "%s", text);
    }
    return done;
}

int xirr_replace_file(const char *path, int (*write_content)(FILE *file, void *context), void *context) {
    Buffer temporary;
    temporary.append(path);
    temporary.append(".tmp");
    // A path so long that the temporary name would be cut could name another file.
    int fd = (path && temporary.length < Buffer::capacity - 1) ? xirr_create_new_file(temporary.text, 0600) : -1;
    FILE *file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!file) {
        if (fd >= 0) {
            close(fd);
            unlink(temporary.text);
        }
        return xirr_replace_not_created;
    }
    int ok = write_content(file, context);
    if (fflush(file) != 0 || ferror(file)) ok = 0;
    if (ok && fsync(fileno(file)) != 0) ok = 0;
    if (fclose(file) != 0) ok = 0;
    if (ok && !xirr_move_into_place(temporary.text, path)) ok = 0;
    if (!ok) {
        unlink(temporary.text);
        return xirr_replace_not_written;
    }
    return xirr_replace_done;
}

int xirr_move_into_place(const char *temporary, const char *path) {
    if (!temporary || !path || rename(temporary, path) != 0) return 0;
    // The rename is done; a failed directory flush only leaves it to the system's own schedule.
    xirr_sync_parent_directory(path);
    return 1;
}

int xirr_sync_parent_directory(const char *path) {
    if (!path) return 0;
    Buffer directory;
    directory.append(path);
    char *slash = strrchr(directory.text, '/');
    if (!slash) {
        directory.clear();
        directory.append(".");
    } else if (slash == directory.text) {
        slash[1] = 0;
    } else {
        *slash = 0;
    }
    int fd = open(directory.text, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return 0;
    int ok = fsync(fd) == 0;
    close(fd);
    return ok ? 1 : 0;
}

int xirr_directory_parts_are_real(const char *base, const char *name) {
    if (!name) return 0;
    Buffer part;
    if (base && *base) {
        part.append(base);
        part.append("/");
    }
    for (const char *p = name; *p; p++) {
        if (*p == '/') {
            struct stat st;
            if (lstat(part.text, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
        }
        part.append_char(*p);
    }
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Locks

int xirr_try_get_file_lock(const char *path) {
    if (!path) return -1;
    // Close-on-exec: the game the launcher boots must not inherit the updater lock.
    // A link planted at the lock's name would lock (and create) some other file.
    int fd = open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if (lockf(fd, F_TLOCK, 0) == 0) return fd;
    close(fd);
    return -1;
}

int xirr_release_file_lock(int fd) {
    if (fd < 0) return 0;
    int unlocked = lockf(fd, F_ULOCK, 0) == 0;
    close(fd);
    return unlocked ? 1 : 0;
}

static int program_run_lock_fd = -1;
static bool program_run_lock_held = false;

int xirr_get_program_run_lock(const char *path) {
    program_run_lock_fd = xirr_try_get_file_lock(path);
    program_run_lock_held = program_run_lock_fd >= 0;
    return program_run_lock_held ? 1 : 0;
}

void xirr_release_program_run_lock() {
    if (!program_run_lock_held) return;
    xirr_release_file_lock(program_run_lock_fd);
    program_run_lock_fd = -1;
    program_run_lock_held = false;
}

// ---------------------------------------------------------------------------------------------
// Path tests

int xirr_filename_in_use(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 ? 1 : 0;
}

int xirr_filename_is_directory(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}

int xirr_filename_is_regular_file(const char *path) {
    struct stat st;
    return path && stat(path, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
}

int xirr_filename_get_file_info(const char *path, xirr_file_stat_info *info) {
    if (!info) {
        report_error(NOTIFY_MISUSE, REPORT_FUNCTION, "NULL dest.");
        return 0;
    }
    struct stat st;
    if (!path || stat(path, &st) != 0) return 0;
    info->is_directory = S_ISDIR(st.st_mode) ? 1 : 0;
    info->is_regular_file = S_ISREG(st.st_mode) ? 1 : 0;
    info->size = (int64_t)st.st_size;
    info->modification_time = (int64_t)st.st_mtime;
    return 1;
}

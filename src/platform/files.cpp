// Files, directories and locks over the POSIX calls. The directory walk and the writeability probe
// come first, then the locks, then the path tests.
#include "platform/files.h"

#include "base/buffer.h"
#include "base/notify.h"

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
        report_error(NOTIFY_MISUSE, NOTIFY_MODULE_UTIL, REPORT_FUNCTION, "NULL path.");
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

int xirr_create_and_check_writeable_directory(const char *path, int mode, Buffer *error) {
    if (!path) {
        report_error(NOTIFY_MISUSE, NOTIFY_MODULE_UTIL, REPORT_FUNCTION, "NULL path.");
        return 0;
    }
    Buffer probe;
    if (*path) {
        probe.append(path);
        probe.append("/");
        if (!xirr_recursive_mkdir(probe.text, 0700, error)) return 0;
    }
    probe.append(probe_file_name);
    // The directory may be a shared one (a candidate under /tmp): never follow a planted link.
    int fd = open(probe.text, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
        close(fd);
        unlink(probe.text);
        return 1;
    }
    if (error) error->append(probe.text);
    return 0;
}

int xirr_create_new_file(const char *path, int mode) {
    if (!path) {
        report_error(NOTIFY_MISUSE, NOTIFY_MODULE_UTIL, REPORT_FUNCTION, "NULL path.");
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

static int is_own_file(const struct stat &st) {
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid();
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
        report_error(NOTIFY_MISUSE, NOTIFY_MODULE_UTIL, REPORT_FUNCTION, "NULL path.");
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
    return is_own_file(st) ? xirr_own_name_file : xirr_own_name_foreign;
}

// What st is, in a word for the log.
static const char *kind_of(const struct stat &st) {
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (st.st_nlink != 1) return "a file with other links";
    if (st.st_uid != geteuid()) return "a file of another user";
    return "a file";
}

int xirr_clear_own_name(const char *path) {
    struct stat st;
    if (!path || lstat(path, &st) != 0) return 1;
    const char *kind = kind_of(st);
    if (!S_ISDIR(st.st_mode)) {
        if (unlink(path) != 0 && errno != ENOENT) {
            notifyf(NOTIFY_RUNTIME, NOTIFY_MODULE_UTIL, "Cannot remove %s at '%s', the launcher's own name: %s.", kind,
                    path, strerror(errno));
            return 0;
        }
        notifyf(NOTIFY_RUNTIME, NOTIFY_MODULE_UTIL, "Removed %s at '%s', the launcher's own name.", kind, path);
        return 1;
    }
    if (rmdir(path) == 0) {
        notifyf(NOTIFY_RUNTIME, NOTIFY_MODULE_UTIL, "Removed an empty directory at '%s', the launcher's own name.",
                path);
        return 1;
    }
    // A directory with entries may hold something of the player's: it is kept, under another name.
    for (int n = 1; n <= 100; n++) {
        Buffer aside;
        aside.append(path);
        aside.append(".set-aside");
        if (n > 1) {
            char number[16];
            snprintf(number, sizeof number, "-%d", n);
            aside.append(number);
        }
        struct stat taken;
        if (lstat(aside.text, &taken) == 0) continue;
        if (rename(path, aside.text) != 0) break;
        notifyf(NOTIFY_RUNTIME, NOTIFY_MODULE_UTIL,
                "Set aside a directory at '%s', the launcher's own name, as '%s'.", path, aside.text);
        return 1;
    }
    notifyf(NOTIFY_RUNTIME, NOTIFY_MODULE_UTIL, "Cannot set aside the directory at '%s', the launcher's own name: %s.",
            path, strerror(errno));
    return 0;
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
        report_error(NOTIFY_MISUSE, NOTIFY_MODULE_UTIL, REPORT_FUNCTION, "NULL dest.");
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

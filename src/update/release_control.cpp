// Release control lines, the installation's rollout number, holding back and withdrawing builds.
#include "update/release_control.h"

#include "base/notify.h"
#include "platform/files.h"
#include "update/manifest_name.h"
#include "update/remote_manifest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

const char release_rollout_line_prefix[] = "# veldrith-rollout: ";
const char release_withdrawn_line_prefix[] = "# veldrith-withdrawn: ";
const char *const release_rollout_draw_name = "launcher.rollout";

static int is_hex_digest(const char *text, size_t length) {
    if (length != content_digest_hex_length) return 0;
    for (size_t i = 0; i < length; i++)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f'))) return 0;
    return 1;
}

// The line without its trailing line feed or CR.
static std::string trimmed(const char *line) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
    return text;
}

int release_control::note_line(const char *line) {
    if (!line) return 0;
    size_t rollout_prefix = strlen(release_rollout_line_prefix);
    size_t withdrawn_prefix = strlen(release_withdrawn_line_prefix);
    if (strncmp(line, release_rollout_line_prefix, rollout_prefix) == 0) {
        std::string rest = trimmed(line + rollout_prefix);
        size_t blank = rest.find(' ');
        int percent = -1;
        if (blank >= 1 && blank <= 3 && blank != std::string::npos) {
            percent = 0;
            for (size_t i = 0; i < blank && percent >= 0; i++)
                percent = rest[i] >= '0' && rest[i] <= '9' ? percent * 10 + (rest[i] - '0') : -1;
        }
        std::string name = blank == std::string::npos ? "" : rest.substr(blank + 1);
        if (percent < 0 || percent > 100 || !manifest_name_is_safe(name.c_str())) {
            report_error(NOTIFY_MALFORMED, NOTIFY_MODULE_MANIFEST, REPORT_FUNCTION,
                         "a malformed rollout line is ignored '%s'.", line);
            return -1;
        }
        rollouts.push_back({percent, name});
        return 1;
    }
    if (strncmp(line, release_withdrawn_line_prefix, withdrawn_prefix) == 0) {
        std::string rest = trimmed(line + withdrawn_prefix);
        size_t blank = rest.find(' ');
        std::string name = blank == std::string::npos ? "" : rest.substr(blank + 1);
        if (blank == std::string::npos || !is_hex_digest(rest.c_str(), blank) || name.empty()) {
            report_error(NOTIFY_MALFORMED, NOTIFY_MODULE_MANIFEST, REPORT_FUNCTION,
                         "a malformed withdrawal line is ignored '%s'.", line);
            return -1;
        }
        release_withdrawal w;
        memcpy(w.hash, rest.c_str(), content_digest_hex_length);
        w.hash[content_digest_hex_length] = 0;
        w.name = name;
        withdrawals.push_back(w);
        return 1;
    }
    return 0;
}

void release_control::clear() {
    rollouts.clear();
    withdrawals.clear();
}

int release_control::percent_for(const char *name) const {
    int percent = -1;
    for (const release_rollout &r : rollouts)
        if (name && r.name == name) percent = r.percent;
    return percent;
}

std::string release_rollout_line(int percent, const std::string &name) {
    return std::string(release_rollout_line_prefix) + std::to_string(percent) + " " + name + "\n";
}

std::string release_withdrawn_line(const char *hash, const std::string &name) {
    return std::string(release_withdrawn_line_prefix) + hash + " " + name + "\n";
}

// The number kept in path: 1 with *draw set, 0 when the file does not exist, -1 when it holds
// anything but one number below the range.
static int load_draw(const char *path, int *draw) {
    // Never through a link, and never waiting on something that is not a file (a FIFO put there):
    // anything but a readable number is replaced by a fresh draw.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    char text[32];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return -1;
    text[got] = 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (end == text || (*end != '\n' && *end != 0) || (*end == '\n' && end[1] != 0)) return -1;
    if (value < 0 || value >= release_rollout_draw_range) return -1;
    *draw = (int)value;
    return 1;
}

static int write_draw(FILE *file, void *draw) { return fprintf(file, "%d\n", *(const int *)draw) > 0; }

int release_rollout_draw(const char *directory, int *draw) {
    std::string path = std::string(directory && *directory ? directory : ".") + "/" + release_rollout_draw_name;
    int loaded = load_draw(path.c_str(), draw);
    if (loaded > 0) return 1;
    if (loaded < 0)
        report_error(NOTIFY_DATA_FILE, NOTIFY_MODULE_MANIFEST, REPORT_FUNCTION,
                     "the rollout number file '%s' cannot be read; a new number is drawn.", path.c_str());
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != (ssize_t)sizeof random) {
        report_error(NOTIFY_RUNTIME, NOTIFY_MODULE_MANIFEST, REPORT_FUNCTION, "no random number can be drawn: %s.",
                     strerror(errno));
        return 0;
    }
    // The range divides 2^32 unevenly by a share too small to matter (below one in 400000).
    int value = (int)(random % (uint32_t)release_rollout_draw_range);
    if (xirr_replace_file(path.c_str(), write_draw, &value) != xirr_replace_done) {
        report_error(NOTIFY_DATA_FILE, NOTIFY_MODULE_MANIFEST, REPORT_FUNCTION,
                     "cannot save the rollout number file '%s'.", path.c_str());
        return 0;
    }
    *draw = value;
    return 1;
}

int release_rollout_includes(int percent, int draw) {
    if (percent >= 100) return 1;
    if (percent <= 0) return 0;
    return draw < percent * (release_rollout_draw_range / 100) ? 1 : 0;
}

int release_rollout_hold_back(const release_control &control, const char *directory, mzu_file_manifest_entry **list,
                              mzu_file_manifest_entry ***tail) {
    int dropped = 0;
    int draw = -1;  // -1: not drawn yet; -2: cannot be drawn
    mzu_file_manifest_entry **link = list;
    while (*link) {
        mzu_file_manifest_entry *entry = *link;
        int percent = control.percent_for(entry->name);
        int hold = 0;
        if (percent >= 0 && percent < 100) {
            if (draw == -1 && !release_rollout_draw(directory, &draw)) draw = -2;
            hold = draw < 0 || !release_rollout_includes(percent, draw);
        }
        if (!hold) {
            link = &entry->next;
            continue;
        }
        if (log_enabled(LOG_NORMAL))
            log_at(LOG_NORMAL, "Release '%s' is offered to %d%% of players for now, not to this one; skipped.\n",
                   entry->name, percent);
        *link = entry->next;
        entry->next = nullptr;
        delete entry;
        dropped++;
    }
    if (tail) *tail = link;
    return dropped;
}

int release_withdraw_installed(const release_control &control, int verified, mzu_file_manifest *local,
                               const char *directory) {
    if (control.withdrawals.empty() || !local) return 0;
    if (!verified) {
        report_error(NOTIFY_INTEGRITY, NOTIFY_MODULE_MANIFEST, REPORT_FUNCTION,
                     "the manifest withdraws %d build(s) but its signature was not verified with a trusted key; the "
                     "withdrawal is ignored.",
                     (int)control.withdrawals.size());
        return 0;
    }
    int removed = 0;
    mzu_file_manifest_entry *entry = local->entry_list;
    while (entry) {
        mzu_file_manifest_entry *next = entry->next;
        const release_withdrawal *match = nullptr;
        for (const release_withdrawal &w : control.withdrawals)
            if (entry->hash && strcmp(entry->hash, w.hash) == 0) match = &w;
        // A record whose name the launcher would never install is not turned into a path either.
        if (match && entry->name && manifest_name_is_safe(entry->name)) {
            std::string path = std::string(directory && *directory ? directory : ".") + "/" + entry->name;
            if (unlink(path.c_str()) != 0 && errno != ENOENT) {
                report_error(NOTIFY_RUNTIME, NOTIFY_MODULE_MANIFEST, REPORT_FUNCTION,
                             "cannot remove the withdrawn build '%s': %s.", path.c_str(), strerror(errno));
            } else {
                if (log_enabled(LOG_NORMAL))
                    log_at(LOG_NORMAL, "Removed '%s': the signed manifest withdraws the build '%s' (SHA-256 %s).\n",
                           entry->name, match->name.c_str(), match->hash);
                local->remove_entry(entry);
                removed++;
            }
        }
        entry = next;
    }
    return removed;
}

int release_control_apply(http_fetch_remote_manifest_data *remote, mzu_file_manifest *local, const char *directory) {
    if (!remote) return 0;
    remote->entry_count -=
        release_rollout_hold_back(remote->release, directory, &remote->entry_list, &remote->entry_tail);
    return release_withdraw_installed(remote->release, remote->signature_verified, local, directory) > 0 ? 1 : 0;
}

// Release control lines, the installation's rollout number, holding back and withdrawing builds.
#include "update/release_control.h"

#include "base/notify.h"
#include "platform/files.h"
#include "platform/system_calls.h"
#include "update/manifest_name.h"
#include "update/remote_manifest.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Collects the operator's rollout and withdrawal lines and applies them to a fetched manifest and
// the installed builds. note_line gathers the lines while the manifest is read;
// release_control_apply then remembers verified withdrawals, refuses remote entries with a
// remembered digest, deletes withdrawn files, and last drops releases whose share leaves this
// installation out. Withdrawals count only from a verified manifest or the remembered file;
// rollout lines count either way, as they only take entries off the list. Two files in the
// executables directory carry state between runs: the rollout number and the withdrawn digests.
const char release_rollout_line_prefix[] = "# veldrith-rollout: ";
const char release_withdrawn_line_prefix[] = "# veldrith-withdrawn: ";
const char *const release_rollout_draw_name = "launcher.rollout";
const char *const release_withdrawn_memory_name = "launcher.withdrawn";

// Uppercase digits are refused because digests are compared as text, where case would make equal
// digests differ.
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

// A line is claimed by its prefix alone. The two kinds then fail in opposite directions: a bad
// rollout line still takes effect by holding its release back, a bad withdrawal line has none.
int release_control::note_line(const char *line) {
    if (!line) return 0;
    size_t rollout_prefix = strlen(release_rollout_line_prefix);
    size_t withdrawn_prefix = strlen(release_withdrawn_line_prefix);
    if (strncmp(line, release_rollout_line_prefix, rollout_prefix) == 0) {
        std::string rest = trimmed(line + rollout_prefix);
        size_t blank = rest.find(' ');
        int percent = -1;
        // At most three digits keep the number from overflowing. '25 app' has blank 2 and percent
        // runs 0, 2, 25; in '25% app' blank is 3, the '%' sets percent to -1 and the loop stops.
        if (blank >= 1 && blank <= 3 && blank != std::string::npos) {
            percent = 0;
            for (size_t i = 0; i < blank && percent >= 0; i++)
                percent = rest[i] >= '0' && rest[i] <= '9' ? percent * 10 + (rest[i] - '0') : -1;
        }
        // Without a blank there is no name and percent is still -1, so '50' alone sets
        // malformed_unnamed, which share_for applies to the first plain and first beta entry.
        std::string name = blank == std::string::npos ? "" : rest.substr(blank + 1);
        if (percent < 0 || percent > 100 || !manifest_name_is_safe(name.c_str())) {
            // The operator meant to hold something back: a share that cannot be read holds it back
            // from everyone rather than offer it to all.
            if (name.empty())
                malformed_unnamed = 1;
            else
                malformed_names.push_back(name);
            report_error(NOTIFY_MALFORMED, REPORT_FUNCTION,
                         "a malformed rollout line holds its release back from every player '%s'.", line);
            return -1;
        }
        rollouts.push_back({percent, name});
        return 1;
    }
    if (strncmp(line, release_withdrawn_line_prefix, withdrawn_prefix) == 0) {
        std::string rest = trimmed(line + withdrawn_prefix);
        size_t blank = rest.find(' ');
        std::string name = blank == std::string::npos ? "" : rest.substr(blank + 1);
        // The name only has to be present: it serves messages and the remembered file and is not
        // made into a path.
        if (blank == std::string::npos || !is_hex_digest(rest.c_str(), blank) || name.empty()) {
            report_error(NOTIFY_MALFORMED, REPORT_FUNCTION,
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
    malformed_names.clear();
    malformed_unnamed = 0;
}

// Runs through all lines so that the last one for a name wins. Malformed lines are not considered
// here; share_for puts them before the valid ones.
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
    // Only a missing file means a first run. A link refused by O_NOFOLLOW, for one, gives -1,
    // which the caller reports.
    if (fd < 0) return errno == ENOENT ? 0 : -1;
    char text[32];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0) return -1;
    text[got] = 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    // Nothing but one line feed may follow the number: '4217' passes with or without it, '4217 5'
    // does not.
    if (end == text || (*end != '\n' && *end != 0) || (*end == '\n' && end[1] != 0)) return -1;
    if (value < 0 || value >= release_rollout_draw_range) return -1;
    *draw = (int)value;
    return 1;
}

static int write_draw(FILE *file, void *draw) { return fprintf(file, "%d\n", *(const int *)draw) > 0; }

// The number must stay the same between runs, or the installation would drift in and out of
// shares. A usable file is therefore left alone, and a new number reaches *draw only once it is
// saved; on failure *draw is untouched.
int release_rollout_draw(const char *directory, int *draw) {
    std::string path = std::string(directory && *directory ? directory : ".") + "/" + release_rollout_draw_name;
    int loaded = load_draw(path.c_str(), draw);
    if (loaded > 0) return 1;
    if (loaded < 0)
        report_error(NOTIFY_DATA_FILE, REPORT_FUNCTION,
                     "the rollout number file '%s' cannot be read; a new number is drawn.", path.c_str());
    uint32_t random = 0;
    if (!platform_random_bytes(&random, sizeof random)) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION, "no random number can be drawn: %s.",
                     strerror(errno));
        return 0;
    }
    // The range divides 2^32 unevenly by a share too small to matter (below one in 400000).
    int value = (int)(random % (uint32_t)release_rollout_draw_range);
    if (xirr_replace_file(path.c_str(), write_draw, &value) != xirr_replace_done) {
        report_error(NOTIFY_DATA_FILE, REPORT_FUNCTION,
                     "cannot save the rollout number file '%s'.", path.c_str());
        return 0;
    }
    *draw = value;
    return 1;
}

// A share of 25 takes draws 0 to 2499; raising it to 30 adds 2500 to 2999 and drops nobody. At 0
// and 100 the draw does not matter.
int release_rollout_includes(int percent, int draw) {
    if (percent >= 100) return 1;
    if (percent <= 0) return 0;
    return draw < percent * (release_rollout_draw_range / 100) ? 1 : 0;
}

// The rollout lines sorted by name, the last line of a name winning: a lookup in logarithmic time, so
// that matching a manifest's entries against its lines stays linear in the manifest.
namespace {
// Points into control.rollouts, so control must outlive the index and stay unchanged.
struct rollout_index {
    std::vector<const release_rollout *> sorted;
    explicit rollout_index(const release_control &control) {
        for (const release_rollout &r : control.rollouts) sorted.push_back(&r);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const release_rollout *a, const release_rollout *b) { return a->name < b->name; });
    }
    // The share for name, -1 when no line names it.
    int percent_for(const char *name) const {
        // The element before the first greater name is the last line for name, if there is one;
        // the stable sort kept manifest order among equals. With a, b at 10, b at 50 and c, a
        // search for b stops at c and yields 50.
        auto after = std::upper_bound(sorted.begin(), sorted.end(), name,
                                      [](const char *key, const release_rollout *r) { return r->name.compare(key) > 0; });
        if (after == sorted.begin() || (*(after - 1))->name != name) return -1;
        return (*(after - 1))->percent;
    }
};

std::vector<std::string> sorted_unique(std::vector<std::string> texts) {
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    return texts;
}

bool sorted_has(const std::vector<std::string> &sorted, const char *text) {
    return text && std::binary_search(sorted.begin(), sorted.end(), std::string(text));
}

// 1 when local records entry's digest and size under its name and the file is in place with that size.
int holds_installed(const mzu_file_manifest *local, const char *directory, const mzu_file_manifest_entry *entry) {
    if (!local || !entry->hash || !entry->name) return 0;
    const mzu_file_manifest_entry *record = const_cast<mzu_file_manifest *>(local)->get(entry);
    if (!record || !record->hash || strcmp(record->hash, entry->hash) != 0 || record->size != entry->size) return 0;
    std::string path = std::string(directory && *directory ? directory : ".") + "/" + entry->name;
    xirr_file_stat_info info;
    // A record alone is not enough: a file since deleted or cut short does not count as held. Its
    // bytes are not hashed here.
    return xirr_filename_get_file_info(path.c_str(), &info) && info.is_regular_file &&
           info.size == (int64_t)entry->size;
}

// The share that holds entry back under control (0 for a malformed line), -1 when none does. first
// tells whether entry is the first of its kind (plain or beta) in the manifest.
int share_for(const release_control &control, const rollout_index &index, const std::vector<std::string> &malformed,
              const mzu_file_manifest_entry *entry, int first) {
    // A malformed line outranks a valid one for the same name.
    if (sorted_has(malformed, entry->name) || (first && control.malformed_unnamed)) return 0;
    return index.percent_for(entry->name);
}

// link is the list head or the previous entry's next field, so the head needs no special case.
// next is cleared first so that the deleted entry no longer refers to the rest of the list.
void drop_entry(mzu_file_manifest_entry **link) {
    mzu_file_manifest_entry *entry = *link;
    *link = entry->next;
    entry->next = nullptr;
    delete entry;
}
}  // namespace

// Walks the list through link, the address of the pointer to the current entry: keeping an entry
// moves link on, dropping one leaves link where it is, now leading to the following entry.
int release_rollout_hold_back(const release_control &control, const char *directory, mzu_file_manifest_entry **list,
                              mzu_file_manifest_entry ***tail, const mzu_file_manifest *local) {
    rollout_index index(control);
    std::vector<std::string> malformed = sorted_unique(control.malformed_names);
    int dropped = 0;
    int draw = -1;  // -1: not drawn yet; -2: cannot be drawn
    int first_plain = 1, first_beta = 1;
    mzu_file_manifest_entry **link = list;
    while (*link) {
        mzu_file_manifest_entry *entry = *link;
        // Plain and beta entries have their own first flag, so one unnamed malformed line holds
        // back the first entry of each kind.
        int beta = entry->name && strstr(entry->name, "beta") != nullptr;
        int percent = share_for(control, index, malformed, entry, beta ? first_beta : first_plain);
        (beta ? first_beta : first_plain) = 0;
        int hold = 0;
        if (percent >= 0 && percent < 100) {
            // Drawn at most once, and only when a share from 0 to 99 turns up. After a failure -2
            // prevents another attempt and counts as outside every such share.
            if (draw == -1 && !release_rollout_draw(directory, &draw)) draw = -2;
            hold = draw < 0 || !release_rollout_includes(percent, draw);
        }
        // Dropping a build that is already installed could leave an older release first of its
        // kind, and the installation could be taken back to it.
        if (hold && holds_installed(local, directory, entry)) {
            if (log_enabled(LOG_NORMAL))
                log_at(LOG_NORMAL, "Release '%s' is offered to %d%% of players for now; this one has it and keeps it.\n",
                       entry->name, percent);
            hold = 0;
        }
        if (!hold) {
            link = &entry->next;
            continue;
        }
        if (log_enabled(LOG_NORMAL))
            log_at(LOG_NORMAL, "Release '%s' is offered to %d%% of players for now, not to this one; skipped.\n",
                   entry->name, percent);
        drop_entry(link);
        dropped++;
    }
    if (tail) *tail = link;
    return dropped;
}

// The digests of control's withdrawals, sorted, each with the withdrawal that names it.
static std::vector<std::pair<std::string, const release_withdrawal *>> withdrawal_index(const release_control &control) {
    std::vector<std::pair<std::string, const release_withdrawal *>> index;
    for (const release_withdrawal &w : control.withdrawals) index.push_back({w.hash, &w});
    // Stable, so that of several withdrawals of one digest withdrawal_for finds the one listed
    // first.
    std::stable_sort(index.begin(), index.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    return index;
}

static const release_withdrawal *withdrawal_for(
    const std::vector<std::pair<std::string, const release_withdrawal *>> &index, const char *hash) {
    if (!hash) return nullptr;
    // lower_bound may stop at a greater digest or at the end, hence both tests below.
    auto at = std::lower_bound(index.begin(), index.end(), hash,
                               [](const auto &item, const char *key) { return item.first.compare(key) < 0; });
    return at != index.end() && at->first == hash ? at->second : nullptr;
}

// Removes the file of entry below directory and its record; 1 when removed (or already gone).
static int remove_installed(mzu_file_manifest *local, mzu_file_manifest_entry *entry, const char *directory,
                            const char *why_name, const char *hash) {
    std::string path = std::string(directory && *directory ? directory : ".") + "/" + entry->name;
    // The file goes before the record: if unlink fails the record stays and a later run can try
    // again. A file already gone still has a record to remove.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        report_error(NOTIFY_RUNTIME, REPORT_FUNCTION,
                     "cannot remove the withdrawn build '%s': %s.", path.c_str(), strerror(errno));
        return 0;
    }
    // Logged before remove_entry, because why_name and hash can point into entry.
    if (log_enabled(LOG_NORMAL))
        log_at(LOG_NORMAL, "Removed '%s': the signed manifest withdraws the build '%s' (SHA-256 %s).\n", entry->name,
               why_name, hash);
    local->remove_entry(entry);
    return 1;
}

int release_withdraw_installed(const release_control &control, int verified, mzu_file_manifest *local,
                               const char *directory, const std::vector<std::string> *remembered) {
    if (!local) return 0;
    bool any_remembered = remembered && !remembered->empty();
    if (control.withdrawals.empty() && !any_remembered) return 0;
    if (!verified && !control.withdrawals.empty())
        report_error(NOTIFY_INTEGRITY, REPORT_FUNCTION,
                     "the manifest withdraws %d build(s) but its signature was not verified with a trusted key; the "
                     "withdrawal is ignored.",
                     (int)control.withdrawals.size());
    // Left empty without verification, so control's withdrawals match nothing while remembered
    // digests are still acted on.
    auto index = verified ? withdrawal_index(control) : decltype(withdrawal_index(control))();
    int removed = 0;
    mzu_file_manifest_entry *entry = local->entry_list;
    while (entry) {
        // Read first, as remove_installed takes entry off the list.
        mzu_file_manifest_entry *next = entry->next;
        const release_withdrawal *match = withdrawal_for(index, entry->hash);
        // A withdrawal in this manifest comes first because it supplies the build's name for the
        // log; a remembered digest has only the record's own name.
        bool known = !match && any_remembered && sorted_has(*remembered, entry->hash);
        // A record whose name the launcher would never install is not turned into a path either.
        if ((match || known) && entry->name && manifest_name_is_safe(entry->name))
            removed += remove_installed(local, entry, directory, match ? match->name.c_str() : entry->name,
                                        match ? match->hash : entry->hash);
        entry = next;
    }
    return removed;
}

// One "SHA256 NAME" line: 1 with the digest in *hash, 0 when the line holds none.
static int memory_line(const char *line, std::string *hash) {
    // Accepts 'SHA256 NAME' and a digest alone, since release_withdrawn_memory_add writes both
    // forms.
    size_t length = strcspn(line, " \r\n");
    if (!is_hex_digest(line, length)) return 0;
    hash->assign(line, length);
    return 1;
}

static std::string memory_path(const char *directory) {
    return std::string(directory && *directory ? directory : ".") + "/" + release_withdrawn_memory_name;
}

std::vector<std::string> release_withdrawn_memory_load(const char *directory) {
    std::vector<std::string> hashes;
    std::string path = memory_path(directory);
    int found = 0;
    FILE *file = xirr_open_regular_file(path.c_str(), &found);
    if (!file) {
        if (found)
            report_error(NOTIFY_DATA_FILE, REPORT_FUNCTION,
                         "cannot read the withdrawn builds file '%s'.", path.c_str());
        return hashes;
    }
    char line[1400];
    int bad = 0;
    // A line longer than the array is judged by its first piece, where the digest stands. Empty
    // lines are skipped without counting as bad.
    while (fgets(line, sizeof line, file)) {
        std::string hash;
        if (memory_line(line, &hash))
            hashes.push_back(hash);
        else if (line[0] != '\n')
            bad++;
        // The rest of a line longer than the array is not a line of its own.
        while (!strchr(line, '\n') && fgets(line, sizeof line, file)) {
        }
    }
    fclose(file);
    if (bad)
        report_error(NOTIFY_DATA_FILE, REPORT_FUNCTION,
                     "the withdrawn builds file '%s' holds %d line(s) without a digest; they are skipped.",
                     path.c_str(), bad);
    return sorted_unique(hashes);
}

static int write_memory(FILE *file, void *text) {
    const std::string &lines = *(const std::string *)text;
    return fwrite(lines.data(), 1, lines.size(), file) == lines.size();
}

// Rewrites the file only when control brings a digest not yet known. remembered must be sorted on
// entry, as the search is binary, and changes only after the file has been replaced.
int release_withdrawn_memory_add(const char *directory, const release_control &control,
                                 std::vector<std::string> *remembered) {
    std::string added;
    std::vector<std::string> all = *remembered;
    for (const release_withdrawal &w : control.withdrawals)
        if (!std::binary_search(remembered->begin(), remembered->end(), std::string(w.hash))) {
            all.push_back(w.hash);
            added += std::string(w.hash) + " " + w.name + "\n";
        }
    if (added.empty()) return 1;
    std::string text;
    // remembered holds no names, so known digests are written back without one.
    for (const std::string &hash : *remembered) text += hash + "\n";
    text += added;
    std::string path = memory_path(directory);
    if (xirr_replace_file(path.c_str(), write_memory, &text) != xirr_replace_done) {
        report_error(NOTIFY_DATA_FILE, REPORT_FUNCTION,
                     "cannot save the withdrawn builds file '%s'.", path.c_str());
        return 0;
    }
    *remembered = sorted_unique(all);
    return 1;
}

// The digest alone decides, so a withdrawn build is refused under a new name as well. An entry
// without a digest is kept.
int release_withdrawn_refuse(const std::vector<std::string> &remembered, mzu_file_manifest_entry **list,
                             mzu_file_manifest_entry ***tail) {
    int dropped = 0;
    mzu_file_manifest_entry **link = list;
    while (*link) {
        mzu_file_manifest_entry *entry = *link;
        if (remembered.empty() || !sorted_has(remembered, entry->hash)) {
            link = &entry->next;
            continue;
        }
        if (log_enabled(LOG_NORMAL))
            log_at(LOG_NORMAL, "Release '%s' is a build withdrawn earlier (SHA-256 %s); refused.\n", entry->name,
                   entry->hash);
        drop_entry(link);
        dropped++;
    }
    if (tail) *tail = link;
    return dropped;
}

// The order matters. Withdrawals are remembered first, so that this manifest's own entries are
// checked against them. Refused entries leave before the rollout step, so that an unnamed
// malformed line meets the first entry still on offer. Withdrawn builds lose their records before
// holds_installed consults local, so a removed one no longer passes for a build to keep.
int release_control_apply(http_fetch_remote_manifest_data *remote, mzu_file_manifest *local, const char *directory) {
    if (!remote) return 0;
    std::vector<std::string> remembered = release_withdrawn_memory_load(directory);
    // Only a verified withdrawal is remembered; an unverified one is logged and ignored below.
    if (remote->signature_verified && !remote->release.withdrawals.empty())
        release_withdrawn_memory_add(directory, remote->release, &remembered);
    remote->entry_count -= release_withdrawn_refuse(remembered, &remote->entry_list, &remote->entry_tail);
    int removed = release_withdraw_installed(remote->release, remote->signature_verified, local, directory, &remembered);
    remote->entry_count -=
        release_rollout_hold_back(remote->release, directory, &remote->entry_list, &remote->entry_tail, local);
    return removed > 0 ? 1 : 0;
}

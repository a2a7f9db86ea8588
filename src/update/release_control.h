// Release control: the operator's say over who takes a published release. Two kinds of comment lines
// in the remote manifest carry it (older launchers skip every line starting with "#"):
//
//   # veldrith-rollout: PERCENT NAME     NAME is offered to PERCENT % of installations (0 to 100)
//   # veldrith-withdrawn: SHA256 NAME    the build with this digest is withdrawn (NAME for the log)
//
// veldrith-publish writes them below the serial line, so a signature covers them. The remote
// manifest fetch collects them (release_control::note_line); the update driver then, before it
// chooses files:
//   - drops every entry held back from this installation (release_rollout_hold_back): an
//     installation draws a number once, 0 to 9999, kept in release_rollout_draw_name in its
//     executables directory, and is inside a share of P % when the number is below P * 100, so a
//     larger share only adds installations. Outside it, the next older entry of the kind is newest,
//     unless the installation holds the held-back build already (the same digest installed under
//     its name): a halted release stays with the players who have it, and costs them nothing.
//     A rollout line whose share is malformed holds its release back from everyone (fail closed).
//   - removes installed files whose digest is withdrawn, with their records in the local manifest
//     (release_withdraw_installed), but only when the manifest's signature was verified with the
//     trusted key; an unverified manifest's withdrawals are logged and ignored.
//   - remembers every digest a verified manifest withdrew in release_withdrawn_memory_name, and
//     drops entries with such a digest from every later manifest, under any name: a withdrawn
//     build never comes back.
#ifndef VELDRITH_UPDATE_RELEASE_CONTROL_H
#define VELDRITH_UPDATE_RELEASE_CONTROL_H

#include "update/content_digest.h"
#include "update/file_manifest.h"

#include <string>
#include <vector>

extern const char release_rollout_line_prefix[];    // "# veldrith-rollout: "
extern const char release_withdrawn_line_prefix[];  // "# veldrith-withdrawn: "
// The installation's rollout number, in the executables directory; a name the launcher keeps for
// itself (update/manifest_name.h), so no manifest entry can be named like it.
extern const char *const release_rollout_draw_name;  // "launcher.rollout"
// The digests of every build a verified manifest withdrew, one "SHA256 NAME" line each, in the
// executables directory; entries are only ever added.
extern const char *const release_withdrawn_memory_name;  // "launcher.withdrawn"

enum { release_rollout_draw_range = 10000 };

struct release_rollout {
    int percent;
    std::string name;
};

struct release_withdrawal {
    char hash[content_digest_hex_length + 1];
    std::string name;
};

class release_control {
public:
    std::vector<release_rollout> rollouts;
    std::vector<release_withdrawal> withdrawals;
    // Rollout lines whose share is malformed: the names they give, held back from everyone; and
    // whether one gave no name at all (then the newest plain and beta entries are held back).
    std::vector<std::string> malformed_names;
    int malformed_unnamed = 0;

    // Takes one manifest comment line (a trailing CR or line feed allowed). 1 for a rollout or withdrawal line
    // (stored), 0 for any other line, -1 for a malformed one of those kinds (reported, not stored; a
    // rollout line with a malformed share notes its name in malformed_names).
    int note_line(const char *line);
    void clear();
    // The share for name, or -1 when no rollout line names it (the last line for a name counts).
    int percent_for(const char *name) const;
};

// The line for a rollout or a withdrawal, ending in a line feed (the publisher's side).
std::string release_rollout_line(int percent, const std::string &name);
std::string release_withdrawn_line(const char *hash, const std::string &name);

// Loads the installation's number from directory/release_rollout_draw_name, or draws one from the
// system's random source and saves it (atomically) when there is none or it is damaged (reported).
// 1 with *draw set; 0 when no number can be drawn or saved (reported): the caller then treats the
// installation as outside every share below 100 %.
int release_rollout_draw(const char *directory, int *draw);

// 1 when an installation with draw is inside a share of percent.
int release_rollout_includes(int percent, int draw);

// Unlinks and destroys every entry of *list that a rollout holds back from the installation whose
// executables are in directory (its number drawn only when a share below 100 % needs it), logging
// each; an entry whose digest local records as installed under its name (the file in place with
// its size) is kept. local may be null. *tail is set to the last entry's next field (or to list when
// it empties). The number of entries dropped. Linear in the entries and lines (sorted lookups).
int release_rollout_hold_back(const release_control &control, const char *directory, mzu_file_manifest_entry **list,
                              mzu_file_manifest_entry ***tail, const mzu_file_manifest *local = nullptr);

// The digests remembered as withdrawn in directory/release_withdrawn_memory_name, sorted, without
// repeats. A missing file is an empty set; a line that holds no digest is skipped (reported).
std::vector<std::string> release_withdrawn_memory_load(const char *directory);

// Adds the digests control withdraws that remembered (sorted) lacks, to remembered and to the file
// (replaced atomically with the whole set). 1, or 0 when the file cannot be written (reported).
int release_withdrawn_memory_add(const char *directory, const release_control &control,
                                 std::vector<std::string> *remembered);

// Unlinks and destroys every entry of *list whose digest is in remembered (sorted), logging each;
// *tail as release_rollout_hold_back sets it. The number of entries dropped.
int release_withdrawn_refuse(const std::vector<std::string> &remembered, mzu_file_manifest_entry **list,
                             mzu_file_manifest_entry ***tail);

// Removes every file recorded in local (its names below directory) whose hash is withdrawn (by
// control, or among the remembered digests, sorted), and its record, logging why. With verified 0
// control's withdrawals are logged as ignored. The number of records removed.
int release_withdraw_installed(const release_control &control, int verified, mzu_file_manifest *local,
                               const char *directory, const std::vector<std::string> *remembered = nullptr);

// Every step over a remote manifest just fetched (its entries and release lines, whether its
// signature was verified), for the installation whose executables are in directory and whose local
// manifest is local: the update driver and the file updater call this before choosing files.
// 1 when records were removed from local (it must be saved), else 0.
class http_fetch_remote_manifest_data;
int release_control_apply(http_fetch_remote_manifest_data *remote, mzu_file_manifest *local, const char *directory);

#endif

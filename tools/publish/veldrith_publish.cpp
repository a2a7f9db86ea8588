// veldrith-publish: the operator's tool that turns a directory of game-client files into the tree an
// update server serves to the launcher. For every file it records the SHA-256 hex digest, the size
// and the name in a manifest written with the launcher's own manifest code, orders the manifest so
// that the newest plain and the newest beta file come first (the launcher installs exactly those),
// gzip-compresses it and places it, with the files, under downloads/qorvex_v3/ of the output tree.
//
// Beside the files it writes cheaper ways to get them: a zstd-compressed copy of each file and, with
// --previous, zstd patches that rebuild a file from one of an earlier release, each kept only when it
// saves a meaningful share of the bytes. The transfers list (update/transfers_list.h) names them; the
// manifest's bytes do not depend on any of this, so launchers that know nothing of it still update.
//
// Every input (the signing key first) is checked before any work. The whole release is then built in
// a staging directory inside OUTPUT_DIR, and moved into place only when it is complete: the files
// first, then the encodings and the transfers list, and the manifest last, each with one rename, so
// that a server already serving the tree never offers a manifest naming a file that is not complete,
// and a run that fails leaves OUTPUT_DIR as it was. A name the tree already publishes keeps its bytes
// unless --replace names it (published_names.h; move_release says how the bytes then change).
//
// Release control (update/release_control.h): --rollout offers the newest release to a share of the
// players, --withdraw takes a published build back; both travel as comment lines of the manifest,
// covered by its signature.
#include "health.h"
#include "published_names.h"

#include "base/buffer.h"
#include "base/notify.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "update/content_digest.h"
#include "update/exe_patch.h"
#include "update/file_manifest.h"
#include "update/manifest_name.h"
#include "update/file_updater.h"
#include "update/manifest_signature.h"
#include "update/release_control.h"
#include "update/release_trust.h"
#include "update/transfer_decode.h"
#include "update/transfer_name.h"
#include "update/transfers_list.h"

#include "keys.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <ftw.h>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

static const char *const server_root = "downloads/qorvex_v3";
static const char *const manifest_name = "manifest_macos_executables.txt.gz";
// The launcher reads its local manifest lines into 1024 characters; a 64-digit hash, a ten-digit
// size and two blanks leave room for names well below this.
static const size_t longest_name = 900;
// How many earlier releases a file is patched from at most, unless --max-bases says otherwise.
static const int default_max_bases = 3;
// An encoding is kept only when it saves at least this share of the plain file's bytes (percent).
static const int min_saving_percent = 10;
static const int default_zstd_level = 19;
// Where a release is built before it is moved into place, inside OUTPUT_DIR (the same file system).
static const char *const staging_name = ".veldrith-publish-staging";

static const char usage_text[] =
    "Usage: veldrith-publish [options] CLIENT_DIR OUTPUT_DIR\n"
    "       veldrith-publish keygen PRIVATE_KEY_FILE\n"
    "       veldrith-publish certify --root-key ROOT_KEY [--expires-in DURATION] RELEASE_PUB\n"
    "       veldrith-publish revoke --root-key ROOT_KEY RELEASE_PUB\n"
    "       veldrith-publish check-expiry [--within DURATION] OUTPUT_DIR\n"
    "       veldrith-publish health LOG... [HEALTH OPTIONS]   (see: veldrith-publish health --help)\n"
    "\n"
    "Builds what the launcher's update server serves from a directory of game-client files:\n"
    "  OUTPUT_DIR/downloads/qorvex_v3/manifest_macos_executables.txt.gz   the manifest, gzip-compressed\n"
    "  OUTPUT_DIR/downloads/qorvex_v3/NAME                                every client file\n"
    "Serve OUTPUT_DIR as the document root of any static web server on port 80 of the update host.\n"
    "\n"
    "Every regular file under CLIENT_DIR is published under its path relative to CLIENT_DIR (symbolic\n"
    "links are followed). A name containing \"beta\" is a beta build, which only launchers in beta-test\n"
    "mode fetch. Each manifest line holds the file's SHA-256 (lowercase hex), its size and its name.\n"
    "Refused (nothing is published): names with control characters, a backslash, '%', '?' or '#', and\n"
    "names the launcher keeps for its own files (update_manifest*, download.*, lock.*, launcher.*,\n"
    "xx-rw-test.qqq, *.tmp, in any letter case).\n"
    "\n"
    "Which file is newest: the launcher installs the first plain entry of the manifest and, in\n"
    "beta-test mode, the first beta entry; older entries are only fetched again when an installed copy\n"
    "has the wrong size. The launcher boots the installed file whose name sorts last in byte order, so\n"
    "name releases so that the newest sorts last (client-1.096, client-1.097, ...). By default the\n"
    "plain name and the beta name that sort last are put first; name them yourself with:\n"
    "  --first NAME        the newest plain release (a name without \"beta\")\n"
    "  --first-beta NAME   the newest beta release (a name containing \"beta\")\n"
    "The other entries follow in descending byte order of their names. A warning is printed when the\n"
    "named release does not sort last: launchers that have the later name installed keep booting it.\n"
    "\n"
    "Release control (comment lines of the manifest, covered by its signature; launchers that know\n"
    "nothing of them take every release at once):\n"
    "  --rollout NAME=PERCENT  offer NAME, the newest plain or beta release, to PERCENT % (0 to 100)\n"
    "                      of the players; the others treat the next older release of that kind as\n"
    "                      the newest. Raise the share by publishing again with a larger number; 0\n"
    "                      halts the rollout (players who already have NAME keep it). One share\n"
    "                      per release: a second --rollout for NAME is refused\n"
    "  --withdraw NAME     withdraw the build NAME of the manifest being replaced (by its digest; the\n"
    "                      file need not be in CLIENT_DIR any more) and do not publish it: launchers\n"
    "                      that trust the signing key remove it and boot their next newest build.\n"
    "                      Needs --sign-key; later manifests published to OUTPUT_DIR keep it withdrawn\n"
    "\n"
    "Smaller updates (launchers that know them fetch these instead of the plain file; every byte they\n"
    "decode to is checked against the manifest, and older launchers ignore them):\n"
    "  OUTPUT_DIR/downloads/qorvex_v3/transfers_macos_executables.txt.gz  the list of encodings\n"
    "  OUTPUT_DIR/downloads/qorvex_v3/launcher.transfers/                  the encoded files\n"
    "  --previous DIR      an earlier release (its client directory, or the OUTPUT_DIR it was published\n"
    "                      to); each file gets a zstd patch from the file of the same name in DIR, or\n"
    "                      else from DIR's newest file of the same kind (plain or beta). Repeatable,\n"
    "                      newest first; only the first --max-bases (default 3) are used. The releases\n"
    "                      OUTPUT_DIR serves already are patched from too, after these\n"
    "  --max-bases N       patch from at most N earlier releases\n"
    "  --zstd-level N      zstd compression level, 1 to 22 (default 19)\n"
    "  --no-encodings      write neither compressed copies nor patches (and remove an old list)\n"
    "  --content-addressed accepted for older scripts: every encoded file is named by the SHA-256\n"
    "                      of its own bytes (launcher.transfers/SHA256.zst) in any case, so a name\n"
    "                      never changes its bytes and a CDN may keep it for ever\n"
    "                      (veldrith-update-server says \"immutable\")\n"
    "A compressed copy or patch is kept only when it saves at least 10 % of the file's bytes.\n"
    "\n"
    "Signing (launchers trust one root key; it signs manifests itself or certifies release keys):\n"
    "  keygen FILE         create a new signing key in FILE (mode 0600, never overwritten) and print\n"
    "                      its public key; the root's is what the launcher trusts (VELDRITH_MANIFEST_PUBKEY)\n"
    "  certify --root-key ROOT_KEY [--expires-in DURATION] RELEASE_PUB\n"
    "                      print a certificate of the release key, signed by the root (default 365d)\n"
    "  revoke --root-key ROOT_KEY RELEASE_PUB\n"
    "                      print a revocation of the release key, signed by the root\n"
    "  --sign-key FILE     sign the manifest with the private key in FILE (the root's, or a release\n"
    "                      key's with --certificate)\n"
    "  --certificate FILE  carry the release key's certificate in the manifest\n"
    "  --revocation FILE   carry a revocation in the manifest (repeatable); launchers that see it\n"
    "                      refuse the revoked key's manifests from then on\n"
    "  --expires-in DURATION  launchers refuse the manifest after DURATION (90s, 12h, 30d; default\n"
    "                      30d): publish again before then, from cron\n"
    "  check-expiry [--within DURATION] OUTPUT_DIR\n"
    "                      print when the served manifest and its certificate expire; status 1 with\n"
    "                      a warning when either does within DURATION (default 7d) or has no expiry\n"
    "  --serial N          the manifest's serial (default: the current time in seconds); launchers\n"
    "                      refuse a signed manifest older than the newest one they accepted\n"
    "\n"
    "Other options:\n"
    "  --dry-run           read everything and print what would be published and what a launcher\n"
    "                      with each --previous release installed would download; write nothing\n"
    "  --link              hard-link the files into OUTPUT_DIR instead of copying them (same file\n"
    "                      system only; the web server must be able to read the originals)\n"
    "  --replace NAME      publish other bytes under NAME, which OUTPUT_DIR already publishes (its\n"
    "                      manifest lists it, or a file of that name is served). Without it such a\n"
    "                      run is refused: caches keep a release file for a year and launchers that\n"
    "                      have it keep it. The new bytes go in between a manifest without NAME and\n"
    "                      the one that names them; purge NAME from any cache in front. Repeatable\n"
    "  -h, --help          show this text\n"
    "\n"
    "Every input is checked before any work, and the release is built beside the served tree and moved\n"
    "into place when complete (files, then encodings and the transfers list, the manifest last).\n"
    "\n"
    "Exit status: 0 when the tree was written, 1 when an input could not be read or an output could\n"
    "not be written (nothing is published then), 2 for a usage error. The health check: 0 nothing\n"
    "changed, 3 a build was halted, 1 a log or the site could not be read or the publish failed, 2 a\n"
    "usage error.\n";

static int fail(const std::string &message) {
    fprintf(stderr, "veldrith-publish: %s\n", message.c_str());
    return 1;
}

static std::string quoted(const std::string &path) { return "'" + path + "'"; }

static std::string errno_text() { return strerror(errno); }

// The output tree, when it lies inside the client directory: skipped by the walk, so that a release
// never publishes the previous one's tree.
static dev_t skipped_device;
static ino_t skipped_inode;
static bool skip_set = false;

// Collects the regular files below directory (relative names joined with "/"). Anything unreadable
// or of another type is an error: publishing part of a release would be worse than none.
static int collect_files(const std::string &root, const std::string &relative, std::vector<std::string> *names,
                         std::string *error) {
    std::string directory = relative.empty() ? root : root + "/" + relative;
    DIR *dir = opendir(directory.c_str());
    if (!dir) {
        *error = "cannot read directory " + quoted(directory) + ": " + errno_text();
        return 0;
    }
    std::vector<std::string> children;
    errno = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (strcmp(entry->d_name, ".") && strcmp(entry->d_name, "..")) children.push_back(entry->d_name);
        errno = 0;
    }
    int read_errno = errno;
    closedir(dir);
    if (read_errno) {
        errno = read_errno;
        *error = "cannot read directory " + quoted(directory) + ": " + errno_text();
        return 0;
    }
    std::sort(children.begin(), children.end());
    for (const std::string &child : children) {
        std::string name = relative.empty() ? child : relative + "/" + child;
        std::string path = root + "/" + name;
        struct stat info;
        if (stat(path.c_str(), &info) != 0) {
            *error = "cannot read " + quoted(path) + ": " + errno_text();
            return 0;
        }
        if (S_ISDIR(info.st_mode)) {
            if (skip_set && info.st_dev == skipped_device && info.st_ino == skipped_inode) continue;
            if (!collect_files(root, name, names, error)) return 0;
        } else if (S_ISREG(info.st_mode)) {
            if (access(path.c_str(), R_OK) != 0) {
                *error = "cannot read " + quoted(path) + ": " + errno_text();
                return 0;
            }
            names->push_back(name);
        } else {
            *error = quoted(path) + " is neither a regular file nor a directory";
            return 0;
        }
    }
    return 1;
}

// Why name cannot go into a manifest line, or the empty text when it can.
static std::string name_problem(const std::string &name) {
    // The launcher's own rule first: a name it would skip must not be published at all.
    if (const char *problem = manifest_name_problem(name.c_str())) return problem;
    if (name.size() > longest_name) return "a name longer than 900 bytes";
    if (name[0] == ' ') return "a name starting with a blank";
    // The launcher requests the name as written; a static server would read these as an escape, a
    // query or a fragment and serve some other file, or none.
    for (char c : name)
        if (c == '%' || c == '?' || c == '#')
            return std::string("a '") + c + "', which a web server does not serve as written";
    if (name == manifest_name) return "the manifest's own name";
    if (name == transfers_list_name) return "the transfers list's own name";
    return "";
}

static bool is_beta(const std::string &name) { return name.find("beta") != std::string::npos; }

// Puts the chosen first plain and first beta names in front, the others after them in descending
// byte order.
static int order_entries(const std::vector<std::string> &names, std::string first_plain, std::string first_beta,
                         std::vector<std::string> *order, std::string *error) {
    std::vector<std::string> rest(names.rbegin(), names.rend());  // names arrive sorted ascending
    std::sort(rest.begin(), rest.end(), [](const std::string &a, const std::string &b) { return a > b; });
    if (!first_plain.empty()) {
        if (is_beta(first_plain)) {
            *error = "--first names " + quoted(first_plain) + ", which contains \"beta\"; use --first-beta";
            return 0;
        }
        if (std::find(names.begin(), names.end(), first_plain) == names.end()) {
            *error = "--first names " + quoted(first_plain) + ", which is not a file of the client directory";
            return 0;
        }
    } else {
        for (const std::string &name : rest)
            if (!is_beta(name)) {
                first_plain = name;
                break;
            }
    }
    if (!first_beta.empty()) {
        if (!is_beta(first_beta)) {
            *error = "--first-beta names " + quoted(first_beta) + ", which does not contain \"beta\"";
            return 0;
        }
        if (std::find(names.begin(), names.end(), first_beta) == names.end()) {
            *error = "--first-beta names " + quoted(first_beta) + ", which is not a file of the client directory";
            return 0;
        }
    } else {
        for (const std::string &name : rest)
            if (is_beta(name)) {
                first_beta = name;
                break;
            }
    }
    order->clear();
    if (!first_plain.empty()) order->push_back(first_plain);
    if (!first_beta.empty()) order->push_back(first_beta);
    for (const std::string &name : rest)
        if (name != first_plain && name != first_beta) order->push_back(name);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Progress on a terminal

// Long steps say on standard error, when it is a terminal, which file they work on and how far
// they are; the line is rewritten in place and cleared when the step ends.
static bool progress_shown = isatty(STDERR_FILENO) != 0;

static void show_progress(const char *step, const std::string &name, size_t done, size_t total) {
    if (!progress_shown) return;
    int percent = total ? (int)((double)done * 100.0 / (double)total) : 100;
    fprintf(stderr, "\r\033[K%s %s: %d %%", step, name.c_str(), percent);
    fflush(stderr);
}

static void end_progress() {
    if (!progress_shown) return;
    fprintf(stderr, "\r\033[K");
    fflush(stderr);
}

// ---------------------------------------------------------------------------------------------
// Files

// Creates the directories on the way to path and reports the one that failed.
static int make_parents(const std::string &path, std::string *error) {
    Buffer mkdir_error;
    if (!xirr_recursive_mkdir(path.c_str(), 0755, &mkdir_error)) {
        *error = "cannot create directory " + quoted(mkdir_error.text) + ": " + errno_text();
        return 0;
    }
    return 1;
}

// Renames the complete file from over to (the project's one atomic replace), creating to's parents.
static int move_into_place(const std::string &from, const std::string &to, std::string *error) {
    if (!make_parents(to, error)) return 0;
    if (!xirr_move_into_place(from.c_str(), to.c_str())) {
        *error = "cannot move " + quoted(from) + " to " + quoted(to) + ": " + errno_text();
        return 0;
    }
    return 1;
}

// Copies (or hard-links) source to destination, which does not exist yet.
static int place_file(const std::string &source, const std::string &destination, bool link_it, std::string *error) {
    if (!make_parents(destination, error)) return 0;
    if (link_it) {
        if (link(source.c_str(), destination.c_str()) != 0) {
            *error = "cannot hard-link " + quoted(source) + " to " + quoted(destination) + ": " + errno_text();
            return 0;
        }
        return 1;
    }
    FILE *in = fopen(source.c_str(), "rb");
    if (!in) {
        *error = "cannot read " + quoted(source) + ": " + errno_text();
        return 0;
    }
    FILE *out = fopen(destination.c_str(), "wb");
    if (!out) {
        *error = "cannot write " + quoted(destination) + ": " + errno_text();
        fclose(in);
        return 0;
    }
    char block[65536];
    bool ok = true;
    size_t got;
    while (ok && (got = fread(block, 1, sizeof block, in)) > 0) ok = fwrite(block, 1, got, out) == got;
    bool read_failed = ferror(in) != 0;
    fclose(in);
    if (fflush(out) != 0 || fsync(fileno(out)) != 0) ok = false;
    if (fclose(out) != 0) ok = false;
    if (read_failed) {
        *error = "cannot read " + quoted(source);
        return 0;
    }
    if (!ok || chmod(destination.c_str(), 0644) != 0) {
        *error = "cannot write " + quoted(destination) + ": " + errno_text();
        return 0;
    }
    return 1;
}

// Writes bytes to destination (a new file in the staging directory), flushed to the disk.
static int place_bytes(const std::string &bytes, const std::string &destination, std::string *error) {
    if (!make_parents(destination, error)) return 0;
    FILE *out = fopen(destination.c_str(), "wb");
    bool ok = out && fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (out && (fflush(out) != 0 || fsync(fileno(out)) != 0)) ok = false;
    if (out && fclose(out) != 0) ok = false;
    if (!ok || chmod(destination.c_str(), 0644) != 0) {
        *error = "cannot write " + quoted(destination) + ": " + errno_text();
        return 0;
    }
    return 1;
}

static int remove_entry_of_tree(const char *path, const struct stat *, int type, struct FTW *) {
    return (type == FTW_DP ? rmdir(path) : unlink(path)) == 0 || errno == ENOENT ? 0 : -1;
}

// Removes the directory path and everything below it (links are removed, never followed).
static int remove_tree(const std::string &path) {
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) return errno == ENOENT ? 1 : 0;
    return nftw(path.c_str(), remove_entry_of_tree, 16, FTW_DEPTH | FTW_PHYS) == 0 ? 1 : 0;
}

// Compresses the file source into destination in gzip format.
static int gzip_file(const std::string &source, const std::string &destination, std::string *error) {
    FILE *in = fopen(source.c_str(), "rb");
    if (!in) {
        *error = "cannot read " + quoted(source) + ": " + errno_text();
        return 0;
    }
    FILE *out = fopen(destination.c_str(), "wb");
    if (!out) {
        *error = "cannot write " + quoted(destination) + ": " + errno_text();
        fclose(in);
        return 0;
    }
    z_stream stream;
    memset(&stream, 0, sizeof stream);
    // 15 window bits plus 16: a gzip header and trailer instead of the zlib wrapper.
    bool ok = deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    unsigned char input[16384], output[16384];
    int flush = Z_NO_FLUSH;
    while (ok && flush != Z_FINISH) {
        size_t got = fread(input, 1, sizeof input, in);
        if (ferror(in)) ok = false;
        flush = feof(in) ? Z_FINISH : Z_NO_FLUSH;
        stream.next_in = input;
        stream.avail_in = (uInt)got;
        do {
            stream.next_out = output;
            stream.avail_out = sizeof output;
            if (deflate(&stream, flush) == Z_STREAM_ERROR) ok = false;
            size_t have = sizeof output - stream.avail_out;
            if (ok && fwrite(output, 1, have, out) != have) ok = false;
        } while (ok && stream.avail_out == 0);
    }
    deflateEnd(&stream);
    fclose(in);
    if (fclose(out) != 0) ok = false;
    if (!ok) {
        *error = "cannot compress the manifest into " + quoted(destination);
        unlink(destination.c_str());
    }
    return ok ? 1 : 0;
}

static int read_whole(const std::string &path, std::string *out, std::string *error) {
    FILE *in = fopen(path.c_str(), "rb");
    if (!in) {
        *error = "cannot read " + quoted(path) + ": " + errno_text();
        return 0;
    }
    out->clear();
    char block[65536];
    size_t got;
    while ((got = fread(block, 1, sizeof block, in)) > 0) out->append(block, got);
    bool failed = ferror(in) != 0;
    fclose(in);
    if (failed) *error = "cannot read " + quoted(path);
    return failed ? 0 : 1;
}


// Compresses the text file plain (removed afterwards) into destination.
static int gzip_to(const std::string &plain, const std::string &destination, std::string *error) {
    int ok = gzip_file(plain, destination, error);
    unlink(plain.c_str());
    if (ok && chmod(destination.c_str(), 0644) != 0) {
        *error = "cannot write " + quoted(destination) + ": " + errno_text();
        ok = 0;
    }
    return ok;
}

// Gives the manifest text at path its header: with a key, a signature line, then a serial line, the
// header lines, the certificate, expiry and revocation lines and the original text, the signature
// covering everything after its own line; without one, the header lines and the text.
static int finish_manifest_file(const std::string &path, const manifest_signing *signing, uint64_t serial,
                                const std::string &header, std::string *error) {
    std::string text;
    if (!read_whole(path, &text, error)) return 0;
    std::string body = header + text;
    if (signing) {
        body = "# veldrith-serial: " + std::to_string(serial) + "\n" + header + manifest_signing_lines(*signing) + text;
        content_digest_stream digest;
        char hex[content_digest_hex_length + 1];
        if (!digest.begin()) {
            *error = "cannot digest the manifest";
            return 0;
        }
        digest.update(body.data(), body.size());
        if (!digest.finish(hex)) {
            *error = "cannot digest the manifest";
            return 0;
        }
        Buffer signature;
        if (!manifest_signing_sign(*signing, hex, signature, error)) {
            *error = "cannot sign the manifest: " + *error;
            return 0;
        }
        body = std::string(manifest_signature_line_prefix) + signature.text + "\n" + body;
    }
    FILE *out = fopen(path.c_str(), "wb");
    bool ok = out && fwrite(body.data(), 1, body.size(), out) == body.size();
    if (out && fclose(out) != 0) ok = false;
    if (!ok) {
        *error = "cannot write " + quoted(path);
        return 0;
    }
    return 1;
}

// Writes the manifest into directory with the launcher's manifest code, reads it back to prove that
// the launcher sees the same entries in the same order, adds its header and compresses it.
static int write_manifest(const std::string &directory, const std::vector<std::string> &order,
                          const std::vector<std::string> &hashes, const std::vector<int32_t> &sizes,
                          const manifest_signing *signing, uint64_t serial, const std::string &header,
                          std::string *error) {
    mzu_file_manifest manifest;
    // update_entry puts a new name in front, so the entries go in last to first.
    for (size_t i = order.size(); i-- > 0;) {
        mzu_file_manifest_entry entry;
        entry.name = xirr_string_dup(order[i].c_str());
        entry.hash = xirr_string_dup(hashes[i].c_str());
        entry.size = sizes[i];
        manifest.update_entry(&entry);
    }
    std::string plain = directory + "/manifest_macos_executables.txt";
    std::string final_path = directory + "/" + manifest_name;
    if (!make_parents(plain, error)) return 0;
    if (!manifest.save_file(plain.c_str())) {
        *error = "cannot write " + quoted(plain);
        return 0;
    }
    mzu_file_manifest check;
    int count = check.load_file(plain.c_str());
    size_t i = 0;
    for (mzu_file_manifest_entry *e = check.entry_list; e && i < order.size(); e = e->next, i++)
        if (order[i] != e->name || hashes[i] != e->hash || sizes[i] != e->size) break;
    if (count != (int)order.size() || i != order.size()) {
        unlink(plain.c_str());
        *error = "the manifest written to " + quoted(plain) + " does not read back as written";
        return 0;
    }
    if (!finish_manifest_file(plain, signing, serial, header, error)) {
        unlink(plain.c_str());
        return 0;
    }
    return gzip_to(plain, final_path, error);
}

// The manifest being replaced: its entries (name to hash) and the withdrawals it carries. 1 when
// read (or when there is none: *found 0), 0 with the reason when it exists but cannot be read.
static int read_old_manifest(const std::string &path, std::map<std::string, std::string> *entries,
                             release_control *control, std::vector<std::string> *revocations, bool *found,
                             std::string *error) {
    *found = false;
    struct stat info;
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return 1;
        *error = "cannot read " + quoted(path) + ": " + errno_text();
        return 0;
    }
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file) {
        *error = "cannot read " + quoted(path) + ": " + errno_text();
        return 0;
    }
    std::string text;
    char block[65536];
    int got;
    while ((got = gzread(file, block, sizeof block)) > 0) text.append(block, (size_t)got);
    int status = 0;
    gzerror(file, &status);
    gzclose(file);
    if (got < 0 || (status != Z_OK && status != Z_STREAM_END)) {
        *error = "cannot read the manifest being replaced " + quoted(path) + ": it does not inflate";
        return 0;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (line.empty()) continue;
        if (line[0] == '#') {
            if (line.compare(0, strlen(key_revocation_line_prefix), key_revocation_line_prefix) == 0)
                revocations->push_back(line + "\n");
            if (control->note_line(line.c_str()) < 0) {
                *error = "the manifest being replaced " + quoted(path) + " holds a malformed line: " + line;
                return 0;
            }
            continue;
        }
        mzu_file_manifest_entry *entry = nullptr;
        if (!parse_manifest_entry("file manifest", line.c_str(), &entry)) {
            *error = "the manifest being replaced " + quoted(path) + " holds a malformed line: " + line;
            return 0;
        }
        if (entry) (*entries)[entry->name] = entry->hash;
        delete entry;
    }
    *found = true;
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Encodings: compressed copies and patches

static std::string kib(int64_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KiB"; }

// One zstd frame of target, with base as its reference prefix when given (a patch). Long-distance
// matching and a window that spans base and target let the frame point at far-away parts of the base.
// The target goes in by pieces, so that a terminal shows how far the step is.
static int zstd_encode(const std::string &name, const std::string &target, const std::string *base, int level,
                       std::string *out, std::string *error) {
    ZSTD_CCtx *context = ZSTD_createCCtx();
    if (!context) {
        *error = "cannot create a zstd compressor";
        return 0;
    }
    int window_log = transfer_patch_window_log(base ? (int64_t)base->size() : 0, (int64_t)target.size());
    if (!base && window_log > transfer_max_window_log) window_log = transfer_max_window_log;
    size_t r = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setPledgedSrcSize(context, target.size());
    if (!ZSTD_isError(r) && base) r = ZSTD_CCtx_refPrefix(context, base->data(), base->size());
    const char *step = base ? "patching" : "compressing";
    out->clear();
    const size_t piece = 1 << 20;
    size_t offset = 0;
    std::vector<char> output(ZSTD_CStreamOutSize());
    while (!ZSTD_isError(r)) {
        size_t length = std::min(piece, target.size() - offset);
        bool last = offset + length == target.size();
        ZSTD_inBuffer input = {target.data() + offset, length, 0};
        size_t remaining;
        do {
            ZSTD_outBuffer output_buffer = {output.data(), output.size(), 0};
            remaining = ZSTD_compressStream2(context, &output_buffer, &input, last ? ZSTD_e_end : ZSTD_e_continue);
            if (ZSTD_isError(remaining)) break;
            out->append(output.data(), output_buffer.pos);
        } while (last ? remaining != 0 : input.pos < input.size);
        if (ZSTD_isError(remaining)) r = remaining;
        offset += length;
        show_progress(step, name, offset, target.size());
        if (last) break;
    }
    ZSTD_freeCCtx(context);
    end_progress();
    if (ZSTD_isError(r)) {
        *error = std::string("zstd failed: ") + ZSTD_getErrorName(r);
        return 0;
    }
    return 1;
}

// An earlier release, read whole before anything of OUTPUT_DIR is replaced: its files (the served
// tree below DIR when DIR is a published output directory, its manifest, transfers list and encoded
// files left out) and their digests.
struct previous_release {
    std::string dir, root;
    std::vector<std::string> names;
    std::map<std::string, std::string> hashes;  // name to SHA-256
    std::set<std::string> digests;
};

static int read_previous_release(const std::string &dir, previous_release *release, std::string *error) {
    struct stat info;
    std::string tree = dir + "/" + server_root;
    release->dir = dir;
    release->root = stat(tree.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? tree : dir;
    std::vector<std::string> all;
    if (!collect_files(release->root, "", &all, error)) return 0;
    for (const std::string &name : all) {
        if (!name_problem(name).empty() || name == manifest_name) continue;
        std::string path = release->root + "/" + name;
        char hex[content_digest_hex_length + 1];
        int64_t size = 0;
        if (!content_digest_of_file(path.c_str(), hex, &size)) {
            *error = "cannot read " + quoted(path) + ": " + errno_text();
            return 0;
        }
        release->names.push_back(name);
        release->hashes[name] = hex;
        release->digests.insert(hex);
    }
    return 1;
}

// The base in one earlier release for the file name with SHA-256 hash: the file of the same name
// when its bytes differ; else the newest older file of the same kind (plain or beta) with the same
// bytes; else the newest file of the same kind with other bytes, older than name when the release
// holds name itself unchanged (both releases published from one directory). Empty when there is none.
static std::string base_for(const std::string &name, const std::string &hash, const previous_release &release) {
    auto same = release.hashes.find(name);
    if (same != release.hashes.end() && same->second != hash) return name;
    bool unchanged = same != release.hashes.end();
    std::string best;
    // Old bytes under a new name (a roll back): a player holding the older name rebuilds the file
    // from it at the cost of a few bytes.
    for (const std::string &candidate : release.names)
        if (is_beta(candidate) == is_beta(name) && candidate < name && release.hashes.at(candidate) == hash &&
            candidate > best)
            best = candidate;
    if (!best.empty()) return best;
    for (const std::string &candidate : release.names) {
        if (is_beta(candidate) != is_beta(name) || release.hashes.at(candidate) == hash) continue;
        if (unchanged && !(candidate < name)) continue;
        if (candidate > best) best = candidate;
    }
    return best;
}

struct encoding_options {
    int level = default_zstd_level;
    // Each encoded file is named by the SHA-256 of its own bytes, so that a name never changes its
    // bytes and a CDN may keep it for ever. Always so now; the other naming stays for the tests of
    // trees published by earlier versions.
    bool content_addressed = true;
    // Encode and report, but write nothing.
    bool dry_run = false;
};

// Encodes the client file name (SHA-256 hash) every way it can, keeps what saves enough, writes the
// kept ones below directory (unless a dry run) and adds them to *kept.
static int encode_file(const std::string &source, const std::string &directory, const std::string &name,
                       const std::string &hash, const encoding_options &options,
                       const std::vector<previous_release> &previous, std::vector<transfer_encoding> *kept,
                       std::string *error) {
    std::string plain;
    if (!read_whole(source, &plain, error)) return 0;
    if (plain.empty()) return 1;
    struct candidate {
        std::string base_path, base_name, base_hash;
    };
    std::vector<candidate> tries;
    tries.push_back({"", "", ""});
    std::set<std::string> bases_seen;
    for (const previous_release &release : previous) {
        std::string base_name = base_for(name, hash, release);
        if (base_name.empty()) continue;
        const std::string &base_hash = release.hashes.at(base_name);
        // One base is patched from once.
        if (!bases_seen.insert(base_hash).second) continue;
        tries.push_back({release.root + "/" + base_name, base_name, base_hash});
    }
    for (const candidate &c : tries) {
        std::string base, bytes;
        if (!c.base_name.empty() && !read_whole(c.base_path, &base, error)) return 0;
        if (!zstd_encode(name, plain, c.base_name.empty() ? nullptr : &base, options.level, &bytes, error)) return 0;
        int kind_id = c.base_name.empty() ? transfer_zstd : transfer_zstd_patch;
        // Between two ELF x86-64 builds, the executable patch when it is the smaller.
        std::string exe_bytes, exe_why;
        if (kind_id == transfer_zstd_patch && exe_patch_applies(base, plain)) {
            int made = exe_patch_make(base, plain, options.level, &exe_bytes, &exe_why);
            if (made)
                printf("%-10s %s from %s: %s, zstd-patch %s: %s kept\n", "exe-patch", name.c_str(), c.base_name.c_str(),
                       kib((int64_t)exe_bytes.size()).c_str(), kib((int64_t)bytes.size()).c_str(),
                       exe_bytes.size() < bytes.size() ? "exe-patch" : "zstd-patch");
            else
                printf("%-10s %s from %s: not made (%s)\n", "exe-patch", name.c_str(), c.base_name.c_str(), exe_why.c_str());
            if (made && exe_bytes.size() < bytes.size()) {
                bytes.swap(exe_bytes);
                kind_id = transfer_exe_patch;
            }
        }
        const char *kind = transfer_kind_name(kind_id);
        int percent = (int)((bytes.size() * 100 + plain.size() - 1) / plain.size());
        bool keep = (uint64_t)bytes.size() * 100 <= (uint64_t)plain.size() * (100 - min_saving_percent);
        std::string from = c.base_name.empty() ? "" : " from " + c.base_name;
        printf("%-10s %s%s: %s instead of %s (%d %%)%s\n", kind, name.c_str(), from.c_str(),
               kib((int64_t)bytes.size()).c_str(), kib((int64_t)plain.size()).c_str(), percent,
               keep ? "" : ", not kept");
        if (!keep) continue;
        transfer_encoding e;
        memset(&e, 0, sizeof e);
        memcpy(e.target_hash, hash.c_str(), content_digest_hex_length);
        e.kind = kind_id;
        if (!c.base_name.empty()) memcpy(e.base_hash, c.base_hash.c_str(), content_digest_hex_length);
        e.encoded_size = (int64_t)bytes.size();
        content_digest_stream digest;
        if (!digest.begin()) {
            *error = "cannot digest an encoding of " + quoted(name);
            return 0;
        }
        digest.update(bytes.data(), bytes.size());
        if (!digest.finish(e.encoded_hash)) {
            *error = "cannot digest an encoding of " + quoted(name);
            return 0;
        }
        std::string path = transfer_encoded_path(e.target_hash, e.base_hash, e.encoded_hash, options.content_addressed);
        snprintf(e.path, sizeof e.path, "%s", path.c_str());
        if (!options.dry_run && !place_bytes(bytes, directory + "/" + path, error)) return 0;
        kept->push_back(e);
    }
    return 1;
}

// The transfers list text for the kept encodings.
static int transfers_text(const std::vector<transfer_encoding> &kept, std::string *lines, std::string *error) {
    *lines = "# target-sha256 encoding base-sha256 encoded-size encoded-sha256 path\n";
    for (const transfer_encoding &e : kept) {
        char line[1400];
        if (transfers_list_format_line(e, line, sizeof line) < 0) {
            *error = std::string("the transfers list line for ") + e.path + " is too long";
            return 0;
        }
        lines->append(line);
    }
    return 1;
}

// What a launcher that has release installed downloads for the published file (hash, size): the way
// its updater takes (a patch from a file it has, else the compressed copy, else the plain file).
static std::string way_for(const previous_release &release, const std::string &hash, int64_t size,
                           const std::vector<transfer_encoding> &kept) {
    if (release.digests.count(hash)) return "nothing (already installed)";
    if (size > xirr_file_updater::default_transfers_plain_max_size) {
        for (const transfer_encoding &e : kept)
            if (hash == e.target_hash && transfer_kind_is_patch(e.kind) && release.digests.count(e.base_hash)) {
                std::string base;
                for (const auto &named : release.hashes)
                    if (named.second == e.base_hash) base = named.first;
                return "patch from " + base + ", " + std::to_string(e.encoded_size) + " bytes instead of " +
                       std::to_string(size);
            }
        for (const transfer_encoding &e : kept)
            if (hash == e.target_hash && e.kind == transfer_zstd)
                return "compressed, " + std::to_string(e.encoded_size) + " bytes instead of " + std::to_string(size);
    }
    return "plain, " + std::to_string(size) + " bytes";
}

// keygen FILE: a new key pair; the private half into FILE, the public half printed.
static int keygen(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "veldrith-publish: keygen needs exactly one PRIVATE_KEY_FILE\n%s", usage_text);
        return 2;
    }
    Buffer public_key, error;
    if (!manifest_key_generate(argv[2], public_key, error)) return fail(error.text);
    printf("%s\n", public_key.text);
    return 0;
}

struct rollout_request {
    std::string name;
    int percent;
};

// Prints the warning when name, put first, is not the name of its kind that sorts last: launchers
// boot the installed name that sorts last, so players who have the later one keep booting it.
static void warn_unless_last(const char *option, const std::string &name, const std::vector<std::string> &names) {
    std::string last;
    for (const std::string &other : names)
        if (is_beta(other) == is_beta(name) && other > last) last = other;
    if (!name.empty() && last != name)
        fprintf(stderr,
                "veldrith-publish: warning: %s names %s, but %s sorts after it; a launcher that has %s installed "
                "boots %s, not %s (publish the bytes under a new name that sorts last instead)\n",
                option, quoted(name).c_str(), quoted(last).c_str(), quoted(last).c_str(), quoted(last).c_str(),
                quoted(name).c_str());
}

// Everything a run needs, gathered and checked before any output is written.
struct publish_run {
    std::string client_dir, output_dir, sign_key;
    uint64_t serial = 0;
    std::string certificate;
    std::vector<std::string> revocations;
    int64_t lifetime = default_manifest_lifetime;
    bool lifetime_given = false;
    manifest_signing signing;  // read once, before any work
    bool link_it = false, encodings = true, dry_run = false;
    int max_bases = default_max_bases;
    std::vector<std::string> previous_dirs;
    std::vector<rollout_request> rollouts;
    std::vector<std::string> withdraw;
    encoding_options encoding;
    std::string first_plain, first_beta;
    std::set<std::string> replace;  // --replace: names whose published bytes may change

    std::vector<std::string> order, hashes;
    std::vector<int32_t> sizes;
    std::vector<previous_release> previous;
    release_control withdrawn;  // the old manifest's withdrawals and the new ones
    std::map<std::string, std::string> old_entries;  // the manifest being replaced: name to SHA-256
    std::set<std::string> replaced;  // names of --replace whose published bytes this run changes
    std::string header;         // the manifest's control lines
};

// The key first: a bad key must not cost a run's compression work.
static int check_sign_key(publish_run &run, std::string *error) {
    if (run.sign_key.empty()) return 1;
    return load_manifest_signing(run.sign_key, run.certificate, run.revocations, run.lifetime,
                                 (int64_t)wall_clock_seconds(), &run.signing, error);
}

// An OUTPUT_DIR that exists must be a directory; it is left out when the client files are listed.
static int check_output_dir(const publish_run &run, std::string *error) {
    struct stat output_info;
    if (stat(run.output_dir.c_str(), &output_info) != 0) return 1;
    if (!S_ISDIR(output_info.st_mode)) {
        *error = quoted(run.output_dir) + " is not a directory";
        return 0;
    }
    skipped_device = output_info.st_dev;
    skipped_inode = output_info.st_ino;
    skip_set = true;
    return 1;
}

// The names below CLIENT_DIR, each one a name a launcher can install.
static int list_client_files(const publish_run &run, std::vector<std::string> *names, std::string *error) {
    if (!collect_files(run.client_dir, "", names, error)) return 0;
    if (names->empty()) {
        *error = "no files to publish in " + quoted(run.client_dir);
        return 0;
    }
    for (const std::string &name : *names) {
        std::string problem = name_problem(name);
        if (!problem.empty()) {
            *error = "cannot publish " + quoted(name) + ": " + problem;
            return 0;
        }
    }
    return 1;
}

// The digests withdrawn so far, for lookups.
static std::set<std::string> withdrawn_digests(const publish_run &run) {
    std::set<std::string> digests;
    for (const release_withdrawal &w : run.withdrawn.withdrawals) digests.insert(w.hash);
    return digests;
}

// Withdrawals and revocations: those of the manifest being replaced stay; new withdrawals take the
// digest it gives.
static int note_withdrawals(publish_run &run, std::string *error) {
    std::map<std::string, std::string> &old_entries = run.old_entries;
    bool old_found = false;
    std::string old_path = run.output_dir + "/" + server_root + "/" + manifest_name;
    std::vector<std::string> revocations;
    if (!read_old_manifest(old_path, &old_entries, &run.withdrawn, &revocations, &old_found, error)) return 0;
    // A published revocation stays in every later signed manifest, as a withdrawal does.
    if (!run.sign_key.empty() && !carry_revocations(revocations, &run.signing, error)) return 0;
    run.withdrawn.rollouts.clear();
    for (const std::string &name : run.withdraw) {
        auto entry = old_entries.find(name);
        if (entry == old_entries.end()) {
            *error = "--withdraw names " + quoted(name) + ", which is not an entry of the manifest being replaced" +
                     (old_found ? " " + quoted(old_path) : " (there is none in " + quoted(run.output_dir) + ")");
            return 0;
        }
        bool known = withdrawn_digests(run).count(entry->second) > 0;
        if (!known && run.withdrawn.note_line(release_withdrawn_line(entry->second.c_str(), name).c_str()) != 1) {
            *error = "the manifest being replaced gives " + quoted(name) + " a malformed digest";
            return 0;
        }
    }
    return 1;
}

// Digests of the client files; withdrawn builds are left out.
static int digest_client_files(const publish_run &run, const std::vector<std::string> &names,
                               std::vector<std::string> *published,
                               std::map<std::string, std::pair<std::string, int32_t>> *digests, std::string *error) {
    std::set<std::string> withdrawn_hashes = withdrawn_digests(run);
    for (const std::string &name : names) {
        std::string path = run.client_dir + "/" + name;
        char hex[content_digest_hex_length + 1];
        int64_t size = 0;
        show_progress("reading", name, 0, 1);
        if (!content_digest_of_file(path.c_str(), hex, &size)) {
            end_progress();
            *error = "cannot read " + quoted(path) + ": " + errno_text();
            return 0;
        }
        end_progress();
        if (size > INT32_MAX) {
            *error = "cannot publish " + quoted(name) + ": larger than 2147483647 bytes";
            return 0;
        }
        bool withdrawn = std::find(run.withdraw.begin(), run.withdraw.end(), name) != run.withdraw.end();
        withdrawn = withdrawn || withdrawn_hashes.count(hex) > 0;
        if (withdrawn) {
            printf("Not published, withdrawn: %s\n", name.c_str());
            continue;
        }
        published->push_back(name);
        (*digests)[name] = {hex, (int32_t)size};
    }
    if (published->empty()) {
        *error = "no files to publish in " + quoted(run.client_dir) + " but withdrawn ones";
        return 0;
    }
    return 1;
}

// The manifest's entries, the newest first, with their digests and sizes.
static int order_release(publish_run &run, const std::vector<std::string> &names, std::string *error) {
    std::vector<std::string> published;
    std::map<std::string, std::pair<std::string, int32_t>> digests;
    if (!digest_client_files(run, names, &published, &digests, error)) return 0;
    if (!order_entries(published, run.first_plain, run.first_beta, &run.order, error)) return 0;
    warn_unless_last("--first", run.first_plain, published);
    warn_unless_last("--first-beta", run.first_beta, published);
    for (const std::string &name : run.order) {
        run.hashes.push_back(digests[name].first);
        run.sizes.push_back(digests[name].second);
    }
    return 1;
}

// The manifest's control lines. Rollouts: only the newest release of a kind can be staged; an older
// one of its kind is what the other players keep taking.
static int write_control_lines(publish_run &run, std::string *error) {
    for (const rollout_request &r : run.rollouts) {
        std::string newest;
        for (const std::string &name : run.order)
            if (is_beta(name) == is_beta(r.name)) {
                newest = name;
                break;
            }
        if (newest != r.name) {
            *error = "--rollout names " + quoted(r.name) + ", which is not the newest " +
                     (is_beta(r.name) ? "beta" : "plain") + " release" +
                     (newest.empty() ? std::string() : " (that is " + quoted(newest) + ")");
            return 0;
        }
        bool older = false;
        for (const std::string &name : run.order) older = older || (name != r.name && is_beta(name) == is_beta(r.name));
        if (!older)
            fprintf(stderr,
                    "veldrith-publish: warning: no older %s release is published beside %s; players outside the "
                    "rollout are offered none\n",
                    is_beta(r.name) ? "beta" : "plain", quoted(r.name).c_str());
        run.header += release_rollout_line(r.percent, r.name);
    }
    for (const release_withdrawal &w : run.withdrawn.withdrawals) run.header += release_withdrawn_line(w.hash, w.name);
    return 1;
}

// The releases OUTPUT_DIR serves already are patch bases too (after those --previous names), so that
// republishing the tree (a halt, a withdrawal, a roll back) keeps the patches its players need.
static void add_output_tree_as_previous(publish_run &run) {
    struct stat info;
    if (stat((run.output_dir + "/" + server_root + "/" + manifest_name).c_str(), &info) != 0) return;
    char *own = realpath(run.output_dir.c_str(), nullptr);
    bool listed = false;
    for (const std::string &dir : run.previous_dirs) {
        char *other = realpath(dir.c_str(), nullptr);
        listed = listed || (own && other && strcmp(own, other) == 0);
        free(other);
    }
    free(own);
    if (!listed) run.previous_dirs.push_back(run.output_dir);
}

// The earlier releases, read before anything in OUTPUT_DIR is replaced.
static int read_earlier_releases(publish_run &run, std::string *error) {
    add_output_tree_as_previous(run);
    if (run.encodings) {
        if ((int)run.previous_dirs.size() > run.max_bases) {
            printf("Patching from the first %d of %d earlier releases.\n", run.max_bases,
                   (int)run.previous_dirs.size());
            run.previous_dirs.resize((size_t)run.max_bases);
        }
        for (const std::string &dir : run.previous_dirs) {
            previous_release release;
            if (!read_previous_release(dir, &release, error)) return 0;
            run.previous.push_back(release);
        }
    } else {
        for (const std::string &dir : run.previous_dirs) {
            previous_release release;
            if (run.dry_run && !read_previous_release(dir, &release, error)) return 0;
            run.previous.push_back(release);
        }
    }
    return 1;
}

// One share per release: two --rollout options for one name leave the operator's intent unclear.
static int check_rollouts_once(const publish_run &run, std::string *error) {
    std::set<std::string> named;
    for (const rollout_request &r : run.rollouts)
        if (!named.insert(r.name).second) {
            *error = "--rollout names " + quoted(r.name) + " twice; give one share per release";
            return 0;
        }
    return 1;
}

// A published name keeps its bytes unless the operator gave --replace (published_names.h).
static int check_names_keep_bytes(publish_run &run, std::string *error) {
    published_names_check check;
    check.old_entries = run.old_entries;
    check.served_dir = run.output_dir + "/" + server_root;
    check.names = run.order;
    check.hashes = run.hashes;
    check.replace = run.replace;
    if (!check_published_names(check, &run.replaced, error)) return 0;
    for (const std::string &name : run.replaced)
        fprintf(stderr,
                "veldrith-publish: warning: replacing the published bytes of %s; purge it from any cache or CDN in "
                "front of the server, and launchers that have the old bytes keep them while their size is right\n",
                quoted(name).c_str());
    return 1;
}

// Reads and checks the inputs one kind at a time; nothing in OUTPUT_DIR is written yet.
static int check_inputs(publish_run &run, std::string *error) {
    std::vector<std::string> names;
    return check_rollouts_once(run, error) && check_sign_key(run, error) && check_output_dir(run, error) &&
           list_client_files(run, &names, error) && note_withdrawals(run, error) && order_release(run, names, error) &&
           check_names_keep_bytes(run, error) && write_control_lines(run, error) && read_earlier_releases(run, error);
}

// The manifest that stands while --replace changes published bytes: this release without the replaced
// names (and without a rollout of one of them), so that it never names bytes a file does not hold.
static int write_interim_manifest(const publish_run &run, const std::string &stage, std::string *error) {
    std::vector<std::string> order, hashes;
    std::vector<int32_t> sizes;
    for (size_t i = 0; i < run.order.size(); i++)
        if (!run.replaced.count(run.order[i])) {
            order.push_back(run.order[i]);
            hashes.push_back(run.hashes[i]);
            sizes.push_back(run.sizes[i]);
        }
    std::string header;
    for (const rollout_request &r : run.rollouts)
        if (!run.replaced.count(r.name)) header += release_rollout_line(r.percent, r.name);
    for (const release_withdrawal &w : run.withdrawn.withdrawals) header += release_withdrawn_line(w.hash, w.name);
    return write_manifest(stage + "/interim", order, hashes, sizes, run.sign_key.empty() ? nullptr : &run.signing,
                          run.serial, header, error);
}

// Builds the whole release below stage (nothing when a dry run) and reports what it holds.
static int build_release(publish_run &run, const std::string &stage, std::vector<transfer_encoding> *kept,
                         std::string *error) {
    std::string tree = stage + "/" + server_root;
    for (size_t i = 0; i < run.order.size(); i++) {
        const std::string &name = run.order[i];
        printf("%s %10d %s\n", run.hashes[i].c_str(), (int)run.sizes[i], name.c_str());
        if (run.dry_run) continue;
        std::string destination = tree + "/" + name;
        if (!place_file(run.client_dir + "/" + name, destination, run.link_it, error)) return 0;
        // The copy is what is served: it must still be the file that was digested.
        char hex[content_digest_hex_length + 1];
        int64_t size = 0;
        if (!content_digest_of_file(destination.c_str(), hex, &size)) {
            *error = "cannot read " + quoted(destination) + ": " + errno_text();
            return 0;
        }
        if (run.hashes[i] != hex || size != run.sizes[i]) {
            *error = quoted(run.client_dir + "/" + name) + " changed while it was published";
            return 0;
        }
    }
    if (run.encodings) {
        for (size_t i = 0; i < run.order.size(); i++)
            if (!encode_file(run.client_dir + "/" + run.order[i], tree, run.order[i], run.hashes[i], run.encoding,
                             run.previous, kept, error))
                return 0;
        std::string lines;
        if (!transfers_text(*kept, &lines, error)) return 0;
        if (!run.dry_run) {
            std::string plain = tree + "/transfers_macos_executables.txt";
            if (!place_bytes(lines, plain, error) || !gzip_to(plain, tree + "/" + transfers_list_name, error))
                return 0;
        }
    }
    if (!run.dry_run &&
        !write_manifest(tree, run.order, run.hashes, run.sizes, run.sign_key.empty() ? nullptr : &run.signing,
                        run.serial, run.header, error))
        return 0;
    if (!run.dry_run && !run.replaced.empty() && !write_interim_manifest(run, stage, error)) return 0;
    return 1;
}

// 1 when the files at a and b hold the same bytes.
static bool same_bytes(const std::string &a, const std::string &b) {
    char hex_a[content_digest_hex_length + 1], hex_b[content_digest_hex_length + 1];
    int64_t size_a = 0, size_b = 0;
    return content_digest_of_file(a.c_str(), hex_a, &size_a) && content_digest_of_file(b.c_str(), hex_b, &size_b) &&
           size_a == size_b && strcmp(hex_a, hex_b) == 0;
}

// Moves the built release from stage into OUTPUT_DIR: the files first, then the encodings and the
// transfers list, the manifest last. A file whose bytes are already in place stays as it is.
//
// A file of --replace changes its bytes under a name the served manifest lists, so it goes in after
// everything else, between two manifests: first the interim one, which does not list it, then its new
// bytes, then the manifest that names them. Every rename is atomic, so whenever the run stops, the
// served manifest names only files that hold its bytes: the old manifest with the old bytes, the
// interim one (the replaced name absent, whichever bytes it holds), or the new one with the new bytes.
static int move_release(const publish_run &run, const std::string &stage,
                        const std::vector<transfer_encoding> &kept, std::string *error) {
    std::string from = stage + "/" + server_root, to = run.output_dir + "/" + server_root;
    std::vector<std::string> paths = run.order;
    for (const transfer_encoding &e : kept) paths.push_back(e.path);
    // Encodings named by their bytes can share a name (the same bytes made twice): moved once.
    std::set<std::string> moved;
    for (const std::string &path : paths) {
        if (run.replaced.count(path) || !moved.insert(path).second) continue;
        if (!run.link_it && same_bytes(from + "/" + path, to + "/" + path)) continue;
        if (!move_into_place(from + "/" + path, to + "/" + path, error)) return 0;
    }
    if (run.encodings) {
        if (!move_into_place(from + "/" + transfers_list_name, to + "/" + transfers_list_name, error)) return 0;
    } else if (unlink((to + "/" + transfers_list_name).c_str()) != 0 && errno != ENOENT) {
        *error = "cannot remove the old transfers list: " + errno_text();
        return 0;
    }
    if (!run.replaced.empty()) {
        if (!move_into_place(stage + "/interim/" + manifest_name, to + "/" + manifest_name, error)) return 0;
        for (const std::string &name : run.replaced)
            if (!move_into_place(from + "/" + name, to + "/" + name, error)) return 0;
    }
    return move_into_place(from + "/" + manifest_name, to + "/" + manifest_name, error);
}

static void print_dry_run(const publish_run &run, const std::vector<transfer_encoding> &kept) {
    printf("Dry run: nothing was written to %s.\n", run.output_dir.c_str());
    printf("The manifest would list %d entries, the newest first.\n", (int)run.order.size());
    for (const rollout_request &r : run.rollouts) printf("Rollout: %s to %d %% of players.\n", r.name.c_str(), r.percent);
    for (const release_withdrawal &w : run.withdrawn.withdrawals) printf("Withdrawn: %s (%s)\n", w.name.c_str(), w.hash);
    for (const previous_release &release : run.previous) {
        printf("A launcher with %s installed would download:\n", release.dir.c_str());
        for (size_t i = 0; i < run.order.size(); i++)
            printf("  %s: %s\n", run.order[i].c_str(), way_for(release, run.hashes[i], run.sizes[i], kept).c_str());
    }
}

// Parses NAME=PERCENT.
static int parse_rollout(const std::string &value, rollout_request *out) {
    size_t equals = value.rfind('=');
    if (equals == std::string::npos || equals == 0 || equals + 1 >= value.size() || value.size() - equals > 4)
        return 0;
    int percent = 0;
    for (size_t i = equals + 1; i < value.size(); i++) {
        if (value[i] < '0' || value[i] > '9') return 0;
        percent = percent * 10 + (value[i] - '0');
    }
    if (percent > 100) return 0;
    out->name = value.substr(0, equals);
    out->percent = percent;
    return 1;
}

// The value after option arg at argv[*i]; what says what the option needs when there is none.
static int take_value(int argc, char **argv, int *i, const std::string &arg, const char *what, std::string *value) {
    if (*i + 1 >= argc) {
        fprintf(stderr, "veldrith-publish: %s needs %s\n%s", arg.c_str(), what, usage_text);
        return 0;
    }
    *value = argv[++*i];
    return 1;
}

// --previous, --max-bases, --zstd-level, --rollout and --withdraw with their value.
static int apply_release_option(const std::string &arg, std::string value, publish_run *run) {
    char *end = nullptr;
    long number = strtol(value.c_str(), &end, 10);
    bool numeric = !value.empty() && end && *end == 0;
    rollout_request rollout;
    if (arg == "--previous") {
        while (value.size() > 1 && value.back() == '/') value.pop_back();
        run->previous_dirs.push_back(value);
    } else if (arg == "--max-bases" && numeric && number >= 0 && number <= 16) {
        run->max_bases = (int)number;
    } else if (arg == "--zstd-level" && numeric && number >= 1 && number <= ZSTD_maxCLevel()) {
        run->encoding.level = (int)number;
    } else if (arg == "--rollout" && parse_rollout(value, &rollout)) {
        run->rollouts.push_back(rollout);
    } else if (arg == "--withdraw" && !value.empty()) {
        run->withdraw.push_back(value);
    } else {
        fprintf(stderr, "veldrith-publish: %s does not take '%s'\n", arg.c_str(), value.c_str());
        return 0;
    }
    return 1;
}

// --sign-key and --serial with their value.
static int apply_signing_option(const std::string &arg, const std::string &value, publish_run *run,
                                bool *serial_given) {
    if (arg == "--sign-key") {
        run->sign_key = value;
    } else if (arg == "--certificate") {
        run->certificate = value;
    } else if (arg == "--revocation") {
        run->revocations.push_back(value);
    } else if (arg == "--expires-in") {
        if (!parse_duration(value, &run->lifetime)) {
            fprintf(stderr, "veldrith-publish: --expires-in needs a duration such as 90s, 12h or 30d, not '%s'\n",
                    value.c_str());
            return 0;
        }
        run->lifetime_given = true;
    } else if (!manifest_parse_serial(value.c_str(), &run->serial)) {
        fprintf(stderr, "veldrith-publish: --serial needs a decimal number, not '%s'\n", value.c_str());
        return 0;
    } else {
        *serial_given = true;
    }
    return 1;
}

// Options that only make sense together, and the two directories.
static int check_command_line(const publish_run &run, bool serial_given, const std::vector<std::string> &positional) {
    if (run.sign_key.empty() && (!run.certificate.empty() || !run.revocations.empty() || run.lifetime_given)) {
        fprintf(stderr, "veldrith-publish: --certificate, --revocation and --expires-in need --sign-key\n%s",
                usage_text);
        return 0;
    }
    if (serial_given && run.sign_key.empty()) {
        fprintf(stderr, "veldrith-publish: --serial needs --sign-key\n%s", usage_text);
        return 0;
    }
    if (!run.withdraw.empty() && run.sign_key.empty()) {
        fprintf(stderr,
                "veldrith-publish: --withdraw needs --sign-key: launchers act only on a signed withdrawal\n%s",
                usage_text);
        return 0;
    }
    if (positional.size() != 2) {
        fprintf(stderr, "veldrith-publish: expected CLIENT_DIR and OUTPUT_DIR\n%s", usage_text);
        return 0;
    }
    return 1;
}

// Fills run from the command line: -1 when the run goes on, otherwise the exit code.
static int parse_command_line(int argc, char **argv, publish_run *run) {
    bool serial_given = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i], value;
        if (arg == "-h" || arg == "--help") {
            fputs(usage_text, stdout);
            return 0;
        } else if (arg == "--link") {
            run->link_it = true;
        } else if (arg == "--dry-run") {
            run->dry_run = true;
        } else if (arg == "--first" || arg == "--first-beta") {
            if (!take_value(argc, argv, &i, arg, "a file name", &value)) return 2;
            (arg == "--first" ? run->first_plain : run->first_beta) = value;
        } else if (arg == "--no-encodings") {
            run->encodings = false;
        } else if (arg == "--content-addressed") {
            run->encoding.content_addressed = true;  // the default; kept for scripts that give it
        } else if (arg == "--replace") {
            if (!take_value(argc, argv, &i, arg, "a file name", &value)) return 2;
            run->replace.insert(value);
        } else if (arg == "--previous" || arg == "--max-bases" || arg == "--zstd-level" || arg == "--rollout" ||
                   arg == "--withdraw") {
            if (!take_value(argc, argv, &i, arg, "a value", &value) || !apply_release_option(arg, value, run))
                return 2;
        } else if (arg == "--sign-key" || arg == "--serial" || arg == "--certificate" || arg == "--revocation" ||
                   arg == "--expires-in") {
            if (!take_value(argc, argv, &i, arg, "a value", &value) ||
                !apply_signing_option(arg, value, run, &serial_given))
                return 2;
        } else if (arg.size() > 1 && arg[0] == '-') {
            fprintf(stderr, "veldrith-publish: unknown option '%s'\n%s", arg.c_str(), usage_text);
            return 2;
        } else {
            positional.push_back(arg);
        }
    }
    if (!check_command_line(*run, serial_given, positional)) return 2;
    run->client_dir = positional[0];
    run->output_dir = positional[1];
    while (run->client_dir.size() > 1 && run->client_dir.back() == '/') run->client_dir.pop_back();
    while (run->output_dir.size() > 1 && run->output_dir.back() == '/') run->output_dir.pop_back();
    run->encoding.dry_run = run->dry_run;
    return -1;
}

// Builds the release in a staging directory inside OUTPUT_DIR and moves it into place. OUTPUT_DIR
// is created only now, and removed again if this run created it and fails.
static int publish_release(publish_run &run, std::vector<transfer_encoding> *kept, std::string *error) {
    struct stat info;
    bool created = stat(run.output_dir.c_str(), &info) != 0;
    if (!make_parents(run.output_dir + "/", error)) return 0;
    std::string stage = run.output_dir + "/" + staging_name;
    // What a run killed before it finished left behind.
    if (!remove_tree(stage)) {
        *error = "cannot remove the staging directory " + quoted(stage) + ": " + errno_text();
        return 0;
    }
    int built = build_release(run, stage, kept, error) && move_release(run, stage, *kept, error);
    remove_tree(stage);
    if (!built && created) rmdir(run.output_dir.c_str());
    return built;
}

// What a finished run wrote, for the operator.
static void print_summary(const publish_run &run) {
    std::string directory = run.output_dir + "/" + server_root;
    std::string plain_first, beta_first;
    for (const std::string &name : run.order) {
        if (is_beta(name) && beta_first.empty()) beta_first = name;
        if (!is_beta(name) && plain_first.empty()) plain_first = name;
    }
    printf("Wrote %s/%s with %d entries (%s files into %s).\n", directory.c_str(), manifest_name,
           (int)run.order.size(), run.link_it ? "hard-linked" : "copied", directory.c_str());
    printf("Newest plain release: %s\n", plain_first.empty() ? "(none)" : plain_first.c_str());
    printf("Newest beta release:  %s\n", beta_first.empty() ? "(none)" : beta_first.c_str());
    for (const rollout_request &r : run.rollouts) printf("Rollout: %s to %d %% of players.\n", r.name.c_str(), r.percent);
    if (!run.sign_key.empty())
        printf("Signed with serial %llu, expires %s.\n", (unsigned long long)run.serial,
               utc_time_text(run.signing.expires).c_str());
}

static int publish_command(int argc, char **argv) {
    publish_run run;
    run.serial = (uint64_t)wall_clock_seconds();
    int exit_code = parse_command_line(argc, argv, &run);
    if (exit_code >= 0) return exit_code;
    // The manifest code reports its own failures as notices; they go to standard error here.
    xirr_client_set_debug_logfile_name("/dev/stderr");

    std::string error;
    if (!check_inputs(run, &error)) return fail(error);
    std::vector<transfer_encoding> kept;
    if (run.dry_run) {
        if (!build_release(run, "", &kept, &error)) return fail(error);
        print_dry_run(run, kept);
        return 0;
    }
    if (!publish_release(run, &kept, &error)) return fail(error);
    print_summary(run);
    return 0;
}

// The publish steps with the arguments given (program name first), for the health check's halt.
static int publish_arguments(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    return publish_command((int)args.size(), argv.data());
}

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "keygen") == 0) return keygen(argc, argv);
    if (argc > 1 && strcmp(argv[1], "certify") == 0) return certify_command(argc, argv);
    if (argc > 1 && strcmp(argv[1], "revoke") == 0) return revoke_command(argc, argv);
    if (argc > 1 && strcmp(argv[1], "check-expiry") == 0) return check_expiry_command(argc, argv);
    if (argc > 1 && strcmp(argv[1], "health") == 0) return health_command(argc, argv, publish_arguments);
    return publish_command(argc, argv);
}

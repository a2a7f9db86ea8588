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
// The files go in first, then the encodings and the transfers list, and the manifest last, each through a temporary name and a rename, so that
// a server already serving the tree never offers a manifest naming a file that is not complete.
#include "base/buffer.h"
#include "base/notify.h"
#include "platform/files.h"
#include "update/content_digest.h"
#include "update/file_manifest.h"
#include "update/manifest_name.h"
#include "update/manifest_signature.h"
#include "update/transfer_decode.h"
#include "update/transfers_list.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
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

static const char usage_text[] =
    "Usage: veldrith-publish [options] CLIENT_DIR OUTPUT_DIR\n"
    "       veldrith-publish keygen PRIVATE_KEY_FILE\n"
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
    "The other entries follow in descending byte order of their names.\n"
    "\n"
    "Smaller updates (launchers that know them fetch these instead of the plain file; every byte they\n"
    "decode to is checked against the manifest, and older launchers ignore them):\n"
    "  OUTPUT_DIR/downloads/qorvex_v3/transfers_macos_executables.txt.gz  the list of encodings\n"
    "  OUTPUT_DIR/downloads/qorvex_v3/launcher.transfers/                  the encoded files\n"
    "  --previous DIR      an earlier release (its client directory, or the OUTPUT_DIR it was published\n"
    "                      to); each file gets a zstd patch from the file of the same name in DIR, or\n"
    "                      else from DIR's newest file of the same kind (plain or beta). Repeatable,\n"
    "                      newest first; only the first --max-bases (default 3) are used\n"
    "  --max-bases N       patch from at most N earlier releases\n"
    "  --zstd-level N      zstd compression level, 1 to 22 (default 19)\n"
    "  --no-encodings      write neither compressed copies nor patches (and remove an old list)\n"
    "  --content-addressed name each encoded file by the SHA-256 of its own bytes\n"
    "                      (launcher.transfers/SHA256.zst): a name never changes its bytes, so a CDN\n"
    "                      may keep it for ever (veldrith-update-server then says \"immutable\")\n"
    "A compressed copy or patch is kept only when it saves at least 10 % of the file's bytes.\n"
    "\n"
    "Signing (launchers built or run with a trusted key accept only manifests signed with it):\n"
    "  keygen FILE         create a new signing key in FILE (mode 0600, never overwritten) and print\n"
    "                      the public key to give the launcher (VELDRITH_MANIFEST_PUBKEY)\n"
    "  --sign-key FILE     sign the manifest with the private key in FILE\n"
    "  --serial N          the manifest's serial (default: the current time in seconds); launchers\n"
    "                      refuse a signed manifest older than the newest one they accepted\n"
    "\n"
    "Other options:\n"
    "  --link              hard-link the files into OUTPUT_DIR instead of copying them (same file\n"
    "                      system only; the web server must be able to read the originals)\n"
    "  -h, --help          show this text\n"
    "\n"
    "Exit status: 0 when the tree was written, 1 when an input could not be read or an output could\n"
    "not be written (nothing is published then), 2 for a usage error.\n";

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

// Copies (or hard-links) source to destination through a temporary name beside it.
static int place_file(const std::string &source, const std::string &destination, bool link_it, std::string *error) {
    Buffer mkdir_error;
    if (!xirr_recursive_mkdir(destination.c_str(), 0755, &mkdir_error)) {
        *error = "cannot create directory " + quoted(mkdir_error.text) + ": " + errno_text();
        return 0;
    }
    std::string temporary = destination + ".publish-tmp";
    unlink(temporary.c_str());
    if (link_it) {
        if (link(source.c_str(), temporary.c_str()) != 0) {
            *error = "cannot hard-link " + quoted(source) + " to " + quoted(temporary) + ": " + errno_text();
            return 0;
        }
    } else {
        FILE *in = fopen(source.c_str(), "rb");
        if (!in) {
            *error = "cannot read " + quoted(source) + ": " + errno_text();
            return 0;
        }
        FILE *out = fopen(temporary.c_str(), "wb");
        if (!out) {
            *error = "cannot write " + quoted(temporary) + ": " + errno_text();
            fclose(in);
            return 0;
        }
        char block[65536];
        bool ok = true;
        size_t got;
        while (ok && (got = fread(block, 1, sizeof block, in)) > 0) ok = fwrite(block, 1, got, out) == got;
        bool read_failed = ferror(in) != 0;
        fclose(in);
        if (fclose(out) != 0) ok = false;
        if (read_failed) {
            *error = "cannot read " + quoted(source);
            unlink(temporary.c_str());
            return 0;
        }
        if (!ok || chmod(temporary.c_str(), 0644) != 0) {
            *error = "cannot write " + quoted(temporary) + ": " + errno_text();
            unlink(temporary.c_str());
            return 0;
        }
    }
    if (rename(temporary.c_str(), destination.c_str()) != 0) {
        *error = "cannot move " + quoted(temporary) + " to " + quoted(destination) + ": " + errno_text();
        unlink(temporary.c_str());
        return 0;
    }
    return 1;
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

// Compresses the text file plain (removed afterwards) into final_path, through a temporary name.
static int gzip_into_place(const std::string &plain, const std::string &final_path, std::string *error) {
    std::string compressed = final_path + ".publish-tmp";
    int ok = gzip_file(plain, compressed, error);
    unlink(plain.c_str());
    if (ok && (chmod(compressed.c_str(), 0644) != 0 || rename(compressed.c_str(), final_path.c_str()) != 0)) {
        *error = "cannot move " + quoted(compressed) + " to " + quoted(final_path) + ": " + errno_text();
        unlink(compressed.c_str());
        ok = 0;
    }
    return ok;
}

// Replaces the manifest text at path with its signed form: a signature line, then a serial line and
// the original text, the signature covering everything after its own line.
static int sign_manifest_file(const std::string &path, const std::string &key_file, uint64_t serial,
                              std::string *error) {
    std::string body = "# veldrith-serial: " + std::to_string(serial) + "\n";
    FILE *in = fopen(path.c_str(), "rb");
    if (!in) {
        *error = "cannot read " + quoted(path) + ": " + errno_text();
        return 0;
    }
    char block[65536];
    size_t got;
    while ((got = fread(block, 1, sizeof block, in)) > 0) body.append(block, got);
    bool read_failed = ferror(in) != 0;
    fclose(in);
    if (read_failed) {
        *error = "cannot read " + quoted(path);
        return 0;
    }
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
    Buffer signature, sign_error;
    if (!manifest_sign_digest(key_file.c_str(), hex, signature, sign_error)) {
        *error = std::string("cannot sign the manifest: ") + sign_error.text;
        return 0;
    }
    std::string text = std::string(manifest_signature_line_prefix) + signature.text + "\n" + body;
    FILE *out = fopen(path.c_str(), "wb");
    bool ok = out && fwrite(text.data(), 1, text.size(), out) == text.size();
    if (out && fclose(out) != 0) ok = false;
    if (!ok) {
        *error = "cannot write " + quoted(path);
        return 0;
    }
    return 1;
}

// Writes the manifest with the launcher's manifest code, reads it back to prove that the launcher
// sees the same entries in the same order, and installs the compressed form.
static int write_manifest(const std::string &directory, const std::vector<std::string> &order,
                          const std::vector<std::string> &hashes, const std::vector<int32_t> &sizes,
                          const std::string &sign_key, uint64_t serial, std::string *error) {
    mzu_file_manifest manifest;
    // update_entry puts a new name in front, so the entries go in last to first.
    for (size_t i = order.size(); i-- > 0;) {
        mzu_file_manifest_entry entry;
        entry.name = xirr_string_dup(order[i].c_str());
        entry.hash = xirr_string_dup(hashes[i].c_str());
        entry.size = sizes[i];
        manifest.update_entry(&entry);
    }
    std::string plain = directory + "/manifest_macos_executables.txt.publish-tmp";
    std::string final_path = directory + "/" + manifest_name;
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
    if (!sign_key.empty() && !sign_manifest_file(plain, sign_key, serial, error)) {
        unlink(plain.c_str());
        return 0;
    }
    return gzip_into_place(plain, final_path, error);
}

// ---------------------------------------------------------------------------------------------
// Encodings: compressed copies and patches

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

// One zstd frame of target, with base as its reference prefix when given (a patch). Long-distance
// matching and a window that spans base and target let the frame point at far-away parts of the base.
static int zstd_encode(const std::string &target, const std::string *base, int level, std::string *out,
                       std::string *error) {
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
    if (!ZSTD_isError(r) && base) r = ZSTD_CCtx_refPrefix(context, base->data(), base->size());
    if (!ZSTD_isError(r)) {
        out->resize(ZSTD_compressBound(target.size()));
        r = ZSTD_compress2(context, &(*out)[0], out->size(), target.data(), target.size());
        if (!ZSTD_isError(r)) out->resize(r);
    }
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(r)) {
        *error = std::string("zstd failed: ") + ZSTD_getErrorName(r);
        return 0;
    }
    return 1;
}

// Writes bytes to destination through a temporary name beside it.
static int place_bytes(const std::string &bytes, const std::string &destination, std::string *error) {
    Buffer mkdir_error;
    if (!xirr_recursive_mkdir(destination.c_str(), 0755, &mkdir_error)) {
        *error = "cannot create directory " + quoted(mkdir_error.text) + ": " + errno_text();
        return 0;
    }
    std::string temporary = destination + ".publish-tmp";
    FILE *out = fopen(temporary.c_str(), "wb");
    bool ok = out && fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    if (out && fclose(out) != 0) ok = false;
    if (!ok || chmod(temporary.c_str(), 0644) != 0 || rename(temporary.c_str(), destination.c_str()) != 0) {
        *error = "cannot write " + quoted(destination) + ": " + errno_text();
        unlink(temporary.c_str());
        return 0;
    }
    return 1;
}

// The files of an earlier release: DIR itself, or the served tree below it when DIR is a published
// output directory (its manifest, transfers list and encoded files left out).
static int previous_release_files(const std::string &dir, std::string *root, std::vector<std::string> *names,
                                  std::string *error) {
    struct stat info;
    std::string tree = dir + "/" + server_root;
    *root = stat(tree.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? tree : dir;
    std::vector<std::string> all;
    if (!collect_files(*root, "", &all, error)) return 0;
    names->clear();
    for (const std::string &name : all)
        if (name_problem(name).empty() && name != manifest_name) names->push_back(name);
    return 1;
}

// The base in one earlier release for the file name: the file of the same name, else the newest of
// the same kind. Empty when there is none.
static std::string base_for(const std::string &name, const std::vector<std::string> &previous) {
    if (std::find(previous.begin(), previous.end(), name) != previous.end()) return name;
    std::string best;
    for (const std::string &candidate : previous)
        if (is_beta(candidate) == is_beta(name) && candidate > best) best = candidate;
    return best;
}

static std::string kib(int64_t bytes) { return std::to_string((bytes + 1023) / 1024) + " KiB"; }

struct encoding_options {
    std::vector<std::string> previous;  // newest first, already cut to the number of bases
    int level = default_zstd_level;
    // Each encoded file is named by the SHA-256 of its own bytes, so that a name never changes its
    // bytes and a CDN may keep it for ever.
    bool content_addressed = false;
};

// Encodes the published file name (SHA-256 hash) every way it can, keeps what saves enough, and adds
// the kept ones to *lines.
static int encode_file(const std::string &directory, const std::string &name, const std::string &hash,
                       const encoding_options &options, const std::vector<std::string> &previous_roots,
                       const std::vector<std::vector<std::string>> &previous_names, std::string *lines,
                       std::string *error) {
    std::string plain;
    if (!read_whole(directory + "/" + name, &plain, error)) return 0;
    if (plain.empty()) return 1;
    struct candidate {
        std::string base_name, base_hash, bytes;
    };
    std::vector<candidate> tries;
    tries.push_back({"", "", ""});
    std::vector<std::string> bases_seen;
    for (size_t i = 0; i < previous_roots.size(); i++) {
        std::string base_name = base_for(name, previous_names[i]);
        if (base_name.empty()) continue;
        std::string base_path = previous_roots[i] + "/" + base_name;
        char base_hex[content_digest_hex_length + 1];
        int64_t base_size = 0;
        if (!content_digest_of_file(base_path.c_str(), base_hex, &base_size)) {
            *error = "cannot read " + quoted(base_path) + ": " + errno_text();
            return 0;
        }
        // The same file needs no patch, and one base is patched from once.
        if (hash == base_hex || std::find(bases_seen.begin(), bases_seen.end(), base_hex) != bases_seen.end()) continue;
        bases_seen.push_back(base_hex);
        tries.push_back({base_name, base_hex, ""});
    }
    for (candidate &c : tries) {
        std::string base;
        if (!c.base_name.empty()) {
            size_t i = 0;
            while (i < previous_roots.size() && base_for(name, previous_names[i]) != c.base_name) i++;
            if (!read_whole(previous_roots[i] + "/" + c.base_name, &base, error)) return 0;
        }
        if (!zstd_encode(plain, c.base_name.empty() ? nullptr : &base, options.level, &c.bytes, error)) return 0;
        const char *kind = c.base_name.empty() ? "zstd" : "zstd-patch";
        int percent = (int)((c.bytes.size() * 100 + plain.size() - 1) / plain.size());
        bool keep = (uint64_t)c.bytes.size() * 100 <= (uint64_t)plain.size() * (100 - min_saving_percent);
        std::string from = c.base_name.empty() ? "" : " from " + c.base_name;
        printf("%-10s %s%s: %s instead of %s (%d %%)%s\n", kind, name.c_str(), from.c_str(),
               kib((int64_t)c.bytes.size()).c_str(), kib((int64_t)plain.size()).c_str(), percent,
               keep ? "" : ", not kept");
        if (!keep) continue;
        transfer_encoding e;
        memset(&e, 0, sizeof e);
        memcpy(e.target_hash, hash.c_str(), content_digest_hex_length);
        e.kind = c.base_name.empty() ? transfer_zstd : transfer_zstd_patch;
        if (!c.base_name.empty()) memcpy(e.base_hash, c.base_hash.c_str(), content_digest_hex_length);
        e.encoded_size = (int64_t)c.bytes.size();
        std::string path = std::string(transfers_directory) + "/" + hash +
                           (c.base_name.empty() ? std::string() : ".from-" + c.base_hash) + ".zst";
        content_digest_stream digest;
        if (!digest.begin()) {
            *error = "cannot digest " + quoted(path);
            return 0;
        }
        digest.update(c.bytes.data(), c.bytes.size());
        if (!digest.finish(e.encoded_hash)) {
            *error = "cannot digest " + quoted(path);
            return 0;
        }
        if (options.content_addressed) path = std::string(transfers_directory) + "/" + e.encoded_hash + ".zst";
        snprintf(e.path, sizeof e.path, "%s", path.c_str());
        if (!place_bytes(c.bytes, directory + "/" + path, error)) return 0;
        char line[1400];
        if (transfers_list_format_line(e, line, sizeof line) < 0) {
            *error = "the transfers list line for " + quoted(name) + " is too long";
            return 0;
        }
        lines->append(line);
    }
    return 1;
}

// Encodes every published file and writes the transfers list (gzip-compressed) beside the manifest.
static int write_transfers(const std::string &directory, const std::vector<std::string> &order,
                           const std::vector<std::string> &hashes, const encoding_options &options,
                           std::string *error) {
    std::vector<std::string> roots;
    std::vector<std::vector<std::string>> names;
    for (const std::string &dir : options.previous) {
        std::string root;
        std::vector<std::string> files;
        if (!previous_release_files(dir, &root, &files, error)) return 0;
        roots.push_back(root);
        names.push_back(files);
    }
    std::string lines = "# target-sha256 encoding base-sha256 encoded-size encoded-sha256 path\n";
    for (size_t i = 0; i < order.size(); i++)
        if (!encode_file(directory, order[i], hashes[i], options, roots, names, &lines, error)) return 0;
    std::string plain = directory + "/transfers_macos_executables.txt.publish-tmp";
    std::string final_path = directory + "/" + transfers_list_name;
    if (!place_bytes(lines, plain, error)) return 0;
    return gzip_into_place(plain, final_path, error);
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

int main(int argc, char **argv) {
    if (argc > 1 && strcmp(argv[1], "keygen") == 0) return keygen(argc, argv);
    std::string first_plain, first_beta, sign_key;
    uint64_t serial = (uint64_t)time(nullptr);
    bool serial_given = false;
    std::vector<std::string> positional;
    bool link_it = false;
    bool encodings = true;
    int max_bases = default_max_bases;
    encoding_options encoding;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            fputs(usage_text, stdout);
            return 0;
        } else if (arg == "--link") {
            link_it = true;
        } else if (arg == "--first" || arg == "--first-beta") {
            if (i + 1 >= argc) {
                fprintf(stderr, "veldrith-publish: %s needs a file name\n%s", arg.c_str(), usage_text);
                return 2;
            }
            (arg == "--first" ? first_plain : first_beta) = argv[++i];
        } else if (arg == "--no-encodings") {
            encodings = false;
        } else if (arg == "--content-addressed") {
            encoding.content_addressed = true;
        } else if (arg == "--previous" || arg == "--max-bases" || arg == "--zstd-level") {
            if (i + 1 >= argc) {
                fprintf(stderr, "veldrith-publish: %s needs a value\n%s", arg.c_str(), usage_text);
                return 2;
            }
            std::string value = argv[++i];
            char *end = nullptr;
            long number = strtol(value.c_str(), &end, 10);
            bool numeric = !value.empty() && end && *end == 0;
            if (arg == "--previous") {
                while (value.size() > 1 && value.back() == '/') value.pop_back();
                encoding.previous.push_back(value);
            } else if (arg == "--max-bases" && numeric && number >= 0 && number <= 16) {
                max_bases = (int)number;
            } else if (arg == "--zstd-level" && numeric && number >= 1 && number <= ZSTD_maxCLevel()) {
                encoding.level = (int)number;
            } else {
                fprintf(stderr, "veldrith-publish: %s does not take '%s'\n", arg.c_str(), value.c_str());
                return 2;
            }
        } else if (arg == "--sign-key" || arg == "--serial") {
            if (i + 1 >= argc) {
                fprintf(stderr, "veldrith-publish: %s needs a value\n%s", arg.c_str(), usage_text);
                return 2;
            }
            std::string value = argv[++i];
            if (arg == "--sign-key") {
                sign_key = value;
            } else if (!manifest_parse_serial(value.c_str(), &serial)) {
                fprintf(stderr, "veldrith-publish: --serial needs a decimal number, not '%s'\n", value.c_str());
                return 2;
            } else {
                serial_given = true;
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            fprintf(stderr, "veldrith-publish: unknown option '%s'\n%s", arg.c_str(), usage_text);
            return 2;
        } else {
            positional.push_back(arg);
        }
    }
    if (serial_given && sign_key.empty()) {
        fprintf(stderr, "veldrith-publish: --serial needs --sign-key\n%s", usage_text);
        return 2;
    }
    if (positional.size() != 2) {
        fprintf(stderr, "veldrith-publish: expected CLIENT_DIR and OUTPUT_DIR\n%s", usage_text);
        return 2;
    }
    // The manifest code reports its own failures as notices; they go to standard error here.
    xirr_client_set_debug_logfile_name("/dev/stderr");

    std::string client_dir = positional[0], output_dir = positional[1];
    while (client_dir.size() > 1 && client_dir.back() == '/') client_dir.pop_back();
    while (output_dir.size() > 1 && output_dir.back() == '/') output_dir.pop_back();

    std::string error;
    Buffer mkdir_error;
    struct stat output_info;
    if (!xirr_recursive_mkdir((output_dir + "/").c_str(), 0755, &mkdir_error) ||
        stat(output_dir.c_str(), &output_info) != 0)
        return fail("cannot create directory " + quoted(output_dir) + ": " + errno_text());
    skipped_device = output_info.st_dev;
    skipped_inode = output_info.st_ino;
    skip_set = true;
    std::vector<std::string> names;
    if (!collect_files(client_dir, "", &names, &error)) return fail(error);
    if (names.empty()) return fail("no files to publish in " + quoted(client_dir));
    for (const std::string &name : names) {
        std::string problem = name_problem(name);
        if (!problem.empty()) return fail("cannot publish " + quoted(name) + ": " + problem);
    }
    std::vector<std::string> order;
    if (!order_entries(names, first_plain, first_beta, &order, &error)) return fail(error);

    std::string directory = output_dir + "/" + server_root;
    std::vector<std::string> hashes;
    std::vector<int32_t> sizes;
    for (const std::string &name : order) {
        std::string destination = directory + "/" + name;
        if (!place_file(client_dir + "/" + name, destination, link_it, &error)) return fail(error);
        char hex[content_digest_hex_length + 1];
        int64_t size = 0;
        if (!content_digest_of_file(destination.c_str(), hex, &size))
            return fail("cannot read " + quoted(destination) + ": " + errno_text());
        if (size > INT32_MAX) return fail("cannot publish " + quoted(name) + ": larger than 2147483647 bytes");
        hashes.push_back(hex);
        sizes.push_back((int32_t)size);
        printf("%s %10d %s\n", hex, (int)size, name.c_str());
    }
    if (encodings) {
        if ((int)encoding.previous.size() > max_bases) {
            printf("Patching from the first %d of %d earlier releases.\n", max_bases, (int)encoding.previous.size());
            encoding.previous.resize((size_t)max_bases);
        }
        if (!write_transfers(directory, order, hashes, encoding, &error)) return fail(error);
    } else if (unlink((directory + "/" + transfers_list_name).c_str()) != 0 && errno != ENOENT) {
        return fail("cannot remove the old transfers list: " + errno_text());
    }
    if (!write_manifest(directory, order, hashes, sizes, sign_key, serial, &error)) return fail(error);

    std::string plain_first, beta_first;
    for (const std::string &name : order) {
        if (is_beta(name) && beta_first.empty()) beta_first = name;
        if (!is_beta(name) && plain_first.empty()) plain_first = name;
    }
    printf("Wrote %s/%s with %d entries (%s files into %s).\n", directory.c_str(), manifest_name, (int)order.size(),
           link_it ? "hard-linked" : "copied", directory.c_str());
    printf("Newest plain release: %s\n", plain_first.empty() ? "(none)" : plain_first.c_str());
    printf("Newest beta release:  %s\n", beta_first.empty() ? "(none)" : beta_first.c_str());
    if (!sign_key.empty()) printf("Signed with serial %llu.\n", (unsigned long long)serial);
    return 0;
}

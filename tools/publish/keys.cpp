// certify, revoke and the signing material of a publish run.
#include "keys.h"

#include "platform/clock.h"
#include "update/content_digest.h"
#include "update/manifest_signature.h"
#include "update/release_trust.h"
#include "util/base64.h"

#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

// Far more than a key, a certificate or a revocation takes.
static const size_t key_file_cap = 65536;

static std::string quoted(const std::string &path) { return "'" + path + "'"; }

// The type is checked with fstat on the open descriptor, so the file that was checked is the file
// that gets read. After a failure *bytes may hold part of the file; callers use it only when this
// returns 1.
int read_key_file_once(const std::string &path, std::string *bytes, std::string *error) {
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat info;
    // A failed open skips fstat. The message takes errno before close runs, because close may
    // change it.
    if (fd < 0 || fstat(fd, &info) != 0) {
        *error = "cannot read " + quoted(path) + ": " + strerror(errno);
        if (fd >= 0) close(fd);
        return 0;
    }
    // open also succeeds on a directory or a device, so those are turned away here before any
    // read.
    if (!S_ISREG(info.st_mode) && !S_ISFIFO(info.st_mode)) {
        *error = quoted(path) + " is neither a regular file nor a pipe";
        close(fd);
        return 0;
    }
    // A pipe with a writer is read to its end; one without a writer ends at once.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // From here a read waits for a slow writer. With O_NONBLOCK still set it could fail with
    // EAGAIN, which the loop would report as a read error.
    bytes->clear();
    char block[4096];
    ssize_t got;
    while ((got = read(fd, block, sizeof block)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        // The sign is tested first, so a got of -1 is never cast to a huge size. The cap is tested
        // before the append: 65536 bytes in total pass, one more is refused.
        if (got < 0 || bytes->size() + (size_t)got > key_file_cap) {
            *error = "cannot read " + quoted(path) + (got < 0 ? std::string(": ") + strerror(errno) : ": too large");
            close(fd);
            return 0;
        }
        bytes->append(block, (size_t)got);
    }
    close(fd);
    // A FIFO without a writer ends up here, since its first read returns 0.
    if (bytes->empty()) {
        *error = quoted(path) + " is empty";
        return 0;
    }
    return 1;
}

// Leaves *seconds alone on failure, so a caller's default survives a bad text. "12h" gives value
// 12 and unit 3600, hence 43200.
int parse_duration(const std::string &text, int64_t *seconds) {
    // At least one digit and the unit; at most 11 digits, so the sum below stays under 10^11 and
    // cannot overflow an int64_t.
    if (text.size() < 2 || text.size() > 12) return 0;
    int64_t unit = 0;
    switch (text.back()) {
    case 's': unit = 1; break;
    case 'h': unit = 3600; break;
    case 'd': unit = 24 * 3600; break;
    default: return 0;
    }
    // The limit after the loop is divided by the unit instead of multiplying value first, so the
    // product is formed only once it is known to fit: "36500d" passes, "36501d" does not. A value
    // of zero, as in "0s", is refused there too.
    int64_t value = 0;
    for (size_t i = 0; i + 1 < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9') return 0;
        value = value * 10 + (text[i] - '0');
    }
    // Up to about a hundred years.
    if (value <= 0 || value > 36500LL * 24 * 3600 / unit) return 0;
    *seconds = value * unit;
    return 1;
}

// A public key file as keygen prints it: the base64 text of 32 bytes and a line feed.
static int read_public_key(const std::string &path, unsigned char *key, std::string *error) {
    // Line ends are stripped before decoding, so a key file saved without its final line feed, or
    // with CRLF, reads the same.
    std::string text;
    if (!read_key_file_once(path, &text, error)) return 0;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!manifest_decode_base64_exact(text.c_str(), key, manifest_public_key_length)) {
        *error = quoted(path) + " does not hold a public key as 'veldrith-publish keygen' prints it";
        return 0;
    }
    return 1;
}

// Derives the public half from the PEM text itself, so callers compare certificates and
// revocations with the key that will really sign. The file is read once and the text kept, since a
// pipe could not be read again.
static int read_private_key(const std::string &path, std::string *pem, unsigned char *public_key,
                            std::string *error) {
    Buffer key_error;
    if (!read_key_file_once(path, pem, error)) return 0;
    if (!ed25519_public_key_of_pem(*pem, public_key, key_error)) {
        *error = quoted(path) + ": " + key_error.text;
        return 0;
    }
    return 1;
}

// *signature is set only on success; on failure *error holds the signer's reason, to which callers
// may add their own context.
static int sign_text(const std::string &pem, const Buffer &message, std::string *signature, std::string *error) {
    Buffer out, sign_error;
    if (!ed25519_sign_with_pem(pem, message.text, (size_t)message.length, out, sign_error)) {
        *error = sign_error.text;
        return 0;
    }
    *signature = out.text;
    return 1;
}

// Returns 1, the status for a command that was well formed but failed; usage errors return 2
// instead.
static int key_command_fail(const std::string &message) {
    fprintf(stderr, "veldrith-publish: %s\n", message.c_str());
    return 1;
}

// --root-key FILE [--expires-in DURATION] PUBLIC_KEY_FILE; 0 after a usage error (printed).
static int parse_key_command(const char *command, int argc, char **argv, bool expiry_allowed, std::string *root_key,
                             int64_t *lifetime, std::string *public_key) {
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        // An option that is last and has no value fails this test and falls through to the usage
        // message, because it starts with '-'. So does --expires-in for revoke, where
        // expiry_allowed is false.
        if ((arg == "--root-key" || (expiry_allowed && arg == "--expires-in")) && i + 1 < argc) {
            std::string value = argv[++i];
            if (arg == "--root-key") *root_key = value;
            else if (!parse_duration(value, lifetime)) {
                fprintf(stderr, "veldrith-publish: --expires-in needs a duration such as 90s, 12h or 30d, not '%s'\n",
                        value.c_str());
                return 0;
            }
        } else if (arg.empty() || arg[0] == '-' || !public_key->empty()) {
            fprintf(stderr, "veldrith-publish: usage: veldrith-publish %s --root-key ROOT_KEY%s PUBLIC_KEY_FILE\n",
                    command, expiry_allowed ? " [--expires-in DURATION]" : "");
            return 0;
        } else {
            *public_key = arg;
        }
    }
    // Also catches --root-key given with an empty value, which the loop accepts.
    if (root_key->empty() || public_key->empty()) {
        fprintf(stderr, "veldrith-publish: %s needs --root-key ROOT_KEY and a PUBLIC_KEY_FILE\n", command);
        return 0;
    }
    return 1;
}

// Only the certificate line goes to standard output, so it can be redirected straight into the
// file that --certificate takes; everything meant for the operator goes to standard error.
int certify_command(int argc, char **argv) {
    std::string root_path, public_path, error, pem, signature;
    int64_t lifetime = default_certificate_lifetime;
    if (!parse_key_command("certify", argc, argv, true, &root_path, &lifetime, &public_path)) return 2;
    unsigned char root[manifest_public_key_length], key[manifest_public_key_length];
    if (!read_private_key(root_path, &pem, root, &error) || !read_public_key(public_path, key, &error))
        return key_command_fail(error);
    // With the default lifetime of 365 days, a clock at 1700000000 gives 1731536000. This one
    // value goes into both the signed message and the printed line, which must agree for the
    // signature to fit the line.
    int64_t expires = (int64_t)wall_clock_seconds() + lifetime;
    Buffer message, key_text;
    release_certificate_message(key, expires, message);
    if (!sign_text(pem, message, &signature, &error)) return key_command_fail("cannot certify: " + error);
    base64_encode(key_text, key, manifest_public_key_length);
    printf("%s%s %lld %s\n", release_certificate_line_prefix, key_text.text, (long long)expires, signature.c_str());
    fprintf(stderr, "veldrith-publish: certified the release key %s by the root key %s until %s\n",
            key_short_fingerprint(key).c_str(), key_short_fingerprint(root).c_str(), utc_time_text(expires).c_str());
    // Output to a file is buffered, so a full disk may show only at this flush; without the check,
    // a cut-off certificate could end with status 0.
    return fflush(stdout) == 0 ? 0 : 1;
}

int revoke_command(int argc, char **argv) {
    std::string root_path, public_path, error, pem, signature;
    // Only fills the lifetime parameter: with expiry_allowed false the parser never writes it.
    int64_t unused = 0;
    if (!parse_key_command("revoke", argc, argv, false, &root_path, &unused, &public_path)) return 2;
    unsigned char root[manifest_public_key_length], key[manifest_public_key_length];
    if (!read_private_key(root_path, &pem, root, &error) || !read_public_key(public_path, key, &error))
        return key_command_fail(error);
    // root was derived from the private key file, so this catches the root's public key whatever
    // its file is called.
    if (memcmp(root, key, sizeof key) == 0)
        return key_command_fail("the root key cannot be revoked: launchers would never update again");
    char fingerprint[key_fingerprint_length + 1];
    key_fingerprint(key, fingerprint);
    Buffer message;
    key_revocation_message(fingerprint, message);
    if (!sign_text(pem, message, &signature, &error)) return key_command_fail("cannot revoke: " + error);
    printf("%s%s %s\n", key_revocation_line_prefix, fingerprint, signature.c_str());
    return fflush(stdout) == 0 ? 0 : 1;
}

// The one line of a certificate or revocation file, which must open with prefix.
static int read_line_file(const std::string &path, const char *prefix, std::string *line, std::string *error) {
    if (!read_key_file_once(path, line, error)) return 0;
    size_t feed = line->find('\n');
    // The first line feed must be the last byte, which refuses both a missing line feed and a
    // second line. Callers rely on it when they drop exactly one character with pop_back. The
    // message below picks the command by comparing addresses, not text, so callers must pass the
    // prefix constant itself.
    if (line->compare(0, strlen(prefix), prefix) != 0 || feed != line->size() - 1) {
        *error = quoted(path) + " is not what 'veldrith-publish " +
                 (prefix == release_certificate_line_prefix ? "certify" : "revoke") + "' writes";
        return 0;
    }
    return 1;
}

// Checks the form, then the key, then the date. The line is stored in out before these checks, so
// out must not be used after a failure.
static int load_certificate(const std::string &path, const unsigned char *signing_key, int64_t now,
                            manifest_signing *out, std::string *error) {
    release_certificate certificate;
    if (!read_line_file(path, release_certificate_line_prefix, &out->certificate_line, error)) return 0;
    std::string rest = out->certificate_line.substr(strlen(release_certificate_line_prefix));
    // Only this copy loses the line feed for the parser; out->certificate_line keeps it, because
    // it goes into the manifest as it is.
    rest.pop_back();
    if (!release_certificate_parse(rest.c_str(), &certificate)) {
        *error = quoted(path) + " is not what 'veldrith-publish certify' writes";
        return 0;
    }
    if (memcmp(certificate.key, signing_key, manifest_public_key_length) != 0) {
        *error = "--certificate " + quoted(path) + " certifies the key " + key_short_fingerprint(certificate.key) +
                 ", not the --sign-key key " + key_short_fingerprint(signing_key);
        return 0;
    }
    // A certificate whose expiry equals now already counts as expired.
    if (certificate.expires <= now) {
        *error = "--certificate " + quoted(path) + " expired at " + utc_time_text(certificate.expires) +
                 ": certify the release key again";
        return 0;
    }
    out->certificate_expires = certificate.expires;
    return 1;
}

static int load_revocation(const std::string &path, const unsigned char *signing_key, manifest_signing *out,
                           std::string *error) {
    std::string line;
    key_revocation revocation;
    if (!read_line_file(path, key_revocation_line_prefix, &line, error)) return 0;
    std::string rest = line.substr(strlen(key_revocation_line_prefix));
    rest.pop_back();
    char own[key_fingerprint_length + 1];
    key_fingerprint(signing_key, own);
    if (!key_revocation_parse(rest.c_str(), &revocation)) {
        *error = quoted(path) + " is not what 'veldrith-publish revoke' writes";
        return 0;
    }
    if (strcmp(revocation.fingerprint, own) == 0) {
        *error = "--revocation " + quoted(path) + " revokes the --sign-key key itself";
        return 0;
    }
    // Stored with its line feed, and only once every check has passed.
    out->revocation_lines.push_back(line);
    return 1;
}

// The key is read first because the certificate and the revocations are checked against its public
// half. out should be a fresh object: revocation lines are appended, and without a certificate
// path the certificate fields keep what they held.
int load_manifest_signing(const std::string &key_path, const std::string &certificate_path,
                          const std::vector<std::string> &revocation_paths, int64_t lifetime, int64_t now,
                          manifest_signing *out, std::string *error) {
    unsigned char key[manifest_public_key_length];
    if (!read_private_key(key_path, &out->key_pem, key, error)) {
        *error = "cannot sign with --sign-key: " + *error;
        return 0;
    }
    if (!certificate_path.empty() && !load_certificate(certificate_path, key, now, out, error)) return 0;
    for (const std::string &path : revocation_paths)
        if (!load_revocation(path, key, out, error)) return 0;
    char own[key_fingerprint_length + 1];
    key_fingerprint(key, own);
    // carry_revocations compares against this field, so it has to run after this function.
    out->key_fingerprint = own;
    out->expires = now + lifetime;
    // Zero means there is no certificate. The shorter date only warns: a certificate with 10 days
    // left and a 30-day manifest still load and return 1.
    if (out->certificate_expires && out->certificate_expires < out->expires)
        fprintf(stderr,
                "veldrith-publish: warning: the certificate expires at %s, before the manifest (%s); launchers "
                "refuse the manifest from then on: certify the release key again\n",
                utc_time_text(out->certificate_expires).c_str(), utc_time_text(out->expires).c_str());
    return 1;
}

// The fingerprint a revocation line (with its prefix) revokes; empty when the line is not one.
static std::string revoked_fingerprint(const std::string &line) {
    if (line.compare(0, strlen(key_revocation_line_prefix), key_revocation_line_prefix) != 0) return "";
    // Lines from the site and from the command line arrive with their line feed, which the parser
    // is not given.
    std::string rest = line.substr(strlen(key_revocation_line_prefix));
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.pop_back();
    key_revocation revocation;
    return key_revocation_parse(rest.c_str(), &revocation) ? revocation.fingerprint : "";
}

// With A already in signing and site lines A, B, B, the result is A, B. Lines added before a
// failure stay in signing, so the caller must give up the run on 0.
int carry_revocations(const std::vector<std::string> &site_lines, manifest_signing *signing, std::string *error) {
    std::set<std::string> carried;
    for (const std::string &line : signing->revocation_lines) carried.insert(revoked_fingerprint(line));
    for (const std::string &line : site_lines) {
        std::string fingerprint = revoked_fingerprint(line);
        // Skipping what is already carried cannot hide the signing key's own fingerprint, since
        // load_revocation has refused any such line.
        if (fingerprint.empty() || carried.count(fingerprint)) continue;
        if (fingerprint == signing->key_fingerprint) {
            *error = "the manifest being replaced revokes the --sign-key key " + fingerprint.substr(0, 16) +
                     ": sign with a key that is not revoked";
            return 0;
        }
        // Recorded at once, so that a repeat among the site's own lines is dropped as well.
        carried.insert(fingerprint);
        signing->revocation_lines.push_back(line);
    }
    return 1;
}

// Call it after carry_revocations, or the carried lines are left out. An empty certificate_line
// adds nothing; the stored lines bring their own line feeds, so only the expiry needs one added.
std::string manifest_signing_lines(const manifest_signing &signing) {
    std::string lines = signing.certificate_line;
    lines += std::string(manifest_expires_line_prefix) + std::to_string(signing.expires) + "\n";
    for (const std::string &line : signing.revocation_lines) lines += line;
    return lines;
}

// What is signed is the prefix followed directly by the hex digest, not the manifest itself. out
// is appended to, and left alone when signing fails.
int manifest_signing_sign(const manifest_signing &signing, const char *hex_digest, Buffer &out, std::string *error) {
    Buffer message;
    message.append(manifest_signed_message_prefix);
    message.append(hex_digest);
    std::string signature;
    if (!sign_text(signing.key_pem, message, &signature, error)) return 0;
    out.append(signature.c_str());
    return 1;
}

// The leading comment lines of the gzip-compressed manifest at path (up to the first entry).
static int read_manifest_head(const std::string &path, std::vector<std::string> *lines, std::string *error) {
    gzFile in = gzopen(path.c_str(), "rb");
    if (!in) {
        *error = "cannot read " + quoted(path) + ": " + strerror(errno);
        return 0;
    }
    // gzgets keeps the line feed, which the caller strips, and returns at most 4095 bytes, so a
    // comment line has to fit in that to arrive whole.
    char line[4096];
    while (gzgets(in, line, sizeof line) && line[0] == '#') lines->push_back(line);
    gzclose(in);
    return 1;
}

// "in 3 days" / "2 hours ago": how far when lies from now, roughly.
static std::string distance_text(int64_t when, int64_t now) {
    // Amounts are cut down, not rounded, and a unit is used only from two upward: 36 hours reads
    // "36 hours", 2 days and 23 hours reads "2 days". A date equal to now reads "0 seconds ago".
    int64_t seconds = when > now ? when - now : now - when;
    std::string amount = seconds >= 2 * 86400 ? std::to_string(seconds / 86400) + " days"
                         : seconds >= 2 * 3600 ? std::to_string(seconds / 3600) + " hours"
                                               : std::to_string(seconds) + " seconds";
    return when > now ? "in " + amount : amount + " ago";
}

int check_expiry_command(int argc, char **argv) {
    int64_t within = 7 * 86400;
    std::string site;
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        // A duration that does not parse makes this false, and the next branch then prints the
        // usage because the argument starts with '-'.
        if (arg == "--within" && i + 1 < argc && parse_duration(argv[i + 1], &within)) {
            i++;
        } else if (arg.empty() || arg[0] == '-' || !site.empty()) {
            fprintf(stderr, "veldrith-publish: usage: veldrith-publish check-expiry [--within DURATION] OUTPUT_DIR\n");
            return 2;
        } else {
            site = arg;
        }
    }
    if (site.empty()) {
        fprintf(stderr, "veldrith-publish: usage: veldrith-publish check-expiry [--within DURATION] OUTPUT_DIR\n");
        return 2;
    }
    std::vector<std::string> lines;
    std::string error, path = site + "/downloads/qorvex_v3/manifest_macos_executables.txt.gz";
    if (!read_manifest_head(path, &lines, &error)) return key_command_fail(error);
    int64_t now = (int64_t)wall_clock_seconds(), expires = 0;
    // Zeroed because the table of dates below copies certificate.expires even when no certificate
    // line was found; has_certificate keeps that row from being shown.
    release_certificate certificate{};
    bool has_expiry = false, has_certificate = false;
    for (std::string &line : lines) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        size_t expiry_prefix = strlen(manifest_expires_line_prefix);
        size_t certificate_prefix = strlen(release_certificate_line_prefix);
        if (line.compare(0, expiry_prefix, manifest_expires_line_prefix) == 0)
            has_expiry = manifest_parse_expiry(line.c_str() + expiry_prefix, &expires);
        else if (line.compare(0, certificate_prefix, release_certificate_line_prefix) == 0)
            has_certificate = release_certificate_parse(line.c_str() + certificate_prefix, &certificate);
    }
    // Also reached when the expiry line is there but does not parse.
    if (!has_expiry) {
        fprintf(stderr, "veldrith-publish: warning: %s carries no expiry: publish it again with --sign-key\n",
                quoted(path).c_str());
        return 1;
    }
    int status = 0;
    struct {
        const char *what;
        int64_t when;
        bool present;
        const char *advice;
    } dates[] = {{"the manifest", expires, true, "publish again to re-sign it"},
                 {"its certificate", certificate.expires, has_certificate, "certify the release key again"}};
    for (const auto &d : dates) {
        if (!d.present) continue;
        printf("%s expires at %s (%s)\n", d.what, utc_time_text(d.when).c_str(), distance_text(d.when, now).c_str());
        // A date already past gives a negative difference, so it warns too. With the default of 7
        // days (604800 seconds), 8 days left is passed over and exactly 7 days warns.
        if (d.when - now > within) continue;
        fprintf(stderr, "veldrith-publish: warning: %s %s at %s: %s\n", d.what, d.when > now ? "expires" : "expired",
                utc_time_text(d.when).c_str(), d.advice);
        // The loop goes on, so the manifest and its certificate are both reported in one run.
        status = 1;
    }
    return status;
}

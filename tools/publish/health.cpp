// The health check: boot outcomes from access logs, one line per build, and the halt.
#include "health.h"

#include "update/file_manifest.h"
#include "update/manifest_name.h"
#include "update/release_control.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

// Printed to stdout for --help and to stderr after the message of a usage error.
const char health_usage_text[] =
    "Usage: veldrith-publish health LOG... [--halt-above PERCENT --min-boots N --sign-key KEY [--serial N]\n"
    "                                       [--certificate FILE] [--revocation FILE]...\n"
    "                                       --clients CLIENT_DIR --site OUTPUT_DIR]\n"
    "\n"
    "Reads combined access logs (plain, or gzip-compressed .gz) of veldrith-update-server or nginx and\n"
    "counts the boot outcomes launchers report in their User-Agent on each manifest request\n"
    "(\"veldrith-launcher/VERSION (boot NAME ok)\" or \"(boot NAME failed)\"). Prints one line per\n"
    "build: boots reported, failed, the failure rate, and the same for the build before it (the next\n"
    "older name in the launcher's order, descending bytes).\n"
    "\n"
    "With --halt-above: when a build being rolled out (a release the site manifest's rollout lines offer\n"
    "to a share above 0, and the newest plain build when no line names a plain one) has at least N\n"
    "reported boots and a failure rate above PERCENT and above the build before it, OUTPUT_DIR is\n"
    "published again from CLIENT_DIR with that build's rollout at 0 and the other shares as they were,\n"
    "signed with KEY and, for a release key, its --certificate and the --revocation files the site\n"
    "carries (every check of a publish applies); otherwise nothing changes and the output\n"
    "says why.\n"
    "\n"
    "Exit status: 0 nothing changed (healthy, or too few reports), 3 the build was halted, 1 a log or\n"
    "the site could not be read or the publish failed, 2 a usage error.\n";

namespace {

// Used in two ways: as the ending a requested path must have, and appended to the site directory
// to find the manifest on disk. The leading slash serves as the separator there.
const char *const manifest_path = "/downloads/qorvex_v3/manifest_macos_executables.txt.gz";
// A longer log line is no launcher's request: it is skipped whole.
const size_t longest_log_line = 16384;

// A failed boot adds to both counters, so failed never exceeds boots and the rate stays within 0
// to 100.
struct boot_counts {
    long long boots = 0, failed = 0;
};

// What the command line asked for. Without halt only logs and, optionally, site are set;
// parse_health_options refuses the other options then.
struct health_options {
    std::vector<std::string> logs;
    bool halt = false;
    double halt_above = 0;
    long long min_boots = 0;
    std::string sign_key, serial, clients, site;
    // A release key's certificate and the revocations its manifests carry, handed on to the halt.
    std::string certificate;
    std::vector<std::string> revocations;
};

// The next field of a combined log line from *at: a "[...]" time, a quoted text (backslash escapes
// kept as written) or a word. 0 when the line ends or a field is not closed.
int next_field(const std::string &line, size_t *at, std::string *field) {
    // The scan uses a copy of the position, and *at moves only on success, so a failed call leaves
    // the caller's position as it was.
    size_t i = *at;
    while (i < line.size() && line[i] == ' ') i++;
    if (i >= line.size()) return 0;
    size_t end;
    if (line[i] == '"') {
        // A backslash skips two characters, so an escaped quote does not end the text. A backslash
        // at the very end carries end past the size, which is why the test below uses >= and not
        // ==.
        end = i + 1;
        while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
        if (end >= line.size()) return 0;
        *field = line.substr(i + 1, end - i - 1);
        end++;
    } else if (line[i] == '[') {
        // The time holds a blank before its zone offset, so it can't be split as a word. Its
        // brackets stay in the field, while quotes are removed from a quoted text.
        end = line.find(']', i);
        if (end == std::string::npos) return 0;
        end++;
        *field = line.substr(i, end - i);
    } else {
        end = line.find(' ', i);
        if (end == std::string::npos) end = line.size();
        *field = line.substr(i, end - i);
    }
    *at = end;
    // *at now stands just behind the field; the next call skips the blanks before the next one.
    return 1;
}

// 1 when request is a GET of the manifest (with or without a query), over HTTP/1.x.
bool is_manifest_request(const std::string &request) {
    if (request.compare(0, 4, "GET ") != 0) return false;
    // The second blank ends the target. The search starts at 4, just behind "GET ".
    size_t blank = request.find(' ', 4);
    if (blank == std::string::npos || request.compare(blank, 7, " HTTP/1") != 0) return false;
    std::string target = request.substr(4, blank - 4);
    // Without a "?" find returns npos, and substr then keeps the whole target.
    target = target.substr(0, target.find('?'));
    // Only the end of the target is compared, so a prefix such as "/mirror" before the path also
    // counts. The size test comes first because the subtraction would wrap around for a shorter
    // target.
    return target.size() >= strlen(manifest_path) &&
           target.compare(target.size() - strlen(manifest_path), std::string::npos, manifest_path) == 0;
}

// The boot comment of a launcher's User-Agent: "veldrith-launcher/VERSION (boot NAME ok|failed)".
int parse_user_agent(const std::string &agent, std::string *name, bool *failed) {
    const std::string product = "veldrith-launcher/", open = " (boot ";
    if (agent.compare(0, product.size(), product) != 0) return 0;
    size_t comment = agent.find(open, product.size());
    // The two positions are equal when nothing stands between the slash and " (boot ", that is,
    // when the version is empty.
    if (comment == std::string::npos || comment == product.size()) return 0;
    // The version must be printable ASCII without blanks, parentheses or backslashes. Bytes above
    // 127 fail whether char is signed (they are negative, so below the blank) or unsigned (above
    // "~").
    for (size_t i = product.size(); i < comment; i++)
        if (agent[i] <= ' ' || agent[i] > '~' || agent[i] == '(' || agent[i] == ')' || agent[i] == '\\') return 0;
    std::string rest = agent.substr(comment + open.size());
    const std::string ok = " ok)", bad = " failed)";
    size_t cut;
    // The size must be greater than the ending, so that at least one character is left for the
    // name. For "b12 ok)" the size is 7 and the ending 4, so cut is 3 and the name "b12".
    if (rest.size() > ok.size() && rest.compare(rest.size() - ok.size(), ok.size(), ok) == 0) {
        *failed = false;
        cut = rest.size() - ok.size();
    } else if (rest.size() > bad.size() && rest.compare(rest.size() - bad.size(), bad.size(), bad) == 0) {
        *failed = true;
        cut = rest.size() - bad.size();
    } else {
        // A comment with neither outcome is no report and is not counted.
        return 0;
    }
    *name = rest.substr(0, cut);
    // Only a name a launcher could have installed; nothing a log escapes.
    if (name->find_first_of("\\\"()") != std::string::npos || !manifest_name_is_safe(name->c_str())) return 0;
    // *failed and *name are written before the last check, so they have a meaning only when 1 is
    // returned.
    return 1;
}

// The lines of a log, plain or gzip (zlib reads both), each at most longest_log_line bytes; longer
// ones are skipped. 0 when the file cannot be opened or does not inflate.
int read_log(const std::string &path, std::map<std::string, boot_counts> *counts, long long *lines,
             std::string *error) {
    // gzopen also opens a file that is not compressed, and gzgets then returns its bytes
    // unchanged.
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file) {
        *error = "cannot read the log '" + path + "': " + strerror(errno ? errno : ENOENT);
        return 0;
    }
    // Room for longest_log_line characters, a newline and the zero that gzgets adds. A longer line
    // arrives in several pieces.
    std::vector<char> block(longest_log_line + 2);
    std::string line;
    // Stays set across the pieces of one line, until its end has been seen.
    bool skipping = false;
    while (gzgets(file, block.data(), (int)block.size())) {
        size_t length = strlen(block.data());  // a zero byte ends the piece early; the rest is dropped
        bool complete = length > 0 && block[length - 1] == '\n';
        // Nothing more is appended once a line is too long, so a huge line does not fill the
        // memory.
        if (!skipping) line.append(block.data(), length);
        if (line.size() > longest_log_line) skipping = true;
        // A piece without a newline is only part of a line, so reading goes on. At the end of the
        // file it is the last line and is handled as complete.
        if (!complete && !gzeof(file)) continue;
        if (!skipping) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            std::string name;
            bool failed = false;
            // A line that is no boot report is passed over without an error; it still adds to the
            // number of lines read.
            if (health_parse_log_line(line, &name, &failed)) {
                // The first report of a name creates its entry with both counters at 0.
                boot_counts &c = (*counts)[name];
                c.boots++;
                if (failed) c.failed++;
            }
        }
        (*lines)++;
        line.clear();
        skipping = false;
    }
    int status = Z_OK;
    // zlib's message lives in the stream: copied before the stream is closed.
    const char *text = gzerror(file, &status);
    std::string message = text ? text : "";
    gzclose(file);
    // zlib reports Z_BUF_ERROR for a compressed file that ends too soon. That is accepted, and the
    // lines read up to there stay counted.
    if (status != Z_OK && status != Z_BUF_ERROR) {
        *error = "cannot read the log '" + path + "': " + (message.empty() ? "it does not inflate" : message);
        return 0;
    }
    return 1;
}

// The site manifest's entry names (manifest order) and release lines.
int read_site_manifest(const std::string &site, std::vector<std::string> *names, release_control *control,
                       std::string *error) {
    std::string path = site + manifest_path;
    gzFile file = gzopen(path.c_str(), "rb");
    if (!file) {
        *error = "cannot read the site's manifest '" + path + "'";
        return 0;
    }
    std::string text;
    char block[65536];
    int got;
    while ((got = gzread(file, block, sizeof block)) > 0) text.append(block, (size_t)got);
    // Closed before the result is tested, so the error path does not leak the handle; got still
    // holds the last result.
    gzclose(file);
    if (got < 0) {
        *error = "the site's manifest '" + path + "' does not inflate";
        return 0;
    }
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack a newline. It then runs to the end of the text, and start moves
        // past the size, which ends the loop.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Lines starting with "#" go to control, whose percent_for is asked for the shares later;
        // the other lines are tried as entries.
        if (!line.empty() && line[0] == '#') {
            control->note_line(line.c_str());
            continue;
        }
        mzu_file_manifest_entry *entry = nullptr;
        // A line that does not parse is skipped. Manifest order is kept because builds_rolled_out
        // and halt_arguments take the first plain and the first beta name as the newest.
        if (parse_manifest_entry("downloaded data", line.c_str(), &entry) && entry) names->push_back(entry->name);
        delete entry;
    }
    return 1;
}

// A match anywhere in the name counts, and case matters.
bool is_beta(const std::string &name) { return name.find("beta") != std::string::npos; }

// With no boots there is no rate to print, which also avoids dividing by zero. 8 boots with 2
// failed give "8 boots reported, 2 failed (25.0 %)".
std::string rate_text(const boot_counts &c) {
    if (c.boots == 0) return "no boots reported";
    char text[160];
    snprintf(text, sizeof text, "%lld boots reported, %lld failed (%.1f %%)", c.boots, c.failed,
             100.0 * (double)c.failed / (double)c.boots);
    return text;
}

// A build without reports has the rate 0, so as a predecessor it does not hold back a halt.
double rate_of(const boot_counts &c) { return c.boots ? 100.0 * (double)c.failed / (double)c.boots : 0.0; }

// The build before name: the next name below it in byte order among known.
std::string predecessor(const std::set<std::string> &known, const std::string &name) {
    // lower_bound finds the first name not below name, so the one before it is the greatest
    // smaller name, whether or not name is in known. With a1, a2 and a4 known, a4 gives a2 and a1
    // gives "". The order is by bytes, so "b10" comes below "b9".
    auto at = known.lower_bound(name);
    return at == known.begin() ? "" : *std::prev(at);
}

void print_builds(const std::map<std::string, boot_counts> &counts, const std::set<std::string> &known) {
    for (auto name = known.rbegin(); name != known.rend(); ++name) {
        auto found = counts.find(*name);
        // A build without reports gets no line of its own but can still appear as the build before
        // another.
        if (found == counts.end()) continue;
        std::string before = predecessor(known, *name);
        boot_counts none;
        // An empty before finds no entry here; the output then shows "(none)" and "-" in its
        // place.
        auto before_counts = counts.find(before);
        printf("%s: %s; before it %s: %s\n", name->c_str(), rate_text(found->second).c_str(),
               before.empty() ? "(none)" : before.c_str(),
               before.empty() ? "-" : rate_text(before_counts == counts.end() ? none : before_counts->second).c_str());
    }
}

// A number of at most 100 with an optional fraction ("5", "2.5").
bool parse_percent(const std::string &text, double *value) {
    char *end = nullptr;
    // strtod reports an out-of-range number through errno and never clears it, so an old value
    // would reject good input.
    errno = 0;
    *value = strtod(text.c_str(), &end);
    // The leading digit rules out what strtod would otherwise accept: blanks, signs, "inf" and
    // "nan". The test of *end refuses trailing text such as "5%".
    return !text.empty() && (isdigit((unsigned char)text[0])) && end && *end == 0 && errno == 0 && *value >= 0 &&
           *value <= 100;
}

health_status usage(const std::string &message) {
    fprintf(stderr, "veldrith-publish health: %s\n%s", message.c_str(), health_usage_text);
    return health_usage;
}

// The option parse ends the command here with *status set to value.
bool stop_with(health_status *status, health_status value) {
    *status = value;
    // Returns false so that parse_health_options can set the status and leave in one statement.
    return false;
}

// Fills options from argv: true when the check goes on, else false with the exit status in *status.
bool parse_health_options(int argc, char **argv, health_options *o, health_status *status) {
    bool min_given = false;
    // Starts at 2, behind the program name and the command word.
    for (int i = 2; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            // Help ends the parse at once, before the checks for missing options, and counts as
            // success.
            fputs(health_usage_text, stdout);
            return stop_with(status, health_nothing_changed);
        }
        bool takes_value = arg == "--halt-above" || arg == "--min-boots" || arg == "--sign-key" || arg == "--serial" ||
                           arg == "--clients" || arg == "--site" || arg == "--certificate" || arg == "--revocation";
        if (!takes_value) {
            // A lone "-" is not an option and is taken as the name of a log.
            if (arg.size() > 1 && arg[0] == '-') return stop_with(status, usage("unknown option '" + arg + "'"));
            o->logs.push_back(arg);
            continue;
        }
        if (i + 1 >= argc) return stop_with(status, usage(arg + " needs a value"));
        // The next argument is the value whatever it looks like, even when it starts with "-"; the
        // index moves on so that it is not read again as an option.
        std::string value = argv[++i];
        char *end = nullptr;
        if (arg == "--halt-above") {
            if (!parse_percent(value, &o->halt_above))
                return stop_with(status, usage("--halt-above needs a percentage from 0 to 100"));
            o->halt = true;
        } else if (arg == "--min-boots") {
            o->min_boots = strtoll(value.c_str(), &end, 10);
            // The digit test refuses signs and leading blanks, which strtoll would accept, and
            // *end refuses trailing text such as "10x".
            if (value.empty() || !isdigit((unsigned char)value[0]) || *end || o->min_boots < 1)
                return stop_with(status, usage("--min-boots needs a whole number of at least 1"));
            min_given = true;
        } else if (arg == "--certificate") {
            o->certificate = value;
        } else if (arg == "--revocation") {
            // Each --revocation adds a file, whereas a repeated --certificate or other option
            // replaces its earlier value.
            o->revocations.push_back(value);
        } else {
            (arg == "--sign-key" ? o->sign_key : arg == "--serial" ? o->serial : arg == "--clients" ? o->clients : o->site) =
                value;
        }
    }
    // Combinations are checked only after the loop, so the options may come in any order.
    if (o->logs.empty()) return stop_with(status, usage("name at least one LOG"));
    if (o->halt && (!min_given || o->sign_key.empty() || o->clients.empty() || o->site.empty()))
        return stop_with(status, usage("--halt-above needs --min-boots, --sign-key, --clients and --site"));
    // --site is left out on purpose of this list: without a halt it still adds the site's builds
    // to the report, which can change what counts as the build before.
    if (!o->halt && (min_given || !o->sign_key.empty() || !o->serial.empty() || !o->clients.empty() ||
                     !o->certificate.empty() || !o->revocations.empty()))
        return stop_with(status, usage("--min-boots, --sign-key, --serial, --certificate, --revocation and --clients "
                                       "only go with --halt-above"));
    return true;
}

// The builds being rolled out: each release a site rollout line offers to a share above 0, and the
// newest plain build (offered to everyone) when no rollout line names a plain build.
std::vector<std::string> builds_rolled_out(const std::vector<std::string> &names, const release_control &control) {
    std::vector<std::string> builds;
    bool plain_line = false;
    for (const std::string &name : names) {
        // A negative result is treated as no rollout line for this name. A share of 0 is a line
        // too, so a plain build held at 0 still sets plain_line.
        int percent = control.percent_for(name.c_str());
        if (percent >= 0 && !is_beta(name)) plain_line = true;
        if (percent > 0) builds.push_back(name);
    }
    if (!plain_line)
        for (const std::string &name : names)
            if (!is_beta(name)) {
                // This build can't be in the list already: plain_line is false only if no plain
                // name had a share. It goes first, ahead of any beta builds.
                builds.insert(builds.begin(), name);
                break;
            }
    return builds;
}

// Why build stays: empty when it is to be halted.
std::string reason_to_keep(const health_options &o, const std::string &build, const boot_counts &counts,
                           const std::string &before, const boot_counts &before_counts) {
    char text[400];
    // The tests run in this order so that a rate from too few boots is not judged at all.
    if (counts.boots < o.min_boots) {
        snprintf(text, sizeof text, "%s has %lld reported boots, fewer than --min-boots %lld", build.c_str(),
                 counts.boots, o.min_boots);
    } else if (!(rate_of(counts) > o.halt_above)) {
        // The comparison is strict: with a limit of 5, 1 failure in 20 boots (5.0 %) keeps the
        // build, while 2 in 20 (10.0 %) goes on to the next test.
        snprintf(text, sizeof text, "the failure rate of %s, %.1f %%, is not above %g %%", build.c_str(),
                 rate_of(counts), o.halt_above);
    } else if (!(rate_of(counts) > rate_of(before_counts))) {
        // Reached only with a rate above 0, so the build before has a rate above 0 too. Hence it
        // has reports, and its name is not empty here.
        snprintf(text, sizeof text, "the failure rate of %s, %.1f %%, is not above that of %s, %.1f %%",
                 build.c_str(), rate_of(counts), before.c_str(), rate_of(before_counts));
    } else {
        return "";
    }
    return text;
}

// The publish that halts the builds, keeping the site's other shares and its newest plain and beta
// builds.
std::vector<std::string> halt_arguments(const health_options &o, const std::set<std::string> &halted,
                                        const std::vector<std::string> &names, const release_control &control) {
    // Laid out like an argv, with the program name first and the options behind it.
    std::vector<std::string> args = {"veldrith-publish", "--sign-key", o.sign_key};
    if (!o.serial.empty()) args.insert(args.end(), {"--serial", o.serial});
    if (!o.certificate.empty()) args.insert(args.end(), {"--certificate", o.certificate});
    for (const std::string &revocation : o.revocations) args.insert(args.end(), {"--revocation", revocation});
    bool plain_seen = false, beta_seen = false;
    for (const std::string &name : names) {
        // A reference to the flag of the name's own kind, so the first plain and the first beta
        // name are each passed on once.
        bool &seen = is_beta(name) ? beta_seen : plain_seen;
        if (!seen) args.insert(args.end(), {is_beta(name) ? "--first-beta" : "--first", name});
        seen = true;
        int percent = control.percent_for(name.c_str());
        // A halted build gets 0 even if it had no rollout line before. Another build keeps its
        // share, including 0, and one without a line gets none: for r3 halted, r2 at 50 and r1
        // without a line, the result is "r3=0" and "r2=50".
        if (halted.count(name))
            args.insert(args.end(), {"--rollout", name + "=0"});
        else if (percent >= 0)
            args.insert(args.end(), {"--rollout", name + "=" + std::to_string(percent)});
    }
    args.insert(args.end(), {o.clients, o.site});
    return args;
}

}  // namespace

// The nine fields of the combined format are address, identity, user, time, request, status, size,
// referrer and agent. Index 4 is therefore the request and 8 the User-Agent; a line with fewer
// fields is refused, and anything behind the ninth is ignored.
int health_parse_log_line(const std::string &line, std::string *name, bool *failed) {
    std::string fields[9];
    size_t at = 0;
    for (std::string &field : fields)
        if (!next_field(line, &at, &field)) return 0;
    if (!is_manifest_request(fields[4])) return 0;
    return parse_user_agent(fields[8], name, failed);
}

// Reads the logs, prints the report and, if asked, decides for each build and publishes once.
// publish is called at most once, with the list from halt_arguments, and returns 0 on success; the
// return value here becomes the exit status.
health_status health_command(int argc, char **argv, int (*publish)(const std::vector<std::string> &args)) {
    health_options o;
    health_status status = health_nothing_changed;
    if (!parse_health_options(argc, argv, &o, &status)) return status;
    std::map<std::string, boot_counts> counts;
    std::string error;
    long long lines = 0;
    // One log that fails ends the command before anything is printed to stdout, because rates from
    // part of the logs could mislead.
    for (const std::string &log : o.logs)
        if (!read_log(log, &counts, &lines, &error)) {
            fprintf(stderr, "veldrith-publish health: %s\n", error.c_str());
            return health_error;
        }
    std::vector<std::string> names;
    release_control control;
    if (!o.site.empty() && !read_site_manifest(o.site, &names, &control, &error)) {
        fprintf(stderr, "veldrith-publish health: %s\n", error.c_str());
        return health_error;
    }
    // Names from both the site and the logs, so a build that has left the manifest but still
    // reports boots can serve as the build before.
    std::set<std::string> known(names.begin(), names.end());
    for (const auto &c : counts) known.insert(c.first);
    printf("Read %lld log lines.\n", lines);
    print_builds(counts, known);
    // The plain report ends here; what follows can change the site.
    if (!o.halt) return health_nothing_changed;

    std::vector<std::string> builds = builds_rolled_out(names, control);
    if (builds.empty()) {
        printf("Nothing changed: no build is being rolled out in %s.\n", o.site.c_str());
        return health_nothing_changed;
    }
    std::set<std::string> halted;
    for (const std::string &build : builds) {
        std::string before = predecessor(known, build);
        // The [] lookups add an entry with zero counts for names without reports. References into
        // a std::map stay valid when entries are added, and known is a separate set, so later
        // predecessors do not change.
        std::string why = reason_to_keep(o, build, counts[build], before, counts[before]);
        if (!why.empty()) {
            printf("Not halted: %s.\n", why.c_str());
            // One healthy build does not end the loop; each build is judged on its own.
            continue;
        }
        printf("Halting %s: failure rate %.1f %% over %lld boots, above %g %% and above %s (%.1f %%).\n",
               build.c_str(), rate_of(counts[build]), counts[build].boots, o.halt_above,
               before.empty() ? "(none)" : before.c_str(), rate_of(counts[before]));
        halted.insert(build);
    }
    if (halted.empty()) {
        printf("Nothing changed.\n");
        return health_nothing_changed;
    }
    // Pushes the report out first, so that it is not left in the buffer behind messages that
    // publish may write to another stream.
    fflush(stdout);
    // All halted builds go into a single publish, so they are halted together.
    if (publish(halt_arguments(o, halted, names, control)) != 0) {
        fprintf(stderr, "veldrith-publish health: the halt could not be published; the site is as it was\n");
        return health_error;
    }
    // Printed only once the publish has succeeded, one line for each build in byte order of the
    // names.
    for (const std::string &build : halted) printf("Halted: %s is now offered to 0 %% of players.\n", build.c_str());
    return health_halted;
}

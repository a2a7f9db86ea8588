// veldrith-publish health, run as the operator runs it: boot outcomes counted per build from access
// logs the tests write (plain and gzip, hostile lines among them), and the halt of a failing rollout
// that republishes the site, or leaves it byte for byte alone.
#include "publish_fixture.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace publish_fixture;
using testing_support::count_of;
using testing_support::read_file;
using testing_support::run_tool;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Feeds made-up access logs to the health command and compares its exit status and printed lines
// with what those logs should yield. Small builders produce log text for one build and outcome, or
// text that must count for nothing, and the tests join the pieces into files in temporary
// directories. The halt tests share a fixture that first makes a key and client builds; a test
// then publishes a site before checking it, since a halt rewrites an existing release. Snapshots
// of the site around a check show whether it was touched. Status 0 means no halt, 1 an unreadable
// log or failed publish, 2 bad options and 3 a halt.
const std::string kManifestPath = "/downloads/qorvex_v3/manifest_macos_executables.txt.gz";

// One combined log line of a manifest request with agent as its User-Agent.
std::string log_line(const std::string &agent, const std::string &request = "GET " + kManifestPath + " HTTP/1.1") {
    // Neither argument is escaped here, so a caller that wants a backslash or quote in the entry
    // has to write it as the log would hold it. The closing newline lets entries be joined by
    // plain concatenation.
    return "127.0.0.1 - - [18/Dec/2026:06:00:00 +0000] \"" + request + "\" 200 812 \"-\" \"" + agent + "\"\n";
}

std::string boots(const std::string &name, bool failed, int count) {
    std::string lines;
    for (int i = 0; i < count; i++)
        lines += log_line("veldrith-launcher/1.096-ruv-rc3 (boot " + name + (failed ? " failed)" : " ok)"));
    return lines;
}

// Lines no boot may be counted from, each with a boot comment somewhere in it.
std::string hostile_lines() {
    // A comment that would count in a sound entry, so each use below isolates what is wrong with
    // the rest of the line. It names client-1.1, the build whose genuine boots follow these lines,
    // so a line counted by mistake changes the expected totals.
    const std::string ok = "veldrith-launcher/1.096-ruv-rc3 (boot client-1.1 ok)";
    std::string lines;
    lines += log_line(ok, "GET /downloads/qorvex_v3/client-1.1 HTTP/1.1");             // not the manifest
    lines += log_line(ok, "HEAD " + kManifestPath + " HTTP/1.1");                       // not a GET
    lines += log_line("veldrith-launcher/1.096-ruv-rc3");                               // no boot yet
    lines += log_line("veldrith-launcher/1.096-ruv-rc3 (boot client-1.1 maybe)");       // no outcome
    lines += log_line("veldrith-launcher/1.096-ruv-rc3 (boot  ok)");                    // no name
    lines += log_line("veldrith-launcher/ (boot client-1.1 ok)");                       // no version
    lines += log_line("curl/7.88 (boot client-1.1 ok)");                                // another program
    // The literal puts a backslash and a quote into the log, so the second boot comment still
    // belongs to the same User-Agent field.
    lines += log_line("veldrith-launcher/1 (boot client-1.1 ok) \\\" (boot client-1.1 failed)");  // escaped quote
    lines += log_line("veldrith-launcher/1 (boot ../client-1.1 failed)");               // a name never installed
    lines += log_line("veldrith-launcher/1 (boot client-1.1\\x22 failed)");             // an escaped byte
    // The timestamp's bracket is never closed, though the quoted fields after it are well formed.
    lines += "127.0.0.1 - - [18/Dec/2026 \"GET " + kManifestPath + " HTTP/1.1\" 200 1 \"-\" \"" + ok + "\"\n";
    lines += "\"GET " + kManifestPath + " HTTP/1.1\" \"" + ok + "\"\n";                    // fields missing
    // The byte count is too large for 64 bits, and neither the agent's quote nor the line is
    // ended; the newline that starts the next piece ends it.
    lines += "127.0.0.1 - - [t] \"GET " + kManifestPath + " HTTP/1.1\" 200 99999999999999999999 \"-\" \"" + ok;  // unclosed
    lines += "\n" + std::string(100000, 'x') + log_line(ok);                             // a huge line
    // The explicit length 3 matters: built from the bare literal, the string would stop at the
    // leading NUL and be empty, leaving an ordinary line that counts.
    lines += std::string("\0\xff\xfe", 3) + log_line(ok);                                // binary bytes
    lines += "\n\n\r\n";
    return lines;
}

// The -k keeps the plain file, so a test can use both forms, and -f overwrites an earlier .gz. The
// path is put between single quotes for the shell and so must not contain one.
std::string gzip_file(const std::string &path) {
    run_tool("/bin/sh", {"-c", "gzip -kf '" + path + "'"});
    return path + ".gz";
}

LauncherResult health(std::vector<std::string> args) {
    args.insert(args.begin(), "health");
    return publish(args);
}

TEST(PublishHealth, EachBuildsBootsFailuresAndRateBesideTheBuildBeforeIt) {
    TempDir logs;
    // Each of the two newer builds appears in two separate runs, so the totals must be summed by
    // name: client-1.1 has 3 failed and 1 ok, 3 of 4 or 75.0 %; client-1.0 has 4 ok and 1 failed,
    // 1 of 5 or 20.0 %.
    std::string mixed = boots("client-1.1", true, 3) + boots("client-1.0", false, 4) + boots("client-1.1", false, 1) +
                        boots("client-1.0", true, 1) + boots("client-0.9", false, 2);
    ASSERT_TRUE(write_file(logs.file("mixed.log"), mixed));
    // The genuine boots come after the hostile text, so the count of 2 also shows that reading
    // goes on past the bad lines.
    ASSERT_TRUE(write_file(logs.file("hostile.log"), hostile_lines() + boots("client-1.1", true, 2)));
    ASSERT_TRUE(write_file(logs.file("only-1.2.log"), boots("client-1.2", false, 5)));
    std::string mixed_gz = gzip_file(logs.file("mixed.log"));
    std::string hostile_gz = gzip_file(logs.file("hostile.log"));
    // In the last case client-1.1 adds up across files: 4 + 2 = 6 boots and 3 + 2 = 5 failures,
    // 83.3 %.
    struct Case {
        const char *what;
        std::vector<std::string> logs;
        std::vector<std::string> lines;  // expected in the output, in order
    } cases[] = {
        {"plain",
         {logs.file("mixed.log")},
         {"client-1.1: 4 boots reported, 3 failed (75.0 %); before it client-1.0: 5 boots reported, 1 failed (20.0 %)",
          "client-1.0: 5 boots reported, 1 failed (20.0 %); before it client-0.9: 2 boots reported, 0 failed (0.0 %)",
          "client-0.9: 2 boots reported, 0 failed (0.0 %); before it (none): -"}},
        {"gzip",
         {mixed_gz},
         {"client-1.1: 4 boots reported, 3 failed (75.0 %); before it client-1.0: 5 boots reported, 1 failed (20.0 %)"}},
        {"hostile lines count nothing",
         {logs.file("hostile.log")},
         {"client-1.1: 2 boots reported, 2 failed (100.0 %); before it (none): -"}},
        {"several logs, plain and gzip, add up",
         {mixed_gz, hostile_gz, logs.file("only-1.2.log")},
         {"client-1.2: 5 boots reported, 0 failed (0.0 %); before it client-1.1: 6 boots reported, 5 failed (83.3 %)",
          "client-1.1: 6 boots reported, 5 failed (83.3 %); before it client-1.0: 5 boots reported, 1 failed (20.0 %)"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LauncherResult r = health(c.logs);
        ASSERT_EQ(r.exit_status, 0) << r.output;
        size_t at = 0;
        for (const std::string &line : c.lines) {
            size_t found = r.output.find("\n" + line + "\n", at);
            ASSERT_NE(found, std::string::npos) << line << "\n" << r.output;
            // Steps past the newline before the match only, because the newline that ends this
            // line must still be there to open the next one. Moving forward also enforces the
            // order of the lines.
            at = found + 1;
        }
        // The leading newline keeps out mentions of client-1.1 as the build before another, which
        // stand in the middle of a line.
        EXPECT_EQ(count_of(r.output, "\nclient-1.1: "), 1) << r.output;
    }
}

TEST(PublishHealth, UnreadableLogsAndBadOptionsSayWhyWithTheirStatus) {
    TempDir logs;
    ASSERT_TRUE(write_file(logs.file("ok.log"), boots("client-1.0", false, 1)));
    std::string corrupt = gzip_file(logs.file("ok.log"));
    std::string bytes = read_file(corrupt);
    // Changing bytes in the middle leaves the start of the file intact, so it still looks like
    // gzip and the damage shows only on unpacking.
    bytes[bytes.size() / 2] ^= 0x55;
    bytes[bytes.size() / 2 + 1] ^= 0x55;
    ASSERT_TRUE(write_file(corrupt, bytes));
    // Several cases have a bad value and also lack companion options; the expected message is
    // about the value, so values must be checked before missing companions.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {{logs.file("missing.log")}, 1, "cannot read the log"},
        {{corrupt}, 1, "cannot read the log"},
        {{}, 2, "name at least one LOG"},
        {{logs.file("ok.log"), "--halt-above", "5"}, 2, "--halt-above needs --min-boots, --sign-key, --clients and --site"},
        {{logs.file("ok.log"), "--halt-above", "101", "--min-boots", "1"}, 2, "--halt-above needs a percentage"},
        {{logs.file("ok.log"), "--halt-above", "x"}, 2, "--halt-above needs a percentage"},
        {{logs.file("ok.log"), "--halt-above", "5", "--min-boots", "0"}, 2, "--min-boots needs a whole number"},
        {{logs.file("ok.log"), "--min-boots", "3"}, 2, "only go with --halt-above"},
        {{logs.file("ok.log"), "--bogus"}, 2, "unknown option '--bogus'"},
    };
    for (const Case &c : cases) {
        LauncherResult r = health(c.args);
        EXPECT_EQ(r.exit_status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    }
}

// Every file below root with its bytes: a site that must not change.
void snapshot_into(const std::string &root, const std::string &relative, std::map<std::string, std::string> *out) {
    std::string directory = relative.empty() ? root : root + "/" + relative;
    DIR *dir = opendir(directory.c_str());
    if (!dir) return;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string child = relative.empty() ? name : relative + "/" + name;
        struct stat info;
        // lstat does not follow links, so a link to a directory is not descended into and cannot
        // cause a loop.
        if (lstat((root + "/" + child).c_str(), &info) != 0) continue;
        // Directories get no key of their own: the comparison covers file names and bytes, not
        // modes or empty directories.
        if (S_ISDIR(info.st_mode))
            snapshot_into(root, child, out);
        else
            (*out)[child] = read_file(root + "/" + child);
    }
    closedir(dir);
}

class PublishHealthHalt : public ::testing::Test {
protected:
    // These must stay declared before key, whose initialiser calls keys.file(); members are
    // initialised in declaration order.
    TempDir keys, clients, site, logs;
    std::string key = keys.file("release.key");

    void SetUp() override {
        std::string out;
        ASSERT_EQ(testing_support::run_publish({"keygen", key}, &out), 0) << out;
        for (const char *name : {"client-1.0", "client-1.1", "client-2.0-beta", "client-2.1-beta"})
            ASSERT_TRUE(write_file(clients.file(name), std::string("bytes of ") + name));
    }
    // The ASSERT here leaves only this helper, so a test carries on after a failed publish, with
    // the failure recorded.
    void publish_site(std::vector<std::string> options) {
        options.insert(options.end(), {"--sign-key", key, "--no-encodings", clients.path(), site.path()});
        LauncherResult r = publish(options);
        ASSERT_EQ(r.exit_status, 0) << r.output;
    }
    // Each call overwrites access.log, so a check sees only its own text and boots do not build up
    // between calls. The fixed serial 99 lets a test recognise the manifest a halt wrote. EXPECT
    // is used because ASSERT cannot be used in a function that returns a value.
    LauncherResult check(const std::string &log_text, const std::string &percent, const std::string &min_boots) {
        EXPECT_TRUE(write_file(logs.file("access.log"), log_text));
        return health({logs.file("access.log"), "--halt-above", percent, "--min-boots", min_boots, "--sign-key", key,
                       "--serial", "99", "--clients", clients.path(), "--site", site.path()});
    }
    std::string manifest() {
        bool magic = false;
        return gunzip(site.path() + kTree + kManifest, &magic);
    }
    std::map<std::string, std::string> snapshot() {
        std::map<std::string, std::string> files;
        snapshot_into(site.path(), "", &files);
        return files;
    }
};

TEST_F(PublishHealthHalt, AFailingBuildAtFullShareIsHaltedSignedAndTheOtherShareIsKept) {
    publish_site({"--rollout", "client-2.1-beta=30"});
    // client-1.1 fails 8 of 20, 40.0 %, and client-1.0 fails 1 of 50, 2.0 %. Exactly 20 boots are
    // enough for --min-boots 20.
    LauncherResult r = check(boots("client-1.1", true, 8) + boots("client-1.1", false, 12) +
                                 boots("client-1.0", true, 1) + boots("client-1.0", false, 49),
                             "10", "20");
    ASSERT_EQ(r.exit_status, 3) << r.output;
    EXPECT_NE(r.output.find("Halting client-1.1: failure rate 40.0 % over 20 boots, above 10 % and above client-1.0 (2.0 %)."),
              std::string::npos)
        << r.output;
    std::string text = manifest();
    std::vector<std::string> lines = testing_support::split_lines(text);
    ASSERT_GE(lines.size(), 4u) << text;
    EXPECT_EQ(lines[0].rfind("# veldrith-signature: ed25519 ", 0), 0u) << text;
    EXPECT_EQ(lines[1], "# veldrith-serial: 99");
    EXPECT_NE(text.find("# veldrith-rollout: 0 client-1.1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# veldrith-rollout: 30 client-2.1-beta\n"), std::string::npos) << text;
    // A halt changes the share, not the entries: client-1.1 is still listed, and still first.
    EXPECT_EQ(names_of(manifest_lines(site.path())),
              (std::vector<std::string>{"client-1.1", "client-2.1-beta", "client-2.0-beta", "client-1.0"}));

    // Halted already: the next check changes nothing.
    std::map<std::string, std::string> before = snapshot();
    // At share 0 client-1.1 is no longer a candidate despite 30 new failures, so the verdict is
    // about the beta, which this log does not mention.
    r = check(boots("client-1.1", true, 30), "10", "20");
    EXPECT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("Not halted: client-2.1-beta has 0 reported boots, fewer than --min-boots 20."),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(snapshot() == before);
}

TEST_F(PublishHealthHalt, AHealthyOrUnprovenRolloutLeavesTheSiteByteForByteAlone) {
    publish_site({"--rollout", "client-1.1=25"});
    std::map<std::string, std::string> before = snapshot();
    // The first three cases stop at successive conditions: too few boots (3 of 20), a rate not
    // above the limit (1 of 40, 2.5 %), then a rate above the limit but not above the earlier
    // build's (1 of 10 against 3 of 10).
    struct Case {
        std::string log;
        std::string percent, min_boots;
        std::string why;
    } cases[] = {
        {boots("client-1.1", true, 3), "10", "20", "client-1.1 has 3 reported boots, fewer than --min-boots 20"},
        {boots("client-1.1", true, 1) + boots("client-1.1", false, 39), "5", "20",
         "the failure rate of client-1.1, 2.5 %, is not above 5 %"},
        {boots("client-1.1", true, 1) + boots("client-1.1", false, 9) + boots("client-1.0", true, 3) +
             boots("client-1.0", false, 7),
         "5", "10", "the failure rate of client-1.1, 10.0 %, is not above that of client-1.0, 30.0 %"},
        // The beta's failures are not the staged plain build's.
        {boots("client-2.1-beta", true, 50) + boots("client-1.1", false, 50), "5", "10",
         "the failure rate of client-1.1, 0.0 %, is not above 5 %"},
    };
    for (const Case &c : cases) {
        LauncherResult r = check(c.log, c.percent, c.min_boots);
        EXPECT_EQ(r.exit_status, 0) << r.output;
        EXPECT_NE(r.output.find("Not halted: " + c.why + ".\nNothing changed.\n"), std::string::npos) << r.output;
        // The cases share one published site, so a change made by one would also fail those after
        // it.
        EXPECT_TRUE(snapshot() == before) << c.why;
    }
    // The staged build failing is halted, its share going from 25 to 0.
    LauncherResult r = check(boots("client-1.1", true, 10), "5", "10");
    // All 10 boots failed and the log has none for client-1.0, so an earlier build without reports
    // does not prevent a halt.
    EXPECT_EQ(r.exit_status, 3) << r.output;
    EXPECT_NE(manifest().find("# veldrith-rollout: 0 client-1.1\n"), std::string::npos) << manifest();
}

TEST_F(PublishHealthHalt, AHaltThatCannotBePublishedLeavesTheSiteAndSaysSo) {
    publish_site({});
    std::map<std::string, std::string> before = snapshot();
    // The key is no signing key: the publish refuses before any work.
    ASSERT_TRUE(write_file(key, "not a key"));
    // With 30 failures of 30 the halt is due, so status 1 instead of 3 comes from the publish
    // step. The key is spoiled only after publish_site, which signs with it.
    LauncherResult r = check(boots("client-1.1", true, 30), "5", "10");
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_NE(r.output.find("the halt could not be published; the site is as it was"), std::string::npos)
        << r.output;
    EXPECT_TRUE(snapshot() == before);
}

}  // namespace

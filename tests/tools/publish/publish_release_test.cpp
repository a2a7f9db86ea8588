// veldrith-publish's release control and its care for OUTPUT_DIR, run as the operator runs it:
// rollouts and withdrawals in the manifest, the dry run, patches in one-directory workflows, inputs
// checked before any work, publishing that a kill cannot leave half done, and names a cache may keep
// for ever that never change their bytes.
#include "cache_policy.h"
#include "publish_fixture.h"
#include "update/release_control.h"
#include "update/transfer_decode.h"

#include <gtest/gtest.h>
#include <dirent.h>
#include <map>
#include <regex>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace publish_fixture;
using testing_support::now_ms;
using testing_support::read_file;
using testing_support::sha256_hex;
using testing_support::sleep_ms;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Every file below root (relative name to its bytes and mode): a tree that must not change.
void snapshot_into(const std::string &root, const std::string &relative, std::map<std::string, std::string> *out) {
    std::string directory = relative.empty() ? root : root + "/" + relative;
    DIR *dir = opendir(directory.c_str());
    if (!dir) return;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string child = relative.empty() ? name : relative + "/" + name;
        struct stat info;
        if (lstat((root + "/" + child).c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            (*out)[child + "/"] = std::to_string(info.st_mode);
            snapshot_into(root, child, out);
        } else {
            (*out)[child] = std::to_string(info.st_mode) + ":" + read_file(root + "/" + child);
        }
    }
    closedir(dir);
}

std::map<std::string, std::string> snapshot(const std::string &root) {
    std::map<std::string, std::string> files;
    snapshot_into(root, "", &files);
    return files;
}

std::string manifest_text(const std::string &output_dir) {
    bool magic = false;
    return gunzip(output_dir + kTree + kManifest, &magic);
}

std::string keygen(const TempDir &keys) {
    std::string out;
    EXPECT_EQ(testing_support::run_publish({"keygen", keys.file("release.key")}, &out), 0) << out;
    return keys.file("release.key");
}

TEST(PublishRollout, TheShareIsACommentLineAfterTheSerialAndOnlyTheNewestOfAKindCanBeStaged) {
    TempDir keys, client, out;
    std::string key = keygen(keys);
    ASSERT_TRUE(write_file(client.file("client-1.0"), "one"));
    ASSERT_TRUE(write_file(client.file("client-1.1"), "two"));
    ASSERT_TRUE(write_file(client.file("client-beta-2"), "beta"));
    LauncherResult r = publish({"--sign-key", key, "--serial", "7", "--rollout", "client-1.1=25", "--rollout",
                                "client-beta-2=0", client.path(), out.path()});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    std::vector<std::string> lines = testing_support::split_lines(manifest_text(out.path()));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "# veldrith-serial: 7");
    EXPECT_EQ(lines[2], "# veldrith-rollout: 25 client-1.1");
    EXPECT_EQ(lines[3], "# veldrith-rollout: 0 client-beta-2");
    // The entries are unchanged: a launcher that ignores comment lines takes the release at once.
    EXPECT_EQ(names_of(manifest_lines(out.path())),
              (std::vector<std::string>{"client-1.1", "client-beta-2", "client-1.0"}));

    struct Case {
        std::vector<std::string> options;
        int status;
        std::string message;
    } cases[] = {
        {{"--rollout", "client-1.0=50"}, 1, "--rollout names 'client-1.0', which is not the newest plain release (that is 'client-1.1')"},
        {{"--rollout", "client-9=50"}, 1, "--rollout names 'client-9', which is not the newest plain release"},
        {{"--rollout", "client-1.1=101"}, 2, "--rollout does not take 'client-1.1=101'"},
        {{"--rollout", "client-1.1=-1"}, 2, "--rollout does not take"},
        {{"--rollout", "client-1.1"}, 2, "--rollout does not take"},
        {{"--rollout", "=5"}, 2, "--rollout does not take"},
    };
    std::map<std::string, std::string> before = snapshot(out.path());
    for (const Case &c : cases) {
        std::vector<std::string> args = c.options;
        args.push_back(client.path());
        args.push_back(out.path());
        LauncherResult bad = publish(args);
        EXPECT_EQ(bad.exit_status, c.status) << bad.output;
        EXPECT_NE(bad.output.find(c.message), std::string::npos) << bad.output;
        EXPECT_TRUE(snapshot(out.path()) == before) << c.options[1];
    }
}

TEST(PublishWithdraw, TheDigestComesFromTheReplacedManifestAndStaysWithdrawnInLaterReleases) {
    TempDir keys, client, out;
    std::string key = keygen(keys);
    ASSERT_TRUE(write_file(client.file("client-1.0"), "good"));
    ASSERT_TRUE(write_file(client.file("client-1.1"), "bad build"));
    ASSERT_EQ(publish({"--sign-key", key, client.path(), out.path()}).exit_status, 0);
    std::string bad_hash = sha256_hex("bad build");

    // Needs a key, and an entry of the manifest being replaced.
    LauncherResult unsigned_run = publish({"--withdraw", "client-1.1", client.path(), out.path()});
    EXPECT_EQ(unsigned_run.exit_status, 2);
    EXPECT_NE(unsigned_run.output.find("--withdraw needs --sign-key"), std::string::npos) << unsigned_run.output;
    LauncherResult unknown = publish({"--sign-key", key, "--withdraw", "client-0.9", client.path(), out.path()});
    EXPECT_EQ(unknown.exit_status, 1);
    EXPECT_NE(unknown.output.find("--withdraw names 'client-0.9', which is not an entry of the manifest being replaced"),
              std::string::npos)
        << unknown.output;

    // The bad file has left CLIENT_DIR: its digest still comes from the published manifest.
    ASSERT_EQ(unlink(client.file("client-1.1").c_str()), 0);
    LauncherResult r = publish({"--sign-key", key, "--withdraw", "client-1.1", client.path(), out.path()});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    std::string text = manifest_text(out.path());
    EXPECT_NE(text.find("\n# veldrith-withdrawn: " + bad_hash + " client-1.1\n"), std::string::npos) << text;
    EXPECT_EQ(names_of(manifest_lines(out.path())), (std::vector<std::string>{"client-1.0"}));

    // Later releases keep the withdrawal and never publish those bytes again, under any name.
    ASSERT_TRUE(write_file(client.file("client-1.1"), "bad build"));
    ASSERT_TRUE(write_file(client.file("client-1.2"), "fixed"));
    r = publish({"--sign-key", key, client.path(), out.path()});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("Not published, withdrawn: client-1.1"), std::string::npos) << r.output;
    text = manifest_text(out.path());
    EXPECT_EQ(testing_support::count_of(text, "# veldrith-withdrawn: " + bad_hash + " client-1.1\n"), 1) << text;
    EXPECT_EQ(names_of(manifest_lines(out.path())), (std::vector<std::string>{"client-1.2", "client-1.0"}));
}

TEST(PublishFirst, NamingANewestThatDoesNotSortLastIsWarnedAbout) {
    TempDir client, out;
    ASSERT_TRUE(write_file(client.file("client-1.0"), "old"));
    ASSERT_TRUE(write_file(client.file("client-1.1"), "new"));
    ASSERT_TRUE(write_file(client.file("client-beta-1"), "b1"));
    ASSERT_TRUE(write_file(client.file("client-beta-2"), "b2"));
    LauncherResult r = publish({"--first", "client-1.0", "--first-beta", "client-beta-1", client.path(), out.path()});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("warning: --first names 'client-1.0', but 'client-1.1' sorts after it; a launcher that "
                            "has 'client-1.1' installed boots 'client-1.1'"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("warning: --first-beta names 'client-beta-1', but 'client-beta-2' sorts after it"),
              std::string::npos)
        << r.output;
    r = publish({"--first", "client-1.1", "--first-beta", "client-beta-2", client.path(), out.path()});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
}

// The size of the encoding of target_hash from base_hash ("" for the compressed copy) in list.
int64_t encoded_size(const transfers_list &list, const std::string &target_hash, const std::string &base_hash) {
    for (const transfer_encoding &e : list.entries)
        if (target_hash == e.target_hash && base_hash == e.base_hash) return e.encoded_size;
    return -1;
}

TEST(PublishDryRun, EachEarlierReleaseGetsItsWayAndSizeAndNothingIsWritten) {
    TempDir r0, r1, r2, client, site, fresh_parent, real;
    ASSERT_TRUE(write_file(r0.file("client-1.0"), release_bytes(0, 20000)));
    ASSERT_TRUE(write_file(r1.file("client-1.1"), release_bytes(1, 20000)));
    ASSERT_TRUE(write_file(r2.file("client-1.2"), release_bytes(2, 20000)));
    ASSERT_TRUE(write_file(r2.file("aux-small"), "a file below the size worth encoding"));
    ASSERT_TRUE(write_file(client.file("client-1.2"), release_bytes(2, 20000)));
    ASSERT_TRUE(write_file(client.file("client-beta-3"), noise_bytes(300000)));
    ASSERT_TRUE(write_file(client.file("aux-small"), "a small file, always fetched plain"));
    // An earlier release published into the site: the dry run must leave it exactly as it is.
    ASSERT_EQ(publish({r1.path(), site.path()}).exit_status, 0);
    std::map<std::string, std::string> before = snapshot(site.path());

    std::vector<std::string> previous = {"--zstd-level", "3",          "--previous", r0.path(),
                                         "--previous",   r1.path(),    "--previous", r2.path()};
    std::vector<std::string> args = {"--dry-run"};
    args.insert(args.end(), previous.begin(), previous.end());
    args.push_back(client.path());
    args.push_back(site.path());
    LauncherResult r = publish(args);
    ASSERT_EQ(r.exit_status, 0) << r.output;
    EXPECT_TRUE(snapshot(site.path()) == before) << "a dry run writes nothing";
    // Nor does it create an OUTPUT_DIR that does not exist.
    args.back() = fresh_parent.file("site");
    ASSERT_EQ(publish(args).exit_status, 0);
    EXPECT_NE(access(fresh_parent.file("site").c_str(), F_OK), 0);

    // The real run's transfers list gives the sizes the dry run must have announced.
    args = previous;
    args.push_back(client.path());
    args.push_back(real.path());
    ASSERT_EQ(publish(args).exit_status, 0);
    transfers_list list = read_transfers(real.path());
    std::string target = sha256_hex(release_bytes(2, 20000)), plain_size = std::to_string(release_bytes(2, 20000).size());
    std::string noise_size = std::to_string(300000), small_size = std::to_string(std::string("a small file, always fetched plain").size());
    int64_t from0 = encoded_size(list, target, sha256_hex(release_bytes(0, 20000)));
    int64_t from1 = encoded_size(list, target, sha256_hex(release_bytes(1, 20000)));
    ASSERT_GT(from0, 0);
    ASSERT_GT(from1, 0);
    std::string expected = "A launcher with " + r0.path() + " installed would download:\n"
                           "  client-1.2: patch from client-1.0, " + std::to_string(from0) + " bytes instead of " + plain_size + "\n"
                           "  client-beta-3: plain, " + noise_size + " bytes\n"
                           "  aux-small: plain, " + small_size + " bytes\n"
                           "A launcher with " + r1.path() + " installed would download:\n"
                           "  client-1.2: patch from client-1.1, " + std::to_string(from1) + " bytes instead of " + plain_size + "\n"
                           "  client-beta-3: plain, " + noise_size + " bytes\n"
                           "  aux-small: plain, " + small_size + " bytes\n"
                           "A launcher with " + r2.path() + " installed would download:\n"
                           "  client-1.2: nothing (already installed)\n"
                           "  client-beta-3: plain, " + noise_size + " bytes\n"
                           "  aux-small: plain, " + small_size + " bytes\n";
    EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;

    // Against a release with nothing to patch from, the compressed copy is what a launcher takes.
    TempDir unrelated;
    ASSERT_TRUE(write_file(unrelated.file("client-beta-0"), "x"));
    LauncherResult c =
        publish({"--dry-run", "--zstd-level", "3", "--previous", unrelated.path(), client.path(), site.path()});
    ASSERT_EQ(c.exit_status, 0) << c.output;
    EXPECT_NE(c.output.find("  client-1.2: compressed, " + std::to_string(encoded_size(list, target, "")) +
                            " bytes instead of " + plain_size + "\n"),
              std::string::npos)
        << c.output;
}

// The patch for client-1.1 from client-1.0 in output_dir's list, decoded and checked.
void expect_patch_from_1_0(const std::string &output_dir, const std::string &old_bytes, const std::string &new_bytes,
                           const std::string &work) {
    transfers_list list = read_transfers(output_dir);
    const transfer_encoding *patch = nullptr;
    for (const transfer_encoding &e : list.entries)
        if (e.kind == transfer_zstd_patch && sha256_hex(new_bytes) == e.target_hash) patch = &e;
    ASSERT_NE(patch, nullptr) << "no patch for client-1.1";
    EXPECT_EQ(std::string(patch->base_hash), sha256_hex(old_bytes));
    ASSERT_TRUE(write_file(work + "/base", old_bytes));
    Buffer why;
    ASSERT_EQ(transfer_decode((output_dir + kTree + patch->path).c_str(), (work + "/base").c_str(),
                              (int64_t)new_bytes.size(), (work + "/decoded").c_str(), nullptr, &why),
              1)
        << why.text;
    EXPECT_TRUE(read_file(work + "/decoded") == new_bytes);
}

TEST(PublishOneDirectory, PublishingIntoTheTreeItPatchesFromMakesPatches) {
    std::string old_bytes = release_bytes(0, 20000), new_bytes = release_bytes(1, 20000);
    // --previous names the output tree itself, where the new release is about to land.
    {
        TempDir clients, site, work;
        ASSERT_TRUE(write_file(clients.file("client-1.0"), old_bytes));
        ASSERT_EQ(publish({clients.path(), site.path()}).exit_status, 0);
        ASSERT_TRUE(write_file(clients.file("client-1.1"), new_bytes));
        LauncherResult r = publish({"--zstd-level", "3", "--previous", site.path(), clients.path(), site.path()});
        ASSERT_EQ(r.exit_status, 0) << r.output;
        expect_patch_from_1_0(site.path(), old_bytes, new_bytes, work.path());
        // Publishing the same release again still patches from the file before it.
        r = publish({"--zstd-level", "3", "--previous", site.path(), clients.path(), site.path()});
        ASSERT_EQ(r.exit_status, 0) << r.output;
        expect_patch_from_1_0(site.path(), old_bytes, new_bytes, work.path());
    }
    // --previous names the client directory that holds both releases.
    {
        TempDir clients, site, work;
        ASSERT_TRUE(write_file(clients.file("client-1.0"), old_bytes));
        ASSERT_TRUE(write_file(clients.file("client-1.1"), new_bytes));
        LauncherResult r = publish({"--zstd-level", "3", "--previous", clients.path(), clients.path(), site.path()});
        ASSERT_EQ(r.exit_status, 0) << r.output;
        expect_patch_from_1_0(site.path(), old_bytes, new_bytes, work.path());
        // Nothing patches the older release from the newer one.
        for (const transfer_encoding &e : read_transfers(site.path()).entries)
            EXPECT_FALSE(e.kind == transfer_zstd_patch && sha256_hex(old_bytes) == e.target_hash) << e.path;
    }
}

// The patch for target from base in the output tree's transfers list, decoded from base's bytes to
// target's; false (with a failure) when there is none or it does not decode.
void expect_patch(const std::string &output_dir, const std::string &base_bytes, const std::string &target_bytes,
                  const std::string &work, const std::string &what) {
    const transfer_encoding *patch = nullptr;
    transfers_list list = read_transfers(output_dir);
    for (const transfer_encoding &e : list.entries)
        if (e.kind == transfer_zstd_patch && sha256_hex(target_bytes) == e.target_hash &&
            sha256_hex(base_bytes) == e.base_hash)
            patch = &e;
    ASSERT_NE(patch, nullptr) << what;
    ASSERT_TRUE(write_file(work + "/base", base_bytes));
    Buffer why;
    ASSERT_EQ(transfer_decode((output_dir + kTree + patch->path).c_str(), (work + "/base").c_str(),
                              (int64_t)target_bytes.size(), (work + "/decoded").c_str(), nullptr, &why),
              1)
        << what << ": " << why.text;
    EXPECT_TRUE(read_file(work + "/decoded") == target_bytes) << what;
}

// Republishing a tree as the operator does it (a halt, a withdrawal, a roll back), without naming
// --previous, keeps the patches from the builds players hold to the builds still offered.
TEST(PublishOneDirectory, RepublishingATreeKeepsThePatchesItsPlayersNeed) {
    std::vector<std::string> bytes = {release_bytes(0, 20000), release_bytes(1, 20000), release_bytes(2, 20000)};
    struct Case {
        const char *what;
        std::vector<std::string> options;
        bool roll_back;  // the bytes of client-1.1 again, as client-1.2.1
        // (base, target) releases by index into bytes (3 for client-1.2.1) that must have a patch
        std::vector<std::pair<int, int>> patches;
    } cases[] = {
        {"halt", {"--rollout", "client-1.2=0"}, false, {{1, 2}, {0, 1}}},
        {"withdraw", {"--withdraw", "client-1.2"}, false, {{0, 1}}},
        {"roll back", {}, true, {{1, 3}, {1, 2}, {0, 1}}},
    };
    TempDir keys;
    std::string key = keygen(keys);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir clients, site, work;
        ASSERT_TRUE(write_file(clients.file("client-1.0"), bytes[0]));
        ASSERT_TRUE(write_file(clients.file("client-1.1"), bytes[1]));
        ASSERT_EQ(publish({"--sign-key", key, "--zstd-level", "3", clients.path(), site.path()}).exit_status, 0);
        ASSERT_TRUE(write_file(clients.file("client-1.2"), bytes[2]));
        LauncherResult r = publish({"--sign-key", key, "--zstd-level", "3", clients.path(), site.path()});
        ASSERT_EQ(r.exit_status, 0) << r.output;
        expect_patch(site.path(), bytes[1], bytes[2], work.path(), "the release before the command");

        if (c.roll_back) ASSERT_TRUE(write_file(clients.file("client-1.2.1"), bytes[1]));
        std::vector<std::string> args = {"--sign-key", key, "--zstd-level", "3"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {clients.path(), site.path()});
        r = publish(args);
        ASSERT_EQ(r.exit_status, 0) << r.output;
        std::vector<std::string> all = bytes;
        all.push_back(bytes[1]);
        for (const auto &p : c.patches)
            expect_patch(site.path(), all[p.first], all[p.second], work.path(),
                         "patch " + std::to_string(p.first) + " to " + std::to_string(p.second));
        // Publishing the tree once more keeps them again.
        r = publish({"--sign-key", key, "--zstd-level", "3", clients.path(), site.path()});
        ASSERT_EQ(r.exit_status, 0) << r.output;
        for (const auto &p : c.patches)
            expect_patch(site.path(), all[p.first], all[p.second], work.path(),
                         "again: patch " + std::to_string(p.first) + " to " + std::to_string(p.second));
    }
}

// Two shares for one release leave the intent unclear: refused before any work.
TEST(PublishRollout, ASecondShareForOneReleaseIsRefusedBeforeAnyWork) {
    TempDir keys, client, out;
    std::string key = keygen(keys);
    ASSERT_TRUE(write_file(client.file("client-1.0"), "one"));
    ASSERT_TRUE(write_file(client.file("client-1.1"), "two"));
    ASSERT_EQ(publish({"--sign-key", key, client.path(), out.path()}).exit_status, 0);
    std::map<std::string, std::string> before = snapshot(out.path());
    // A key that cannot sign would be the first complaint of any run that did work.
    LauncherResult r = publish({"--sign-key", keys.file("missing.key"), "--rollout", "client-1.1=10", "--rollout",
                                "client-1.1=50", client.path(), out.path()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.output.find("--rollout names 'client-1.1' twice"), std::string::npos) << r.output;
    EXPECT_TRUE(snapshot(out.path()) == before);
}

TEST(PublishInputs, ABadKeyFailsAtOnceAndLeavesOutputDirByteIdentical) {
    TempDir keys, client, site;
    std::string key = keygen(keys);
    ASSERT_TRUE(write_file(client.file("client-1.0"), release_bytes(0, 20000)));
    ASSERT_EQ(publish({"--sign-key", key, client.path(), site.path()}).exit_status, 0);
    // A release that takes seconds to compress.
    for (int i = 1; i <= 3; i++) ASSERT_TRUE(write_file(client.file("client-1." + std::to_string(i)), release_bytes(i, 200000)));
    ASSERT_TRUE(write_file(keys.file("garbage.key"), "not a key\n"));
    ASSERT_EQ(system(("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out '" + keys.file("rsa.key") +
                      "' 2>/dev/null")
                         .c_str()),
              0);
    std::map<std::string, std::string> before = snapshot(site.path());
    struct Case {
        std::string key;
        std::string message;
    } cases[] = {
        {keys.file("missing.key"), "cannot sign with --sign-key: cannot read '" + keys.file("missing.key") + "'"},
        {keys.file("garbage.key"), "does not hold an Ed25519 private key"},
        {keys.file("rsa.key"), "does not hold an Ed25519 private key"},
    };
    for (const Case &c : cases) {
        long long start = now_ms();
        LauncherResult r = publish({"--sign-key", c.key, "--previous", site.path(), client.path(), site.path()});
        long long took = now_ms() - start;
        EXPECT_EQ(r.exit_status, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_LT(took, 1000) << "the key is checked before any work";
        EXPECT_TRUE(snapshot(site.path()) == before) << c.key;
    }
    // A failure found later (an earlier release that cannot be read) leaves it as it was too.
    LauncherResult r = publish({"--sign-key", key, "--previous", keys.file("nowhere"), client.path(), site.path()});
    EXPECT_EQ(r.exit_status, 1) << r.output;
    EXPECT_TRUE(snapshot(site.path()) == before);
    // And a failed run creates no OUTPUT_DIR.
    r = publish({"--sign-key", keys.file("garbage.key"), client.path(), keys.file("new-site")});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(access(keys.file("new-site").c_str(), F_OK), 0);
}

// Every entry of the manifest in output_dir names a file of its size and digest.
void expect_manifest_consistent(const std::string &output_dir, const std::string &when) {
    for (const Line &line : manifest_lines(output_dir)) {
        std::string bytes = read_file(output_dir + kTree + line.name);
        EXPECT_EQ((int)bytes.size(), line.size) << when << ": " << line.name;
        EXPECT_EQ(sha256_hex(bytes), line.hash) << when << ": " << line.name;
    }
}

TEST(PublishInterrupted, AKilledPublishNeverLeavesAManifestNamingAMissingOrDifferentFile) {
    TempDir keys, client, site;
    std::string key = keygen(keys);
    ASSERT_TRUE(write_file(client.file("client-1.0"), release_bytes(0, 60000)));
    ASSERT_EQ(publish({"--sign-key", key, client.path(), site.path()}).exit_status, 0);
    // The next release: several files, so that a kill lands between them as well as inside a step.
    for (int i = 1; i <= 4; i++)
        ASSERT_TRUE(write_file(client.file("client-1." + std::to_string(i)), release_bytes(i, 60000)));
    std::string binary = testing_support::publish_binary();
    for (int delay : {5, 20, 50, 100, 150, 200, 300, 400, 500, 650, 800}) {
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            freopen("/dev/null", "w", stdout);
            freopen("/dev/null", "w", stderr);
            execl(binary.c_str(), binary.c_str(), "--zstd-level", "3", "--sign-key", key.c_str(), "--previous", site.path().c_str(),
                  client.path().c_str(), site.path().c_str(), (char *)nullptr);
            _exit(127);
        }
        sleep_ms(delay);
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        expect_manifest_consistent(site.path(), "killed after " + std::to_string(delay) + " ms");
    }
    // A run to the end cleans up what the killed ones left and publishes the release.
    LauncherResult r =
        publish({"--zstd-level", "3", "--sign-key", key, "--previous", site.path(), client.path(), site.path()});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    expect_manifest_consistent(site.path(), "after a complete run");
    EXPECT_EQ(manifest_lines(site.path()).size(), 5u);
    EXPECT_NE(access((site.path() + "/.veldrith-publish-staging").c_str(), F_OK), 0);
}

// The manifest's hash for name, or the empty text when it does not list it.
std::string listed_hash(const std::string &output_dir, const std::string &name) {
    for (const Line &line : manifest_lines(output_dir))
        if (line.name == name) return line.hash;
    return "";
}

TEST(PublishNames, OtherBytesUnderAPublishedNameAreRefusedBeforeAnyWorkUnlessReplaceNamesThem) {
    TempDir client, site;
    ASSERT_TRUE(write_file(client.file("client-0.9"), release_bytes(9, 3000)));
    ASSERT_TRUE(write_file(client.file("client-1.0"), release_bytes(0, 3000)));
    ASSERT_EQ(publish({client.path(), site.path()}).exit_status, 0);
    // client-0.9 leaves the manifest, but its file stays served (and cached).
    ASSERT_EQ(unlink(client.file("client-0.9").c_str()), 0);
    ASSERT_EQ(publish({client.path(), site.path()}).exit_status, 0);
    ASSERT_EQ(listed_hash(site.path(), "client-0.9"), "");
    std::map<std::string, std::string> before = snapshot(site.path());

    struct Case {
        const char *why;
        std::string name, bytes;
        std::vector<std::string> options;
        std::string message;
    } cases[] = {
        {"listed by the manifest", "client-1.0", release_bytes(1, 3000), {},
         "cannot publish 'client-1.0': the tree already publishes other bytes under this name"},
        {"served, though the manifest dropped it", "client-0.9", release_bytes(8, 3000), {},
         "cannot publish 'client-0.9': the tree already publishes other bytes under this name"},
        {"--replace of another name", "client-1.0", release_bytes(1, 3000), {"--replace", "client-0.9"},
         "cannot publish 'client-1.0'"},
        {"--replace of a name this run does not publish", "client-1.0", release_bytes(0, 3000),
         {"--replace", "client-2.0"}, "--replace names 'client-2.0', which this run does not publish"},
    };
    for (const Case &c : cases) {
        TempDir changed;
        ASSERT_TRUE(write_file(changed.file("client-1.0"), read_file(client.file("client-1.0"))));
        ASSERT_TRUE(write_file(changed.file("client-0.9"), release_bytes(9, 3000)));
        ASSERT_TRUE(write_file(changed.file(c.name), c.bytes));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {changed.path(), site.path()});
        LauncherResult r = publish(args);
        EXPECT_EQ(r.exit_status, 1) << c.why << ": " << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.why << ": " << r.output;
        EXPECT_EQ(r.output.find("zstd "), std::string::npos) << c.why << ": refused before any encoding";
        EXPECT_TRUE(snapshot(site.path()) == before) << c.why;
    }

    // Named with --replace, the new bytes go out under the name, with a warning about caches.
    std::string fixed = release_bytes(1, 3000);
    ASSERT_TRUE(write_file(client.file("client-1.0"), fixed));
    LauncherResult r = publish({"--replace", "client-1.0", client.path(), site.path()});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    EXPECT_NE(r.output.find("warning: replacing the published bytes of 'client-1.0'"), std::string::npos) << r.output;
    EXPECT_EQ(listed_hash(site.path(), "client-1.0"), sha256_hex(fixed));
    EXPECT_TRUE(read_file(site.path() + kTree + "client-1.0") == fixed);
    expect_manifest_consistent(site.path(), "after --replace");
    // The same bytes again need no --replace.
    EXPECT_EQ(publish({client.path(), site.path()}).exit_status, 0);
}

// --replace stopped before each of its renames in turn (strace kills the publisher as it enters the
// Nth rename): whatever the step, the served manifest names only files that hold its bytes, and one
// of the stops shows the interim manifest without the replaced name.
TEST(PublishNames, AReplaceStoppedBeforeAnyOfItsRenamesNeverServesAManifestNamingOtherBytes) {
    TempDir keys, client, pristine, site;
    std::string key = keygen(keys);
    ASSERT_TRUE(write_file(client.file("client-1.0"), release_bytes(0, 20000)));
    ASSERT_TRUE(write_file(client.file("client-1.1"), release_bytes(1, 20000)));
    ASSERT_EQ(publish({"--sign-key", key, "--zstd-level", "1", client.path(), pristine.path()}).exit_status, 0);
    std::string old_hash = listed_hash(pristine.path(), "client-1.1");
    // The new release replaces client-1.1's bytes and adds client-1.2.
    ASSERT_TRUE(write_file(client.file("client-1.1"), release_bytes(11, 20000)));
    ASSERT_TRUE(write_file(client.file("client-1.2"), release_bytes(2, 20000)));
    std::string new_hash = sha256_hex(read_file(client.file("client-1.1")));
    int interim_seen = 0, old_seen = 0;
    bool completed = false;
    for (int step = 1; step <= 40 && !completed; step++) {
        int status = -1;
        testing_support::run_tool("/bin/sh", {"-c", "rm -rf \"$1\" && cp -a \"$0\" \"$1\"", pristine.path(), site.path()},
                                  &status);
        ASSERT_EQ(status, 0);
        // (Leak checking cannot run under a tracer: a sanitizer build checks this run without it.)
        std::string out = testing_support::run_tool(
            "/usr/bin/env",
            {"ASAN_OPTIONS=detect_leaks=0", "/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
             "trace=rename,renameat,renameat2", "-e",
             "inject=rename,renameat,renameat2:signal=KILL:when=" + std::to_string(step),
             testing_support::publish_binary(), "--sign-key", key, "--zstd-level", "1", "--replace", "client-1.1",
             "--previous", site.path(), client.path(), site.path()},
            &status);
        completed = out.find("Wrote ") != std::string::npos;
        std::string when = "stopped before rename " + std::to_string(step);
        expect_manifest_consistent(site.path(), when);
        std::string listed = listed_hash(site.path(), "client-1.1");
        if (listed.empty()) interim_seen++;
        if (listed == old_hash) old_seen++;
        if (!listed.empty() && listed != old_hash) EXPECT_EQ(listed, new_hash) << when;
        if (listed.empty()) EXPECT_NE(listed_hash(site.path(), "client-1.2"), "") << when << ": the interim manifest";
    }
    EXPECT_TRUE(completed) << "a run with more steps than it has renames completes";
    EXPECT_GT(old_seen, 0);
    EXPECT_GT(interim_seen, 0) << "one stop falls between the interim manifest and the new one";
    EXPECT_EQ(listed_hash(site.path(), "client-1.1"), new_hash);
}

TEST(PublishNames, RepublishingAtAnotherLevelNeverChangesTheBytesUnderANameTheServerCallsImmutable) {
    TempDir old, client, site;
    ASSERT_TRUE(write_file(old.file("client-1.0"), release_bytes(0, 20000)));
    ASSERT_TRUE(write_file(client.file("client-1.1"), release_bytes(1, 20000)));
    std::map<std::string, std::string> immutable;  // relative path to bytes, over every run
    for (const std::vector<std::string> &options :
         std::vector<std::vector<std::string>>{{"--zstd-level", "19"},
                                               {"--zstd-level", "3"},
                                               {"--content-addressed", "--zstd-level", "19"},
                                               {"--content-addressed", "--zstd-level", "3"},
                                               {"--zstd-level", "1"}}) {
        std::vector<std::string> args = options;
        args.insert(args.end(), {"--previous", old.path(), client.path(), site.path()});
        LauncherResult r = publish(args);
        ASSERT_EQ(r.exit_status, 0) << r.output;
        int listed = 0;
        for (const transfer_encoding &e : read_transfers(site.path()).entries) {
            std::string url_path = kTree + e.path;
            std::string bytes = read_file(site.path() + url_path);
            listed++;
            if (std::string(update_server_cache_control(url_path.c_str())) != cache_control_immutable) continue;
            EXPECT_EQ(sha256_hex(bytes), e.encoded_hash) << "an immutable name is the digest of its bytes: " << e.path;
            auto seen = immutable.find(e.path);
            if (seen != immutable.end()) {
                EXPECT_TRUE(seen->second == bytes) << e.path << " changed its bytes";
            }
            immutable[e.path] = bytes;
        }
        EXPECT_EQ(listed, 2) << "the compressed copy and the patch: " << options[0];
    }
    // Names served as immutable were checked in the two content-addressed runs.
    EXPECT_GE(immutable.size(), 4u);
    // Every file under an immutable name, whichever run left it, still holds the bytes it was named by.
    for (const auto &kept : immutable) EXPECT_TRUE(read_file(site.path() + kTree + kept.first) == kept.second);
}

TEST(PublishProgress, ATerminalIsToldWhichFileIsWorkedOnAndHowFarAndAPipeIsNot) {
    TempDir old, client, site, piped;
    ASSERT_TRUE(write_file(old.file("client-1.0"), release_bytes(0, 20000)));
    ASSERT_TRUE(write_file(client.file("client-1.1"), release_bytes(1, 120000)));
    std::string command = "'" + testing_support::publish_binary() + "' --zstd-level 1 --previous '" + old.path() +
                          "' '" + client.path() + "' '" + site.path() + "'";
    int status = -1;
    // script(1) runs the publisher on a pseudo-terminal and copies what it shows.
    std::string shown = testing_support::run_tool("/usr/bin/script", {"-qec", command, "/dev/null"}, &status);
    EXPECT_EQ(status, 0) << shown;
    for (const char *needle : {"compressing client-1.1: 100 %", "patching client-1.1: 100 %", "compressing client-1.1: "})
        EXPECT_NE(shown.find(needle), std::string::npos) << needle << " in " << shown;
    // The file is larger than one step of work: part-way figures come before the whole.
    std::regex figure("compressing client-1\\.1: ([0-9]+) %");
    int part_way = 0;
    for (auto m = std::sregex_iterator(shown.begin(), shown.end(), figure); m != std::sregex_iterator(); ++m)
        part_way += std::stoi((*m)[1].str()) < 100;
    EXPECT_GT(part_way, 0) << shown;

    LauncherResult r = publish({"--zstd-level", "1", "--previous", old.path(), client.path(), piped.path()});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(r.output.find("compressing client-1.1: "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find('\r'), std::string::npos) << r.output;
}

}  // namespace

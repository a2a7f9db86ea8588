// The release publisher run as the operator runs it: a directory of client files in, the update
// server's tree out. The manifest is read back with zlib and the launcher's own line parser.
#include "digest_text.h"
#include "e2e_helpers.h"
#include "launcher_process.h"
#include "test_support.h"
#include "update/file_manifest.h"
#include "update/transfer_decode.h"
#include "update/transfers_list.h"
#include "publish_fixture.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

using testing_support::LauncherOptions;
using testing_support::LauncherResult;
using testing_support::read_file;
using testing_support::sha256_hex;
using testing_support::TempDir;
using testing_support::write_file;
using namespace publish_fixture;


// The three files cover a plain name, an empty file, and a name with both a directory and a blank
// in it. Lines are looked up by name, so this test does not depend on the order of the manifest.
TEST(Publish, ManifestHoldsSha256SizeAndNameOfEveryFileAndTheFilesAreCopied) {
    TempDir client, out;
    // The file below this directory shows that the manifest gives names relative to the client
    // directory, joined with '/'.
    ASSERT_EQ(mkdir(client.file("lib").c_str(), 0755), 0);
    // Known SHA-256 values: of "abc", of the empty text, and of "hello world\n".
    ASSERT_TRUE(write_file(client.file("client-1.096"), "abc"));
    ASSERT_TRUE(write_file(client.file("empty.dat"), ""));
    // A blank inside a name is allowed; only a leading one is refused, as a later test shows. The
    // size is 12: eleven characters and the line feed.
    ASSERT_TRUE(write_file(client.file("lib/tool name.dat"), "hello world\n"));
    LauncherResult r = publish({client.path(), out.path()});
    ASSERT_EQ(r.exit_status, 0) << r.output;

    std::vector<Line> lines = manifest_lines(out.path());
    // Three lines in total, together with each of the three names being found below, leaves no
    // room for a duplicate or an extra line.
    ASSERT_EQ(lines.size(), 3u);
    struct Want {
        const char *name, *hash;
        int size;
    } wants[] = {
        {"client-1.096", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad", 3},
        {"empty.dat", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0},
        {"lib/tool name.dat", "a948904f2f0f479b8f8197694b30184b0d2ed1c1cd2a1ec0fb85d299a192a447", 12},
    };
    for (const Want &w : wants) {
        bool found = false;
        for (const Line &l : lines) {
            if (l.name != w.name) continue;
            found = true;
            EXPECT_EQ(l.hash, w.hash) << w.name;
            EXPECT_EQ(l.size, w.size) << w.name;
        }
        EXPECT_TRUE(found) << w.name;
        // A correct hash in the manifest says nothing about the copy, so the published bytes are
        // compared with the source as well.
        EXPECT_EQ(read_file(out.path() + kTree + w.name), read_file(client.file(w.name))) << w.name;
    }
    EXPECT_NE(r.output.find(kManifest), std::string::npos) << "it reports what it wrote: " << r.output;
    // A web server running as another user must be able to read the tree.
    struct stat info;
    ASSERT_EQ(stat((out.path() + kTree + "lib/tool name.dat").c_str(), &info), 0);
    // 0044 is the read bit of the group (0040) and of others (0004), and both must be set: 0644 &
    // 0044 gives 0044 and passes, 0600 & 0044 gives 0 and fails.
    EXPECT_EQ(info.st_mode & 0044, 0044u);
    ASSERT_EQ(stat((out.path() + kTree + kManifest).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0044, 0044u);
    // The temporary name is spelled out here, not built from kManifest. The check passes for any
    // name that does not exist, so it has to follow the name the publisher really uses.
    EXPECT_FALSE(access((out.path() + kTree + "manifest_macos_executables.txt.publish-tmp").c_str(), F_OK) == 0)
        << "no temporary file stays behind";
}

// The first line is the newest plain file, the second the newest beta, and the rest follow by name
// in descending order. From 1.096, 1.097-beta, 1.096-beta and 1.095 the plain 1.096 leads although
// 1.097-beta sorts after it, then come 1.097-beta, 1.096-beta and 1.095. A kind that is absent
// leaves no gap: with betas only, the newest beta is first.
TEST(Publish, NewestPlainAndNewestBetaComeFirst) {
    struct Case {
        const char *what;
        std::vector<std::string> files;
        // --first and --first-beta replace the choice by name for their own kind only. With
        // --first-beta a-beta, the plain file c still leads and b-beta drops behind a-beta.
        std::vector<std::string> options;
        std::vector<std::string> order;
    } cases[] = {
        {"default: the names that sort last", {"client-1.095", "client-1.097", "client-1.096"}, {},
         {"client-1.097", "client-1.096", "client-1.095"}},
        {"default with betas", {"client-1.096", "client-1.097-beta", "client-1.096-beta", "client-1.095"}, {},
         {"client-1.096", "client-1.097-beta", "client-1.096-beta", "client-1.095"}},
        {"named first plain", {"client-1.095", "client-1.097", "client-1.096"}, {"--first", "client-1.096"},
         {"client-1.096", "client-1.097", "client-1.095"}},
        {"named first beta", {"a-beta", "b-beta", "c"}, {"--first-beta", "a-beta"}, {"c", "a-beta", "b-beta"}},
        {"betas only", {"x-beta", "y-beta"}, {}, {"y-beta", "x-beta"}},
    };
    for (const Case &c : cases) {
        TempDir client, out;
        for (const std::string &f : c.files) ASSERT_TRUE(write_file(client.file(f), f));
        // Options go before the two directories, and the client directory goes before the output
        // directory.
        std::vector<std::string> args = c.options;
        args.push_back(client.path());
        args.push_back(out.path());
        LauncherResult r = publish(args);
        // A failed run leaves no manifest worth comparing, so this ends the test; a wrong order
        // below is only recorded and the remaining cases still run.
        ASSERT_EQ(r.exit_status, 0) << c.what << ": " << r.output;
        EXPECT_EQ(names_of(manifest_lines(out.path())), c.order) << c.what;
    }
}

// The first run puts the tree at "site" within the directory that the second run reads. The
// publisher has to leave its own output out of the walk, or the second manifest would also list
// the copies below "site", and each further run would add more.
TEST(Publish, AnOutputTreeInsideTheClientDirectoryIsNotPublishedAgain) {
    TempDir client;
    ASSERT_TRUE(write_file(client.file("client-1"), "one"));
    std::string out = client.file("site");
    ASSERT_EQ(publish({client.path(), out}).exit_status, 0);
    ASSERT_TRUE(write_file(client.file("client-2"), "two"));
    LauncherResult r = publish({client.path(), out});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    EXPECT_EQ(names_of(manifest_lines(out)), (std::vector<std::string>{"client-2", "client-1"}));
}

// With --link the tree holds a second name for the same file, not a copy, so a later change of the
// original in place also changes what is published. The manifest still carries the size, here
// 70000.
TEST(Publish, HardLinkModeLinksTheOriginals) {
    TempDir client, out;
    ASSERT_TRUE(write_file(client.file("client-2"), std::string(70000, 'z')));
    LauncherResult r = publish({"--link", client.path(), out.path()});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    struct stat a, b;
    ASSERT_EQ(stat(client.file("client-2").c_str(), &a), 0);
    ASSERT_EQ(stat((out.path() + kTree + "client-2").c_str(), &b), 0);
    // Inode numbers identify a file within one file system only, and a hard link cannot leave its
    // file system, so equal numbers here mean the same file.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(manifest_lines(out.path()).at(0).size, 70000);
}

// The second run goes into a tree that already has a manifest. Lines added to the old manifest
// would give client-1 twice, with the old release first; the expected result is each name once and
// the newer client-2 leading.
TEST(Publish, ANewReleaseReplacesTheManifest) {
    TempDir client, out;
    ASSERT_TRUE(write_file(client.file("client-1"), "one"));
    ASSERT_EQ(publish({client.path(), out.path()}).exit_status, 0);
    ASSERT_TRUE(write_file(client.file("client-2"), "two"));
    ASSERT_EQ(publish({client.path(), out.path()}).exit_status, 0);
    EXPECT_EQ(names_of(manifest_lines(out.path())), (std::vector<std::string>{"client-2", "client-1"}));
    EXPECT_EQ(read_file(out.path() + kTree + "client-2"), "two");
}

TEST(Publish, UnusableInputFailsWithAClearMessageAndPublishesNothing) {
    struct Case {
        const char *what;
        // The lambdas capture nothing, so they convert to a plain function pointer. An ASSERT
        // within one returns from the lambda alone: a failed preparation is recorded, but the case
        // still goes on to run the publisher.
        void (*prepare)(const TempDir &client);
        std::vector<std::string> options;
        std::string message;  // part of the error text
        // Input or a named release that cannot be used gives 1; an option the publisher does not
        // know gives 2.
        int status;
    } cases[] = {
        {"dangling symbolic link",
         [](const TempDir &c) { ASSERT_EQ(symlink("/nonexistent/target", c.file("client-1").c_str()), 0); }, {},
         "cannot read '", 1},
        {"a pipe among the files", [](const TempDir &c) { ASSERT_EQ(mkfifo(c.file("client-1").c_str(), 0644), 0); },
         {}, "is neither a regular file nor a directory", 1},
        {"empty directory", [](const TempDir &) {}, {}, "no files to publish", 1},
        {"name with a line feed", [](const TempDir &c) { ASSERT_TRUE(write_file(c.file("bad\nname"), "x")); }, {},
         "a control character", 1},
        {"name starting with a blank", [](const TempDir &c) { ASSERT_TRUE(write_file(c.file(" lead"), "x")); }, {},
         "a name starting with a blank", 1},
        {"--first names a missing file", [](const TempDir &c) { ASSERT_TRUE(write_file(c.file("client-1"), "x")); },
         {"--first", "client-9"}, "'client-9', which is not a file of the client directory", 1},
        {"--first names a beta", [](const TempDir &c) { ASSERT_TRUE(write_file(c.file("c-beta"), "x")); },
         {"--first", "c-beta"}, "use --first-beta", 1},
        {"--first-beta names a plain file", [](const TempDir &c) { ASSERT_TRUE(write_file(c.file("c"), "x")); },
         {"--first-beta", "c"}, "does not contain \"beta\"", 1},
        {"unknown option", [](const TempDir &c) { ASSERT_TRUE(write_file(c.file("c"), "x")); }, {"--frist"},
         "unknown option '--frist'", 2},
    };
    for (const Case &c : cases) {
        // Each case gets its own pair of directories, so neither a file prepared earlier nor a
        // manifest written earlier can affect it.
        TempDir client, out;
        c.prepare(client);
        std::vector<std::string> args = c.options;
        args.push_back(client.path());
        args.push_back(out.path());
        LauncherResult r = publish(args);
        EXPECT_EQ(r.exit_status, c.status) << c.what << ": " << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << c.what << ": " << r.output;
        // access gives 0 for a file that exists, so anything else means no manifest was written.
        // The manifest is what this test takes as the sign of a published release.
        EXPECT_NE(access((out.path() + kTree + kManifest).c_str(), F_OK), 0) << c.what;
    }
    TempDir out;
    // The loop always passes a client directory that exists, so a missing one needs a run of its
    // own. The end of the expected message is the system's text for ENOENT.
    LauncherResult r = publish({"/nonexistent/client", out.path()});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.output.find("cannot read directory '/nonexistent/client': No such file or directory"),
              std::string::npos)
        << r.output;
}

// Names no launcher would fetch or install are refused with the reason, and nothing is published:
// the launcher's own files, control characters, and what a static server reads as an escape, a
// query or a fragment.
TEST(Publish, NamesTheLauncherWouldNotUseAreRefused) {
    struct Case {
        std::string name;
        std::string reason;
    } cases[] = {
        {"update_manifest.lst", "a name the launcher keeps for its own files"},
        {"update_manifest.lst.serial", "a name the launcher keeps for its own files"},
        {"download.tmp", "a name the launcher keeps for its own files"},
        {"lock.tmp", "a name the launcher keeps for its own files"},
        {"Launcher.transfers", "a name the launcher keeps for its own files"},
        {"client\r1", "a control character"},
        {"client\x7f", "a control character"},
        {"client\\1", "a backslash"},
        {"client%201", "a '%', which a web server does not serve as written"},
        {"client?1", "a '?', which a web server does not serve as written"},
        {"client#1", "a '#', which a web server does not serve as written"},
    };
    for (const Case &c : cases) {
        TempDir client, out;
        // The usable file beside the bad one shows that a single bad name stops the whole release;
        // it is not skipped while the rest goes out.
        ASSERT_TRUE(write_file(client.file("client-1"), "a good release"));
        ASSERT_TRUE(write_file(client.file(c.name), "x"));
        LauncherResult r = publish({client.path(), out.path()});
        EXPECT_EQ(r.exit_status, 1) << c.name << ": " << r.output;
        // The name is looked for byte for byte, so the message has to contain it unescaped, even
        // the carriage return in "client\r1". For "client?1" the text begins: cannot publish
        // 'client?1': a '?'.
        EXPECT_NE(r.output.find("cannot publish '" + c.name + "': " + c.reason), std::string::npos)
            << c.name << ": " << r.output;
        EXPECT_NE(access((out.path() + kTree + kManifest).c_str(), F_OK), 0) << c.name;
    }
}

TEST(Publish, HelpExplainsHowToNameTheNewestRelease) {
    // --help works without the two directories and counts as success.
    LauncherResult r = publish({"--help"});
    EXPECT_EQ(r.exit_status, 0);
    for (const char *needle : {"--first NAME", "--first-beta NAME", "--link", kManifest.c_str()})
        EXPECT_NE(r.output.find(needle), std::string::npos) << needle;
}


TEST(PublishEncodings, TheManifestIsByteForByteTheSameWithAndWithoutEncodings) {
    TempDir old_release, client, plain_out, encoded_out;
    // client-1.0 has the same bytes in the old and the new release, while client-1.1 and the beta
    // are new, so the encoded run sees both unchanged and changed files.
    ASSERT_TRUE(write_file(old_release.file("client-1.0"), release_bytes(0, 20000)));
    ASSERT_TRUE(write_file(client.file("client-1.0"), release_bytes(0, 20000)));
    ASSERT_TRUE(write_file(client.file("client-1.1"), release_bytes(1, 20000)));
    ASSERT_TRUE(write_file(client.file("client-beta-1.2"), release_bytes(2, 20000)));
    LauncherResult plain = publish({"--no-encodings", client.path(), plain_out.path()});
    ASSERT_EQ(plain.exit_status, 0) << plain.output;
    LauncherResult encoded = publish({"--previous", old_release.path(), client.path(), encoded_out.path()});
    ASSERT_EQ(encoded.exit_status, 0) << encoded.output;
    std::string a = read_file(plain_out.path() + kTree + kManifest), b = read_file(encoded_out.path() + kTree + kManifest);
    // Two empty texts would compare equal, so the comparison below means something only after
    // this.
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a, b) << "older launchers read the same manifest from a site with encodings";
    EXPECT_NE(access((plain_out.path() + kTree + transfers_list_name).c_str(), F_OK), 0);
    // This proves that the second run really made encodings; otherwise the equal manifests would
    // show nothing.
    EXPECT_GT(read_transfers(encoded_out.path()).entries.size(), 0u);
}

// Only client-1.1 should get encodings, three of them: one patch from each of the two earlier
// releases and one compressed copy that needs no base. noise.bin does not shrink enough, so it is
// published without any.
TEST(PublishEncodings, EveryListedEncodingDecodesToItsFileAndOnlySavingsAreKept) {
    TempDir older, old, client, out;
    ASSERT_TRUE(write_file(older.file("client-0.9"), release_bytes(9, 20000)));
    ASSERT_TRUE(write_file(old.file("client-1.0"), release_bytes(0, 20000)));
    ASSERT_TRUE(write_file(client.file("client-1.1"), release_bytes(1, 20000)));
    ASSERT_TRUE(write_file(client.file("noise.bin"), noise_bytes(200000)));
    // A published site works as an earlier release as well as a client directory.
    TempDir old_site;
    ASSERT_EQ(publish({old.path(), old_site.path()}).exit_status, 0);
    LauncherResult r = publish({"--previous", old_site.path(), "--previous", older.path(), client.path(), out.path()});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    // The base is called client-1.0 although it was read from a published site, so the publisher
    // reports its release name and not its place in that site's tree.
    EXPECT_NE(r.output.find("zstd-patch client-1.1 from client-1.0: "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("not kept"), std::string::npos) << "the noise file's encodings are refused: " << r.output;

    std::string target = read_file(client.file("client-1.1"));
    // The list names a patch's base by hash alone, so this map leads from the hash back to a file.
    // The original of client-1.0 serves here, as the site holds the same bytes.
    std::map<std::string, std::string> bases = {{sha256_hex(read_file(old.file("client-1.0"))), old.file("client-1.0")},
                                                {sha256_hex(read_file(older.file("client-0.9"))), older.file("client-0.9")}};
    transfers_list list = read_transfers(out.path());
    int patches = 0, copies = 0;
    for (const transfer_encoding &e : list.entries) {
        ASSERT_EQ(e.target_hash, sha256_hex(target)) << "only the compressible file has encodings";
        std::string path = out.path() + kTree + e.path;
        std::string encoded = read_file(path);
        EXPECT_EQ((int64_t)encoded.size(), e.encoded_size) << e.path;
        EXPECT_EQ(sha256_hex(encoded), e.encoded_hash) << e.path;
        // Multiplying both sides avoids the rounding of a division. For a target of 1000 bytes the
        // limit is 9000 / 10, so an encoding of 900 bytes is kept and one of 901 is not.
        EXPECT_LE(encoded.size() * 10, target.size() * 9) << "kept only when it saves at least a tenth";
        // Stays null for a compressed copy, which decodes without a base.
        const char *base = nullptr;
        if (e.kind == transfer_zstd_patch) {
            // This has to come before the lookup: operator[] on an unknown hash would insert an
            // empty path and hand that to the decoder.
            ASSERT_EQ(bases.count(e.base_hash), 1u) << e.base_hash;
            base = bases[e.base_hash].c_str();
            patches++;
            // Much stricter than the limit for keeping: for a target of 1000 bytes a patch must be
            // under 50.
            EXPECT_LT(encoded.size() * 20, target.size()) << "a patch of a few changed lines is small";
        } else {
            copies++;
        }
        Buffer why;
        // The decoder returns 1 on success and otherwise leaves its reason in why. It is the
        // launcher's own decoder, so this checks that the two programs agree on the format.
        ASSERT_EQ(transfer_decode(path.c_str(), base, (int64_t)target.size(), out.file("decoded").c_str(), nullptr, &why), 1)
            << why.text;
        // Comparing inside EXPECT_TRUE keeps a failure from printing both files in full.
        EXPECT_TRUE(read_file(out.file("decoded")) == target) << e.path;
    }
    EXPECT_EQ(patches, 2);
    EXPECT_EQ(copies, 1);
}

// A name made from the hash of the encoded bytes changes whenever those bytes do, so one name
// cannot come to stand for different contents.
TEST(PublishEncodings, EncodedNamesAreTheSha256OfTheEncodedBytesWithOrWithoutTheOlderOption) {
    TempDir old, client, by_default, with_option;
    ASSERT_TRUE(write_file(old.file("client-1.0"), release_bytes(0, 20000)));
    ASSERT_TRUE(write_file(client.file("client-1.1"), release_bytes(1, 20000)));
    ASSERT_EQ(publish({"--previous", old.path(), client.path(), by_default.path()}).exit_status, 0);
    // --content-addressed is still accepted; it names what the default names.
    LauncherResult r = publish({"--content-addressed", "--previous", old.path(), client.path(), with_option.path()});
    ASSERT_EQ(r.exit_status, 0) << r.output;
    transfers_list plain = read_transfers(by_default.path()), option = read_transfers(with_option.path());
    // One patch from client-1.0 and one compressed copy.
    ASSERT_EQ(plain.entries.size(), 2u);
    // The loop indexes both lists with the same i, so their lengths must agree first. It also
    // requires both runs to list their entries in the same order.
    ASSERT_EQ(option.entries.size(), plain.entries.size());
    for (size_t i = 0; i < plain.entries.size(); i++) {
        const transfer_encoding &e = plain.entries[i];
        EXPECT_EQ(std::string(transfers_directory) + "/" + e.encoded_hash + ".zst", e.path);
        EXPECT_EQ(sha256_hex(read_file(by_default.path() + kTree + e.path)), e.encoded_hash);
        EXPECT_STREQ(e.path, option.entries[i].path);
        EXPECT_STREQ(e.encoded_hash, option.entries[i].encoded_hash);
    }
    EXPECT_EQ(read_file(by_default.path() + kTree + kManifest), read_file(with_option.path() + kTree + kManifest));
}

TEST(PublishEncodings, TwoFilesWithTheSameBytesShareOneEncodedFileUnderItsName) {
    TempDir client, site;
    ASSERT_TRUE(write_file(client.file("client-1.0"), release_bytes(0, 20000)));
    ASSERT_TRUE(write_file(client.file("client-1.1"), release_bytes(0, 20000)));
    // Into an empty tree, then into the tree that holds it (which also patches from the release there).
    for (int run = 0; run < 2; run++) {
        LauncherResult r = publish({client.path(), site.path()});
        ASSERT_EQ(r.exit_status, 0) << r.output;
        transfers_list list = read_transfers(site.path());
        // These point into list.entries, which must not change while they are in use.
        std::vector<const transfer_encoding *> copies;
        for (const transfer_encoding &e : list.entries)
            if (e.kind == transfer_zstd) copies.push_back(&e);
        // Each of the two files keeps an entry of its own; what they share is the encoded file
        // that both entries name.
        ASSERT_EQ(copies.size(), 2u);
        EXPECT_STREQ(copies[0]->path, copies[1]->path);
        EXPECT_EQ(sha256_hex(read_file(site.path() + kTree + copies[0]->path)), copies[0]->encoded_hash);
    }
}

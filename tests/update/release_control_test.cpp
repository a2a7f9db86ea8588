// Release control on the launcher's side: the manifest's rollout and withdrawal lines, the
// installation's rollout number, holding a staged release back and removing withdrawn builds.
#include "base/buffer.h"
#include "update/manifest_name.h"
#include "update/release_control.h"
#include "update/manifest_signature.h"
#include "update/remote_manifest.h"

#include "scripted_server.h"
#include "served_bytes.h"

#include "test_support.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using served_bytes::compress;
using served_bytes::ok_response;
using served_bytes::sha256_hex;
using testing_support::LogCapture;
using testing_support::ScriptedServer;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

// A digest here is 64 lower-case hex characters; this one is told apart from kHashB at a glance.
// entries() gives kHashA to each entry it builds, so a record or withdrawal carrying kHashA
// matches those entries, while one carrying kHashB does not.
const std::string kHashA(64, 'a');
const std::string kHashB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// note_line sorts a line by its prefix first and by its values second. A trailing carriage return
// is dropped from the name, and a name may hold a slash or a space. A padded percent such as 0050,
// a path that climbs out with "..", the manifest's own file name, a digest of 63 characters and
// one in upper case are all malformed.
TEST(ReleaseControlLines, RolloutAndWithdrawalLinesAreReadAndOthersLeftAlone) {
    struct Case {
        std::string line;
        // 1 means the line was read and stored, 0 that it is some other kind of line, and -1 that
        // it has a release prefix but cannot be read.
        int result;
        int percent;       // of the stored rollout, -1 none
        std::string name;  // of the stored line
    } cases[] = {
        {"# veldrith-rollout: 50 client-1.1", 1, 50, "client-1.1"},
        {"# veldrith-rollout: 0 client-1.1\r", 1, 0, "client-1.1"},
        {"# veldrith-rollout: 100 dir/client beta", 1, 100, "dir/client beta"},
        {"# veldrith-rollout: 101 client-1.1", -1, -1, ""},
        {"# veldrith-rollout: -5 client-1.1", -1, -1, ""},
        {"# veldrith-rollout: 5", -1, -1, ""},
        {"# veldrith-rollout: 0050 client", -1, -1, ""},
        {"# veldrith-rollout: 50 ../escape", -1, -1, ""},
        {"# veldrith-rollout: 50 update_manifest.lst", -1, -1, ""},
        {"# veldrith-withdrawn: " + kHashB + " client-1.1", 1, -1, "client-1.1"},
        {"# veldrith-withdrawn: " + kHashB + " client-1.1\r", 1, -1, "client-1.1"},
        {"# veldrith-withdrawn: " + kHashB.substr(1) + " client-1.1", -1, -1, ""},
        {"# veldrith-withdrawn: " + std::string(64, 'A') + " client-1.1", -1, -1, ""},
        {"# veldrith-withdrawn: " + kHashB, -1, -1, ""},
        {"# veldrith-serial: 12", 0, -1, ""},
        {"# This is an automatically generated file - do not modify", 0, -1, ""},
        {kHashB + " 12 client-1.1", 0, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        release_control control;
        EXPECT_EQ(control.note_line(c.line.c_str()), c.result);
        // The two lists are counted together, so a line that is refused or passed over must leave
        // nothing in either, and an accepted one must land in exactly one of them.
        size_t stored = control.rollouts.size() + control.withdrawals.size();
        EXPECT_EQ(stored, c.result == 1 ? 1u : 0u);
        if (!control.rollouts.empty()) {
            EXPECT_EQ(control.rollouts[0].percent, c.percent);
            EXPECT_EQ(control.rollouts[0].name, c.name);
        }
        if (!control.withdrawals.empty()) {
            // The stored digest is compared with kHashB because the accepted withdrawal lines in
            // the table all carry it; a new accepted row with another digest would need its own
            // field.
            EXPECT_EQ(std::string(control.withdrawals[0].hash), kHashB);
            EXPECT_EQ(control.withdrawals[0].name, c.name);
        }
    }
}

// The lines are built by release_rollout_line and release_withdrawn_line and handed straight to
// note_line, so a change of format on the writing side that the reading side does not follow shows
// up here.
TEST(ReleaseControlLines, ThePublishersLinesReadBackAndTheLastShareForANameCounts) {
    release_control control;
    EXPECT_EQ(control.note_line(release_rollout_line(10, "client-2").c_str()), 1);
    EXPECT_EQ(control.note_line(release_rollout_line(40, "client-2").c_str()), 1);
    EXPECT_EQ(control.note_line(release_withdrawn_line(kHashA.c_str(), "client-1").c_str()), 1);
    // Two shares were noted for this name, 10 and then 40; the later one answers, neither the
    // larger by rule nor the sum.
    EXPECT_EQ(control.percent_for("client-2"), 40);
    // -1 means no share is set for the name, which must stay distinct from 0, the share that
    // offers the release to nobody. A withdrawal of client-1 does not count as a share.
    EXPECT_EQ(control.percent_for("client-1"), -1);
    ASSERT_EQ(control.withdrawals.size(), 1u);
    EXPECT_EQ(std::string(control.withdrawals[0].hash), kHashA);
    control.clear();
    EXPECT_EQ(control.percent_for("client-2"), -1);
    EXPECT_TRUE(control.withdrawals.empty());
}

TEST(ReleaseRollout, TheNumberIsDrawnOnceKeptInAReservedNameAndReplacedWhenDamaged) {
    // No manifest entry can ever be named like the number's file.
    EXPECT_NE(manifest_name_problem(release_rollout_draw_name), nullptr);
    TempDir dir;
    std::string path = dir.file(release_rollout_draw_name);
    int first = -1, again = -1;
    // The first call finds no file, draws a number and saves it as decimal digits and one newline;
    // the second call below must read that same file back instead of drawing again.
    ASSERT_EQ(release_rollout_draw(dir.path().c_str(), &first), 1);
    EXPECT_GE(first, 0);
    EXPECT_LT(first, (int)release_rollout_draw_range);
    EXPECT_EQ(read_file(path), std::to_string(first) + "\n");
    ASSERT_EQ(release_rollout_draw(dir.path().c_str(), &again), 1);
    EXPECT_EQ(again, first) << "the number is stable";

    // A kept number is used as it is; anything else is replaced by a fresh draw, with a report.
    ASSERT_TRUE(write_file(path, "4999\n"));
    ASSERT_EQ(release_rollout_draw(dir.path().c_str(), &again), 1);
    EXPECT_EQ(again, 4999);
    // The forms that are not accepted: an empty file, text, 10000 as the first number past the
    // range, a negative number, a second number on the line and a second newline. The saved form
    // has to be matched as a whole, so "12\n\n" is replaced although it starts with a usable
    // number.
    for (const char *damaged : {"", "abc\n", "10000\n", "-1\n", "12 13\n", "12\n\n"}) {
        SCOPED_TRACE(damaged);
        ASSERT_TRUE(write_file(path, damaged));
        LogCapture log;
        int draw = -1;
        ASSERT_EQ(release_rollout_draw(dir.path().c_str(), &draw), 1);
        EXPECT_GE(draw, 0);
        EXPECT_LT(draw, (int)release_rollout_draw_range);
        // The replacement must be on disk as well as returned; otherwise the next start would find
        // the damage again and draw yet another number.
        EXPECT_EQ(read_file(path), std::to_string(draw) + "\n");
        EXPECT_TRUE(log.contains("the rollout number file")) << log.text();
    }

    // Different installations draw different numbers (40 draws from 10000 are all alike only by a fault).
    std::vector<int> draws;
    for (int i = 0; i < 40; i++) {
        TempDir other;
        int draw = -1;
        ASSERT_EQ(release_rollout_draw(other.path().c_str(), &draw), 1);
        draws.push_back(draw);
    }
    int distinct = 0;
    // A draw is counted when no earlier one equals it: find searches only the elements before i
    // and returns the position of i when it finds nothing. For 5, 7, 5 the sum is 1 + 1 + 0 = 2.
    for (size_t i = 0; i < draws.size(); i++) distinct += std::find(draws.begin(), draws.begin() + i, draws[i]) == draws.begin() + i;
    // The bound leaves room for chance repeats. 40 draws form 780 pairs, each alike once in 10000,
    // so about 0.08 repeats are expected and a run with ten of them is out of the question in
    // practice.
    EXPECT_GT(distinct, 30);

    // A directory that cannot hold the file gives no number.
    int none = -1;
    LogCapture log;
    // Neither directory of this path exists and the draw does not create them, so saving fails.
    // The result is then 0 instead of a number that would change on the next start.
    EXPECT_EQ(release_rollout_draw(dir.file("missing/deeper").c_str(), &none), 0);
    EXPECT_TRUE(log.contains("cannot save the rollout number file")) << log.text();
}

// Something other than a file at the number's name (a FIFO, a link) never holds the launcher up nor
// is read through: a fresh number is drawn and saved in its place.
TEST(ReleaseRollout, AFifoOrALinkAtTheNumbersNameIsReplacedWithoutWaiting) {
    for (int kind = 0; kind < 2; kind++) {
        SCOPED_TRACE(kind == 0 ? "fifo" : "link");
        TempDir dir;
        std::string path = dir.file(release_rollout_draw_name);
        std::string outside = dir.file("outside");
        // The target holds a number that would be valid, so reading through the link would succeed
        // quietly. Its content is compared again at the end to show that saving did not write
        // through the link either.
        ASSERT_TRUE(write_file(outside, "7\n"));
        // mkfifo and symlink both return 0 on success, which lets one assertion cover both kinds.
        ASSERT_EQ(kind == 0 ? mkfifo(path.c_str(), 0600) : symlink(outside.c_str(), path.c_str()), 0);
        LogCapture log;
        int draw = -1;
        ASSERT_EQ(release_rollout_draw(dir.path().c_str(), &draw), 1);
        EXPECT_EQ(read_file(path), std::to_string(draw) + "\n");
        struct stat st;
        // lstat looks at the name itself. stat would follow a link that was still there and report
        // the regular file behind it, so the check would pass without the link having been
        // replaced.
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(read_file(outside), "7\n");
    }
}

// All 101 shares are tried against the whole range of numbers, so rounding at any single percent
// would be noticed.
TEST(ReleaseRollout, AShareHoldsExactlyItsPartOfTheNumbersAndALargerShareOnlyAdds) {
    for (int percent = 0; percent <= 100; percent++) {
        int inside = 0;
        for (int draw = 0; draw < release_rollout_draw_range; draw++) {
            int in = release_rollout_includes(percent, draw);
            inside += in;
            // An installation inside one share must also be inside the next larger one; otherwise
            // raising a rollout from 10 to 20 could take the release away from someone who was
            // already offered it. At 100 there is no larger share to compare with.
            if (percent < 100) {
                EXPECT_TRUE(!in || release_rollout_includes(percent + 1, draw)) << percent << " " << draw;
            }
        }
        // The multiplication comes before the division, so integer arithmetic loses nothing: with
        // 10000 numbers, 37 percent is 370000 / 100 = 3700 of them. Summing the results also
        // requires each one to be 0 or 1.
        EXPECT_EQ(inside, percent * release_rollout_draw_range / 100) << percent;
    }
}

// A remote entry list in manifest order.
mzu_file_manifest_entry *entries(const std::vector<std::string> &names) {
    // tail holds the address of the pointer the next entry goes into, at first the list head, so
    // the first entry needs no special case and an empty name list gives a null list. The end of
    // the list relies on a new entry starting with a null next.
    mzu_file_manifest_entry *list = nullptr, **tail = &list;
    for (const std::string &name : names) {
        mzu_file_manifest_entry *e = new mzu_file_manifest_entry;
        // Each entry gets its own copies of the strings, independent of the vector. The list
        // belongs to the caller, who frees it with mzu_destroy_entry_list or links it into another
        // list.
        e->name = xirr_string_dup(name.c_str());
        e->hash = xirr_string_dup(kHashA.c_str());
        // One byte is the size of the "x" file that the test of an already installed release puts
        // in place; changing it here would turn its "installed" case into a size mismatch.
        e->size = 1;
        *tail = e;
        tail = &e->next;
    }
    return list;
}

// The names are copied into strings, so the result stays usable after the list has been destroyed.
// A null list gives an empty vector.
std::vector<std::string> names_of(const mzu_file_manifest_entry *list) {
    std::vector<std::string> names;
    for (; list; list = list->next) names.push_back(list->name);
    return names;
}

// Each case writes the kept number if it has one, notes the lines, holds back and compares the
// names left. Holding back client-1.2 does not touch client-1.2-beta, since a share applies to the
// exact name. With a share of 50, 5000 numbers are inside and 4999 is one of them; with 49 there
// are 4900 and it is not.
TEST(ReleaseRollout, AnInstallationOutsideTheShareDoesNotSeeTheStagedRelease) {
    const std::vector<std::string> manifest = {"client-1.2", "client-1.2-beta", "client-1.1", "client-1.1-beta"};
    struct Case {
        const char *what;
        std::vector<std::string> lines;
        const char *draw;  // the kept number ("" none)
        std::vector<std::string> seen;
        // A number is needed only when a listed entry has a share below 100. No rollout, a share
        // of 100, or a share for a name the manifest does not list must leave the directory
        // without a number file.
        bool number_drawn;
    } cases[] = {
        {"no rollout", {}, "", manifest, false},
        {"everyone", {"# veldrith-rollout: 100 client-1.2"}, "", manifest, false},
        {"halted", {"# veldrith-rollout: 0 client-1.2"}, "", {"client-1.2-beta", "client-1.1", "client-1.1-beta"}, true},
        {"inside at the edge", {"# veldrith-rollout: 50 client-1.2"}, "4999\n", manifest, true},
        {"outside at the edge", {"# veldrith-rollout: 49 client-1.2"}, "4999\n",
         {"client-1.2-beta", "client-1.1", "client-1.1-beta"}, true},
        {"beta held, plain not", {"# veldrith-rollout: 10 client-1.2-beta", "# veldrith-rollout: 90 client-1.2"},
         "5000\n", {"client-1.2", "client-1.1", "client-1.1-beta"}, true},
        {"a name not in the manifest", {"# veldrith-rollout: 0 client-9"}, "", manifest, false},
        {"the last line for a name counts", {"# veldrith-rollout: 0 client-1.2", "# veldrith-rollout: 100 client-1.2"},
         "", manifest, false},
        {"the last line for a name counts, the other way",
         {"# veldrith-rollout: 100 client-1.2", "# veldrith-rollout: 0 client-9", "# veldrith-rollout: 0 client-1.2"},
         "", {"client-1.2-beta", "client-1.1", "client-1.1-beta"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (*c.draw) {
            ASSERT_TRUE(write_file(dir.file(release_rollout_draw_name), c.draw));
        }
        release_control control;
        for (const std::string &line : c.lines) ASSERT_EQ(control.note_line(line.c_str()), 1);
        mzu_file_manifest_entry *list = entries(manifest);
        mzu_file_manifest_entry **tail = nullptr;
        LogCapture log;
        // The list goes in by address because the entry held back may be the first one, in which
        // case the head itself has to change. The result is the number of entries taken out.
        int dropped = release_rollout_hold_back(control, dir.path().c_str(), &list, &tail);
        EXPECT_EQ(dropped, (int)(manifest.size() - c.seen.size()));
        EXPECT_EQ(names_of(list), c.seen);
        // The tail is where the next entry goes: appending there must extend the list.
        ASSERT_NE(tail, nullptr);
        EXPECT_EQ(*tail, nullptr);
        *tail = entries({"appended"});
        EXPECT_EQ(names_of(list).back(), "appended");
        // The file exists afterwards either because the call drew a number or because the case
        // wrote one beforehand, hence the or.
        EXPECT_EQ(access(dir.file(release_rollout_draw_name).c_str(), F_OK) == 0, c.number_drawn || *c.draw);
        if (dropped) {
            EXPECT_TRUE(log.contains("is offered to")) << log.text();
        }
        mzu_destroy_entry_list(&list);
    }
}

// A share line that cannot be read holds its release back from every installation, whatever its
// number, rather than offer it to all; one that names nothing holds back the newest of each kind.
TEST(ReleaseRollout, AShareThatCannotBeReadHoldsItsReleaseBackFromEveryone) {
    // Newest first, with plain and beta builds mixed. For a line that names nothing, the newest of
    // each kind are the first two entries, client-1.2 and client-1.2-beta.
    const std::vector<std::string> manifest = {"client-1.2", "client-1.2-beta", "client-1.1", "client-1.1-beta"};
    struct Case {
        // The name is still recovered when only the percent is bad: "x5 client-1.2-beta" holds
        // back the beta alone, and two spaces in a row leave an empty percent in front of
        // client-1.2. A lone "5" or nothing at all gives no name to go by.
        const char *line;
        std::vector<std::string> seen;
    } cases[] = {
        {"# veldrith-rollout: 101 client-1.2", {"client-1.2-beta", "client-1.1", "client-1.1-beta"}},
        {"# veldrith-rollout: x5 client-1.2-beta", {"client-1.2", "client-1.1", "client-1.1-beta"}},
        {"# veldrith-rollout: 0050 client-1.2", {"client-1.2-beta", "client-1.1", "client-1.1-beta"}},
        {"# veldrith-rollout:  client-1.2", {"client-1.2-beta", "client-1.1", "client-1.1-beta"}},
        {"# veldrith-rollout: 5", {"client-1.1", "client-1.1-beta"}},
        {"# veldrith-rollout: ", {"client-1.1", "client-1.1-beta"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        TempDir dir;
        // Inside every share a readable line could give.
        ASSERT_TRUE(write_file(dir.file(release_rollout_draw_name), "0\n"));
        release_control control;
        LogCapture log;
        EXPECT_EQ(control.note_line(c.line), -1);
        // No share is stored for such a line, so the hold-back further down does not come from a
        // rollout entry of 0 percent; the control keeps the malformed line's effect apart from the
        // readable shares.
        EXPECT_TRUE(control.rollouts.empty());
        EXPECT_TRUE(log.contains("a malformed rollout line holds its release back from every player")) << log.text();
        mzu_file_manifest_entry *list = entries(manifest);
        // The tail argument may be null when the caller does not append to the list afterwards.
        EXPECT_EQ(release_rollout_hold_back(control, dir.path().c_str(), &list, nullptr),
                  (int)(manifest.size() - c.seen.size()));
        EXPECT_EQ(names_of(list), c.seen);
        mzu_destroy_entry_list(&list);
    }
}

// Outside the share, an installation that has the held-back build itself (its digest recorded under
// its name, the file in place with its size) keeps it instead of taking the one before it.
TEST(ReleaseRollout, AnInstallationOutsideTheShareThatHasTheReleaseKeepsIt) {
    // The entry offered has the digest kHashA and size 1. The release is kept only if the record
    // agrees with that digest and a one-byte file is present, so each case after the first breaks
    // one of these conditions.
    struct Case {
        const char *what;
        std::string record;  // the local manifest's line for client-1.2
        std::string file;    // what is at client-1.2 ("" nothing)
        bool kept;
    } cases[] = {
        {"installed", kHashA + " 1 client-1.2\n", "x", true},
        {"another digest recorded", kHashB + " 1 client-1.2\n", "x", false},
        {"the file missing", kHashA + " 1 client-1.2\n", "", false},
        {"the file of another size", kHashA + " 1 client-1.2\n", "xy", false},
        {"not recorded", "", "x", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(write_file(dir.file(release_rollout_draw_name), "9999\n"));
        ASSERT_TRUE(write_file(dir.file("update_manifest.lst"), c.record));
        if (!c.file.empty()) ASSERT_TRUE(write_file(dir.file("client-1.2"), c.file));
        mzu_file_manifest local;
        // The count returned is not checked because it differs between cases: the "not recorded"
        // case loads an empty manifest.
        local.load_file(dir.file("update_manifest.lst").c_str());
        release_control control;
        ASSERT_EQ(control.note_line("# veldrith-rollout: 0 client-1.2"), 1);
        mzu_file_manifest_entry *list = entries({"client-1.2", "client-1.1"});
        LogCapture log;
        // The local manifest is the optional last argument; without it, as in the tests above,
        // nothing can be recognised as already installed.
        release_rollout_hold_back(control, dir.path().c_str(), &list, nullptr, &local);
        std::vector<std::string> seen = {"client-1.1"};
        // A kept release stays in its old place at the front, ahead of client-1.1, so it is still
        // the first one to choose from.
        if (c.kept) seen.insert(seen.begin(), "client-1.2");
        EXPECT_EQ(names_of(list), seen);
        EXPECT_EQ(log.contains("this one has it and keeps it"), c.kept) << log.text();
        mzu_destroy_entry_list(&list);
    }
}

// The withdrawn digests the launcher remembers: added to, read back whatever else the file holds,
// and every entry with one of them refused under any name.
TEST(ReleaseWithdrawnMemory, RememberedDigestsAreKeptAndRefusedUnderAnyName) {
    TempDir dir;
    // No file yet is the normal state of a new installation and gives an empty set.
    EXPECT_TRUE(release_withdrawn_memory_load(dir.path().c_str()).empty());
    release_control control;
    ASSERT_EQ(control.note_line(("# veldrith-withdrawn: " + kHashB + " client-1.1").c_str()), 1);
    std::vector<std::string> remembered;
    ASSERT_EQ(release_withdrawn_memory_add(dir.path().c_str(), control, &remembered), 1);
    // The add hands back the whole remembered set, so the caller can refuse entries right away
    // without loading the file again.
    EXPECT_EQ(remembered, std::vector<std::string>{kHashB});
    EXPECT_EQ(read_file(dir.file(release_withdrawn_memory_name)), kHashB + " client-1.1\n");
    // The same withdrawal again adds nothing; another one is added to the set.
    release_control more;
    ASSERT_EQ(more.note_line(("# veldrith-withdrawn: " + kHashB + " client-1.1").c_str()), 1);
    ASSERT_EQ(more.note_line(("# veldrith-withdrawn: " + kHashA + " client-1.0").c_str()), 1);
    ASSERT_EQ(release_withdrawn_memory_add(dir.path().c_str(), more, &remembered), 1);
    // The digests come back in the order they were added, and kHashB appears once although it was
    // withdrawn twice.
    EXPECT_EQ(release_withdrawn_memory_load(dir.path().c_str()), (std::vector<std::string>{kHashB, kHashA}));

    // Damage beside the digests is skipped with a report; the digests stay.
    std::string file = read_file(dir.file(release_withdrawn_memory_name));
    // Three damaged lines surround the two good ones: a word, 5000 characters without a usable
    // digest, and a digest cut to 61 characters. The overlong line must count as one line, and
    // reading must go on past it to reach the digests behind it.
    ASSERT_TRUE(write_file(dir.file(release_withdrawn_memory_name),
                           "junk\n" + std::string(5000, 'f') + "\n" + file + kHashA.substr(3) + "\n"));
    LogCapture log;
    EXPECT_EQ(release_withdrawn_memory_load(dir.path().c_str()), (std::vector<std::string>{kHashB, kHashA}));
    EXPECT_TRUE(log.contains("holds 3 line(s) without a digest")) << log.text();

    // kHashA is every entry's digest in entries(): each is refused, whatever its name.
    std::vector<std::string> only_a = {kHashA};
    mzu_file_manifest_entry *list = entries({"client-2.0", "client-1.0"});
    mzu_file_manifest_entry **tail = nullptr;
    // Both entries go, so the head becomes null and the tail must return to the head's address. A
    // tail left at the next field of a removed entry would make the following append write outside
    // the list.
    EXPECT_EQ(release_withdrawn_refuse(only_a, &list, &tail), 2);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(tail, &list);
}

TEST(ReleaseWithdrawnMemory, AFifoAtTheNameDoesNotHangTheLauncher) {
    TempDir dir;
    // Opening a FIFO for reading normally waits until a writer appears, and none does here, so a
    // plain blocking open would never return.
    ASSERT_EQ(mkfifo(dir.file(release_withdrawn_memory_name).c_str(), 0600), 0);
    LogCapture log;
    EXPECT_TRUE(release_withdrawn_memory_load(dir.path().c_str()).empty());
    EXPECT_TRUE(log.contains("cannot read the withdrawn builds file")) << log.text();
}

// Each test starts with a fresh directory holding client-1.0 and client-1.1, a local manifest that
// records both, and a control that withdraws the digest of client-1.1. The tests then differ in
// whether the manifest counts as verified.
class ReleaseWithdrawal : public ::testing::Test {
protected:
    TempDir dir;
    mzu_file_manifest local;
    release_control control;

    void SetUp() override {
        // Two installed builds; the newer one's digest is withdrawn.
        ASSERT_TRUE(write_file(dir.file("client-1.0"), "old"));
        ASSERT_TRUE(write_file(dir.file("client-1.1"), "bad"));
        ASSERT_TRUE(write_file(dir.file("update_manifest.lst"),
                               kHashA + " 3 client-1.0\n" + kHashB + " 3 client-1.1\n"));
        // load_file returns the number of entries read; checking it here keeps a manifest that
        // failed to load from making the removal tests pass or fail for the wrong reason.
        ASSERT_EQ(local.load_file(dir.file("update_manifest.lst").c_str()), 2);
        ASSERT_EQ(control.note_line(("# veldrith-withdrawn: " + kHashB + " client-1.1").c_str()), 1);
    }
    // The probe carries nothing but a name, so the lookup goes by name and says nothing about the
    // digest or size recorded under it.
    bool recorded(const char *name) {
        mzu_file_manifest_entry probe;
        probe.name = xirr_string_dup(name);
        return local.get(&probe) != nullptr;
    }
};

TEST_F(ReleaseWithdrawal, AVerifiedManifestRemovesTheWithdrawnBuildAndItsRecord) {
    LogCapture log;
    // The second argument tells whether the manifest's signature was verified, and the result is
    // the number of builds removed. The file and its record must go together: a record left alone
    // would still claim the build is installed.
    EXPECT_EQ(release_withdraw_installed(control, 1, &local, dir.path().c_str()), 1);
    EXPECT_NE(access(dir.file("client-1.1").c_str(), F_OK), 0);
    EXPECT_FALSE(recorded("client-1.1"));
    EXPECT_EQ(read_file(dir.file("client-1.0")), "old");
    EXPECT_TRUE(recorded("client-1.0"));
    EXPECT_TRUE(log.contains("Removed 'client-1.1': the signed manifest withdraws the build 'client-1.1' (SHA-256 " +
                             kHashB + ")."))
        << log.text();
    // A record whose file is already gone goes too.
    ASSERT_TRUE(write_file(dir.file("update_manifest.lst"), kHashB + " 3 client-1.1\n"));
    ASSERT_EQ(local.load_file(dir.file("update_manifest.lst").c_str()), 1);
    // The file was deleted by the first call, so only the record is left to drop; a missing file
    // is no failure and the entry still counts as one removal.
    EXPECT_EQ(release_withdraw_installed(control, 1, &local, dir.path().c_str()), 1);
    EXPECT_FALSE(recorded("client-1.1"));
}

TEST_F(ReleaseWithdrawal, AnUnverifiedManifestsWithdrawalIsLoggedAndIgnored) {
    LogCapture log;
    // The same control and installation as in the verified case, with only the flag changed to 0:
    // nothing is removed, and both the file and its record stay.
    EXPECT_EQ(release_withdraw_installed(control, 0, &local, dir.path().c_str()), 0);
    EXPECT_EQ(read_file(dir.file("client-1.1")), "bad");
    EXPECT_TRUE(recorded("client-1.1"));
    EXPECT_TRUE(log.contains("its signature was not verified with a trusted key; the withdrawal is ignored"))
        << log.text();
    // Without withdrawals there is nothing to say.
    LogCapture quiet;
    release_control none;
    EXPECT_EQ(release_withdraw_installed(none, 0, &local, dir.path().c_str()), 0);
    EXPECT_EQ(quiet.text(), "");
}

// A manifest fetched from a loopback server: its release lines reach the installation through
// release_control_apply, the withdrawal only when the signature was verified with the trusted key.
TEST(ReleaseControlApply, TheFetchedManifestsLinesHoldBackAndWithdrawOnlyWhatItsTrustAllows) {
    TempDir keys;
    Buffer public_key, error;
    ASSERT_EQ(manifest_key_generate(keys.file("k.pem").c_str(), public_key, error), 1) << error.text;
    std::string body = "# veldrith-serial: 5\n# veldrith-rollout: 0 client-1.097\n# veldrith-withdrawn: " + kHashB +
                       " client-1.095\n" + kHashA + " 12 client-1.097\n" + kHashA + " 11 client-1.096\n";
    Buffer signature;
    // The signature covers the SHA-256 of the body alone. The signature line is put in front
    // afterwards and is not part of what was signed, since it could not contain a signature of
    // itself.
    ASSERT_EQ(manifest_sign_digest(keys.file("k.pem").c_str(), sha256_hex(body).c_str(), signature, error), 1);
    std::string signed_text = std::string(manifest_signature_line_prefix) + signature.text + "\n" + body;
    std::string tampered = signed_text;
    // "rollout: 0 " is 11 characters long and is replaced by text of the same length, so the
    // manifest stays well formed and differs from the signed one in a single digit.
    tampered.replace(tampered.find("rollout: 0 "), 11, "rollout: 9 ");

    struct Case {
        const char *what;
        std::string text;
        bool trusting;
        // 2 is the number of entries in the body and -1 a refused manifest. Without a trusted key
        // the fetch still succeeds, and the share of 0 still takes client-1.097 out, leaving one
        // entry, but the withdrawal has no effect.
        int fetched;         // the fetch's result
        int entries_after;   // entries left after the hold-back
        bool build_removed;  // the withdrawn build is gone
    } cases[] = {
        {"signed and trusted", signed_text, true, 2, 1, true},
        {"changed after signing", tampered, true, -1, 0, false},
        {"no trusted key", signed_text, false, 2, 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(write_file(dir.file("client-1.095"), "bad"));
        ASSERT_TRUE(write_file(dir.file("update_manifest.lst"), kHashB + " 3 client-1.095\n"));
        mzu_file_manifest local;
        ASSERT_EQ(local.load_file(dir.file("update_manifest.lst").c_str()), 1);
        http_fetch_remote_manifest_data remote;
        // A null key means there is nothing to verify the signature with, which differs from a
        // signature that fails the check: the first lets the manifest through unverified, the
        // second refuses it.
        remote.trusted_public_key = c.trusting ? public_key.text : nullptr;
        ScriptedServer server;
        ASSERT_TRUE(server.ok());
        ScriptedServer::Case response;
        response.response = ok_response(compress(c.text));
        server.add_case(response);
        EXPECT_EQ(remote.fetch("127.0.0.1", server.port(), 0, "/m.gz"), c.fetched);
        // A refused manifest leaves no release lines behind.
        EXPECT_EQ(remote.release.rollouts.size(), c.fetched < 0 ? 0u : 1u);
        EXPECT_EQ(remote.release.withdrawals.size(), c.fetched < 0 ? 0u : 1u);
        // The apply works on what the fetch left in remote, so it has to come after it. It returns
        // the number of installed builds removed, and after a refused fetch it finds no lines and
        // does nothing.
        EXPECT_EQ(release_control_apply(&remote, &local, dir.path().c_str()), c.build_removed ? 1 : 0);
        // The counter is kept beside the list, so taking an entry out has to lower it too; the
        // list is walked separately below to show that the two agree.
        EXPECT_EQ(remote.entry_count, c.entries_after);
        std::vector<std::string> left = names_of(remote.entry_list);
        EXPECT_EQ(left.size(), (size_t)c.entries_after);
        if (!left.empty()) {
            EXPECT_EQ(left[0], "client-1.096") << "the staged release is held back";
        }
        EXPECT_EQ(access(dir.file("client-1.095").c_str(), F_OK) != 0, c.build_removed);
    }
}

// A build withdrawn by a verified manifest stays out: a later manifest that lists its digest again,
// under its own name or another, signed or not, does not bring it back.
TEST(ReleaseControlApply, AWithdrawnBuildNeverComesBackUnderAnyName) {
    // dir is shared by the fetches that follow, so the remembered digests on disk carry over from
    // one to the next, while the signing key lives in a directory of its own.
    TempDir keys, dir;
    Buffer public_key, error;
    ASSERT_EQ(manifest_key_generate(keys.file("k.pem").c_str(), public_key, error), 1) << error.text;
    auto signed_manifest = [&](const std::string &body) {
        // These checks are EXPECT and not ASSERT because a failing ASSERT returns without a value,
        // which does not compile in a lambda that returns a string.
        Buffer signature, sign_error;
        EXPECT_EQ(manifest_sign_digest(keys.file("k.pem").c_str(), sha256_hex(body).c_str(), signature, sign_error), 1);
        return std::string(manifest_signature_line_prefix) + signature.text + "\n" + body;
    };
    // What a fetch of text leaves to choose from, after release control.
    auto fetched_names = [&](const std::string &text, bool trusting) {
        // The local and remote manifests are new on each call, as after a restart, so whatever is
        // refused later must have been learned from the files in dir.
        mzu_file_manifest local;
        local.load_file(dir.file("update_manifest.lst").c_str());
        http_fetch_remote_manifest_data remote;
        remote.trusted_public_key = trusting ? public_key.text : nullptr;
        ScriptedServer server;
        EXPECT_TRUE(server.ok());
        ScriptedServer::Case response;
        response.response = ok_response(compress(text));
        server.add_case(response);
        EXPECT_GT(remote.fetch("127.0.0.1", server.port(), 0, "/m.gz"), 0);
        release_control_apply(&remote, &local, dir.path().c_str());
        return names_of(remote.entry_list);
    };
    // Nothing is installed, which shows that a withdrawn digest is remembered even when there is
    // no build to remove.
    ASSERT_TRUE(write_file(dir.file("update_manifest.lst"), ""));
    std::string withdrawing = "# veldrith-serial: 5\n# veldrith-withdrawn: " + kHashB + " client-1.1\n" + kHashA +
                              " 3 client-1.0\n";
    EXPECT_EQ(fetched_names(signed_manifest(withdrawing), true), std::vector<std::string>{"client-1.0"});
    EXPECT_NE(read_file(dir.file(release_withdrawn_memory_name)).find(kHashB), std::string::npos);

    // The withdrawn digest is listed twice, under its old name and as client-1.2, and this
    // manifest has no withdrawal line of its own. Only client-1.0, which has the other digest, may
    // remain.
    std::string again = "# veldrith-serial: 6\n" + kHashB + " 3 client-1.1\n" + kHashB + " 3 client-1.2\n" + kHashA +
                        " 3 client-1.0\n";
    struct Case {
        const char *what;
        std::string text;
        bool trusting;
    } cases[] = {
        {"signed and trusted", signed_manifest(again), true},
        {"unsigned, no trusted key", again, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log;
        EXPECT_EQ(fetched_names(c.text, c.trusting), std::vector<std::string>{"client-1.0"});
        // The withdrawal named client-1.1 only, so a report about client-1.2 shows that the match
        // is made on the digest.
        EXPECT_TRUE(log.contains("Release 'client-1.2' is a build withdrawn earlier")) << log.text();
    }
    // An unverified withdrawal is not remembered.
    TempDir other;
    ASSERT_TRUE(write_file(other.file("update_manifest.lst"), ""));
    mzu_file_manifest local;
    // No fetch is made with this object, so no signature has been verified for it; the withdrawal
    // line is noted directly. The apply must then leave no memory file behind, or an unsigned
    // manifest could block a build for good.
    http_fetch_remote_manifest_data remote;
    ASSERT_EQ(remote.release.note_line(("# veldrith-withdrawn: " + kHashB + " client-1.1").c_str()), 1);
    release_control_apply(&remote, &local, other.path().c_str());
    EXPECT_NE(access(other.file(release_withdrawn_memory_name).c_str(), F_OK), 0);
}

}  // namespace

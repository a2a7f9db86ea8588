// The transfers list's lines, and the decoder's bounds on real zstd frames written to real files: a
// frame that would grow past the file's size, one that stops short, one that asks for a larger window
// than allowed, two frames in one file, and a patch decoded against the wrong base all fail, and the
// output never holds more than the file's size.
#include "digest_text.h"
#include "test_support.h"

#include "update/transfer_decode.h"
#include "update/transfers_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <zstd.h>

using testing_support::read_file;
using testing_support::sha256_hex;
using testing_support::TempDir;
using testing_support::write_file;

namespace {

const std::string A(64, 'a'), B(64, 'b'), C(64, 'c');

TEST(TransfersList, LinesAreReadExactlyAndAnythingElseIsMalformed) {
    struct Case {
        std::string line;
        int result;
    } cases[] = {
        {A + " zstd - 120 " + B + " launcher.transfers/x.zst", 1},
        {A + " zstd-patch " + C + " 7 " + B + " launcher.transfers/y.zst", 1},
        {"  # a comment", 0},
        {"", 0},
        {A + " zstd " + C + " 120 " + B + " p", -1},           // a copy names no base
        {A + " zstd-patch - 120 " + B + " p", -1},             // a patch needs one
        {A + " gzip - 120 " + B + " p", -1},                   // unknown encoding
        {A.substr(1) + " zstd - 120 " + B + " p", -1},         // short digest
        {std::string(64, 'A') + " zstd - 120 " + B + " p", -1},  // upper case
        {A + " zstd - -1 " + B + " p", -1},                    // negative size
        {A + " zstd - 12x " + B + " p", -1},
        {A + " zstd - 1234567890123456789 " + B + " p", -1},   // past 18 digits
        {A + " zstd - 120 " + B, -1},                          // no path
        {A + " zstd - 120 " + B + " p q", -1},                 // a second word after the path
        // Later encodings stand behind "#+ ", which older launchers read as a comment.
        {"#+ " + A + " exe-patch " + C + " 7 " + B + " launcher.transfers/e.zst", 1},
        {"#+ " + A + " bsdiff " + C + " 7 " + B + " e", 0},     // a later kind unknown here is skipped
        {A + " exe-patch " + C + " 7 " + B + " e", -1},         // only behind the marker
        {"#+ " + A + " zstd - 120 " + B + " c", 0},             // known kinds stay plain lines
        {"#+ " + A + " exe-patch - 7 " + B + " e", -1},         // a patch needs its base
        {"#+" + A + " exe-patch " + C + " 7 " + B + " e", 0},   // no marker: a comment
    };
    for (const Case &c : cases) {
        transfer_encoding e;
        EXPECT_EQ(transfers_list_parse_line(c.line.c_str(), &e), c.result) << c.line;
    }
    transfer_encoding e;
    ASSERT_EQ(transfers_list_parse_line(cases[1].line.c_str(), &e), 1);
    EXPECT_EQ(e.kind, transfer_zstd_patch);
    EXPECT_EQ(std::string(e.base_hash), C);
    EXPECT_EQ(e.encoded_size, 7);
    EXPECT_EQ(std::string(e.path), "launcher.transfers/y.zst");
    char line[1400];
    ASSERT_GT(transfers_list_format_line(e, line, sizeof line), 0);
    EXPECT_EQ(std::string(line), cases[1].line + "\n") << "a written line reads back as itself";
    const std::string &later = cases[14].line;
    ASSERT_EQ(transfers_list_parse_line(later.c_str(), &e), 1);
    EXPECT_EQ(e.kind, transfer_exe_patch);
    ASSERT_GT(transfers_list_format_line(e, line, sizeof line), 0);
    EXPECT_EQ(std::string(line), later + "\n");
}

TEST(TransfersList, OneMalformedLineDiscardsTheWholeListAndPatchesComeFirst) {
    std::string good = A + " zstd - 120 " + B + " c\n" + A + " zstd-patch " + C + " 7 " + B + " p\n" + B +
                       " zstd - 5 " + C + " other\n" + A + " zstd - 99 " + C + " duplicate";
    transfers_list list;
    ASSERT_EQ(list.load_text(good.data(), good.size()), 4);
    std::vector<const transfer_encoding *> ways;
    list.ways_for(A.c_str(), &ways);
    ASSERT_EQ(ways.size(), 2u) << "one compressed copy per file";
    EXPECT_STREQ(ways[0]->path, "p");
    EXPECT_STREQ(ways[1]->path, "c");
    // An executable patch comes before the zstd patch from the same base.
    std::string with_exe = good + "\n#+ " + A + " exe-patch " + C + " 6 " + B + " e\n";
    ASSERT_EQ(list.load_text(with_exe.data(), with_exe.size()), 5);
    list.ways_for(A.c_str(), &ways);
    ASSERT_EQ(ways.size(), 3u);
    EXPECT_STREQ(ways[0]->path, "e");
    EXPECT_STREQ(ways[1]->path, "p");
    std::string bad = good + "\nnot a line\n";
    EXPECT_EQ(list.load_text(bad.data(), bad.size()), -1);
    EXPECT_TRUE(list.entries.empty());
    std::string nul = good;
    nul[10] = '\0';
    EXPECT_EQ(list.load_text(nul.data(), nul.size()), -1);
}

TEST(TransfersList, OnlyPathsBelowTheTransfersDirectoryAreFetched) {
    struct Case {
        const char *path;
        int usable;
    } cases[] = {
        {"launcher.transfers/x.zst", 1},
        {"launcher.transfers/a/b/c.zst", 1},
        {"launcher.transfers/", 0},
        {"launcher.transfers", 0},
        {"launcher.transfersx/y.zst", 0},
        {"launcher.transfers/../manifest.txt.gz", 0},
        {"launcher.transfers/a/../../x", 0},
        {"launcher.transfers//x.zst", 0},
        {"launcher.transfers/./x.zst", 0},
        {"launcher.transfers/a\\..\\x", 0},
        {"/launcher.transfers/x.zst", 0},
        {"other/x.zst", 0},
        {"", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(c.usable, transfers_path_is_usable(c.path)) << c.path;
}

// A frame of bytes; window_log 0 keeps zstd's choice; with stated false the content size is left out.
std::string frame(const std::string &bytes, int window_log = 0, bool stated = true, const std::string *prefix = nullptr) {
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 3);
    if (window_log) ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, stated ? 1 : 0);
    if (prefix) ZSTD_CCtx_refPrefix(c, prefix->data(), prefix->size());
    std::string out(ZSTD_compressBound(bytes.size()) + 64, '\0');
    ZSTD_inBuffer in = {bytes.data(), bytes.size(), 0};
    ZSTD_outBuffer o = {&out[0], out.size(), 0};
    // Without a stated size the input goes in as a stream, so the frame keeps the window it was given.
    if (!stated)
        while (in.pos < in.size) ZSTD_compressStream2(c, &o, &in, ZSTD_e_continue);
    while (ZSTD_compressStream2(c, &o, &in, ZSTD_e_end) > 0) {
    }
    out.resize(o.pos);
    ZSTD_freeCCtx(c);
    return out;
}

std::string text(size_t size, int version) {
    std::string t;
    for (int i = 0; t.size() < size; i++) t += "line " + std::to_string(i) + (i % 300 ? "" : " v" + std::to_string(version)) + "\n";
    t.resize(size);
    return t;
}

TEST(TransferDecode, OnlyTheExactFileIsEverProducedAndTheOutputNeverGrowsPastItsSize) {
    TempDir dir;
    const std::string file = text(300000, 1), base = text(300000, 0), other_base(300000, 'q');
    const std::string encoded = dir.file("encoded"), out = dir.file("out"), base_path = dir.file("base"),
                      other_path = dir.file("other");
    ASSERT_TRUE(write_file(base_path, base));
    ASSERT_TRUE(write_file(other_path, other_base));
    struct Case {
        const char *what;
        std::string bytes;
        const std::string *base;
        bool ok;
        const char *why;
    } cases[] = {
        {"a compressed copy", frame(file), nullptr, true, ""},
        {"a patch", frame(file, 20, true, &base), &base_path, true, ""},
        {"a patch against another base", frame(file, 20, true, &base), &other_path, false, ""},
        {"a bomb of unstated size", frame(std::string(8u << 20, 'x'), 0, false), nullptr, false, "decoding failed"},
        {"a stated size that is not the file's", frame(file + "x"), nullptr, false, "content size"},
        {"fewer bytes of unstated size", frame(file.substr(0, 1000), 0, false), nullptr, false, "fewer bytes"},
        {"a window above 64 MiB", frame(file, 27, false), nullptr, false, "window"},
        {"a patch window above what base and file need", frame(file, 27, false, &base), &base_path, false, "window"},
        {"two frames", frame(file) + frame(""), nullptr, false, "exactly one"},
        {"not zstd at all", std::string(1000, 'z'), nullptr, false, "not a zstd frame"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(write_file(encoded, c.bytes));
        file_digest_follower digest;
        Buffer why;
        int ok = transfer_decode(encoded.c_str(), c.base ? c.base->c_str() : nullptr, (int64_t)file.size(),
                                 out.c_str(), &digest, &why);
        std::string produced = read_file(out);
        EXPECT_LE(produced.size(), file.size());
        if (c.ok) {
            ASSERT_EQ(ok, 1) << why.text;
            EXPECT_TRUE(produced == file);
            char hex[content_digest_hex_length + 1];
            dev_t device;
            ino_t inode;
            ASSERT_TRUE(digest.finish((int64_t)file.size(), hex, &device, &inode));
            EXPECT_EQ(std::string(hex), sha256_hex(file)) << "the digest covers the decoded bytes";
            struct stat st;
            ASSERT_EQ(stat(out.c_str(), &st), 0);
            EXPECT_TRUE(st.st_dev == device && st.st_ino == inode) << "the digest is of the output file";
        } else {
            // A wrong base decodes to the wrong bytes: the size and digest check after decoding catches it.
            EXPECT_TRUE(!ok || produced != file);
            EXPECT_NE(std::string(why.text).find(c.why), std::string::npos) << why.text;
        }
    }
}

// Files of several megabytes, whose encoded bytes reach the decoder over several input blocks and
// whose digest follows over several wake-ups: a compressed copy and a patch each produce exactly the
// file and its digest.
TEST(TransferDecode, FilesOfSeveralMegabytesComeOutExact) {
    TempDir dir;
    const std::string encoded = dir.file("encoded"), out = dir.file("out"), base_path = dir.file("base");
    const size_t mib = 1024 * 1024;
    for (size_t size : {2 * mib - 1, 2 * mib, 2 * mib + 1, 6 * mib + 4097}) {
        const std::string file = text(size, 1), base = text(size, 0);
        ASSERT_TRUE(write_file(base_path, base));
        for (bool patch : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (patch ? " bytes, a patch" : " bytes, a compressed copy"));
            ASSERT_TRUE(write_file(encoded, patch ? frame(file, 24, true, &base) : frame(file)));
            file_digest_follower digest;
            Buffer why;
            ASSERT_EQ(transfer_decode(encoded.c_str(), patch ? base_path.c_str() : nullptr, (int64_t)size, out.c_str(),
                                      &digest, &why),
                      1)
                << why.text;
            EXPECT_TRUE(read_file(out) == file);
            char hex[content_digest_hex_length + 1];
            dev_t device;
            ino_t inode;
            ASSERT_TRUE(digest.finish((int64_t)size, hex, &device, &inode));
            EXPECT_EQ(std::string(hex), sha256_hex(file));
        }
    }
}

}  // namespace

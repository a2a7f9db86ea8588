// Executable patches between two real builds of a small program: they rebuild the exact file in both
// directions, beat the plain zstd patch on moved code, and every lie, cut or bomb in a patch is
// refused without writing past the output.
#include "test_support.h"

#include "update/exe_patch.h"
#include "update/exe_transform.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using testing_support::read_file;

namespace {

struct Fixture {
    std::string earlier = read_file(EXE_FIXTURE_EARLIER), later = read_file(EXE_FIXTURE_LATER);
};

std::string make_patch(const std::string &from, const std::string &to) {
    std::string patch, why;
    EXPECT_EQ(exe_patch_make(from, to, 19, &patch, &why), 1) << why;
    return patch;
}

// 1 and the output when apply accepts the patch, else 0.
int apply(const std::string &from, const std::string &patch, size_t size, std::string *out, Buffer *why) {
    std::vector<unsigned char> buffer(size + 1, 0xee);
    int ok = exe_patch_apply((const unsigned char *)from.data(), from.size(), (const unsigned char *)patch.data(),
                             patch.size(), buffer.data(), size, why);
    EXPECT_EQ(buffer[size], 0xee) << "nothing is written past the output";
    out->assign((const char *)buffer.data(), size);
    return ok;
}

size_t plain_patch_size(const std::string &from, const std::string &to) {
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, 19);
    ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_refPrefix(c, from.data(), from.size());
    std::string out(ZSTD_compressBound(to.size()), 0);
    size_t n = ZSTD_compress2(c, &out[0], out.size(), to.data(), to.size());
    ZSTD_freeCCtx(c);
    return n;
}

std::vector<uint32_t> fields(const std::string &file) {
    std::vector<uint32_t> found;
    EXPECT_EQ(exe_sweep_references((const unsigned char *)file.data(), file.size(),
                                   [](void *c, const exe_reference &r) { ((std::vector<uint32_t> *)c)->push_back(r.field); },
                                   &found),
              1);
    return found;
}

// How many references of each sort the file holds: in code, in the unwind tables, absolute in loaded
// data, and symbol values in the static symbol table (which is not loaded).
struct Sorts {
    int code = 0, unwind = 0, absolute = 0, symbols = 0;
};

Sorts sorts(const std::string &file) {
    struct Context {
        std::vector<exe_section> sections;
        Sorts counted;
    } c;
    EXPECT_EQ(exe_sections((const unsigned char *)file.data(), file.size(), &c.sections), 1);
    exe_sweep_references((const unsigned char *)file.data(), file.size(), [](void *p, const exe_reference &r) {
        Context *c = (Context *)p;
        bool in_code = false, loaded = false;
        for (const exe_section &s : c->sections) {
            bool inside = r.field >= s.offset && r.field < s.offset + s.size;
            in_code = in_code || (s.executable && inside);
            loaded = loaded || inside;
        }
        if (r.absolute) (loaded ? c->counted.absolute : c->counted.symbols)++;
        else (in_code ? c->counted.code : c->counted.unwind)++;
    }, &c);
    return c.counted;
}

TEST(ExeTransform, LabellingKeepsTheFieldsItFinds) {
    Fixture f;
    std::vector<uint32_t> before = fields(f.later);
    ASSERT_GT(before.size(), 200u) << "the fixture's calls and data references are found";
    Sorts found = sorts(f.later);
    EXPECT_GT(found.code, 200) << "calls and RIP-relative operands";
    EXPECT_GT(found.unwind, 90) << "the unwind index and frames of the fixture's functions";
    EXPECT_GT(found.absolute, 6) << "the relocated name pointers";
    EXPECT_GT(found.symbols, 90) << "the addresses of the fixture's functions in its symbol table";
    // Every dynamic relocation's place is an address that moves with the data: the GOT slots of
    // printf and the libc start as well as the relocated pointers.
    std::vector<exe_section> sections;
    ASSERT_EQ(exe_sections((const unsigned char *)f.later.data(), f.later.size(), &sections), 1);
    int slots = 0;
    for (const exe_section &s : sections) {
        if (s.type != 4 || s.entry_size != 24) continue;  // SHT_RELA
        for (uint64_t at = s.offset; at + 24 <= s.offset + s.size; at += 24) {
            EXPECT_NE(std::find(before.begin(), before.end(), (uint32_t)at), before.end()) << "relocation at " << at;
            slots += exe_read32((const unsigned char *)f.later.data() + at + 8) != 8;  // not R_X86_64_RELATIVE
        }
    }
    EXPECT_GT(slots, 0) << "the fixture has GOT slots";
    std::vector<uint64_t> targets;
    ASSERT_EQ(exe_reference_targets((const unsigned char *)f.later.data(), f.later.size(), &targets), 1);
    std::string labelled = f.later;
    ASSERT_EQ(exe_label_references((unsigned char *)&labelled[0], labelled.size(), targets), 1);
    EXPECT_NE(labelled, f.later);
    EXPECT_EQ(fields(labelled), before) << "the same fields are found in the labelled file";
    for (uint32_t field : before) EXPECT_LT(exe_read32((const unsigned char *)labelled.data() + field), targets.size());
}

TEST(ExePatch, RebuildsTheExactFileBothWaysAndBeatsThePlainPatch) {
    Fixture f;
    ASSERT_NE(f.earlier, f.later);
    ASSERT_EQ(exe_patch_applies(f.earlier, f.later), 1);
    struct Case {
        const std::string &from, &to;
    } cases[] = {{f.earlier, f.later}, {f.later, f.earlier}, {f.later, f.later}};
    for (const Case &c : cases) {
        std::string patch = make_patch(c.from, c.to), out;
        Buffer why;
        ASSERT_EQ(apply(c.from, patch, c.to.size(), &out, &why), 1) << why.text;
        EXPECT_TRUE(out == c.to);
    }
    std::string patch = make_patch(f.earlier, f.later);
    EXPECT_LT(patch.size(), plain_patch_size(f.earlier, f.later)) << "moved code costs less than in a plain patch";
}

// The fresh label count a patch states in its header.
uint32_t fresh_labels(const std::string &patch) {
    return patch.size() >= 32 ? exe_read32((const unsigned char *)patch.data() + 28) : UINT32_MAX;
}

// The fixture's step functions open alike, so the bytes at a target do not tell them apart; the code
// around their calls does. Only targets that one build lacks may travel as fresh addresses.
TEST(ExePatch, TargetsThatOnlyMovedArePairedNotSentAgain) {
    Fixture f;
    struct Case {
        const char *what;
        const std::string &from, &to;
        uint32_t most_fresh;
    } cases[] = {
        {"the later build adds one function and what it reaches", f.earlier, f.later, 4},
        {"every target of the earlier build is in the later one", f.later, f.earlier, 0},
    };
    for (const Case &c : cases) {
        std::string patch = make_patch(c.from, c.to), out;
        EXPECT_LE(fresh_labels(patch), c.most_fresh) << c.what;
        Buffer why;
        ASSERT_EQ(apply(c.from, patch, c.to.size(), &out, &why), 1) << why.text;
        EXPECT_TRUE(out == c.to) << c.what;
    }
}

TEST(ExePatch, FilesThatAreNotElfX86_64AreNotPatched) {
    Fixture f;
    std::string text(4096, 'x'), other = f.later;
    other[18] = 3;  // another machine
    std::string patch, why;
    EXPECT_EQ(exe_patch_applies(text, f.later), 0);
    EXPECT_EQ(exe_patch_make(text, f.later, 3, &patch, &why), 0);
    EXPECT_EQ(exe_patch_make(f.earlier, other, 3, &patch, &why), 0);
    std::string damaged = f.later;
    memset(&damaged[40], 0xff, 8);  // the section table lies past the end
    EXPECT_EQ(exe_patch_applies(f.earlier, damaged), 0);
}

void put_u32(std::string *s, size_t at, uint32_t v) { exe_write32((unsigned char *)&(*s)[at], v); }
void put_u64(std::string *s, size_t at, uint64_t v) {
    put_u32(s, at, (uint32_t)v);
    put_u32(s, at + 4, (uint32_t)(v >> 32));
}

TEST(ExePatch, LiesCutsAndBombsAreRefused) {
    Fixture f;
    const std::string good = make_patch(f.earlier, f.later);
    uint64_t table_size = 0;
    memcpy(&table_size, good.data() + 32, 8);
    // A label table frame that claims a huge content: a bomb that is refused before allocating.
    std::string bomb_table = good;
    {
        std::vector<char> big(1 << 20, 0);
        std::string frame(ZSTD_compressBound(big.size()), 0);
        frame.resize(ZSTD_compress(&frame[0], frame.size(), big.data(), big.size(), 19));
        bomb_table = good.substr(0, 40);  // the header, its table size replaced below
        put_u64(&bomb_table, 32, frame.size());
        bomb_table += frame + good.substr(40 + table_size);
    }
    struct Case {
        const char *what;
        std::string patch;
    } cases[] = {
        {"magic", [&] { std::string s = good; s[0] = 'X'; return s; }()},
        {"the previous version", [&] { std::string s = good; s[7] = '1'; return s; }()},
        {"a later version", [&] { std::string s = good; s[7] = '3'; return s; }()},
        {"old size", [&] { std::string s = good; put_u64(&s, 8, f.earlier.size() + 1); return s; }()},
        {"new size", [&] { std::string s = good; put_u64(&s, 16, f.later.size() - 1); return s; }()},
        {"old labels", [&] { std::string s = good; put_u32(&s, 24, 0xffffffffu); return s; }()},
        {"fresh labels", [&] { std::string s = good; put_u32(&s, 28, 0x7fffffffu); return s; }()},
        {"table past the end", [&] { std::string s = good; put_u64(&s, 32, UINT64_MAX - 8); return s; }()},
        {"table size short", [&] { std::string s = good; put_u64(&s, 32, table_size - 1); return s; }()},
        {"table bomb", bomb_table},
        {"no body", good.substr(0, 40 + table_size)},
        {"two bodies", good + good.substr(40 + table_size)},
    };
    for (const Case &c : cases) {
        std::string out;
        Buffer why;
        EXPECT_EQ(apply(f.earlier, c.patch, f.later.size(), &out, &why), 0) << c.what;
        EXPECT_GT(strlen(why.text), 0u) << c.what;
    }
    // Every cut is refused, and so is the right patch against the wrong base or for the wrong size.
    for (size_t cut = 0; cut < good.size(); cut += 1 + cut / 8) {
        std::string out;
        Buffer why;
        EXPECT_EQ(apply(f.earlier, good.substr(0, cut), f.later.size(), &out, &why), 0) << cut;
    }
    std::string out;
    Buffer why;
    EXPECT_EQ(apply(f.later, good, f.later.size(), &out, &why), 0) << "another base";
    EXPECT_EQ(apply(f.earlier, good, f.later.size() + 100, &out, &why), 0) << "another size";
}

}  // namespace

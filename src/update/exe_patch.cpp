// Making and applying executable patches.
#define ZSTD_STATIC_LINKING_ONLY
#include "update/exe_patch.h"

#include "update/exe_transform.h"
#include "update/transfer_decode.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <vector>

namespace {

// The last byte is the format's version: version 1 did not count symbol values and the places of
// non-relative relocations as references, so a launcher of either version refuses the other's
// patches (and falls back to the compressed copy).
const char patch_magic[8] = {'V', 'L', 'D', 'X', 'P', 'A', 'T', '2'};
enum { header_size = 8 + 8 + 8 + 4 + 4 + 8 };
// A label table entry is one varint of at most 10 bytes; the table's frame may not say more.
enum { max_varint_bytes = 10 };
// A new target whose label is unused by the new file.
const uint64_t no_target = UINT64_MAX;

struct patch_header {
    uint64_t old_size, new_size;
    uint32_t old_labels, fresh_labels;
    uint64_t table_size;
};

void put64(std::string *out, uint64_t v) {
    for (int i = 0; i < 8; i++) out->push_back((char)(v >> (8 * i)));
}
void put32(std::string *out, uint32_t v) {
    for (int i = 0; i < 4; i++) out->push_back((char)(v >> (8 * i)));
}
uint64_t get64(const unsigned char *p) { return (uint64_t)exe_read32(p) | (uint64_t)exe_read32(p + 4) << 32; }

void put_varint(std::string *out, uint64_t v) {
    while (v >= 0x80) {
        out->push_back((char)(v | 0x80));
        v >>= 7;
    }
    out->push_back((char)v);
}

// The next varint of [*p, end); 0 when it is cut short or longer than 64 bits.
int get_varint(const unsigned char **p, const unsigned char *end, uint64_t *v) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (*p == end) return 0;
        unsigned char b = *(*p)++;
        if (shift == 63 && b > 1) return 0;
        *v |= (uint64_t)(b & 0x7f) << shift;
        if (!(b & 0x80)) return 1;
    }
    return 0;
}

uint64_t zigzag(int64_t v) { return ((uint64_t)v << 1) ^ (uint64_t)(v >> 63); }
int64_t unzigzag(uint64_t v) { return (int64_t)(v >> 1) ^ -(int64_t)(v & 1); }

int fail(Buffer *why, const char *text) {
    why->clear();
    why->append(text);
    return 0;
}

}  // namespace

int exe_patch_applies(const std::string &old_file, const std::string &new_file) {
    std::vector<exe_section> sections;
    return exe_sections((const unsigned char *)old_file.data(), old_file.size(), &sections) &&
           exe_sections((const unsigned char *)new_file.data(), new_file.size(), &sections);
}

// ---------------------------------------------------------------------------------------------
// Applying

static int read_header(const unsigned char *patch, size_t patch_size, patch_header *h, Buffer *why) {
    if (patch_size < header_size || memcmp(patch, patch_magic, sizeof patch_magic) != 0)
        return fail(why, "not an executable patch");
    h->old_size = get64(patch + 8);
    h->new_size = get64(patch + 16);
    h->old_labels = exe_read32(patch + 24);
    h->fresh_labels = exe_read32(patch + 28);
    h->table_size = get64(patch + 32);
    if (h->table_size > patch_size - header_size) return fail(why, "the label table runs past the patch");
    return 1;
}

// The new target of every label from the table: old targets moved by their differences, then the
// fresh ones. Sizes are checked before anything is allocated.
static int read_label_table(const unsigned char *table, size_t table_size, const patch_header &h,
                            const std::vector<uint64_t> &old_targets, std::vector<uint64_t> *targets, Buffer *why) {
    unsigned long long stated = ZSTD_getFrameContentSize(table, table_size);
    uint64_t cap = ((uint64_t)h.old_labels + h.fresh_labels + 1) * max_varint_bytes;
    if (stated == ZSTD_CONTENTSIZE_UNKNOWN || stated == ZSTD_CONTENTSIZE_ERROR || stated > cap)
        return fail(why, "the label table's size is not allowed");
    if (ZSTD_findFrameCompressedSize(table, table_size) != table_size)
        return fail(why, "the label table is not exactly one zstd frame");
    std::vector<unsigned char> text((size_t)stated);
    size_t got = ZSTD_decompress(text.data(), text.size(), table, table_size);
    if (ZSTD_isError(got) || got != text.size()) return fail(why, "the label table does not decode");
    const unsigned char *p = text.data(), *end = text.data() + text.size();
    targets->assign((size_t)h.old_labels + h.fresh_labels, no_target);
    int64_t delta = 0;
    uint64_t v;
    for (uint32_t i = 0; i < h.old_labels; i++) {
        if (!get_varint(&p, end, &v)) return fail(why, "the label table is cut short");
        if (v == 0) continue;
        delta += unzigzag(v - 1);
        (*targets)[i] = old_targets[i] + (uint64_t)delta;
    }
    if (!get_varint(&p, end, &v) || v != h.fresh_labels) return fail(why, "the label table's fresh count is wrong");
    uint64_t address = 0;
    for (uint32_t k = 0; k < h.fresh_labels; k++) {
        if (!get_varint(&p, end, &v)) return fail(why, "the label table is cut short");
        address += v;
        (*targets)[h.old_labels + k] = address;
    }
    if (p != end) return fail(why, "the label table has bytes after its end");
    return 1;
}

// Decodes the body frame into out with the labelled old file as its prefix, within the same window
// bound as a plain patch of these sizes.
static int decode_body(const unsigned char *body, size_t body_size, const std::vector<unsigned char> &prefix,
                       unsigned char *out, size_t out_size, Buffer *why) {
    ZSTD_frameHeader frame;
    if (ZSTD_getFrameHeader(&frame, body, body_size) != 0 || frame.frameType != ZSTD_frame)
        return fail(why, "the patch body is not a zstd frame");
    if (ZSTD_findFrameCompressedSize(body, body_size) != body_size)
        return fail(why, "the patch body is not exactly one zstd frame");
    int window_log = transfer_patch_window_log((int64_t)prefix.size(), (int64_t)out_size);
    if (frame.windowSize > (1ULL << window_log)) return fail(why, "the patch body's window is larger than allowed");
    if (frame.frameContentSize != (unsigned long long)out_size)
        return fail(why, "the patch body's content size is not the file's size");
    ZSTD_DCtx *context = ZSTD_createDCtx();
    if (!context) return fail(why, "cannot create a zstd decoder");
    size_t r = ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, window_log);
    if (!ZSTD_isError(r)) r = ZSTD_DCtx_setParameter(context, ZSTD_d_stableOutBuffer, 1);
    if (!ZSTD_isError(r)) r = ZSTD_DCtx_refPrefix(context, prefix.data(), prefix.size());
    ZSTD_outBuffer decoded = {out, out_size, 0};
    ZSTD_inBuffer in = {body, body_size, 0};
    if (!ZSTD_isError(r)) r = 1;
    while (!ZSTD_isError(r) && r != 0) {
        size_t before = decoded.pos, taken = in.pos;
        r = ZSTD_decompressStream(context, &decoded, &in);
        if (!ZSTD_isError(r) && r != 0 && decoded.pos == before && in.pos == taken) break;
    }
    ZSTD_freeDCtx(context);
    if (ZSTD_isError(r)) return fail(why, "the patch body does not decode");
    if (r != 0 || decoded.pos != out_size) return fail(why, "the patch body decodes to fewer bytes than the file's size");
    return 1;
}

namespace {
struct unlabeller {
    unsigned char *data;
    const std::vector<uint64_t> *targets;
    int failed;
};
}  // namespace

// Writes each field's label back as its target relative to the instruction's end.
static void unlabel_reference(void *context, const exe_reference &r) {
    unlabeller *u = (unlabeller *)context;
    uint32_t label = exe_read32(u->data + r.field);
    if (label >= u->targets->size() || (*u->targets)[label] == no_target) {
        u->failed = 1;
        return;
    }
    uint64_t target = (*u->targets)[label];
    if (r.absolute) {
        if (target > UINT32_MAX) u->failed = 1;
        else exe_write32(u->data + r.field, (uint32_t)target);
        return;
    }
    int64_t rel = (int64_t)(target - r.end_address);
    if (rel < INT32_MIN || rel > INT32_MAX) {
        u->failed = 1;
        return;
    }
    exe_write32(u->data + r.field, (uint32_t)(int32_t)rel);
}

// The base with its reference fields labelled, and the new target of every label, from one sweep of
// the base.
static int label_base(const unsigned char *old_data, size_t old_size, const unsigned char *patch,
                      const patch_header &h, std::vector<unsigned char> *labelled, std::vector<uint64_t> *targets,
                      Buffer *why) {
    std::vector<uint32_t> fields;
    std::vector<uint64_t> field_targets;
    if (!exe_reference_fields(old_data, old_size, &fields, &field_targets))
        return fail(why, "the base is not an ELF x86-64 file");
    std::vector<uint64_t> old_targets(field_targets);
    std::sort(old_targets.begin(), old_targets.end());
    old_targets.erase(std::unique(old_targets.begin(), old_targets.end()), old_targets.end());
    if (old_targets.size() != h.old_labels) return fail(why, "the patch was made from another base");
    if (!read_label_table(patch + header_size, (size_t)h.table_size, h, old_targets, targets, why)) return 0;
    labelled->assign(old_data, old_data + old_size);
    for (size_t k = 0; k < fields.size(); k++) {
        auto found = std::lower_bound(old_targets.begin(), old_targets.end(), field_targets[k]);
        exe_write32(labelled->data() + fields[k], (uint32_t)(found - old_targets.begin()));
    }
    return 1;
}

int exe_patch_apply(const unsigned char *old_data, size_t old_size, const unsigned char *patch, size_t patch_size,
                    unsigned char *out, size_t out_size, Buffer *why) {
    patch_header h;
    if (!read_header(patch, patch_size, &h, why)) return 0;
    if (h.old_size != old_size) return fail(why, "the patch is for a base of another size");
    if (h.new_size != out_size) return fail(why, "the patch makes a file of another size");
    // A fresh label is the target of at least one reference, whose field takes 4 bytes of the file.
    if (h.fresh_labels > out_size / 4 + 1) return fail(why, "the patch names more labels than the file can use");
    std::vector<unsigned char> labelled;
    std::vector<uint64_t> targets;
    if (!label_base(old_data, old_size, patch, h, &labelled, &targets, why)) return 0;
    const unsigned char *body = patch + header_size + h.table_size;
    if (!decode_body(body, patch_size - header_size - (size_t)h.table_size, labelled, out, out_size, why)) return 0;
    labelled = std::vector<unsigned char>();
    unlabeller u = {out, &targets, 0};
    if (!exe_sweep_references(out, out_size, unlabel_reference, &u)) return fail(why, "the patch does not make an ELF x86-64 file");
    if (u.failed) return fail(why, "the patch names a label it does not define");
    return 1;
}

// ---------------------------------------------------------------------------------------------
// Making

namespace {

// One reference field of a file and its target.
struct field_target {
    uint32_t field;
    uint64_t target;
};

// A file as the publisher sees it: its bytes, reference fields and targets, and the bytes with every
// reference field zeroed (where code that only moved reads the same in both builds).
struct exe_view {
    const unsigned char *data;
    size_t size;
    std::vector<exe_section> sections;
    std::vector<uint64_t> targets;      // sorted, distinct
    std::vector<field_target> fields;   // sorted by field
    std::vector<unsigned char> masked;  // the bytes with every reference field zeroed
};

void note_field(void *context, const exe_reference &r) {
    exe_view *v = (exe_view *)context;
    v->fields.push_back({r.field, exe_reference_target(v->data, r)});
    exe_write32(v->masked.data() + r.field, 0);
}

int read_view(const std::string &file, exe_view *v) {
    v->data = (const unsigned char *)file.data();
    v->size = file.size();
    v->masked.assign(v->data, v->data + v->size);
    if (!exe_sections(v->data, v->size, &v->sections) || !exe_sweep_references(v->data, v->size, note_field, v))
        return 0;
    std::sort(v->fields.begin(), v->fields.end(),
              [](const field_target &a, const field_target &b) { return a.field < b.field; });
    v->targets.reserve(v->fields.size());
    for (const field_target &f : v->fields) v->targets.push_back(f.target);
    std::sort(v->targets.begin(), v->targets.end());
    v->targets.erase(std::unique(v->targets.begin(), v->targets.end()), v->targets.end());
    return 1;
}

size_t target_index(const exe_view &v, uint64_t target) {
    return (size_t)(std::lower_bound(v.targets.begin(), v.targets.end(), target) - v.targets.begin());
}

// A hash of the (masked) bytes at address, or 0 when fewer than 8 of them lie in the file.
uint64_t signature(const exe_view &v, uint64_t address) {
    for (const exe_section &s : v.sections) {
        if (address < s.address || address - s.address >= s.size) continue;
        uint64_t at = s.offset + (address - s.address), length = std::min<uint64_t>(32, s.size - (address - s.address));
        if (length < 8) return 0;
        uint64_t h = 1469598103934665603ULL;
        for (uint64_t i = 0; i < length; i++) h = (h ^ v.masked[at + i]) * 1099511628211ULL;
        return h | 1;
    }
    return 0;
}

// Pairs targets still unpaired whose signatures are unique in both files.
void match_by_signature(const exe_view &o, const exe_view &n, std::vector<int64_t> *match) {
    std::unordered_map<uint64_t, int64_t> old_index;  // signature to index, -1 when seen twice
    for (size_t i = 0; i < o.targets.size(); i++) {
        uint64_t s = signature(o, o.targets[i]);
        if (!s) continue;
        auto inserted = old_index.emplace(s, (int64_t)i);
        if (!inserted.second) inserted.first->second = -1;
    }
    std::unordered_map<uint64_t, int64_t> new_index;
    for (size_t j = 0; j < n.targets.size(); j++) {
        uint64_t s = signature(n, n.targets[j]);
        if (!s) continue;
        auto inserted = new_index.emplace(s, (int64_t)j);
        if (!inserted.second) inserted.first->second = -1;
    }
    std::vector<char> taken(o.targets.size(), 0);
    for (int64_t m : *match)
        if (m >= 0) taken[(size_t)m] = 1;
    for (const auto &entry : new_index) {
        auto found = old_index.find(entry.first);
        if (entry.second < 0 || found == old_index.end() || found->second < 0) continue;
        if ((*match)[(size_t)entry.second] >= 0 || taken[(size_t)found->second]) continue;
        (*match)[(size_t)entry.second] = found->second;
        taken[(size_t)found->second] = 1;
    }
}

// A run of equal masked bytes: old file offset, new file offset, length.
struct aligned_run {
    uint64_t old_at, new_at, length;
};

// Runs shorter than this are not looked for; old offsets are indexed at every step-th byte only, which
// still finds every run at least window + step - 1 long.
enum { run_window = 16, run_index_step = 4, run_max_candidates = 16 };

uint64_t window_hash(const unsigned char *p) {
    uint64_t a, b;
    memcpy(&a, p, 8);
    memcpy(&b, p + 8, 8);
    return (a * 0x9e3779b97f4a7c15ULL ^ b) * 0xc2b2ae3d27d4eb4fULL;
}

// True for windows not worth indexing: every byte the same (padding, zeroed tables).
bool flat_window(const unsigned char *p) {
    for (int i = 1; i < run_window; i++)
        if (p[i] != p[0]) return false;
    return true;
}

struct window_entry {
    uint64_t hash;
    uint32_t at;
    bool operator<(const window_entry &o) const { return hash < o.hash || (hash == o.hash && at < o.at); }
};

uint64_t forward_length(const exe_view &o, uint64_t old_at, const exe_view &n, uint64_t new_at) {
    uint64_t k = 0;
    while (old_at + k < o.size && new_at + k < n.size && o.masked[old_at + k] == n.masked[new_at + k]) k++;
    return k;
}

// The longest run starting at new offset at among the old candidates of its window; ties go to the
// candidate at the previous run's shift (code moves in blocks).
aligned_run best_run(const exe_view &o, const exe_view &n, const std::vector<window_entry> &index, uint64_t at,
                     int64_t shift) {
    aligned_run best = {0, at, 0};
    window_entry key = {window_hash(n.masked.data() + at), 0};
    auto first = std::lower_bound(index.begin(), index.end(), key);
    auto last = first;
    while (last != index.end() && last->hash == key.hash) last++;
    if (last - first > run_max_candidates) return best;
    for (auto c = first; c != last; c++) {
        uint64_t length = forward_length(o, c->at, n, at);
        bool same_shift = (int64_t)(at - c->at) == shift;
        if (length > best.length || (length == best.length && same_shift)) best = {c->at, at, length};
    }
    return best;
}

// The runs of the new file found in the old one, by masked content, in new-file order.
void find_runs(const exe_view &o, const exe_view &n, std::vector<aligned_run> *runs) {
    std::vector<window_entry> index;
    if (o.size < run_window || n.size < run_window) return;
    index.reserve(o.size / run_index_step + 1);
    for (uint64_t at = 0; at + run_window <= o.size; at += run_index_step)
        if (!flat_window(o.masked.data() + at)) index.push_back({window_hash(o.masked.data() + at), (uint32_t)at});
    std::sort(index.begin(), index.end());
    int64_t shift = 0;
    uint64_t covered = 0;
    for (uint64_t at = 0; at + run_window <= n.size;) {
        aligned_run run = {0, at, 0};
        if (!flat_window(n.masked.data() + at)) run = best_run(o, n, index, at, shift);
        if (run.length < run_window) {
            at++;
            continue;
        }
        while (run.new_at > covered && run.old_at > 0 && o.masked[run.old_at - 1] == n.masked[run.new_at - 1]) {
            run.old_at--;
            run.new_at--;
            run.length++;
        }
        runs->push_back(run);
        shift = (int64_t)(run.new_at - run.old_at);
        covered = run.new_at + run.length;
        at = covered;
    }
}

// The file offset of an address inside a section's file bytes, or UINT64_MAX.
uint64_t offset_of(const exe_view &v, uint64_t address) {
    for (const exe_section &s : v.sections)
        if (address >= s.address && address - s.address < s.size) return s.offset + (address - s.address);
    return UINT64_MAX;
}

uint64_t address_of(const exe_view &v, uint64_t offset) {
    for (const exe_section &s : v.sections)
        if (offset >= s.offset && offset - s.offset < s.size) return s.address + (offset - s.offset);
    return UINT64_MAX;
}

// A vote that new target new_index is old target old_index.
struct pair_vote {
    uint32_t new_index, old_index;
    bool operator<(const pair_vote &o) const {
        return new_index < o.new_index || (new_index == o.new_index && old_index < o.old_index);
    }
    bool operator==(const pair_vote &o) const { return new_index == o.new_index && old_index == o.old_index; }
};

// Votes from the fields inside a run: a reference at the same place of equal code names the same
// target in both builds.
void vote_fields(const exe_view &o, const exe_view &n, const aligned_run &run, std::vector<pair_vote> *votes) {
    auto by_field = [](const field_target &f, uint64_t at) { return f.field < at; };
    auto j = std::lower_bound(n.fields.begin(), n.fields.end(), run.new_at, by_field);
    auto i = std::lower_bound(o.fields.begin(), o.fields.end(), run.old_at, by_field);
    for (; j != n.fields.end() && j->field + 4 <= run.new_at + run.length; j++) {
        uint64_t want = j->field - run.new_at + run.old_at;
        while (i != o.fields.end() && i->field < want) i++;
        if (i == o.fields.end() || i->field != want) continue;
        votes->push_back({(uint32_t)target_index(n, j->target), (uint32_t)target_index(o, i->target)});
    }
}

// Votes from the targets inside a run: the same place of equal bytes is the same target.
void vote_targets(const exe_view &o, const exe_view &n, const std::vector<aligned_run> &runs,
                  std::vector<pair_vote> *votes) {
    for (size_t j = 0; j < n.targets.size(); j++) {
        uint64_t at = offset_of(n, n.targets[j]);
        if (at == UINT64_MAX) continue;
        auto run = std::upper_bound(runs.begin(), runs.end(), at,
                                    [](uint64_t x, const aligned_run &r) { return x < r.new_at; });
        if (run == runs.begin() || at >= (run - 1)->new_at + (run - 1)->length) continue;
        --run;
        uint64_t old_address = address_of(o, at - run->new_at + run->old_at);
        auto found = std::lower_bound(o.targets.begin(), o.targets.end(), old_address);
        if (old_address != UINT64_MAX && found != o.targets.end() && *found == old_address)
            votes->push_back({(uint32_t)j, (uint32_t)(found - o.targets.begin())});
    }
}

// Pairs targets by the votes of the aligned runs, the most voted pairs first, each target once.
void match_by_runs(const exe_view &o, const exe_view &n, std::vector<int64_t> *match) {
    std::vector<aligned_run> runs;
    find_runs(o, n, &runs);
    std::vector<pair_vote> votes;
    for (const aligned_run &run : runs) vote_fields(o, n, run, &votes);
    vote_targets(o, n, runs, &votes);
    std::sort(votes.begin(), votes.end());
    struct counted {
        pair_vote pair;
        uint32_t count;
    };
    std::vector<counted> tally;
    for (size_t k = 0; k < votes.size();) {
        size_t end = k;
        while (end < votes.size() && votes[end] == votes[k]) end++;
        tally.push_back({votes[k], (uint32_t)(end - k)});
        k = end;
    }
    std::stable_sort(tally.begin(), tally.end(), [](const counted &a, const counted &b) { return a.count > b.count; });
    std::vector<char> taken(o.targets.size(), 0);
    for (const counted &c : tally) {
        if ((*match)[c.pair.new_index] >= 0 || taken[c.pair.old_index]) continue;
        (*match)[c.pair.new_index] = c.pair.old_index;
        taken[c.pair.old_index] = 1;
    }
}

// Pairs an unmatched new target with the old target at the same distance as its matched neighbour's
// (data and code move in runs), walking forward then backward so that pairs extend pairs.
void match_by_neighbours(const exe_view &o, const exe_view &n, std::vector<int64_t> *match) {
    std::vector<char> taken(o.targets.size(), 0);
    for (int64_t m : *match)
        if (m >= 0) taken[(size_t)m] = 1;
    auto try_pair = [&](size_t j, size_t neighbour) {
        int64_t m = (*match)[neighbour];
        if ((*match)[j] >= 0 || m < 0) return;
        uint64_t guess = n.targets[j] - (n.targets[neighbour] - o.targets[(size_t)m]);
        auto found = std::lower_bound(o.targets.begin(), o.targets.end(), guess);
        if (found == o.targets.end() || *found != guess || taken[(size_t)(found - o.targets.begin())]) return;
        (*match)[j] = found - o.targets.begin();
        taken[(size_t)(*match)[j]] = 1;
    };
    for (size_t j = 1; j < n.targets.size(); j++) try_pair(j, j - 1);
    for (size_t j = n.targets.size(); j-- > 1;) try_pair(j - 1, j);
}

std::string label_table(const exe_view &o, const exe_view &n, const std::vector<int64_t> &match,
                        std::vector<uint64_t> *new_ids, uint32_t *fresh) {
    std::vector<int64_t> new_of_old(o.targets.size(), -1);
    new_ids->assign(n.targets.size(), 0);
    uint32_t next = (uint32_t)o.targets.size();
    std::string fresh_part;
    uint64_t previous_address = 0;
    for (size_t j = 0; j < n.targets.size(); j++) {
        if (match[j] >= 0) {
            new_of_old[(size_t)match[j]] = (int64_t)j;
            (*new_ids)[j] = (uint64_t)match[j];
            continue;
        }
        (*new_ids)[j] = next++;
        put_varint(&fresh_part, n.targets[j] - previous_address);
        previous_address = n.targets[j];
    }
    *fresh = next - (uint32_t)o.targets.size();
    std::string table;
    int64_t delta = 0;
    for (size_t i = 0; i < o.targets.size(); i++) {
        if (new_of_old[i] < 0) {
            table.push_back(0);
            continue;
        }
        int64_t d = (int64_t)(n.targets[(size_t)new_of_old[i]] - o.targets[i]);
        put_varint(&table, zigzag(d - delta) + 1);
        delta = d;
    }
    put_varint(&table, *fresh);
    return table + fresh_part;
}

// The new file with each reference field holding its label.
void label_new(const exe_view &n, const std::vector<uint64_t> &new_ids, std::vector<unsigned char> *out) {
    struct context_t {
        const exe_view *n;
        const std::vector<uint64_t> *ids;
        unsigned char *out;
    } context = {&n, &new_ids, out->data()};
    exe_sweep_references(n.data, n.size, [](void *c, const exe_reference &r) {
        context_t *x = (context_t *)c;
        uint64_t target = exe_reference_target(x->n->data, r);
        size_t j = (size_t)(std::lower_bound(x->n->targets.begin(), x->n->targets.end(), target) - x->n->targets.begin());
        exe_write32(x->out + r.field, (uint32_t)(*x->ids)[j]);
    }, &context);
}

// One zstd frame of target (with prefix as its reference when given), as the publisher makes patches.
int zstd_frame(const unsigned char *target, size_t target_size, const std::vector<unsigned char> *prefix, int level,
               std::string *out) {
    ZSTD_CCtx *context = ZSTD_createCCtx();
    if (!context) return 0;
    int window_log = transfer_patch_window_log(prefix ? (int64_t)prefix->size() : 0, (int64_t)target_size);
    size_t r = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(context, ZSTD_c_enableLongDistanceMatching, 1);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    if (!ZSTD_isError(r)) r = ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 1);
    if (!ZSTD_isError(r) && prefix) r = ZSTD_CCtx_refPrefix(context, prefix->data(), prefix->size());
    if (!ZSTD_isError(r)) {
        out->resize(ZSTD_compressBound(target_size));
        r = ZSTD_compress2(context, &(*out)[0], out->size(), target, target_size);
        if (!ZSTD_isError(r)) out->resize(r);
    }
    ZSTD_freeCCtx(context);
    return !ZSTD_isError(r);
}

}  // namespace

int exe_patch_make(const std::string &old_file, const std::string &new_file, int level, std::string *patch,
                   std::string *why) {
    exe_view o, n;
    if (!read_view(old_file, &o) || !read_view(new_file, &n)) {
        *why = "not both ELF x86-64 files";
        return 0;
    }
    std::vector<int64_t> match(n.targets.size(), -1);
    match_by_runs(o, n, &match);
    match_by_signature(o, n, &match);
    match_by_neighbours(o, n, &match);
    std::vector<uint64_t> new_ids;
    uint32_t fresh = 0;
    std::string table = label_table(o, n, match, &new_ids, &fresh);
    std::vector<unsigned char> old_labelled(o.data, o.data + o.size), new_labelled(n.data, n.data + n.size);
    exe_label_references(old_labelled.data(), old_labelled.size(), o.targets);
    label_new(n, new_ids, &new_labelled);
    std::string table_frame, body;
    if (!zstd_frame((const unsigned char *)table.data(), table.size(), nullptr, level, &table_frame) ||
        !zstd_frame(new_labelled.data(), new_labelled.size(), &old_labelled, level, &body)) {
        *why = "zstd failed";
        return 0;
    }
    patch->assign(patch_magic, sizeof patch_magic);
    put64(patch, o.size);
    put64(patch, n.size);
    put32(patch, (uint32_t)o.targets.size());
    put32(patch, fresh);
    put64(patch, table_frame.size());
    *patch += table_frame;
    *patch += body;
    // Kept only when it rebuilds the file exactly.
    std::vector<unsigned char> check(n.size);
    Buffer reason;
    if (!exe_patch_apply(o.data, o.size, (const unsigned char *)patch->data(), patch->size(), check.data(), check.size(),
                         &reason) ||
        memcmp(check.data(), n.data, n.size) != 0) {
        *why = std::string("the patch does not rebuild the file") + (reason.text[0] ? std::string(" (") + reason.text + ")" : "");
        return 0;
    }
    return 1;
}

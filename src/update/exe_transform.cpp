// ELF section table reading and the linear sweep of executable sections for references.
#include "update/exe_transform.h"

#include <Zydis/Zydis.h>

#include <algorithm>
#include <cstring>

uint32_t exe_read32(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

void exe_write32(unsigned char *p, uint32_t value) {
    p[0] = (unsigned char)value;
    p[1] = (unsigned char)(value >> 8);
    p[2] = (unsigned char)(value >> 16);
    p[3] = (unsigned char)(value >> 24);
}

static uint64_t read64(const unsigned char *p) { return (uint64_t)exe_read32(p) | (uint64_t)exe_read32(p + 4) << 32; }
static uint16_t read16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }

uint64_t exe_reference_target(const unsigned char *data, const exe_reference &reference) {
    if (reference.absolute) return exe_read32(data + reference.field);
    return reference.end_address + (uint64_t)(int64_t)(int32_t)exe_read32(data + reference.field);
}

// The ELF64 header fields used here, at their offsets.
enum {
    elf_header_size = 64,
    elf_machine = 18,
    elf_section_offset = 40,
    elf_section_entry_size = 58,
    elf_section_count = 60,
    section_entry_size = 64,
    section_type_progbits = 1,
    section_type_nobits = 8,
    section_flag_alloc = 2,
    section_flag_exec = 4,
    machine_x86_64 = 62,
    section_type_rela = 4,
    section_type_init_array = 14,
    section_type_fini_array = 15,
    relocation_relative = 8,
    section_type_symtab = 2,
    section_type_dynsym = 11,
    symbol_entry_size = 24,
};

int exe_sections(const unsigned char *data, size_t size, std::vector<exe_section> *sections) {
    sections->clear();
    if (size < elf_header_size || size > exe_max_file_size) return 0;
    // Magic, 64-bit, little-endian, x86-64.
    if (memcmp(data, "\x7f" "ELF", 4) != 0 || data[4] != 2 || data[5] != 1) return 0;
    if (read16(data + elf_machine) != machine_x86_64) return 0;
    uint64_t table = read64(data + elf_section_offset);
    uint16_t entry_size = read16(data + elf_section_entry_size), count = read16(data + elf_section_count);
    if (entry_size != section_entry_size || count == 0) return 0;
    if (table > size || (uint64_t)count * section_entry_size > size - table) return 0;
    for (uint16_t i = 0; i < count; i++) {
        const unsigned char *entry = data + table + (uint64_t)i * section_entry_size;
        uint32_t type = exe_read32(entry + 4);
        uint64_t flags = read64(entry + 8);
        exe_section s;
        s.address = read64(entry + 16);
        s.offset = read64(entry + 24);
        s.size = read64(entry + 32);
        if (type == section_type_nobits || !(flags & section_flag_alloc) || s.size == 0) continue;
        if (s.offset > size || s.size > size - s.offset || s.address > UINT64_MAX - s.size) continue;
        s.executable = type == section_type_progbits && (flags & section_flag_exec) ? 1 : 0;
        s.type = type;
        s.writable = (flags & 1) ? 1 : 0;
        s.entry_size = read64(entry + 56);
        sections->push_back(s);
    }
    std::sort(sections->begin(), sections->end(),
              [](const exe_section &a, const exe_section &b) { return a.offset < b.offset; });
    return 1;
}

// Sweeps one section's bytes, reporting each rel32 immediate and RIP-relative disp32 field.
static void sweep_section(const ZydisDecoder &decoder, const unsigned char *data, const exe_section &s,
                          exe_reference_visitor visit, void *context) {
    uint64_t at = 0;
    ZydisDecodedInstruction instruction;
    while (at < s.size) {
        const unsigned char *p = data + s.offset + at;
        uint64_t left = s.size - at;
        if (!ZYAN_SUCCESS(ZydisDecoderDecodeInstruction(&decoder, nullptr, p, (ZyanUSize)left, &instruction))) {
            at++;
            continue;
        }
        uint64_t end_address = s.address + at + instruction.length;
        const ZydisDecodedInstructionRaw &raw = instruction.raw;
        for (const auto &imm : raw.imm)
            if (imm.is_relative && imm.size == 32) visit(context, {end_address, (uint32_t)(s.offset + at + imm.offset), 0});
        bool rip_relative = (instruction.attributes & ZYDIS_ATTRIB_HAS_MODRM) && raw.modrm.mod == 0 &&
                            raw.modrm.rm == 5 && raw.disp.size == 32 && instruction.address_width == 64;
        if (rip_relative) visit(context, {end_address, (uint32_t)(s.offset + at + raw.disp.offset), 0});
        at += instruction.length;
    }
}

// The unsigned LEB128 at *p, not past end; 0 when cut short.
static int uleb(const unsigned char **p, const unsigned char *end, uint64_t *v) {
    *v = 0;
    for (int shift = 0; *p < end && shift < 64; shift += 7) {
        unsigned char b = *(*p)++;
        *v |= (uint64_t)(b & 0x7f) << shift;
        if (!(b & 0x80)) return 1;
    }
    return 0;
}

// The pointer encoding of the FDEs of the CIE at cie (an 'R' in its augmentation), or -1.
static int fde_encoding(const unsigned char *cie, const unsigned char *end) {
    const unsigned char *p = cie + 8;
    if (p >= end || (*p != 1 && *p != 3)) return -1;
    int version = *p++;
    const unsigned char *augmentation = p;
    while (p < end && *p) p++;
    if (p >= end || *augmentation != 'z') return -1;
    p++;
    uint64_t skip;
    if (!uleb(&p, end, &skip) || !uleb(&p, end, &skip)) return -1;  // code and data alignment
    if (version == 1) p++;
    else if (!uleb(&p, end, &skip)) return -1;
    uint64_t length;
    if (!uleb(&p, end, &length) || length > (uint64_t)(end - p)) return -1;
    const unsigned char *data_end = p + length;
    for (const unsigned char *a = augmentation + 1; *a && p < data_end; a++) {
        if (*a == 'R') return *p;
        if (*a == 'L') p++;
        else if (*a == 'P') {
            int size = (*p & 0x0f) == 0x03 || (*p & 0x0f) == 0x0b ? 4 : (*p & 0x0f) == 0 || (*p & 0x0f) == 0x04 || (*p & 0x0f) == 0x0c ? 8 : -1;
            if (size < 0) return -1;
            p += 1 + size;
        } else if (*a != 'S' && *a != 'B') return -1;
    }
    return -1;
}

// The unwind frames: each FDE's start address is, in the common encoding (pcrel sdata4), relative to
// its own field. Lengths, CIE pointers and CIEs are never rewritten, so the walk finds the same fields.
static void sweep_unwind_frames(const unsigned char *data, const exe_section &s, exe_reference_visitor visit,
                                void *context) {
    const unsigned char *start = data + s.offset, *end = start + s.size;
    const unsigned char *p = start;
    while (end - p >= 8) {
        uint32_t length = exe_read32(p), id = exe_read32(p + 4);
        if (length == 0 || length == 0xffffffffu || length > (uint64_t)(end - p - 4)) return;
        const unsigned char *next = p + 4 + length;
        if (id != 0 && id <= (uint64_t)(p + 4 - start) && length >= 8) {
            const unsigned char *cie = p + 4 - id;
            if (end - cie >= 8 && exe_read32(cie + 4) == 0 && fde_encoding(cie, end) == 0x1b) {
                uint64_t at = (uint64_t)(p + 8 - data);
                visit(context, {s.address + (uint64_t)(p + 8 - start), (uint32_t)at, 0});
            }
        }
        p = next;
    }
}

// The unwind index (the PT_GNU_EH_FRAME segment): a sorted table of (start, entry) pairs, each a
// signed 32-bit offset from the index's own address, so every pair changes when code moves. Only the
// common form is read (udata4 count, datarel sdata4 table); its header bytes are never rewritten.
static void sweep_unwind_index(const unsigned char *data, size_t size, const std::vector<exe_section> *sections,
                               exe_reference_visitor visit, void *context) {
    uint64_t table = read64(data + 32);
    uint16_t entry_size = read16(data + 54), count = read16(data + 56);
    if (entry_size != 56 || table > size || (uint64_t)count * 56 > size - table) return;
    for (uint16_t i = 0; i < count; i++) {
        const unsigned char *entry = data + table + (uint64_t)i * 56;
        if (exe_read32(entry) != 0x6474e550) continue;
        uint64_t offset = read64(entry + 8), address = read64(entry + 16), length = read64(entry + 32);
        if (offset > size || length > size - offset || length < 12) return;
        const unsigned char *h = data + offset;
        // Version 1; the frame pointer as pcrel sdata4; the count as udata4; the table as datarel sdata4.
        if (h[0] != 1 || h[1] != 0x1b || h[2] != 0x03 || h[3] != 0x3b) return;
        uint64_t pairs = exe_read32(h + 8);
        if (pairs > (length - 12) / 8) return;
        for (uint64_t k = 0; k < 2 * pairs; k++) visit(context, {address, (uint32_t)(offset + 12 + 4 * k), 0});
        // The frames the index points at (its own pointer is never rewritten).
        uint64_t frames = address + 4 + (uint64_t)(int64_t)(int32_t)exe_read32(h + 4);
        for (const exe_section &s : *sections)
            if (s.address == frames && !s.executable) sweep_unwind_frames(data, s, visit, context);
        return;
    }
}

// An absolute reference in the low half of the 8-byte word at offset, when its high half is 0.
static void visit_absolute(const unsigned char *data, uint64_t offset, exe_reference_visitor visit, void *context) {
    if (exe_read32(data + offset + 4) == 0) visit(context, {0, (uint32_t)offset, 1});
}

// The dynamic relocations' places (every entry's offset: a GOT slot or a pointer's address) and the
// addends of the R_X86_64_RELATIVE entries, then the 8-byte aligned words of the pointer arrays and
// writable data that those patch.
static void sweep_absolute(const unsigned char *data, const std::vector<exe_section> &sections,
                           exe_reference_visitor visit, void *context) {
    bool relative = false;
    for (const exe_section &s : sections) {
        if (s.type != section_type_rela || s.entry_size != 24) continue;
        for (uint64_t at = s.offset; s.offset + s.size - at >= 24; at += 24) {
            visit_absolute(data, at, visit, context);
            if (exe_read32(data + at + 8) != relocation_relative) continue;
            relative = true;
            visit_absolute(data, at + 16, visit, context);
        }
    }
    if (!relative) return;
    for (const exe_section &s : sections) {
        bool pointers = s.type == section_type_init_array || s.type == section_type_fini_array ||
                        (s.type == section_type_progbits && s.writable && !s.executable);
        if (!pointers) continue;
        for (uint64_t at = (s.offset + 7) & ~(uint64_t)7; at + 8 <= s.offset + s.size; at += 8)
            visit_absolute(data, at, visit, context);
    }
}

// The symbol tables' values: the address of each symbol defined in a section (SHN_UNDEF and the
// reserved indexes from SHN_LORESERVE up are left out; the index is never rewritten). Read from the
// section table directly, since the static table is not allocated.
static void sweep_symbols(const unsigned char *data, size_t size, exe_reference_visitor visit, void *context) {
    uint64_t table = read64(data + elf_section_offset);
    uint16_t count = read16(data + elf_section_count);
    for (uint16_t i = 0; i < count; i++) {
        const unsigned char *entry = data + table + (uint64_t)i * section_entry_size;
        uint32_t type = exe_read32(entry + 4);
        uint64_t offset = read64(entry + 24), length = read64(entry + 32), entry_size = read64(entry + 56);
        if ((type != section_type_symtab && type != section_type_dynsym) || entry_size != symbol_entry_size) continue;
        if (offset > size || length > size - offset) continue;
        for (uint64_t at = offset; offset + length - at >= symbol_entry_size; at += symbol_entry_size) {
            uint16_t section = read16(data + at + 6);
            if (section != 0 && section < 0xff00) visit_absolute(data, at + 8, visit, context);
        }
    }
}

int exe_sweep_references(const unsigned char *data, size_t size, exe_reference_visitor visit, void *context) {
    std::vector<exe_section> sections;
    if (!exe_sections(data, size, &sections)) return 0;
    ZydisDecoder decoder;
    if (!ZYAN_SUCCESS(ZydisDecoderInit(&decoder, ZYDIS_MACHINE_MODE_LONG_64, ZYDIS_STACK_WIDTH_64))) return 0;
    // Only lengths, raw fields and the address width are read, which the minimal mode still gives.
    if (!ZYAN_SUCCESS(ZydisDecoderEnableMode(&decoder, ZYDIS_DECODER_MODE_MINIMAL, ZYAN_TRUE))) return 0;
    // Each byte is swept at most once: a section overlapping one before it is left out.
    uint64_t covered = 0;
    for (const exe_section &s : sections) {
        if (!s.executable || s.offset < covered) continue;
        sweep_section(decoder, data, s, visit, context);
        covered = s.offset + s.size;
    }
    sweep_unwind_index(data, size, &sections, visit, context);
    sweep_absolute(data, sections, visit, context);
    sweep_symbols(data, size, visit, context);
    return 1;
}

namespace {
struct target_collector {
    const unsigned char *data;
    std::vector<uint64_t> *targets;
};
struct labeller {
    unsigned char *data;
    const std::vector<uint64_t> *targets;
};
}  // namespace

static void collect_target(void *context, const exe_reference &r) {
    target_collector *c = (target_collector *)context;
    c->targets->push_back(exe_reference_target(c->data, r));
}

int exe_reference_targets(const unsigned char *data, size_t size, std::vector<uint64_t> *targets) {
    targets->clear();
    target_collector c = {data, targets};
    if (!exe_sweep_references(data, size, collect_target, &c)) return 0;
    std::sort(targets->begin(), targets->end());
    targets->erase(std::unique(targets->begin(), targets->end()), targets->end());
    targets->shrink_to_fit();
    return 1;
}

namespace {
struct field_collector {
    const unsigned char *data;
    std::vector<uint32_t> *fields;
    std::vector<uint64_t> *targets;
};
}  // namespace

static void collect_field(void *context, const exe_reference &r) {
    field_collector *c = (field_collector *)context;
    c->fields->push_back(r.field);
    c->targets->push_back(exe_reference_target(c->data, r));
}

int exe_reference_fields(const unsigned char *data, size_t size, std::vector<uint32_t> *fields,
                         std::vector<uint64_t> *field_targets) {
    fields->clear();
    field_targets->clear();
    field_collector c = {data, fields, field_targets};
    return exe_sweep_references(data, size, collect_field, &c);
}

// The field is overwritten after its instruction was decoded, so the sweep reads on unchanged.
static void label_reference(void *context, const exe_reference &r) {
    labeller *l = (labeller *)context;
    uint64_t target = exe_reference_target(l->data, r);
    auto found = std::lower_bound(l->targets->begin(), l->targets->end(), target);
    exe_write32(l->data + r.field, (uint32_t)(found - l->targets->begin()));
}

int exe_label_references(unsigned char *data, size_t size, const std::vector<uint64_t> &targets) {
    labeller l = {data, &targets};
    return exe_sweep_references(data, size, label_reference, &l);
}

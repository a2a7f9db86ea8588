// The references inside an ELF x86-64 executable, found the same way on the publisher and in the
// launcher: executable patches (update/exe_patch.h) replace them by label numbers before diffing,
// because moving code changes every rel32 call/jump and RIP-relative displacement behind it.
//
// The executable sections (SHT_PROGBITS with SHF_EXECINSTR, inside the file, not overlapping) are
// swept linearly with the Zydis decoder; a byte that does not start an instruction is stepped over.
// A reference is the 4-byte field of a 32-bit relative branch or call immediate or of a 32-bit
// RIP-relative displacement; its target is the instruction's end address plus the field's signed
// value. The unwind tables hold the same kind of field: each pair of the unwind index (the
// PT_GNU_EH_FRAME segment, in its common udata4/datarel-sdata4 form; relative to the index's
// address) and each FDE's start address in .eh_frame when its CIE says pcrel sdata4 (relative to
// the field's own address, which then stands as the "end"). Absolute addresses are read where the
// dynamic relocations say they are: each entry's offset, each R_X86_64_RELATIVE entry's addend, and
// the 8-byte aligned words of the pointer arrays and writable data sections that such entries patch
// at load time (each taken when its high half is 0, which the transform never rewrites), and the
// values of the symbols the symbol tables define in a section. Which fields are references never
// depends on their values (an instruction's length and kind do not depend on its displacement), so
// the same fields are found again after every field was overwritten with a label number.
#ifndef VELDRITH_UPDATE_EXE_TRANSFORM_H
#define VELDRITH_UPDATE_EXE_TRANSFORM_H

#include <cstddef>
#include <cstdint>
#include <vector>

// One reference: the file offset of its 4-byte field and the address where its instruction ends;
// an absolute one holds its target itself (the low half of a 64-bit address whose high half is 0).
struct exe_reference {
    uint64_t end_address;
    uint32_t field;
    int absolute;
};

// An allocated section with file bytes: where its bytes lie and at which address.
struct exe_section {
    uint64_t address, offset, size, entry_size;
    uint32_t type;
    int executable, writable;
};

// The largest file the transform reads: fields are addressed by 32-bit offsets.
enum { exe_max_file_size = 0x7fffffff };

// The sections of an ELF64 little-endian x86-64 file, bounds-checked against size. 0 when data is not
// such a file or its section table is damaged.
int exe_sections(const unsigned char *data, size_t size, std::vector<exe_section> *sections);

// Calls visit(context, reference) for every reference of the file, in file order. 0 when data is not
// an ELF x86-64 file the transform reads (then visit was not called), else 1.
typedef void (*exe_reference_visitor)(void *context, const exe_reference &reference);
int exe_sweep_references(const unsigned char *data, size_t size, exe_reference_visitor visit, void *context);

// The 32-bit little-endian value at p, and writing one there.
uint32_t exe_read32(const unsigned char *p);
void exe_write32(unsigned char *p, uint32_t value);

// The target address of a reference whose field holds its original value.
uint64_t exe_reference_target(const unsigned char *data, const exe_reference &reference);

// The sorted distinct targets of all references of data; 0 when the file is not read.
int exe_reference_targets(const unsigned char *data, size_t size, std::vector<uint64_t> *targets);

// Every reference of data from one sweep: its fields in sweep order and each field's target. 0 when
// the file is not read.
int exe_reference_fields(const unsigned char *data, size_t size, std::vector<uint32_t> *fields,
                         std::vector<uint64_t> *field_targets);

// Replaces, in data, every reference field by the index of its target in targets (which must hold
// them all: exe_reference_targets of the same bytes). 0 when the file is not read.
int exe_label_references(unsigned char *data, size_t size, const std::vector<uint64_t> &targets);

#endif

// Executable patches: a patch between two builds of an ELF x86-64 program that first turns every
// code reference (update/exe_transform.h) into a label number, so that code which only moved diffs
// as unchanged bytes. Publisher and launcher share this file: the publisher makes a patch and keeps
// it only when applying it gives the new file byte for byte; the launcher applies it.
//
// A patch is
//   header: magic "VLDXPAT2" (its last byte the version), old size, new size (u64), old label
//           count, fresh label count (u32), label table size (u64), all little-endian;
//   label table: one zstd frame; for each label of the old file (its sorted distinct reference
//           targets) a varint, 0 when the new file does not use it, else 1 + the zigzag difference of
//           (new target - old target) to the previous used label's; then the fresh label count and
//           the fresh labels' new targets as ascending varint differences;
//   body:   one zstd frame of the labelled new file, made with the labelled old file as its
//           reference prefix (long-distance matching, a window over both).
// In a labelled file each reference field holds its label: the index of its target among the old
// file's targets, or old label count + k for the new file's k-th fresh target.
//
// Applying labels the old file the same way (one sweep of it), decodes the body into the output,
// sweeps the output for its reference fields and writes each back as target - instruction end.
// Every count and size read from the patch is checked against the two files' sizes before anything
// is allocated. The heap used is the labelled copy of the old file (old size), 12 bytes per
// reference field of the old file (its offset and target), 8 per old target, 8 per label and, while
// the table is read, at most 10 per label; every label is the target of a 4-byte field at least, so
// the bound is about 10 x old size + 5 x new size for a file made of nothing but references, and
// for real programs a few hundred KiB above the old file's size (bench/exe-patch-pairs measures it).
// The zstd decoder adds its fixed tables; the old file, the patch and the output are mapped.
//
// Making pairs the old and new targets first through the runs of code and data that read the same
// in both files once every reference field is zeroed: a reference at the same place of such a run
// names the same target in both, and a target at the same place of a run is the same target (the
// pairs most often seen win). Targets left over are paired by the hash of the bytes at them, then
// from paired neighbours at the same distance; the rest are fresh.
#ifndef VELDRITH_UPDATE_EXE_PATCH_H
#define VELDRITH_UPDATE_EXE_PATCH_H

#include "base/buffer.h"

#include <cstddef>
#include <cstdint>
#include <string>

// 1 when both files are ELF x86-64 files the transform reads.
int exe_patch_applies(const std::string &old_file, const std::string &new_file);

// Makes the patch that rebuilds new_file from old_file, at zstd level, and checks it by applying it.
// 1 with the patch in *patch; 0 with the reason in *why (the files do not suit, or the patch would
// not rebuild the file exactly).
int exe_patch_make(const std::string &old_file, const std::string &new_file, int level, std::string *patch,
                   std::string *why);

// Writes the file the patch rebuilds from old into out, which has room for exactly out_size bytes
// (the size the new file must have). 1 when out holds all out_size bytes; 0 with the reason in *why.
int exe_patch_apply(const unsigned char *old_data, size_t old_size, const unsigned char *patch, size_t patch_size,
                    unsigned char *out, size_t out_size, Buffer *why);

#endif

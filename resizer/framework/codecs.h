#pragma once
// Small routines several processors and drivers share: the 64-bit CRC of
// ReFS metadata, the decompressor of NTFS compressed data, the UTF-16
// upper-case table, the label field to and from on-disk UTF-8, the names of
// swap and hibernation files that must not move, and the check of FAT
// long-name directory entries.
#include <cstddef>
#include <cstdint>

namespace resizer {

constexpr uint32_t kLabelFieldUnits = 256;

// CRC-64/NVME: reflected, initial value and final XOR all ones.
uint64_t CalculateCrc64(const void* data, size_t length);

// Fills exactly `outputSize` bytes; whatever the input does not produce is
// zero.
void DecompressLznt1(uint8_t* output, uint32_t outputSize, const uint8_t* input, uint32_t inputSize);
// The same output; false when the stream is malformed: a chunk running past
// the input, a back-reference before its chunk's start, a chunk decoding to
// more than 4096 bytes, a header that is neither chunk nor end mark. An end
// mark or input ending on a chunk boundary is well formed.
bool DecompressLznt1Checked(uint8_t* output, uint32_t outputSize, const uint8_t* input, uint32_t inputSize);

// 65536 entries: the upper-case unit of each unit.
void BuildUpcaseTable(uint16_t* table);

// At most 255 units of the UTF-8 text, zero-filled to 256 units.
void LabelFromUtf8(char16_t* label, const char* bytes, uint32_t length);
// The label in UTF-8, cut at `capacity` bytes without splitting a
// character, zero-filled to `capacity` bytes.
void LabelToUtf8(char* bytes, const char16_t* label, uint32_t capacity);

// A requested label as a fixed field of `capacity` bytes holds it: the
// field filled as LabelToUtf8 does, and the label cut to what it kept.
void FitLabelToField(char16_t* label, const char16_t* requested, char* field, uint32_t capacity);

// Exact, case-sensitive search among the names (`all`) or the last two.
bool IsUnmovableFileName(const char* name, bool all);
bool IsUnmovableFileNameW(const char16_t* name, bool all);

// The number of long-name entries in front of a short entry when they form
// one valid long name; 0 otherwise. `available` counts the 32-byte entries.
uint32_t CheckLongNameEntries(const uint8_t* entries, uint32_t available);

}  // namespace resizer

#pragma once
// The update sequence that guards every multi-sector structure (file
// records, index blocks) against torn writes: the last two bytes of each
// 512-byte stretch carry the sequence number on disk, their true value is
// kept in the array in the header.
#include <cstdint>

namespace ntfs {

constexpr uint32_t kUpdateStretch = 512;
constexpr uint32_t kRecordArrayMinimum = 42;
constexpr uint32_t kIndexArrayMinimum = 40;

// Prepares `length` bytes for writing. The header must already be sound
// (RemoveFixups accepted it, or InitFileRecord made it).
void ApplyFixups(uint8_t* structure, uint32_t length);

// Checks and undoes the protection after reading; 0x4000D for a wrong
// count, an array outside [minimum, 508 - 2 * stretches], a zero sequence
// number or a torn stretch. Stretches restored before a mismatch stay so.
void RemoveFixups(uint8_t* structure, uint32_t minimumArrayOffset, uint32_t length);

}  // namespace ntfs

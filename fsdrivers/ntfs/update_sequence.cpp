/*
 * Converts multi-sector structures between their in-memory and on-disk forms, in place.
 * ApplyFixups leaves the buffer in disk form, so it needs RemoveFixups before its contents are
 * used again.
 */
#include "fsdrivers/ntfs/update_sequence.h"

#include "common/endian.h"
#include "fsdrivers/ntfs/ntfs_errors.h"

namespace ntfs {

using Common::GetLE16;
using Common::PutLE16;

void ApplyFixups(uint8_t* structure, uint32_t length) {
  const uint32_t offset = GetLE16(structure + 4);
  const uint32_t count = GetLE16(structure + 6);
  // Only what fits inside the structure is touched, whatever the header says.
  if (count == 0 || offset + 2u * count > length || (count - 1) * kUpdateStretch > length) NTFS_CORRUPTED();
  uint16_t sequence = GetLE16(structure + offset);
  // Wraps to 1, skipping 0, which RemoveFixups refuses.
  sequence = sequence == 0xFFFF ? 1 : static_cast<uint16_t>(sequence + 1);
  PutLE16(structure + offset, sequence);
  for (uint32_t i = 1; i < count; ++i) {
    uint8_t* tail = structure + kUpdateStretch * i - 2;
    // The true bytes must be saved before the sequence overwrites them; in 1024 bytes the tails
    // lie at 510 and 1022.
    PutLE16(structure + offset + 2 * i, GetLE16(tail));
    PutLE16(tail, sequence);
  }
}

void RemoveFixups(uint8_t* structure, uint32_t minimumArrayOffset, uint32_t length) {
  if (length < 8) NTFS_CORRUPTED();
  const uint32_t offset = GetLE16(structure + 4);
  const uint32_t count = GetLE16(structure + 6);
  const uint32_t stretches = length / kUpdateStretch;
  if (count != stretches + 1) NTFS_CORRUPTED();
  // Keeps the array clear of the first tail at 510: with 2 stretches the offset may reach 504, its
  // 3 entries ending at 510.
  if (offset < minimumArrayOffset || offset + 2 * stretches > 508) NTFS_CORRUPTED();
  // The array itself must lie inside a structure shorter than one stretch.
  if (offset + 2 * count > length) NTFS_CORRUPTED();
  const uint16_t sequence = GetLE16(structure + offset);
  if (sequence == 0) NTFS_CORRUPTED();
  for (uint32_t i = 1; i < count; ++i) {
    uint8_t* tail = structure + kUpdateStretch * i - 2;
    if (GetLE16(tail) != sequence) NTFS_CORRUPTED();
    PutLE16(tail, GetLE16(structure + offset + 2 * i));
  }
}

}  // namespace ntfs

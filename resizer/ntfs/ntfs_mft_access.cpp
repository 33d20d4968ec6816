// Record access: virtual sectors of a stream through its runlist, whole MFT
// records with their mirror copies, and the update-sequence protection.
#include <algorithm>
#include <cstring>

#include "common/line_tag.h"
#include "resizer/framework/errors.h"
#include "resizer/ntfs/ntfs_logfile.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/ntfs/ntfs_structures.h"

namespace resizer {

using namespace ntfs;

// Splits a virtual sector into a cluster index and an offset within it. With 8 sectors per
// cluster, sector 21 is VCN 2, offset 5; if that VCN maps to cluster 100 with 3 clusters left in
// the run, the result is sector 805 and sectorsLeft is 3 * 8 - 5 = 19.
uint64_t NTFSProcessor::MapVirtualSector(const StoredRunlist& runlist, uint64_t sector, uint64_t& sectorsLeft) const {
  const uint64_t vcn = sector / sectorsPerBlock_;
  const uint32_t within = static_cast<uint32_t>(sector % sectorsPerBlock_);
  uint32_t clustersLeft = 0;
  const uint32_t cluster = vcn > 0xFFFFFFFFull ? kNone : runlist.LookupVcn(static_cast<uint32_t>(vcn), clustersLeft);
  // A hole, an unmapped VCN and a cluster past the volume's end all throw here, so none of them
  // becomes a transfer to a wrong sector.
  if (cluster == kNone || cluster >= blockCount_ || clustersLeft == 0) throw InvalidFileReference(COMMON_LINE_TAG);
  sectorsLeft = static_cast<uint64_t>(clustersLeft) * sectorsPerBlock_ - within;
  return static_cast<uint64_t>(cluster) * sectorsPerBlock_ + within;
}

namespace {

// Calls transfer(volume sector, count, byte offset) once per piece of the
// virtual sectors [first, first + count) that one run holds.
template <class Transfer>
void ForEachRunPiece(const NTFSProcessor& p, const StoredRunlist& runlist, uint64_t first, uint32_t count,
                     Transfer transfer) {
  size_t offset = 0;
  while (count > 0) {
    uint64_t left = 0;
    const uint64_t sector = p.MapVirtualSector(runlist, first, left);
    // The mapping throws rather than give zero sectors left, so n is at least 1 and the loop
    // advances on each pass.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(count, left));
    transfer(sector, n, offset);
    offset += static_cast<size_t>(n) * p.SectorSize();
    first += n;
    count -= n;
  }
}

}  // namespace

void NTFSProcessor::ReadRunSectors(void* buffer, const StoredRunlist& runlist, uint64_t first, uint32_t count) {
  ForEachRunPiece(*this, runlist, first, count, [&](uint64_t sector, uint32_t n, size_t offset) {
    ReadSectors(sector, n, static_cast<uint8_t*>(buffer) + offset);
  });
}

void NTFSProcessor::WriteRunSectors(const void* buffer, const StoredRunlist& runlist, uint64_t first, uint32_t count) {
  ForEachRunPiece(*this, runlist, first, count, [&](uint64_t sector, uint32_t n, size_t offset) {
    WriteSectors(sector, n, static_cast<const uint8_t*>(buffer) + offset);
  });
}

void NTFSProcessor::ReadMftRecord(uint8_t* buffer, uint32_t number) {
  // LoadMft sets the count to 1 while it starts up, so at that stage this test lets through record
  // 0 alone.
  if (number >= mftRecordCount_) throw InvalidFileReference(COMMON_LINE_TAG);
  if (sectorSize_ <= bytesPerRecord_) {
    ReadRunSectors(buffer, mftRunlist_, static_cast<uint64_t>(number) * sectorsPerRecord_, sectorsPerRecord_);
    return;
  }
  // A sector holds several records here. With 4096-byte sectors and 1024-byte records, record 5
  // starts at byte 5120, which is sector 1, offset 1024.
  const uint64_t byte = static_cast<uint64_t>(number) * bytesPerRecord_;
  Buffer sector;
  AllocateAlignedBuffer(sector, sectorSize_, sectorSize_);
  ReadRunSectors(sector.data, mftRunlist_, byte / sectorSize_, 1);
  std::memcpy(buffer, sector.data + byte % sectorSize_, bytesPerRecord_);
}

void NTFSProcessor::WriteMftRecord(const uint8_t* buffer, uint32_t number) {
  if (number >= mftRecordCount_) throw InvalidFileReference(COMMON_LINE_TAG);
  uint64_t virtualSector = 0;
  uint32_t sectors = 0;
  Buffer sector;
  const uint8_t* image = buffer;
  if (sectorSize_ <= bytesPerRecord_) {
    virtualSector = static_cast<uint64_t>(number) * sectorsPerRecord_;
    sectors = sectorsPerRecord_;
    WriteRunSectors(buffer, mftRunlist_, virtualSector, sectors);
  } else {
    const uint64_t byte = static_cast<uint64_t>(number) * bytesPerRecord_;
    virtualSector = byte / sectorSize_;
    sectors = 1;
    AllocateAlignedBuffer(sector, sectorSize_, sectorSize_);
    // The sector is read first because the write replaces all of it; the neighbouring records must
    // go back unchanged.
    ReadRunSectors(sector.data, mftRunlist_, virtualSector, 1);
    std::memcpy(sector.data + byte % sectorSize_, buffer, bytesPerRecord_);
    WriteRunSectors(sector.data, mftRunlist_, virtualSector, 1);
    image = sector.data;
  }
  // The mirror is addressed as one contiguous piece from its first cluster, which LoadMft has
  // checked against the mirror's first run. It gets the same image as the MFT, since LoadMft
  // compares the two byte for byte and rejects a volume where they differ.
  if (number < mirrorRecordCount_)
    WriteSectors(static_cast<uint64_t>(mftMirrCluster_) * sectorsPerBlock_ + virtualSector, sectors, image);
}

// On false the buffer may be half restored: blocks before the mismatch already have their own last
// bytes back. The content must then be dropped, not checked again.
bool NTFSProcessor::ApplyFixups(uint8_t* buffer, uint32_t smallestOffset, uint32_t size) {
  return RestoreUpdateSequence(buffer, smallestOffset, size);
}

void NTFSProcessor::PrepareFixups(uint8_t* buffer) {
  const uint32_t offset = GetLE16(buffer + frh::kUsaOffset);
  const uint32_t count = GetLE16(buffer + frh::kUsaCount);
  // Zero is skipped because RestoreUpdateSequence refuses it: 0xFFFF + 1 wraps to 0 and becomes 1.
  uint16_t usn = static_cast<uint16_t>(GetLE16(buffer + offset) + 1);
  if (usn == 0) usn = 1;
  PutLE16(buffer + offset, usn);
  // The count includes the sequence number itself, so a count of 3 protects two blocks. Afterwards
  // the buffer is in its on-disk form and needs ApplyFixups before its content can be used again.
  for (uint32_t i = 1; i < count; ++i) {
    uint8_t* last = buffer + i * kFixupBlock - 2;
    std::memcpy(buffer + offset + 2 * i, last, 2);
    PutLE16(last, usn);
  }
}

uint32_t NTFSProcessor::RecordNumberOf(uint64_t reference) {
  // The top 16 bits are the sequence number and are ignored here. Bits 32 to 47 belong to the
  // record number and must be zero, as record numbers are kept in 32 bits.
  if (((reference >> 32) & 0xFFFF) != 0) throw InvalidFileReference(COMMON_LINE_TAG);
  return static_cast<uint32_t>(reference);
}

uint64_t NTFSProcessor::MakeFileReference(uint32_t number, uint16_t sequence) {
  return static_cast<uint64_t>(number) | (static_cast<uint64_t>(sequence) << 48);
}

namespace {

bool UnitsEqual(uint16_t a, uint16_t b) {
  if (a == b) return true;
  // Only ASCII letters fold case. '@' and '`' also differ by just 0x20 but stay unequal, because
  // the range test below fails for '@'.
  if ((a ^ b) != 0x20) return false;
  const uint16_t upper = static_cast<uint16_t>(a & ~0x20);
  return upper >= 'A' && upper <= 'Z';
}

}  // namespace

// There is no stop at a terminator: both names must have at least `length` units. NameMatches
// compares the lengths first for this reason.
bool NTFSProcessor::NameEquals(const char16_t* a, uint32_t length, const char16_t* b) {
  for (uint32_t i = 0; i < length; ++i)
    if (!UnitsEqual(static_cast<uint16_t>(a[i]), static_cast<uint16_t>(b[i]))) return false;
  return true;
}

bool NTFSProcessor::NameEquals(const uint8_t* a, uint32_t length, const char16_t* b) {
  for (uint32_t i = 0; i < length; ++i)
    if (!UnitsEqual(GetLE16(a + 2 * i), static_cast<uint16_t>(b[i]))) return false;
  return true;
}

bool NTFSProcessor::NameMatches(const char16_t* a, uint32_t lengthA, const char16_t* b, uint32_t lengthB) {
  return lengthA == lengthB && NameEquals(a, lengthA, b);
}

}  // namespace resizer

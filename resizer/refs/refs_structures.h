#pragma once
// The sizes, offsets and fixed values of the volume's on-disk records: the
// boot sector, 16 KiB metadata pages with their 24-byte references, the
// superblock, checkpoints, tree nodes and allocator records.
#include <cstdint>

namespace resizer {
namespace refs {

constexpr uint32_t kPageBytes = 16384;
constexpr uint32_t kPagesPerCluster = 4;
// The only cluster size whose page numbering this reader follows.
constexpr uint32_t kClusterBytes = kPageBytes * kPagesPerCluster;

// Boot sector.
constexpr uint32_t kBootSignature = 3;
constexpr uint32_t kBootStructureSignature = 16;
constexpr uint32_t kBootCoveredLength = 20;
constexpr uint32_t kBootChecksum = 22;
constexpr uint32_t kBootSectorCount = 24;
constexpr uint32_t kBootBytesPerSector = 32;
constexpr uint32_t kBootSectorsPerCluster = 36;
constexpr uint32_t kBootSerialNumber = 56;
constexpr uint32_t kBootMinimumCovered = 88;
constexpr uint64_t kMinimumVolumeBytes = 512ull << 20;
constexpr uint64_t kVolumeGranuleBytes = 64ull << 20;

// Page reference.
constexpr uint32_t kReferenceBytes = 24;
constexpr uint32_t kReferencePage = 0;
constexpr uint32_t kReferenceDescriptor = 8;
constexpr uint32_t kReferenceLength = 12;
constexpr uint32_t kReferenceChecksum = 16;
constexpr uint32_t kChecksumDescriptor = 0x08020000;
constexpr uint32_t kChecksumLength = 8;

// Every page begins with its own number.
constexpr uint32_t kPageOwnNumber = 0;

// Superblock page.
constexpr uint32_t kSuperblockListOffset = 80;
constexpr uint32_t kSuperblockListCount = 84;
constexpr uint32_t kSuperblockSelfOffset = 88;
constexpr uint32_t kSuperblockSelfLength = 92;
constexpr uint32_t kSuperblockFieldsEnd = 160;

// Checkpoint page.
constexpr uint32_t kCheckpointSelfOffset = 56;
constexpr uint32_t kCheckpointSelfLength = 60;
constexpr uint32_t kCheckpointSequence = 64;
constexpr uint32_t kCheckpointTableCount = 88;
constexpr uint32_t kCheckpointTableOffsets = 92;
constexpr uint32_t kCheckpointFieldsEnd = 96;
constexpr uint32_t kTableReferences = 6;
constexpr uint32_t kObjectTableIndex = 0;
constexpr uint32_t kAllocatorIndex = 2;

// Tree pages.
constexpr uint32_t kTreeIdentityHigh = 16;
constexpr uint32_t kTreeIdentityLow = 24;
constexpr uint32_t kNodeStart = 48;
constexpr uint32_t kNodeBytes = kPageBytes - kNodeStart;
constexpr uint32_t kIndexHeaderBytes = 28;
constexpr uint32_t kEntryHeaderBytes = 16;
constexpr uint16_t kInnerNodeFlag = 0x2;
// Index header, from its own start.
constexpr uint32_t kHeaderEntryStart = 0;
constexpr uint32_t kHeaderEntryEnd = 4;
constexpr uint32_t kHeaderOffsetArray = 16;
constexpr uint32_t kHeaderEntryCount = 20;
constexpr uint32_t kHeaderTotalSize = 24;
constexpr uint32_t kMinimumHeaderOffset = 8;
// Entry header.
constexpr uint32_t kEntryLength = 0;
constexpr uint32_t kEntryKeyOffset = 4;
constexpr uint32_t kEntryKeyLength = 6;
constexpr uint32_t kEntryFlags = 8;
constexpr uint32_t kEntryValueOffset = 10;
constexpr uint32_t kEntryValueLength = 12;

constexpr uint64_t kObjectTableTree = 2;
constexpr uint64_t kVolumeInformationObject = 0x500;
constexpr uint64_t kAllocatorTree = 13;
constexpr uint64_t kLabelKey = 0x510;
constexpr uint32_t kLabelUnits = 255;

// Allocator record (offsets in its value).
constexpr uint32_t kAllocatorKeyBytes = 16;
constexpr uint32_t kAllocatorMinimumValue = 56;
constexpr uint32_t kAllocatorFirstPage = 0;
constexpr uint32_t kAllocatorPageCount = 8;
constexpr uint32_t kAllocatorKind = 24;
constexpr uint32_t kAllocatorBitmapOffset = 48;
constexpr uint32_t kAllocatorBitmapLength = 52;
constexpr uint32_t kAllocatorRangeKind = 2;

}  // namespace refs
}  // namespace resizer

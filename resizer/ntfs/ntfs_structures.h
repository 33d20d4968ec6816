#pragma once
// The NTFS on-disk layouts the processor reads and writes: the boot sector,
// the FILE record header, attribute headers, attribute-list entries, index
// roots, headers, entries and INDX blocks, and the log's restart page. Only
// named offsets and constants live here; every field is read and written
// through the explicit little-endian helpers.
#include <cstdint>

#include "common/endian.h"

namespace resizer {
namespace ntfs {

using Common::GetLE16;
using Common::GetLE32;
using Common::GetLE64;
using Common::PutLE16;
using Common::PutLE32;
using Common::PutLE64;

// The 512-byte blocks the update sequence protects, whatever the sector.
constexpr uint32_t kFixupBlock = 512;
constexpr uint32_t kMaxClusters = 0xFFFFFF00u;
constexpr uint32_t kNone = 0xFFFFFFFFu;
// Records every volume keeps in use: the system files.
constexpr uint32_t kSystemRecords = 16;

namespace boot {
constexpr uint32_t kJump = 0x00;
constexpr uint32_t kOemId = 0x03;
constexpr uint32_t kBytesPerSector = 0x0B;
constexpr uint32_t kSectorsPerCluster = 0x0D;
constexpr uint32_t kMediaDescriptor = 0x15;
constexpr uint32_t kSectorsPerTrack = 0x18;
constexpr uint32_t kHeads = 0x1A;
constexpr uint32_t kHiddenSectors = 0x1C;
constexpr uint32_t kDriveNumber = 0x24;
constexpr uint32_t kExtendedSignature = 0x26;
constexpr uint32_t kTotalSectors = 0x28;
constexpr uint32_t kMftCluster = 0x30;
constexpr uint32_t kMftMirrCluster = 0x38;
constexpr uint32_t kMftRecordSize = 0x40;
constexpr uint32_t kIndexRecordSize = 0x44;
constexpr uint32_t kSerialNumber = 0x48;
constexpr uint32_t kSignature = 0x1FE;
constexpr uint16_t kSignatureValue = 0xAA55;
constexpr char kOemText[] = "NTFS    ";
}  // namespace boot

// The records of the system files by number.
namespace record {
constexpr uint32_t kMft = 0;
constexpr uint32_t kMftMirr = 1;
constexpr uint32_t kLogFile = 2;
constexpr uint32_t kVolume = 3;
constexpr uint32_t kAttrDef = 4;
constexpr uint32_t kRoot = 5;
constexpr uint32_t kBitmap = 6;
constexpr uint32_t kBoot = 7;
constexpr uint32_t kBadClus = 8;
constexpr uint32_t kSecure = 9;
constexpr uint32_t kUpCase = 10;
constexpr uint32_t kExtend = 11;
}  // namespace record

// FILE record header.
namespace frh {
constexpr uint32_t kMagic = 0x00;
constexpr uint32_t kUsaOffset = 0x04;
constexpr uint32_t kUsaCount = 0x06;
constexpr uint32_t kLsn = 0x08;
constexpr uint32_t kSequence = 0x10;
constexpr uint32_t kLinkCount = 0x12;
constexpr uint32_t kFirstAttribute = 0x14;
constexpr uint32_t kFlags = 0x16;
constexpr uint32_t kBytesInUse = 0x18;
constexpr uint32_t kBytesAllocated = 0x1C;
constexpr uint32_t kBaseReference = 0x20;
constexpr uint32_t kNextInstance = 0x28;
constexpr uint32_t kRecordNumber = 0x2C;
constexpr uint32_t kMagicValue = 0x454C4946;  // "FILE"
constexpr uint16_t kInUse = 0x0001;
constexpr uint16_t kDirectory = 0x0002;
// The smallest update-sequence array offset a record may give.
constexpr uint32_t kSmallestUsaOffset = 0x2A;
}  // namespace frh

// Attribute header.
namespace attr {
constexpr uint32_t kType = 0x00;
constexpr uint32_t kLength = 0x04;
constexpr uint32_t kNonResident = 0x08;
constexpr uint32_t kNameLength = 0x09;
constexpr uint32_t kNameOffset = 0x0A;
constexpr uint32_t kFlags = 0x0C;
constexpr uint32_t kInstance = 0x0E;
// Resident part.
constexpr uint32_t kValueLength = 0x10;
constexpr uint32_t kValueOffset = 0x14;
constexpr uint32_t kResidentHeader = 24;
// Non-resident part.
constexpr uint32_t kLowestVcn = 0x10;
constexpr uint32_t kHighestVcn = 0x18;
constexpr uint32_t kMappingPairsOffset = 0x20;
constexpr uint32_t kCompressionUnit = 0x22;
constexpr uint32_t kAllocatedSize = 0x28;
constexpr uint32_t kDataSize = 0x30;
constexpr uint32_t kInitializedSize = 0x38;
constexpr uint32_t kCompressedSize = 0x40;
constexpr uint32_t kNonResidentHeader = 64;
constexpr uint32_t kCompressedHeader = 72;
// Compressed (low byte, the method) or sparse (bit 15).
constexpr uint16_t kCompressedOrSparse = 0x80FF;
constexpr uint32_t kEnd = 0xFFFFFFFFu;
}  // namespace attr

// Attribute types.
namespace type {
constexpr uint32_t kStandardInformation = 0x10;
constexpr uint32_t kAttributeList = 0x20;
constexpr uint32_t kFileName = 0x30;
constexpr uint32_t kObjectId = 0x40;
constexpr uint32_t kSecurityDescriptor = 0x50;
constexpr uint32_t kVolumeName = 0x60;
constexpr uint32_t kVolumeInformation = 0x70;
constexpr uint32_t kData = 0x80;
constexpr uint32_t kIndexRoot = 0x90;
constexpr uint32_t kIndexAllocation = 0xA0;
constexpr uint32_t kBitmap = 0xB0;
constexpr uint32_t kEnd = 0xFFFFFFFFu;
}  // namespace type

// Attribute-list entry.
namespace ale {
constexpr uint32_t kType = 0x00;
constexpr uint32_t kLength = 0x04;
constexpr uint32_t kNameLength = 0x06;
constexpr uint32_t kNameOffset = 0x07;
constexpr uint32_t kStartVcn = 0x08;
constexpr uint32_t kReference = 0x10;
constexpr uint32_t kInstance = 0x18;
constexpr uint32_t kSmallest = 0x1A;
}  // namespace ale

// $FILE_NAME value (also the key of a file-name index entry).
namespace fn {
constexpr uint32_t kParent = 0;
constexpr uint32_t kCreationTime = 8;
constexpr uint32_t kModificationTime = 16;
constexpr uint32_t kChangeTime = 24;
constexpr uint32_t kAccessTime = 32;
constexpr uint32_t kAllocatedSize = 40;
constexpr uint32_t kDataSize = 48;
constexpr uint32_t kFileAttributes = 56;
constexpr uint32_t kReparseTag = 60;
constexpr uint32_t kNameLength = 64;
constexpr uint32_t kNameSpace = 65;
constexpr uint32_t kName = 66;
constexpr uint8_t kDosNameSpace = 2;
}  // namespace fn

// $VOLUME_INFORMATION value.
namespace vi {
constexpr uint32_t kMajorVersion = 8;
constexpr uint32_t kMinorVersion = 9;
constexpr uint32_t kFlags = 10;
constexpr uint32_t kSmallest = 12;
constexpr uint8_t kDirty = 0x01;
}  // namespace vi

// Index root value, index header, index entry, INDX block.
namespace ir {
constexpr uint32_t kIndexedType = 0;
constexpr uint32_t kCollation = 4;
constexpr uint32_t kBlockSize = 8;
constexpr uint32_t kBlockStep = 12;
constexpr uint32_t kHeader = 16;
constexpr uint32_t kSmallest = 32;
}  // namespace ir
namespace ih {
constexpr uint32_t kEntriesOffset = 0;
constexpr uint32_t kIndexLength = 4;
constexpr uint32_t kAllocatedLength = 8;
constexpr uint32_t kFlags = 12;
constexpr uint32_t kSize = 16;
constexpr uint32_t kLargeIndex = 0x01;
}  // namespace ih
namespace ie {
constexpr uint32_t kReference = 0;
constexpr uint32_t kDataOffset = 0;
constexpr uint32_t kDataLength = 2;
constexpr uint32_t kLength = 8;
constexpr uint32_t kKeyLength = 10;
constexpr uint32_t kFlags = 12;
constexpr uint32_t kKey = 16;
constexpr uint32_t kHasChild = 0x01;
constexpr uint32_t kLast = 0x02;
constexpr uint32_t kSmallest = 16;
}  // namespace ie
namespace indx {
constexpr uint32_t kMagic = 0;
constexpr uint32_t kUsaOffset = 4;
constexpr uint32_t kUsaCount = 6;
constexpr uint32_t kLsn = 8;
constexpr uint32_t kVcn = 16;
constexpr uint32_t kHeader = 24;
// Byte 12 of the header: the node's own child-pointer flag.
constexpr uint32_t kHeaderFlags = 36;
constexpr uint32_t kMagicValue = 0x58444E49;  // "INDX"
constexpr uint32_t kSmallestUsaOffset = 40;
}  // namespace indx

// The log's restart page.
namespace rstr {
constexpr uint32_t kMagic = 0x00;
constexpr uint32_t kUsaOffset = 0x04;
constexpr uint32_t kUsaCount = 0x06;
constexpr uint32_t kSystemPageSize = 0x10;
constexpr uint32_t kLogPageSize = 0x14;
constexpr uint32_t kRestartAreaOffset = 0x18;
constexpr uint32_t kMagicValue = 0x52545352;  // "RSTR"
// Restart area, from its own offset.
constexpr uint32_t kClientInUseList = 0x0C;
constexpr uint32_t kAreaFlags = 0x0E;
constexpr uint16_t kNoClient = 0xFFFF;
constexpr uint16_t kCleanFlag = 0x0002;
constexpr uint32_t kSmallestUsaOffset = 0x1E;
}  // namespace rstr

// The NTFS part of a partition-information record, in its processor-owned
// bytes: 8 required-cluster counts, 7 index-rewrite estimates (u64 each),
// then the middle-backup flag.
namespace pinfo {
constexpr uint32_t kReqBlocks = 0;
constexpr uint32_t kIndexRewrite = kReqBlocks + 8 * 8;
constexpr uint32_t kMiddleBackup = kIndexRewrite + 8 * 7;
}  // namespace pinfo

// A record size byte as the boot sector keeps it.
inline int8_t SizeByte(const uint8_t* boot, uint32_t offset) { return static_cast<int8_t>(boot[offset]); }

}  // namespace ntfs
}  // namespace resizer

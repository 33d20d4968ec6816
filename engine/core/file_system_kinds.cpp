#include "engine/core/file_system_kinds.h"

#include <limits>

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/core/file_system_id_text.h"
#include "resizer/framework/errors.h"
#include "resizer/framework/operation_interface.h"
#include "resizer/operation_parameters.h"

namespace Fdisk {

namespace {

// What the model knows of each fs_type with a number below kKindCount.
struct KindRow {
  bool hasKind;
  uint8_t labelLength;
  uint8_t serialBytes;
  uint8_t mbrType;  // FAT16 and FAT32 are chosen by the partition instead
};

constexpr KindRow kKinds[] = {
    {true, 0, 0, 0xBB},    // NONE
    {true, 16, 16, 0x83},  // REISER4
    {true, 16, 16, 0x83},  // REISERFS
    {true, 16, 16, 0x83},  // JFS
    {true, 0, 16, 0x83},   // EXT4FS: copied block for block, its label kept as it is
    {true, 16, 16, 0x83},  // EXT3FS
    {true, 16, 16, 0x83},  // EXT2FS
    {true, 32, 8, 0xAF},   // HFSPLUS
    {true, 32, 8, 0xAF},   // HFSX: the type byte of HFS+
    {true, 12, 16, 0x83},  // XFS
    {true, 32, 8, 0x07},   // NTFS
    {true, 0, 0, 0x00},    // REFS
    {true, 11, 4, 0x07},   // HPFS
    {true, 11, 4, 0x00},   // FAT16
    {true, 11, 4, 0x00},   // FAT32
    {false, 0, 0, 0x00},   // EXFAT
    {true, 16, 0, 0x82},   // LINUXSWAP
};
constexpr uint32_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);

constexpr uint64_t kSmallFat16Sectors = 0x10000;

// Text of the tracer error; the message table has no entry for it.
constexpr char kTooManyTracerSectorsText[] = "Too many sectors for the tracer.";

}  // namespace

std::vector<uint64_t> FileSystemImpl::GetTracerSectors() const {
  return std::vector<uint64_t>(info_.PlacementData,
                               info_.PlacementData + resizer::PartitionInformation::kPlacementWords);
}

Common::Error FileSystemImpl::SetTracerSectors(const std::vector<uint64_t>& sectors) {
  if (sectors.size() > resizer::PartitionInformation::kPlacementWords)
    return Common::Error(COMMON_LINE_TAG, FileSystemCodes::kTooManyTracerSectors,
                         kTooManyTracerSectorsText);
  for (size_t i = 0; i < sectors.size(); ++i) info_.PlacementData[i] = sectors[i];
  return Common::NoError;
}

std::u16string FileSystemImpl::GetLabel() const {
  const char16_t* begin = info_.VolumeLabel;
  const char16_t* end = begin;
  // A full label without its NUL stops at the end of the field.
  while (end != begin + resizer::PartitionInformation::kLabelUnits && *end != 0) ++end;
  return std::u16string(begin, end);
}

std::string FileSystemImpl::GetSerialNumber() const {
  return FileSystemIdBytesText(info_.SerialNumber, SerialNumberLength(info_.FSType));
}

void FileSystemImpl::Load(const resizer::PartitionInformation& info, uint32_t level) {
  info_ = info;
  level_ = level;
  loaded_ = 1;
}

void FileSystemImpl::LoadPlace(uint64_t start, uint64_t size) {
  info_.Start = start;
  info_.Size = size;
  level_ = 0;
  loaded_ = 1;
}

bool FileSystemImpl::IsResizable() const {
  resizer::PartitionInformation destination = info_;
  // Twice the length; a length past half the sector range cannot double.
  const uint64_t length = info_.Size;
  destination.Size = length > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max()
                                                                        : length * 2;
  resizer::OperationParameters parameters(info_.FSType);
  // The check's mark: a field read only when a volume is formatted, never
  // when a copy is planned.
  parameters.SmallVolumeBlockSize = 1;

  const Common::Error error = resizer::CalculateResize(destination, info_, parameters);
  if (error.Code() == resizer::ResizeImpossible::kCode) return false;
  if (error.Failed()) Error::Throw(error);
  return destination.FSSize != info_.Size;
}

bool HasFileSystemKind(uint32_t fsType) { return fsType < kKindCount && kKinds[fsType].hasKind; }

WiseObject<FileSystemImpl> CreateFileSystemImpl(const resizer::PartitionInformation& info) {
  switch (info.FSType) {
    case FsTypes::kNone:
      return WiseObject<FileSystemImpl>(new NoneFileSystemImpl(info));
    case FsTypes::kReiser4:
      return WiseObject<FileSystemImpl>(new Reiser4FileSystemImpl(info));
    case FsTypes::kReiserFs:
      return WiseObject<FileSystemImpl>(new Reiser3FileSystemImpl(info));
    case FsTypes::kJfs:
      return WiseObject<FileSystemImpl>(new JfsFileSystemImpl(info));
    case FsTypes::kExt4:
      return WiseObject<FileSystemImpl>(new Ext4FileSystemImpl(info));
    case FsTypes::kExt3:
      return WiseObject<FileSystemImpl>(new Ext3FileSystemImpl(info));
    case FsTypes::kExt2:
      return WiseObject<FileSystemImpl>(new Ext2FileSystemImpl(info));
    case FsTypes::kHfsPlus:
      return WiseObject<FileSystemImpl>(new HfsPlusFileSystemImpl(info));
    case FsTypes::kHfsx:
      return WiseObject<FileSystemImpl>(new HfsxFileSystemImpl(info));
    case FsTypes::kXfs:
      return WiseObject<FileSystemImpl>(new XfsFileSystemImpl(info));
    case FsTypes::kNtfs:
      return WiseObject<FileSystemImpl>(new NtfsFileSystemImpl(info));
    case FsTypes::kRefs:
      return WiseObject<FileSystemImpl>(new RefsFileSystemImpl(info));
    case FsTypes::kHpfs:
      return WiseObject<FileSystemImpl>(new HpfsFileSystemImpl(info));
    case FsTypes::kFat16:
      return WiseObject<FileSystemImpl>(new Fat16FileSystemImpl(info));
    case FsTypes::kFat32:
      return WiseObject<FileSystemImpl>(new Fat32FileSystemImpl(info));
    case FsTypes::kLinuxSwap:
      return WiseObject<FileSystemImpl>(new LinuxSwapFileSystemImpl(info));
    default:
      return WiseObject<FileSystemImpl>();
  }
}

uint32_t MaxVolumeLabelLength(uint32_t fsType) {
  return fsType < kKindCount ? kKinds[fsType].labelLength : 0;
}

uint32_t SerialNumberLength(uint32_t fsType) {
  return fsType < kKindCount ? kKinds[fsType].serialBytes : 0;
}

uint8_t MbrPartitionTypeForFs(uint32_t fsType, bool beyondCylinder1024, uint64_t sizeInSectors,
                              uint8_t flags) {
  if (fsType == FsTypes::kFat32) return beyondCylinder1024 ? 0x0C : 0x0B;
  if (fsType == FsTypes::kFat16) {
    if (beyondCylinder1024) return 0x0E;
    if ((flags & 1) != 0) return 0x01;
    return sizeInSectors < kSmallFat16Sectors ? 0x04 : 0x06;
  }
  return fsType < kKindCount ? kKinds[fsType].mbrType : 0;
}

bool IsLinuxFileSystemType(uint32_t fsType) {
  return (fsType >= FsTypes::kReiser4 && fsType <= FsTypes::kExt2) || fsType == FsTypes::kXfs;
}

bool IsLinuxHfsPlusOrNtfsType(uint32_t fsType) {
  return (fsType >= FsTypes::kReiser4 && fsType <= FsTypes::kHfsPlus) ||
         fsType == FsTypes::kXfs || fsType == FsTypes::kNtfs;
}

}  // namespace Fdisk

#pragma once
// The file system of a portion as the model shows it: a read-only view of
// what the file-system processor found on the volume, one class per kind, and
// the visitor that tells the kinds apart. Each object answers from its own
// copy of the processor's partition-information record; nothing here touches
// a disk.
//
// Portion names these classes Portion::FileSystem and
// Portion::FileSystemVisitor.
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "engine/core/base/wise_ptr.h"
#include "resizer/partition_information.h"

namespace Fdisk {

// File-system type numbers (fs_type). 15 and 17 to 20 have no kind in the
// model.
namespace FsTypes {
constexpr uint32_t kNone = 0;
constexpr uint32_t kReiser4 = 1;
constexpr uint32_t kReiserFs = 2;
constexpr uint32_t kJfs = 3;
constexpr uint32_t kExt4 = 4;
constexpr uint32_t kExt3 = 5;
constexpr uint32_t kExt2 = 6;
constexpr uint32_t kHfsPlus = 7;
constexpr uint32_t kHfsx = 8;
constexpr uint32_t kXfs = 9;
constexpr uint32_t kNtfs = 10;
constexpr uint32_t kRefs = 11;
constexpr uint32_t kHpfs = 12;
constexpr uint32_t kFat16 = 13;
constexpr uint32_t kFat32 = 14;
constexpr uint32_t kExFat = 15;
constexpr uint32_t kLinuxSwap = 16;
constexpr uint32_t kGfs2 = 17;
constexpr uint32_t kLvmPv = 18;
constexpr uint32_t kOracleAsm = 19;
constexpr uint32_t kVinumVm = 20;
}  // namespace FsTypes

namespace FileSystemCodes {
constexpr uint32_t kTooManyTracerSectors = 0x101401;
}  // namespace FileSystemCodes

class NoneFileSystem;
class Fat16FileSystem;
class Fat32FileSystem;
class NtfsFileSystem;
class RefsFileSystem;
class Reiser3FileSystem;
class Reiser4FileSystem;
class JfsFileSystem;
class Ext2FileSystem;
class Ext3FileSystem;
class Ext4FileSystem;
class XfsFileSystem;
class HpfsFileSystem;
class LinuxSwapFileSystem;
class HfsPlusFileSystem;
class HfsxFileSystem;

// One pair of visits per kind: the changeable object, then the constant one.
class PortionFileSystemVisitor {
 public:
  virtual ~PortionFileSystemVisitor() = default;

  virtual void Visit(NoneFileSystem& fs) = 0;
  virtual void Visit(const NoneFileSystem& fs) = 0;
  virtual void Visit(Fat16FileSystem& fs) = 0;
  virtual void Visit(const Fat16FileSystem& fs) = 0;
  virtual void Visit(Fat32FileSystem& fs) = 0;
  virtual void Visit(const Fat32FileSystem& fs) = 0;
  virtual void Visit(NtfsFileSystem& fs) = 0;
  virtual void Visit(const NtfsFileSystem& fs) = 0;
  virtual void Visit(RefsFileSystem& fs) = 0;
  virtual void Visit(const RefsFileSystem& fs) = 0;
  virtual void Visit(Reiser3FileSystem& fs) = 0;
  virtual void Visit(const Reiser3FileSystem& fs) = 0;
  virtual void Visit(Reiser4FileSystem& fs) = 0;
  virtual void Visit(const Reiser4FileSystem& fs) = 0;
  virtual void Visit(JfsFileSystem& fs) = 0;
  virtual void Visit(const JfsFileSystem& fs) = 0;
  virtual void Visit(Ext2FileSystem& fs) = 0;
  virtual void Visit(const Ext2FileSystem& fs) = 0;
  virtual void Visit(Ext3FileSystem& fs) = 0;
  virtual void Visit(const Ext3FileSystem& fs) = 0;
  virtual void Visit(Ext4FileSystem& fs) = 0;
  virtual void Visit(const Ext4FileSystem& fs) = 0;
  virtual void Visit(XfsFileSystem& fs) = 0;
  virtual void Visit(const XfsFileSystem& fs) = 0;
  virtual void Visit(HpfsFileSystem& fs) = 0;
  virtual void Visit(const HpfsFileSystem& fs) = 0;
  virtual void Visit(LinuxSwapFileSystem& fs) = 0;
  virtual void Visit(const LinuxSwapFileSystem& fs) = 0;
  virtual void Visit(HfsPlusFileSystem& fs) = 0;
  virtual void Visit(const HfsPlusFileSystem& fs) = 0;
  virtual void Visit(HfsxFileSystem& fs) = 0;
  virtual void Visit(const HfsxFileSystem& fs) = 0;
};

class PortionFileSystem {
 public:
  PortionFileSystem() = default;
  PortionFileSystem(const PortionFileSystem&) = delete;
  PortionFileSystem& operator=(const PortionFileSystem&) = delete;
  virtual ~PortionFileSystem() = default;

  virtual void Accept(PortionFileSystemVisitor& visitor) = 0;
  virtual void Accept(PortionFileSystemVisitor& visitor) const = 0;

  virtual uint32_t GetType() const = 0;
  // Always four values.
  virtual std::vector<uint64_t> GetTracerSectors() const = 0;
  // Replaces the first values by `sectors`; more than four change nothing
  // and answer 0x101401.
  virtual Common::Error SetTracerSectors(const std::vector<uint64_t>& sectors) = 0;
  virtual uint32_t GetInformationLevel() const = 0;
  // The error met while reading the file system; empty when none.
  virtual Common::Error GetError() const = 0;
  virtual uint64_t GetSize() const = 0;  // sectors
  virtual uint32_t GetBlockSize() const = 0;  // sectors per block
  virtual uint32_t GetSectorSize() const = 0;  // bytes
  virtual uint64_t GetBlockCount() const = 0;
  virtual uint64_t GetFreeBlockCount() const = 0;
  virtual uint32_t GetProcessorWordA() const = 0;
  virtual uint32_t GetProcessorWordB() const = 0;
  virtual std::u16string GetLabel() const = 0;
  // As many serial-number bytes as the type uses: 16 as a GUID, 8 or 4 as
  // upper-case hexadecimal pairs in stored order; empty for none.
  virtual std::string GetSerialNumber() const = 0;
  virtual uint64_t GetProcessorValueA() const = 0;
  virtual uint64_t GetProcessorValueB() const = 0;
  virtual uint64_t GetUsefulInformation() const = 0;
  virtual uint64_t GetProcessorValueC() const = 0;
  virtual uint64_t GetFilesCount() const = 0;
  virtual uint64_t GetFoldersCount() const = 0;
};

// The interfaces of the kinds, each with the getters of its kind.

class NoneFileSystem : public virtual PortionFileSystem {};

class FatFileSystem : public virtual PortionFileSystem {
 public:
  virtual uint32_t GetReservedSectors() const = 0;
  virtual uint32_t GetFatSize() const = 0;
  virtual uint8_t GetFatCount() const = 0;
  virtual uint32_t GetUsedRootEntries() const = 0;
};

class Fat16FileSystem : public virtual FatFileSystem {
 public:
  virtual uint32_t GetRootSize() const = 0;
};

class Fat32FileSystem : public virtual FatFileSystem {};

class NtfsFileSystem : public virtual PortionFileSystem {
 public:
  virtual uint32_t GetReservedSectors() const = 0;
  virtual uint32_t GetInodeSize() const = 0;  // file record size
  virtual uint64_t GetInodeCount() const = 0;
  virtual uint64_t GetFreeInodeCount() const = 0;
  virtual uint64_t GetHardLinkCount() const = 0;
  virtual uint64_t GetJournalSize() const = 0;
};

class RefsFileSystem : public virtual PortionFileSystem {};

class Reiser3FileSystem : public virtual PortionFileSystem {
 public:
  virtual uint64_t GetSymLinkCount() const = 0;
  virtual uint64_t GetBlockDeviceCount() const = 0;
  virtual uint64_t GetCharDeviceCount() const = 0;
  virtual uint64_t GetSocketCount() const = 0;
  virtual uint64_t GetFifoCount() const = 0;
  virtual uint64_t GetJournalSize() const = 0;
  virtual uint64_t GetSafeShrinkSize() const = 0;
};

class Reiser4FileSystem : public virtual PortionFileSystem {};

class JfsFileSystem : public virtual PortionFileSystem {};

class Ext2FileSystem : public virtual PortionFileSystem {
 public:
  virtual uint32_t GetInodeSize() const = 0;
  virtual uint64_t GetInodeCount() const = 0;
  virtual uint32_t GetBytesPerInode() const = 0;
  virtual uint64_t GetFreeInodeCount() const = 0;
  virtual uint64_t GetHardLinkCount() const = 0;
  virtual uint64_t GetSymLinkCount() const = 0;
  virtual uint64_t GetBlockDeviceCount() const = 0;
  virtual uint64_t GetCharDeviceCount() const = 0;
  virtual uint64_t GetSocketCount() const = 0;
  virtual uint64_t GetFifoCount() const = 0;
  virtual uint64_t GetSafeShrinkSize() const = 0;
};

class Ext3FileSystem : public virtual Ext2FileSystem {
 public:
  virtual uint64_t GetJournalSize() const = 0;
};

class Ext4FileSystem : public virtual Ext3FileSystem {};

class XfsFileSystem : public virtual PortionFileSystem {};

class HpfsFileSystem : public virtual PortionFileSystem {};

class LinuxSwapFileSystem : public virtual PortionFileSystem {};

class HfsPlusFileSystem : public virtual PortionFileSystem {};

class HfsxFileSystem : public virtual PortionFileSystem {};

// What every kind answers alike, from the record copy.
class FileSystemImpl : public virtual PortionFileSystem {
 public:
  ~FileSystemImpl() override = default;

  uint32_t GetType() const override { return info_.FSType; }
  std::vector<uint64_t> GetTracerSectors() const override;
  Common::Error SetTracerSectors(const std::vector<uint64_t>& sectors) override;
  uint32_t GetInformationLevel() const override { return level_; }
  Common::Error GetError() const override { return info_.Error; }
  uint64_t GetSize() const override { return info_.FSSize; }
  uint32_t GetBlockSize() const override { return info_.BlockSize; }
  uint32_t GetSectorSize() const override { return info_.SectorSize; }
  uint64_t GetBlockCount() const override { return info_.BlockCount; }
  uint64_t GetFreeBlockCount() const override { return info_.FreeBlockCount; }
  uint32_t GetProcessorWordA() const override { return info_.AuxiliaryValue; }
  uint32_t GetProcessorWordB() const override { return info_.FSOptions; }
  std::u16string GetLabel() const override;
  std::string GetSerialNumber() const override;
  uint64_t GetProcessorValueA() const override { return info_.WriteCounter; }
  uint64_t GetProcessorValueB() const override { return info_.DataAreaEnd; }
  uint64_t GetUsefulInformation() const override { return info_.UsefulInformation; }
  uint64_t GetProcessorValueC() const override { return info_.BadBlockCount; }
  uint64_t GetFilesCount() const override { return info_.FilesCount; }
  uint64_t GetFoldersCount() const override { return info_.DirectoriesCount; }

  // Takes the record of a new read at detail level 0, 1 or 2.
  void Load(const resizer::PartitionInformation& info, uint32_t level);
  // Load at level 0 of the record held but for its start and size.
  void LoadPlace(uint64_t start, uint64_t size);
  bool IsLoaded() const { return loaded_ != 0; }
  resizer::PartitionInformation GetInformation() const { return info_; }

  // Whether the file system could take a placement of twice its length, as
  // the resizer plans it. A failure other than "resize impossible" is thrown
  // unchanged.
  bool IsResizable() const;

 protected:
  explicit FileSystemImpl(const resizer::PartitionInformation& info) : info_(info) {}

  const resizer::PartitionInformation& Info() const { return info_; }

 private:
  uint32_t level_ = 0;
  uint32_t loaded_ = 0;
  resizer::PartitionInformation info_;
};

// The implementations of the kinds.

class NoneFileSystemImpl : public NoneFileSystem, public FileSystemImpl {
 public:
  explicit NoneFileSystemImpl(const resizer::PartitionInformation& info) : FileSystemImpl(info) {}
  void Accept(PortionFileSystemVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(PortionFileSystemVisitor& visitor) const override { visitor.Visit(*this); }
};

class FatFileSystemImpl : public virtual FatFileSystem, public FileSystemImpl {
 public:
  uint32_t GetReservedSectors() const override { return Info().ReservedSectors; }
  uint32_t GetFatSize() const override { return Info().FATSize; }
  uint8_t GetFatCount() const override { return static_cast<uint8_t>(Info().FATCount); }
  uint32_t GetUsedRootEntries() const override { return Info().UsedRootEntries; }

 protected:
  explicit FatFileSystemImpl(const resizer::PartitionInformation& info) : FileSystemImpl(info) {}
};

class Fat16FileSystemImpl : public Fat16FileSystem, public FatFileSystemImpl {
 public:
  explicit Fat16FileSystemImpl(const resizer::PartitionInformation& info)
      : FatFileSystemImpl(info) {}
  void Accept(PortionFileSystemVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(PortionFileSystemVisitor& visitor) const override { visitor.Visit(*this); }
  uint32_t GetRootSize() const override { return Info().RootSize; }
};

class Fat32FileSystemImpl : public Fat32FileSystem, public FatFileSystemImpl {
 public:
  explicit Fat32FileSystemImpl(const resizer::PartitionInformation& info)
      : FatFileSystemImpl(info) {}
  void Accept(PortionFileSystemVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(PortionFileSystemVisitor& visitor) const override { visitor.Visit(*this); }
};

class NtfsFileSystemImpl : public NtfsFileSystem, public FileSystemImpl {
 public:
  explicit NtfsFileSystemImpl(const resizer::PartitionInformation& info) : FileSystemImpl(info) {}
  void Accept(PortionFileSystemVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(PortionFileSystemVisitor& visitor) const override { visitor.Visit(*this); }
  uint32_t GetReservedSectors() const override { return Info().ReservedSectors; }
  uint32_t GetInodeSize() const override { return Info().InodeSize; }
  uint64_t GetInodeCount() const override { return Info().InodeCount; }
  uint64_t GetFreeInodeCount() const override { return Info().FreeInodeCount; }
  uint64_t GetHardLinkCount() const override { return Info().HardLinkCount; }
  uint64_t GetJournalSize() const override { return Info().JournalSize; }
};

class RefsFileSystemImpl : public RefsFileSystem, public FileSystemImpl {
 public:
  explicit RefsFileSystemImpl(const resizer::PartitionInformation& info) : FileSystemImpl(info) {}
  void Accept(PortionFileSystemVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(PortionFileSystemVisitor& visitor) const override { visitor.Visit(*this); }
};

class Reiser3FileSystemImpl : public Reiser3FileSystem, public FileSystemImpl {
 public:
  explicit Reiser3FileSystemImpl(const resizer::PartitionInformation& info)
      : FileSystemImpl(info) {}
  void Accept(PortionFileSystemVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(PortionFileSystemVisitor& visitor) const override { visitor.Visit(*this); }
  uint64_t GetSymLinkCount() const override { return Info().SymLinkCount; }
  uint64_t GetBlockDeviceCount() const override { return Info().BlockDeviceCount; }
  uint64_t GetCharDeviceCount() const override { return Info().CharDeviceCount; }
  uint64_t GetSocketCount() const override { return Info().SocketCount; }
  uint64_t GetFifoCount() const override { return Info().FifoCount; }
  uint64_t GetJournalSize() const override { return Info().JournalSize; }
  uint64_t GetSafeShrinkSize() const override { return Info().SafeShrinkSize; }
};

class Reiser4FileSystemImpl : public Reiser4FileSystem, public FileSystemImpl {
 public:
  explicit Reiser4FileSystemImpl(const resizer::PartitionInformation& info)
      : FileSystemImpl(info) {}
  void Accept(PortionFileSystemVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(PortionFileSystemVisitor& visitor) const override { visitor.Visit(*this); }
};

class JfsFileSystemImpl : public JfsFileSystem, public FileSystemImpl {
 public:
  explicit JfsFileSystemImpl(const resizer::PartitionInformation& info) : FileSystemImpl(info) {}
  void Accept(PortionFileSystemVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(PortionFileSystemVisitor& visitor) const override { visitor.Visit(*this); }
};

class Ext2FileSystemImpl : public virtual Ext2FileSystem, public FileSystemImpl {
 public:
  explicit Ext2FileSystemImpl(const resizer::PartitionInformation& info) : FileSystemImpl(info) {}
  void Accept(PortionFileSystemVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(PortionFileSystemVisitor& visitor) const override { visitor.Visit(*this); }
  uint32_t GetInodeSize() const override { return Info().InodeSize; }
  uint64_t GetInodeCount() const override { return Info().InodeCount; }
  uint32_t GetBytesPerInode() const override { return Info().BytesPerInode; }
  uint64_t GetFreeInodeCount() const override { return Info().FreeInodeCount; }
  uint64_t GetHardLinkCount() const override { return Info().HardLinkCount; }
  uint64_t GetSymLinkCount() const override { return Info().SymLinkCount; }
  uint64_t GetBlockDeviceCount() const override { return Info().BlockDeviceCount; }
  uint64_t GetCharDeviceCount() const override { return Info().CharDeviceCount; }
  uint64_t GetSocketCount() const override { return Info().SocketCount; }
  uint64_t GetFifoCount() const override { return Info().FifoCount; }
  uint64_t GetSafeShrinkSize() const override { return Info().SafeShrinkSize; }
};

class Ext3FileSystemImpl : public virtual Ext3FileSystem, public Ext2FileSystemImpl {
 public:
  explicit Ext3FileSystemImpl(const resizer::PartitionInformation& info)
      : Ext2FileSystemImpl(info) {}
  void Accept(PortionFileSystemVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(PortionFileSystemVisitor& visitor) const override { visitor.Visit(*this); }
  uint64_t GetJournalSize() const override { return Info().JournalSize; }
};

class Ext4FileSystemImpl : public Ext4FileSystem, public Ext3FileSystemImpl {
 public:
  explicit Ext4FileSystemImpl(const resizer::PartitionInformation& info)
      : Ext3FileSystemImpl(info) {}
  void Accept(PortionFileSystemVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(PortionFileSystemVisitor& visitor) const override { visitor.Visit(*this); }
};

class XfsFileSystemImpl : public XfsFileSystem, public FileSystemImpl {
 public:
  explicit XfsFileSystemImpl(const resizer::PartitionInformation& info) : FileSystemImpl(info) {}
  void Accept(PortionFileSystemVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(PortionFileSystemVisitor& visitor) const override { visitor.Visit(*this); }
};

class HpfsFileSystemImpl : public HpfsFileSystem, public FileSystemImpl {
 public:
  explicit HpfsFileSystemImpl(const resizer::PartitionInformation& info) : FileSystemImpl(info) {}
  void Accept(PortionFileSystemVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(PortionFileSystemVisitor& visitor) const override { visitor.Visit(*this); }
};

class LinuxSwapFileSystemImpl : public LinuxSwapFileSystem, public FileSystemImpl {
 public:
  explicit LinuxSwapFileSystemImpl(const resizer::PartitionInformation& info)
      : FileSystemImpl(info) {}
  void Accept(PortionFileSystemVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(PortionFileSystemVisitor& visitor) const override { visitor.Visit(*this); }
};

class HfsPlusFileSystemImpl : public HfsPlusFileSystem, public FileSystemImpl {
 public:
  explicit HfsPlusFileSystemImpl(const resizer::PartitionInformation& info)
      : FileSystemImpl(info) {}
  void Accept(PortionFileSystemVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(PortionFileSystemVisitor& visitor) const override { visitor.Visit(*this); }
};

class HfsxFileSystemImpl : public HfsxFileSystem, public FileSystemImpl {
 public:
  explicit HfsxFileSystemImpl(const resizer::PartitionInformation& info) : FileSystemImpl(info) {}
  void Accept(PortionFileSystemVisitor& visitor) override { visitor.Visit(*this); }
  void Accept(PortionFileSystemVisitor& visitor) const override { visitor.Visit(*this); }
};

// True for the fs_types the model has a kind for: 0 to 14 and 16.
bool HasFileSystemKind(uint32_t fsType);
// The object of the kind that belongs to the record's fs_type; empty for an
// fs_type without a kind (the caller reports that).
WiseObject<FileSystemImpl> CreateFileSystemImpl(const resizer::PartitionInformation& info);

// Longest volume label in characters; 0 outside 1 to 16.
uint32_t MaxVolumeLabelLength(uint32_t fsType);
// Serial-number bytes the type uses; 0 outside 1 to 14.
uint32_t SerialNumberLength(uint32_t fsType);
// The MBR partition-type byte for a new partition; 0 for none. Bit 0 of
// `flags` asks for the small FAT16 type.
uint8_t MbrPartitionTypeForFs(uint32_t fsType, bool beyondCylinder1024, uint64_t sizeInSectors,
                              uint8_t flags);
// Linux file systems cap a volume at 0x7FFFFFFE blocks, the others at
// 0xFFFFFFFE.
bool IsLinuxFileSystemType(uint32_t fsType);
bool IsLinuxHfsPlusOrNtfsType(uint32_t fsType);

}  // namespace Fdisk

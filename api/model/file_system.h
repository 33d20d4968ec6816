#pragma once
// A volume's file system as a client sees it: a snapshot of the engine's
// file-system information, made by the volume's provider each time the
// client asks. The snapshot keeps the engine object it was taken from alive
// (a strong reference), so its tracer operations never reach a replaced one.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "api/model/model_fwd.h"
#include "api/model/object_base.h"
#include "common/error.h"
#include "engine/core/base/wise_ptr.h"

namespace Fdisk {
class PortionFileSystem;
class PortionImpl;
}  // namespace Fdisk

namespace Zoapi {

class FileSystemProvider;

namespace FS {

template <class T>
struct Optional {
  bool present = false;
  T value{};
};

struct Params {
  uint32_t Type = 0;
  std::u16string Label;
  uint64_t Size = 0;
  uint32_t BlockSize = 0;
  uint64_t BlockCount = 0;
  uint64_t FreeBlockCount = 0;
  uint64_t UsefulInformation = 0;
  std::string SerialNumber;
  uint64_t FilesCount = 0;
  uint64_t FoldersCount = 0;
  Common::Error Error;
  uint64_t SectorSize = 0;
  Optional<uint32_t> InodeSize;
  Optional<uint64_t> InodeCount;
  Optional<uint32_t> BytesPerInode;
  Optional<uint64_t> FreeInodeCount;
  Optional<uint64_t> HardLinkCount;
  Optional<uint64_t> SymLinkCount;
  Optional<uint64_t> BlockDeviceCount;
  Optional<uint64_t> CharDeviceCount;
  Optional<uint64_t> SocketCount;
  Optional<uint64_t> FifoCount;
  Optional<uint64_t> SafeShrinkSize;
  Optional<uint64_t> JournalSize;
  Optional<uint32_t> ReservedSectors;
  Optional<uint32_t> FATSize;
  Optional<uint8_t> FATCount;
  Optional<uint32_t> UsedRootEntries;
  Optional<uint32_t> RootSize;
};

#define ZOAPI_FS_PARAMS(Kind) \
  namespace Kind {            \
  struct Params : FS::Params {}; \
  }
ZOAPI_FS_PARAMS(None)
ZOAPI_FS_PARAMS(Fat16)
ZOAPI_FS_PARAMS(Fat32)
ZOAPI_FS_PARAMS(Ntfs)
ZOAPI_FS_PARAMS(Refs)
ZOAPI_FS_PARAMS(Reiser3)
ZOAPI_FS_PARAMS(Reiser4)
ZOAPI_FS_PARAMS(Jfs)
ZOAPI_FS_PARAMS(Ext2)
ZOAPI_FS_PARAMS(Ext3)
ZOAPI_FS_PARAMS(Ext4)
ZOAPI_FS_PARAMS(Xfs)
ZOAPI_FS_PARAMS(Hpfs)
ZOAPI_FS_PARAMS(LinuxSwap)
ZOAPI_FS_PARAMS(HfsPlus)
ZOAPI_FS_PARAMS(Hfsx)
#undef ZOAPI_FS_PARAMS

}  // namespace FS

class FileSystem : public NonCopyAble_::NonCopyAble, public Detail::OwnedBy<FileSystem, FileSystemProvider> {
 public:
  struct Holder {
    Fdisk::WiseObject<Fdisk::PortionFileSystem> engine;
    boost::shared_ptr<FS::Params> params;
  };

  FileSystem(const Fdisk::WiseObject<Fdisk::PortionFileSystem>& engine, const boost::shared_ptr<FS::Params>& params);
  virtual ~FileSystem() = default;

  // The engine object's list (four entries).
  virtual std::vector<uint64_t> GetTracerSectors() const;
  // More than four entries: the engine's 0x101401, thrown as Fdisk::Error.
  virtual void SetTracerSectors(const std::vector<uint64_t>& sectors);

  uint32_t GetType() const { return holder_->params->Type; }
  std::u16string GetLabel() const { return holder_->params->Label; }
  uint64_t GetSize() const { return holder_->params->Size; }
  uint32_t GetBlockSize() const { return holder_->params->BlockSize; }
  uint64_t GetBlockCount() const { return holder_->params->BlockCount; }
  uint64_t GetFreeBlockCount() const { return holder_->params->FreeBlockCount; }
  uint64_t GetSectorSize() const { return holder_->params->SectorSize; }
  const FS::Params& GetInfo() const { return *holder_->params; }

 private:
  boost::shared_ptr<Holder> holder_;
};

// The record of an engine file-system object, by its kind.
boost::shared_ptr<FS::Params> MakeFileSystemParams(const Fdisk::PortionFileSystem& engine);

class FileSystemProvider : public boost::enable_shared_from_this<FileSystemProvider> {
 public:
  // Reads the portion's file-system kind once; an expired portion throws
  // Common::Error 0x100C01.
  explicit FileSystemProvider(const Fdisk::WeakObject<Fdisk::PortionImpl>& portion);

  // A new snapshot on every call; the provider keeps the latest.
  boost::shared_ptr<FileSystem> GetFileSystem();
  void SetOwner(const boost::weak_ptr<Volume>& owner) { owner_ = owner; }
  boost::shared_ptr<Volume> GetOwner() const { return owner_.lock(); }
  const Fdisk::WeakObject<Fdisk::PortionImpl>& GetPortion() const { return portion_; }
  // The same portion of a later stage: the file system is read there from
  // now on. Nothing is read here.
  void Rebind(const Fdisk::WeakObject<Fdisk::PortionImpl>& portion) { portion_ = portion; }

 private:
  boost::weak_ptr<Volume> owner_;
  Fdisk::WeakObject<Fdisk::PortionImpl> portion_;
  boost::shared_ptr<FileSystem> latest_;
};

}  // namespace Zoapi

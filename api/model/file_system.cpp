/*
 * Turns an engine file-system object into a record of plain values and hands it to clients as a
 * snapshot. The provider locks its weakly held portion and gets the engine object; a visitor then
 * creates the record for that kind with its optional fields, and the common values are added
 * afterwards. The snapshot holds both: its getters read the record, while tracer calls go to the
 * engine object.
 */
#include "api/model/file_system.h"

#include "common/line_tag.h"
#include "engine/core/base/error.h"
#include "engine/core/file_system_kinds.h"
#include "engine/model/portion.h"

namespace Zoapi {
namespace {

// Marks the field present even when the value is zero, so a reader can tell a count of zero from a
// kind that has no such count. The cast fits the value to the field's type: in the 8-bit FATCount
// 2 stays 2, but 258 would be stored as 2.
template <class T, class V>
void Put(FS::Optional<T>& field, V value) {
  field.present = true;
  field.value = static_cast<T>(value);
}

// RootSize is left out because only the FAT16 visit supplies it; on a FAT32 record it stays
// absent.
void PutFat(FS::Params& params, const Fdisk::FatFileSystem& fs) {
  Put(params.ReservedSectors, fs.GetReservedSectors());
  Put(params.FATSize, fs.GetFatSize());
  Put(params.FATCount, fs.GetFatCount());
  Put(params.UsedRootEntries, fs.GetUsedRootEntries());
}

// The part shared by ext2, ext3 and ext4; the latter two add JournalSize themselves, so an ext2
// record has none.
void PutExt2(FS::Params& params, const Fdisk::Ext2FileSystem& fs) {
  Put(params.InodeSize, fs.GetInodeSize());
  Put(params.InodeCount, fs.GetInodeCount());
  Put(params.BytesPerInode, fs.GetBytesPerInode());
  Put(params.FreeInodeCount, fs.GetFreeInodeCount());
  Put(params.HardLinkCount, fs.GetHardLinkCount());
  Put(params.SymLinkCount, fs.GetSymLinkCount());
  Put(params.BlockDeviceCount, fs.GetBlockDeviceCount());
  Put(params.CharDeviceCount, fs.GetCharDeviceCount());
  Put(params.SocketCount, fs.GetSocketCount());
  Put(params.FifoCount, fs.GetFifoCount());
  Put(params.SafeShrinkSize, fs.GetSafeShrinkSize());
}

// Makes the kind's record from the const visit of the engine object; the
// non-const visits are never called.
class FileSystemCreator : public Fdisk::PortionFileSystemVisitor {
 public:
  // Leaves the member null, so a second call gives null. The pending type is untouched and can be
  // read before or after.
  boost::shared_ptr<FS::Params> TakeRecord() { return std::move(record_); }
  uint32_t PendingType() const noexcept { return pendingType_; }

#define ZOAPI_FS_NO_MUTABLE_VISIT(Engine) \
  void Visit(Fdisk::Engine&) override {}
  ZOAPI_FS_NO_MUTABLE_VISIT(NoneFileSystem)
  ZOAPI_FS_NO_MUTABLE_VISIT(Fat16FileSystem)
  ZOAPI_FS_NO_MUTABLE_VISIT(Fat32FileSystem)
  ZOAPI_FS_NO_MUTABLE_VISIT(NtfsFileSystem)
  ZOAPI_FS_NO_MUTABLE_VISIT(RefsFileSystem)
  ZOAPI_FS_NO_MUTABLE_VISIT(Reiser3FileSystem)
  ZOAPI_FS_NO_MUTABLE_VISIT(Reiser4FileSystem)
  ZOAPI_FS_NO_MUTABLE_VISIT(JfsFileSystem)
  ZOAPI_FS_NO_MUTABLE_VISIT(Ext2FileSystem)
  ZOAPI_FS_NO_MUTABLE_VISIT(Ext3FileSystem)
  ZOAPI_FS_NO_MUTABLE_VISIT(Ext4FileSystem)
  ZOAPI_FS_NO_MUTABLE_VISIT(XfsFileSystem)
  ZOAPI_FS_NO_MUTABLE_VISIT(HpfsFileSystem)
  ZOAPI_FS_NO_MUTABLE_VISIT(LinuxSwapFileSystem)
  ZOAPI_FS_NO_MUTABLE_VISIT(HfsPlusFileSystem)
  ZOAPI_FS_NO_MUTABLE_VISIT(HfsxFileSystem)
#undef ZOAPI_FS_NO_MUTABLE_VISIT

  void Visit(const Fdisk::NoneFileSystem&) override { Make<FS::None::Params>(0); }
  void Visit(const Fdisk::Fat16FileSystem& fs) override {
    FS::Params& params = Make<FS::Fat16::Params>(13);
    PutFat(params, fs);
    Put(params.RootSize, fs.GetRootSize());
  }
  void Visit(const Fdisk::Fat32FileSystem& fs) override { PutFat(Make<FS::Fat32::Params>(14), fs); }
  void Visit(const Fdisk::NtfsFileSystem& fs) override {
    FS::Params& params = Make<FS::Ntfs::Params>(10);
    Put(params.ReservedSectors, fs.GetReservedSectors());
    Put(params.InodeSize, fs.GetInodeSize());
    Put(params.InodeCount, fs.GetInodeCount());
    Put(params.FreeInodeCount, fs.GetFreeInodeCount());
    Put(params.HardLinkCount, fs.GetHardLinkCount());
    Put(params.JournalSize, fs.GetJournalSize());
  }
  void Visit(const Fdisk::RefsFileSystem&) override { Make<FS::Refs::Params>(11); }
  void Visit(const Fdisk::Reiser3FileSystem& fs) override {
    FS::Params& params = Make<FS::Reiser3::Params>(2);
    Put(params.SymLinkCount, fs.GetSymLinkCount());
    Put(params.BlockDeviceCount, fs.GetBlockDeviceCount());
    Put(params.CharDeviceCount, fs.GetCharDeviceCount());
    Put(params.SocketCount, fs.GetSocketCount());
    Put(params.FifoCount, fs.GetFifoCount());
    Put(params.JournalSize, fs.GetJournalSize());
    Put(params.SafeShrinkSize, fs.GetSafeShrinkSize());
  }
  void Visit(const Fdisk::Reiser4FileSystem&) override { Make<FS::Reiser4::Params>(1); }
  void Visit(const Fdisk::JfsFileSystem&) override { Make<FS::Jfs::Params>(3); }
  void Visit(const Fdisk::Ext2FileSystem& fs) override { PutExt2(Make<FS::Ext2::Params>(6), fs); }
  void Visit(const Fdisk::Ext3FileSystem& fs) override {
    FS::Params& params = Make<FS::Ext3::Params>(5);
    PutExt2(params, fs);
    Put(params.JournalSize, fs.GetJournalSize());
  }
  void Visit(const Fdisk::Ext4FileSystem& fs) override {
    FS::Params& params = Make<FS::Ext4::Params>(4);
    PutExt2(params, fs);
    Put(params.JournalSize, fs.GetJournalSize());
  }
  void Visit(const Fdisk::XfsFileSystem&) override { Make<FS::Xfs::Params>(9); }
  void Visit(const Fdisk::HpfsFileSystem&) override { Make<FS::Hpfs::Params>(12); }
  void Visit(const Fdisk::LinuxSwapFileSystem&) override { Make<FS::LinuxSwap::Params>(16); }
  void Visit(const Fdisk::HfsPlusFileSystem&) override { Make<FS::HfsPlus::Params>(7); }
  void Visit(const Fdisk::HfsxFileSystem&) override { Make<FS::Hfsx::Params>(8); }

 private:
  // The kind's values are filled by the visit; Type is set after them.
  template <class Record>
  FS::Params& Make(uint32_t type) {
    // The pointer is to the base but remembers to delete a Record, so the base needs no virtual
    // destructor.
    record_.reset(new Record());
    pendingType_ = type;
    return *record_;
  }

  boost::shared_ptr<FS::Params> record_;
  // Zero is also the None visit's number, so the fallback record in MakeFileSystemParams gets a
  // matching type when no visit runs.
  uint32_t pendingType_ = 0;
};

}  // namespace

boost::shared_ptr<FS::Params> MakeFileSystemParams(const Fdisk::PortionFileSystem& engine) {
  FileSystemCreator creator;
  // A const engine object reaches the const visits, which pick the record class, type number and
  // optional fields. For ext4 that gives FS::Ext4::Params, 4, the shared ext fields and
  // JournalSize.
  engine.Accept(creator);
  const uint32_t type = creator.PendingType();
  boost::shared_ptr<FS::Params> params = creator.TakeRecord();
  if (!params) params.reset(new FS::None::Params());
  params->Type = type;
  params->Label = engine.GetLabel();
  params->Size = engine.GetSize();
  params->BlockSize = engine.GetBlockSize();
  params->BlockCount = engine.GetBlockCount();
  params->FreeBlockCount = engine.GetFreeBlockCount();
  params->UsefulInformation = engine.GetUsefulInformation();
  params->FilesCount = engine.GetFilesCount();
  params->FoldersCount = engine.GetFoldersCount();
  params->SerialNumber = engine.GetSerialNumber();
  params->Error = engine.GetError();
  params->SectorSize = engine.GetSectorSize();
  return params;
}

FileSystem::FileSystem(const Fdisk::WiseObject<Fdisk::PortionFileSystem>& engine,
                       const boost::shared_ptr<FS::Params>& params)
    : holder_(boost::make_shared<Holder>(Holder{engine, params})) {}

// Read from the engine object at each call, not from the values copied into the record.
std::vector<uint64_t> FileSystem::GetTracerSectors() const { return holder_->engine->GetTracerSectors(); }

void FileSystem::SetTracerSectors(const std::vector<uint64_t>& sectors) {
  const Common::Error error = holder_->engine->SetTracerSectors(sectors);
  // The engine reports failure as a returned value; without this test the caller would not learn
  // that the list was refused.
  if (error.Failed()) Fdisk::Error::Throw(error);
}

FileSystemProvider::FileSystemProvider(const Fdisk::WeakObject<Fdisk::PortionImpl>& portion) : portion_(portion) {
  (void)portion_.LockOrThrow(COMMON_LINE_TAG)->GetFileSystem(1);
}

boost::shared_ptr<FileSystem> FileSystemProvider::GetFileSystem() {
  // The strong reference lasts for the whole call, so the portion cannot go away while its values
  // are read. It is locked anew each time because the portion may have expired or been rebound
  // since.
  const Fdisk::WiseObject<Fdisk::PortionImpl> portion = portion_.LockOrThrow(COMMON_LINE_TAG);
  const Fdisk::WiseObject<Fdisk::PortionFileSystem> engine(portion->GetFileSystem(2));
  boost::shared_ptr<FS::Params> params = MakeFileSystemParams(*engine);
  boost::shared_ptr<FileSystem> made(new FileSystem(engine, params));
  // Assigned only after the engine reads have succeeded, so a throw there leaves the previous
  // snapshot in place.
  latest_ = made;
  // The provider already holds the snapshot, so it passes a weak pointer to itself; a strong one
  // stored there would form a cycle. shared_from_this needs the provider to be owned by a shared
  // pointer.
  made->SetOwner(boost::weak_ptr<FileSystemProvider>(shared_from_this()));
  return latest_;
}

}  // namespace Zoapi

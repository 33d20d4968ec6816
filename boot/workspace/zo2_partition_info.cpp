#include "boot/workspace/zo2_partition_info.h"

#include <memory>
#include <string>

#include "boot/workspace/boot_restore_simple_disk.h"
#include "boot/workspace/zo2_disk_info.h"
#include "boot/workspace/zo2_identifiers.h"
#include "common/error.h"
#include "common/file.h"
#include "common/line_tag.h"
#include "common/trace.h"
#include "engine/core/base/error.h"
#include "engine/core/file_system_kinds.h"
#include "engine/fs/mounter.h"
#include "engine/model/computer.h"
#include "engine/model/location.h"
#include "engine/model/os_manager.h"
#include "engine/model/portion.h"

namespace qir {

namespace {

using Fdisk::WiseObject;
constexpr int32_t kStepTraceLevel = 1;
constexpr uint32_t kMountKind = 2;

// The one extent of the partition on its device: the first of a plain
// location, of a complex one the single extent on the device (none when
// several lie there).
class DiskSpaceVisitor : public Fdisk::Portion::LocationShallowVisitor {
 public:
  explicit DiskSpaceVisitor(uint32_t device) : device_(device) {}
  void Visit(const Fdisk::PlainLocation& location) override {
    bool first = true;
    location.ForEachCommonData([&](const Fdisk::LocationCommonData& extent) {
      if (first) Keep(extent);
      first = false;
    });
  }
  void Visit(Fdisk::PlainLocation& location) override { Visit(static_cast<const Fdisk::PlainLocation&>(location)); }
  void Visit(const Fdisk::ComplexLocation& location) override {
    uint32_t matches = 0;
    location.ForEachCommonData([&](const Fdisk::LocationCommonData& extent) {
      if (extent.device.GetNumber() != device_) return;
      if (++matches == 1) Keep(extent);
    });
    if (matches != 1) found = false;
  }
  void Visit(Fdisk::ComplexLocation& location) override { Visit(static_cast<const Fdisk::ComplexLocation&>(location)); }

  bool found = false;
  uint64_t start = 0;
  uint64_t size = 0;

 private:
  void Keep(const Fdisk::LocationCommonData& extent) {
    found = true;
    start = extent.start;
    size = extent.size;
  }
  uint32_t device_;
};

// The concrete kinds a partition's answers depend on.
class KindVisitor : public Fdisk::Portion::LocationDeepVisitor {
 public:
  void Visit(const Fdisk::MbrLocation& location) override { mbr = &location; }
  void Visit(const Fdisk::GptLocation& location) override { gpt = &location; }
  void Visit(const Fdisk::LdmLocation& location) override { ldm = &location; }
  const Fdisk::MbrLocation* mbr = nullptr;
  const Fdisk::GptLocation* gpt = nullptr;
  const Fdisk::LdmLocation* ldm = nullptr;
};

KindVisitor KindOf(const Fdisk::Portion::Location& location) {
  KindVisitor kind;
  location.Accept(kind);
  return kind;
}

// A location's own GUID: a dynamic volume's, else a GPT entry's.
Guid OwnGuid(const Fdisk::Portion::Location& location) {
  const KindVisitor kind = KindOf(location);
  if (kind.ldm != nullptr) return kind.ldm->GetVolumeGuid();
  if (kind.gpt != nullptr) return kind.gpt->GetPartitionGuid();
  return Guid();
}

bool IsZero(const Guid& guid) { return guid == Guid(); }

}  // namespace

zo2_partition_info::zo2_partition_info(const Fdisk::WeakObject<Fdisk::ComputerImpl>& computer,
                                       const Fdisk::ObjectHandle& device, const Fdisk::ObjectHandle& portion,
                                       bool isCurrent, uint32_t writesAllowed)
    : computer_(computer.Lock()),
      isCurrent_(isCurrent),
      writesAllowed_(writesAllowed),
      deviceHandle_(device),
      portionHandle_(portion) {
  if (!computer_) Fdisk::BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
}

WiseObject<Fdisk::PortionImpl> FindPortionByHandle(const Fdisk::ComputerImpl& computer, const Fdisk::ObjectHandle& handle) {
  WiseObject<Fdisk::PortionImpl> portion;
  try {
    portion = computer.FindPortion(handle).Lock();
  } catch (const Common::Error& error) {
    // A handle whose object is gone from the registry names nothing.
    if (error.Code() != Fdisk::Codes::kIdNotFound) throw;
    return WiseObject<Fdisk::PortionImpl>();
  }
  if (!portion || portion->GetLocation() == nullptr) return WiseObject<Fdisk::PortionImpl>();
  return portion;
}

WiseObject<Fdisk::PortionImpl> zo2_partition_info::Portion() const { return FindPortionByHandle(*computer_, portionHandle_); }

uint64_t zo2_partition_info::get_start() const {
  const WiseObject<Fdisk::PortionImpl> portion = Portion();
  if (!portion) return 0;
  DiskSpaceVisitor space(deviceHandle_.GetNumber());
  portion->GetLocation()->Accept(space);
  return space.found ? space.start : 0;
}

uint64_t zo2_partition_info::get_size() const {
  const WiseObject<Fdisk::PortionImpl> portion = Portion();
  if (!portion) return 0;
  DiskSpaceVisitor space(deviceHandle_.GetNumber());
  portion->GetLocation()->Accept(space);
  return space.found ? space.size : 0;
}

uint32_t zo2_partition_info::get_number(uint32_t index) const {
  if (index > 2) return 0;
  const WiseObject<Fdisk::PortionImpl> portion = Portion();
  if (!portion) return 0;
  const KindVisitor kind = KindOf(*portion->GetLocation());
  if (kind.mbr != nullptr) return kind.mbr->GetPartitionNumber(index);
  if (kind.gpt != nullptr) {
    const Fdisk::MbrLocation* embedded = kind.gpt->GetMbrLocation();
    return embedded != nullptr ? embedded->GetPartitionNumber(index) : 0;
  }
  if (kind.ldm != nullptr) {
    // The entry beneath the volume that lies on this partition's device.
    for (const WiseObject<Fdisk::Portion::Location>& lower : kind.ldm->GetLowerLocations()) {
      if (!lower) Fdisk::BadWeakPtr::ThrowExpired(COMMON_LINE_TAG);
      const KindVisitor below = KindOf(*lower);
      if (below.mbr == nullptr) continue;
      bool here = false;
      bool first = true;
      below.mbr->ForEachCommonData([&](const Fdisk::LocationCommonData& extent) {
        if (first) here = extent.device.GetNumber() == deviceHandle_.GetNumber();
        first = false;
      });
      if (here) return below.mbr->GetPartitionNumber(index);
    }
  }
  return 0;
}

uint32_t zo2_partition_info::get_linux_number() const {
  // Linux numbers a GPT partition by its entry's place, also beside a
  // hybrid MBR; the table's record keeps that place from its last reading.
  const WiseObject<Fdisk::PortionImpl> portion = Portion();
  if (portion) {
    const KindVisitor kind = KindOf(*portion->GetLocation());
    if (kind.gpt != nullptr) return kind.gpt->GetEntryNumber();
  }
  return get_number(0);
}

char zo2_partition_info::get_drive_letter(uint32_t) const {
  const WiseObject<Fdisk::OperatingSystemImpl> active = computer_->GetOSManagerImpl().GetActiveOperatingSystemImpl();
  if (!active) return 0;
  for (const auto& entry : active->GetMountPointMap()) {
    const WiseObject<Fdisk::PortionImpl> mounted = entry.second.Lock();
    if (!mounted || mounted->GetHandle().GetNumber() != portionHandle_.GetNumber()) continue;
    return entry.first.GetLetter();
  }
  return 0;
}

boost::shared_ptr<disk_info> zo2_partition_info::get_disk() const {
  return boost::shared_ptr<disk_info>(new zo2_disk_info(computer_, deviceHandle_, isCurrent_, writesAllowed_));
}

Common::Error zo2_partition_info::transfer_sectors(uint32_t op, uint64_t first, void* buffer, uint64_t count) const {
  try {
    WiseObject<Fdisk::PortionImpl> portion = Portion();
    if (!portion) return NoDiskObjectError(COMMON_LINE_TAG, 0);
    PortionSimpleDisk sectors(std::move(portion), writesAllowed_);
    return sectors.Transfer(static_cast<Fdisk::DiskOp>(op), first, buffer, count);
  } catch (const Common::Error& error) {
    return error;
  }
}

namespace {

// The FAT part of a FAT16 or FAT32 file system; null for any other kind.
const Fdisk::FatFileSystem* FatOf(const Fdisk::FileSystemImpl& fs) {
  if (dynamic_cast<const Fdisk::Fat16FileSystem*>(&fs) == nullptr &&
      dynamic_cast<const Fdisk::Fat32FileSystem*>(&fs) == nullptr)
    return nullptr;
  return dynamic_cast<const Fdisk::FatFileSystem*>(&fs);
}

// One answer of the portion's file system read at the full level; 0 when
// the portion went or has none.
template <class Read>
uint32_t FsAnswer(const WiseObject<Fdisk::PortionImpl>& portion, Read read) {
  if (!portion) return 0;
  const WiseObject<Fdisk::FileSystemImpl> fs = portion->GetFileSystem(2);
  return fs ? read(*fs) : 0;
}

}  // namespace

uint32_t zo2_partition_info::get_sectors_per_cluster() const {
  return FsAnswer(Portion(), [](const Fdisk::FileSystemImpl& fs) { return fs.GetBlockSize(); });
}

uint32_t zo2_partition_info::get_fat_size() const {
  return FsAnswer(Portion(), [](const Fdisk::FileSystemImpl& fs) {
    const Fdisk::FatFileSystem* fat = FatOf(fs);
    return fat != nullptr ? fat->GetFatSize() : 0u;
  });
}

uint32_t zo2_partition_info::get_fat_count() const {
  return FsAnswer(Portion(), [](const Fdisk::FileSystemImpl& fs) {
    const Fdisk::FatFileSystem* fat = FatOf(fs);
    return fat != nullptr ? uint32_t(fat->GetFatCount()) : 0u;
  });
}

uint32_t zo2_partition_info::get_root_entries() const {
  return FsAnswer(Portion(), [](const Fdisk::FileSystemImpl& fs) {
    // The engine keeps the root's size in sectors; the boot sector counts
    // 32-byte entries.
    const Fdisk::Fat16FileSystem* fat16 = dynamic_cast<const Fdisk::Fat16FileSystem*>(&fs);
    return fat16 != nullptr ? fat16->GetRootSize() * (fs.GetSectorSize() / 32) : 0u;
  });
}

uint32_t zo2_partition_info::get_reserved_sectors() const {
  return FsAnswer(Portion(), [](const Fdisk::FileSystemImpl& fs) {
    const Fdisk::FatFileSystem* fat = FatOf(fs);
    return fat != nullptr ? fat->GetReservedSectors() : 0u;
  });
}

uint32_t zo2_partition_info::get_fs_type() const {
  const WiseObject<Fdisk::PortionImpl> portion = Portion();
  if (!portion) return 0;
  const WiseObject<Fdisk::FileSystemImpl> fs = portion->GetFileSystem(1);
  return fs ? fs->GetType() : 0;
}

uint32_t zo2_partition_info::get_partition_type() const {
  const WiseObject<Fdisk::PortionImpl> portion = Portion();
  if (!portion) return 0;
  const KindVisitor kind = KindOf(*portion->GetLocation());
  return kind.mbr != nullptr ? kind.mbr->GetTypeId() : 0;
}

rio_dir* zo2_partition_info::mount() const {
  const WiseObject<Fdisk::PortionImpl> portion = Portion();
  if (!portion) return nullptr;
  try {
    return Fdisk::Mount::GetMounter()
        ->Mount(WiseObject<Fdisk::Portion>(portion), kMountKind, writesAllowed_ != 0)
        .release();
  } catch (const Common::Error& error) {
    Common::TraceError(kStepTraceLevel, error);
    return nullptr;
  }
}

boost::shared_ptr<partition_identifier> zo2_partition_info::get_identifier() const {
  return boost::shared_ptr<partition_identifier>(new zo2_partition_identifier(portionHandle_));
}

boost::shared_ptr<partition_identifier> zo2_partition_info::get_parent_identifier() const {
  // Engine portions carry no container record of their own here.
  return boost::shared_ptr<partition_identifier>();
}

Guid zo2_partition_info::get_partition_guid() const {
  const WiseObject<Fdisk::PortionImpl> portion = Portion();
  return portion ? OwnGuid(*portion->GetLocation()) : Guid();
}

Guid zo2_partition_info::get_volume_guid() const {
  const WiseObject<Fdisk::PortionImpl> portion = Portion();
  if (!portion) return Guid();
  const KindVisitor kind = KindOf(*portion->GetLocation());
  if (kind.ldm == nullptr) return Guid();
  for (const WiseObject<Fdisk::Portion::Location>& lower : kind.ldm->GetLowerLocations()) {
    if (!lower) continue;
    const Guid guid = OwnGuid(*lower);
    if (!IsZero(guid)) return guid;
  }
  return Guid();
}

Guid zo2_partition_info::get_type_guid() const {
  const WiseObject<Fdisk::PortionImpl> portion = Portion();
  if (!portion) return Guid();
  const KindVisitor kind = KindOf(*portion->GetLocation());
  return kind.gpt != nullptr ? kind.gpt->GetTypeGuid() : Guid();
}

std::string zo2_partition_info::get_fs_uuid() const {
  const WiseObject<Fdisk::PortionImpl> portion = Portion();
  if (!portion) return std::string();
  const WiseObject<Fdisk::FileSystemImpl> fs = portion->GetFileSystem(2);
  return fs ? fs->GetSerialNumber() : std::string();
}

boost::shared_ptr<Fdisk::SimpleDisk> zo2_partition_info::get_writable_simple_disk() const {
  WiseObject<Fdisk::PortionImpl> portion = Portion();
  if (!portion) return boost::shared_ptr<Fdisk::SimpleDisk>();
  return boost::shared_ptr<Fdisk::SimpleDisk>(new PortionSimpleDisk(std::move(portion), writesAllowed_));
}

bool zo2_partition_info::is_primary() const {
  const WiseObject<Fdisk::PortionImpl> portion = Portion();
  if (!portion) return false;
  const KindVisitor kind = KindOf(*portion->GetLocation());
  if (kind.mbr != nullptr) return kind.mbr->GetKind() == 0;
  return kind.gpt != nullptr;
}

bool zo2_partition_info::is_active() const {
  const WiseObject<Fdisk::PortionImpl> portion = Portion();
  if (!portion) return false;
  const KindVisitor kind = KindOf(*portion->GetLocation());
  return kind.mbr != nullptr && kind.mbr->IsActive();
}

std::list<boost::shared_ptr<volume_location>> zo2_partition_info::get_volume_locations() const {
  std::list<boost::shared_ptr<volume_location>> places;
  const WiseObject<Fdisk::PortionImpl> portion = Portion();
  if (!portion) return places;
  portion->GetLocation()->ForEachCommonData([&](const Fdisk::LocationCommonData& extent) {
    const boost::shared_ptr<disk_info> disk(new zo2_disk_info(computer_, extent.device, isCurrent_, writesAllowed_));
    places.push_back(boost::shared_ptr<volume_location>(new zo2_volume_location(disk, extent.start, extent.size)));
  });
  return places;
}

uint32_t zo2_partition_info::get_sector_size() const {
  WiseObject<Fdisk::PortionImpl> portion = Portion();
  if (!portion) return 0;
  PortionSimpleDisk sectors(std::move(portion), writesAllowed_);
  return sectors.GetSectorSize();
}

zo2_partition_iterator::zo2_partition_iterator(const Fdisk::WiseObject<Fdisk::ComputerImpl>& computer,
                                               const Fdisk::ObjectHandle& device, PortionMap portions, bool isCurrent,
                                               uint32_t writesAllowed)
    : computer_(computer),
      isCurrent_(isCurrent),
      writesAllowed_(writesAllowed),
      deviceHandle_(device),
      portions_(std::move(portions)),
      cursor_(portions_.begin()) {}

boost::shared_ptr<partition_info> zo2_partition_iterator::get() const {
  return boost::shared_ptr<partition_info>(
      new zo2_partition_info(computer_, deviceHandle_, cursor_->second, isCurrent_, writesAllowed_));
}

}  // namespace qir

#include "component/codecs/volume_parameter_codec.h"

#include <set>

#include "api/commands/command_data_holder.h"
#include "component/facade/fs_records.h"

namespace DiskManagementEx {

namespace {

namespace Keys = Fdisk;
using Fdisk::NamedVars::VarKey;

constexpr uint32_t kStripeSize = 128;
constexpr uint32_t kNumberOfMirrors = 1;

template <class T>
Optional<T> ReadOptional(const Bag& bag, const VarKey<T>& key) {
  if (!bag.Has(key)) return Optional<T>();
  return Optional<T>(bag.Get(key));
}

// Writers drop the answer: a read-only variable keeps its value.
template <class T>
void Put(Bag& bag, const VarKey<T>& key, const T& value) {
  (void)bag.Set(key, value);
}

// Readers multiply into the low 64 bits; writers divide, 0 for sector 0.
uint64_t ToBytes(uint64_t sectors, uint64_t sectorSize) { return sectors * sectorSize; }
uint64_t ToSectors(uint64_t bytes, uint64_t sectorSize) { return sectorSize == 0 ? 0 : bytes / sectorSize; }

Optional<std::u16string> IdentifierOf(const std::vector<ValueNameRow>& table, const Optional<uint32_t>& value) {
  if (!value.IsInit) return Optional<std::u16string>();
  return Optional<std::u16string>(FindRow(table, &ValueNameRow::engineValue, value.Value).identifier);
}

uint32_t EngineValueOf(const std::vector<ValueNameRow>& table, const std::u16string& identifier) {
  return FindRow(table, &ValueNameRow::identifier, identifier).engineValue;
}

template <class Enum>
Optional<uint32_t> ReadEnum(const Bag& bag, const VarKey<Enum>& key) {
  const Optional<Enum> value = ReadOptional(bag, key);
  if (!value.IsInit) return Optional<uint32_t>();
  return Optional<uint32_t>(static_cast<uint32_t>(value.Value));
}

// The record the finder gives for the identifier, which must exist.
template <class Record>
boost::shared_ptr<Record> RequireRecord(const ComputerPtr& computer, Guid id,
                                        boost::shared_ptr<Record> (*find)(const Computer&, Guid)) {
  RequireNotNull(computer, COMMON_LINE_TAG);
  boost::shared_ptr<Record> record = find(*computer, id);
  RequireNotNull(record, COMMON_LINE_TAG);
  return record;
}

boost::shared_ptr<Space> RequireSpace(const ComputerPtr& computer, Guid id) {
  return RequireRecord(computer, id, &FindSpace);
}
boost::shared_ptr<DiskGroup> RequireGroup(const ComputerPtr& computer, Guid id) {
  return RequireRecord(computer, id, &FindDiskGroup);
}

// The first entry of a list that must not be empty.
template <class Record>
const Record& FirstOf(const std::vector<boost::shared_ptr<Record>>& records) {
  RequireNotEmpty(records, COMMON_LINE_TAG);
  RequireNotNull(records.front(), COMMON_LINE_TAG);
  return *records.front();
}
const SubDisk& FirstExtent(const Space& space) { return FirstOf(space.SubDisks); }
const Disk& FirstDisk(const DiskGroup& group) { return FirstOf(group.Disks); }



bool IsPlexLayout(const std::u16string& layout) { return layout == u"LDM_VOL_MIRROR" || layout == u"LDM_VOL_RAID01"; }

}  // namespace

Optional<std::u16string> ReadLayoutType(const Bag& bag) {
  return IdentifierOf(DynamicVolumeTypeTable(), ReadEnum(bag, Keys::LdmKeys::VolumeType));
}

uint32_t ReadDiskSectorSize(const Bag& bag) { return bag.GetOr(Keys::OperationKeys::DiskSectorSize, 0u); }

Optional<uint64_t> ReadBlockSize(const Bag& bag, uint64_t sectorSize) {
  const Optional<Fdisk::ULong32> blocks = ReadOptional(bag, Keys::FsKeys::BlockSize);
  if (!blocks.IsInit) return Optional<uint64_t>();
  return Optional<uint64_t>(ToBytes(blocks.Value, sectorSize));
}

Optional<uint64_t> ReadSize(const Bag& bag, uint64_t sectorSize) {
  const Optional<uint64_t> sectors = ReadOptional(bag, Keys::OperationKeys::Size);
  if (!sectors.IsInit) return sectors;
  return Optional<uint64_t>(ToBytes(sectors.Value, sectorSize));
}

Optional<uint64_t> ReadOffset(const Bag& bag, const ComputerPtr& computer, Guid targetSpace, uint64_t sectorSize) {
  const Optional<uint64_t> start = ReadOptional(bag, Keys::MbrKeys::Start);
  if (!start.IsInit) return start;
  FirstExtent(*RequireSpace(computer, targetSpace));
  return Optional<uint64_t>(ToBytes(start.Value, sectorSize));
}

Optional<std::u16string> ReadLabel(const Bag& bag) { return ReadOptional(bag, Keys::FsKeys::VolumeLabel); }

Optional<bool> ReadFlag(const Bag& bag, const VarKey<bool>& key) { return ReadOptional(bag, key); }

Optional<std::u16string> ReadHiddenType(const Bag& bag) {
  return IdentifierOf(HiddenModeTable(), ReadEnum(bag, Keys::MbrKeys::HiddenFlag));
}

Optional<std::u16string> ReadFileSystemType(const Bag& bag) {
  const Optional<uint32_t> kind = ReadEnum(bag, Keys::FsKeys::FSType);
  if (!kind.IsInit) return Optional<std::u16string>();
  return Optional<std::u16string>(FindFileSystemRow(&FileSystemRow::fsType, kind.Value).identifier);
}

Optional<uint8_t> ReadMbrPartitionType(const Bag& bag) {
  const Optional<Fdisk::ULong32> type = ReadOptional(bag, Keys::MbrKeys::Type);
  if (!type.IsInit) return Optional<uint8_t>();
  return Optional<uint8_t>(static_cast<uint8_t>(type.Value & 0xFFu));
}

Optional<uint8_t> ReadLetter(const Bag& bag) {
  const Optional<std::set<Fdisk::MountPoint>> points = ReadOptional(bag, Keys::OperationKeys::SetMountPoints);
  for (const Fdisk::MountPoint& point : points.Value)
    if (point.IsLetter()) return Optional<uint8_t>(static_cast<uint8_t>(point.GetLetter()));
  return Optional<uint8_t>();
}

Optional<Guid> ReadSymbol(const Bag& bag, const VarKey<Zoapi::Symbol>& key) {
  const Optional<Zoapi::Symbol> symbol = ReadOptional(bag, key);
  if (!symbol.IsInit) return Optional<Guid>();
  return Optional<Guid>(symbol.Value.GetGuid());
}

Optional<Guid> ReadPortionSymbol(const Bag& bag) { return ReadSymbol(bag, Zoapi::VmTagPortionSymbol); }

Optional<Guid> ReadOperatingSystemSymbol(const Bag& bag) { return ReadSymbol(bag, Zoapi::VmTagOperatingSystemSymbol); }

Optional<DiskSpaces> ReadLdmSpace(const Bag& bag, const ComputerPtr& computer) {
  if (!bag.Has(Zoapi::VmTagLdmOpRequestList)) return Optional<DiskSpaces>();
  const Zoapi::LdmOpRequestList requests = bag.Get(Zoapi::VmTagLdmOpRequestList);
  if (requests.empty()) return Optional<DiskSpaces>(DiskSpaces());
  const uint32_t sector = GetDiskSectorSize(computer, requests.front().device.GetGuid());
  return Optional<DiskSpaces>(LdmOpRequestsToSpace(requests, sector));
}

Optional<Guid> ReadTargetSpace(const Bag& bag, const ComputerPtr& computer) {
  if (!bag.Has(Zoapi::VmTagGroupSymbol)) return Optional<Guid>();
  const Zoapi::Symbol groupSymbol = bag.Get(Zoapi::VmTagGroupSymbol);
  const boost::shared_ptr<DiskGroup> group = RequireGroup(computer, groupSymbol.GetGuid());
  const Disk& firstDisk = FirstDisk(*group);
  const bool anyFree = bag.Has(Keys::LdmKeys::VolumeType.name);
  uint64_t offset = 0;
  if (!anyFree) {
    if (!bag.Has(Keys::MbrKeys::Start)) return Optional<Guid>();
    offset = ToBytes(bag.Get(Keys::MbrKeys::Start), firstDisk.SectorSize);
  }
  for (const boost::shared_ptr<Space>& space : group->Spaces) {
    if (!space || space->SpaceVolume) continue;
    const SubDisk& extent = FirstExtent(*space);
    if (anyFree) return Optional<Guid>(space->ID);
    // An offset equal to a start matches even in an empty extent.
    if (extent.Start == offset || (extent.Start <= offset && offset - extent.Start < extent.Size))
      return Optional<Guid>(space->ID);
  }
  return Optional<Guid>();
}

Bag ReadSource(const Bag& bag) { return bag.GetOr(Keys::OperationKeys::Source, Bag()); }

void WriteLayoutType(Bag& bag, const Optional<std::u16string>& layout) {
  if (!layout.IsInit) return;
  Put(bag, Keys::LdmKeys::VolumeType,
      static_cast<Fdisk::LdmVolType>(EngineValueOf(DynamicVolumeTypeTable(), layout.Value)));
}

void WriteHiddenType(Bag& bag, const Optional<std::u16string>& hidden) {
  if (!hidden.IsInit) return;
  Put(bag, Keys::MbrKeys::HiddenFlag, static_cast<Fdisk::Mbr::HiddenMode>(EngineValueOf(HiddenModeTable(), hidden.Value)));
}

void WriteFileSystemType(Bag& bag, const Optional<std::u16string>& fileSystem) {
  if (!fileSystem.IsInit) return;
  const FileSystemRow& row = FindFileSystemRow(&FileSystemRow::identifier, fileSystem.Value);
  Put(bag, Keys::FsKeys::FSType, static_cast<Fdisk::fs_type>(row.fsType));
}

void WriteLabel(Bag& bag, const Optional<std::u16string>& label) {
  if (label.IsInit) Put(bag, Keys::FsKeys::VolumeLabel, label.Value);
}

void WriteMbrPartitionType(Bag& bag, const Optional<uint8_t>& type) {
  if (type.IsInit) Put(bag, Keys::MbrKeys::Type, Fdisk::ULong32(type.Value));
}

void WriteLetter(Bag& bag, const Optional<uint8_t>& letter) {
  if (!letter.IsInit) return;
  std::set<Fdisk::MountPoint> points;
  if (letter.Value != 0) points.insert(Fdisk::MountPoint(static_cast<char>(letter.Value)));
  Put(bag, Keys::OperationKeys::SetMountPoints, points);
}

void WriteBlockSize(Bag& bag, const Optional<uint64_t>& blockSize, uint64_t sectorSize) {
  if (blockSize.IsInit)
    Put(bag, Keys::FsKeys::BlockSize, Fdisk::ULong32(static_cast<uint32_t>(ToSectors(blockSize.Value, sectorSize))));
}

void WriteFlag(Bag& bag, const VarKey<bool>& key, const Optional<bool>& flag) {
  if (flag.IsInit) Put(bag, key, flag.Value);
}

void WriteStart(Bag& bag, const Optional<uint64_t>& offset, const ComputerPtr& computer, Guid targetSpace,
                uint64_t sectorSize) {
  const SubDisk& extent = FirstExtent(*RequireSpace(computer, targetSpace));
  const uint64_t bytes = offset.IsInit ? offset.Value : extent.Start;
  Put(bag, Keys::MbrKeys::Start, ToSectors(bytes, sectorSize));
}

void WriteSize(Bag& bag, const ComputerPtr& computer, const Optional<uint64_t>& size, Guid targetSpace,
               uint64_t sectorSize) {
  const uint64_t bytes = size.IsInit ? size.Value : RequireSpace(computer, targetSpace)->Size;
  Put(bag, Keys::OperationKeys::Size, ToSectors(bytes, sectorSize));
}

void WriteGroupSymbol(Bag& bag, const ComputerPtr& computer, Guid targetSpace) {
  const boost::shared_ptr<DiskGroup> group = RequireGroup(computer, RequireSpace(computer, targetSpace)->GroupID);
  Put(bag, Zoapi::VmTagGroupSymbol, Zoapi::Symbol(group->ID));
}

void WriteLdmSpace(Bag& bag, const ComputerPtr& computer, const Optional<DiskSpaces>& space,
                   const std::u16string& layout) {
  if (!space.IsInit) return;
  Zoapi::LdmOpRequestList requests;
  if (!space.Value.empty()) {
    const uint32_t sector = GetDiskSectorSize(computer, space.Value.front().DiskID);
    requests = MakeLdmOpRequests(space.Value, sector, layout);
  }
  Put(bag, Zoapi::VmTagLdmOpRequestList, requests);
}

void WritePortionSymbol(Bag& bag, const Optional<Guid>& portion) {
  if (portion.IsInit) Put(bag, Zoapi::VmTagPortionSymbol, Zoapi::Symbol(portion.Value));
}

void WriteOperatingSystemSymbol(Bag& bag, const Optional<Guid>& operatingSystem) {
  if (operatingSystem.IsInit) Put(bag, Zoapi::VmTagOperatingSystemSymbol, Zoapi::Symbol(operatingSystem.Value));
}

void WriteComputerSymbol(Bag& bag, Guid computer) { Put(bag, Zoapi::VmTagComputerSymbol, Zoapi::Symbol(computer)); }

void WriteSource(Bag& bag, const Bag& source) { Put(bag, Keys::OperationKeys::Source, source); }

uint32_t GetDiskSectorSize(const ComputerPtr& computer, Guid disk) {
  RequireNotNull(computer, COMMON_LINE_TAG);
  const boost::shared_ptr<Disk> found = FindDisk(*computer, disk);
  RequireNotNull(found, COMMON_LINE_TAG);
  return static_cast<uint32_t>(found->SectorSize);
}

uint32_t GetSpaceSectorSize(const ComputerPtr& computer, Guid space) {
  const boost::shared_ptr<DiskGroup> group = RequireGroup(computer, RequireSpace(computer, space)->GroupID);
  return static_cast<uint32_t>(FirstDisk(*group).SectorSize);
}

Zoapi::LdmOpRequestList MakeLdmOpRequests(const DiskSpaces& spaces, uint64_t sectorSize, const std::u16string& layout) {
  const bool plexes = IsPlexLayout(layout);
  Zoapi::LdmOpRequestList requests;
  uint32_t index = 0;
  for (const PreferableDiskSpace& space : spaces) {
    Zoapi::LdmOpRequest request;
    request.device = Zoapi::Symbol(space.DiskID);
    request.first = ToSectors(space.Size.IsInit ? space.Size.Value : 0, sectorSize);
    request.second = plexes ? index : 0;
    requests.push_back(request);
    ++index;
  }
  return requests;
}

DiskSpaces LdmOpRequestsToSpace(const Zoapi::LdmOpRequestList& requests, uint64_t sectorSize) {
  DiskSpaces spaces;
  for (const Zoapi::LdmOpRequest& request : requests) {
    PreferableDiskSpace space;
    space.DiskID = request.device.GetGuid();
    if (request.first != 0) space.Size = ToBytes(request.first, sectorSize);
    spaces.push_back(space);
  }
  return spaces;
}

namespace detail {

uint64_t EncodingSectorSize(const ComputerPtr& computer, const Optional<DiskSpaces>& space, Guid targetSpace) {
  if (!space.Value.empty()) {
    const boost::shared_ptr<Disk> disk = FindDisk(*computer, space.Value.front().DiskID);
    if (disk) return disk->SectorSize;
  }
  return GetSpaceSectorSize(computer, targetSpace);
}

void WriteConstants(Bag& bag, const Optional<uint64_t>& sectorSize) {
  Put(bag, Keys::LdmKeys::StripeSize, Fdisk::ULong32(kStripeSize));
  Put(bag, Keys::LdmKeys::NumberOfMirrors, Fdisk::ULong32(kNumberOfMirrors));
  Put(bag, Keys::FsKeys::FormatEnable64KClusters, true);
  Put(bag, Keys::OperationKeys::DiskSectorSize, static_cast<uint32_t>(sectorSize.Value));
}

}  // namespace detail

}  // namespace DiskManagementEx

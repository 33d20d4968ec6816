#pragma once
// The shared core of the volume codecs: one reader (bag to context field)
// and one writer (context field to bag) per parameter, the dynamic-disk
// request lists, the choice of the target space, and two drivers that move
// a whole volume context between a holder and a command's bag. Contexts
// count bytes and name kinds by identifier texts; commands count sectors
// and hold engine values.
#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <list>
#include <string>

#include "api/commandbase/parameter_types.h"
#include "common/line_tag.h"
#include "component/facade/facade_utils.h"
#include "component/packets/view.h"
#include "component/packets/volume_contexts.h"
#include "engine/core/base/named_vars.h"
#include "engine/core/parameter_keys.h"

namespace DiskManagementEx {

using Bag = Fdisk::NamedVars::VarContainer;
using ComputerPtr = boost::shared_ptr<Computer>;
using DiskSpaces = std::list<PreferableDiskSpace>;

// Argument checks: 0x950001 with the caller's tag, whose reason is a bare
// 0x950001.
template <class Container>
void RequireNotEmpty(const Container& container, uint64_t callerTag) {
  if (container.empty()) ThrowInvalidParameters(callerTag);
}
template <class T>
void RequirePresent(const Optional<T>& value, uint64_t callerTag) {
  if (!value.IsInit) ThrowInvalidParameters(callerTag);
}

// Readers: an absent key gives an absent result; a present one of another
// type is 0x100802.
Optional<std::u16string> ReadLayoutType(const Bag& bag);
// 0 when absent.
uint32_t ReadDiskSectorSize(const Bag& bag);
Optional<uint64_t> ReadBlockSize(const Bag& bag, uint64_t sectorSize);
Optional<uint64_t> ReadSize(const Bag& bag, uint64_t sectorSize);
// The target space must exist and have an extent once "Start" is there.
Optional<uint64_t> ReadOffset(const Bag& bag, const ComputerPtr& computer, Guid targetSpace, uint64_t sectorSize);
Optional<std::u16string> ReadLabel(const Bag& bag);
Optional<bool> ReadFlag(const Bag& bag, const Fdisk::NamedVars::VarKey<bool>& key);
Optional<std::u16string> ReadHiddenType(const Bag& bag);
Optional<std::u16string> ReadFileSystemType(const Bag& bag);
Optional<uint8_t> ReadMbrPartitionType(const Bag& bag);
// The letter of the first drive-letter root; absent without one.
Optional<uint8_t> ReadLetter(const Bag& bag);
Optional<Guid> ReadSymbol(const Bag& bag, const Fdisk::NamedVars::VarKey<Zoapi::Symbol>& key);
Optional<Guid> ReadPortionSymbol(const Bag& bag);
Optional<Guid> ReadOperatingSystemSymbol(const Bag& bag);
Optional<DiskSpaces> ReadLdmSpace(const Bag& bag, const ComputerPtr& computer);
// With "VolumeType" the group's first free space; otherwise the free space
// that holds "Start".
Optional<Guid> ReadTargetSpace(const Bag& bag, const ComputerPtr& computer);
// An empty bag when absent.
Bag ReadSource(const Bag& bag);

// Writers: an absent field writes nothing unless said otherwise. A
// read-only variable keeps its value and the write still succeeds.
void WriteLayoutType(Bag& bag, const Optional<std::u16string>& layout);
void WriteHiddenType(Bag& bag, const Optional<std::u16string>& hidden);
void WriteFileSystemType(Bag& bag, const Optional<std::u16string>& fileSystem);
void WriteLabel(Bag& bag, const Optional<std::u16string>& label);
void WriteMbrPartitionType(Bag& bag, const Optional<uint8_t>& type);
// Letter 0 writes an empty set; a letter outside A to Z is 0x100404.
void WriteLetter(Bag& bag, const Optional<uint8_t>& letter);
void WriteBlockSize(Bag& bag, const Optional<uint64_t>& blockSize, uint64_t sectorSize);
void WriteFlag(Bag& bag, const Fdisk::NamedVars::VarKey<bool>& key, const Optional<bool>& flag);
// Always write: an absent offset is the target's first extent start, an
// absent size the target's size.
void WriteStart(Bag& bag, const Optional<uint64_t>& offset, const ComputerPtr& computer, Guid targetSpace,
                uint64_t sectorSize);
void WriteSize(Bag& bag, const ComputerPtr& computer, const Optional<uint64_t>& size, Guid targetSpace,
               uint64_t sectorSize);
// The group that holds the target space.
void WriteGroupSymbol(Bag& bag, const ComputerPtr& computer, Guid targetSpace);
void WriteLdmSpace(Bag& bag, const ComputerPtr& computer, const Optional<DiskSpaces>& space,
                   const std::u16string& layout);
void WritePortionSymbol(Bag& bag, const Optional<Guid>& portion);
void WriteOperatingSystemSymbol(Bag& bag, const Optional<Guid>& operatingSystem);
void WriteComputerSymbol(Bag& bag, Guid computer);
void WriteSource(Bag& bag, const Bag& source);

// Sector sizes from the computer record; a missing record is 0x950001.
uint32_t GetDiskSectorSize(const ComputerPtr& computer, Guid disk);
uint32_t GetSpaceSectorSize(const ComputerPtr& computer, Guid space);

// Mirrors and RAID-0+1 number their plexes; every other layout uses plex 0.
Zoapi::LdmOpRequestList MakeLdmOpRequests(const DiskSpaces& spaces, uint64_t sectorSize, const std::u16string& layout);
// A request of size 0 gives a disk without a size.
DiskSpaces LdmOpRequestsToSpace(const Zoapi::LdmOpRequestList& requests, uint64_t sectorSize);

namespace detail {
// The sector size the encoder divides by: the first preferred disk's, else
// the target space's group's.
uint64_t EncodingSectorSize(const ComputerPtr& computer, const Optional<DiskSpaces>& space, Guid targetSpace);
void WriteConstants(Bag& bag, const Optional<uint64_t>& sectorSize);
}  // namespace detail

// Fills the holder from the bag; fields set before a failure stay set.
template <class Holder>
void DecodeVolumeContext(const ComputerPtr& computer, const Bag& bag, Holder& holder) {
  RequireNotNull(computer, COMMON_LINE_TAG);
  const Optional<DiskSpaces> space = ReadLdmSpace(bag, computer);
  const Optional<Guid> target = ReadTargetSpace(bag, computer);
  const Optional<std::u16string> layout = ReadLayoutType(bag);
  RequirePresent(target, COMMON_LINE_TAG);
  const uint32_t sector = ReadDiskSectorSize(bag);
  if (!layout.IsInit) holder.SetOffset(ReadOffset(bag, computer, target.Value, sector));
  holder.SetLayoutType(layout);
  holder.SetSpace(space, sector);
  holder.SetTargetSpaceId(target);
  holder.SetSize(ReadSize(bag, sector));
  holder.SetBlockSize(ReadBlockSize(bag, sector));
  holder.SetLetter(ReadLetter(bag));
  holder.SetOperatingSystemID(ReadOperatingSystemSymbol(bag));
  holder.SetLabel(ReadLabel(bag));
  holder.SetBoot(ReadFlag(bag, Fdisk::LdmKeys::BootVolume));
  holder.SetSystem(ReadFlag(bag, Fdisk::LdmKeys::SystemVolume));
  holder.SetActive(ReadFlag(bag, Fdisk::MbrKeys::ActiveFlag));
  holder.SetPrimary(ReadFlag(bag, Fdisk::MbrKeys::PrimaryFlag));
  holder.SetFileSystemType(ReadFileSystemType(bag));
  holder.SetMbrSpecificPartitionType(ReadMbrPartitionType(bag));
  holder.SetHiddenType(ReadHiddenType(bag));
}

// Fills the bag from the holder; what was written before a failure stays.
template <class Holder>
void EncodeVolumeContext(const ComputerPtr& computer, Bag& bag, const Holder& holder) {
  RequireNotNull(computer, COMMON_LINE_TAG);
  detail::WriteConstants(bag, holder.GetSectorSize());
  const Optional<DiskSpaces> space = holder.GetPreferableSpace();
  const Optional<Guid> target = holder.GetTargetSpaceId();
  RequirePresent(target, COMMON_LINE_TAG);
  const uint64_t sector = detail::EncodingSectorSize(computer, space, target.Value);
  WriteGroupSymbol(bag, computer, target.Value);
  const Optional<std::u16string> layout = holder.GetLayoutType();
  if (!layout.IsInit) WriteStart(bag, holder.GetOffset(), computer, target.Value, sector);
  if (space.IsInit) {
    RequireNotEmpty(space.Value, COMMON_LINE_TAG);
    RequirePresent(layout, COMMON_LINE_TAG);
    WriteLdmSpace(bag, computer, space, layout.Value);
  }
  WriteComputerSymbol(bag, computer->ID);
  WriteLayoutType(bag, layout);
  WriteSize(bag, computer, holder.GetSize(), target.Value, sector);
  WriteBlockSize(bag, holder.GetBlockSize(), sector);
  WriteLetter(bag, holder.GetLetter());
  WriteOperatingSystemSymbol(bag, holder.GetOperatingSystemID());
  WriteLabel(bag, holder.GetLabel());
  WriteFlag(bag, Fdisk::LdmKeys::BootVolume, holder.GetBoot());
  WriteFlag(bag, Fdisk::LdmKeys::SystemVolume, holder.GetSystem());
  WriteFlag(bag, Fdisk::MbrKeys::ActiveFlag, holder.GetActive());
  WriteFlag(bag, Fdisk::MbrKeys::PrimaryFlag, holder.GetPrimary());
  WriteFileSystemType(bag, holder.GetFileSystemType());
  WriteMbrPartitionType(bag, holder.GetMbrSpecificPartitionType());
  WriteHiddenType(bag, holder.GetHiddenType());
}

// The bag of a Create command from a create-, copy- or move-volume holder,
// and back; the view record must hold its computer.
template <class Holder>
void MakeCreateParameters(const View& record, Bag& bag, const Holder& holder) {
  EncodeVolumeContext(record.Target, bag, holder);
}
template <class Holder>
void ReadCreateParameters(const View& record, const Bag& bag, Holder& holder) {
  DecodeVolumeContext(record.Target, bag, holder);
}

}  // namespace DiskManagementEx

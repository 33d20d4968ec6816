/*
 * Moves single optional values between contexts and a command's parameter bag. The writers leave
 * the key out when a value is not set and the readers test for the key first, so "not set"
 * survives the round trip. Cluster sizes are bytes outside the bag and sectors inside it, so both
 * directions need the same sector size, which can be taken from the host's record.
 */
#include "component/codecs/facade_parameters.h"

#include "api/commands/command_data_holder.h"
#include "component/facade/fs_records.h"
#include "engine/core/parameter_keys.h"

namespace DiskManagementEx {

namespace Keys = Fdisk::FsKeys;

void SetOperatingSystemTag(Fdisk::NamedVars::VarContainer& bag, const Optional<Guid>& system) {
  if (system.IsInit) (void)bag.Set(Zoapi::VmTagOperatingSystemSymbol, Zoapi::Symbol(system.Value));
}

Optional<Guid> ReadOperatingSystemTag(const Fdisk::NamedVars::VarContainer& bag) {
  if (!bag.Has(Zoapi::VmTagOperatingSystemSymbol)) return Optional<Guid>();
  return Optional<Guid>(bag.Get(Zoapi::VmTagOperatingSystemSymbol).GetGuid());
}

void SetFileSystemParameter(Fdisk::NamedVars::VarContainer& bag, const Optional<std::u16string>& code) {
  if (!code.IsInit) return;
  // The table row links the host's code text to the engine's numeric type; the reader searches the
  // same table by the number.
  const FileSystemRow& row = FindFileSystemRow(&FileSystemRow::identifier, code.Value);
  (void)bag.Set(Keys::FSType, static_cast<Fdisk::fs_type>(row.fsType));
}

Optional<std::u16string> ReadFileSystemParameter(const Fdisk::NamedVars::VarContainer& bag) {
  if (!bag.Has(Keys::FSType)) return Optional<std::u16string>();
  const uint32_t type = static_cast<uint32_t>(bag.Get(Keys::FSType));
  return Optional<std::u16string>(FindFileSystemRow(&FileSystemRow::fsType, type).identifier);
}

void SetVolumeLabelParameter(Fdisk::NamedVars::VarContainer& bag, const Optional<std::u16string>& label) {
  if (label.IsInit) (void)bag.Set(Keys::VolumeLabel, label.Value);
}

Optional<std::u16string> ReadVolumeLabelParameter(const Fdisk::NamedVars::VarContainer& bag) {
  if (!bag.Has(Keys::VolumeLabel)) return Optional<std::u16string>();
  return Optional<std::u16string>(bag.Get(Keys::VolumeLabel));
}

void SetBlockSizeParameter(Fdisk::NamedVars::VarContainer& bag, const Optional<uint64_t>& bytes, uint64_t sectorSize) {
  if (!bytes.IsInit) return;
  // The division rounds down: 4096 bytes with 512-byte sectors give 8, but 1000 bytes give 1,
  // which reads back as 512. The zero test avoids a division by zero.
  const uint64_t sectors = sectorSize == 0 ? 0 : bytes.Value / sectorSize;
  (void)bag.Set(Keys::BlockSize, Fdisk::ULong32(static_cast<uint32_t>(sectors)));
}

Optional<uint64_t> ReadBlockSizeParameter(const Fdisk::NamedVars::VarContainer& bag, uint64_t sectorSize) {
  if (!bag.Has(Keys::BlockSize)) return Optional<uint64_t>();
  // Widening before the multiplication keeps the product from wrapping at 32 bits.
  return Optional<uint64_t>(uint64_t(bag.Get(Keys::BlockSize).value) * sectorSize);
}

uint32_t GetSpaceSectorSize(const Computer& computer, Guid spaceId) {
  // The path runs from the space to its group and on to the group's first disk, and each link is
  // checked before it is followed.
  const boost::shared_ptr<Space> space = FindSpace(computer, spaceId);
  RequireNotNull(space, COMMON_LINE_TAG);
  const boost::shared_ptr<DiskGroup> group = FindDiskGroup(computer, space->GroupID);
  RequireNotNull(group, COMMON_LINE_TAG);
  if (group->Disks.empty() || !group->Disks.front()) ThrowInvalidParameters(COMMON_LINE_TAG);
  // The first disk speaks for the whole group; the sector sizes of the others are not compared
  // with it.
  return static_cast<uint32_t>(group->Disks.front()->SectorSize);
}

}  // namespace DiskManagementEx

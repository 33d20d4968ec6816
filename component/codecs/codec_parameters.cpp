#include "component/codecs/codec_parameters.h"

#include <set>

#include "api/commandbase/parameter_types.h"
#include "api/commands/command_data_holder.h"
#include "common/line_tag.h"
#include "common/message_table.h"
#include "component/mount_point.h"
#include "engine/core/parameter_keys.h"

namespace DiskManagementEx {

namespace {

using Fdisk::NamedVars::VarKey;

// The bags the codecs fill are their own, so no store meets a read-only
// variable.
template <class T>
void Put(Bag& bag, const VarKey<T>& key, const T& value) {
  (void)bag.Set(key, value);
}

void PutSymbol(Bag& bag, const VarKey<Zoapi::Symbol>& key, const Optional<Guid>& id) {
  if (id.IsInit) Put(bag, key, Zoapi::Symbol(id.Value));
}

Optional<Guid> ReadSymbol(const Bag& bag, const VarKey<Zoapi::Symbol>& key) {
  if (!bag.Has(key)) return Optional<Guid>();
  return Optional<Guid>(bag.Get(key).GetGuid());
}

bool IsMirrorLayout(const std::u16string& volumeType) {
  return volumeType == u"LDM_VOL_MIRROR" || volumeType == u"LDM_VOL_RAID01";
}

uint64_t DiskSectorSize(const Computer& computer, const Guid& disk) {
  const boost::shared_ptr<Disk> record = FindDisk(computer, disk);
  RequireNotNull(record, COMMON_LINE_TAG);
  return record->SectorSize;
}

}  // namespace

void ThrowWrapped(uint64_t lineTag, uint32_t code, uint32_t message, const Common::Error& caught) {
  Common::Error wrapped(lineTag, code, Common::Msg(message));
  wrapped.SetReason(caught);
  throw wrapped;
}

void SetComputerTag(Bag& bag, const Guid& computer) {
  Put(bag, Zoapi::VmTagComputerSymbol, Zoapi::Symbol(computer));
}

void SetPortionTag(Bag& bag, const Optional<Guid>& portion) { PutSymbol(bag, Zoapi::VmTagPortionSymbol, portion); }

Optional<Guid> ReadPortionTag(const Bag& bag) { return ReadSymbol(bag, Zoapi::VmTagPortionSymbol); }

void SetOperatingSystemTag(Bag& bag, const Optional<Guid>& system) {
  PutSymbol(bag, Zoapi::VmTagOperatingSystemSymbol, system);
}

Optional<Guid> ReadOperatingSystemTag(const Bag& bag) { return ReadSymbol(bag, Zoapi::VmTagOperatingSystemSymbol); }

void SetVolumeLabelParameter(Bag& bag, const Optional<std::u16string>& label) {
  if (label.IsInit) Put(bag, Fdisk::FsKeys::VolumeLabel, label.Value);
}

Optional<std::u16string> ReadVolumeLabelParameter(const Bag& bag) {
  if (!bag.Has(Fdisk::FsKeys::VolumeLabel)) return Optional<std::u16string>();
  return Optional<std::u16string>(bag.Get(Fdisk::FsKeys::VolumeLabel));
}

void SetLetterParameter(Bag& bag, const Optional<uint8_t>& letter) {
  if (!letter.IsInit) return;
  std::set<Fdisk::MountPoint> points;
  if (letter.Value != 0) points.insert(Fdisk::MountPoint(static_cast<char>(letter.Value)));
  Put(bag, Fdisk::OperationKeys::SetMountPoints, points);
}

Optional<uint8_t> ReadLetterParameter(const Bag& bag) {
  if (!bag.Has(Fdisk::OperationKeys::SetMountPoints)) return Optional<uint8_t>();
  for (const Fdisk::MountPoint& point : bag.Get(Fdisk::OperationKeys::SetMountPoints))
    if (point.IsLetter()) return Optional<uint8_t>(static_cast<uint8_t>(point.GetLetter()));
  return Optional<uint8_t>();
}

void SetSourceParameters(Bag& bag, const Bag& source) { Put(bag, Fdisk::OperationKeys::Source, source); }

Bag GetSourceParameters(const Bag& bag) { return bag.Get(Fdisk::OperationKeys::Source); }

uint32_t ReadDiskSectorSize(const Bag& bag) { return bag.GetOr(Fdisk::OperationKeys::DiskSectorSize, 0u); }

Optional<uint64_t> ReadScaledSize(const Bag& bag, uint64_t sectorSize) {
  if (!bag.Has(Fdisk::OperationKeys::Size)) return Optional<uint64_t>();
  return Optional<uint64_t>(bag.Get(Fdisk::OperationKeys::Size) * sectorSize);
}

Bag VolumeCommandTags(const ViewPair& pair, const Optional<Guid>& volume, const Optional<Guid>& system) {
  RequireNotNull(pair.record.Target, COMMON_LINE_TAG);
  Bag bag;
  SetPortionTag(bag, volume);
  SetComputerTag(bag, pair.record.Target->ID);
  SetOperatingSystemTag(bag, system);
  return bag;
}

void SetPlexIndexParameter(Bag& bag, uint32_t index) { Put(bag, Fdisk::LdmKeys::PlexIndex, Fdisk::ULong32(index)); }

void ReadPlexIndexParameter(const Bag& bag, uint32_t& index) {
  if (bag.Has(Fdisk::LdmKeys::PlexIndex)) index = bag.Get(Fdisk::LdmKeys::PlexIndex);
}

void SetLdmOpRequestListTag(Bag& bag, const Computer& computer,
                            const Optional<std::list<PreferableDiskSpace>>& spaces, const std::u16string& volumeType) {
  if (!spaces.IsInit) return;
  Zoapi::LdmOpRequestList requests;
  if (!spaces.Value.empty()) {
    const uint64_t sectorSize = DiskSectorSize(computer, spaces.Value.front().DiskID);
    const bool plexes = IsMirrorLayout(volumeType);
    uint32_t position = 0;
    for (const PreferableDiskSpace& space : spaces.Value) {
      Zoapi::LdmOpRequest request;
      request.device = Zoapi::Symbol(space.DiskID);
      request.first = space.Size.IsInit && sectorSize != 0 ? space.Size.Value / sectorSize : 0;
      request.second = plexes ? position : 0;
      requests.push_back(request);
      ++position;
    }
  }
  Put(bag, Zoapi::VmTagLdmOpRequestList, requests);
}

Optional<std::list<PreferableDiskSpace>> ReadLdmOpRequestListTag(const Bag& bag, const Computer& computer) {
  Optional<std::list<PreferableDiskSpace>> spaces;
  if (!bag.Has(Zoapi::VmTagLdmOpRequestList)) return spaces;
  const Zoapi::LdmOpRequestList requests = bag.Get(Zoapi::VmTagLdmOpRequestList);
  spaces.IsInit = true;
  if (requests.empty()) return spaces;
  const uint64_t sectorSize = DiskSectorSize(computer, requests.front().device.GetGuid());
  for (const Zoapi::LdmOpRequest& request : requests) {
    PreferableDiskSpace space;
    space.DiskID = request.device.GetGuid();
    if (request.first != 0) space.Size = request.first * sectorSize;
    spaces.Value.push_back(space);
  }
  return spaces;
}

}  // namespace DiskManagementEx

#include "component/codecs/repair_raid_column_codec.h"

#include <boost/make_shared.hpp>

#include "api/commands/commands.h"
#include "common/line_tag.h"
#include "component/codecs/volume_parameter_codec.h"
#include "component/contexts/operation_contexts.h"
#include "component/facade/facade_utils.h"
#include "engine/core/parameter_keys.h"

namespace DiskManagementEx {

namespace {

// The sector size of a disk of the view record; an unknown disk is 0x950001.
uint64_t DiskSectorSize(const Computer& computer, Guid disk) {
  const boost::shared_ptr<Disk> found = FindDisk(computer, disk);
  RequireNotNull(found, COMMON_LINE_TAG);
  return found->SectorSize;
}

// One request per preferred disk, sized in sectors of the first disk; a
// RAID-5 column has no plex of its own.
Zoapi::LdmOpRequestList RaidColumnRequests(const Computer& computer, const std::list<PreferableDiskSpace>& spaces) {
  Zoapi::LdmOpRequestList requests;
  if (spaces.empty()) return requests;
  const uint64_t sectorSize = DiskSectorSize(computer, spaces.front().DiskID);
  for (const PreferableDiskSpace& space : spaces) {
    Zoapi::LdmOpRequest request;
    request.device = Zoapi::Symbol(space.DiskID);
    request.first = space.Size.IsInit && sectorSize != 0 ? space.Size.Value / sectorSize : 0;
    requests.push_back(request);
  }
  return requests;
}

std::list<PreferableDiskSpace> SpacesOf(const Computer& computer, const Zoapi::LdmOpRequestList& requests) {
  std::list<PreferableDiskSpace> spaces;
  if (requests.empty()) return spaces;
  const uint64_t sectorSize = DiskSectorSize(computer, requests.front().device.GetGuid());
  for (const Zoapi::LdmOpRequest& request : requests) {
    PreferableDiskSpace space;
    space.DiskID = request.device.GetGuid();
    if (request.first != 0) space.Size = request.first * sectorSize;
    spaces.push_back(space);
  }
  return spaces;
}

}  // namespace

boost::shared_ptr<Zoapi::CommandBase> RepairRaidColumnCodec::MakeCommand(const ViewPair& pair,
                                                                         const Context& context) const {
  const auto& repair = ContextCast<RepairRaidColumnContext>(context, COMMON_LINE_TAG);
  if (!repair.TargetSpaceId.IsInit) ThrowInvalidParameters(COMMON_LINE_TAG);
  const Zoapi::Symbol computer = ComputerSymbol(pair, COMMON_LINE_TAG);

  Fdisk::NamedVars::VarContainer bag;
  (void)bag.Set(Zoapi::VmTagPortionSymbol, Zoapi::Symbol(repair.TargetSpaceId.Value));
  (void)bag.Set(Zoapi::VmTagComputerSymbol, computer);
  if (repair.OperatingSystemID.IsInit)
    (void)bag.Set(Zoapi::VmTagOperatingSystemSymbol, Zoapi::Symbol(repair.OperatingSystemID.Value));
  if (repair.PreferableSpace.IsInit)
    (void)bag.Set(Zoapi::VmTagLdmOpRequestList, RaidColumnRequests(*pair.record.Target, repair.PreferableSpace.Value));
  (void)bag.Set(Fdisk::LdmKeys::ReplaceColumn, true);
  if (repair.ColumnIndex.IsInit) (void)bag.Set(Fdisk::LdmKeys::StripeIndex, Fdisk::ULong32(repair.ColumnIndex.Value));
  return boost::make_shared<Zoapi::Commands::ReplaceColumn>(bag);
}

void RepairRaidColumnCodec::DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command,
                                          Context& context) const {
  auto& repair = ContextCast<RepairRaidColumnContext>(context, COMMON_LINE_TAG);
  const Fdisk::NamedVars::VarContainer& bag = command.GetParameters();
  repair.TargetSpaceId = ReadSymbol(bag, Zoapi::VmTagPortionSymbol);
  repair.ResultPartitionId = repair.TargetSpaceId;
  repair.OperatingSystemID = ReadSymbol(bag, Zoapi::VmTagOperatingSystemSymbol);
  RequireNotNull(pair.record.Target, COMMON_LINE_TAG);
  if (bag.Has(Zoapi::VmTagLdmOpRequestList))
    repair.PreferableSpace = SpacesOf(*pair.record.Target, bag.Get(Zoapi::VmTagLdmOpRequestList));
  else
    repair.PreferableSpace.Reset();
}

}  // namespace DiskManagementEx

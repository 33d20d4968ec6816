// libFuzzer target of the volume parameter decoder: the input is the
// parameter text of a stored create command, decoded against a small fixed
// computer record. Any bag must decode or be refused with an error record;
// a decoded context names a free space of the record as its target, carries
// a layout exactly when the bag names one, an offset only without one, and a
// letter only from A to Z, and it encodes again without crashing.
#include <boost/make_shared.hpp>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "api/serialization/var_map_serializer.h"
#include "common/error.h"
#include "component/codecs/volume_parameter_codec.h"
#include "component/supp/volume_context_holders.h"

namespace {

using namespace DiskManagementEx;

void Check(bool condition) {
  if (!condition) std::abort();
}

Guid Id(uint8_t n) {
  Guid id;
  id.data4[7] = n;
  return id;
}

boost::shared_ptr<Space> MakeSpace(uint8_t id, uint8_t group, uint8_t disk, uint64_t start, uint64_t size,
                                   bool used) {
  auto space = boost::make_shared<Space>();
  space->ID = Id(id);
  space->GroupID = Id(group);
  space->Size = size;
  auto extent = boost::make_shared<SubDisk>();
  extent->DiskID = Id(disk);
  extent->Start = start;
  extent->Size = size;
  space->SubDisks.push_back(extent);
  if (used) space->SpaceVolume = boost::make_shared<Volume>();
  return space;
}

boost::shared_ptr<DiskGroup> MakeGroup(uint8_t id, uint8_t disk, uint64_t sectorSize) {
  auto group = boost::make_shared<DiskGroup>();
  group->ID = Id(id);
  auto record = boost::make_shared<Disk>();
  record->ID = Id(disk);
  record->GroupID = Id(id);
  record->SectorSize = sectorSize;
  group->Disks.push_back(record);
  return group;
}

// Group 1 (disk 2, 512-byte sectors): free 3, volume 4, free 5. Group 6
// (disk 7, 4096-byte sectors): free 8. Group 9 has no disk.
const ComputerPtr& Record() {
  static const ComputerPtr computer = [] {
    auto made = boost::make_shared<Computer>();
    made->ID = Id(0xC0);
    auto first = MakeGroup(1, 2, 512);
    first->Spaces = {MakeSpace(3, 1, 2, 2048, 8192, false), MakeSpace(4, 1, 2, 10240, 2048, true),
                     MakeSpace(5, 1, 2, 12288, 0, false)};
    auto second = MakeGroup(6, 7, 4096);
    second->Spaces = {MakeSpace(8, 6, 7, 4096, 1 << 20, false)};
    auto empty = boost::make_shared<DiskGroup>();
    empty->ID = Id(9);
    made->Groups = {first, second, empty};
    return made;
  }();
  return computer;
}

bool IsFreeSpace(Guid id) {
  for (const auto& group : Record()->Groups)
    for (const auto& space : group->Spaces)
      if (space->ID == id) return !space->SpaceVolume;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Fdisk::NamedVars::VarContainer bag;
  try {
    bag = Zoapi::Serialization::Detail::ParametersFromText(std::string(reinterpret_cast<const char*>(data), size));
  } catch (const Common::Error&) {
    return 0;
  }
  const std::unique_ptr<Supp::CreateVolumeContextHolder> holder =
      Supp::MakeCreateVolumeContextHolder(4, CreateVolumeContext());
  try {
    DecodeVolumeContext(Record(), bag, *holder);
  } catch (const Common::Error& error) {
    Check(error.Failed());
    return 0;
  }
  const VolumeContext& decoded = holder->GetContext();
  Check(decoded.TargetSpaceId.IsInit && IsFreeSpace(decoded.TargetSpaceId.Value));
  Check(decoded.LayoutType.IsInit == bag.Has("VolumeType"));
  Check(!decoded.Offset.IsInit || (!decoded.LayoutType.IsInit && bag.Has("Start")));
  Check(!decoded.Letter.IsInit || (decoded.Letter.Value >= 'A' && decoded.Letter.Value <= 'Z'));
  Check(decoded.Space.IsInit == bag.Has("VmTagLdmOpRequestList"));
  Fdisk::NamedVars::VarContainer again;
  try {
    EncodeVolumeContext(Record(), again, *holder);
  } catch (const Common::Error& error) {
    Check(error.Failed());
  }
  return 0;
}

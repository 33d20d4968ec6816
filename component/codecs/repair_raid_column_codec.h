#pragma once
// Replacing one column of a RAID-5 volume by space on another disk. The new
// column's disk space travels as dynamic-disk requests, sized in sectors of
// the first listed disk.
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class RepairRaidColumnCodec : public OneToOneCodec {
 public:
  // The volume (`TargetSpaceId`) is required: 0x950001.
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
  // The repaired volume keeps its identity, so `ResultPartitionId` is the
  // volume read back; `ColumnIndex` is not read back and keeps its value.
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
};

}  // namespace DiskManagementEx

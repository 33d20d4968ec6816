#pragma once
// Moving the disks of one dynamic group into another. The command names the
// target group outside "Source" and the source group inside it, under the
// same key.
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class MigrateDiskCodec : public OneToOneCodec {
 public:
  // An unset target group is sent as the all-zero symbol.
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
  // `SourceDisks` and `ResultGroupID` do not travel and keep their values.
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
};

}  // namespace DiskManagementEx

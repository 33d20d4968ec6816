#pragma once
// Operation 4: a copy volume context to and from one Copy command, which
// copies a volume into a target disk space.
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class CopyVolumeCodec : public OneToOneCodec {
 public:
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
};

}  // namespace DiskManagementEx

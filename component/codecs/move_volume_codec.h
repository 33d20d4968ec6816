#pragma once
// Operation 18: a move volume context to and from one Move command, which
// moves a volume into a target disk space.
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class MoveVolumeCodec : public OneToOneCodec {
 public:
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
};

}  // namespace DiskManagementEx

#pragma once
// Operation 14: a split volume context to and from one Split command, built
// by the API's split builder over the view's volume.
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class SplitVolumeCodec : public OneToOneCodec {
 public:
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
};

}  // namespace DiskManagementEx

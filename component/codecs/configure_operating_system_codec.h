#pragma once
// Setting the primary dynamic group of an operating system.
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class ConfigureOperatingSystemCodec : public OneToOneCodec {
 public:
  // The group is sent only when it is set.
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
  // A command without a group clears `PrimaryDynamicGroupID`.
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
};

}  // namespace DiskManagementEx

#pragma once
// Creating a volume: one Create command whose parameters the shared volume
// parameter codec fills from a version-aware holder; decoding brings the new
// volume's identifier back to the host.
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class CreateVolumeCodec : public OneToOneCodec {
 public:
  // Reads into a private copy and writes the caller's context only at the
  // end, so a failure leaves it as it was.
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
  // Every Common::Error becomes 0x950003 with the cause as its reason.
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
};

}  // namespace DiskManagementEx

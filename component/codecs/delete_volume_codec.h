#pragma once
// Deleting a volume: one Delete command naming the volume and the view's
// computer.
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class DeleteVolumeCodec : public OneToOneCodec {
 public:
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
  // A set, non-zero WipePassCount is 0x950031: the command has no way to
  // carry a wipe, and deleting without it would report a wipe that never ran.
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
};

}  // namespace DiskManagementEx

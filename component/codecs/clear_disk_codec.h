#pragma once
// Clearing a disk: one Clear command naming the disk and the view's
// computer.
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class ClearDiskCodec : public OneToOneCodec {
 public:
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
  // A set, non-zero WipePassCount is 0x950031, as for a delete.
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
};

}  // namespace DiskManagementEx

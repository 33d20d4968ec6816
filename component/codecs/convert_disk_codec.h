#pragma once
// Converting a disk to another partition scheme. The target scheme is a
// code text in the context and a scheme kind in the command; decoding also
// finds the group the conversion produced, so the host learns its id.
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class ConvertDiskCodec : public OneToOneCodec {
 public:
  // A scheme text no row of the scheme table holds (or none) is 0x950035.
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
  // `ResultGroupID` becomes the first group of the local computer that the
  // command's results name and that has the target scheme; without one it
  // keeps its value.
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
};

}  // namespace DiskManagementEx

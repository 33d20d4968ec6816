#pragma once
// Copying a whole disk onto another. The context's three signature modes
// travel as the command's two: only a copied signature survives the trip,
// every other mode reads back as the light one.
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class CopyDiskCodec : public OneToOneCodec {
 public:
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
  // The computer symbols are not read back.
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
};

}  // namespace DiskManagementEx

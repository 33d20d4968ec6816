#pragma once
// Operation 15: a merge volumes context to and from one Merge command; the
// target volume grows over the source, whose files go to a folder named
// after it.
#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

class MergeVolumesCodec : public OneToOneCodec {
 public:
  void DecodeCommand(const ViewPair& pair, const Zoapi::CommandBase& command, Context& context) const override;
  boost::shared_ptr<Zoapi::CommandBase> MakeCommand(const ViewPair& pair, const Context& context) const override;
};

}  // namespace DiskManagementEx

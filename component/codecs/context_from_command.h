#pragma once
// The context a stored command stands for, as the caller's interface version
// sees it: how pending operations and the commit's progress are shown to the
// host.
#include <boost/shared_ptr.hpp>

#include "component/codecs/context_codec.h"

namespace DiskManagementEx {

// Empty when no context of the caller's version reads the command; a thread
// without a host request is 0x950001.
boost::shared_ptr<Context> MakeContextFromCommand(const ViewPair& pair,
                                                  const boost::shared_ptr<Zoapi::CommandBase>& command);

}  // namespace DiskManagementEx

#pragma once
// A snapshot of a detection workspace: every computer, disk and partition
// asked once at build time and answered from plain records afterwards, so
// the layout before a change stays readable once the engine has moved on.
// Sectors, mounts and letters are not part of it.
#include <list>

#include <boost/shared_ptr.hpp>

#include "boot/workspace/workspace_lookups.h"
#include "boot/workspace/workspace_model.h"

namespace qir {

using DiskIdentifierList = std::list<boost::shared_ptr<disk_identifier>>;

// Copies the computers whose identifier is in `computers`; of a computer
// with flag a set and a non-empty `containers`, only the disks of those
// containers. What the source throws while copying passes out.
boost::shared_ptr<computers_workspace> CreateOfflineComputersWorkspace(const computers_workspace& source,
                                                                       const ComputerIdentifierList& computers,
                                                                       const DiskIdentifierList& containers);

}  // namespace qir

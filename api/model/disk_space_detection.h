#pragma once
// Lookups by symbol inside one computer: a volume, a free space or a disk.
// Each fails with an API error when nothing of that category has the
// symbol; the view's own lookups try its computers in turn.
#include <boost/shared_ptr.hpp>

#include "api/model/computer.h"
#include "api/model/free_space.h"

namespace Zoapi {

// 0x3600CA "DiskSpace cannot be found." without a match.
boost::shared_ptr<const Volume> FindVolumeOfComputer(const Computer& computer, Symbol symbol);
boost::shared_ptr<Volume> FindVolumeOfComputer(Computer& computer, Symbol symbol);
boost::shared_ptr<FreeSpace> FindFreeSpaceOfComputer(Computer& computer, Symbol symbol);
// 0x3600CC "The disk cannot be found." without a match.
boost::shared_ptr<Disk> FindDiskOfComputer(Computer& computer, Symbol symbol);

}  // namespace Zoapi

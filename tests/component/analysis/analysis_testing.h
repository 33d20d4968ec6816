#pragma once
// What the analyzer tests share: the code a call fails with, and small
// host records.
#include <boost/make_shared.hpp>
#include <cstdint>

#include "component/packets/disk_layout.h"
#include "engine/core/base/named_vars.h"
#include "tests/support/error_testing.h"

namespace AnalysisTesting {

// The code of the error a call throws, 0 when it returns.
using TestSupport::CodeOf;

inline boost::shared_ptr<DiskManagementEx::Disk> DiskRecord(DiskManagementEx::Guid id, uint64_t sectorSize) {
  auto disk = boost::make_shared<DiskManagementEx::Disk>();
  disk->ID = id;
  disk->SectorSize = sectorSize;
  return disk;
}

}  // namespace AnalysisTesting

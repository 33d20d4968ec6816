#pragma once
// What the analyzer tests share: the code a call fails with, and small
// host records.
#include <boost/make_shared.hpp>
#include <cstdint>
#include <functional>

#include "common/error.h"
#include "component/packets/disk_layout.h"
#include "engine/core/base/named_vars.h"

namespace AnalysisTesting {

// The code of the error `call` throws, 0 when it returns.
inline uint32_t FailureCode(const std::function<void()>& call) {
  try {
    call();
  } catch (const Common::Error& e) {
    return e.Code();
  }
  return 0;
}

inline boost::shared_ptr<DiskManagementEx::Disk> DiskRecord(DiskManagementEx::Guid id, uint64_t sectorSize) {
  auto disk = boost::make_shared<DiskManagementEx::Disk>();
  disk->ID = id;
  disk->SectorSize = sectorSize;
  return disk;
}

}  // namespace AnalysisTesting

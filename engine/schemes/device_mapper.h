#pragma once
// The volume-layout engine of dynamic and md volumes, as far as a compound
// disk asks it: a mapper holds a plextor (the set of mirrored plexes), whose
// current I/O object moves sectors over the volume's address space.
#include <cstdint>

#include "common/error.h"
#include "engine/platform/simple_disk.h"

namespace Fdisk {
namespace DM {

class DeviceMapperIO {
 public:
  virtual ~DeviceMapperIO() = default;
  // As SimpleDisk::IoOp, over the volume's address space.
  virtual Common::Error IoOp(DiskOp op, uint64_t first, void* buffer, uint64_t count) = 0;
};

class Plextor {
 public:
  virtual ~Plextor() = default;
  // The I/O object in use now; it changes as plexes fail or come back.
  virtual DeviceMapperIO& GetIO() = 0;
};

class DeviceMapper {
 public:
  virtual ~DeviceMapper() = default;
  virtual Plextor& GetPlextor() = 0;
};

}  // namespace DM
}  // namespace Fdisk

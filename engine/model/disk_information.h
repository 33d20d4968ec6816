#pragma once
// The per-disk information a computer hands out: a copy of one disk's
// property bag, asked for by the disk's id.
#include "engine/core/base/id_object.h"
#include "engine/core/base/named_vars.h"

namespace Fdisk {

class DiskInformationProvider {
 public:
  // An id that names no disk of the computer answers an empty container; a
  // disk that has gone throws Common::Error 0x100C01.
  virtual NamedVars::VarContainer GetDiskInformation(InternalID disk) const = 0;

 protected:
  // Never deleted through this face: the computer owns the one it makes.
  ~DiskInformationProvider() = default;
};

}  // namespace Fdisk

#pragma once
// The parameter records the view builder fills for disk groups and volumes.
#include <cstdint>
#include <string>

#include "common/guid.h"

namespace Zoapi {
namespace PS {

struct GroupParamsBase {
  const char* schemeName;
  uint32_t sectorSize = 512;
  uint32_t reserved = 0;
};

struct VolumeParamsBase {
  const char* schemeName = nullptr;
  uint64_t size = 0;  // sectors
  bool boot = false;
  bool system = false;
  bool service = false;
  std::string description;
  std::u16string physicalName;
};

namespace Ldm {
struct GroupParams : GroupParamsBase {
  Common::Guid groupId;
  std::string name;
};
struct VolumeParams : VolumeParamsBase {
  uint32_t layoutType = 0;
  uint32_t state = 0;
  Common::Guid volumeGuid;
  Common::Guid groupGuid;
  bool retained = false;
};
}  // namespace Ldm

namespace Mbr {
struct VolumeParams : VolumeParamsBase {
  uint32_t partitionType = 0;
  // 0 primary, 1 logical.
  uint32_t primaryFlag = 0;
  // Copied from the engine's MBR location; nothing here reads them.
  uint64_t locationFirst = 0;
  uint64_t locationSecond = 0;
  uint32_t slot = 0;
  // The number Linux gives the partition's device: the primary entries 1-4
  // by slot, the logical ones from 5 in chain order; 0 for none.
  uint32_t number = 0;
  bool hidden = false;
  bool active = false;
};
}  // namespace Mbr

namespace Gpt {
struct VolumeParams : VolumeParamsBase {
  std::u16string name;
  Common::Guid partitionType;
  Common::Guid partitionId;
  bool required = false;
};
}  // namespace Gpt

namespace Apm {
struct VolumeParams : VolumeParamsBase {
  std::string name;
  std::string type;
};
}  // namespace Apm

namespace Md {
struct VolumeParams : VolumeParamsBase {
  uint32_t locationValue = 0;
  Common::Guid uuid;
};
}  // namespace Md

namespace Raw {
struct VolumeParams : VolumeParamsBase {
  bool locationFlag = false;
};
}  // namespace Raw

}  // namespace PS
}  // namespace Zoapi

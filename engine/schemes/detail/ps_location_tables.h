#pragma once
// What a partition-type id or type GUID says about the entry: the schemes
// that may lie inside and the file system it announces.
#include <cstdint>

#include "common/guid.h"

namespace Fdisk {
namespace PS {
namespace Detail {

uint32_t MbrInnerTypes(uint32_t partitionType) noexcept;
uint32_t MbrFileSystemHint(uint32_t partitionType) noexcept;
uint32_t GptInnerTypes(const Common::Guid& typeGuid);
uint32_t GptFileSystemHint(const Common::Guid& typeGuid);
// One of the ordinary data types.
bool IsGptDataType(const Common::Guid& typeGuid);
// Microsoft reserved or a dynamic-disk type.
bool IsGptReservedType(const Common::Guid& typeGuid);

}  // namespace Detail
}  // namespace PS
}  // namespace Fdisk

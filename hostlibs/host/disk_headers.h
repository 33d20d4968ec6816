#pragma once
// What the view does not carry about a disk, read from the image's own
// first sectors: the dos extended container (the view lists its logical
// partitions, not the container), the GPT disk GUID and the index of each
// GPT entry (the view keeps its unique GUID, not its place). Read only.
#include <cstdint>
#include <unordered_map>
#include <string>
#include <vector>

#include "hostlibs/host/view_records.h"

namespace Host {

struct DiskHeaders {
  // Primary entries of an extended type (05, 0F, 85) in the MBR: number
  // (slot + 1), start, size, type code.
  std::vector<Extent> containers;
  std::string gptDiskGuid;  // upper-case text form; empty when none was read
  // Unique GUID (upper case) -> entry index + 1, of the used GPT entries.
  std::unordered_map<std::string, uint32_t> gptNumbers;
};

// False with the reason when the image cannot be read; a header that is
// not there leaves its part empty.
bool ReadDiskHeaders(const std::string& path, uint64_t sectorSize, DiskHeaders& headers, std::string& why);

}  // namespace Host

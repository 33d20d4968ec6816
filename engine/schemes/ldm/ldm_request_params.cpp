#include "engine/schemes/ldm/ldm_request_params.h"

#include <algorithm>

namespace Fdisk {

uint64_t LdmOpRequestSize(const LdmOpRequest& request) noexcept {
  return uint64_t{request.words[0]} | (uint64_t{request.words[1]} << 32);
}

uint32_t LdmOpRequestPlex(const LdmOpRequest& request) noexcept { return request.words[2]; }

LdmOpRequest MakeLdmOpRequest(InternalID disk, uint64_t size, uint32_t plex, const uint32_t tail[4]) {
  LdmOpRequest out;
  out.target = disk;
  out.words[0] = static_cast<uint32_t>(size);
  out.words[1] = static_cast<uint32_t>(size >> 32);
  out.words[2] = plex;
  std::copy(tail, tail + 4, out.words + 3);
  return out;
}

LdmSpaceRequest ToSpaceRequest(const LdmOpRequest& request, uint64_t diskRid, uint32_t index) {
  LdmSpaceRequest out;
  out.DiskId = diskRid;
  out.Size = LdmOpRequestSize(request);
  out.PlexNumber = LdmOpRequestPlex(request);
  out.Index = index;
  std::copy(request.words + 3, request.words + 7, out.Tail);
  return out;
}

}  // namespace Fdisk
